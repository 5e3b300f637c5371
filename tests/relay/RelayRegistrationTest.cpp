/*
 * Drives RelayClient's registrations against relays played on this machine and checks what the
 * host reports, logs and sends. The fixture holds a FakeRelay, a client built from its
 * configuration, the reconnect waits that the client asked for and the messages that came over
 * bridges. Tests usually register tokens, let the relay confirm, drop or refuse them, and run the
 * event loop until the client's state follows. Two tests put a TcpProxy in between to stop traffic
 * without closing the connection, and one uses ScriptedRelay to answer the upgrade with chosen
 * bytes. Registrations at the relay are numbered from zero in order of arrival, so a reconnect
 * shows up as the next index.
 */
#include "relay/RelayClient.h"
#include "shared/WebSocketCodec.h"
#include "support/FakeRelay.h"
#include "support/LogCapture.h"
#include "support/TcpProxy.h"
#include "support/TestPhoneClient.h"

#include <QSignalSpy>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace std::chrono_literals;
using namespace tovan;
using test::FakeRelay;
using Waits = std::vector<std::chrono::milliseconds>;

namespace {

// Both tokens are longer than what the log may show of them: the tests expect only the first eight
// characters, "token-A-", followed by an ellipsis.
const QString kTokenA = QStringLiteral("token-A-0123456789");
const QString kTokenB = QStringLiteral("token-B-0123456789");

// A relay that answers every registration request with bytes a test chose (given the
// request's key): what a broken or hostile relay may send, frames included.
class ScriptedRelay : public QObject {
public:
    using Answer = std::function<QByteArray(const QByteArray& key)>;

    ScriptedRelay(const test::TestCertificateAuthority& authority, Answer answer)
        : m_answer(std::move(answer))
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(authority.serverCertificate);
        tls.setPrivateKey(authority.serverKey);
        // The server asks the host for no certificate; the host still verifies the one set above.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        // One signal may stand for several waiting connections, so the loop takes them until none
        // is left. Each socket is the context of its own handler, which therefore ends with the
        // socket.
        connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                connect(socket, &QIODevice::readyRead, socket, [this, socket] { onRequest(socket); });
        });
        // Port 0 lets the system choose a free port, which url() reads back, so listening has to
        // come first.
        m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    QString url() const { return QStringLiteral("wss://127.0.0.1:%1").arg(m_server.serverPort()); }

private:
    // Collects a socket's bytes until the blank line that ends an HTTP request, then writes the
    // scripted answer once. TCP may deliver the request in pieces, so an incomplete one stays in
    // m_requests for the next call.
    void onRequest(QTcpSocket* socket)
    {
        QByteArray& request = m_requests[socket];
        request += socket->readAll();
        const qsizetype end = request.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray field = "Sec-WebSocket-Key: ";
        const qsizetype at = request.indexOf(field);
        // The value runs from behind the field name to the end of its line. A request without the
        // field gives an empty key, and the answer is still sent.
        const QByteArray key
            = at < 0 ? QByteArray() : request.mid(at + field.size(), request.indexOf("\r\n", at) - at - field.size());
        socket->write(m_answer(key));
        // The reference points into the map, so this empties the stored buffer and later bytes on
        // the socket start a new request.
        request.clear();
    }

    QSslServer m_server;
    Answer m_answer;
    std::map<QTcpSocket*, QByteArray> m_requests;
};

// Registrations with the relay played locally, over real TLS WebSockets.
class RelayRegistrationTest : public ::testing::Test {
protected:
    // Each test starts with a client on the default timings; a test that needs others calls
    // makeClient again, which replaces this one.
    void SetUp() override { makeClient(relay.configuration(waits)); }

    void makeClient(const RelayConfiguration& configuration)
    {
        auto created = RelayClient::create(configuration);
        ASSERT_TRUE(created) << created.error().toStdString();
        // The fixture's unique_ptr takes over the pointer that create returned, and any earlier
        // client is destroyed here.
        client.reset(*created);
        client->setOnBridgeMessage([this](const QByteArray& bytes, const TransportPtr& transport) {
            bridged.push_back({ bytes, transport });
        });
    }

    // Runs the event loop until the state matches or five seconds have passed. A timeout comes
    // back as false, so callers have to check the result.
    bool waitRegistered(bool registered)
    {
        return QTest::qWaitFor([&] { return client->isRegistered() == registered; }, 5000);
    }

