#include "AgentTestSupport.h"

#include "agents/AgentBackends.h"
#include "agents/HealthState.h"
#include "server/ConnectionManager.h"
#include "support/FakeModelApi.h"
#include "support/ServerTest.h"
#include "support/TestHost.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <QUuid>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The real `claude` program (the pinned npm version, installed into the build folder by
// scripts/install-claude-code.sh) driven from a paired phone over TLS WebSocket, against
// a stand-in for its model API on 127.0.0.1.
namespace tovan {
namespace {

using test::FakeModelApi;
using Block = FakeModelApi::Block;
using Turn = FakeModelApi::Turn;

// What one session showed the phone, in order: "status <state>" and the events.
struct Transcript {
    std::vector<AgentSessionState> statuses;
    std::vector<AgentEventPayload> events;
    std::optional<QString> cliSessionId;

    template <class T>
    std::vector<T> all() const
    {
        std::vector<T> found;
        for (const AgentEventPayload& event : events)
            if (const auto* payload = std::get_if<T>(&event.value))
                found.push_back(*payload);
        return found;
    }
    // The streamed answer, pieces joined.
    QString text() const
    {
        QString joined;
        for (const auto& piece : all<AssistantTextPayload>())
            joined += piece.text;
        return joined;
    }
    int count(AgentEventType type) const
    {
        return int(std::count_if(events.begin(), events.end(),
                                 [type](const AgentEventPayload& event) { return event.eventType() == type; }));
    }
};

Transcript transcript(const test::TestPhoneClient& phone)
{
    Transcript result;
    for (const WrappedMessage& message : phone.inbox()) {
        if (message.type == QLatin1StringView(AgentType::status.data())) {
            if (auto status = MessageEncoding::decode<AgentSessionStatus>(message.payload)) {
                result.statuses.push_back(status->status);
                if (status->cliSessionId)
                    result.cliSessionId = status->cliSessionId;
            }
        } else if (message.type == QLatin1StringView(AgentType::event.data())) {
            if (auto event = MessageEncoding::decode<AgentEvent>(message.payload))
                result.events.push_back(event->event);
        }
    }
    return result;
}

// Processes whose command line holds `marker` (zombies have none left).
int processesWith(const QByteArray& marker)
{
    int count = 0;
    for (const QString& entry : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(u"/proc/"_s + entry + u"/cmdline"_s);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(marker))
            ++count;
    }
    return count;
}

// What makes the program talk only to the stand-in, once per model turn, and give up on a
// failed request at once instead of retrying for minutes.
QProcessEnvironment standInEnvironment(const FakeModelApi& api)
{
    QProcessEnvironment environment;
    environment.insert(u"PATH"_s, qEnvironmentVariable("PATH", u"/usr/bin:/bin"_s));
    environment.insert(u"ANTHROPIC_BASE_URL"_s, api.baseUrl());
    environment.insert(u"ANTHROPIC_API_KEY"_s, u"sk-ant-standin"_s);
    for (const char* name : { "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING",
                              "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER" })
        environment.insert(QString::fromLatin1(name), u"1"_s);
    environment.insert(u"CLAUDE_CODE_MAX_RETRIES"_s, u"0"_s);
    return environment;
}

class RealClaudeTest : public test::ServerTest {
protected:
    static QString program() { return QStringLiteral(TOVAN_CLAUDE_PROGRAM); }

    // Where the user's installer put the program: the pinned one is linked there.
    virtual QString installedAt() const { return host.home() + u"/.local/bin/claude"_s; }
    // What else that installer leaves in the home folder.
    virtual void prepareHome() { }

    void SetUp() override
    {
        if (!QFileInfo(program()).isExecutable())
            GTEST_SKIP() << "the claude program is not installed (scripts/install-claude-code.sh)";
        prepareHome();
        host.symlink(program(), installedAt());
        QDir().mkpath(project());
        host.writeFile(project() + u"/alpha.txt"_s, "a\n");
        host.writeFile(project() + u"/beta.txt"_s, "b\n");

        PhoneServices::Options options;
        options.agentHost = host.environment(standInEnvironment(api));
        startServer({}, {}, options);
        phone = pairedPhone();
        ASSERT_TRUE(phone);
    }

