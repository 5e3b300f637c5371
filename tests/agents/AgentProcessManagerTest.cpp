/*
 * Drives the session manager without a server: a test writes a shell script as the agent program,
 * starts or continues a session with a recorder in place of the phone, and compares what the
 * recorder received, in order. The manager runs one program per message, turns its output lines
 * into events, keeps recent events for a later resume, and reports how the run ended. Waits let
 * the Qt event loop turn, which is how output reaches the recorder. Scripts write process
 * identifiers and marker files into the fake home, so a test can also see which processes are
 * alive. The last part covers uploaded attachments, from naming and size limits to their place in
 * the prompt.
 */
#include "AgentTestSupport.h"

#include "agents/AgentAttachments.h"
#include "agents/AgentBackends.h"
#include "agents/AgentProcessManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Agent sessions against fake `claude` and `cursor-agent` programs (shell scripts in a
// temporary home folder), seen from the phone's side of the transport.
namespace tovan {
namespace {

using testing::AgentRecorder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeHost;

// The conversation that claude-run.jsonl reports; a follow-up must pass it back after `--resume`.
const QString kClaudeSession = u"5f0a7c2e-3b41-4d8e-9a1f-2c6d8e4b7a10"_s;

// The path stands in single quotes for the shell, so it may hold spaces but no single quote.
QByteArray catFixture(const QString& name)
{
    return "cat '" + testing::fixturePath(name).toUtf8() + "'\n";
}

// One claude line per argument of printf: a tool call named after its index.
QByteArray toolCallLines(int count)
{
    // For a count of 3 the identifiers are t0, t1 and t2. All else is equal between the lines, so
    // tests tell order and loss by the identifier.
    return "i=0\nwhile [ $i -lt " + QByteArray::number(count)
        + " ]; do\n"
          "  printf '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t%d\","
          "\"name\":\"Bash\",\"input\":{\"command\":\"ls\"}}]},\"session_id\":\"s-1\"}\\n' $i\n"
          "  i=$((i + 1))\ndone\n";
}

// The text goes unescaped into JSON inside a single-quoted shell word, so it must hold no quotes
// or backslashes. This line does not end a run; `kResultLine` has to follow for it to complete.
QByteArray textLine(const QByteArray& text)
{
    return "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" + text
        + "\"}]},\"session_id\":\"s-1\"}'\n";
}

// The line that ends a successful run.
const QByteArray kResultLine = "echo '{\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"s-1\"}'\n";

// Running or sleeping, not gone and not a zombie waiting to be reaped.
bool processRunning(qint64 pid)
{
    QFile stat(u"/proc/"_s + QString::number(pid) + u"/stat"_s);
    // `readPid` gives 0 for a missing file, which counts as not running here.
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may itself hold spaces or a `)`, so the last one
    // is searched for. In `42 (sh) S 1` it is at index 6 and the state letter at index 8.
    const qsizetype afterName = line.lastIndexOf(')');
    return afterName > 0 && line.size() > afterName + 2 && line.at(afterName + 2) != 'Z';
}

class AgentProcessManagerTest : public ::testing::Test {
protected:
    AgentProcessManagerTest() { manager = std::make_unique<AgentProcessManager>(backends); }

    AgentStartRequest start(const QString& sessionId = u"S1"_s, const QString& prompt = u"Fix it"_s)
    {
        AgentStartRequest request;
        request.sessionId = sessionId;
        request.prompt = prompt;
        request.backend = AgentBackendType::claude;
        return request;
    }

    AgentSendMessage followUp(const QString& text, const QString& sessionId = u"S1"_s)
    {
        return { sessionId, text, AgentExecutionMode::agent, std::nullopt };
    }

    AgentFileUploadResponse upload(const QString& sessionId, const QString& fileId, const QString& filename,
                                   const QByteArray& data)
    {
        // Counted before the call, so the wait is for this upload's answer and not for an earlier
        // one.
        const std::size_t before = phone->uploads().size();
        manager->uploadFile({ sessionId, fileId, filename, u"text/plain"_s, data }, phone);
        EXPECT_TRUE(phone->waitFor(AgentType::fileUploadResponse, before + 1));
        const auto all = phone->uploads();
        // If no answer came, a default one is returned in place of the answer to an earlier
        // upload.
        return all.size() > before ? all.back() : AgentFileUploadResponse {};
    }

    // Gives 0 if the file cannot be read. Tests call it after an event that the script prints
    // later than the file, so the number is already there.
    qint64 readPid(const QString& name) const
    {
        QFile file(host.home() + u'/' + name);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }

    QString attachments() const { return host.home() + u"/.tovan/attachments"_s; }

    // The order of these members matters: `backends` is built from `host`, and the manager,
    // declared last, is destroyed first, while the home folder and the backends of its runs still
    // exist.
    FakeHost host;
    AgentBackends backends { host.environment() };
    std::shared_ptr<AgentRecorder> phone = std::make_shared<AgentRecorder>();
    std::unique_ptr<AgentProcessManager> manager;
};

TEST_F(AgentProcessManagerTest, RunIsFramedByStatusesAndTranslatedInOrder)
{
    host.writeAgent(u"claude"_s, catFixture(u"claude-run.jsonl"_s));
    // The run starts in this folder, given below with `~`, so it has to exist first.
    QDir().mkpath(host.home() + u"/project"_s);
    QSignalSpy counted(manager.get(), &AgentProcessManager::sessionCountChanged);
    auto request = start();
    request.workingDirectory = u"~/project"_s;
    request.mode = AgentExecutionMode::ask;
    manager->startSession(request, phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));

