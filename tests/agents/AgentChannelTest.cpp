/*
 * Runs agent sessions and model listings end to end: a phone sends agent messages to the test
 * server, the server runs a shell script as the agent program, and the tests read the answers from
 * the phone's inbox. The fixture hands the fake home's environment to the server and records the
 * session counts it reports. Events and statuses wait in one inbox and are taken out by type, so a
 * test first waits for the final status, then takes the events, then the statuses. Those statuses
 * must be taken before the next run, or an old one would end the next wait at once.
 */
#include "AgentTestSupport.h"

#include "agents/AgentBackends.h"
#include "agents/HealthState.h"
#include "support/ServerTest.h"

#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

// The agent channel through the real server: a paired phone over TLS WebSocket, fake agent
// programs in a temporary home folder.
namespace tovan {
namespace {

using test::TestPhoneClient;
using testing::FakeHost;

class AgentChannelTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        // The environment must be in the options before the server starts, so that agent programs
        // are looked up in the fake home and not in that of the user running the tests.
        PhoneServices::Options options;
        options.onSessionCountsChanged = [this](int agents, int terminals) { counts.emplace_back(agents, terminals); };
        options.agentHost = host.environment();
        startServer({}, {}, options);
    }

    // Returns fewer than `count` when a wait of 10 s runs out, without failing the test itself.
    // Callers therefore assert the size before they index the result.
    static std::vector<AgentSessionStatus> statuses(TestPhoneClient& phone, int count)
    {
        std::vector<AgentSessionStatus> all;
        for (int i = 0; i < count; ++i)
            if (auto status = phone.awaitRecord<AgentSessionStatus>(AgentType::status, 10s))
                all.push_back(*status);
        return all;
    }

    // The events that arrived before a status of `state`, in order.
    static std::vector<AgentEventPayload> eventsUntilStatus(TestPhoneClient& phone, AgentSessionState state)
    {
        std::vector<AgentEventPayload> events;
        // Only looks at the inbox here, so the status that ends the wait stays there for
        // `statuses` to take. A payload that does not decode is passed over.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                for (const auto& message : phone.inbox())
                    if (message.type == QLatin1String(AgentType::status.data()))
                        if (auto status = MessageEncoding::decode<AgentSessionStatus>(message.payload);
                            status && status->status == state)
                            return true;
                return false;
            },
            10000));
        // No waiting is needed: whatever was sent before the status has already arrived. Each call
        // takes one event out, and the first empty answer ends the loop.
        while (auto event = phone.awaitRecord<AgentEvent>(AgentType::event, 0ms))
            events.push_back(event->event);
        return events;
    }

    FakeHost host;
    // One (agents, terminals) pair for each report from the server, oldest first.
    std::vector<std::pair<int, int>> counts;
};

TEST_F(AgentChannelTest, PairedPhoneRunsAndContinuesAClaudeSession)
{
    host.writeAgent(u"claude"_s, "cat '" + testing::fixturePath(u"claude-run.jsonl"_s).toUtf8() + "'\n");
    const auto phone = pairedPhone();
    AgentStartRequest start;
    start.sessionId = u"S1"_s;
    start.prompt = u"Fix the parser"_s;
    start.backend = AgentBackendType::claude;
    phone->send(MessageChannel::agent, AgentType::start, start);

    const auto first = eventsUntilStatus(*phone, AgentSessionState::completed);
    testing::expectEvents(first, testing::fixtureEvents(u"claude-run"_s));
    // Also empties the inbox of this run's `completed`, which `eventsUntilStatus` would otherwise
    // mistake for the end of the follow-up.
    const auto run = statuses(*phone, 3);
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0].status, AgentSessionState::stopped);
    EXPECT_EQ(run[1].status, AgentSessionState::running);
    EXPECT_EQ(run[2].status, AgentSessionState::completed);
    EXPECT_EQ(run[2].cliSessionId, u"5f0a7c2e-3b41-4d8e-9a1f-2c6d8e4b7a10"_s);
    // Three statuses but one report: the count changes when the session is made, not when its run
    // starts or ends.
    EXPECT_THAT(counts, ::testing::ElementsAre(std::pair { 1, 0 }));

    phone->send(MessageChannel::agent, AgentType::send,
                AgentSendMessage { u"S1"_s, u"Now the docs"_s, AgentExecutionMode::agent, std::nullopt });
    const auto second = eventsUntilStatus(*phone, AgentSessionState::completed);
    // The script prints the same fixture whatever its arguments, so both runs give equally many
    // events.
    EXPECT_EQ(second.size(), first.size());
    const auto followUp = statuses(*phone, 2);
    ASSERT_EQ(followUp.size(), 2u);
    EXPECT_EQ(followUp[0].status, AgentSessionState::running);
    EXPECT_EQ(followUp[1].status, AgentSessionState::completed);
    ASSERT_EQ(host.runs().size(), 2u);
    // The last three arguments: the conversation to continue, then `--` to end the options, then
    // the prompt as one argument.
    EXPECT_THAT(host.runs()[1].mid(host.runs()[1].size() - 3),
                ::testing::ElementsAre(u"5f0a7c2e-3b41-4d8e-9a1f-2c6d8e4b7a10"_s, u"--"_s, u"Now the docs"_s));

    phone->send(MessageChannel::agent, AgentType::remove, AgentRemoveRequest { u"S1"_s });
    // The second report comes from the removal; the follow-up run added none.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counts.size() == 2; }, 5000));
    EXPECT_EQ(counts.back(), (std::pair { 0, 0 }));
}