    // Keeping the transport beside the bytes lets a test send on it after its bridge has ended.
    struct Bridged {
        QByteArray bytes;
        TransportPtr transport;
    };

    // Declared first and so destroyed last: the relay outlives the client connected to it.
    FakeRelay relay;
    // Shared with the configuration, and holds the reconnect delays in the order the client asked
    // for them.
    std::shared_ptr<Waits> waits = std::make_shared<Waits>();
    std::unique_ptr<RelayClient> client;
    std::vector<Bridged> bridged;
};

TEST_F(RelayRegistrationTest, NoTokensNoConnection)
{
    test::LogCapture logs;
    client->startRegistration({});
    EXPECT_FALSE(client->isRegistered());
    EXPECT_EQ(client->trackedTokenCount(), 0);
    // With nothing tracked the answer is false, although no token is left unconfirmed.
    EXPECT_FALSE(client->allTokensRegistered());
    EXPECT_TRUE(logs.contains("Relay", "No relay tokens — skipping relay registration (no paired devices)"));
    EXPECT_FALSE(relay.registration(0, 200ms));
}

TEST_F(RelayRegistrationTest, EachTokenRegistersUnderItsBearerUntilTheRelayConfirmsIt)
{
    // Confirmation is left to the test, so that a token being tracked and a token being confirmed
    // can be seen apart.
    relay.setAutoConfirm(false);
    QSignalSpy changes(client.get(), &RelayClient::isRegisteredChanged);
    client->startRegistration({ kTokenA, kTokenB });
    // Looked up by token, so the test does not depend on which of the two connections arrives
    // first.
    auto* a = relay.openRegistration(kTokenA);
    auto* b = relay.openRegistration(kTokenB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->path, QStringLiteral("/register"));
    EXPECT_EQ(a->authorization, "Bearer " + kTokenA.toUtf8());
    EXPECT_EQ(client->trackedTokenCount(), 2);
    EXPECT_EQ(client->registeredTokenCount(), 0);
    EXPECT_FALSE(client->isRegistered());

    relay.confirm(*a);
    // One confirmed token is enough for isRegistered; allTokensRegistered waits for the second.
    ASSERT_TRUE(waitRegistered(true));
    EXPECT_FALSE(client->allTokensRegistered());
    EXPECT_EQ(client->registeredTokenCount(), 1);

    relay.confirm(*b);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->allTokensRegistered(); }, 5000));
    EXPECT_EQ(client->registeredTokenCount(), 2);
    // The second confirmation leaves isRegistered at true, so it raises no further change.
    EXPECT_EQ(changes.count(), 1);

    // One more token is tracked unconfirmed beside the others; so is a token registered twice.
    client->registerAdditionalToken(QStringLiteral("token-C"));
    EXPECT_EQ(client->trackedTokenCount(), 3);
    EXPECT_FALSE(client->allTokensRegistered());
    client->registerAdditionalToken(kTokenA);
    // Registering token A again puts it back to unconfirmed: the count falls from two to one, and
    // token B alone keeps the client registered.
    EXPECT_EQ(client->registeredTokenCount(), 1);
    EXPECT_TRUE(client->isRegistered());
    // Indexes 0 and 1 are the first two tokens, 2 is token-C, and 3 is token A's new registration.
    ASSERT_TRUE(relay.registration(3));
}