    const auto statuses = phone->statuses();
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].status, AgentSessionState::stopped);
    EXPECT_EQ(statuses[1].status, AgentSessionState::running);
    EXPECT_EQ(statuses[2].cliSessionId, kClaudeSession);
    // The summary mixes statuses and events in order of arrival, which the two separate lists
    // cannot show.
    const QStringList summary = phone->summary();
    EXPECT_EQ(summary.first(), u"stopped"_s);
    EXPECT_EQ(summary.at(1), u"running"_s);
    EXPECT_EQ(summary.last(), u"completed"_s);
    testing::expectEvents(phone->events(), testing::fixtureEvents(u"claude-run"_s));

    ASSERT_EQ(host.runs().size(), 1u);
    const QStringList run = host.runs().front();
    // A recorded run holds the working directory first and the arguments after it. Here `~` has
    // become the home folder.
    EXPECT_EQ(run.first(), host.home() + u"/project"_s);
    // The whole argument list is matched, so one more option fails the test. A first run has no
    // `--resume`.
    EXPECT_THAT(run.mid(1),
                ElementsAre(u"-p"_s, u"--output-format"_s, u"stream-json"_s, u"--verbose"_s,
                            u"--include-partial-messages"_s, u"--"_s, u"Fix it"_s));
    EXPECT_EQ(manager->sessionCount(), 1);
    // Starting the session changed the count once; the end of the run leaves the session in place
    // and sends no further signal.
    EXPECT_EQ(counted.size(), 1);
}

TEST_F(AgentProcessManagerTest, EndStatusFollowsTheExitStatus)
{
    // What the program said on standard error tells the phone why.
    host.writeAgent(u"claude"_s, textLine("partly done") + "echo 'first' >&2\necho 'Invalid API key' >&2\nexit 3\n");
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::failed));
    EXPECT_THAT(phone->summary(), ElementsAre(u"stopped"_s, u"running"_s, u"assistantText"_s, u"error"_s, u"failed"_s));
    // A failed run still reports the conversation it had reached.
    EXPECT_EQ(phone->statuses().back().cliSessionId, u"s-1"_s);
    // Kept in a variable because `get_if` returns a pointer into the events.
    const auto events = phone->events();
    const auto* error = std::get_if<ErrorPayload>(&events.back().value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, u"The agent exited with status 3:\nfirst\nInvalid API key"_s);
}

TEST_F(AgentProcessManagerTest, RunWithoutAResultFails)
{
    // The script exits with status 0, but without a result line that is not a success.
    host.writeAgent(u"claude"_s, textLine("partly done"));
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::failed));
    EXPECT_THAT(phone->summary(), ElementsAre(u"stopped"_s, u"running"_s, u"assistantText"_s, u"error"_s, u"failed"_s));
    const auto events = phone->events();
    const auto* error = std::get_if<ErrorPayload>(&events.back().value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, u"The agent ended without a result"_s);
}

// An agent program that crashes halfway through writing a line: what it said before
// stands, the half line is no event, the run fails, and the session takes the next message.
struct CrashCase {
    const char* name;
    AgentBackendType backend;
    // The name the script is installed under; it must belong to `backend`, or the run would not
    // find it.
    QString program;
    QByteArray line; // one whole event of this program's stream
};

class AgentCrashTest : public AgentProcessManagerTest, public ::testing::WithParamInterface<CrashCase> { };

TEST_P(AgentCrashTest, WhatWasSaidStandsAndTheSessionGoesOn)
{
    const CrashCase& c = GetParam();
    // One whole line, then the first half of the same line without a line break, then the shell
    // ends itself with a segmentation fault. `$$` is the shell's own process identifier.
    host.writeAgent(c.program,
                    "echo '" + c.line + "'\nprintf '%s' '" + c.line.left(c.line.size() / 2) + "'\nkill -SEGV $$\n");
    auto request = start();
    request.backend = c.backend;
    manager->startSession(request, phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::failed));
    // A single assistantText: the half line was dropped, not reported as broken text.
    EXPECT_THAT(phone->summary(), ElementsAre(u"stopped"_s, u"running"_s, u"assistantText"_s, u"error"_s, u"failed"_s));

    // Overwrites the crashing script under the same name, so the follow-up runs a program that
    // finishes.
    host.writeAgent(c.program, "echo '" + c.line + "'\necho '{\"type\":\"result\",\"subtype\":\"success\"}'\n");
    manager->sendMessage(followUp(u"Go on"_s), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));
    const auto events = phone->events();
    // Both runs together: text and error from the first, text and result from the second, so
    // `events[2]` has to equal `events[0]`.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2], events[0]);
    EXPECT_EQ(events[3].eventType(), AgentEventType::sessionResult);
}

