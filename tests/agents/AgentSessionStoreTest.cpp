/*
 * Checks that agent sessions survive on disk, at two levels. The store tests write through one
 * AgentSessionStore inside a block, so its destructor runs before the folder is inspected or read
 * by a second store. The manager tests run a shell script as the agent on a FakeHost, replace the
 * manager with restart(), and resume the session with a new recorder, which therefore sees nothing
 * from before the restart. Results arrive asynchronously, so each stage waits for them before it
 * checks or restarts.
 */
#include "AgentTestSupport.h"

#include "agents/AgentBackends.h"
#include "agents/AgentProcessManager.h"
#include "agents/AgentSessionStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// Agent sessions kept in a folder across restarts of the host: the store's records, and
// a manager that is destroyed and made again over the same folder, as a restarted host.
namespace tovan {
namespace {

using testing::AgentRecorder;
using ::testing::ElementsAre;
using testing::FakeHost;

// The varying fields derive from sessionId, so two calls with the same identifier give equal
// attachments, which the round trip test compares. "A" gives cli-A and a path ending in
// attachments/A/notes.md.
StoredAgentSession record(const QString& sessionId, std::vector<AgentEventPayload> events = {})
{
    StoredAgentSession session;
    session.sessionId = sessionId;
    session.backend = AgentBackendType::cursor;
    session.workingDirectory = u"~/project"_s;
    session.cliSessionId = u"cli-"_s + sessionId;
    session.model = AgentModel { u"Sonnet"_s, u"sonnet"_s };
    session.state = AgentSessionState::failed;
    session.events = std::move(events);
    session.attachments
        = { { u"F1"_s, u"notes.md"_s, u"/home/user/.tovan/attachments/"_s + sessionId + u"/notes.md"_s } };
    return session;
}

// Reads the folder with a store of its own. A timeout records a test failure and gives an empty
// list, so callers assert the size before they use an element.
std::vector<StoredAgentSession> loadAll(const QString& folder)
{
    AgentSessionStore store(folder);
    QObject context;
    std::optional<std::vector<StoredAgentSession>> loaded;
    // The callback writes to a local by reference, so the wait has to happen in this function. The
    // optional tells "not called yet" from "called with no sessions".
    store.load(&context, [&](std::vector<StoredAgentSession> sessions) { loaded = std::move(sessions); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return loaded.has_value(); }, 10000));
    return loaded.value_or(std::vector<StoredAgentSession> {});
}

// The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. If stat fails,
// the zeroed struct gives 0, which matches neither expected mode.
mode_t modeOf(const QString& path)
{
    struct stat info { };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

TEST(AgentSessionStoreTest, RecordsComeBackWholeAndUserOnly)
{
    QTemporaryDir root;
    const QString folder = root.filePath(u"data/agent-sessions"_s);
    // Three different payload types, so the round trip covers more than one alternative of the
    // event variant.
    const std::vector<AgentEventPayload> events {
        AssistantTextPayload { u"Reading the lexer first."_s, true },
        ToolCallInfo { u"t1"_s, AgentToolType::shell, u"Running: ls"_s, { { u"command"_s, u"ls"_s } } },
        SessionResultPayload { 12, u"success"_s },
    };
    {
        AgentSessionStore store(folder);
        store.save(record(u"A"_s, events));
        // An identifier that would be a path names nothing outside the folder.
        store.save(record(u"../escape"_s));
        store.save(record(u"B"_s));
        store.remove(u"B"_s);
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    // Hidden files are listed too, so a stray temporary file would be counted. Three saves less
    // one removal leave two.
    const QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    ASSERT_EQ(files.size(), 2);
    for (const QString& file : files)
        EXPECT_EQ(modeOf(folder + u'/' + file), 0600u) << file.toStdString();
    // Joined to data/agent-sessions, "../escape" would resolve to data/escape.
    EXPECT_FALSE(QFileInfo::exists(root.filePath(u"data/escape"_s)));

    const auto loaded = loadAll(folder);
    ASSERT_EQ(loaded.size(), 2u);
    // Looked up by identifier because the test assumes no order of loading.
    const auto a = std::find_if(loaded.begin(), loaded.end(), [](const auto& s) { return s.sessionId == u"A"_s; });
    ASSERT_NE(a, loaded.end());
    EXPECT_EQ(a->backend, AgentBackendType::cursor);
    EXPECT_EQ(a->workingDirectory, u"~/project"_s);
    EXPECT_EQ(a->cliSessionId, u"cli-A"_s);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(a->model, (AgentModel { u"Sonnet"_s, u"sonnet"_s }));
    EXPECT_EQ(a->state, AgentSessionState::failed);
    EXPECT_EQ(a->events, events);
    EXPECT_EQ(a->attachments, record(u"A"_s).attachments);
}

TEST(AgentSessionStoreTest, WhatCannotBeReadIsRemovedAndTheRestLoads)
{
    QTemporaryDir root;
    const QString folder = root.filePath(u"sessions"_s);
    {
        AgentSessionStore store(folder);
        store.save(record(u"kept"_s));
        store.save(record(u"cut"_s));
    }
    // A record cut short, another one's file name, and what a killed write left.
    QStringList files = QDir(folder).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 2);
    QFile cut(folder + u'/' + files[0]);
    ASSERT_TRUE(cut.open(QIODevice::ReadWrite));
    const QByteArray whole = cut.readAll();
    // File names don't tell which session they hold, so the content decides which of the two is
    // about to be damaged.
    const bool cutIsKept = whole.contains("\"kept\"");
    cut.resize(whole.size() / 2);
    cut.close();
    // The copy is an intact record under a name that isn't its own. If it were accepted, the same
    // session would load twice.
    QFile::copy(folder + u'/' + files[1], folder + u"/0123456789abcdef0123456789abcdef.json"_s);
    QFile leftover(folder + u'/' + files[1] + u".tmp"_s);
    ASSERT_TRUE(leftover.open(QIODevice::WriteOnly));
    leftover.write("{\"format\":1,");
    leftover.close();

    const auto loaded = loadAll(folder);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].sessionId, cutIsKept ? u"cut"_s : u"kept"_s);
    // Four files went in: the cut one, the intact one, its copy and the leftover. Loading also
    // deletes the three it rejects.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(AgentSessionStoreTest, RecordsAreBoundedInNumberAndSize)
{
    QTemporaryDir root;
    const QString folder = root.filePath(u"sessions"_s);
    {
        AgentSessionStore store(folder);
        for (std::size_t i = 0; i < AgentSessionStore::kMaxSessions + 5; ++i)
            store.save(record(u"S"_s + QString::number(i)));
        // Far more than a record holds: the newest events are kept.
        std::vector<AgentEventPayload> events;
        // Each text begins with its index, so the survivors can be told apart. Together they come
        // to about four million characters.
        for (int i = 0; i < 200; ++i)
            events.push_back(AssistantTextPayload { QString::number(i) + QString(20000, u'x'), false });
        store.save(record(u"long"_s, std::move(events)));
    }
    const auto loaded = loadAll(folder);
    ASSERT_EQ(loaded.size(), AgentSessionStore::kMaxSessions);
    // The least recently written went first.
    for (const auto& session : loaded) {
        EXPECT_NE(session.sessionId, u"S0"_s);
        // With "long", six more sessions than the limit are saved, so S0 to S5 go. S5 is the last
        // of them.
        EXPECT_NE(session.sessionId, u"S5"_s);
    }
    const auto longest
        = std::find_if(loaded.begin(), loaded.end(), [](const auto& s) { return s.sessionId == u"long"_s; });
    ASSERT_NE(longest, loaded.end());
    ASSERT_FALSE(longest->events.empty());
    EXPECT_LT(longest->events.size(), 200u);
    // The last event pushed has index 199, so trimming has to take events from the front.
    EXPECT_TRUE(std::get<AssistantTextPayload>(longest->events.back().value).text.startsWith(u"199x"_s));
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files))
        EXPECT_LE(file.size(), AgentSessionStore::kMaxRecordBytes);
}

