/*
 * Drives the server's control channel through a test phone: handshake, pairing, certificate
 * exchange, app ping and relay token delivery. A pairing runs as a request with the code, its
 * response, the certificate exchange and then the completion. The tests check it from both ends,
 * by the messages the phone receives and by what the fixture's store and handler recorded. Store
 * and handler outlive a single connection, so a device paired on one is known to the next. Where
 * the expected answer is silence, a ping usually follows, and its pong marks the point by which
 * the earlier message was handled.
 */
#include "server/WebSocketServer.h"
#include "shared/ControlMessages.h"
#include "shared/TerminalMessages.h"
#include "support/LogCapture.h"
#include "support/ServerTest.h"

#include <QTest>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

using namespace std::chrono_literals;
using namespace tovan;
using test::TestPhoneClient;

namespace {

// A record none of the control handlers can read.
struct Unrelated {
    QString unrelated;
    static constexpr auto wireFields() { return std::tuple { wire::field("unrelated", &Unrelated::unrelated) }; }
};

const QString kCode = test::ServerTest::kPairingCode;
// Not paired by the fixture, whose store starts with one certificate of another phone. A test that
// needs this device known pairs it or stores a certificate for it first.
const QString kDevice = QStringLiteral("PHONE-1234567890");

class ControlChannelTest : public test::ServerTest { };

TEST_F(ControlChannelTest, FirstContactPairsAndTheNextConnectionIsAccepted)
{
    // Set before pairing, so that the server has a token to send once the pairing completes.
    handler.relayToken = QStringLiteral("relay-token-abc");
    auto phone = connectPhone();
    const auto first = handshake(*phone, QStringLiteral("0.1.0"), kDevice);
    ASSERT_TRUE(first);
    // The version matches, so the refusal comes from the missing certificate alone. The connection
    // stays open and the pairing goes on over it.
    EXPECT_FALSE(first->accepted);
    EXPECT_EQ(first->version, QStringLiteral("0.1.0"));
    EXPECT_EQ(first->serverID, QStringLiteral("tovan-server"));

    phone->send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { kCode, kDevice });
    const auto pairing = phone->awaitRecord<PairingResponse>(ControlType::pairingResponse);
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(pairing->success);
    EXPECT_EQ(pairing->serverCertificateData, server->serverCertificateDER());
    EXPECT_FALSE(pairing->errorMessage);

    const QByteArray phoneCertificate("phone certificate DER");
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { phoneCertificate });
    const auto complete = phone->awaitRecord<PairingComplete>(ControlType::pairingComplete);
    ASSERT_TRUE(complete);
    // The length of a UUID in text form: 32 hexadecimal digits and four hyphens. The next check
    // fails if a letter among them is lower case.
    EXPECT_EQ(complete->sessionID.size(), 36);
    EXPECT_EQ(complete->sessionID, complete->sessionID.toUpper());
    // The token does not travel inside the completion; it follows as a message of its own.
    EXPECT_FALSE(complete->relayToken);
    const auto token = phone->awaitRecord<RelayTokenUpdate>(ControlType::relayToken);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->relayToken, QStringLiteral("relay-token-abc"));
    EXPECT_EQ(store->certificates().at(kDevice), phoneCertificate);
    EXPECT_EQ(handler.completed, std::vector<QString> { kDevice });

    // The paired phone has a relay token stored: its next handshake gets no new one.
    store->setRelayToken(kDevice, QStringLiteral("relay-token-abc"));
    // Drops the request made during pairing, so the last check counts only what the second
    // connection asks for.
    handler.tokenRequests.clear();
    auto again = connectPhone();
    const auto second = handshake(*again, QStringLiteral("0.1.0"), kDevice);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->accepted);
    // A token would be sent ahead of this ping's answer, so once the pong is here a wait of 0 ms
    // is enough to show that none came.
    again->send(MessageChannel::control, ControlType::appPing, AppPing { 1 });
    ASSERT_TRUE(again->awaitRecord<AppPong>(ControlType::appPong));
    EXPECT_FALSE(again->awaitMessage(ControlType::relayToken, 0ms));
    EXPECT_TRUE(handler.tokenRequests.empty());
}

TEST_F(ControlChannelTest, PairedPhoneWithoutRelayTokenGetsOneAfterTheResponse)
{
    // Written straight to the store, which makes the phone paired without a pairing run and leaves
    // it without a relay token.
    ASSERT_TRUE(store->storeClientCertificate(kDevice, "cert"));
    handler.relayToken = QStringLiteral("fresh-token");
    auto phone = connectPhone();
    const auto response = handshake(*phone, QStringLiteral("0.2"), kDevice);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->accepted);
    const auto token = phone->awaitRecord<RelayTokenUpdate>(ControlType::relayToken);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->relayToken, QStringLiteral("fresh-token"));
}