INSTANTIATE_TEST_SUITE_P(
    , AgentCrashTest,
    ::testing::Values(
        CrashCase {
            "claude", AgentBackendType::claude, u"claude"_s,
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"Reading the lexer first."}]},"session_id":"s-1"})" },
        CrashCase {
            "cursor", AgentBackendType::cursor, u"cursor-agent"_s,
            R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Reading the lexer first."}]},"session_id":"c-1"})" }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(AgentProcessManagerTest, FollowUpContinuesTheConversationAndEventsStayWithTheSession)
{
    host.writeAgent(u"claude"_s, catFixture(u"claude-run.jsonl"_s));
    auto request = start();
    // Only a name is given, and the program receives it as `sonnet`. The follow-up names no model,
    // so finding the option in the second run shows that the session remembers it.
    request.model = AgentModel { u"Sonnet"_s, std::nullopt };
    manager->startSession(request, phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));

    // Sent from another connection: only its status goes there.
    auto other = std::make_shared<AgentRecorder>();
    manager->sendMessage(followUp(u"-now the docs"_s), other);
    // The second `completed` arrives at the phone that started the session, not at the one that
    // sent the message.
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed, 2));
    EXPECT_THAT(other->summary(), ElementsAre(u"running"_s));
    EXPECT_EQ(phone->events().size(), 2 * testing::fixtureEvents(u"claude-run"_s).as_array().size());

    const auto runs = host.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_THAT(runs[1].mid(1), ::testing::IsSupersetOf({ u"--model"_s, u"sonnet"_s }));
    // The prompt starts with a dash; only the `--` before it keeps the program from reading it as
    // an option.
    EXPECT_THAT(runs[1].mid(runs[1].size() - 4),
                ElementsAre(u"--resume"_s, kClaudeSession, u"--"_s, u"-now the docs"_s));
}

TEST_F(AgentProcessManagerTest, UnknownSessionsAndBackendsFail)
{
    manager->sendMessage(followUp(u"hello"_s, u"nobody"_s), phone);
    manager->resumeSession(u"nobody"_s, phone);
    manager->stopSession(u"nobody"_s, phone);
    // Checked without waiting, so all three are answered within the call. Stopping a session that
    // does not exist gives `stopped`, since nothing runs, while the other two fail.
    EXPECT_THAT(phone->summary(), ElementsAre(u"failed"_s, u"failed"_s, u"stopped"_s));

    // A program the host has no backend for.
    auto other = std::make_shared<AgentRecorder>();
    auto request = start();
    request.backend = static_cast<AgentBackendType>(7);
    manager->startSession(request, other);
    EXPECT_THAT(other->summary(), ElementsAre(u"failed"_s));
    // None of the refused calls leaves a session behind.
    EXPECT_EQ(manager->sessionCount(), 0);
}

TEST_F(AgentProcessManagerTest, ProgramThatCannotStartGivesAnErrorEventAndFailed)
{
    // Nothing installed: the bare name is never looked up on PATH.
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::failed));
    EXPECT_THAT(phone->summary(), ElementsAre(u"stopped"_s, u"running"_s, u"error"_s, u"failed"_s));
    testing::expectEvents(
        phone->events(),
        std::string_view(R"([{"type":"error","message":"Failed to start agent: claude: No such file or directory"}])"));

    auto later = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, later);
    // The session exists although its program never started. It is idle, so it resumes as
    // `completed`, and the error event is not replayed.
    EXPECT_THAT(later->summary(), ElementsAre(u"completed"_s));

    // Found, but the system cannot run it: its interpreter is missing.
    const QString program = host.writeFile(host.home() + u"/.local/bin/claude"_s, "#!/nonexistent/interpreter\n");
    // With the execute permission the program is found, so the failure comes from the system's
    // attempt to run it and not from the lookup.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    manager->sendMessage(followUp(u"Again"_s), later);
    ASSERT_TRUE(later->waitForStatus(AgentSessionState::failed));
    EXPECT_THAT(later->summary(), ElementsAre(u"completed"_s, u"running"_s, u"error"_s, u"failed"_s));
    const auto events = later->events();
    const auto* error = std::get_if<ErrorPayload>(&events.back().value);
    ASSERT_TRUE(error);
    // Only the beginning is compared; the rest is the reason the system gave.
    EXPECT_TRUE(error->message.startsWith(u"Failed to start agent: "_s)) << error->message.toStdString();
}