TEST_F(AgentChannelTest, SessionOutlivesTheConnectionThatStartedIt)
{
    // Prints its first line, then holds the run open until the test creates `go`, so the
    // disconnect and the resume both fall in the middle of the run.
    host.writeAgent(u"claude"_s,
                    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s-9\"}'\n"
                    "while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done\n"
                    "echo '{\"type\":\"result\",\"subtype\":\"success\"}'\n");
    auto phone = pairedPhone();
    AgentStartRequest start;
    start.sessionId = u"S1"_s;
    start.prompt = u"Work"_s;
    phone->send(MessageChannel::agent, AgentType::start, start);
    // Closing before this event could leave nothing to replay, and the test would not show that
    // the run had begun.
    ASSERT_TRUE(phone->awaitRecord<AgentEvent>(AgentType::event, 10s));
    phone->close();
    ASSERT_TRUE(phone->waitForDisconnected());

    const auto again = pairedPhone();
    again->send(MessageChannel::agent, AgentType::resume, AgentResumeRequest { u"S1"_s });
    const auto replayed = again->awaitRecord<AgentEvent>(AgentType::event, 10s);
    ASSERT_TRUE(replayed);
    EXPECT_EQ(replayed->event.eventType(), AgentEventType::systemInit);
    const auto status = again->awaitRecord<AgentSessionStatus>(AgentType::status, 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, AgentSessionState::running);
    EXPECT_EQ(status->cliSessionId, u"s-9"_s);

    // The end of the run reaches the phone that resumed it.
    host.writeFile(host.home() + u"/go"_s, "");
    const auto end = again->awaitRecord<AgentSessionStatus>(AgentType::status, 10s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, AgentSessionState::completed);
}

TEST_F(AgentChannelTest, ModelsRequestIsAnsweredEvenWithoutAPayload)
{
    host.writeProgram(host.home() + u"/.local/bin/claude"_s, "echo '2.0.14 (Claude Code)'\n");
    // Answers by its first argument: a version for `-v`, one model line for `--list-models`.
    host.writeProgram(host.home() + u"/.local/bin/cursor-agent"_s,
                      "case \"$1\" in -v) echo 2025.10.02 ;; --list-models) echo 'gpt-5 - GPT-5' ;; esac\n");
    const auto phone = pairedPhone();
    phone->sendText(R"({"channel":"agent","type":"agent_models_request","payload":""})");
    const auto models = phone->awaitRecord<AgentModelsResponse>(AgentType::models, 20s);
    ASSERT_TRUE(models);
    EXPECT_EQ(models->claudeCLIVersion, u"2.0.14 (Claude Code)"_s);
    EXPECT_EQ(models->cursorCLIVersion, u"2025.10.02"_s);
    // The program prints the identifier first, `gpt-5 - GPT-5`, while `AgentModel` holds the name
    // first.
    EXPECT_EQ(models->cursorModels, (std::vector<AgentModel> { { u"GPT-5"_s, u"gpt-5"_s } }));
    EXPECT_EQ(models->claudeModels.size(), 7u);
}

TEST_F(AgentChannelTest, UpdateSendsModelListsToEveryPairedPhoneOnly)
{
    host.writeProgram(host.home() + u"/.local/bin/claude"_s, "echo 2.1\n");
    const auto first = pairedPhone();
    pair(u"PHONE-B"_s);
    const auto second = pairedPhone(u"PHONE-B"_s);
    const auto stranger = connectPhone();

    // A second set of backends on the same fake home; the server only carries the result to the
    // phones.
    AgentBackends backends(host.environment());
    HealthState health(backends);
    health.runUpdate(AgentBackendType::claude, [this](const AgentModelsResponse& models) {
        server->broadcastToPairedTransports(MessageChannel::agent, AgentType::models, models);
    });
    for (const auto& phone : { first.get(), second.get() }) {
        const auto models = phone->awaitRecord<AgentModelsResponse>(AgentType::models, 20s);
        ASSERT_TRUE(models);
        EXPECT_EQ(models->claudeCLIVersion, u"2.1"_s);
        // One list per phone: a second one within 100 ms fails the test.
        EXPECT_FALSE(phone->awaitMessage(AgentType::models, 100ms));
    }
    EXPECT_EQ(health.updateMessage(AgentBackendType::claude), u"2.1"_s);
    // Both paired phones have been served by now, so a short wait is enough to show that the
    // unpaired one was left out.
    EXPECT_FALSE(stranger->awaitMessage(AgentType::models, 100ms));
}

} // namespace
} // namespace tovan