    QString project() const { return host.path() + u"/project"_s; }

    void start(const QString& prompt, AgentExecutionMode mode = AgentExecutionMode::agent,
               std::optional<AgentModel> model = std::nullopt)
    {
        AgentStartRequest request;
        request.sessionId = kSession;
        request.prompt = prompt;
        request.workingDirectory = project();
        request.backend = AgentBackendType::claude;
        request.mode = mode;
        request.model = std::move(model);
        phone->send(MessageChannel::agent, AgentType::start, request);
    }

    // Waits for the `count`th status that ends a run (anything but running and the stop
    // a start begins with).
    Transcript waitForEnd(int runs = 1, std::chrono::milliseconds deadline = 120s)
    {
        const bool ended = QTest::qWaitFor(
            [&] {
                const auto statuses = transcript(*phone).statuses;
                return std::count_if(
                           statuses.begin() + std::min<qsizetype>(1, qsizetype(statuses.size())), statuses.end(),
                           [](AgentSessionState state) {
                               return state == AgentSessionState::completed || state == AgentSessionState::failed;
                           })
                    >= runs;
            },
            int(deadline.count()));
        EXPECT_TRUE(ended) << "the run did not end";
        return transcript(*phone);
    }

    bool waitForEvent(AgentEventType type, std::chrono::milliseconds deadline = 120s)
    {
        return QTest::qWaitFor([&] { return transcript(*phone).count(type) > 0; }, int(deadline.count()));
    }

    static inline const QString kSession = u"S1"_s;
    testing::FakeHost host;
    FakeModelApi api;
    std::unique_ptr<test::TestPhoneClient> phone;
};

TEST_F(RealClaudeTest, AgentModeRunsBashStreamsTheAnswerAndContinues)
{
    api.queue(
        Turn::answer({ Block::text({ u"I'll list "_s, u"the files."_s }),
                       Block::toolUse(u"toolu_ls"_s, u"Bash"_s, { { "command", "ls" }, { "description", "List" } }) }));
    api.queue(Turn::answer({ Block::text({ u"Two "_s, u"files."_s }) }));
    start(u"What is here?"_s);
    const Transcript run = waitForEnd();

    ASSERT_GE(run.statuses.size(), 3u);
    EXPECT_EQ(run.statuses[1], AgentSessionState::running);
    EXPECT_EQ(run.statuses.back(), AgentSessionState::completed);
    ASSERT_TRUE(run.cliSessionId);
    EXPECT_EQ(run.count(AgentEventType::systemInit), 1);
    EXPECT_EQ(run.count(AgentEventType::sessionResult), 1);
    EXPECT_EQ(run.count(AgentEventType::error), 0);

    // The answer came in pieces, each once.
    const auto pieces = run.all<AssistantTextPayload>();
    EXPECT_EQ(run.text(), u"I'll list the files.Two files."_s);
    EXPECT_GE(pieces.size(), 4u);
    EXPECT_TRUE(std::all_of(pieces.begin(), pieces.end(), [](const auto& piece) { return piece.isPartial; }));

    // The tool started and finished with what it printed.
    const auto started = run.all<ToolCallInfo>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].id, u"toolu_ls"_s);
    EXPECT_EQ(started[0].toolType, AgentToolType::shell);
    EXPECT_EQ(started[0].summary, u"Running: ls"_s);
    const auto completed = run.all<ToolCallResult>();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].id, u"toolu_ls"_s);
    EXPECT_TRUE(completed[0].success);
    EXPECT_EQ(completed[0].output, u"alpha.txt\nbeta.txt"_s);

    // The follow-up continues the program's own conversation.
    api.queue(Turn::answer({ Block::text({ u"Still "_s, u"two."_s }) }));
    const std::size_t requestsBefore = api.requests().size();
    phone->send(MessageChannel::agent, AgentType::send,
                AgentSendMessage { kSession, u"And now?"_s, AgentExecutionMode::agent, std::nullopt });
    const Transcript both = waitForEnd(2);
    EXPECT_EQ(both.statuses.back(), AgentSessionState::completed);
    EXPECT_TRUE(both.text().endsWith(u"Still two."_s));
    ASSERT_GT(api.requests().size(), requestsBefore);
    // The earlier exchange, tool result included, went with the new question.
    EXPECT_TRUE(api.requests().back().toolResults().contains(u"alpha.txt"_s));

    // A phone that resumes sees each answer once, whole.
    pair(u"PHONE-B"_s);
    const auto second = pairedPhone(u"PHONE-B"_s);
    ASSERT_TRUE(second);
    second->send(MessageChannel::agent, AgentType::resume, AgentResumeRequest { kSession });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !transcript(*second).statuses.empty(); }, 10000));
    const Transcript replay = transcript(*second);
    QStringList texts;
    for (const auto& text : replay.all<AssistantTextPayload>())
        texts << text.text;
    EXPECT_EQ(texts, (QStringList { u"I'll list the files."_s, u"Two files."_s, u"Still two."_s }));
    EXPECT_EQ(replay.statuses, std::vector { AgentSessionState::completed });
}