TEST_F(AgentProcessManagerTest, StopInterruptsThenKillsTheWholeProcessGroup)
{
    // The script ignores the interrupt, so only the kill can end it. The helper is its child in
    // the same process group. Both identifiers are written before the text line, so they can be
    // read once the event has arrived.
    host.writeAgent(u"claude"_s,
                    "trap '' INT\n"
                    "sleep 1000 &\necho $! > \"$HOME/helper.pid\"\necho $$ > \"$HOME/agent.pid\"\n"
                        + textLine("working") + "while :; do sleep 1; done\n");
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitFor(AgentType::event));
    const qint64 agent = readPid(u"agent.pid"_s);
    const qint64 helper = readPid(u"helper.pid"_s);
    ASSERT_TRUE(processRunning(agent));
    ASSERT_TRUE(processRunning(helper));

    manager->stopSession(u"S1"_s, phone);
    // Reported within the call, while the program is still alive.
    EXPECT_EQ(phone->summary().last(), u"stopped"_s);
    // A stopped run ends stopped, whatever its exit status; the interruption is no error.
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::stopped, 3));
    EXPECT_THAT(phone->summary(),
                ElementsAre(u"stopped"_s, u"running"_s, u"assistantText"_s, u"stopped"_s, u"stopped"_s));
    // The third `stopped` tells of the run; the processes may take a moment longer to disappear,
    // so this waits.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !processRunning(agent) && !processRunning(helper); }, 5000));

    // The session stays, with its buffer.
    auto later = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, later);
    // A stopped session is idle and resumes as `completed`; `stopped` was the end of that one run.
    EXPECT_THAT(later->summary(), ElementsAre(u"assistantText"_s, u"completed"_s));
}

// The real program starts its tools in sessions of their own and ends them itself on
// SIGINT; one that dies first must not leave them running.
TEST_F(AgentProcessManagerTest, StopReachesToolsInSessionsOfTheirOwn)
{
    // `setsid` takes the tool out of the agent's process group, so a signal to the group misses
    // it, and `exec` keeps the written identifier valid for the sleep. The script speaks only once
    // that file has content. It sets no trap, so the interrupt can end it while the tool lives on.
    host.writeAgent(u"claude"_s,
                    "setsid sh -c 'echo $$ > \"$HOME/tool.pid\"; exec sleep 1000' &\n"
                    "while [ ! -s \"$HOME/tool.pid\" ]; do sleep 0.01; done\n"
                        + textLine("working") + "wait\n");
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitFor(AgentType::event));
    const qint64 tool = readPid(u"tool.pid"_s);
    ASSERT_TRUE(processRunning(tool));

    manager->stopSession(u"S1"_s, phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::stopped, 3));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !processRunning(tool); }, 5000));
}

// The host blocks SIGINT and SIGTERM for its own signal handling; its children must not
// inherit that, or a stop could never reach them.
TEST_F(AgentProcessManagerTest, ProgramStartsWithAnEmptySignalMask)
{
    // Reads the blocked and ignored signals of the shell itself (`$$`, not the `sed` process) and
    // sends them back as an assistant text.
    host.writeAgent(u"claude"_s, R"(blocked=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)
ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
printf '{"type":"assistant","message":{"content":[{"type":"text","text":"%s %s"}]}}\n' "$blocked" "$ignored"
echo '{"type":"result","subtype":"success"}'
)");
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigset_t previous;
    // The old mask is kept, because the change would otherwise reach the tests that run after this
    // one in the same process.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    struct sigaction ignore { };
    // An ignored signal stays ignored across `exec`, unlike one with a handler, so it has to be
    // reset for the child as well.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousQuit { };
    sigaction(SIGQUIT, &ignore, &previousQuit);
    manager->startSession(start(), phone);
    // Stored and asserted later: a failing `ASSERT_TRUE` here would return before the mask and the
    // SIGQUIT action are put back.
    const bool ended = phone->waitForStatus(AgentSessionState::completed);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    sigaction(SIGQUIT, &previousQuit, nullptr);
    ASSERT_TRUE(ended);
    const auto events = phone->events();
    ASSERT_FALSE(events.empty());
    const auto* text = std::get_if<AssistantTextPayload>(&events.front().value);
    ASSERT_TRUE(text);
    // Two masks of 16 hexadecimal digits with no bit set: nothing blocked, nothing ignored.
    EXPECT_EQ(text->text, u"0000000000000000 0000000000000000"_s);
}

TEST_F(AgentProcessManagerTest, FollowUpStartsOnlyAfterThePreviousRunsOutputEnded)
{
    // One script plays both runs. The first writes its identifier, ignores the interrupt and
    // becomes a long sleep, so it ends only when killed. The second, recognised by `--resume`,
    // tests with `kill -0` whether the first still exists and creates `overlap` if so. The spaces
    // around `$*` let the pattern match the option as a whole word.
    host.writeAgent(u"claude"_s,
                    "case \" $* \" in\n"
                    "*\" --resume \"*)\n"
                    "  kill -0 \"$(cat \"$HOME/first.pid\")\" 2>/dev/null && touch \"$HOME/overlap\"\n"
                        + textLine("second") + kResultLine + "  exit 0 ;;\n"
                        + "esac\n"
                          "trap '' INT\necho $$ > \"$HOME/first.pid\"\n"
                        + textLine("first") + "exec sleep 1000\n");
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitFor(AgentType::event));
    // Sent while the first run is still going, so the manager has to end that run before it starts
    // the next.
    manager->sendMessage(followUp(u"go on"_s), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));
    // The replaced run's end is not reported: the phone shows the new one running.
    EXPECT_THAT(phone->summary(),
                ElementsAre(u"stopped"_s, u"running"_s, u"assistantText"_s, u"running"_s, u"assistantText"_s,
                            u"sessionResult"_s, u"completed"_s));
    // The file would exist if the second program had started while the first was alive.
    EXPECT_FALSE(QFileInfo::exists(host.home() + u"/overlap"_s));
    EXPECT_EQ(host.runs().size(), 2u);
}

