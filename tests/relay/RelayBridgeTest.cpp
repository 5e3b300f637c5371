#include "pairing/PairingManager.h"
#include "relay/RelayClient.h"
#include "server/ConnectionManager.h"
#include "shared/ControlMessages.h"
#include "shared/TerminalMessages.h"
#include "support/FakeRelay.h"
#include "support/LogCapture.h"
#include "support/TestHost.h"
#include "support/TestPhoneClient.h"
#include "terminal/PTYManager.h"

#include <QSignalSpy>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovan;
using test::FakeRelay;
using test::TestPhoneClient;

namespace {

const QString kPhone = QStringLiteral("PHONE-A-0000");
const QString kPhoneToken = QStringLiteral("stored-token-A");

// The host as it runs, with the relay played locally: phones reach it through the relay's
// bridge and nothing else.
class RelayBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(trust.store->storeClientCertificate(kPhone, "certificate-a"));
        ASSERT_TRUE(trust.store->storeRelayCredentials(kPhone, QStringLiteral("PAIR-A"), kPhoneToken));
    }

    void TearDown() override
    {
        if (!manager)
            return;
        for (const QString& id : (*host)->services().ptyManager().sessionIds(kPhone))
            (*host)->services().ptyManager().closeSession(id);
        manager->stop();
    }

    void startHost(RelayConfiguration relayConfiguration)
    {
        auto options = test::TestHost::defaultOptions();
        options.relay = std::move(relayConfiguration);
        host = std::make_unique<test::TestHost>(trust, options);
        manager = &(*host)->connectionManager();
        (*host)->startServer();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return manager->status() == ConnectionManager::Status::advertising; }, 10000));
    }
    void startHost() { startHost(relay.configuration()); }

    // A phone connected through the relay to the host registered under `token`.
    std::unique_ptr<TestPhoneClient> bridgedPhone(const QString& token = kPhoneToken)
    {
        EXPECT_TRUE(relay.openRegistration(token));
        auto phone = std::make_unique<TestPhoneClient>();
        EXPECT_TRUE(phone->connectTo(relay.phoneURL(token)));
        return phone;
    }

    static std::optional<bool> handshake(TestPhoneClient& phone, const QString& clientID)
    {
        phone.send(MessageChannel::control, ControlType::handshakeRequest,
                   HandshakeRequest { QStringLiteral("0.1.0"), clientID });
        const auto response = phone.awaitRecord<HandshakeResponse>(ControlType::handshakeResponse);
        return response ? std::optional<bool>(response->accepted) : std::nullopt;
    }

    static std::optional<TerminalCreateResponse> createTerminal(TestPhoneClient& phone, const QString& sessionId,
                                                                std::chrono::milliseconds deadline = 10s)
    {
        phone.send(MessageChannel::terminal, TerminalType::create, TerminalCreate { sessionId, std::nullopt });
        return phone.awaitRecord<TerminalCreateResponse>(TerminalType::createResponse, deadline);
    }

    static bool awaitOutput(TestPhoneClient& phone, const QByteArray& needle)
    {
        QByteArray output;
        return QTest::qWaitFor(
            [&] {
                while (auto message = phone.awaitMessage(TerminalType::output, 0ms))
                    if (const auto record = MessageEncoding::decode<TerminalOutputPayload>(message->payload))
                        output += record->data;
                return output.contains(needle);
            },
            10000);
    }

    PairingManager& pairing() { return (*host)->pairingManager(); }

    FakeRelay relay;
    test::TestTrustStore trust;
    std::unique_ptr<test::TestHost> host;
    ConnectionManager* manager = nullptr;
};

TEST_F(RelayBridgeTest, StoredTokensRegisterAndMissingOnesAreIssuedAndRegisteredWithoutRestart)
{
    ASSERT_TRUE(trust.store->storeClientCertificate(QStringLiteral("PHONE-B-0000"), "certificate-b"));
    test::LogCapture logs;
    startHost();
    EXPECT_TRUE(manager->relayClient());
    QSignalSpy registered(manager, &ConnectionManager::isRelayRegisteredChanged);

    // The stored token registers; the device without one gets one, stored and registered.
    ASSERT_TRUE(relay.openRegistration(kPhoneToken));
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isRelayRegistered(); }, 5000));
    ASSERT_TRUE(relay.openRegistration(QStringLiteral("relay-token-1")));
    ASSERT_EQ(relay.tokenRequests().size(), 1u);
    const auto devices = trust.store->pairedDevices();
    ASSERT_TRUE(devices && devices->size() == 2);
    const PairedDevice& b = devices->at(1);
    EXPECT_EQ(b.relayToken, QStringLiteral("relay-token-1"));
    ASSERT_TRUE(b.pairID);
    EXPECT_FALSE(QUuid::fromString(*b.pairID).isNull());
    EXPECT_EQ(*b.pairID, b.pairID->toUpper());
    EXPECT_EQ(relay.tokenRequests().front().body, R"({"pair_id":")" + b.pairID->toUtf8() + R"("})");
    EXPECT_TRUE(QTest::qWaitFor([&] { return manager->relayClient()->allTokensRegistered(); }, 5000));
    EXPECT_EQ(manager->relayClient()->trackedTokenCount(), 2);

    EXPECT_TRUE(logs.contains("Connection", "Relay issuance API key loaded (dGVzdC1p…)"));
    EXPECT_TRUE(logs.contains("Connection", "Relay registration: 2 paired device(s), 1 relay token(s)"));
    EXPECT_TRUE(logs.contains("Connection", "Issuing relay tokens for 1 paired device(s) missing tokens"));
    EXPECT_TRUE(logs.contains("Connection", "Relay token issued for device PHONE-B-…"));
    for (const QString& line : logs.lines())
        EXPECT_FALSE(line.contains(FakeRelay::kIssuanceKey) || line.contains(kPhoneToken)) << line.toStdString();

    // Stopping ends every registration and shows the host unregistered.
    manager->stop();
    EXPECT_FALSE(manager->isRelayRegistered());
    EXPECT_EQ(registered.count(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return relay.registration(0)->closed && relay.registration(1)->closed; }, 5000));
}