// Installed as Node users usually do, where only their shell's rc file would find it: the
// host finds it, runs it, and its tools see its folder on PATH.
struct InstallCase {
    const char* name;
    // Below the home folder.
    QString link;
    QByteArray nvmDefault;
};

class RealClaudeInstallTest : public RealClaudeTest, public ::testing::WithParamInterface<InstallCase> {
protected:
    QString installedAt() const override { return host.home() + u'/' + GetParam().link; }
    void prepareHome() override
    {
        if (GetParam().nvmDefault.isEmpty())
            return;
        host.writeFile(host.home() + u"/.nvm/alias/default"_s, GetParam().nvmDefault);
        QDir().mkpath(host.home() + u"/.nvm/versions/node/v20.18.0/bin"_s);
    }
};

TEST_P(RealClaudeInstallTest, IsFoundAndRunsWithItsFolderOnPath)
{
    api.queue(Turn::answer({ Block::toolUse(u"toolu_which"_s, u"Bash"_s,
                                            { { "command", "command -v claude" }, { "description", "Find" } }) }));
    api.queue(Turn::answer({ Block::text({ u"Found."_s }) }));
    start(u"Where are you?"_s);
    const Transcript run = waitForEnd();
    EXPECT_EQ(run.statuses.back(), AgentSessionState::completed);
    EXPECT_TRUE(run.text().endsWith(u"Found."_s));
    const auto completed = run.all<ToolCallResult>();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].output.value_or(QString()).trimmed(), installedAt());
}

const InstallCase kInstalls[] = {
    { "Nvm", u".nvm/versions/node/v22.11.0/bin/claude"_s, "22\n" },
    { "Volta", u".volta/bin/claude"_s, {} },
    { "Bun", u".bun/bin/claude"_s, {} },
    { "Pnpm", u".local/share/pnpm/claude"_s, {} },
};