TEST_F(AgentProcessManagerTest, ResumeReplaysTheLast200EventsThenTheStatus)
{
    // 249 tool calls and one result make 250 events, 50 more than are replayed.
    host.writeAgent(u"claude"_s, toolCallLines(249) + kResultLine);
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));
    ASSERT_EQ(phone->events().size(), 250u);

    auto other = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, other);
    const auto replayed = other->events();
    ASSERT_EQ(replayed.size(), 200u);
    // The calls are numbered from t0, so dropping the oldest 50 leaves t50 in front.
    EXPECT_EQ(std::get<ToolCallInfo>(replayed.front().value).id, u"t50"_s);
    EXPECT_EQ(replayed.back().eventType(), AgentEventType::sessionResult);
    // 200 events and the one status after them.
    ASSERT_EQ(other->summary().size(), 201);
    EXPECT_EQ(other->summary().last(), u"completed"_s);
    EXPECT_EQ(other->statuses().back().cliSessionId, u"s-1"_s);

    // The resuming connection receives the session's events from now on.
    manager->sendMessage(followUp(u"again"_s), phone);
    // The first `completed` came with the resume, the second from this run.
    ASSERT_TRUE(other->waitForStatus(AgentSessionState::completed, 2));
    // 200 replayed and 250 from the new run. The phone that sent the message stays at its 250,
    // since the session now reports to the other one.
    EXPECT_EQ(other->events().size(), 450u);
    EXPECT_EQ(phone->events().size(), 250u);
}

TEST_F(AgentProcessManagerTest, StreamedTextKeepsOneBufferSlot)
{
    host.writeAgent(u"claude"_s,
                    textLine("one") + textLine("one two") + textLine("one two three") + toolCallLines(1) + kResultLine);
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));
    // The live phone gets all three texts, the tool call and the result.
    EXPECT_EQ(phone->events().size(), 5u);

    auto other = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, other);
    // In the replay the growing text appears once, in its latest form, so a long answer does not
    // push older events out of the buffer.
    testing::expectEvents(other->events(), std::string_view(R"([
        {"type":"assistantText","text":"one two three","is_partial":false},
        {"type":"toolCallStarted","id":"t0","tool_type":"shell","summary":"Running: ls","arguments":{"command":"ls"}},
        {"type":"sessionResult","subtype":"success"}])"));
}

// Pieces of an answer as it is written: the phone appends each; a phone that resumes gets
// the text so far in one piece, once.
TEST_F(AgentProcessManagerTest, StreamedPiecesAreReplayedWholeOnce)
{
    // The message is announced as m1, written in three pieces and then repeated whole under the
    // same identifier, which is how the repeat can be recognised.
    QByteArray program = R"(echo '{"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}}'
)";
    for (const char* piece : { "Hel", "lo ", "there." })
        program
            += R"(echo '{"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")"
            + QByteArray(piece) + R"("}}}'
)";
    program += R"(echo '{"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hello there."}]}}'
)";
    host.writeAgent(u"claude"_s, program + kResultLine);
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));
    // Three pieces and no fourth text: the phone appends pieces, so the whole message sent on top
    // would show the answer twice.
    testing::expectEvents(phone->events(), std::string_view(R"([
        {"type":"assistantText","text":"Hel","is_partial":true},
        {"type":"assistantText","text":"lo ","is_partial":true},
        {"type":"assistantText","text":"there.","is_partial":true},
        {"type":"sessionResult","subtype":"success"}])"));

    auto other = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, other);
    // `Hel`, `lo ` and `there.` joined into one event, still marked partial as the pieces were.
    testing::expectEvents(other->events(), std::string_view(R"([
        {"type":"assistantText","text":"Hello there.","is_partial":true},
        {"type":"sessionResult","subtype":"success"}])"));
}

// A phone that removes many sessions at once: every program ignores the interrupt and
// leaves a tool in a session of its own, and none of them outlives the kill by long.
TEST_F(AgentProcessManagerTest, RemovingManySessionsEndsEveryProcessOfTheirRuns)
{
    constexpr int kSessions = 40;
    // Each run adds two lines to one file, the agent's identifier and its tool's. They are
    // appended with `>>`, since forty runs share the file.
    host.writeAgent(u"claude"_s,
                    "trap '' INT\n"
                    "setsid sh -c 'echo $$ >> \"$HOME/pids\"; exec sleep 1000' &\n"
                    "echo $$ >> \"$HOME/pids\"\n"
                        + textLine("working") + "while :; do sleep 1; done\n");
    AgentProcessManager::Options options;
    // Every program ignores the interrupt, so the runs last until the kill, and a short delay
    // before it keeps the test short.
    options.killDelay = 300ms;
    // The options are given at construction, so this test makes its own manager and leaves the
    // fixture's idle.
    AgentProcessManager many(backends, options);
    for (int i = 0; i < kSessions; ++i)
        many.startSession(start(u"S"_s + QString::number(i)), phone);
    ASSERT_TRUE(phone->waitFor(AgentType::event, kSessions, 30s));
    // Reads the file anew on each call and skips the empty piece after the last line break.
    const auto pids = [&] {
        std::vector<qint64> all;
        QFile file(host.home() + u"/pids"_s);
        if (file.open(QIODevice::ReadOnly))
            for (const QByteArray& line : file.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    all.push_back(line.trimmed().toLongLong());
        return all;
    };
    // The events alone do not prove that the file is complete, because a tool may write its line
    // after its agent has spoken. Forty runs give 80 identifiers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pids().size() == 2 * kSessions; }, 10000));
    const std::vector<qint64> started = pids();
    // Without this check the wait at the end would also succeed for processes that had never run.
    ASSERT_TRUE(std::all_of(started.begin(), started.end(), processRunning));

    for (int i = 0; i < kSessions; ++i)
        many.removeSession(u"S"_s + QString::number(i));
    // The sessions are forgotten within the calls, while their processes are still being ended.
    EXPECT_EQ(many.sessionCount(), 0);
    // Allows 5 s beyond the 300 ms delay for all 80 processes together, not for each in turn.
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::none_of(started.begin(), started.end(), processRunning); },
                                int((options.killDelay + 5s).count())));
}

