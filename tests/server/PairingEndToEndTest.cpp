#include "pairing/PairingManager.h"
#include "server/WebSocketServer.h"
#include "shared/ControlMessages.h"
#include "support/TestIdentity.h"
#include "support/TestPhoneClient.h"
#include "support/TestStores.h"

#include "shared/WebSocketCodec.h"
#include "support/LogCapture.h"
#include "support/RawTlsPeer.h"
#include <QTest>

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

// Wrong codes never take the code away: after a few hundred of them (one in a million
// each) a new code is on display, and the right one pairs.
TEST_F(PairingEndToEndTest, WrongCodesReplaceTheCodeOnDisplayButNeverTakeItAway)
{
    manager = std::make_unique<PairingManager>(trust.store, QStringLiteral("localhost"), 8765,
                                               PairingManager::TrackEvent {}, PairingManager::Options { 4 });
    server->setPairingHandler(manager.get());
    manager->generateCode();
    const QString first = manager->currentCode()->digits();
    const QString wrong = first == QStringLiteral("999999") ? QStringLiteral("888888") : QStringLiteral("999999");
    auto guesser = connectPhone();
    test::LogCapture logs;
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(tryCode(*guesser, wrong));
    EXPECT_TRUE(manager->isOfferingCode());
    ASSERT_TRUE(manager->currentCode());
    EXPECT_NE(manager->currentCode()->digits(), first);
    EXPECT_EQ(manager->guessingAddresses(), QStringList { QStringLiteral("127.0.0.1") });
    EXPECT_TRUE(logs.contains("Pairing", "4 wrong pairing codes from 127.0.0.1"))
        << logs.lines().join(u'\n').toStdString();
    auto person = connectPhone();
    EXPECT_TRUE(tryCode(*person, manager->currentCode()->digits()));
}

// A person with the code on display pairs while strangers guess from 64 addresses as fast as
// the host answers them; the guessers are named.
TEST_F(PairingEndToEndTest, APersonPairsWhileSixtyFourAddressesGuess)
{
    startHost({});
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        manager->generateCode();
        const QString right = manager->currentCode()->digits();
        std::vector<std::unique_ptr<test::RawTlsPeer>> guessers;
        const QByteArray wrong = right == QStringLiteral("999999") ? "888888" : "999999";
        const QByteArray guess = websocket::clientFrame(
            websocket::Opcode::text,
            *MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::pairingRequest,
                                            PairingRequest { QString::fromLatin1(wrong), QStringLiteral("GUESSER") }));
        for (int i = 0; i < 64; ++i) {
            const std::string source = "127." + std::to_string(37 + attempt) + ".0." + std::to_string(i + 1);
            auto peer = test::RawTlsPeer::connect(*server->port(), test::RawTlsPeer::Version::tls13, 0, source.c_str());
            ASSERT_TRUE(peer);
            ASSERT_TRUE(peer->sendApplicationData(websocket::upgradeRequest("/", "127.0.0.1", websocket::newKey())));
            guessers.push_back(std::move(peer));
        }
        const auto keepGuessing = [&] {
            for (auto& peer : guessers) {
                const auto before = peer->applicationData().size();
                peer->readAvailable();
                // Another guess for every answer, and a few at once to begin with.
                if (before == 0 || peer->applicationData().size() > before)
                    for (int n = 0; n < 4; ++n)
                        peer->sendApplicationData(guess);
            }
        };
        for (int round = 0; round < 20; ++round) {
            keepGuessing();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        auto person = connectPhone();
        person->send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { right, kDevice });
        std::optional<PairingResponse> answer;
        QElapsedTimer waited;
        waited.start();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                keepGuessing();
                answer = person->awaitRecord<PairingResponse>(ControlType::pairingResponse, 0ms);
                return answer.has_value();
            },
            30000))
            << "no answer within 30 s";
        EXPECT_TRUE(answer->success) << "after " << waited.elapsed() << " ms";
        EXPECT_GE(manager->guessingAddresses().size(), 32) << manager->guessingAddresses().join(u' ').toStdString();
        std::printf("attempt %d: the right code was answered after %lld ms\n", attempt, waited.elapsed());
    }
}

} // namespace
