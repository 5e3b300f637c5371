/*
 * Checks how RelayClient obtains a relay token for a pair identifier over HTTPS. The fixture's
 * issue() starts a request and runs the event loop until the callback answers, and the tests then
 * compare the token, the requests the FakeRelay saw, the recorded waits and the log. Failures of
 * different kinds, from odd replies to a refused connection or an untrusted certificate, are
 * expected to follow the same course: four attempts with growing waits, then no token. The last
 * test destroys the client while a request is under way.
 */
#include "relay/RelayClient.h"
#include "support/FakeRelay.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovan;
using test::FakeRelay;
using Waits = std::vector<std::chrono::milliseconds>;

namespace {

// Token issuance against the relay played locally, over real HTTPS.
class TokenIssuanceTest : public ::testing::Test {
protected:
    // Replaces any earlier client, so one test can go on with a different configuration against
    // the same relay.
    RelayClient& makeClient(const RelayConfiguration& configuration)
    {
        auto created = RelayClient::create(configuration);
        EXPECT_TRUE(created) << created.error().toStdString();
        client.reset(created ? *created : nullptr);
        return *client;
    }
    RelayClient& makeClient() { return makeClient(relay.configuration(waits)); }

    // Turns the callback into a return value. An empty result means that the client gave up; a
    // missing answer also fails the expectation on the wait, and a second answer is caught through
    // the done flag.
    std::optional<QString> issue(const QString& pairID)
    {
        bool done = false;
        std::optional<QString> token;
        client->issueToken(pairID, &context, [&](std::optional<QString> issued) {
            EXPECT_FALSE(done) << "answered twice";
            token = issued;
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
        return token;
    }

    FakeRelay relay;
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();
    QObject context;
    // Declared last and so destroyed first, while the context, the waits and the relay it uses
    // still exist.
    std::unique_ptr<RelayClient> client;
};

TEST_F(TokenIssuanceTest, PostsThePairIdentifierWithTheKeyAndReturnsTheToken)
{
    makeClient();
    test::LogCapture logs;
    EXPECT_EQ(issue(QStringLiteral("9A3E-PAIR")), QStringLiteral("relay-token-1"));
    ASSERT_EQ(relay.tokenRequests().size(), 1u);
    const auto& request = relay.tokenRequests().front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/tokens");
    EXPECT_EQ(request.authorization, "Bearer " + FakeRelay::kIssuanceKey.toUtf8());
    EXPECT_EQ(request.contentType, "application/json");
    EXPECT_EQ(request.body, R"({"pair_id":"9A3E-PAIR"})");
    // The first attempt succeeded, so no retry delay was asked for.
    EXPECT_TRUE(waits->empty());
    EXPECT_TRUE(logs.contains("Relay", "Issuing relay token for pairID: 9A3E-PAIR"));
    EXPECT_TRUE(logs.contains("Relay", "Relay token issued successfully for pairID: 9A3E-PAIR"));

    // An empty pair identifier goes out as it is.
    EXPECT_EQ(issue(QString()), QStringLiteral("relay-token-2"));
    EXPECT_EQ(relay.tokenRequests().back().body, R"({"pair_id":""})");
}

struct FailingReply {
    // Becomes the suffix of the test's name, where GoogleTest takes only letters, digits and
    // underscores.
    const char* name;
    int status;
    QByteArray body;
    const char* logged;
};

class FailingReplyTest : public TokenIssuanceTest, public ::testing::WithParamInterface<FailingReply> { };

TEST_P(FailingReplyTest, OnlyA200WithATokenCountsAndFourAttemptsAreMade)
{
    const FailingReply& c = GetParam();
    // The same reply meets each attempt, so the client runs through its whole schedule.
    relay.setTokenReply(c.status, c.body);
    makeClient();
    test::LogCapture logs;
    EXPECT_FALSE(issue(QStringLiteral("P")));
    EXPECT_EQ(relay.tokenRequests().size(), 4u);
    // Three waits lie between four attempts; after the last one the client gives up without
    // waiting.
    EXPECT_EQ(*waits, (Waits { 1000ms, 2000ms, 4000ms }));
    EXPECT_TRUE(logs.contains("Relay", c.logged)) << logs.lines().join(u'\n').toStdString();
    EXPECT_TRUE(logs.contains("Relay", "Token issuance attempt 3/4 failed, retrying…"));
    EXPECT_TRUE(logs.contains("Relay", "Failed to issue relay token after 4 attempts for pairID: P"));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FailingReplyTest,
    ::testing::Values(FailingReply { "Created", 201, R"({"relay_token":"t"})",
                                     "Token issuance failed — HTTP 201: {\"relay_token\":\"t\"}" },
                      FailingReply { "NoContent", 204, "", "Token issuance failed — HTTP 204: " },
                      FailingReply { "ServerError", 500, "boom", "Token issuance failed — HTTP 500: boom" },
                      FailingReply { "BodyNotUtf8", 502, "\xff\xfe\xfd",
                                     "Token issuance failed — HTTP 502: <non-utf8>" },
                      FailingReply { "NoToken", 200, R"({"token":"t"})",
                                     "Token issuance network error: relay_token: missing required key" },
                      // The relay's keys are literal: the phone's camel-case spelling is not a token.
                      FailingReply { "CamelCaseKey", 200, R"({"relayToken":"t"})",
                                     "Token issuance network error: relay_token: missing required key" },
                      FailingReply { "NotJson", 200, "<html>", "Token issuance network error:" }),
    [](const ::testing::TestParamInfo<FailingReply>& paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(TokenIssuanceTest, WrongKeyIsRefusedAndALaterAttemptCanSucceed)
{
    RelayConfiguration wrongKey = relay.configuration(waits);
    wrongKey.issuanceApiKey = QStringLiteral("not-the-key");
    makeClient(wrongKey);
    EXPECT_FALSE(issue(QStringLiteral("P")));
    // The refused attempts used up no token, which is why the next client still gets
    // relay-token-1.
    EXPECT_TRUE(relay.issuedTokens().isEmpty());

    makeClient();
    // The client with the wrong key left its own waits here, which would spoil the comparison
    // below.
    waits->clear();
    // Two failures cost the waits of one and two seconds, and the third attempt gets the token.
    relay.failNextTokenRequests(2);
    EXPECT_EQ(issue(QStringLiteral("P")), QStringLiteral("relay-token-1"));
    EXPECT_EQ(*waits, (Waits { 1000ms, 2000ms }));
}

TEST_F(TokenIssuanceTest, UnreachableRelayEndsWithNothingAfterFourAttempts)
{
    RelayConfiguration configuration = relay.configuration(waits);
    // Nothing listens on this port, so the connection fails before any HTTP reply exists.
    configuration.baseURL = QStringLiteral("https://127.0.0.1:%1").arg(test::unusedLocalPort());
    makeClient(configuration);
    test::LogCapture logs;
    EXPECT_FALSE(issue(QStringLiteral("P")));
    EXPECT_EQ(*waits, (Waits { 1000ms, 2000ms, 4000ms }));
    EXPECT_TRUE(logs.contains("Relay", "Token issuance network error: Connection refused"));
}

TEST_F(TokenIssuanceTest, RelayCertificateIsAlwaysVerified)
{
    // The same relay, but the host trusts another authority: nothing reaches the endpoint.
    const auto other = test::TestCertificateAuthority::create();
    RelayConfiguration configuration = relay.configuration(waits);
    configuration.caFile = other->caFile;
    makeClient(configuration);
    test::LogCapture logs;
    EXPECT_FALSE(issue(QStringLiteral("P")));
    // The handshake fails before the request is written, so neither the key nor the pair
    // identifier reaches the relay.
    EXPECT_TRUE(relay.tokenRequests().empty());
    EXPECT_TRUE(logs.contains("Relay", "Token issuance network error:"));

    // Registration too: the relay never sees a WebSocket, and the host keeps trying.
    client->startRegistration({ QStringLiteral("token") });
    // Issuing has already recorded three waits; two more show that registration failed and was
    // retried at least once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return waits->size() >= 3 + 2; }, 10000));
    EXPECT_EQ(relay.registrationCount(), 0u);
    EXPECT_FALSE(client->isRegistered());
}

TEST_F(TokenIssuanceTest, ClientGoneMeansNoTokenForItsCallers)
{
    relay.setTokenReply(503, "busy");
    makeClient();
    bool done = false;
    // Starts with a value, so that finding it empty at the end proves the callback ran and
    // delivered nothing.
    std::optional<QString> token = QStringLiteral("unset");
    client->issueToken(QStringLiteral("P"), &context, [&](std::optional<QString> issued) {
        token = issued;
        done = true;
    });
    // Waits until the relay has seen a request, so that the client is destroyed in the middle of
    // issuing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !relay.tokenRequests().empty(); }, 5000));
    client.reset();
    // No event loop runs after the reset, so the callback must have been answered by the time the
    // destructor returned.
    EXPECT_TRUE(done);
    EXPECT_FALSE(token);
}

} // namespace