// An answer of many megabytes: the phone gets every event once and in order, while the
// reader waits whenever the main thread is behind.
TEST_F(AgentProcessManagerTest, LongOutputArrivesWholeAndInOrder)
{
    constexpr int kCalls = 5000;
    // `%0400d` pads every command to 400 digits, so the 5000 lines come to more than two million
    // bytes. `awk` prints them much faster than a shell loop would.
    host.writeAgent(
        u"claude"_s,
        "awk 'BEGIN { for (i = 0; i < " + QByteArray::number(kCalls)
            + R"( ; i++) printf "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t%d\",\"name\":\"Bash\",\"input\":{\"command\":\"ls %0400d\"}}]},\"session_id\":\"s-1\"}\n", i, i }'
)" + kResultLine);
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed, 1, 60s));
    const auto events = phone->events();
    ASSERT_EQ(events.size(), std::size_t(kCalls + 1));
    // Compares each identifier with its position, so a lost, repeated or swapped event fails at
    // the first index where it shows.
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(std::get<ToolCallInfo>(events[std::size_t(i)].value).id, u"t"_s + QString::number(i));
    EXPECT_EQ(events.back().eventType(), AgentEventType::sessionResult);
    EXPECT_EQ(phone->statuses().back().cliSessionId, u"s-1"_s);
}

// A phone that resumes while the program still prints: what it is replayed and what
// follows join without a gap and without a repeat.
TEST_F(AgentProcessManagerTest, ResumeWhileStreamingNeitherRepeatsNorLosesAnEvent)
{
    constexpr int kCalls = 3000;
    // `fflush` sends every line on its own; otherwise `awk` would hold lines back and pass them on
    // in large blocks.
    host.writeAgent(
        u"claude"_s,
        "awk 'BEGIN { for (i = 0; i < " + QByteArray::number(kCalls)
            + R"( ; i++) { printf "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"id\":\"t%d\",\"name\":\"Bash\",\"input\":{\"command\":\"ls\"}}]}}\n", i; fflush() } }'
)" + kResultLine);
    manager->startSession(start(), phone);
    // One event shows that the output has begun; the resume below should fall among the rest of
    // it.
    ASSERT_TRUE(phone->waitFor(AgentType::event));
    auto other = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, other);
    ASSERT_TRUE(other->waitForStatus(AgentSessionState::completed, 1, 60s));

    std::vector<int> numbers;
    // The identifier t123 gives the number 123; the closing result is no tool call and is skipped.
    for (const AgentEventPayload& event : other->events())
        if (const auto* call = std::get_if<ToolCallInfo>(&event.value))
            numbers.push_back(call->id.mid(1).toInt());
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), kCalls - 1);
    // Steps of exactly one rule out both a gap and a repeat where replay and live events meet. The
    // first number need not be 0, because the replay is limited in length.
    for (std::size_t i = 1; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
    // The first phone got the beginning, in order, until the resume took the session over.
    const auto before = phone->events();
    ASSERT_FALSE(before.empty());
    for (std::size_t i = 0; i < before.size(); ++i)
        ASSERT_EQ(std::get<ToolCallInfo>(before[i].value).id, u"t"_s + QString::number(i));
    // Having fewer than all calls shows that the resume did happen while the program was printing.
    EXPECT_LT(before.size(), std::size_t(kCalls));
}

TEST_F(AgentProcessManagerTest, ManagerGoingAwayEndsItsPrograms)
{
    // `exec` turns the shell into the sleep, so the written identifier is that of the process that
    // has to end.
    host.writeAgent(u"claude"_s, "echo $$ > \"$HOME/agent.pid\"\n" + textLine("hi") + "exec sleep 1000\n");
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitFor(AgentType::event));
    const qint64 agent = readPid(u"agent.pid"_s);
    ASSERT_TRUE(processRunning(agent));
    manager.reset();
    // Checked without waiting: the destructor must not return while the program is still running.
    EXPECT_FALSE(processRunning(agent));
}

// ---------------------------------------------------------------------------------------
// Attachments