INSTANTIATE_TEST_SUITE_P(Installs, RealClaudeInstallTest, ::testing::ValuesIn(kInstalls),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

struct ModeCase {
    const char* name;
    AgentExecutionMode mode;
    std::optional<AgentModel> model;
};

class RealClaudeModeTest : public RealClaudeTest, public ::testing::WithParamInterface<ModeCase> { };

TEST_P(RealClaudeModeTest, EveryModeAnswersWithAndWithoutAModel)
{
    api.queue(Turn::answer({ Block::text({ u"Mode "_s, u"works."_s }) }));
    start(u"Hello"_s, GetParam().mode, GetParam().model);
    const Transcript run = waitForEnd();
    EXPECT_EQ(run.statuses.back(), AgentSessionState::completed);
    EXPECT_EQ(run.text(), u"Mode works."_s);
    EXPECT_EQ(run.count(AgentEventType::error), 0);
    ASSERT_FALSE(api.requests().empty());
    if (GetParam().model) {
        EXPECT_TRUE(api.requests().front().model().contains(u"sonnet"_s))
            << api.requests().front().model().toStdString();
    }
}

const ModeCase kModes[] = {
    { "Agent", AgentExecutionMode::agent, std::nullopt },
    { "AgentWithModel", AgentExecutionMode::agent, AgentModel { u"Sonnet"_s, std::nullopt } },
    { "Plan", AgentExecutionMode::plan, std::nullopt },
    { "PlanWithModel", AgentExecutionMode::plan, AgentModel { u"sonnet"_s, std::nullopt } },
    { "Ask", AgentExecutionMode::ask, std::nullopt },
    { "AskWithModel", AgentExecutionMode::ask, AgentModel { u"Sonnet 4.6"_s, std::nullopt } },
};

INSTANTIATE_TEST_SUITE_P(Modes, RealClaudeModeTest, ::testing::ValuesIn(kModes),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(RealClaudeTest, DeniedToolEndsWithTheDenial)
{
    // Ask mode allows no writes; this one is outside the project besides.
    const QString target = host.path() + u"/outside.txt"_s;
    api.queue(Turn::answer(
        { Block::toolUse(u"toolu_touch"_s, u"Bash"_s,
                         { { "command", (u"touch "_s + target).toStdString() }, { "description", "Touch" } }) }));
    api.queue(Turn::answer({ Block::text({ u"Could not."_s }) }));
    start(u"Make a file"_s, AgentExecutionMode::ask);
    const Transcript run = waitForEnd();
    EXPECT_EQ(run.statuses.back(), AgentSessionState::completed);
    const auto completed = run.all<ToolCallResult>();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].id, u"toolu_touch"_s);
    EXPECT_FALSE(completed[0].success);
    EXPECT_FALSE(completed[0].summary.isEmpty());
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(RealClaudeTest, ThinkingStreamsBeforeTheAnswer)
{
    api.queue(Turn::answer({ Block::thinking({ u"Let me "_s, u"think."_s }), Block::text({ u"Hi."_s }) }));
    start(u"Think first"_s);
    const Transcript run = waitForEnd();
    EXPECT_EQ(run.statuses.back(), AgentSessionState::completed);
    QString thinking;
    for (const auto& piece : run.all<ThinkingPayload>())
        thinking += piece.text;
    EXPECT_EQ(thinking, u"Let me think."_s);
    EXPECT_EQ(run.text(), u"Hi."_s);
    const auto firstThinking = std::find_if(run.events.begin(), run.events.end(), [](const auto& event) {
        return event.eventType() == AgentEventType::thinking;
    });
    const auto firstText = std::find_if(run.events.begin(), run.events.end(), [](const auto& event) {
        return event.eventType() == AgentEventType::assistantText;
    });
    EXPECT_LT(firstThinking, firstText);
}

TEST_F(RealClaudeTest, SubagentEndsAsItsToolCall)
{
    // Every later request (the subagent's and the main agent's, in whatever order the
    // program makes them) gets the stand-in's short answer.
    api.queue(Turn::answer({ Block::toolUse(
        u"toolu_agent"_s, u"Agent"_s,
        { { "description", "Look around" }, { "prompt", "Say hello" }, { "subagent_type", "general-purpose" } }) }));
    start(u"Delegate"_s);
    const Transcript run = waitForEnd();
    EXPECT_EQ(run.statuses.back(), AgentSessionState::completed);
    const auto started = run.all<ToolCallInfo>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].toolType, AgentToolType::task);
    EXPECT_EQ(started[0].summary, u"Subagent (general-purpose): Look around"_s);
    const auto completed = run.all<ToolCallResult>();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].id, u"toolu_agent"_s);
    EXPECT_TRUE(completed[0].success);
    EXPECT_EQ(run.count(AgentEventType::sessionResult), 1);
    EXPECT_EQ(run.count(AgentEventType::systemInit), 1);
}

struct ApiErrorCase {
    const char* name;
    int status;
    const char* type;
};

class RealClaudeApiErrorTest : public RealClaudeTest, public ::testing::WithParamInterface<ApiErrorCase> { };

TEST_P(RealClaudeApiErrorTest, ArrivesAsOneError)
{
    const auto& c = GetParam();
    api.queue(Turn::error(c.status, c.type, u"stand-in says no"_s));
    start(u"Hello"_s);
    const Transcript run = waitForEnd();
    EXPECT_EQ(run.statuses.back(), AgentSessionState::failed);
    const auto errors = run.all<ErrorPayload>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].message.contains(QString::number(c.status))) << errors[0].message.toStdString();
    // The program's own "API Error" text is not shown again as an answer.
    EXPECT_EQ(run.count(AgentEventType::assistantText), 0);
    EXPECT_EQ(run.count(AgentEventType::sessionResult), 0);
}

