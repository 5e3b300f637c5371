#include "PortRecorder.h"
#include "portproxy/PortProxy.h"
#include "support/LocalServers.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tovan {
namespace {

using test::LocalTcpServer;
using test::LocalWebSocketServer;

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31) ^ (i >> 9));
    return bytes;
}

// WebSocket and TCP streams from PortProxy to real servers on 127.0.0.1, relayed to an
// in-process phone.
class StreamForwardingTest : public ::testing::Test {
protected:
    StreamForwardingTest()
    {
        PortProxy::Options options;
        options.webSocket.closeTimeout = 2s;
        proxy = std::make_unique<PortProxy>(options);
    }

    void connectTcp(const QString& streamId, std::int64_t port, const TransportPtr& transport = nullptr)
    {
        proxy->handleTcpConnect({ streamId, port }, transport ? transport : phone);
    }

    void openWebSocket(const QString& streamId, std::int64_t port, HeaderMap headers = {},
                       const QString& path = QStringLiteral("/live"), const TransportPtr& transport = nullptr)
    {
        proxy->handleStreamOpen({ streamId, port, path, std::move(headers) }, transport ? transport : phone);
    }

    LocalTcpServer tcpServer;
    LocalWebSocketServer wsServer;
    std::shared_ptr<test::PortRecorder> phone = std::make_shared<test::PortRecorder>();
    std::unique_ptr<PortProxy> proxy;
};

TEST_F(StreamForwardingTest, TcpBytesFlowBothWaysAndThePeersCloseEndsTheStream)
{
    const QString id = QStringLiteral("tcp-1");
    connectTcp(id, tcpServer.port());
    // Sent before the connection is up: it waits for it.
    proxy->handleTcpData({ id, QByteArray("hello\0server", 12) });
    auto* local = tcpServer.client(0);
    ASSERT_TRUE(local);
    ASSERT_TRUE(QTest::qWaitFor([&] { return local->received.size() == 12; }, 5000));
    EXPECT_EQ(local->received, QByteArray("hello\0server", 12));

    const QByteArray payload = pattern(100000);
    local->socket->write(payload);
    local->socket->disconnectFromHost();
    const auto closes = phone->await<PortTcpClose>(PortType::tcpClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].streamId, id);
    EXPECT_FALSE(closes[0].error);

    const auto chunks = phone->records<PortTcpData>(PortType::tcpData);
    EXPECT_GE(chunks.size(), 2u);
    for (const auto& chunk : chunks)
        EXPECT_LE(chunk.data.size(), 65536);
    EXPECT_EQ(phone->data<PortTcpData>(PortType::tcpData, id), payload);
    EXPECT_EQ(phone->messages.back().type, QLatin1String("port_tcp_close"));
    EXPECT_EQ(proxy->tcpStreamCount(), 0);

    // The stream is gone: later data and closes are dropped without a word.
    const auto before = phone->messages.size();
    proxy->handleTcpData({ id, "late" });
    proxy->handleTcpClose({ id, std::nullopt });
    EXPECT_EQ(phone->messages.size(), before);
}

TEST_F(StreamForwardingTest, TcpStreamsThatCannotOpenAreClosedWithTheReason)
{
    struct Case {
        std::int64_t port;
        QString error;
    };
    const Case cases[] = { { 0, QStringLiteral("Invalid port") },
                           { 70000, QStringLiteral("Invalid port") },
                           { test::unusedLocalPort(), QStringLiteral("Connection refused") } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const QString id = QStringLiteral("tcp-%1").arg(c.port);
        connectTcp(id, c.port);
        const auto closes = phone->await<PortTcpClose>(PortType::tcpClose, 1);
        ASSERT_FALSE(closes.empty());
        EXPECT_EQ(closes.back().streamId, id);
        EXPECT_EQ(closes.back().error, c.error);
        phone->messages.clear();
    }
    EXPECT_EQ(proxy->tcpStreamCount(), 0);
    EXPECT_EQ(tcpServer.clientCount(), 0u);
}

TEST_F(StreamForwardingTest, PhoneCloseEndsTheLocalConnectionWithoutReply)
{
    connectTcp(QStringLiteral("t"), tcpServer.port());
    openWebSocket(QStringLiteral("w"), wsServer.port());
    auto* tcp = tcpServer.client(0);
    auto* ws = wsServer.client(0);
    ASSERT_TRUE(tcp && ws);

    // Identifiers nobody opened change nothing.
    proxy->handleTcpData({ QStringLiteral("w"), "x" });
    proxy->handleStreamData({ QStringLiteral("t"), "x" });
    proxy->handleTcpClose({ QStringLiteral("unknown"), std::nullopt });
    proxy->handleStreamClose({ QStringLiteral("unknown"), std::nullopt });
    EXPECT_EQ(proxy->tcpStreamCount(), 1);
    EXPECT_EQ(proxy->webSocketStreamCount(), 1);

    proxy->handleTcpClose({ QStringLiteral("t"), std::nullopt });
    // Whatever code the phone names, the local server sees a normal closure.
    proxy->handleStreamClose({ QStringLiteral("w"), 4000 });
    EXPECT_TRUE(QTest::qWaitFor([&] { return tcp->disconnected && ws->disconnected; }, 5000));
    EXPECT_EQ(ws->closeCode, QWebSocketProtocol::CloseCodeNormal);
    EXPECT_EQ(proxy->tcpStreamCount(), 0);
    EXPECT_EQ(proxy->webSocketStreamCount(), 0);
    EXPECT_TRUE(phone->messages.empty());
    EXPECT_EQ(phone->unreadable, 0);
}