TEST_F(AgentProcessManagerTest, UploadAcceptsExactlyTheLimit)
{
    // Exactly the limit is accepted and one byte more is refused, which pins the comparison on
    // both sides.
    const auto accepted = upload(u"S1"_s, u"F1"_s, u"big.bin"_s, QByteArray(AgentAttachments::kMaxUploadBytes, 'x'));
    EXPECT_TRUE(accepted.success);
    EXPECT_EQ(accepted.serverPath, attachments() + u"/S1/big.bin"_s);
    EXPECT_EQ(QFileInfo(attachments() + u"/S1/big.bin"_s).size(), AgentAttachments::kMaxUploadBytes);

    const auto refused
        = upload(u"S1"_s, u"F2"_s, u"bigger.bin"_s, QByteArray(AgentAttachments::kMaxUploadBytes + 1, 'x'));
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.error, u"File too large (max 25 MB)"_s);
    EXPECT_EQ(refused.fileId, u"F2"_s);
    // A refused upload leaves no file, not even a shortened one.
    EXPECT_FALSE(QFileInfo::exists(attachments() + u"/S1/bigger.bin"_s));
}

struct NamingCase {
    const char* label;
    std::vector<QString> uploads; // names uploaded in turn to one session
    QString storedAs;             // of the last one
};

class AttachmentNamingTest : public AgentProcessManagerTest, public ::testing::WithParamInterface<NamingCase> { };

TEST_P(AttachmentNamingTest, StoresUnderASafeFreeName)
{
    const NamingCase& naming = GetParam();
    AgentFileUploadResponse last;
    int n = 0;
    // Every upload gets a new file identifier, F1, F2 and so on, so equal names are separate files
    // and must not overwrite each other.
    for (const QString& name : naming.uploads)
        last = upload(u"S1"_s, u"F"_s + QString::number(++n), name, "data");
    ASSERT_TRUE(last.success) << last.error.value_or(QString()).toStdString();
    EXPECT_EQ(last.serverPath, attachments() + u"/S1/"_s + naming.storedAs);
    EXPECT_TRUE(QFileInfo(*last.serverPath).isFile());
}

// A number goes before the last extension, so the third `a.tar.gz` becomes `a.tar_2.gz`; the dot
// that starts `.env` begins no extension, which gives `.env_1`. Each `..` and each slash or
// backslash becomes one underscore: `../../x` has two of each, hence four underscores. A blank
// name becomes `attachment`, and 250 letters are cut to 200.
INSTANTIATE_TEST_SUITE_P(
    Names, AttachmentNamingTest,
    ::testing::Values(NamingCase { "plain", { u"notes.txt"_s }, u"notes.txt"_s },
                      NamingCase { "second_copy", { u"notes.txt"_s, u"notes.txt"_s }, u"notes_1.txt"_s },
                      NamingCase { "third_copy", { u"a.tar.gz"_s, u"a.tar.gz"_s, u"a.tar.gz"_s }, u"a.tar_2.gz"_s },
                      NamingCase { "no_extension", { u"README"_s, u"README"_s }, u"README_1"_s },
                      NamingCase { "hidden", { u".env"_s, u".env"_s }, u".env_1"_s },
                      NamingCase { "parent_steps", { u"../../x"_s }, u"____x"_s },
                      NamingCase { "backslashes", { u"..\\b c"_s }, u"__b c"_s },
                      NamingCase { "blank", { u" \t \n"_s }, u"attachment"_s },
                      NamingCase { "long", { QString(250, u'n') }, QString(200, u'n') }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// A host killed in the middle of an upload: every attachment under a name is whole, and
// no part of the one being written has a name.
TEST(AttachmentStoreTest, KilledWhileWritingLeavesOnlyWholeFiles)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const qsizetype size = AgentAttachments::kMaxUploadBytes;
    // The alphabet over and over, the same bytes the writer program has to produce, so that a part
    // left unwritten shows in the comparison.
    QByteArray expected(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        expected[i] = char('a' + i % 26);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QString directory = folder.filePath(u"round-"_s + QString::number(round));
        QProcess writer;
        writer.start(QStringLiteral(TOVAN_ATTACHMENT_WRITER), { directory, QString::number(size) });
        ASSERT_TRUE(writer.waitForStarted());
        // Killed just after an upload was reported, while the next one is being written.
        QByteArray reported;
        // Waits for one more report than the number of the round: one in round 0, three in round
        // 2. It also ends when the writer stops by itself, which the check for a crash exit below
        // then reports.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                reported += writer.readAllStandardOutput();
                return reported.count('\n') > round || writer.state() == QProcess::NotRunning;
            },
            20000));
        ::kill(pid_t(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished());
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << writer.readAllStandardError().toStdString();
        // Collects reports made between the last read and the kill, since their files must exist
        // as well.
        reported += writer.readAllStandardOutput();

        // Hidden files are listed too, so an unfinished file under a dotted name would be found.
        const QFileInfoList files = QDir(directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        // There may be more files than reports: the writer can be killed after a file got its name
        // and before it said so.
        EXPECT_GE(files.size(), reported.count('\n'));
        for (const QFileInfo& file : files) {
            SCOPED_TRACE(file.fileName().toStdString());
            ASSERT_EQ(file.size(), size);
            QFile contents(file.filePath());
            ASSERT_TRUE(contents.open(QIODevice::ReadOnly));
            // `EXPECT_TRUE` keeps a failure from printing both contents, each as large as the
            // upload limit.
            EXPECT_TRUE(contents.readAll() == expected);
        }
    }
}