const ApiErrorCase kApiErrors[] = {
    { "Unauthorized", 401, "authentication_error" },
    { "ServerError", 500, "api_error" },
    { "Overloaded", 529, "overloaded_error" },
};

INSTANTIATE_TEST_SUITE_P(Errors, RealClaudeApiErrorTest, ::testing::ValuesIn(kApiErrors),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(RealClaudeTest, CutStreamEndsTheRunWithAnError)
{
    Turn cut = Turn::answer({ Block::text({ u"Half "_s, u"an "_s, u"answer"_s }) });
    // message_start, the block's start and one piece; then the connection drops.
    cut.cutAfterEvents = 3;
    cut.sticky = true;
    api.queue(cut);
    start(u"Hello"_s);
    const Transcript run = waitForEnd();
    EXPECT_EQ(run.statuses.back(), AgentSessionState::failed);
    EXPECT_EQ(run.count(AgentEventType::error), 1);
    EXPECT_EQ(run.count(AgentEventType::sessionResult), 0);
}

TEST_F(RealClaudeTest, StopDuringALongAnswerLeavesNothingBehind)
{
    const QByteArray marker = "long-answer-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    std::vector<QString> pieces;
    for (int i = 0; i < 2000; ++i)
        pieces.push_back(u"word%1 "_s.arg(i));
    Turn slow = Turn::answer({ Block::text(std::move(pieces)) });
    slow.interval = 20ms;
    api.queue(slow);
    start(QString::fromLatin1(marker));
    ASSERT_TRUE(waitForEvent(AgentEventType::assistantText));
    ASSERT_GT(processesWith(marker), 0);

    phone->send(MessageChannel::agent, AgentType::stop, AgentStopRequest { kSession });
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcript(*phone).statuses.size() >= 4; }, 30000));
    const Transcript run = transcript(*phone);
    EXPECT_EQ(run.statuses[2], AgentSessionState::stopped);
    EXPECT_EQ(run.statuses[3], AgentSessionState::stopped);
    EXPECT_EQ(std::count(run.statuses.begin(), run.statuses.end(), AgentSessionState::completed), 0);
    EXPECT_EQ(run.count(AgentEventType::error), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesWith(marker) == 0; }, 5000));
}

TEST_F(RealClaudeTest, StopDuringALongBashToolLeavesNothingBehind)
{
    const QString file = project() + u"/marker-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces) + u".txt"_s;
    host.writeFile(file, "");
    api.queue(Turn::answer(
        { Block::toolUse(u"toolu_tail"_s, u"Bash"_s,
                         { { "command", (u"tail -f "_s + file).toStdString() }, { "description", "Follow" } }) }));
    start(u"Follow the file"_s);
    ASSERT_TRUE(waitForEvent(AgentEventType::toolCallStarted));
    // The tool runs in a session of its own, beneath the program.
    ASSERT_TRUE(QTest::qWaitFor([&] { return processesWith(file.toUtf8()) > 0; }, 60000));

    phone->send(MessageChannel::agent, AgentType::stop, AgentStopRequest { kSession });
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcript(*phone).statuses.size() >= 4; }, 30000));
    const Transcript run = transcript(*phone);
    EXPECT_EQ(run.statuses[3], AgentSessionState::stopped);
    EXPECT_EQ(std::count(run.statuses.begin(), run.statuses.end(), AgentSessionState::completed), 0);
    // The phone does not show the tool running on.
    const auto completed = run.all<ToolCallResult>();
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_FALSE(completed[0].success);
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesWith(file.toUtf8()) == 0; }, 5000));
}

