/*
 * Runs a WebSocketServer in the test process and checks it from outside, over loopback sockets.
 * Most tests call startServer, attach a phone with connectPhone, send messages and wait for a pong
 * or a disconnect; pingAnswered is the usual proof that a connection still works. Other tests hand
 * messages straight to handleMessage with a recording transport, drive the openssl command line
 * tool, or build a server that is expected not to start. Client and server share one thread, so
 * waiting has to keep the event loop running, which is why QTest::qWaitFor appears where a
 * blocking wait would stall the server.
 */
#include "server/WebSocketServer.h"
#include "shared/ControlMessages.h"
#include "support/LogCapture.h"
#include "support/RecordingTransport.h"
#include "support/TestIdentity.h"
#include "support/TestPhoneClient.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace tovan;
using tovan::test::TestPhoneClient;

namespace {

class WebSocketServerTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests read the real one from server->port(). A
    // failing ASSERT leaves only this helper, and using ASSERT here requires the void return type.
    void startServer(WebSocketServer::Options options = {})
    {
        const auto& id = test::testIdentity();
        server = std::make_unique<WebSocketServer>(id.identity, id.generated.certificateDER,
                                                   WebSocketServer::Collaborators {}, options);
        const auto started = server->start(0);
        ASSERT_TRUE(started) << started.error().toStdString();
        ASSERT_TRUE(server->isListening());
        ASSERT_TRUE(server->port());
    }

    // Waits until the server has counted a connection, not merely until the client side is up. The
    // condition is a count above zero, so with an earlier phone still counted it holds at once; a
    // test that needs two phones registered must wait for the count of 2 itself.
    std::unique_ptr<TestPhoneClient> connectPhone()
    {
        auto phone = std::make_unique<TestPhoneClient>();
        EXPECT_TRUE(phone->connectTo(*server->port()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() > 0; }, 5000));
        return phone;
    }

    // False covers both a missing pong and one with another seq. Using a fresh seq per call keeps
    // a late answer to an earlier ping from passing as the new one.
    static bool pingAnswered(TestPhoneClient& phone, std::uint64_t seq)
    {
        phone.send(MessageChannel::control, ControlType::appPing, AppPing { seq });
        const auto pong = phone.awaitRecord<AppPong>(ControlType::appPong);
        return pong && pong->seq == seq;
    }

    std::unique_ptr<WebSocketServer> server;
};

using test::RecordingTransport;

TEST_F(WebSocketServerTest, AnswersPingOverTlsForTextAndBinaryMessages)
{
    startServer();
    auto phone = connectPhone();
    // 18446744073709551615 has no exact double representation, so a codec that routed the number
    // through floating point would return a different seq.
    const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(pingAnswered(*phone, largest));

    // The opcode is not examined: a binary message carrying an envelope is handled alike.
    phone->sendBinary(*MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPing, AppPing { 7 }));
    const auto pong = phone->awaitRecord<AppPong>(ControlType::appPong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->seq, 7u);
}

// What a TLS client from outside gets: TLS 1.2 or 1.3, and in 1.2 only forward-secret
// AEAD ciphers.
TEST_F(WebSocketServerTest, OnlyModernTlsIsSpoken)
{
    startServer();
    struct Case {
        const char* name;
        QStringList options;
        bool connects;
    };
    // Each row pins one protocol version so the client cannot settle on another. The refused rows
    // offer only what the server must reject, and @SECLEVEL=0 relaxes the client's own policy so
    // that the refusal comes from the server.
    const Case cases[] = {
        { "TLS 1.3", { QStringLiteral("-tls1_3") }, true },
        { "TLS 1.2", { QStringLiteral("-tls1_2") }, true },
        { "TLS 1.1",
          { QStringLiteral("-tls1_1"), QStringLiteral("-cipher"), QStringLiteral("DEFAULT:@SECLEVEL=0") },
          false },
        { "TLS 1.2 with CBC",
          { QStringLiteral("-tls1_2"), QStringLiteral("-cipher"),
            QStringLiteral("ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:@SECLEVEL=0") },
          false },
        { "TLS 1.2 without forward secrecy",
          { QStringLiteral("-tls1_2"), QStringLiteral("-cipher"), QStringLiteral("AES128-GCM-SHA256:AES256-SHA") },
          false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess client;
        // End of input on stdin makes s_client quit after the handshake; with an open stdin it
        // would stay connected until the 10 second wait ran out.
        client.setStandardInputFile(QProcess::nullDevice());
        client.start(QStringLiteral("openssl"),
                     QStringList { QStringLiteral("s_client"), QStringLiteral("-brief"), QStringLiteral("-connect"),
                                   QStringLiteral("127.0.0.1:%1").arg(*server->port()) }
                         + c.options);
        ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 10000));
        // Joining both streams makes the check independent of which one carries the -brief
        // summary.
        const QByteArray output = client.readAllStandardOutput() + client.readAllStandardError();
        EXPECT_EQ(output.contains("CONNECTION ESTABLISHED"), c.connects) << output.toStdString();
    }
}

