/*
 * Fills a temporary home with small shell scripts and checks what the host makes of them, with
 * real child processes and a real event loop. A test writes its files first, builds AgentBackends
 * from the FakeHost's environment, and lets the loop turn until the look has settled before it
 * reads the paths that claude() and cursor() resolved to. Scripts report back through files in
 * that home, such as their process identifiers, so a test can count questions and see processes
 * end. The last test runs a whole host with a connected phone and measures ping round trips while
 * the shell and the agent hang.
 */
#include "AgentTestSupport.h"

#include "agents/AgentBackends.h"
#include "agents/AgentCLIProcess.h"
#include "agents/AgentLoginShell.h"
#include "agents/HealthState.h"
#include "server/ConnectionManager.h"
#include "shared/ControlMessages.h"
#include "support/TestHost.h"
#include "support/TestPhoneClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Where the host finds the agent programs: the host's PATH, the user's login shell (real
// bash and dash reading profiles in a temporary home), the places Node's version and
// package managers use; the environment agent runs get; recognising programs named
// "agent" without holding up the host.
namespace tovan {
namespace {

using testing::FakeHost;

const QByteArray kClaude = "echo '2.1.346 (Claude Code)'\n";
// Outlives any time limit of a test, and ends with the test's temporary home folder.
const QByteArray kHangs = "while [ -d \"$HOME\" ]; do sleep 0.05; done\n";

// Reads the state letter from /proc. A zombie counts as not running, so a child that has ended but
// was not yet reaped does not fail a test.
bool processRunning(qint64 pid)
{
    QFile stat(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may itself hold spaces or ')', so the search
    // starts from the end. In "4242 (sh) S 1" the last ')' is at 8 and the state letter at 10.
    const qsizetype afterName = line.lastIndexOf(')');
    return afterName > 0 && line.size() > afterName + 2 && line.at(afterName + 2) != 'Z';
}

// Gives 0 while the file is missing, empty or holds no number, so a result above 0 means that the
// script has really started and written its identifier.
qint64 readPid(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
}

// Runs the event loop until `done` holds (checked on every turn) or the deadline passes.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline)
{
    QEventLoop loop;
    QTimer check;
    // A condition changed by some other event is noticed about a millisecond later, and the loop
    // sleeps in between instead of spinning.
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // The loop is the timer's context, so a deadline still pending when `done` ends the wait early
    // goes away with the loop.
    QTimer::singleShot(deadline, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    // Asked once more after the loop, so a condition that came true just at the deadline still
    // counts. `done` must therefore stay true once it was true.
    return done();
}

// Waits for the backends' current look to end, the event loop turning all the while.
bool settle(AgentBackends& backends, std::chrono::milliseconds deadline = 20s)
{
    // Lives only as long as this call, like the `settled` flag that the callback writes by
    // reference.
    QObject context;
    bool settled = false;
    backends.whenSettled(&context, [&] { settled = true; });
    return runUntil([&] { return settled; }, deadline);
}

// ---------------------------------------------------------------------------------------
// Discovery against the layouts users' installers leave

struct Layout {
    // Besides HOME.
    QProcessEnvironment environment = {};
    // Copied into the host environment as it is; the cases about other places leave it empty.
    QString loginShell = {};
    // Absolute, or the bare name "claude" for none.
    QString expected = {};
    // Passed to AgentBackends as the first of its two limits. The default leaves a slow machine
    // ample time to read a profile; the case that hangs shortens it to 500 ms.
    std::chrono::milliseconds loginShellTimeLimit = 20s;
    // The login shell wrote its process identifier here: it must be gone once settled.
    QString shellPidFile = {};
};

// One row of the table below. The files cannot be written while the table is built, because the
// FakeHost exists only inside the running test, so the row carries a function instead.
struct LayoutCase {
    // Also becomes the last part of the test's name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    // Writes the files and returns what to expect from them; it runs before the backends are
    // built.
    std::function<Layout(const FakeHost&)> install;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failure would print the
// parameter as raw bytes.
void PrintTo(const LayoutCase& test, std::ostream* os)
{
    *os << test.name;
}

// A name given twice keeps its last value, since insert() replaces.
QProcessEnvironment variables(std::initializer_list<std::pair<QString, QString>> entries)
{
    QProcessEnvironment environment;
    for (const auto& [name, value] : entries)
        environment.insert(name, value);
    return environment;
}

// Installs the program and returns its full path, so a case can create the expected program and
// name it in one expression. Programs whose result is dropped are decoys that must lose.
QString claudeAt(const FakeHost& host, const QString& folder)
{
    return host.writeProgram(folder + u"/claude"_s, kClaude);
}

// Follows nvm's folder layout: version v18.20.4 puts the program at
// versions/node/v18.20.4/bin/claude below the nvm folder.
QString nvmVersion(const FakeHost& host, const QString& nvm, const QString& version)
{
    return claudeAt(host, nvm + u"/versions/node/"_s + version + u"/bin"_s);
}

class DiscoveryLayoutTest : public ::testing::TestWithParam<LayoutCase> { };

// Runs once for each row. The expected path is compared in full, so finding a decoy fails just as
// finding nothing does.
TEST_P(DiscoveryLayoutTest, FindsClaudeWhereTheUsersShellWould)
{
    FakeHost host;
    // Must come before the backends are built, as their constructor already looks at the files.
    const Layout layout = GetParam().install(host);
    AgentHostEnvironment environment = host.environment(layout.environment);
    environment.loginShell = layout.loginShell;
    // The second limit is for questions put to programs; these cases vary only the first.
    AgentBackends backends(environment, { layout.loginShellTimeLimit, 3s });
    backends.refresh();
    ASSERT_TRUE(settle(backends));

    EXPECT_EQ(backends.claude()->resolvedExecutablePath(), layout.expected);
    // The bare name doubles as the sign for "not found", so the found flag must be false exactly
    // when that name is expected.
    EXPECT_EQ(backends.claude()->setupStatus().executableFound, layout.expected != u"claude"_s);
    if (!layout.shellPidFile.isEmpty()) {
        const qint64 shell = readPid(layout.shellPidFile);
        // Without this check a shell that never started would pass as one that was ended.
        ASSERT_GT(shell, 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !processRunning(shell); }, 5000)) << "the login shell runs on";
    }
}

// The table goes from the host's PATH over the version and package managers to the login shell.
// The function at its end turns a row's name into the test's suffix, as in
// FindsClaudeWhereTheUsersShellWould/Volta.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DiscoveryLayoutTest,
    ::testing::Values(
        LayoutCase { "NothingInstalled",
                     [](const FakeHost&) {
                         return Layout { {}, {}, u"claude"_s };
                     } },
        LayoutCase { "HostPathFirst",
                     [](const FakeHost& host) {
                         // A decoy in one of the known places: the program on the host's PATH must
                         // win over it.
                         claudeAt(host, host.home() + u"/.local/bin"_s);
                         const QString tools = host.path() + u"/tools/bin"_s;
                         // The PATH opens with a relative entry, which must not keep the absolute
                         // folder after it from being searched.
                         return Layout { variables({ { u"PATH"_s, u"relative/bin:"_s + tools + u":/usr/bin"_s } }),
                                         {},
                                         claudeAt(host, tools) };
                     } },
        LayoutCase { "NvmDefaultAlias",
                     [](const FakeHost& host) {
                         const QString nvm = host.home() + u"/.nvm"_s;
                         nvmVersion(host, nvm, u"v22.11.0"_s);
                         // The alias gives only a major version and ends in a newline. It must
                         // select v18.20.4 even though v22.11.0 is installed and newer.
                         host.writeFile(nvm + u"/alias/default"_s, "18\n");
                         return Layout { {}, {}, nvmVersion(host, nvm, u"v18.20.4"_s) };
                     } },
        LayoutCase { "NvmAliasThatNamesAliases",
                     [](const FakeHost& host) {
                         const QString nvm = host.home() + u"/.nvm"_s;
                         nvmVersion(host, nvm, u"v22.11.0"_s);
                         host.writeFile(nvm + u"/alias/default"_s, "lts/*\n");
                         host.writeFile(nvm + u"/alias/lts/*"_s, "lts/iron\n");
                         host.writeFile(nvm + u"/alias/lts/iron"_s, "v20.18.0\n");
                         return Layout { {}, {}, nvmVersion(host, nvm, u"v20.18.0"_s) };
                     } },
        LayoutCase { "NvmNewestWithoutDefault",
                     [](const FakeHost& host) {
                         const QString nvm = host.home() + u"/.nvm"_s;
                         // Makes the order numeric: compared as text, v9.11.2 would rank above
                         // v22.11.0.
                         nvmVersion(host, nvm, u"v9.11.2"_s);
                         nvmVersion(host, nvm, u"v18.20.4"_s);
                         return Layout { {}, {}, nvmVersion(host, nvm, u"v22.11.0"_s) };
                     } },
        LayoutCase {
            "NvmDirElsewhere",
            [](const FakeHost& host) {
                const QString nvm = host.path() + u"/opt/nvm"_s;
                // The alias "node" stands for the newest installed version, so v22.11.0 is
                // expected and not v18.20.4.
                host.writeFile(nvm + u"/alias/default"_s, "node\n");
                nvmVersion(host, nvm, u"v18.20.4"_s);
                // The folder lies outside the home, so it can be found only through NVM_DIR.
                return Layout { variables({ { u"NVM_DIR"_s, nvm } }), {}, nvmVersion(host, nvm, u"v22.11.0"_s) };
            } },
        LayoutCase { "Volta",
                     [](const FakeHost& host) {
                         return Layout { {}, {}, claudeAt(host, host.home() + u"/.volta/bin"_s) };
                     } },
        LayoutCase {
            "VoltaHome",
            [](const FakeHost& host) {
                const QString volta = host.path() + u"/volta"_s;
                // Only the variable leads here, as the folder is not below the home.
                return Layout { variables({ { u"VOLTA_HOME"_s, volta } }), {}, claudeAt(host, volta + u"/bin"_s) };
            } },
        LayoutCase { "Bun",
                     [](const FakeHost& host) {
                         return Layout { {}, {}, claudeAt(host, host.home() + u"/.bun/bin"_s) };
                     } },
        LayoutCase { "PnpmDataFolder",
                     [](const FakeHost& host) {
                         return Layout { {}, {}, claudeAt(host, host.home() + u"/.local/share/pnpm"_s) };
                     } },
        LayoutCase { "PnpmHome",
                     [](const FakeHost& host) {
                         const QString pnpm = host.path() + u"/pnpm"_s;
                         // Here the program lies directly in the folder that the variable names,
                         // without a bin folder in between.
                         return Layout { variables({ { u"PNPM_HOME"_s, pnpm } }), {}, claudeAt(host, pnpm) };
                     } },
        LayoutCase { "AsdfShims",
                     [](const FakeHost& host) {
                         return Layout { {}, {}, claudeAt(host, host.home() + u"/.asdf/shims"_s) };
                     } },
        LayoutCase { "MiseShims",
                     [](const FakeHost& host) {
                         return Layout { {}, {}, claudeAt(host, host.home() + u"/.local/share/mise/shims"_s) };
                     } },
        LayoutCase { "KnownPlacesBeforeNodeManagers",
                     [](const FakeHost& host) {
                         // Both folders hold a program; the one in ~/.local/bin must win over
                         // Bun's.
                         claudeAt(host, host.home() + u"/.bun/bin"_s);
                         return Layout { {}, {}, claudeAt(host, host.home() + u"/.local/bin"_s) };
                     } },
        LayoutCase { "LoginShellProfileSetsPath",
                     [](const FakeHost& host) {
                         host.writeFile(host.home() + u"/.bash_profile"_s, "export PATH=\"$HOME/tools/bin:$PATH\"\n");
                         // A decoy in a known place: the PATH that the profile sets comes before
                         // those places.
                         claudeAt(host, host.home() + u"/.local/bin"_s);
                         return Layout { {}, u"/bin/bash"_s, claudeAt(host, host.home() + u"/tools/bin"_s) };
                     } },
        // nvm's installer adds itself to ~/.bashrc, which returns at once unless the shell
        // is interactive.
        LayoutCase { "RcFileOfInteractiveShellsSetsPath",
                     [](const FakeHost& host) {
                         // Bash reads ~/.profile as a login shell when there is no
                         // ~/.bash_profile, and this one passes on to ~/.bashrc. Finding the
                         // program in rc/bin therefore takes a shell that is both a login shell
                         // and interactive.
                         host.writeFile(host.home() + u"/.profile"_s, ". \"$HOME/.bashrc\"\n");
                         host.writeFile(host.home() + u"/.bashrc"_s,
                                        "case $- in *i*) ;; *) return;; esac\n"
                                        "export PATH=\"$HOME/rc/bin:$PATH\"\n");
                         return Layout { {}, u"/bin/bash"_s, claudeAt(host, host.home() + u"/rc/bin"_s) };
                     } },
        LayoutCase { "DashProfile",
                     [](const FakeHost& host) {
                         // Assigns and exports in two steps, the form that any POSIX shell
                         // understands.
                         host.writeFile(host.home() + u"/.profile"_s, "PATH=\"$HOME/dash/bin:$PATH\"; export PATH\n");
                         return Layout { {}, u"/bin/sh"_s, claudeAt(host, host.home() + u"/dash/bin"_s) };
                     } },
        LayoutCase { "ProfileThatPrintsAroundIt",
                     [](const FakeHost& host) {
                         // Prints before the environment, on standard error and, through the trap,
                         // after it. The false PATH entries end in NUL like real ones, so only
                         // their position tells them apart.
                         host.writeFile(host.home() + u"/.bash_profile"_s,
                                        "echo 'Welcome!'; printf 'PATH=/wrong\\0'; echo oops >&2\n"
                                        "export PATH=\"$HOME/tools/bin:$PATH\"\n"
                                        "trap 'echo bye; printf \"PATH=/late\\0\"' EXIT\n");
                         return Layout { {}, u"/bin/bash"_s, claudeAt(host, host.home() + u"/tools/bin"_s) };
                     } },
        // The host's own view stands: what the profile would have added is not searched.
        LayoutCase { "LoginShellThatHangs",
                     [](const FakeHost& host) {
                         // The identifier is written before the loop starts, so the test can check
                         // that the shell was ended when its 500 ms were over.
                         host.writeFile(host.home() + u"/.bash_profile"_s,
                                        "echo $$ > \"$HOME/shell.pid\"\nexport PATH=\"$HOME/tools/bin:$PATH\"\n"
                                            + kHangs);
                         claudeAt(host, host.home() + u"/tools/bin"_s);
                         return Layout { {},
                                         u"/bin/bash"_s,
                                         claudeAt(host, host.home() + u"/.local/bin"_s),
                                         500ms,
                                         host.home() + u"/shell.pid"_s };
                     } },
        LayoutCase { "LoginShellThatEndsEarly",
                     [](const FakeHost& host) {
                         // The exit ends the shell while it still reads the profile, before it can
                         // report an environment. The exported PATH is lost with it, so the
                         // program in tools/bin must stay unfound.
                         host.writeFile(host.home() + u"/.bash_profile"_s,
                                        "export PATH=\"$HOME/tools/bin:$PATH\"\nexit 3\n");
                         claudeAt(host, host.home() + u"/tools/bin"_s);
                         return Layout { {}, u"/bin/bash"_s, u"claude"_s };
                     } },
        LayoutCase { "LoginShellThatIsNoShell",
                     [](const FakeHost& host) {
                         // The shell's path names no file. Failing to start it must not stop the
                         // search of the known places, where the program is.
                         return Layout { {},
                                         host.path() + u"/missing-shell"_s,
                                         claudeAt(host, host.home() + u"/.claude/local"_s) };
                     } }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST(AgentDiscoveryTest, SaysWhereItLookedWhenNothingIsFound)
{
    FakeHost host;
    // The version folder exists but holds no program, so it has to show up among the places looked
    // at without leading to a find.
    QDir().mkpath(host.home() + u"/.nvm/versions/node/v22.11.0/bin"_s);
    const QString tools = host.path() + u"/tools/bin"_s;
    // Neither refreshed nor settled: the look made by the constructor is enough to fill the list.
    const AgentBackends backends(host.environment(variables({ { u"PATH"_s, tools + u":/usr/bin"_s } })));
    const QStringList places = backends.claude()->placesLooked();
    ASSERT_FALSE(backends.claude()->setupStatus().executableFound);
    // The PATH first, then the known places, system folders without the test's root.
    EXPECT_THAT(places.mid(0, 2), ::testing::ElementsAre(tools, u"/usr/bin"_s));
    for (const QString& place :
         { host.home() + u"/.local/bin"_s, host.home() + u"/.claude/local"_s, u"/usr/local/bin"_s,
           host.home() + u"/.npm-global/bin"_s, host.home() + u"/.nvm/versions/node/v22.11.0/bin"_s,
           host.home() + u"/.volta/bin"_s, host.home() + u"/.bun/bin"_s, host.home() + u"/.local/share/pnpm"_s,
           host.home() + u"/.asdf/shims"_s, host.home() + u"/.local/share/mise/shims"_s })
        EXPECT_TRUE(places.contains(place)) << place.toStdString();
    // The PATH already brought this folder, and no later source may list it a second time.
    EXPECT_EQ(places.count(u"/usr/bin"_s), 1);
    // The list differs by agent: this folder is expected for cursor.
    EXPECT_TRUE(backends.cursor()->placesLooked().contains(host.home() + u"/.cursor/bin"_s));
}

// ---------------------------------------------------------------------------------------
// The environment of agent runs

TEST(AgentRunEnvironmentTest, IsTheLoginShellsWithTheLaunchRulesOnTop)
{
    FakeHost host;
    // TERM is set by the host and again by this profile, and the run must show neither value but
    // "dumb" from the launch rules.
    host.writeFile(host.home() + u"/.bash_profile"_s,
                   "export PATH=\"$HOME/tools/bin:$PATH\"\nexport FROM_PROFILE=yes\nexport TERM=vt100\n");
    // Prints its environment as fields on one line and its PATH on the next. The form
    // ${NAME-unset} prints "unset" only when the variable is absent, so an empty value would not
    // pass for a missing one.
    const QString claude
        = host.writeProgram(host.home() + u"/tools/bin/claude"_s,
                            "printf '%s|%s|%s|%s|%s|%s\\n' \"$FROM_PROFILE\" \"$FROM_HOST\" \"$TERM\" \"$NO_COLOR\" "
                            "\"${TOVAN_RESOLVING_ENVIRONMENT-unset}\" \"${SHLVL-unset}\"\n"
                            "printf '%s\\n' \"$PATH\"\n");
    AgentHostEnvironment environment
        = host.environment(variables({ { u"FROM_HOST"_s, u"host"_s }, { u"TERM"_s, u"xterm-256color"_s } }));
    environment.loginShell = u"/bin/bash"_s;
    AgentBackends backends(environment);
    backends.refresh();
    ASSERT_TRUE(settle(backends));
    // Makes sure the shell answered; otherwise the lines below would be judging the host's own
    // environment.
    ASSERT_TRUE(backends.host().loginEnvironment);

    std::optional<AgentCLIOutput> output;
    QObject context;
    // The host environment passed here is empty, so what the program prints must come from the
    // environment the command carries.
    AgentCLIProcess::run(backends.claude()->buildVersionCommand(), {}, 10s, &context,
                         [&](Result<AgentCLIOutput, AgentCLIRunError> run) {
                             // A failing ASSERT leaves only this lambda. `output` then stays empty
                             // and the wait below fails in turn.
                             ASSERT_TRUE(run);
                             output = *run;
                         });
    ASSERT_TRUE(QTest::qWaitFor([&] { return output.has_value(); }, 10000));
    const QStringList lines = output->standardOutput.split(u'\n');
    // Guards the two index accesses that follow.
    ASSERT_GE(lines.size(), 2);
    // The profile's variables, the host's (the shell inherits them), the launch rules, and
    // nothing of the asking or of the shell's bookkeeping.
    EXPECT_EQ(lines[0], u"yes|host|dumb|1|unset|unset"_s);
    // The colon shows that further folders follow the profile's own.
    EXPECT_TRUE(lines[1].startsWith(host.home() + u"/tools/bin:"_s)) << lines[1].toStdString();
    EXPECT_EQ(claude, backends.claude()->resolvedExecutablePath());
}

TEST(AgentRunEnvironmentTest, ProgramFoundOffThePathRunsWithItsOwnFolderFirst)
{
    FakeHost host;
    const QString bin = host.home() + u"/.nvm/versions/node/v22.11.0/bin"_s;
    // As npm links a program whose first line is "#!/usr/bin/env node".
    host.writeProgram(bin + u"/node"_s, "echo \"node of nvm: $*\"\n");
    // Starts node by its bare name, so it works only if the PATH of the run leads to the node
    // beside it.
    host.writeProgram(bin + u"/claude"_s, "exec node cli.js \"$@\"\n");
    const AgentBackends backends(host.environment(variables({ { u"PATH"_s, u"/usr/bin:/bin"_s } })));
    const AgentCommand command = backends.claude()->buildVersionCommand();
    ASSERT_TRUE(command.environment);
    // The folder is put in front and the host's PATH is kept behind it, so a node elsewhere on the
    // PATH cannot be taken first.
    EXPECT_EQ(command.environment->value(u"PATH"_s), bin + u":/usr/bin:/bin"_s);

    std::optional<QString> said;
    QObject context;
    AgentCLIProcess::run(command, {}, 10s, &context, [&](Result<AgentCLIOutput, AgentCLIRunError> run) {
        // A failed run becomes a text too, so the wait ends at once and the comparison shows what
        // happened.
        said = run ? run->standardOutput.trimmed() : u"failed"_s;
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return said.has_value(); }, 10000));
    // The first argument comes from the script and -v from the version command, so the arguments
    // went through both programs.
    EXPECT_EQ(*said, u"node of nvm: cli.js -v"_s);
}

TEST(AgentLoginShellTest, ReadsOnlyBetweenTheMarkers)
{
    const QByteArray marker = "tovan-environment-1234";
    QProcessEnvironment host;
    // TERM is the one variable the host has here; the result must take its value over the "dumb"
    // in the shell's output.
    host.insert(u"TERM"_s, u"xterm"_s);
    // What a shell prints: env's entries end in NUL.
    const auto entries = [](std::initializer_list<QByteArray> list) {
        QByteArray joined;
        for (const QByteArray& entry : list)
            joined += entry + '\0';
        return joined;
    };
    // Junk, marker, the real entries, marker, late output. The first entry follows the marker with
    // nothing in between, and MULTI holds a newline, so splitting at line ends instead of NULs
    // would break it.
    const QByteArray output = "motd\n" + entries({ "PATH=/junk" }) + marker
        + entries({ "PATH=/a:/b", "HOME=/home/u", "MULTI=one\ntwo", "SHLVL=2", "TERM=dumb", "NO_COLOR=1",
                    QByteArray(AgentLoginShell::kResolvingVariable) + "=1" })
        + marker + entries({ "PATH=/late" });
    const auto environment = AgentLoginShell::parseEnvironment(output, marker, host);
    ASSERT_TRUE(environment);
    EXPECT_EQ(environment->value(u"PATH"_s), u"/a:/b"_s);
    EXPECT_EQ(environment->value(u"MULTI"_s), u"one\ntwo"_s);
    EXPECT_EQ(environment->value(u"TERM"_s), u"xterm"_s);
    // SHLVL and NO_COLOR stand between the markers but not in the host's environment, so they are
    // dropped rather than restored.
    EXPECT_FALSE(environment->contains(u"SHLVL"_s));
    EXPECT_FALSE(environment->contains(u"NO_COLOR"_s));
    EXPECT_FALSE(environment->contains(QString::fromLatin1(AgentLoginShell::kResolvingVariable)));
    // A single marker means output that was cut off or never began properly. The answer is then no
    // environment at all, not the entries on one side of it.
    EXPECT_FALSE(
        AgentLoginShell::parseEnvironment(entries({ "PATH=/a" }) + marker + entries({ "PATH=/b" }), marker, host));
    EXPECT_FALSE(AgentLoginShell::parseEnvironment("nothing at all", marker, host));
}

// ---------------------------------------------------------------------------------------
// Programs named "agent"

// Ticks on the event loop and keeps the longest time between two ticks.
class LoopWatch : public QObject {
public:
    // restart() returns the time since the last tick and begins the next measurement. A handler
    // that holds the loop for 300 ms thus shows up as a gap of at least 300, against about 5 when
    // the loop is free.
    LoopWatch()
    {
        m_clock.start();
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { m_longest = std::max(m_longest, m_clock.restart()); });
        m_timer.start();
    }
    // A stall enters the figure at the tick that follows it, so the loop must have turned again
    // before this is read.
    qint64 longestGapMs() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_longest = 0;
};

TEST(AgentRecognitionTest, AStrayAgentThatHangsCostsOnlyItsDeadline)
{
    FakeHost host;
    const QString tools = host.path() + u"/tools/bin"_s;
    // Each question writes its process identifier, then never answers.
    host.writeProgram(tools + u"/agent"_s, "echo $$ >> \"$HOME/agent.pids\"\n" + kHangs);
    // The login shell gets 20 s and a question to a program 300 ms, the deadline this test is
    // about.
    AgentBackends backends(host.environment(variables({ { u"PATH"_s, tools + u":/usr/bin:/bin"_s } })), { 20s, 300ms });
    // The constructor does not wait for an answer; until there is one, the program is only listed
    // as a candidate.
    ASSERT_THAT(backends.cursor()->unrecognisedPrograms(), ::testing::ElementsAre(tools + u"/agent"_s));

    const LoopWatch watch;
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(settle(backends));
    std::cout << "[ figures  ] a hanging \"agent\" was recognised in " << clock.elapsed()
              << " ms; longest stall of the event loop meanwhile: " << watch.longestGapMs() << " ms\n";
    // The bound lies below the 300 ms deadline, so even one question waited for on the event loop
    // would break it.
    EXPECT_LT(watch.longestGapMs(), 250) << "the event loop waited for the program";
    // The bare name means that no program was accepted as cursor's. The hanging one also leaves
    // the list of candidates, since its case is decided.
    EXPECT_EQ(backends.cursor()->resolvedExecutablePath(), u"cursor-agent"_s);
    EXPECT_TRUE(backends.cursor()->unrecognisedPrograms().isEmpty());

    // Both questions were asked, and both programs ended at the deadline.
    QFile pids(host.home() + u"/agent.pids"_s);
    ASSERT_TRUE(pids.open(QIODevice::ReadOnly));
    // Each start appends one line, so the number of lines is the number of times the program was
    // asked.
    const QList<QByteArray> asked = pids.readAll().trimmed().split('\n');
    EXPECT_EQ(asked.size(), 2);
    for (const QByteArray& pid : asked)
        EXPECT_TRUE(QTest::qWaitFor([&] { return !processRunning(pid.toLongLong()); }, 5000)) << pid.toStdString();

    // The answer is kept while the file stays the same.
    ASSERT_TRUE(settle(backends));
    // Reads the same file again from its start; a third question would have added a line.
    pids.seek(0);
    EXPECT_EQ(pids.readAll().trimmed().split('\n').size(), 2);
}

TEST(AgentRecognitionTest, AProgramIsAskedAgainOnceItChanged)
{
    FakeHost host;
    // The program answers promptly, but not as cursor's, so it must be turned down for what it
    // says and not for being late.
    const QString agent = host.writeProgram(host.home() + u"/.local/bin/agent"_s, "echo 'build agent 3.1'\n");
    AgentBackends backends(host.environment());
    ASSERT_TRUE(settle(backends));
    EXPECT_EQ(backends.cursor()->resolvedExecutablePath(), u"cursor-agent"_s);

    // Replaced by cursor's (a new size): asked again at the next look.
    host.writeProgram(agent, "echo '2026.01.28-fd13201 (Cursor Agent)'\n");
    // The new file alone changes nothing: the earlier verdict holds until refresh() starts another
    // look.
    EXPECT_EQ(backends.cursor()->resolvedExecutablePath(), u"cursor-agent"_s);
    backends.refresh();
    ASSERT_TRUE(settle(backends));
    // The accepted program is run under the path it was found at, although it is not called
    // cursor-agent.
    EXPECT_EQ(backends.cursor()->resolvedExecutablePath(), agent);
    EXPECT_TRUE(backends.cursor()->setupStatus().executableFound);
}

// ---------------------------------------------------------------------------------------
// The host stays responsive

// A phone that pings the host every few milliseconds and keeps each round trip.
class Pinger : public QObject {
public:
    // Pings go out every 5 ms without waiting for earlier answers, and a pong is matched to its
    // ping by number. One sent at 100 ms and answered at 130 ms gives a round trip of 30.
    explicit Pinger(test::TestPhoneClient& phone)
        : m_phone(phone)
    {
        m_clock.start();
        connect(&phone.socket(), &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            const auto message = MessageEncoding::decodeWrapped(text.toUtf8());
            // The phone's other messages arrive here as well and are passed over, so a test can
            // use the same phone for its own requests.
            if (!message || message->type != QLatin1StringView(ControlType::appPong.data()))
                return;
            const auto pong = MessageEncoding::decode<AppPong>(message->payload);
            // A number that is not waited for is ignored. Two Pingers may share a phone, and each
            // then also receives the other's pongs.
            if (const auto sent = pong ? m_sent.find(pong->seq) : m_sent.end(); sent != m_sent.end()) {
                m_roundTrips.push_back(m_clock.elapsed() - sent->second);
                m_sent.erase(sent);
            }
        });
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            // Noted before sending, so the time spent in send() is part of the round trip.
            m_sent[++m_seq] = m_clock.elapsed();
            m_phone.send(MessageChannel::control, ControlType::appPing, AppPing { m_seq });
        });
        m_timer.start();
    }

    // The longest round trip, counting pings still unanswered as waiting until now.
    qint64 longest() const
    {
        qint64 longest = m_roundTrips.empty() ? 0 : *std::max_element(m_roundTrips.begin(), m_roundTrips.end());
        // Without this a host that stopped answering would look fast, as only its early round
        // trips would count.
        for (const auto& [seq, sent] : m_sent)
            longest = std::max(longest, m_clock.elapsed() - sent);
        return longest;
    }
    // Lets a test reject a run with too few pings for its longest round trip to mean anything.
    std::size_t answered() const { return m_roundTrips.size(); }