// Without a login or a key, as a newcomer's first install is: the program itself says so,
// and the health view and the phone's model picker pass it on.
TEST(RealClaudeLoginTest, NotLoggedInIsShownInTheHealthStateAndTheModelsAnswer)
{
    const QString program = QStringLiteral(TOVAN_CLAUDE_PROGRAM);
    if (!QFileInfo(program).isExecutable())
        GTEST_SKIP() << "the claude program is not installed (scripts/install-claude-code.sh)";
    for (const bool withKey : { false, true }) {
        SCOPED_TRACE(withKey ? "with a key" : "without a key");
        testing::FakeHost host;
        host.symlink(program, host.home() + u"/.local/bin/claude"_s);
        QProcessEnvironment environment;
        environment.insert(u"PATH"_s, qEnvironmentVariable("PATH", u"/usr/bin:/bin"_s));
        for (const char* name : { "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING",
                                  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "DISABLE_AUTOUPDATER" })
            environment.insert(QString::fromLatin1(name), u"1"_s);
        if (withKey)
            environment.insert(u"ANTHROPIC_API_KEY"_s, u"sk-ant-standin"_s);
        AgentBackends backends(host.environment(environment));

        HealthState health(backends);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return health.setup(AgentBackendType::claude).loggedIn.has_value(); }, 30000));
        EXPECT_EQ(health.setup(AgentBackendType::claude).loggedIn, withKey);

        std::optional<AgentModelsResponse> models;
        QObject context;
        AgentModelsDiscovery(backends).fetchModels(&context, [&](AgentModelsResponse r) { models = std::move(r); });
        ASSERT_TRUE(QTest::qWaitFor([&] { return models.has_value(); }, 30000));
        EXPECT_EQ(models->claudeCLIVersion, u"2.1.346 (Claude Code)"_s);
        EXPECT_EQ(models->claudeModels, ClaudeModelCatalog::models());
        if (withKey) {
            EXPECT_FALSE(models->claudeError);
        } else {
            EXPECT_EQ(models->claudeError, u"Claude Code CLI not logged in (run claude auth login on the computer)"_s);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The whole host restarted between one message and the next

class RealClaudeRestartTest : public ::testing::Test {
protected:
    static inline const QString kPhone = u"PHONE-RESTART"_s;

    void SetUp() override
    {
        if (!QFileInfo(QStringLiteral(TOVAN_CLAUDE_PROGRAM)).isExecutable())
            GTEST_SKIP() << "the claude program is not installed (scripts/install-claude-code.sh)";
        host.symlink(QStringLiteral(TOVAN_CLAUDE_PROGRAM), host.home() + u"/.local/bin/claude"_s);
        QDir().mkpath(project());
        host.writeFile(project() + u"/alpha.txt"_s, "a\n");
        ASSERT_TRUE(trust.store->storeClientCertificate(kPhone, "certificate"));
        ASSERT_TRUE(trust.store->storeRelayCredentials(kPhone, u"PAIR-R"_s, u"relay-token-r"_s));
        startHost();
    }

    QString project() const { return host.path() + u"/project"_s; }

    // The host as a fresh start of the program makes it: its stores read again.
    void startHost()
    {
        phone.reset();
        hostProcess.reset();
        trust.reopen();
        auto options = test::TestHost::defaultOptions();
        options.services.agentHost = host.environment(standInEnvironment(api));
        options.services.agentSessionsFolder = host.path() + u"/data/agent-sessions"_s;
        hostProcess = std::make_unique<test::TestHost>(trust, options);
        ConnectionManager& connections = (*hostProcess)->connectionManager();
        (*hostProcess)->startServer();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return connections.status() == ConnectionManager::Status::advertising && connections.port(); },
            10000));
        phone = std::make_unique<test::TestPhoneClient>();
        ASSERT_TRUE(phone->connectTo(quint16(*connections.port())));
        phone->send(MessageChannel::control, ControlType::handshakeRequest, HandshakeRequest { u"0.1.0"_s, kPhone });
        const auto answer = phone->awaitRecord<HandshakeResponse>(ControlType::handshakeResponse);
        ASSERT_TRUE(answer && answer->accepted);
    }

    void start(const QString& prompt)
    {
        AgentStartRequest request;
        request.sessionId = u"S1"_s;
        request.prompt = prompt;
        request.workingDirectory = project();
        request.backend = AgentBackendType::claude;
        request.mode = AgentExecutionMode::agent;
        phone->send(MessageChannel::agent, AgentType::start, request);
    }

    // Waits until `count` statuses other than running (and the stop a start begins with).
    Transcript waitForStatuses(std::size_t count, std::chrono::milliseconds deadline = 120s)
    {
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const auto statuses = transcript(*phone).statuses;
                return std::size_t(std::count_if(statuses.begin(), statuses.end(),
                                                 [](AgentSessionState state) {
                                                     return state == AgentSessionState::completed
                                                         || state == AgentSessionState::failed;
                                                 }))
                    >= count;
            },
            int(deadline.count())))
            << "no end status";
        return transcript(*phone);
    }

    testing::FakeHost host;
    FakeModelApi api;
    test::TestTrustStore trust;
    std::unique_ptr<test::TestHost> hostProcess;
    std::unique_ptr<test::TestPhoneClient> phone;
};