// ---------------------------------------------------------------------------------------
// A manager made again over the same folder

QByteArray textLine(const QByteArray& text)
{
    // The text goes unescaped into JSON inside a single-quoted shell string, so it must hold no
    // quotes or backslashes.
    return "echo '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"" + text
        + "\"}]},\"session_id\":\"cli-1\"}'\n";
}

const QByteArray kResultLine = "echo '{\"type\":\"result\",\"subtype\":\"success\",\"session_id\":\"cli-1\"}'\n";

// Member order matters: backends is built from host, and manager, declared last, is destroyed
// before the others.
class AgentRestartTest : public ::testing::Test {
protected:
    AgentRestartTest() { restart(); }

    void restart()
    {
        // The old manager must be gone before the new one is built; assignment alone would have
        // both alive over the same folder for a moment.
        manager.reset();
        AgentProcessManager::Options options;
        options.sessionsFolder = folder();
        manager = std::make_unique<AgentProcessManager>(backends, options);
    }

    QString folder() const { return host.path() + u"/data/agent-sessions"_s; }

    AgentStartRequest start(const QString& sessionId = u"S1"_s)
    {
        AgentStartRequest request;
        request.sessionId = sessionId;
        request.prompt = u"Fix it"_s;
        request.backend = AgentBackendType::claude;
        request.workingDirectory = u"~"_s;
        // The second value is left unset, yet the run after a restart is expected to pass "--model
        // sonnet".
        request.model = AgentModel { u"Sonnet"_s, std::nullopt };
        return request;
    }