TEST_F(WebSocketServerTest, RepliesKeepArrivalOrder)
{
    startServer();
    auto phone = connectPhone();
    // All 50 pings go out before the first pong is read, so several can be pending at once and a
    // reordering would show up as a wrong seq below.
    for (std::uint64_t seq = 1; seq <= 50; ++seq)
        phone->send(MessageChannel::control, ControlType::appPing, AppPing { seq });
    for (std::uint64_t seq = 1; seq <= 50; ++seq) {
        const auto pong = phone->awaitRecord<AppPong>(ControlType::appPong);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->seq, seq);
    }
}

TEST_F(WebSocketServerTest, ConsecutiveDecodeFailuresCloseOnlyAtThree)
{
    struct Case {
        const char* name;
        int badEnvelopes;
        bool staysOpen;
    };
    const Case cases[] = { { "two bad then good", 2, true }, { "three bad", 3, false } };
    startServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case ties the log line checked below to this case's connection.
        test::LogCapture logs;
        auto phone = connectPhone();
        // This envelope is well-formed JSON and still counts as a decode failure, just like the
        // plain garbage further down.
        for (int i = 0; i < c.badEnvelopes; ++i)
            phone->sendText(R"({"channel":"shell","type":"x","payload":""})");
        if (c.staysOpen) {
            // The good message resets the count. This case sends four failures in all, two before
            // this ping and two after, but never three in a row.
            EXPECT_TRUE(pingAnswered(*phone, 1));
            // The count restarted: two more failures still do not close it.
            phone->sendText("not json");
            phone->sendText("{}");
            EXPECT_TRUE(pingAnswered(*phone, 2));
        } else {
            EXPECT_TRUE(phone->waitForDisconnected());
            EXPECT_TRUE(logs.contains("WebSocket",
                                      "Closing transport after 3 consecutive decode failures (likely schema drift)"));
            // The phone can see the close before the server has updated its count, so the count is
            // polled as well.
            EXPECT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 5000));
        }
    }
}

TEST_F(WebSocketServerTest, UnknownTypesAndUnreadablePayloadsAreNotDecodeFailures)
{
    startServer();
    auto phone = connectPhone();
    // Each round sends an unknown type and then a ping whose payload has the wrong shape. Their
    // envelopes decode, so six such messages in a row, twice the closing limit, leave the
    // connection open.
    for (int i = 0; i < 3; ++i) {
        phone->send(MessageChannel::control, "no_such_type", AppPing { 1 });
        phone->sendText(*MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPing,
                                                        HandshakeRequest { QStringLiteral("0.1.0"), std::nullopt }));
    }
    EXPECT_TRUE(pingAnswered(*phone, 3));
    EXPECT_TRUE(phone->isConnected());
}

TEST_F(WebSocketServerTest, RelayStyleTransportIsNeverClosedAndKeepsCounting)
{
    startServer();
    auto relay = std::make_shared<RecordingTransport>();
    // Seven failures are more than twice the limit that closes a phone's connection, yet the ping
    // after them is still answered. Calling handleMessage directly needs no socket.
    for (int i = 0; i < 7; ++i)
        server->handleMessage("garbage", relay);
    server->handleMessage(*MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPing, AppPing { 9 }),
                          relay);
    // Exactly one sent message also shows that the garbage drew no replies.
    ASSERT_EQ(relay->sent.size(), 1u);
    const auto reply = MessageEncoding::decodeWrapped(relay->sent.front());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, QStringLiteral("app_pong"));
    EXPECT_EQ(MessageEncoding::decode<AppPong>(reply->payload)->seq, 9u);
}

TEST_F(WebSocketServerTest, EmptyMessageClosesTheConnection)
{
    startServer();
    auto phone = connectPhone();
    // A single empty message is enough; the tolerance for three decode failures does not apply to
    // it.
    phone->sendText(QByteArray());
    EXPECT_TRUE(phone->waitForDisconnected());
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 5000));
}