private:
    // Held by reference: the phone must outlive the Pinger, whose timer goes on sending through
    // it.
    test::TestPhoneClient& m_phone;
    QTimer m_timer;
    QElapsedTimer m_clock;
    // Pings still unanswered, by number, with their sending time on m_clock.
    std::map<std::uint64_t, qint64> m_sent;
    std::vector<qint64> m_roundTrips;
    std::uint64_t m_seq = 0;
};

TEST(AgentHostResponsivenessTest, AHangingAgentAndLoginShellLeaveThePhonesPingsAlone)
{
    FakeHost fake;
    const QString tools = fake.path() + u"/tools/bin"_s;
    // Both sources of delay hang at once: this program when it is asked, and the login shell on
    // its profile.
    fake.writeProgram(tools + u"/agent"_s, kHangs);
    fake.writeFile(fake.home() + u"/.bash_profile"_s, kHangs);
    test::TestTrustStore trust;
    // Stored under the same identifier that the phone gives in its handshake below, which the host
    // has to accept.
    ASSERT_TRUE(trust.store->storeClientCertificate(u"PHONE-A"_s, "certificate"));
    ASSERT_TRUE(trust.store->storeRelayCredentials(u"PHONE-A"_s, u"PAIR-A"_s, u"relay-token"_s));

    auto options = test::TestHost::defaultOptions();
    options.services.agentHost = fake.environment(variables({ { u"PATH"_s, tools + u":/usr/bin:/bin"_s } }));
    options.services.agentHost.loginShell = u"/bin/bash"_s;
    // One second each for the shell and for a question. Looks that run into these limits last long
    // enough for many pings at 5 ms intervals.
    options.agentBackends = { 1s, 1s };
    test::TestHost host(trust, options);
    host->startServer();
    // The port has a value only once the server listens, and the phone needs it to connect.
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->connectionManager().port().has_value(); }, 10000));

    test::TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(*host->connectionManager().port()));
    phone.send(MessageChannel::control, ControlType::handshakeRequest, HandshakeRequest { u"0.1.0"_s, u"PHONE-A"_s });
    const auto handshake = phone.awaitRecord<HandshakeResponse>(ControlType::handshakeResponse);
    ASSERT_TRUE(handshake && handshake->accepted);

    // Start-up: the host is still asking the shell and the program.
    bool settled = false;
    host->agentBackends().whenSettled(&phone, [&] { settled = true; });
    const auto startUp = std::make_unique<Pinger>(phone);
    ASSERT_TRUE(runUntil([&] { return settled; }, 20s));
    // Read right away, because this Pinger keeps running and would otherwise take in the second
    // phase too.
    const qint64 duringStartUp = startUp->longest();
    const std::size_t startUpPings = startUp->answered();

    // A models request asks the program again only if it changed; ask while a refresh
    // (as the health view does) makes the host look at both again.
    fake.writeProgram(tools + u"/agent"_s, "echo changed\n" + kHangs);
    host->healthState().refreshAgentSetup();
    // A new Pinger starts with no history, so a slow start-up cannot colour the figure for the
    // models request.
    const auto request = std::make_unique<Pinger>(phone);
    phone.send(MessageChannel::agent, AgentType::modelsRequest, AgentModelsRequest {});
    // Searches the whole inbox for the reply, as pongs arrive in the meantime and its position is
    // not known.
    const auto answered = [&] {
        return std::any_of(phone.inbox().begin(), phone.inbox().end(), [](const WrappedMessage& message) {
            return message.type == QLatin1StringView(AgentType::models.data());
        });
    };
    ASSERT_TRUE(runUntil(answered, 20s));
    const qint64 duringModels = request->longest();

    std::cout << "[ figures  ] longest ping round trip: " << duringStartUp << " ms during start-up (" << startUpPings
              << " pings), " << duringModels << " ms during agent_models_request (" << request->answered()
              << " pings)\n";
    // With no pings answered the bounds below would say little, so a minimum is required first.
    ASSERT_GT(startUpPings, 10u);
    // Generous: a program asked on the event loop would hold it for a whole deadline.
    EXPECT_LT(duringStartUp, 1000);
    EXPECT_LT(duringModels, 1000);
}

} // namespace
} // namespace tovan