TEST_F(AgentProcessManagerTest, UnsafeSessionIdentifiersTouchNoFile)
{
    // Something that must survive: the folder above the attachments.
    host.writeFile(host.home() + u"/.tovan/keep"_s, "keep");
    // As a folder name an empty identifier or `.` would mean the attachments folder itself and
    // `..` the one above it, so a removal would delete far too much. The zero character would end
    // the path early in system calls, turning the last identifier into `a`.
    for (const QString& sessionId :
         { QString(), u"."_s, u".."_s, u"../escape"_s, u"a/b"_s, u"a"_s + QChar(u'\0') + u"b"_s }) {
        SCOPED_TRACE(sessionId.toStdString());
        const auto refused = upload(sessionId, u"F1"_s, u"x.txt"_s, "data");
        EXPECT_FALSE(refused.success);
        EXPECT_EQ(refused.error, u"Invalid session identifier"_s);
        EXPECT_FALSE(refused.serverPath);
        // Refused before any file work, so nothing can be pending afterwards.
        manager->removeSession(sessionId);
    }
    EXPECT_TRUE(QFileInfo::exists(host.home() + u"/.tovan/keep"_s));
    // The folder for attachments is not even created by a refused upload.
    EXPECT_FALSE(QFileInfo::exists(attachments()));
    EXPECT_FALSE(QFileInfo::exists(host.home() + u"/.tovan/escape"_s));
}

TEST_F(AgentProcessManagerTest, AttachmentsPrefixThePromptEvenWhileTheUploadIsStillBeingWritten)
{
    host.writeAgent(u"claude"_s, kResultLine);
    // No wait between the two: the start must see the stored file.
    manager->uploadFile({ u"S1"_s, u"F1"_s, u"notes.md"_s, u"text/markdown"_s, "# Notes" }, phone);
    auto request = start(u"S1"_s, u"Read it"_s);
    // An identifier that was never uploaded is left out of the prompt and does not stop the run.
    request.attachmentFileIds = std::vector<QString> { u"unknown"_s, u"F1"_s };
    manager->startSession(request, phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));
    // The answer to the upload comes before the first status, so the start waited for the file to
    // be written.
    EXPECT_THAT(phone->summary(),
                ElementsAre(u"upload"_s, u"stopped"_s, u"running"_s, u"sessionResult"_s, u"completed"_s));

    ASSERT_EQ(host.runs().size(), 1u);
    EXPECT_EQ(host.runs()[0].last(),
              u"[The user has attached the following files for reference. Use the Read tool to access them:\n- "_s
                  + attachments() + u"/S1/notes.md\n]\n\nRead it"_s);

    // Still there for the next message; gone once deleted.
    manager->sendMessage({ u"S1"_s, u"Again"_s, AgentExecutionMode::agent, std::vector<QString> { u"F1"_s } }, phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed, 2));
    // Takes effect for the message right after it, even if the file is still on disk then.
    manager->deleteFile(u"S1"_s, u"F1"_s);
    manager->sendMessage({ u"S1"_s, u"Once more"_s, AgentExecutionMode::agent, std::vector<QString> { u"F1"_s } },
                         phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed, 3));
    ASSERT_EQ(host.runs().size(), 3u);
    EXPECT_TRUE(host.runs()[1].last().endsWith(u"/S1/notes.md\n]\n\nAgain"_s));
    // With no attachment left, the prompt is the bare text without the introduction.
    EXPECT_EQ(host.runs()[2].last(), u"Once more"_s);
    // The file itself is deleted in the background, so its end is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(attachments() + u"/S1/notes.md"_s); }, 5000));
}

TEST_F(AgentProcessManagerTest, RemoveForgetsTheSessionAndDeletesItsAttachments)
{
    host.writeAgent(u"claude"_s, textLine("done") + kResultLine);
    ASSERT_TRUE(upload(u"S1"_s, u"F1"_s, u"a.txt"_s, "a").success);
    manager->startSession(start(), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));
    // Attached after the session has started, so that only the removal is counted.
    QSignalSpy counted(manager.get(), &AgentProcessManager::sessionCountChanged);

    manager->removeSession(u"S1"_s);
    EXPECT_EQ(manager->sessionCount(), 0);
    ASSERT_EQ(counted.size(), 1);
    // The signal carries the new number of sessions.
    EXPECT_EQ(counted.front().front().toInt(), 0);
    // The session is gone from the count at once, its folder only a little later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !QFileInfo::exists(attachments() + u"/S1"_s); }, 5000));

    // Answered once the folder is gone, in the order asked.
    auto later = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, later);
    ASSERT_TRUE(later->waitFor(AgentType::status));
    EXPECT_THAT(later->summary(), ElementsAre(u"failed"_s));
}

} // namespace
} // namespace tovan