TEST_F(ControlChannelTest, HandshakeVersionAndClientIdentifierCases)
{
    struct Case {
        const char* name;
        QString version;
        std::optional<QString> clientID;
        bool accepted;
        // Whether the handshake gets as far as looking up the client. A version mismatch is
        // decided earlier and must not touch the store.
        bool storeAsked;
    };
    ASSERT_TRUE(store->storeClientCertificate(kDevice, "cert"));
    // Only the third row is accepted, which is why the loop as a whole leaves exactly one token
    // request.
    const Case cases[] = {
        { "incompatible major version", QStringLiteral("1.0"), kDevice, false, false },
        { "empty version", QString(), kDevice, false, false },
        { "compatible and paired", QStringLiteral("0.9.1"), kDevice, true, true },
        { "no client identifier", QStringLiteral("0.1.0"), std::nullopt, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One capture per case, so a rejection logged for an earlier row cannot satisfy a later
        // one.
        test::LogCapture logs;
        // The counter runs on through all rows, so a case is judged by whether it grew and not by
        // its value.
        const int lookupsBefore = store->lookups();
        auto phone = connectPhone();
        const auto response = handshake(*phone, c.version, c.clientID);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->accepted, c.accepted);
        // The response carries the server's own version, whatever the client sent.
        EXPECT_EQ(response->version, QStringLiteral("0.1.0"));
        EXPECT_EQ(store->lookups() > lookupsBefore, c.storeAsked);
        if (!c.storeAsked) {
            EXPECT_TRUE(logs.contains("WebSocket",
                                      QStringLiteral("Rejecting handshake: incompatible client version ") + c.version
                                          + QStringLiteral(" (server: 0.1.0)")));
        }
        // The connection stays usable either way.
        phone->send(MessageChannel::control, ControlType::appPing, AppPing { 3 });
        EXPECT_TRUE(phone->awaitRecord<AppPong>(ControlType::appPong));
    }
    // Only the paired phone without a stored token asked for one; no identifier never does.
    EXPECT_EQ(handler.tokenRequests, std::vector<QString> { kDevice });
}

TEST_F(ControlChannelTest, UnreadableStoreGetsNoAnswerUntilItReadsAgain)
{
    ASSERT_TRUE(store->storeClientCertificate(kDevice, "cert"));
    // With a token already stored, the accepted retry has no reason to ask for one.
    store->setRelayToken(kDevice, QStringLiteral("t"));
    store->setUnreadable(true);
    test::LogCapture logs;
    auto phone = connectPhone();
    // An unreadable store is not the same as an unpaired phone: answering with a refusal would
    // tell a paired phone that it is unknown. The wait is expected to run out, hence the short
    // limit.
    EXPECT_FALSE(handshake(*phone, QStringLiteral("0.1.0"), kDevice, 500ms));
    EXPECT_TRUE(logs.contains("WebSocket", "Handshake: pairing state of the client cannot be read"));

    store->setUnreadable(false);
    // Sent on the same connection, so the unanswered handshake must not have closed it or spoiled
    // its state.
    const auto retry = handshake(*phone, QStringLiteral("0.1.0"), kDevice);
    ASSERT_TRUE(retry);
    EXPECT_TRUE(retry->accepted);
}

TEST_F(ControlChannelTest, WrongCodesAreRefusedAndKeepAnEarlierValidCode)
{
    auto phone = connectPhone();
    phone->send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { kCode, kDevice });
    ASSERT_TRUE(phone->awaitRecord<PairingResponse>(ControlType::pairingResponse)->success);

    // Names another device as well as a wrong code, to show that a refused request does not
    // replace the device remembered from the accepted one.
    phone->send(MessageChannel::control, ControlType::pairingRequest,
                PairingRequest { QStringLiteral("000000"), QStringLiteral("OTHER") });
    const auto wrong = phone->awaitMessage(ControlType::pairingResponse);
    ASSERT_TRUE(wrong);
    // Only the two keys of a refusal travel.
    EXPECT_EQ(wrong->payload, QByteArray(R"({"success":false,"error_message":"Invalid pairing code"})"));

    // The exchange carries only the certificate. The server has to take the device from the last
    // accepted request, and the store checks below show which one it used.
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { "cert" });
    ASSERT_TRUE(phone->awaitRecord<PairingComplete>(ControlType::pairingComplete));
    EXPECT_TRUE(store->certificates().contains(kDevice));
    EXPECT_FALSE(store->certificates().contains(QStringLiteral("OTHER")));
}

