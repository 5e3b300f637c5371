#include "pairing/PairingManager.h"
#include "server/WebSocketServer.h"
#include "shared/ControlMessages.h"
#include "support/TestIdentity.h"
#include "support/TestPhoneClient.h"
#include "support/TestStores.h"

#include "support/LogCapture.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovan;
using test::TestPhoneClient;

namespace {

const QString kDevice = QStringLiteral("4E1F0C2A-PHONE");

// The host as it runs: the real pairing manager and stores behind the real server.
class PairingEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { startHost(); }

    // The manager and server of a host started on the stored trust. Wrong codes are tried
    // in a row here: short waits between them unless a test asks for others.
    void startHost(PairingGuessThrottle::Delays guessDelays = { 20ms, 160ms })
    {
        server.reset();
        manager = std::make_unique<PairingManager>(trust.store, QStringLiteral("localhost"), 8765);
        const auto& id = test::testIdentity();
        WebSocketServer::Collaborators collaborators;
        collaborators.pairingHandler = manager.get();
        collaborators.pairingStore = trust.store;
        WebSocketServer::Options options;
        options.pairingGuessDelays = guessDelays;
        server = std::make_unique<WebSocketServer>(id.identity, id.generated.certificateDER, collaborators, options);
        ASSERT_TRUE(server->start(0));
    }

    std::unique_ptr<TestPhoneClient> connectPhone()
    {
        auto phone = std::make_unique<TestPhoneClient>();
        EXPECT_TRUE(phone->connectTo(*server->port()));
        return phone;
    }

    static std::optional<bool> handshakeAccepted(TestPhoneClient& phone, const QString& clientID = kDevice)
    {
        phone.send(MessageChannel::control, ControlType::handshakeRequest,
                   HandshakeRequest { QStringLiteral("0.1.0"), clientID });
        const auto response = phone.awaitRecord<HandshakeResponse>(ControlType::handshakeResponse);
        return response ? std::optional<bool>(response->accepted) : std::nullopt;
    }

    static bool tryCode(TestPhoneClient& phone, const QString& code)
    {
        phone.send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { code, kDevice });
        const auto response = phone.awaitRecord<PairingResponse>(ControlType::pairingResponse);
        return response && response->success;
    }

    test::TestTrustStore trust;
    std::unique_ptr<PairingManager> manager;
    std::unique_ptr<WebSocketServer> server;
};

TEST_F(PairingEndToEndTest, PhoneWithTheCodeOnDisplayPairsAndIsRecognisedNextTime)
{
    manager->generateCode();
    auto phone = connectPhone();
    EXPECT_EQ(handshakeAccepted(*phone), false);
    ASSERT_TRUE(tryCode(*phone, manager->currentCode()->digits()));
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { "phone-certificate" });
    ASSERT_TRUE(phone->awaitRecord<PairingComplete>(ControlType::pairingComplete));
    EXPECT_TRUE(manager->justPaired());
    EXPECT_FALSE(manager->isPairing());
    EXPECT_EQ(manager->pairedDeviceIDs(), QStringList { kDevice });

    auto next = connectPhone();
    EXPECT_EQ(handshakeAccepted(*next), true);
    EXPECT_EQ(handshakeAccepted(*next, QStringLiteral("STRANGER")), false);
    const auto stored = trust.store->pairedDevices();
    ASSERT_TRUE(stored && stored->size() == 1);
    EXPECT_EQ(stored->front().certificateDER, QByteArray("phone-certificate"));

    // A restarted host knows the phone; an unknown one is still refused.
    next.reset();
    phone.reset();
    trust.reopen();
    startHost();
    manager->loadPairedDevices();
    EXPECT_EQ(manager->pairedDeviceIDs(), QStringList { kDevice });
    auto afterRestart = connectPhone();
    EXPECT_EQ(handshakeAccepted(*afterRestart), true);
    EXPECT_EQ(handshakeAccepted(*afterRestart, QStringLiteral("STRANGER")), false);
}

TEST_F(PairingEndToEndTest, GuessesAreLimitedPerCodeAcrossConnections)
{
    manager->generateCode();
    const QString right = manager->currentCode()->digits();
    const QString wrong = right == QStringLiteral("999999") ? QStringLiteral("888888") : QStringLiteral("999999");
    auto first = connectPhone();
    auto second = connectPhone();
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(tryCode(i % 2 ? *first : *second, wrong));
    EXPECT_TRUE(manager->codeRetired());
    EXPECT_FALSE(tryCode(*first, right));

    manager->generateCode();
    EXPECT_TRUE(tryCode(*second, manager->currentCode()->digits()));
}

// After a wrong code, the next attempt from the same place is answered only after a wait
// that doubles up to a bound; the retired code names where the guesses came from; a
// right code is still taken after the wait, and forgets it.
TEST_F(PairingEndToEndTest, WrongCodesSlowTheirPlaceDownAndTheRetiredCodeNamesIt)
{
    startHost({ 300ms, 1000ms });
    manager->generateCode();
    const QString right = manager->currentCode()->digits();
    const QString wrong = right == QStringLiteral("999999") ? QStringLiteral("888888") : QStringLiteral("999999");
    auto phone = connectPhone();
    test::LogCapture logs;
    // Each answer comes no sooner than the wait the wrong code before it earned (less the
    // time the answer before it took to arrive).
    const std::chrono::milliseconds waits[] = { 0ms, 300ms, 600ms, 1000ms, 1000ms };
    for (const auto wait : waits) {
        QElapsedTimer answered;
        answered.start();
        EXPECT_FALSE(tryCode(*phone, wrong));
        EXPECT_GE(answered.elapsed(), wait.count() - 50);
    }
    EXPECT_TRUE(manager->codeRetired());
    EXPECT_EQ(manager->guessingAddresses(), QStringList { QStringLiteral("127.0.0.1") });
    EXPECT_TRUE(logs.contains("Pairing", "5 wrong pairing codes from 127.0.0.1"))
        << logs.lines().join(u'\n').toStdString();

    // A new code, and the right one is taken once the wait is over.
    manager->generateCode();
    EXPECT_TRUE(manager->guessingAddresses().isEmpty());
    QElapsedTimer answered;
    answered.start();
    EXPECT_TRUE(tryCode(*phone, manager->currentCode()->digits()));
    EXPECT_GE(answered.elapsed(), 1000 - 50);
}

} // namespace
