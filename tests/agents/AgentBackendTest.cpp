/*
 * Checks how the claude and cursor backends find their program, turn a request into a command line
 * and report their setup, and what environment a command is launched with. Discovery tests lay out
 * files in a FakeHost, whose home folder and system root replace the real ones, and then ask a
 * backend made from its environment. A cursor program named plainly "agent" counts only after it
 * has been asked what it is, so tests that install one get their backend through recognisedCursor,
 * which waits for that. Most expectations are whole argument lists, so order matters as much as
 * content.
 */
#include "AgentTestSupport.h"

#include "agents/AgentBackends.h"
#include "agents/AgentCommand.h"
#include "agents/ClaudeCodeBackend.h"
#include "agents/CursorCLIBackend.h"

#include <QDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;

namespace tovan {
namespace {

using ::testing::ElementsAreArray;
using testing::FakeHost;

// Tool names travel as one comma-separated argument. The plan list is the agent list without Bash,
// Write, Edit and MultiEdit, the tools that run commands or change files.
const QString kAgentTools = u"Bash,Read,Write,Edit,MultiEdit,Glob,Grep,LS,TodoRead,TodoWrite"_s;
const QString kPlanTools = u"Read,Glob,Grep,LS,TodoRead,TodoWrite"_s;
// What cursor's program answers when asked for its version.
const QByteArray kCursorsAgent = "echo '2026.01.28-fd13201 (Cursor Agent)'\n";

// ---------------------------------------------------------------------------------------
// claude: discovery

TEST(ClaudeCodeBackendTest, FindsTheFirstInstalledLocationInOrder)
{
    struct Case {
        const char* name;
        QStringList installed; // "~/..." in the home folder, "/..." under the system root
        QStringList notExecutable;
        QString expected; // same notation; "claude" for the bare name
    };
    // Together the rows pin parts of one search order: Homebrew, /usr/local/bin, then claude's own
    // folders in the home, then ~/.local/bin. The prefix from the npmrc comes before /usr/bin, and
    // /usr/bin before ~/.npm-global. Programs are often listed against the expected order, so that
    // the order of creation cannot decide the result.
    const Case cases[] = {
        { "nothing", {}, {}, u"claude"_s },
        { "homebrew first",
          { u"/usr/local/bin/claude"_s, u"/opt/homebrew/bin/claude"_s, u"~/.local/bin/claude"_s },
          {},
          u"/opt/homebrew/bin/claude"_s },
        { "system before home",
          { u"~/.claude/bin/claude"_s, u"/usr/local/bin/claude"_s },
          {},
          u"/usr/local/bin/claude"_s },
        { "claude folder before local",
          { u"~/.local/bin/claude"_s, u"~/.claude/bin/claude"_s },
          {},
          u"~/.claude/bin/claude"_s },
        { "not executable is skipped",
          { u"~/.local/bin/claude"_s },
          { u"/usr/local/bin/claude"_s },
          u"~/.local/bin/claude"_s },
        { "linux package", { u"/usr/bin/claude"_s, u"~/.npm-global/bin/claude"_s }, {}, u"/usr/bin/claude"_s },
        { "npm prefix last", { u"~/.npm-global/bin/claude"_s }, {}, u"~/.npm-global/bin/claude"_s },
        { "own installer's folder before local",
          { u"~/.local/bin/claude"_s, u"~/.claude/local/claude"_s },
          {},
          u"~/.claude/local/claude"_s },
        { "npm prefix of the user's npmrc",
          { u"~/.npm-packages/bin/claude"_s, u"/usr/bin/claude"_s },
          {},
          u"~/.npm-packages/bin/claude"_s },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        // Turns the table's notation into paths of this host: "~/.local/bin/claude" loses its
        // tilde and follows the home folder, "/usr/bin/claude" goes under the system root, and the
        // bare "claude" stays as it is.
        const auto place = [&](const QString& path) {
            if (path.startsWith(u'~'))
                return host.home() + path.mid(1);
            return path.startsWith(u'/') ? host.root() + path : path;
        };
        for (const auto& path : c.installed)
            host.writeProgram(place(path));
        // Written as plain files instead of programs, so that the search meets the right name
        // without the permission to run it.
        for (const auto& path : c.notExecutable)
            host.writeFile(place(path), "#!/bin/sh\n");
        QDir().mkpath(host.root() + u"/usr/local/homebrew/bin/claude"_s); // a folder is no program
        // Present in every case, though only the last one has a program under that prefix. The
        // unrelated first setting, the spaces around the equals sign and the tilde are all things
        // the reader of the file must cope with.
        host.writeFile(host.home() + u"/.npmrc"_s, "fund=false\nprefix = ~/.npm-packages\n");

        const ClaudeCodeBackend backend(host.environment());
        EXPECT_EQ(backend.resolvedExecutablePath(), place(c.expected));
        // The first value says whether a program was found, which is false exactly when the bare
        // name is expected. The second is about an API key, which this backend does not report on.
        EXPECT_EQ(backend.setupStatus(), (AgentBackendSetupStatus { c.expected != u"claude"_s, std::nullopt }));
    }
}

TEST(ClaudeCodeBackendTest, NpmPrefixFromTheEnvironment)
{
    // The prefix ends in a slash and still has to give /opt/npm/bin/claude under the system root,
    // without a doubled slash, because the paths are compared as text.
    FakeHost host;
    const QString program = host.writeProgram(host.root() + u"/opt/npm/bin/claude"_s);
    QProcessEnvironment environment;
    environment.insert(u"NPM_CONFIG_PREFIX"_s, u"/opt/npm/"_s);
    const ClaudeCodeBackend backend(host.environment(environment));
    EXPECT_EQ(backend.resolvedExecutablePath(), program);
}

TEST(ClaudeCodeBackendTest, WithoutHomeOnlySystemFoldersAreSearched)
{
    // The program does exist in the host's home, but the environment handed over is empty and so
    // has no HOME to lead there. The bare name is the fallback.
    FakeHost host;
    host.writeProgram(host.home() + u"/.local/bin/claude"_s);
    const ClaudeCodeBackend backend(AgentHostEnvironment { QProcessEnvironment(), host.root() });
    EXPECT_EQ(backend.resolvedExecutablePath(), u"claude"_s);
}

// ---------------------------------------------------------------------------------------
// claude: command lines

TEST(ClaudeCodeBackendTest, CommandLinesByModeModelAndResume)
{
    struct Case {
        const char* name;
        AgentExecutionMode mode;
        std::optional<AgentModel> model;
        std::optional<QString> resume;
        QString prompt;
        QStringList arguments;
    };
    // The answer streams; the prompt always follows the end of the options, as
    // "--allowedTools" takes every value up to the next option.
    const QStringList head { u"-p"_s, u"--output-format"_s, u"stream-json"_s, u"--verbose"_s,
                             u"--include-partial-messages"_s };
    // The model rows show three outcomes. " \tSonnet (1M context)\n" is trimmed and matched to the
    // alias sonnet[1m]; My-Custom-Model matches none and passes with its capitals; a blank name
    // drops "--model" altogether. The model's second value plays no part here: neither "ignored"
    // nor the "opus" beside the blank name reaches the arguments.
    const Case cases[] = {
        { "agent", AgentExecutionMode::agent, std::nullopt, std::nullopt, u"fix it"_s,
          head + QStringList { u"--allowedTools"_s, kAgentTools, u"--"_s, u"fix it"_s } },
        { "agent with model and resume", AgentExecutionMode::agent, AgentModel { u"opus"_s, std::nullopt },
          u"5f0a7c2e"_s, u"go on"_s,
          head
              + QStringList { u"--allowedTools"_s, kAgentTools, u"--model"_s, u"opus"_s, u"--resume"_s, u"5f0a7c2e"_s,
                              u"--"_s, u"go on"_s } },
        { "plan with alias", AgentExecutionMode::plan, AgentModel { u" \tSonnet (1M context)\n"_s, u"ignored"_s },
          std::nullopt, u"plan it"_s,
          head
              + QStringList { u"--allowedTools"_s, kPlanTools, u"--model"_s, u"sonnet[1m]"_s, u"--"_s, u"plan it"_s } },
        { "ask has no tools", AgentExecutionMode::ask, std::nullopt, std::nullopt, u"why?"_s,
          head + QStringList { u"--"_s, u"why?"_s } },
        { "resume ends with id then prompt", AgentExecutionMode::ask, AgentModel { u"My-Custom-Model"_s, std::nullopt },
          u"5f0a7c2e"_s, u"go on"_s,
          head
              + QStringList { u"--model"_s, u"My-Custom-Model"_s, u"--resume"_s, u"5f0a7c2e"_s, u"--"_s, u"go on"_s } },
        { "blank model name", AgentExecutionMode::ask, AgentModel { u"  "_s, u"opus"_s }, std::nullopt, u"p"_s,
          head + QStringList { u"--"_s, u"p"_s } },
        { "alias table", AgentExecutionMode::ask, AgentModel { u"Claude Opus 4.6"_s, std::nullopt }, std::nullopt,
          u"p"_s, head + QStringList { u"--model"_s, u"opus"_s, u"--"_s, u"p"_s } },
        { "prompt that looks like an option", AgentExecutionMode::ask, std::nullopt, std::nullopt, u"--help me"_s,
          head + QStringList { u"--"_s, u"--help me"_s } },
    };
    // One host and one backend serve all the cases, so building a command must not depend on the
    // commands built before it.
    FakeHost host;
    const QString claude = host.writeProgram(host.home() + u"/.local/bin/claude"_s);
    const ClaudeCodeBackend backend(host.environment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The working folder is given in every case but appears in none of the expected arguments:
        // claude gets no option for it.
        const AgentCommand command = backend.buildCommand(c.prompt, u"/tmp/work"_s, c.mode, c.resume, c.model);
        EXPECT_EQ(command.executablePath, claude);
        EXPECT_THAT(command.arguments, ElementsAreArray(c.arguments));
        // The user's environment (here the host's own, without PATH to add a folder to).
        EXPECT_EQ(command.environment, host.environment().environment);
    }
    const QProcessEnvironment environment = host.environment().environment;
    // The upkeep commands carry none of the streaming options and no "--", only their own words,
    // with the same program and environment as a prompt.
    EXPECT_EQ(backend.buildVersionCommand(), (AgentCommand { claude, { u"-v"_s }, environment }));
    EXPECT_EQ(backend.buildUpdateCommand(), (AgentCommand { claude, { u"update"_s }, environment }));
    EXPECT_EQ(backend.buildLoginStatusCommand(),
              (AgentCommand { claude, { u"auth"_s, u"status"_s, u"--json"_s }, environment }));
}

TEST(ClaudeCodeBackendTest, ModelAliasTable)
{
    // Matching ignores case, and the plain family name, version 4 and version 4.6 all fold into
    // the family's alias. A name outside the table must come back exactly as given: "Sonnet 4.5"
    // keeps its capital and its version, and a full model identifier is left alone.
    const std::pair<QString, QString> cases[] = {
        { u"Default"_s, u"default"_s },
        { u"OPUS"_s, u"opus"_s },
        { u"Opus 4.6"_s, u"opus"_s },
        { u"opus 4"_s, u"opus"_s },
        { u"Claude 4.6 Opus"_s, u"opus"_s },
        { u"Sonnet"_s, u"sonnet"_s },
        { u"Sonnet 4.6"_s, u"sonnet"_s },
        { u"sonnet 4"_s, u"sonnet"_s },
        { u"Claude Sonnet 4.6"_s, u"sonnet"_s },
        { u"claude 4.6 sonnet"_s, u"sonnet"_s },
        { u"Haiku"_s, u"haiku"_s },
        { u"Opus plan"_s, u"opusplan"_s },
        { u"OpusPlan"_s, u"opusplan"_s },
        { u"Opus (1M context)"_s, u"opus[1m]"_s },
        { u"sonnet[1M]"_s, u"sonnet[1m]"_s },
        { u"claude-sonnet-4-5-20250929"_s, u"claude-sonnet-4-5-20250929"_s },
        { u"Sonnet 4.5"_s, u"Sonnet 4.5"_s },
    };
    for (const auto& [name, argument] : cases)
        EXPECT_EQ(ClaudeCodeBackend::modelArgument(name), argument) << name.toStdString();
}

// ---------------------------------------------------------------------------------------
// cursor-agent: discovery

// The cursor backend once the host's backends have asked every program named "agent" the
// search meets what it is.
std::shared_ptr<const CursorCLIBackend> recognisedCursor(const FakeHost& host)
{
    // Lives only for this call. The shared pointer returned keeps the cursor backend usable after
    // the object that made it has gone.
    AgentBackends backends(host.environment());
    QObject context;
    bool settled = false;
    backends.whenSettled(&context, [&] { settled = true; });
    // The answers arrive through the event loop, which has to run while waiting. The check is not
    // fatal: after ten seconds without an answer the test is marked as failed, yet the call still
    // returns a backend.
    EXPECT_TRUE(QTest::qWaitFor([&] { return settled; }, 10000));
    return backends.cursor();
}

// The layout of cursor-agent's own installer: a versioned folder with node and index.js,
// linked from a bin folder by a relative symbolic link.
QString installBundled(const FakeHost& host, const QString& binFolder, const QString& linkName)
{
    // This folder is also the return value, so that callers can name the node and index.js they
    // expect to be run. The link is only the way to it.
    const QString versions = host.home() + u"/.local/share/cursor-agent/versions/2025.10.02"_s;
    host.writeProgram(versions + u"/node"_s);
    host.writeFile(versions + u"/index.js"_s, "// cursor-agent\n");
    host.writeProgram(versions + u"/cursor-agent"_s,
                      "exec \"$(dirname \"$0\")/node\" \"$(dirname \"$0\")/index.js\" \"$@\"\n");
    QDir().mkpath(binFolder);
    // From ~/.local/bin the target reads ../share/cursor-agent/versions/2025.10.02/cursor-agent.
    // It makes sense only from the folder that holds the link, so a backend that resolved it
    // against the current directory would miss the installation.
    const QString relative = QDir(binFolder).relativeFilePath(versions + u"/cursor-agent"_s);
    host.symlink(relative, binFolder + u'/' + linkName);
    return versions;
}

TEST(CursorCLIBackendTest, SymlinkedInstallationRunsItsOwnNode)
{
    FakeHost host;
    const QString versions = installBundled(host, host.home() + u"/.local/bin"_s, u"cursor-agent"_s);
    host.writeProgram(host.root() + u"/usr/local/bin/cursor-agent"_s); // the probe looks in the home folder first

    const CursorCLIBackend backend(host.environment());
    // The link is followed to the versioned folder, and the pair is taken from beside its target,
    // not from beside the link.
    EXPECT_EQ(backend.probeInstallation(), (CursorInstallation { versions + u"/node"_s, versions + u"/index.js"_s }));
    // The script in that folder is bypassed: node is started directly and index.js becomes an
    // argument, ahead of the options an ordinary installation would get. The prompt comes last,
    // with no "--" before it.
    const AgentCommand command
        = backend.buildCommand(u"hi"_s, std::nullopt, AgentExecutionMode::agent, std::nullopt, std::nullopt);
    EXPECT_EQ(command.executablePath, versions + u"/node"_s);
    EXPECT_THAT(command.arguments,
                ElementsAreArray({ u"--use-bundled-ca"_s, versions + u"/index.js"_s, u"-p"_s, u"--output-format"_s,
                                   u"stream-json"_s, u"--stream-partial-output"_s, u"--approve-mcps"_s, u"--force"_s,
                                   u"hi"_s }));
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(command.environment);
    EXPECT_EQ(command.environment->value(u"CURSOR_INVOKED_AS"_s), u"cursor-agent"_s);
    EXPECT_EQ(command.environment->value(u"HOME"_s), host.home());
    // Found, and no API key configured. Here the second value is a definite false, unlike claude's
    // absent one.
    EXPECT_EQ(backend.setupStatus(), (AgentBackendSetupStatus { true, false }));

    // The remaining commands start the same way, with the certificate option and the script, and
    // differ only in what follows.
    EXPECT_THAT(backend.buildListModelsCommand().arguments,
                ElementsAreArray({ u"--use-bundled-ca"_s, versions + u"/index.js"_s, u"--list-models"_s }));
    EXPECT_THAT(backend.buildVersionCommand().arguments,
                ElementsAreArray({ u"--use-bundled-ca"_s, versions + u"/index.js"_s, u"-v"_s }));
    EXPECT_THAT(backend.buildUpdateCommand().arguments,
                ElementsAreArray({ u"--use-bundled-ca"_s, versions + u"/index.js"_s, u"update"_s }));
}

TEST(CursorCLIBackendTest, DiscoveryOrders)
{
    struct Case {
        const char* name;
        // Fills the host and returns what the backend should run, so each layout stands next to
        // its outcome. The bare "cursor-agent" means that nothing was found.
        std::function<QString(const FakeHost&)> install; // returns the expected executable
    };
    // Two searches are at work. A probe first looks for an installation with its own node and
    // index.js, and such a one wins over a plain program even in /usr/local/bin. Only when it
    // finds none does the plain search run, and that one prefers /usr/local/bin to the home
    // folder.
    const Case cases[] = {
        { "nothing installed", [](const FakeHost&) { return u"cursor-agent"_s; } },
        { "plain /usr/local/bin/agent",
          [](const FakeHost& host) {
              return host.writeProgram(host.root() + u"/usr/local/bin/agent"_s, kCursorsAgent);
          } },
        // "agent" is a common name: another program of that name is not taken for cursor's.
        { "another program named agent",
          [](const FakeHost& host) {
              host.writeProgram(host.root() + u"/usr/local/bin/agent"_s, "echo 'build agent 3.1'\n");
              return u"cursor-agent"_s;
          } },
        { "agent that names cursor in its help only",
          [](const FakeHost& host) {
              // Any call other than --help succeeds without printing anything, so the version
              // answer gives no clue and recognition has to go on to the help text.
              return host.writeProgram(host.home() + u"/.local/bin/agent"_s,
                                       "[ \"$1\" = --help ] && echo 'Usage: agent (Cursor CLI)'\nexit 0\n");
          } },
        { "plain search prefers /usr/local/bin",
          [](const FakeHost& host) {
              host.writeProgram(host.home() + u"/.local/bin/cursor-agent"_s);
              return host.writeProgram(host.root() + u"/usr/local/bin/cursor-agent"_s);
          } },
        { "probe prefers the home folder",
          [](const FakeHost& host) {
              host.writeProgram(host.root() + u"/usr/local/bin/cursor-agent"_s);
              return installBundled(host, host.home() + u"/.local/bin"_s, u"agent"_s) + u"/node"_s;
          } },
        { "absolute link from /usr/local/bin",
          [](const FakeHost& host) {
              // The link made here is called "unused", a name the search does not look for. Only
              // the absolute link made next can lead to the installation.
              const QString versions = installBundled(host, host.home() + u"/.cursor/bin"_s, u"unused"_s);
              host.symlink(versions + u"/cursor-agent"_s, host.root() + u"/usr/local/bin/agent"_s);
              return versions + u"/node"_s;
          } },
        { "link of a link is followed one level only",
          [](const FakeHost& host) {
              // The chain is ~/.local/bin/cursor-agent to ~/.cursor/bin/real to the versioned
              // folder. One step ends in ~/.cursor/bin, which has no node beside the link.
              const QString versions = installBundled(host, host.home() + u"/.cursor/bin"_s, u"real"_s);
              host.symlink(host.home() + u"/.cursor/bin/real"_s, host.home() + u"/.local/bin/cursor-agent"_s);
              // ~/.local/bin has no node, ~/.cursor/bin/real is no candidate: plain search.
              return host.home() + u"/.local/bin/cursor-agent"_s;
          } },
        { "node without index.js",
          [](const FakeHost& host) {
              // A node next to the program is not enough: without index.js the pair is incomplete,
              // and the program itself is run.
              host.writeProgram(host.home() + u"/.local/bin/node"_s);
              return host.writeProgram(host.home() + u"/.local/bin/cursor-agent"_s);
          } },
        { "linux package",
          [](const FakeHost& host) { return host.writeProgram(host.root() + u"/usr/bin/cursor-agent"_s); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        const QString expected = c.install(host);
        // A backend constructed directly would not yet know whether a program named "agent" is
        // cursor's, so every case goes through the recognition, including those that do not need
        // it.
        const auto recognised = recognisedCursor(host);
        const CursorCLIBackend& backend = *recognised;
        EXPECT_EQ(backend.resolvedExecutablePath(), expected);
        EXPECT_EQ(backend.setupStatus().executableFound, expected != u"cursor-agent"_s);
        const AgentCommand command
            = backend.buildCommand(u"p"_s, std::nullopt, AgentExecutionMode::agent, std::nullopt, std::nullopt);
        EXPECT_EQ(command.executablePath, expected);
        // The expected path alone tells the two kinds of installation apart: one that runs through
        // node must begin with the certificate option and set CURSOR_INVOKED_AS, while a plain
        // program begins with "-p" and must not have the variable.
        const bool bundled = expected.endsWith(u"/node"_s);
        EXPECT_EQ(command.arguments.value(0), bundled ? u"--use-bundled-ca"_s : u"-p"_s);
        EXPECT_EQ(command.environment->contains(u"CURSOR_INVOKED_AS"_s), bundled);
    }
}

// ---------------------------------------------------------------------------------------
// cursor-agent: command lines

TEST(CursorCLIBackendTest, CommandLinesByModeModelResumeAndWorkspace)
{
    struct Case {
        const char* name;
        AgentExecutionMode mode;
        std::optional<AgentModel> model;
        std::optional<QString> resume;
        std::optional<QString> workspace;
        QStringList tail; // after the five leading arguments
    };
    FakeHost host;
    const QString home = host.home();
    // Agent mode gets "--force", the other two "--mode" and "--trust". The model's identifier wins
    // over its name, and both are trimmed: " gpt-5 " becomes gpt-5, while "\nSonnet 4.6 " without
    // an identifier stays Sonnet 4.6, as there is no alias table here. A blank name gives no
    // option. For the workspace, "~" and "~/src/app" are expanded with the host's home, but
    // "~bob/x" is passed on untouched.
    const Case cases[] = {
        { "agent", AgentExecutionMode::agent, std::nullopt, std::nullopt, std::nullopt, { u"--force"_s, u"prompt"_s } },
        { "plan with identifier",
          AgentExecutionMode::plan,
          AgentModel { u"GPT-5"_s, u" gpt-5 "_s },
          u"c-77"_s,
          u"/srv/app"_s,
          { u"--mode"_s, u"plan"_s, u"--trust"_s, u"--model"_s, u"gpt-5"_s, u"--resume"_s, u"c-77"_s, u"--workspace"_s,
            u"/srv/app"_s, u"prompt"_s } },
        { "ask with name",
          AgentExecutionMode::ask,
          AgentModel { u"\nSonnet 4.6 "_s, std::nullopt },
          std::nullopt,
          u"~/src/app"_s,
          { u"--mode"_s, u"ask"_s, u"--trust"_s, u"--model"_s, u"Sonnet 4.6"_s, u"--workspace"_s, home + u"/src/app"_s,
            u"prompt"_s } },
        { "tilde alone",
          AgentExecutionMode::agent,
          AgentModel { u"  "_s, std::nullopt },
          std::nullopt,
          u"~"_s,
          { u"--force"_s, u"--workspace"_s, home, u"prompt"_s } },
        { "empty workspace",
          AgentExecutionMode::agent,
          std::nullopt,
          std::nullopt,
          u""_s,
          { u"--force"_s, u"prompt"_s } },
        { "other user's tilde kept",
          AgentExecutionMode::agent,
          std::nullopt,
          std::nullopt,
          u"~bob/x"_s,
          { u"--force"_s, u"--workspace"_s, u"~bob/x"_s, u"prompt"_s } },
    };
    // A plain program, so the arguments start with the common options and no node or script comes
    // before them.
    const QString agent = host.writeProgram(host.root() + u"/usr/local/bin/agent"_s, kCursorsAgent);
    const auto recognised = recognisedCursor(host);
    const CursorCLIBackend& backend = *recognised;
    const QStringList head { u"-p"_s, u"--output-format"_s, u"stream-json"_s, u"--stream-partial-output"_s,
                             u"--approve-mcps"_s };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AgentCommand command = backend.buildCommand(u"prompt"_s, c.workspace, c.mode, c.resume, c.model);
        EXPECT_EQ(command.executablePath, agent);
        EXPECT_THAT(command.arguments, ElementsAreArray(head + c.tail));
    }
}

// ---------------------------------------------------------------------------------------
// cursor-agent: API key

TEST(CursorCLIBackendTest, ApiKeyPrecedence)
{
    // The three possible sources of a key, then the two places where the outcome shows: the
    // backend's own answer and the environment of a command it builds.
    struct Case {
        const char* name;
        std::optional<QString> variable;
        std::optional<QByteArray> cursorFile;
        std::optional<QByteArray> configFile;
        std::optional<QString> key;
        // CURSOR_API_KEY in the command's environment; absent: no entry.
        std::optional<QString> commandKey;
    };
    // The variable comes first, then the file under .cursor, then the one under .config. File
    // contents are trimmed, so a file of white space holds no key and the search moves on to the
    // next source. Bytes that are not valid UTF-8 count as no key either.
    const Case cases[] = {
        { "nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt },
        { "variable wins", u"env-key"_s, "file-key", "config-key", u"env-key"_s, u"env-key"_s },
        { "cursor file before config file", std::nullopt, " file-key \n", "config-key", u"file-key"_s, u"file-key"_s },
        { "config file", std::nullopt, std::nullopt, "config-key\n", u"config-key"_s, u"config-key"_s },
        { "blank file is no key", std::nullopt, " \n\t", "config-key", u"config-key"_s, u"config-key"_s },
        { "invalid text is no key", std::nullopt, "\xff\xfe key", std::nullopt, std::nullopt, std::nullopt },
        { "empty variable is no key", u""_s, "file-key", std::nullopt, u"file-key"_s, u"file-key"_s },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        QProcessEnvironment base;
        // Gives the environment something unrelated to carry, so the check further down can show
        // that adding a key leaves the rest as it was.
        base.insert(u"PATH"_s, u"/usr/bin:/bin"_s);
        // Left out entirely when the case has no variable.
        if (c.variable)
            base.insert(u"CURSOR_API_KEY"_s, *c.variable);
        if (c.cursorFile)
            host.writeFile(host.home() + u"/.cursor/tovan-api-key"_s, *c.cursorFile);
        if (c.configFile)
            host.writeFile(host.home() + u"/.config/tovan/cursor-api-key"_s, *c.configFile);
        const CursorCLIBackend backend(host.environment(base));
        EXPECT_EQ(backend.apiKey(), c.key);
        EXPECT_EQ(backend.setupStatus().apiKeyConfigured, c.key.has_value());

        const AgentCommand command = backend.buildListModelsCommand();
        // Fatal, as the optional is dereferenced below; a failure here ends the whole test, not
        // just this case.
        ASSERT_TRUE(command.environment);
        // A key read from a file has to reach the program through its environment. The exact
        // argument list at the end of the loop shows that it is not passed on the command line,
        // where other processes could see it.
        EXPECT_EQ(command.environment->contains(u"CURSOR_API_KEY"_s), c.commandKey.has_value());
        if (c.commandKey) {
            EXPECT_EQ(command.environment->value(u"CURSOR_API_KEY"_s), *c.commandKey);
        }
        EXPECT_EQ(command.environment->value(u"PATH"_s), u"/usr/bin:/bin"_s);
        // No program is installed on this host, so the command falls back to the bare name; keys
        // are looked up regardless of that.
        EXPECT_EQ(command.executablePath, u"cursor-agent"_s);
        EXPECT_EQ(command.arguments, QStringList { u"--list-models"_s });
    }
}

TEST(CursorCLIBackendTest, UnreadableKeyFileIsNoKey)
{
    FakeHost host;
    QDir().mkpath(host.home() + u"/.cursor/tovan-api-key"_s); // a folder cannot be read as a key
    host.writeFile(host.home() + u"/.config/tovan/cursor-api-key"_s, "config-key");
    // The first place exists but yields nothing, and the lookup must go on to the second instead
    // of giving up there.
    EXPECT_EQ(CursorCLIBackend(host.environment()).apiKey(), u"config-key"_s);
}

// ---------------------------------------------------------------------------------------
// Launch environment

TEST(AgentCommandTest, LaunchTurnsOffColourAndTerminalControl)
{
    // TERM and NO_COLOR start with values other than the expected ones, so the test can tell that
    // they are replaced and not merely filled in when absent.
    QProcessEnvironment host;
    host.insert(u"TERM"_s, u"xterm-256color"_s);
    host.insert(u"NO_COLOR"_s, u"0"_s);
    host.insert(u"HOME"_s, u"/home/dev"_s);

    // A command without an environment of its own takes the host's, with the two variables
    // overridden.
    const auto inherited = launchEnvironment(AgentCommand { u"/bin/true"_s, {}, std::nullopt }, host);
    EXPECT_EQ(inherited.value(u"TERM"_s), u"dumb"_s);
    EXPECT_EQ(inherited.value(u"NO_COLOR"_s), u"1"_s);
    EXPECT_EQ(inherited.value(u"HOME"_s), u"/home/dev"_s);

    // A command's own environment replaces the host's instead of adding to it.
    QProcessEnvironment own;
    own.insert(u"ONLY"_s, u"this"_s);
    const auto complete = launchEnvironment(AgentCommand { u"/bin/true"_s, {}, own }, host);
    // The three are ONLY, TERM and NO_COLOR. A count catches anything leaking in from the host
    // that the checks by name would miss.
    EXPECT_EQ(complete.keys().size(), 3);
    EXPECT_EQ(complete.value(u"ONLY"_s), u"this"_s);
    EXPECT_FALSE(complete.contains(u"HOME"_s));
    EXPECT_EQ(complete.value(u"TERM"_s), u"dumb"_s);
}

} // namespace
} // namespace tovan