TEST_F(RelayRegistrationTest, LostConnectionIsUnregisteredUntilConfirmedAgainWithGrowingWaits)
{
    client->startRegistration({ kTokenA });
    ASSERT_TRUE(waitRegistered(true));

    // The relay crashes and refuses the next eight registrations.
    test::LogCapture logs;
    // The refused attempts take indexes 1 to 8, so index 9 below is the first one the relay lets
    // stand.
    relay.rejectNextRegistrations(8);
    // Keeps the accepted attempt unconfirmed, to show that being connected again is not yet being
    // registered.
    relay.setAutoConfirm(false);
    relay.drop(*relay.registration(0));
    ASSERT_TRUE(waitRegistered(false));
    auto* back = relay.registration(9);
    ASSERT_TRUE(back);
    EXPECT_FALSE(client->isRegistered());
    // Nine waits: one after the drop and one after each of the eight refusals. They double from
    // one second, and where doubling would give 64 seconds the bound of 60 holds.
    EXPECT_EQ(*waits, (Waits { 1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 32000ms, 60000ms, 60000ms, 60000ms }));
    EXPECT_TRUE(logs.contains("Relay",
                              "Relay connection lost (token: token-A-…): The remote host closed the "
                              "connection — reconnecting in 1s"));
    EXPECT_TRUE(logs.contains("Relay",
                              "Relay connection lost (token: token-A-…): the relay closed the connection "
                              "(code 1008: not now) — reconnecting in 60s"));

    relay.confirm(*back);
    ASSERT_TRUE(waitRegistered(true));

    // Once confirmed, the next loss waits the shortest time again.
    relay.drop(*back);
    ASSERT_TRUE(relay.registration(10));
    // Without the reset on confirmation this would be another 60 seconds.
    EXPECT_EQ(waits->back(), 1000ms);
}

TEST_F(RelayRegistrationTest, ShutdownRequestMakesTheHostRegisterAgain)
{
    client->startRegistration({ kTokenA });
    ASSERT_TRUE(waitRegistered(true));
    test::LogCapture logs;
    auto* first = relay.registration(0);
    relay.requestShutdown(*first);
    auto* second = relay.registration(1);
    ASSERT_TRUE(second);
    // The host must also let go of the old connection, not just open a second one beside it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->closed; }, 5000));
    EXPECT_TRUE(logs.contains("Relay", "Relay requested shutdown — will reconnect"));
    EXPECT_EQ(second->token(), kTokenA);
    EXPECT_TRUE(waitRegistered(true));
}

TEST_F(RelayRegistrationTest, StopEndsEveryRegistration)
{
    QSignalSpy closedBridges(client.get(), &RelayClient::bridgeClosed);
    client->startRegistration({ kTokenA, kTokenB });
    ASSERT_TRUE(QTest::qWaitFor([&] { return client->allTokensRegistered(); }, 5000));
    test::TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(relay.phoneURL(kTokenA)));
    phone.sendText("hello");
    // A message that has arrived proves that the host has an open bridge, so stopping has one to
    // close.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !bridged.empty(); }, 5000));

    test::LogCapture logs;
    client->stopRegistration();
    // The count is one per token; the open bridge adds nothing to it.
    EXPECT_TRUE(logs.contains("Relay", "Stopping relay registration (2 active task(s))"));
    EXPECT_FALSE(client->isRegistered());
    EXPECT_EQ(client->trackedTokenCount(), 0);
    // Checked without running the event loop first, so the signal has to be raised within
    // stopRegistration itself.
    EXPECT_EQ(closedBridges.count(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return relay.registration(0)->closed && relay.registration(1)->closed; }, 5000));
    // Nothing comes back.
    EXPECT_FALSE(relay.registration(2, 300ms));
}

TEST_F(RelayRegistrationTest, BridgeCarriesPhoneMessagesBothWays)
{
    QSignalSpy closedBridges(client.get(), &RelayClient::bridgeClosed);
    client->startRegistration({ kTokenA });
    ASSERT_TRUE(waitRegistered(true));
    auto* registration = relay.registration(0);

    test::TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(relay.phoneURL(kTokenA)));
    // A phone's text that looks like the relay's own control messages is still the phone's.
    const QByteArray lookalike = R"({"type":"registered"})";
    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once.
    const QByteArray binary("\x00\x01\xfe", 3);
    phone.sendText(lookalike);
    phone.sendBinary(binary);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridged.size() == 2; }, 5000));
    EXPECT_EQ(bridged[0].bytes, lookalike);
    EXPECT_EQ(bridged[1].bytes, binary);
    const TransportPtr transport = bridged[0].transport;
    ASSERT_TRUE(transport);
    // Messages of one bridge share one transport, so a reply to either reaches the same phone.
    EXPECT_EQ(bridged[1].transport, transport);

    // Replies leave as text when they are UTF-8, as binary otherwise.
    const QByteArray reply = R"({"channel":"control","type":"app_pong"})";
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the pair is
    // not valid text.
    const QByteArray notUtf8("\xc3\x28", 2);
    transport->send(reply);
    transport->send(notUtf8);
    ASSERT_TRUE(QTest::qWaitFor([&] { return registration->fromHost.size() == 2; }, 5000));
    EXPECT_TRUE(registration->fromHost[0].text);
    EXPECT_EQ(registration->fromHost[0].bytes, reply);
    EXPECT_FALSE(registration->fromHost[1].text);
    EXPECT_EQ(registration->fromHost[1].bytes, notUtf8);
    EXPECT_TRUE(QTest::qWaitFor([&] { return phone.receivedCount() == 2; }, 5000));

    // The phone leaves: the bridge ends, its transport delivers nothing more, and the host
    // registers again.
    test::LogCapture logs;
    phone.close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closedBridges.count() == 1; }, 5000));
    // The signal's first argument is the connection id, which tells a listener which transport has
    // ended.
    EXPECT_EQ(closedBridges.front().front().toULongLong(), transport->connectionId());
    EXPECT_TRUE(logs.contains("Relay", "Bridge ended (client disconnected): "));
    auto* again = relay.registration(1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(waitRegistered(true));
    // By now the same token has a new registration. A late reply must neither queue up nor slip
    // into that one, where it could reach a different phone.
    transport->send(reply);
    EXPECT_EQ(transport->pendingBytes(), 0);
    EXPECT_EQ(registration->fromHost.size(), 2u);
    EXPECT_TRUE(again->fromHost.empty());
}