TEST_F(WebSocketServerTest, OversizedMessageClosesTheConnection)
{
    startServer();
    auto phone = connectPhone();
    EXPECT_TRUE(pingAnswered(*phone, 1));
    // One byte over the default limit. The answered ping shows the connection worked before, and
    // that answering a ping does not lift this limit.
    phone->sendBinary(QByteArray(qsizetype(ConnectionLimits().maxUnacceptedMessageSize) + 1, 'x'));
    EXPECT_TRUE(phone->waitForDisconnected());
}

TEST_F(WebSocketServerTest, StartTwiceKeepsOneListener)
{
    startServer();
    const auto port = server->port();
    // Attached after the first start, so the expected zero signals concern the second start alone.
    QSignalSpy listening(server.get(), &WebSocketServer::isListeningChanged);
    EXPECT_TRUE(server->start(0));
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(listening.count(), 0);
    // Relies on the listener being a direct child of the server object.
    EXPECT_EQ(server->findChildren<QTcpServer*>(Qt::FindDirectChildrenOnly).size(), 1);
}

TEST_F(WebSocketServerTest, StartFailsWhenThePortIsTaken)
{
    QTcpServer occupant;
    // Holds a system-chosen port on all interfaces for the whole test, so the server's bind to the
    // same number has to fail.
    ASSERT_TRUE(occupant.listen(QHostAddress::Any, 0));
    const auto& id = test::testIdentity();
    WebSocketServer second(id.identity, id.generated.certificateDER);
    EXPECT_FALSE(second.start(occupant.serverPort()));
    EXPECT_FALSE(second.isListening());
    EXPECT_FALSE(second.port());
}

TEST_F(WebSocketServerTest, StartFailsWithoutUsableIdentity)
{
    const TlsIdentity none;
    WebSocketServer noIdentity(none, QByteArray());
    // Port 0 rules out a port conflict, leaving the empty identity as the cause of the failure.
    const auto started = noIdentity.start(0);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), QStringLiteral("TLS identity not usable"));
    EXPECT_FALSE(noIdentity.isListening());
}

TEST_F(WebSocketServerTest, StopResetsPropertiesAndCancelsConnections)
{
    startServer();
    auto first = connectPhone();
    auto second = connectPhone();
    // connectPhone may return for the second phone while only the first is counted, so both are
    // awaited before the spies are attached.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 2; }, 5000));
    QSignalSpy listening(server.get(), &WebSocketServer::isListeningChanged);
    QSignalSpy port(server.get(), &WebSocketServer::portChanged);
    QSignalSpy count(server.get(), &WebSocketServer::connectedCountChanged);

    // The server's own properties are checked right after stop() without running the event loop,
    // so they must be reset before it returns. The phones learn of the close later and are waited
    // for.
    server->stop();
    EXPECT_FALSE(server->isListening());
    EXPECT_FALSE(server->port());
    EXPECT_EQ(server->portNumber(), 0);
    EXPECT_EQ(server->connectedCount(), 0);
    EXPECT_EQ(listening.count(), 1);
    EXPECT_EQ(port.count(), 1);
    // Going from 2 to 0 may be signalled in one step or once per connection; both are accepted.
    EXPECT_GE(count.count(), 1);
    EXPECT_TRUE(first->waitForDisconnected());
    EXPECT_TRUE(second->waitForDisconnected());

    // A stopped server can listen again.
    ASSERT_TRUE(server->start(0));
    auto third = connectPhone();
    EXPECT_TRUE(pingAnswered(*third, 5));
}

TEST_F(WebSocketServerTest, SilentTcpClientIsDroppedAtTheHandshakeTimeout)
{
    // Long enough for a well-behaved phone to finish TLS and the upgrade on a busy machine.
    WebSocketServer::Options options;
    options.handshakeTimeout = 1s;
    startServer(options);
    test::LogCapture logs;
    QTcpSocket silent;
    // Completes the TCP connection but sends no TLS bytes, so the handshake cannot progress and
    // only the timeout ends it.
    silent.connectToHost(QHostAddress::LocalHost, *server->port());
    ASSERT_TRUE(silent.waitForConnected(5000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return silent.state() == QAbstractSocket::UnconnectedState; }, 5000));
    EXPECT_TRUE(logs.contains("WebSocket", "Handshake timeout — connection not ready after 1.000000s"));
    EXPECT_EQ(server->connectedCount(), 0);

    // A client that completes the upgrade in time is not affected by the timer.
    auto phone = connectPhone();
    // Waits for a disconnect that must not come: running out the 2 seconds, twice the handshake
    // timeout, is the passing result.
    EXPECT_FALSE(QTest::qWaitFor([&] { return !phone->isConnected(); }, 2 * 1000));
    EXPECT_TRUE(pingAnswered(*phone, 1));
}

} // namespace