TEST_F(ControlChannelTest, CertificateExchangeWithoutValidCodeStoresNothing)
{
    struct Case {
        const char* name;
        // The code tried before the exchange; absent means that the exchange is the first message
        // of the connection.
        std::optional<QString> codeFirst;
    };
    const Case cases[] = { { "no pairing request", std::nullopt }, { "wrong code first", QStringLiteral("654321") } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto phone = connectPhone();
        if (c.codeFirst) {
            phone->send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { *c.codeFirst, kDevice });
            ASSERT_FALSE(phone->awaitRecord<PairingResponse>(ControlType::pairingResponse)->success);
        }
        phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                    PairingCertificateExchange { "cert" });
        phone->send(MessageChannel::control, ControlType::appPing, AppPing { 8 });
        // The ping's answer proves the exchange was handled before it, silently.
        ASSERT_TRUE(phone->awaitRecord<AppPong>(ControlType::appPong));
        EXPECT_FALSE(phone->awaitMessage(ControlType::pairingComplete, 0ms));
        EXPECT_EQ(store->certificates().size(), 1u); // only the fixture's paired phone
        EXPECT_TRUE(handler.completed.empty());
    }
}

TEST_F(ControlChannelTest, UnreadableControlPayloadsAreIgnoredWithoutCounting)
{
    auto phone = connectPhone();
    // The record is well formed but has none of the fields these three handlers read.
    for (const auto type : { ControlType::pairingRequest, ControlType::handshakeRequest, ControlType::appPing })
        phone->send(MessageChannel::control, type, Unrelated { QStringLiteral("x") });
    // The largest sequence number must come back unchanged. Passed through a double,
    // 18446744073709551615 would turn into 18446744073709551616.
    phone->send(MessageChannel::control, ControlType::appPing, AppPing { std::numeric_limits<std::uint64_t>::max() });
    const auto pong = phone->awaitRecord<AppPong>(ControlType::appPong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->seq, std::numeric_limits<std::uint64_t>::max());
    // The pong has been taken out by the wait above, so an empty inbox means that none of the
    // three unreadable messages was answered.
    EXPECT_EQ(phone->inbox().size(), 0u);
}

// A pairing the store could not record is not announced: the phone hears nothing and
// pairs again, instead of believing it paired.
TEST_F(ControlChannelTest, PairingThatCannotBeStoredIsNotCompleted)
{
    auto phone = connectPhone();
    phone->send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { kCode, kDevice });
    ASSERT_TRUE(phone->awaitRecord<PairingResponse>(ControlType::pairingResponse)->success);
    // Switched only after the code was accepted, so that the failure falls on recording the
    // certificate and not on the request.
    store->setUnreadable(true);
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { QByteArrayLiteral("phone-cert") });
    phone->send(MessageChannel::control, ControlType::appPing, AppPing { 1 });
    ASSERT_TRUE(phone->awaitRecord<AppPong>(ControlType::appPong));
    // Waits a little beyond the pong, to catch a completion that would arrive late.
    EXPECT_FALSE(phone->awaitMessage(ControlType::pairingComplete, 200ms));
    EXPECT_TRUE(handler.completed.empty());
    EXPECT_FALSE(store->certificates().contains(kDevice));
}

// A phone that has just paired can work at once, on the same connection: what it sent
// while its pairing was being recorded is served after it, in order.
TEST_F(ControlChannelTest, PairingProvesTheConnection)
{
    auto phone = connectPhone();
    phone->send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { kCode, kDevice });
    ASSERT_TRUE(phone->awaitRecord<PairingResponse>(ControlType::pairingResponse)->success);
    phone->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                PairingCertificateExchange { QByteArrayLiteral("phone-cert") });
    // Sent without waiting for the completion, so it can reach the server while the pairing is
    // still being recorded.
    phone->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { QStringLiteral("none") });
    const auto complete = phone->awaitRecord<PairingComplete>(ControlType::pairingComplete);
    ASSERT_TRUE(complete);
    EXPECT_EQ(complete->sessionID, complete->sessionID.toUpper());
    const auto answer = phone->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse);
    ASSERT_TRUE(answer);
    // An error about the session, not about the connection: the terminal channel handled the
    // request and merely found no session called "none".
    EXPECT_EQ(answer->error, QStringLiteral("Session not found"));
}

} // namespace