TEST_F(RealClaudeRestartTest, ConversationContinuesWithTheProgramsOwnSession)
{
    api.queue(Turn::answer({ Block::text({ u"Two "_s, u"files."_s }) }));
    start(u"What is here?"_s);
    const Transcript first = waitForStatuses(1);
    ASSERT_EQ(first.statuses.back(), AgentSessionState::completed);
    ASSERT_TRUE(first.cliSessionId);

    startHost();
    phone->send(MessageChannel::agent, AgentType::resume, AgentResumeRequest { u"S1"_s });
    const Transcript replay = waitForStatuses(1, 10s);
    EXPECT_EQ(replay.statuses, std::vector { AgentSessionState::completed });
    EXPECT_EQ(replay.cliSessionId, first.cliSessionId);
    EXPECT_EQ(replay.text(), u"Two files."_s);
    EXPECT_EQ(replay.count(AgentEventType::sessionResult), 1);

    api.queue(Turn::answer({ Block::text({ u"Still "_s, u"two."_s }) }));
    const std::size_t requestsBefore = api.requests().size();
    phone->send(MessageChannel::agent, AgentType::send,
                AgentSendMessage { u"S1"_s, u"And now?"_s, AgentExecutionMode::agent, std::nullopt });
    const Transcript both = waitForStatuses(2);
    EXPECT_EQ(both.statuses.back(), AgentSessionState::completed);
    EXPECT_TRUE(both.text().endsWith(u"Still two."_s));
    EXPECT_EQ(both.cliSessionId, first.cliSessionId);
    // The program continued its own conversation: the first answer went with the question.
    ASSERT_GT(api.requests().size(), requestsBefore);
    const std::string sent = boost::json::serialize(api.requests().back().body);
    EXPECT_NE(sent.find("What is here?"), std::string::npos);
    EXPECT_NE(sent.find("Two files."), std::string::npos);
}

TEST_F(RealClaudeRestartTest, RunInProgressEndsFailedAndTheSessionGoesOn)
{
    const QByteArray marker = "restart-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    std::vector<QString> pieces;
    for (int i = 0; i < 2000; ++i)
        pieces.push_back(u"word%1 "_s.arg(i));
    Turn slow = Turn::answer({ Block::text(std::move(pieces)) });
    slow.interval = 20ms;
    api.queue(slow);
    start(QString::fromLatin1(marker));
    ASSERT_TRUE(QTest::qWaitFor([&] { return transcript(*phone).count(AgentEventType::assistantText) > 0; }, 120000));

    startHost();
    // Nothing of the interrupted run goes on.
    EXPECT_TRUE(QTest::qWaitFor([&] { return processesWith(marker) == 0; }, 5000));
    phone->send(MessageChannel::agent, AgentType::resume, AgentResumeRequest { u"S1"_s });
    const Transcript replay = waitForStatuses(1, 10s);
    EXPECT_EQ(replay.statuses, std::vector { AgentSessionState::failed });
    EXPECT_TRUE(replay.text().startsWith(u"word0 "_s));
    const auto errors = replay.all<ErrorPayload>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, u"interrupted by a restart of the host"_s);

    api.clearTurns();
    api.queue(Turn::answer({ Block::text({ u"Back "_s, u"again."_s }) }));
    phone->send(MessageChannel::agent, AgentType::send,
                AgentSendMessage { u"S1"_s, u"Go on"_s, AgentExecutionMode::agent, std::nullopt });
    const Transcript after = waitForStatuses(2);
    EXPECT_EQ(after.statuses.back(), AgentSessionState::completed);
    EXPECT_TRUE(after.text().endsWith(u"Back again."_s));
}

} // namespace
} // namespace tovan