    FakeHost host;
    AgentBackends backends { host.environment() };
    std::shared_ptr<AgentRecorder> phone = std::make_shared<AgentRecorder>();
    std::unique_ptr<AgentProcessManager> manager;
};

TEST_F(AgentRestartTest, ConversationContinuesAfterARestart)
{
    host.writeAgent(u"claude"_s, textLine("first answer") + kResultLine);
    manager->uploadFile({ u"S1"_s, u"F1"_s, u"notes.md"_s, u"text/markdown"_s, "# Notes" }, phone);
    manager->startSession(start(), phone);
    // Restarting before this status would interrupt the run, which is the next test's case.
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed));

    restart();
    // Asked at once: it waits for the sessions to be read back.
    auto later = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, later);
    ASSERT_TRUE(later->waitFor(AgentType::status));
    EXPECT_THAT(later->summary(), ElementsAre(u"assistantText"_s, u"sessionResult"_s, u"completed"_s));
    EXPECT_EQ(later->statuses().back().cliSessionId, u"cli-1"_s);
    EXPECT_EQ(manager->sessionCount(), 1);

    // The file attached before the restart is still named by its identifier.
    manager->sendMessage({ u"S1"_s, u"And now?"_s, AgentExecutionMode::agent, std::vector<QString> { u"F1"_s } },
                         later);
    // The replay already delivered one completed status, so the new run's is the second.
    ASSERT_TRUE(later->waitForStatus(AgentSessionState::completed, 2));
    const auto runs = host.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].first(), host.home());
    EXPECT_THAT(runs[1].mid(1), ::testing::IsSupersetOf({ u"--model"_s, u"sonnet"_s }));
    // The last four arguments are checked in order: the CLI's own session identifier continues the
    // conversation, and "--" ends the options before the prompt.
    EXPECT_THAT(runs[1].mid(runs[1].size() - 4),
                ElementsAre(u"--resume"_s, u"cli-1"_s, u"--"_s,
                            u"[The user has attached the following files for reference. Use the Read tool to access "
                            u"them:\n- "_s
                                + host.home() + u"/.tovan/attachments/S1/notes.md\n]\n\nAnd now?"_s));
}

TEST_F(AgentRestartTest, RunInProgressEndsFailedAfterARestart)
{
    // No result line is printed, so the run is still going at the restart. With exec, sleep takes
    // over the shell's process instead of becoming its child.
    host.writeAgent(u"claude"_s, textLine("working") + "exec sleep 1000\n");
    manager->startSession(start(), phone);
    // The text must have arrived before the restart, since the replay is expected to begin with
    // it.
    ASSERT_TRUE(phone->waitFor(AgentType::event));

    restart();
    auto later = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, later);
    ASSERT_TRUE(later->waitFor(AgentType::status));
    EXPECT_THAT(later->summary(), ElementsAre(u"assistantText"_s, u"error"_s, u"failed"_s));
    testing::expectEvents({ later->events().back() },
                          std::string_view(R"([{"type":"error","message":"interrupted by a restart of the host"}])"));

    // So it stays, also after one more restart.
    restart();
    // The session is already failed when read this time, so no second error event may be added.
    auto again = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, again);
    ASSERT_TRUE(again->waitFor(AgentType::status));
    EXPECT_THAT(again->summary(), ElementsAre(u"assistantText"_s, u"error"_s, u"failed"_s));
}

TEST_F(AgentRestartTest, RemovedSessionIsGoneAfterARestart)
{
    host.writeAgent(u"claude"_s, textLine("done") + kResultLine);
    manager->startSession(start(u"S1"_s), phone);
    manager->startSession(start(u"S2"_s), phone);
    ASSERT_TRUE(phone->waitForStatus(AgentSessionState::completed, 2));
    manager->removeSession(u"S1"_s);

    restart();
    auto later = std::make_shared<AgentRecorder>();
    manager->resumeSession(u"S1"_s, later);
    manager->resumeSession(u"S2"_s, later);
    ASSERT_TRUE(later->waitFor(AgentType::status, 2));
    // S1 gives a bare failed status with no events, as an unknown session; the other three entries
    // are S2's replay.
    EXPECT_THAT(later->summary(), ElementsAre(u"failed"_s, u"assistantText"_s, u"sessionResult"_s, u"completed"_s));
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 1);
}

} // namespace
} // namespace tovan
