/*
 * Runs real shell scripts through AgentCLIProcess::run() and checks the one completion it
 * delivers: both output streams with the exit status, or an error of a certain kind. Most tests go
 * through runToCompletion(), which starts the command and turns the event loop until the callback
 * has come. Where the child's own fate matters, the script writes its process identifier to a file
 * and the test follows it in /proc.
 */
#include "AgentTestSupport.h"

#include "agents/AgentCLIProcess.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace tovan {
namespace {

using testing::FakeHost;
using ::testing::HasSubstr;
using RunResult = Result<AgentCLIOutput, AgentCLIRunError>;

struct Completion {
    // A count rather than a flag, so that a second completion would be noticed.
    int calls = 0;
    std::optional<RunResult> result;
};

// Starts `command` and waits for its one completion.
std::shared_ptr<Completion> runToCompletion(const AgentCommand& command, std::chrono::milliseconds limit,
                                            const QProcessEnvironment& host = QProcessEnvironment::systemEnvironment())
{
    // Shared with the callback, which keeps the object alive for as long as the callback itself
    // exists.
    auto completion = std::make_shared<Completion>();
    QObject context;
    AgentCLIProcess::run(command, host, limit, &context, [completion](RunResult result) {
        ++completion->calls;
        completion->result = std::move(result);
    });
    // Holds for failed launches too: the result comes through the event loop, so a caller can
    // finish its own setup after run() returns.
    EXPECT_EQ(completion->calls, 0) << "completed before run() returned";
    EXPECT_TRUE(QTest::qWaitFor([&] { return completion->calls > 0; }, 30000));
    return completion;
}

// The /proc entry stays until the parent has reaped the child. This is stricter than
// !processRunning(), which is already true for a zombie.
bool processGone(qint64 pid)
{
    return !QFileInfo::exists(u"/proc/"_s + QString::number(pid));
}

// Running or sleeping, not a zombie waiting to be reaped.
bool processRunning(qint64 pid)
{
    QFile stat(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // Counts from the last ')' because the name may contain one: in "7 (a) b) S" the state letter
    // is two places after the second.
    const qsizetype afterName = line.lastIndexOf(')');
    return afterName > 0 && line.size() > afterName + 2 && line.at(afterName + 2) != 'Z';
}

// 0 stands for "not written yet", so callers can poll until the value is above it.
qint64 readPid(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

TEST(AgentCLIProcessTest, ReturnsBothStreamsAndTheExitStatus)
{
    FakeHost host;
    // The argument "a b" must arrive as a single $1, and the exit status 3 must come back as a
    // result, not as an error.
    const QString program = host.writeProgram(host.path() + u"/bin/tool"_s,
                                              "printf 'out:%s:%s:%s:%s' \"$1\" \"$NO_COLOR\" \"$TERM\" \"$ONLY\"\n"
                                              "printf 'err' >&2\nexit 3\n");
    QProcessEnvironment hostEnvironment;
    hostEnvironment.insert(u"TERM"_s, u"xterm-256color"_s);
    hostEnvironment.insert(u"NO_COLOR"_s, u"0"_s);
    hostEnvironment.insert(u"ONLY"_s, u"host"_s);

    // Without an environment of its own the command gets the host's. ONLY passes through, while
    // NO_COLOR turns from 0 to 1 and TERM from xterm-256color to dumb.
    const auto inherited = runToCompletion(AgentCommand { program, { u"a b"_s }, std::nullopt }, 30s, hostEnvironment);
    ASSERT_TRUE(inherited->result && inherited->result->ok());
    EXPECT_EQ(inherited->result->value().standardOutput, u"out:a b:1:dumb:host"_s);
    EXPECT_EQ(inherited->result->value().standardError, u"err"_s);
    EXPECT_EQ(inherited->result->value().exitStatus, 3);

    QProcessEnvironment own;
    own.insert(u"ONLY"_s, u"own"_s);
    // An environment of its own replaces the host's instead of adding to it, so ONLY is "own".
    // NO_COLOR and TERM are set here too, although `own` has neither, and the missing argument
    // leaves the first field empty.
    const auto complete = runToCompletion(AgentCommand { program, {}, own }, 30s, hostEnvironment);
    ASSERT_TRUE(complete->result && complete->result->ok());
    EXPECT_EQ(complete->result->value().standardOutput, u"out::1:dumb:own"_s);
}

TEST(AgentCLIProcessTest, ChattyChildWritingBothPipesCompletes)
{
    FakeHost host;
    // Writes 1 MiB to each stream at the same time, far more than a pipe holds by default. A
    // reader that emptied one pipe before turning to the other would leave the child blocked
    // forever.
    const QString program = host.writeProgram(
        host.path() + u"/bin/chatty"_s,
        "head -c 1048576 /dev/zero | tr '\\000' o &\nhead -c 1048576 /dev/zero | tr '\\000' e >&2\nwait\n");
    const auto completion = runToCompletion(AgentCommand { program, {}, std::nullopt }, 60s);
    ASSERT_TRUE(completion->result && completion->result->ok());
    const AgentCLIOutput& output = completion->result->value();
    EXPECT_EQ(output.exitStatus, 0);
    EXPECT_EQ(output.standardOutput, QString(1048576, u'o'));
    EXPECT_EQ(output.standardError, QString(1048576, u'e'));
}

TEST(AgentCLIProcessTest, TimeOutLeavesTheChildRunningAndDropsItsOutput)
{
    FakeHost host;
    const QString pidFile = host.path() + u"/pid"_s;
    const QString ticks = host.path() + u"/ticks"_s;
    // The ticks file shows that the child lives on without relying on the pipes, whose content is
    // dropped after the time-out.
    const QString program = host.writeProgram(
        host.path() + u"/bin/slow"_s,
        "echo $$ > \"$1\"\nwhile :; do echo tick; echo tock >&2; echo . >> \"$2\"; sleep 0.05; done\n");
    const auto completion = runToCompletion(AgentCommand { program, { pidFile, ticks }, std::nullopt }, 300ms);
    ASSERT_TRUE(completion->result);
    ASSERT_FALSE(completion->result->ok());
    EXPECT_EQ(completion->result->error().kind, AgentCLIRunError::Kind::timeout);

    // On a busy machine the script may write its identifier only after the 300 ms have passed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return readPid(pidFile) > 0; }, 10000));
    const qint64 pid = readPid(pidFile);
    // Still printing after the time-out, while the host reads and drops its output.
    const qint64 ticksAtTimeOut = QFileInfo(ticks).size();
    // A round adds two bytes, a dot and a newline, so growth by more than 4 takes three further
    // rounds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(ticks).size() > ticksAtTimeOut + 4; }, 10000));
    EXPECT_TRUE(processRunning(pid));

    // The script loops forever, so the test has to end it.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // The entry disappears only when the host collects the exit status, which it must still do for
    // a child it has timed out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(pid); }, 10000)) << "the child was never reaped";
    EXPECT_EQ(completion->calls, 1);
}

TEST(AgentCLIProcessTest, LaunchFailuresCarryTheSystemsMessage)
{
    FakeHost host;
    // Written as a plain file without execute permission, so it exists but cannot be started.
    const QString notExecutable = host.writeFile(host.path() + u"/bin/plain"_s, "#!/bin/sh\n");
    struct Case {
        QString executable;
        const char* message;
    };
    const Case cases[] = {
        { host.path() + u"/bin/missing"_s, "No such file or directory" },
        // A bare name is a program that was not found, never one looked up on PATH.
        { u"sh"_s, "No such file or directory" },
        { notExecutable, "Permission denied" },
    };
    for (const auto& c : cases) {
        // Names the executable in a failure, since the cases share the same assertions.
        SCOPED_TRACE(c.executable.toStdString());
        const auto completion = runToCompletion(AgentCommand { c.executable, {}, std::nullopt }, 30s);
        ASSERT_TRUE(completion->result);
        ASSERT_FALSE(completion->result->ok());
        EXPECT_EQ(completion->result->error().kind, AgentCLIRunError::Kind::launchFailed);
        // Only part of the message is compared, which leaves room for other text around the
        // system's words.
        EXPECT_THAT(completion->result->error().message.toStdString(), HasSubstr(c.message));
    }
}

TEST(AgentCLIProcessTest, InvalidTextBecomesEmptyAndASignalIsTheStatus)
{
    FakeHost host;
    // The byte 0xFF never occurs in valid UTF-8. It empties standard error only; the "ok" on the
    // other stream is kept.
    const QString program
        = host.writeProgram(host.path() + u"/bin/broken"_s, "printf 'ok'\nprintf '\\377' >&2\nkill -TERM $$\n");
    const auto completion = runToCompletion(AgentCommand { program, {}, std::nullopt }, 30s);
    ASSERT_TRUE(completion->result && completion->result->ok());
    EXPECT_EQ(completion->result->value().standardOutput, u"ok"_s);
    EXPECT_EQ(completion->result->value().standardError, QString());
    // Death by a signal is still an ordinary result, with the signal's number in place of an exit
    // code.
    EXPECT_EQ(completion->result->value().exitStatus, SIGTERM);
}

TEST(AgentCLIProcessTest, NothingIsDeliveredToADestroyedContext)
{
    FakeHost host;
    const QString pidFile = host.path() + u"/pid"_s;
    // exec keeps the process identifier, so the one in the file is that of sleep. Its 0.3 s leave
    // time to destroy the context while the child still runs.
    const QString program = host.writeProgram(host.path() + u"/bin/quick"_s, "echo $$ > \"$1\"\nexec sleep 0.3\n");
    int calls = 0;
    auto context = std::make_unique<QObject>();
    AgentCLIProcess::run(AgentCommand { program, { pidFile }, std::nullopt }, 30s, context.get(),
                         [&calls](RunResult) { ++calls; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return readPid(pidFile) > 0; }, 10000));
    context.reset();
    const qint64 pid = readPid(pidFile);
    // The child is reaped even though nobody is left to receive its result.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processGone(pid); }, 10000));
    // Carries out deletions still queued, so that whatever they might set off has happened before
    // the calls are counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(calls, 0);
}

} // namespace
} // namespace tovan