TEST_F(StreamForwardingTest, WebSocketMessagesFlowBothWaysAsBytes)
{
    const QString id = QStringLiteral("ws-1");
    openWebSocket(id, wsServer.port(),
                  { { QStringLiteral("X-Dev-Token"), QStringLiteral("abc") },
                    { QStringLiteral("Origin"), QStringLiteral("http://localhost:5173") } },
                  QStringLiteral("/hmr?token=1"));
    // Sent while the upgrade is under way: delivered once it is done.
    proxy->handleStreamData({ id, QByteArray("early\x00\xff", 7) });
    auto* local = wsServer.client(0);
    ASSERT_TRUE(local);
    const QNetworkRequest upgrade = local->socket->request();
    EXPECT_EQ(upgrade.url().path(), QStringLiteral("/hmr"));
    EXPECT_EQ(upgrade.url().query(), QStringLiteral("token=1"));
    EXPECT_EQ(upgrade.rawHeader("X-Dev-Token"), "abc");
    EXPECT_EQ(local->socket->origin(), QStringLiteral("http://localhost:5173"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return local->received.size() == 1; }, 5000));
    EXPECT_EQ(local->received[0], QByteArray("early\x00\xff", 7));

    proxy->handleStreamData({ id, "second" });
    ASSERT_TRUE(QTest::qWaitFor([&] { return local->received.size() == 2; }, 5000));
    EXPECT_EQ(local->received[1], "second");

    // Text arrives as its UTF-8 bytes; a message larger than one frame arrives whole.
    local->socket->sendTextMessage(QStringLiteral("hi"));
    const QByteArray large = pattern(1536 * 1024);
    local->socket->sendBinaryMessage(large);
    const auto data = phone->await<PortStreamData>(PortType::streamData, 2);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].streamId, id);
    EXPECT_EQ(data[0].data, "hi");
    EXPECT_EQ(data[1].data, large);
    EXPECT_TRUE(phone->records<PortStreamClose>(PortType::streamClose).empty());
}

TEST_F(StreamForwardingTest, LocalCloseTellsThePhoneWithoutACode)
{
    openWebSocket(QStringLiteral("w"), wsServer.port());
    auto* local = wsServer.client(0);
    ASSERT_TRUE(local);
    local->socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("restarting"));
    const auto closes = phone->await<PortStreamClose>(PortType::streamClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].streamId, QStringLiteral("w"));
    EXPECT_FALSE(closes[0].code);
    EXPECT_EQ(proxy->webSocketStreamCount(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return local->disconnected; }, 5000));
}

// A local server's message is held whole before it goes out: one past the cap closes the
// stream with 1009 (message too big) on both sides; one at the cap passes.
TEST_F(StreamForwardingTest, LocalWebSocketMessagesPastTheCapCloseTheStream)
{
    PortProxy::Options options;
    options.webSocket.maxMessageSize = 1024 * 1024;
    proxy = std::make_unique<PortProxy>(options);
    openWebSocket(QStringLiteral("big"), wsServer.port());
    auto* local = wsServer.client(0);
    ASSERT_TRUE(local);
    const QByteArray atCap = pattern(1024 * 1024);
    local->socket->sendBinaryMessage(atCap);
    const auto data = phone->await<PortStreamData>(PortType::streamData);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, atCap);

    // Larger than one frame, so the cap is crossed by a continuation frame.
    local->socket->sendBinaryMessage(atCap + "!");
    const auto closes = phone->await<PortStreamClose>(PortType::streamClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].streamId, QStringLiteral("big"));
    EXPECT_EQ(closes[0].code, 1009);
    EXPECT_TRUE(QTest::qWaitFor([&] { return local->disconnected; }, 5000));
    EXPECT_EQ(local->closeCode, QWebSocketProtocol::CloseCodeTooMuchData);
    EXPECT_EQ(proxy->webSocketStreamCount(), 0);
    EXPECT_EQ(phone->records<PortStreamData>(PortType::streamData).size(), 1u);
}