TEST_F(RelayRegistrationTest, RelayFramesOutsideABridge)
{
    client->startRegistration({ kTokenA });
    ASSERT_TRUE(waitRegistered(true));
    auto* registration = relay.registration(0);
    test::LogCapture logs;
    // A binary frame before any "connected" is still a phone's message; unknown control
    // messages and text that is not one are passed over.
    relay.sendToHost(*registration, R"({"type":"maintenance"})", true);
    relay.sendToHost(*registration, "not json", true);
    relay.sendToHost(*registration, "binary", false);
    // Frames arrive in order and the binary one was sent last, so a count of one shows that the
    // two text frames before it were not delivered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridged.size() == 1; }, 5000));
    EXPECT_EQ(bridged[0].bytes, "binary");
    EXPECT_TRUE(client->isRegistered());
    EXPECT_EQ(relay.registrationCount(), 1u);

    // In bridge mode the relay's shutdown request still reaches the host.
    relay.sendToHost(*registration, R"({"type":"connected"})", true);
    relay.requestShutdown(*registration);
    ASSERT_TRUE(relay.registration(1));
    // Neither "connected" nor the shutdown request was handed on as a phone's message.
    EXPECT_EQ(bridged.size(), 1u);
}

TEST_F(RelayRegistrationTest, RelayThatFallsSilentIsLeftAndRegisteredAgain)
{
    // The proxy can stop the traffic while both sockets stay open, which closing the relay's side
    // could not imitate.
    test::TcpProxy proxy(relay.registrationPort());
    RelayConfiguration configuration = relay.configuration(waits);
    configuration.webSocketURL = QStringLiteral("wss://127.0.0.1:%1").arg(proxy.port());
    configuration.timings.pingInterval = 50ms;
    // Six ping intervals fit into this time, so a single late pong does not end the connection.
    configuration.timings.silenceTimeout = 300ms;
    makeClient(configuration);
    client->startRegistration({ kTokenA });
    ASSERT_TRUE(waitRegistered(true));

    // Pongs stop arriving, like everything else from a relay whose network went away.
    test::LogCapture logs;
    proxy.freeze();
    ASSERT_TRUE(waitRegistered(false));
    EXPECT_TRUE(
        logs.contains("Relay", "Relay connection lost (token: token-A-…): nothing heard from the relay for 0.3s"));
    // The missed pong is logged on its own, after the 50 ms interval; the reason given for leaving
    // is the longer silence.
    EXPECT_TRUE(logs.contains("Relay", "Relay ping failed: no pong within 0.05s"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return relay.registration(0)->closed; }, 5000));
}