TEST_F(RelayBridgeTest, BridgedPhoneGoesThroughTheGateLikeADirectOne)
{
    startHost();
    auto phone = bridgedPhone();

    // Before an accepted handshake only the control channel answers.
    EXPECT_FALSE(createTerminal(*phone, QStringLiteral("early"), 300ms));
    EXPECT_EQ(handshake(*phone, QStringLiteral("STRANGER")), false);
    EXPECT_FALSE(createTerminal(*phone, QStringLiteral("early"), 300ms));

    EXPECT_EQ(handshake(*phone, kPhone), true);
    const auto created = createTerminal(*phone, QStringLiteral("relay-shell"));
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->success);
    phone->send(MessageChannel::terminal, TerminalType::input,
                TerminalInputPayload { QStringLiteral("relay-shell"), "echo through-the-$((40+2))-relay\n" });
    EXPECT_TRUE(awaitOutput(*phone, "through-the-42-relay"));

    // Every reply left the host as a text frame.
    const auto* registration = relay.openRegistration(kPhoneToken);
    ASSERT_TRUE(registration);
    ASSERT_FALSE(registration->fromHost.empty());
    for (const auto& frame : registration->fromHost)
        EXPECT_TRUE(frame.text);
}

TEST_F(RelayBridgeTest, BridgedPhonePairsAndGetsItsRelayToken)
{
    startHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isRelayRegistered(); }, 5000));
    pairing().generateCode();
    auto phone = bridgedPhone();
    const QString newPhone = QStringLiteral("PHONE-C-0000");
    phone->send(MessageChannel::control, ControlType::pairingRequest,
                PairingRequest { pairing().currentCode()->digits(), newPhone });
    const auto response = phone->awaitRecord<PairingResponse>(ControlType::pairingResponse);
    ASSERT_TRUE(response && response->success);
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { "certificate-c" });
    ASSERT_TRUE(phone->awaitRecord<PairingComplete>(ControlType::pairingComplete));

    // The new phone may use its terminal at once, and it is sent the relay token that the
    // host issued, stored and registered for it.
    EXPECT_TRUE(createTerminal(*phone, QStringLiteral("paired-shell")));
    const auto token = phone->awaitRecord<RelayTokenUpdate>(ControlType::relayToken, 10s);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->relayToken, QStringLiteral("relay-token-1"));
    EXPECT_EQ(trust.store->storedRelayToken(newPhone), token->relayToken);
    EXPECT_TRUE(relay.openRegistration(token->relayToken));
    for (const QString& id : (*host)->services().ptyManager().sessionIds(newPhone))
        (*host)->services().ptyManager().closeSession(id);
}

TEST_F(RelayBridgeTest, WithoutAKeyThereIsNoRelayAndTheHostRunsAnyway)
{
    struct Case {
        const char* name;
        RelayConfiguration configuration;
        const char* logged;
    };
    RelayConfiguration noKey = relay.configuration();
    noKey.issuanceApiKey.clear();
    RelayConfiguration plainHttp = relay.configuration();
    plainHttp.baseURL = QStringLiteral("http://127.0.0.1:1");
    const Case cases[] = {
        { "no key", noKey, "Relay issuance API key is empty — relay registration disabled" },
        { "plain HTTP", plainHttp, "Relay disabled: TOVAN_RELAY_URL must be a https:// URL" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        startHost(c.configuration);
        EXPECT_FALSE(manager->relayClient());
        EXPECT_TRUE(logs.contains("Connection", c.logged));
        EXPECT_FALSE(manager->isRelayRegistered());
        // A handshake from a phone without a token asks for none it could get.
        std::optional<QString> token = QStringLiteral("unset");
        pairing().issueRelayToken(kPhone, [&](std::optional<QString> t) { token = t; });
        EXPECT_FALSE(token);
        manager->stop();
    }
    EXPECT_EQ(relay.registrationCount(), 0u);
    EXPECT_TRUE(relay.tokenRequests().empty());
}

TEST_F(RelayBridgeTest, ConcurrentRequestsForOneDeviceShareOneToken)
{
    startHost();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager->isRelayRegistered(); }, 5000));
    const QString device = QStringLiteral("PHONE-D-0000");
    ASSERT_TRUE(trust.store->storeClientCertificate(device, "certificate-d"));
    std::vector<std::optional<QString>> answers;
    for (int i = 0; i < 2; ++i)
        pairing().issueRelayToken(device, [&](std::optional<QString> t) { answers.push_back(t); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 5000));
    EXPECT_EQ(answers[0], QStringLiteral("relay-token-1"));
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(relay.tokenRequests().size(), 1u);
    EXPECT_EQ(trust.store->storedRelayToken(device), answers[0]);

    // A device unpaired while its token was being issued keeps nothing and registers nothing.
    const QString leaving = QStringLiteral("PHONE-E-0000");
    ASSERT_TRUE(trust.store->storeClientCertificate(leaving, "certificate-e"));
    std::optional<std::optional<QString>> answer;
    pairing().issueRelayToken(leaving, [&](std::optional<QString> t) { answer = t; });
    ASSERT_TRUE(trust.store->removePairing(leaving));
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    EXPECT_FALSE(*answer);
    EXPECT_EQ(relay.issuedTokens().size(), 2);
    EXPECT_FALSE(relay.openRegistration(relay.issuedTokens().back(), 300ms));
}

} // namespace