TEST_F(StreamForwardingTest, WebSocketStreamsThatCannotOpenAreClosed)
{
    test::LocalHttpServer plainHttp; // answers the upgrade with 200 "ok"
    struct Case {
        const char* name;
        std::int64_t port;
        QString path;
        HeaderMap headers;
    };
    const Case cases[] = {
        { "port 0", 0, QStringLiteral("/"), {} },
        { "port 70000", 70000, QStringLiteral("/"), {} },
        { "path that is no URL", wsServer.port(), QStringLiteral("not a path"), {} },
        { "header that would split the request",
          wsServer.port(),
          QStringLiteral("/"),
          { { QStringLiteral("X-A"), QStringLiteral("1\r\nX-B: 2") } } },
        { "nothing listening", test::unusedLocalPort(), QStringLiteral("/"), {} },
        { "not a WebSocket server", plainHttp.port(), QStringLiteral("/"), {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QString::fromLatin1(c.name);
        openWebSocket(id, c.port, c.headers, c.path);
        const auto closes = phone->await<PortStreamClose>(PortType::streamClose, 1);
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0].streamId, id);
        EXPECT_FALSE(closes[0].code);
        phone->messages.clear();
    }
    EXPECT_EQ(proxy->webSocketStreamCount(), 0);
    EXPECT_EQ(wsServer.clientCount(), 0u);
}

TEST_F(StreamForwardingTest, ReopeningAnIdentifierReplacesTheOldStream)
{
    connectTcp(QStringLiteral("s"), tcpServer.port());
    auto* first = tcpServer.client(0);
    ASSERT_TRUE(first);
    connectTcp(QStringLiteral("s"), tcpServer.port());
    auto* second = tcpServer.client(1);
    ASSERT_TRUE(second);
    // The old connection ends rather than mix its bytes into the new stream's.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->disconnected; }, 5000));
    EXPECT_FALSE(second->disconnected);
    proxy->handleTcpData({ QStringLiteral("s"), "to the new one" });
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->received == "to the new one"; }, 5000));
    EXPECT_TRUE(first->received.isEmpty());
    EXPECT_EQ(proxy->tcpStreamCount(), 1);
    EXPECT_TRUE(phone->messages.empty());
}

// A phone that reads slowly holds the local server back: the stream sends nothing while
// the transport is behind, resumes as it drains, and loses nothing.
TEST_F(StreamForwardingTest, SlowPhoneHoldsTheLocalSocketBackWithoutLoss)
{
    phone->slow = true;
    connectTcp(QStringLiteral("t"), tcpServer.port());
    openWebSocket(QStringLiteral("w"), wsServer.port());
    auto* tcp = tcpServer.client(0);
    auto* ws = wsServer.client(0);
    ASSERT_TRUE(tcp && ws);

    const QByteArray bulk = pattern(4 * 1024 * 1024);
    tcp->socket->write(bulk);
    tcp->socket->disconnectFromHost();
    std::vector<QByteArray> messages;
    for (int i = 0; i < 40; ++i) {
        messages.push_back(pattern(32 * 1024 + i));
        ws->socket->sendBinaryMessage(messages.back());
    }

    const auto complete = [&] {
        return !phone->records<PortTcpClose>(PortType::tcpClose).empty()
            && phone->records<PortStreamData>(PortType::streamData).size() == messages.size();
    };
    int drains = 0;
    while (!complete()) {
        const auto seen = phone->messages.size();
        ASSERT_TRUE(QTest::qWaitFor([&] { return phone->messages.size() > seen; }, 10000)) << "stalled";
        ASSERT_EQ(phone->sendsWhileCongested, 0);
        phone->drain();
        ++drains;
    }
    EXPECT_GT(drains, 10);
    EXPECT_EQ(phone->data<PortTcpData>(PortType::tcpData, QStringLiteral("t")), bulk);
    const auto received = phone->records<PortStreamData>(PortType::streamData);
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(received[i].data, messages[i]) << i;
}

TEST_F(StreamForwardingTest, ConnectionThatGoesAwayTakesOnlyItsOwnStreams)
{
    auto other = std::make_shared<test::PortRecorder>();
    connectTcp(QStringLiteral("a-tcp"), tcpServer.port());
    openWebSocket(QStringLiteral("a-ws"), wsServer.port());
    openWebSocket(QStringLiteral("a-ws-2"), wsServer.port());
    connectTcp(QStringLiteral("b-tcp"), tcpServer.port(), other);
    auto* aTcp = tcpServer.client(0);
    auto* bTcp = tcpServer.client(1);
    auto* aWs = wsServer.client(0);
    auto* aWs2 = wsServer.client(1);
    ASSERT_TRUE(aTcp && bTcp && aWs && aWs2);

    proxy->closeConnection(phone->connectionId());
    EXPECT_TRUE(QTest::qWaitFor([&] { return aTcp->disconnected && aWs->disconnected && aWs2->disconnected; }, 5000));
    EXPECT_EQ(proxy->tcpStreamCount(), 1);
    EXPECT_EQ(proxy->webSocketStreamCount(), 0);
    EXPECT_TRUE(phone->messages.empty());

    proxy->handleTcpData({ QStringLiteral("b-tcp"), "still here" });
    EXPECT_TRUE(QTest::qWaitFor([&] { return bTcp->received == "still here"; }, 5000));
    EXPECT_FALSE(bTcp->disconnected);
}

} // namespace
} // namespace tovan