TEST_F(RelayRegistrationTest, RelayThatStopsReadingHoldsOutputBackThenIsLeft)
{
    test::TcpProxy proxy(relay.registrationPort());
    RelayConfiguration configuration = relay.configuration(waits);
    configuration.webSocketURL = QStringLiteral("wss://127.0.0.1:%1").arg(proxy.port());
    configuration.timings.drainTimeout = 300ms;
    makeClient(configuration);
    QSignalSpy closedBridges(client.get(), &RelayClient::bridgeClosed);
    client->startRegistration({ kTokenA });
    ASSERT_TRUE(waitRegistered(true));
    // A binary frame counts as a phone's message even without "connected", so this yields a
    // transport with no phone involved.
    relay.sendToHost(*relay.registration(0), "from a phone", false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bridged.size() == 1; }, 5000));
    const TransportPtr transport = bridged.front().transport;

    // The relay stops taking the host's output: what is sent waits (so a terminal slows
    // its shell down) until the connection is given up.
    test::LogCapture logs;
    // Here the host sits on the proxy's phone side, so this stops what the host sends towards the
    // relay.
    proxy.freezeFromPhone();
    // Twelve chunks of 1 MiB: the check below needs more output than the socket buffers on the way
    // take up.
    const QByteArray chunk(1 << 20, 'x');
    for (int i = 0; i < 12; ++i)
        transport->send(chunk);
    bool heldBack = true;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Looked at on each poll, but only while registered, because giving up the connection
            // empties the queue. One poll that finds nothing pending leaves heldBack false for
            // good.
            if (client->isRegistered())
                heldBack = heldBack && transport->pendingBytes() > 0;
            return !client->isRegistered();
        },
        5000));
    EXPECT_TRUE(heldBack);
    EXPECT_EQ(closedBridges.count(), 1);
    EXPECT_EQ(transport->pendingBytes(), 0);
    EXPECT_TRUE(logs.contains("Relay",
                              "Relay connection lost (token: token-A-…): output to the relay has not "
                              "drained for 0.3s"));
}

TEST_F(RelayRegistrationTest, BrokenRelayAnswersAreLoggedAsWhyTheHostReconnects)
{
    // Builds an answer that completes the handshake correctly for the key it is given, so that the
    // client goes on to read the frames behind it. The frames are copied into the returned
    // function, which outlives this call.
    const auto upgraded = [](const QByteArray& frames) {
        return [frames](const QByteArray& key) {
            return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: "
                + websocket::acceptFor(key) + "\r\n\r\n" + frames;
        };
    };
    struct Case {
        const char* name;
        ScriptedRelay::Answer answer;
        const char* description;
    };
    // The frames are written out as bytes. In the close frame, 0x88 is the final close opcode, 5
    // the payload length and 0x03E9 the code 1001, followed by the reason. The reason is a
    // separate literal because its "b" would otherwise be read as another hex digit of \xe9.
    const Case cases[] = {
        { "registration refused",
          [](const QByteArray&) { return QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"); },
          "the upgrade was refused (HTTP 401)" },
        { "wrong accept",
          [](const QByteArray&) {
              // A fixed accept value cannot match, since the client makes a new key for each
              // handshake.
              return QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
          },
          "the upgrade response does not complete the handshake" },
        { "reserved bits", upgraded(QByteArray("\xc1\x01x", 3)),
          "the relay broke the WebSocket protocol (code 1002: reserved bits set)" },
        { "text that is not UTF-8", upgraded(QByteArray("\x81\x02\xc3\x28", 4)),
          "the relay broke the WebSocket protocol (code 1007: a text message that is not UTF-8)" },
        { "close frame",
          upgraded(QByteArray("\x88\x05\x03\xe9"
                              "bye",
                              7)),
          "the relay closed the connection (code 1001: bye)" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Uses the authority that the configuration already trusts, so TLS succeeds and the
        // failure comes from the scripted answer.
        ScriptedRelay scripted(relay.authority(), c.answer);
        RelayConfiguration configuration = relay.configuration(waits);
        configuration.webSocketURL = scripted.url();
        makeClient(configuration);
        test::LogCapture logs;
        client->startRegistration({ kTokenA });
        // Each case has a new client, so its first loss is followed by the shortest wait.
        const QString line = QStringLiteral("Relay connection lost (token: token-A-…): ") + QLatin1String(c.description)
            + QStringLiteral(" — reconnecting in 1s");
        EXPECT_TRUE(QTest::qWaitFor([&] { return logs.contains("Relay", line); }, 5000));
        EXPECT_FALSE(client->isRegistered());
        // The client lives on in the fixture, so it has to stop before the scripted relay goes
        // away at the end of this pass.
        client->stopRegistration();
    }
}

} // namespace
