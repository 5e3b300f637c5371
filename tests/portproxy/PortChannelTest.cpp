#include "portproxy/PortProxy.h"
#include "shared/ControlMessages.h"
#include "shared/PortMessages.h"
#include "support/LocalServers.h"
#include "support/ServerTest.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tovan {
namespace {

using test::TestPhoneClient;

// The port channel end to end: a phone over real TLS, the host, and real local servers.
class PortChannelTest : public test::ServerTest {
protected:
    test::LocalHttpServer http;
    test::LocalWebSocketServer webSocket;
    test::LocalTcpServer tcp;
};

TEST_F(PortChannelTest, PairedPhoneReachesLocalHttpWebSocketAndTcp)
{
    auto phone = pairedPhone();
    http.setHandler([](const test::LocalHttpServer::Request& r) {
        return test::LocalHttpServer::response(200, "page at " + r.target, { { "Content-Type", "text/html" } });
    });
    phone->send(MessageChannel::port, PortType::httpRequest,
                PortHttpRequest { QStringLiteral("r1"),
                                  http.port(),
                                  QStringLiteral("GET"),
                                  QStringLiteral("/index.html"),
                                  {},
                                  std::nullopt });
    const auto response = phone->awaitRecord<PortHttpResponse>(PortType::httpResponse, 10s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->requestId, QStringLiteral("r1"));
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(response->body, QByteArray("page at /index.html"));

    phone->send(MessageChannel::port, PortType::streamOpen,
                PortStreamOpen { QStringLiteral("live"), webSocket.port(), QStringLiteral("/"), {} });
    phone->send(MessageChannel::port, PortType::streamData, PortStreamData { QStringLiteral("live"), "hello" });
    auto* liveReload = webSocket.client(0);
    ASSERT_TRUE(liveReload);
    ASSERT_TRUE(QTest::qWaitFor([&] { return liveReload->received.size() == 1; }, 5000));
    EXPECT_EQ(liveReload->received[0], "hello");
    liveReload->socket->sendTextMessage(QStringLiteral("{\"type\":\"reload\"}"));
    const auto reload = phone->awaitRecord<PortStreamData>(PortType::streamData);
    ASSERT_TRUE(reload);
    EXPECT_EQ(reload->data, R"({"type":"reload"})");

    phone->send(MessageChannel::port, PortType::tcpConnect, PortTcpConnect { QStringLiteral("db"), tcp.port() });
    phone->send(MessageChannel::port, PortType::tcpData, PortTcpData { QStringLiteral("db"), "PING\r\n" });
    auto* service = tcp.client(0);
    ASSERT_TRUE(service);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service->received == "PING\r\n"; }, 5000));
    service->socket->write("+PONG\r\n");
    const auto pong = phone->awaitRecord<PortTcpData>(PortType::tcpData);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->streamId, QStringLiteral("db"));
    EXPECT_EQ(pong->data, "+PONG\r\n");
}

TEST_F(PortChannelTest, ConnectionWithoutAcceptedHandshakeReachesNoPort)
{
    TestPhoneClient stranger;
    ASSERT_TRUE(stranger.connectTo(*server->port()));
    stranger.send(MessageChannel::port, PortType::tcpConnect, PortTcpConnect { QStringLiteral("t"), tcp.port() });
    stranger.send(MessageChannel::port, PortType::httpRequest,
                  PortHttpRequest {
                      QStringLiteral("r"), http.port(), QStringLiteral("GET"), QStringLiteral("/"), {}, std::nullopt });
    stranger.send(MessageChannel::control, ControlType::appPing, AppPing { 1 });
    ASSERT_TRUE(stranger.awaitRecord<AppPong>(ControlType::appPong));
    EXPECT_TRUE(stranger.inbox().empty());
    EXPECT_EQ(tcp.clientCount(), 0u);
    EXPECT_EQ(http.connectionCount(), 0);
}

TEST_F(PortChannelTest, PhoneThatGoesAwayTakesItsStreamsWithIt)
{
    auto phone = pairedPhone();
    phone->send(MessageChannel::port, PortType::tcpConnect, PortTcpConnect { QStringLiteral("t"), tcp.port() });
    phone->send(MessageChannel::port, PortType::streamOpen,
                PortStreamOpen { QStringLiteral("w"), webSocket.port(), QStringLiteral("/"), {} });
    auto* service = tcp.client(0);
    auto* liveReload = webSocket.client(0);
    ASSERT_TRUE(service && liveReload);
    ASSERT_TRUE(QTest::qWaitFor([&] { return services->portProxy().webSocketStreamCount() == 1; }, 5000));

    // Gone without a goodbye, as a phone that loses its network.
    phone->socket().abort();
    EXPECT_TRUE(QTest::qWaitFor([&] { return service->disconnected && liveReload->disconnected; }, 10000));
    EXPECT_EQ(services->portProxy().tcpStreamCount(), 0);
    EXPECT_EQ(services->portProxy().webSocketStreamCount(), 0);
}

} // namespace
} // namespace tovan
