/*
 * Drives the port channel from a test phone through the host to local HTTP, WebSocket and TCP
 * servers, and looks at both ends. The fixture tests use a phone that is already paired, except
 * for one whose connection never made a handshake and must reach nothing. Others check that a lost
 * phone's streams are closed and that cookies belong to the device and not to the connection. The
 * last test builds a complete host instead, because it needs the pairing manager and the port
 * proxy working together when a device is unpaired.
 */
#include "pairing/PairingManager.h"
#include "portproxy/PortProxy.h"
#include "server/ConnectionManager.h"
#include "shared/ControlMessages.h"
#include "shared/PortMessages.h"
#include "support/LocalServers.h"
#include "support/ServerTest.h"
#include "support/TestHost.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tovan {
namespace {

using test::TestPhoneClient;

// A local server that sets a cookie on /sign-in and shows on every page what cookies came.
QByteArray cookiePages(const test::LocalHttpServer::Request& r)
{
    // The cookie is set on a redirect to "/", so fetching "/sign-in" shows "session=42" only if
    // the proxy follows the redirect and already sends the cookie with that second request.
    if (r.target == "/sign-in")
        return test::LocalHttpServer::response(302, "",
                                               { { "Location", "/" }, { "Set-Cookie", "session=42; Path=/" } });
    const auto cookies = r.values("Cookie");
    return test::LocalHttpServer::response(200, "cookies: " + (cookies.empty() ? QByteArray() : cookies.front()));
}

// The body the phone gets for GET `path` on `port`.
QByteArray fetch(TestPhoneClient& phone, quint16 port, const QString& path)
{
    // The counter is shared by all phones and tests in the process, so no two fetches use the same
    // request id.
    static int sequence = 0;
    const QString requestId = QStringLiteral("get-%1").arg(++sequence);
    phone.send(MessageChannel::port, PortType::httpRequest,
               PortHttpRequest { requestId, port, QStringLiteral("GET"), path, {}, std::nullopt });
    // Responses to other requests are skipped, and each one skipped starts a new wait of ten
    // seconds. A timeout or missing body comes back as text, so the caller's comparison fails with
    // a readable value. Only the first matching message is read, which is enough for these short
    // pages.
    for (;;) {
        const auto response = phone.awaitRecord<PortHttpResponse>(PortType::httpResponse, 10s);
        if (!response)
            return "no response";
        if (response->requestId == requestId)
            return response->body.value_or("no body");
    }
}

// The port channel end to end: a phone over real TLS, the host, and real local servers.
class PortChannelTest : public test::ServerTest {
protected:
    // GoogleTest builds a new fixture object for each test, so the servers start without clients
    // left from another test.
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
    // Sent right behind the open request without waiting for the local connection, so the data
    // must survive until that connection is up. The TCP part below does the same.
    phone->send(MessageChannel::port, PortType::streamData, PortStreamData { QStringLiteral("live"), "hello" });
    auto* liveReload = webSocket.client(0);
    ASSERT_TRUE(liveReload);
    ASSERT_TRUE(QTest::qWaitFor([&] { return liveReload->received.size() == 1; }, 5000));
    EXPECT_EQ(liveReload->received[0], "hello");
    // Now the other way: what the local server sends must reach the phone as stream data.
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
    // The id chosen by the phone comes back with the data, which is how it tells its streams
    // apart.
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
    // The ping goes out last on the same connection, so its pong gives the two port requests
    // before it time to show an effect. It also shows that the connection itself still works.
    stranger.send(MessageChannel::control, ControlType::appPing, AppPing { 1 });
    ASSERT_TRUE(stranger.awaitRecord<AppPong>(ControlType::appPong));
    // The refused requests are not even answered with an error.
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
    // Waiting for the count to reach one makes the zero at the end mean that the stream was
    // removed, not that it was never counted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return services->portProxy().webSocketStreamCount() == 1; }, 5000));

    // Gone without a goodbye, as a phone that loses its network.
    phone->socket().abort();
    // Both local servers must see their connections close, so nothing is left open towards them.
    EXPECT_TRUE(QTest::qWaitFor([&] { return service->disconnected && liveReload->disconnected; }, 10000));
    EXPECT_EQ(services->portProxy().tcpStreamCount(), 0);
    EXPECT_EQ(services->portProxy().webSocketStreamCount(), 0);
}

// The jar is the device's that the connection's handshake named, whichever connection it
// comes on.
TEST_F(PortChannelTest, CookiesAreKeptPerPairedDevice)
{
    http.setHandler(cookiePages);
    auto phone = pairedPhone();
    EXPECT_EQ(fetch(*phone, http.port(), QStringLiteral("/sign-in")), "cookies: session=42");
    // The first connection is still open here, and the second one names the same device, so it
    // sees the same cookie.
    auto again = pairedPhone();
    EXPECT_EQ(fetch(*again, http.port(), QStringLiteral("/")), "cookies: session=42");
    pair(QStringLiteral("PHONE-B"));
    auto other = pairedPhone(QStringLiteral("PHONE-B"));
    // Server and port are unchanged, so only the device name can explain the empty result.
    EXPECT_EQ(fetch(*other, http.port(), QStringLiteral("/")), "cookies: ");
}

// The host as it runs: unpairing a phone forgets the cookies its pages got.
TEST(PortCookiesTest, UnpairingForgetsTheDevicesCookies)
{
    const QString device = QStringLiteral("PHONE-COOKIES");
    test::TestTrustStore trust;
    // Writing the certificate and relay credentials straight into the store before the host is
    // built lets the handshake succeed without running a pairing.
    ASSERT_TRUE(trust.store->storeClientCertificate(device, "certificate"));
    ASSERT_TRUE(trust.store->storeRelayCredentials(device, QStringLiteral("PAIR-C"), QStringLiteral("token")));
    test::TestHost host(trust);
    ASSERT_TRUE(host->open());
    host->startServer();
    auto& manager = host->connectionManager();
    // The port is read only after this wait, since it is dereferenced below without a check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.status() == ConnectionManager::Status::advertising; }, 10000));

    test::LocalHttpServer http;
    http.setHandler(cookiePages);
    TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(quint16(*manager.port())));
    // The device id in the handshake ties this connection to the cookie jar that unpairing must
    // empty.
    phone.send(MessageChannel::control, ControlType::handshakeRequest,
               HandshakeRequest { QStringLiteral("0.1.0"), device });
    const auto accepted = phone.awaitRecord<HandshakeResponse>(ControlType::handshakeResponse);
    ASSERT_TRUE(accepted && accepted->accepted);
    // Shows that the cookie was really kept; without this the empty result after unpairing would
    // prove nothing.
    EXPECT_EQ(fetch(phone, http.port(), QStringLiteral("/sign-in")), "cookies: session=42");

    ASSERT_TRUE(host->pairingManager().unpair(device));
    // The connection stays until the server restarts; what it fetches now has no cookie.
    EXPECT_EQ(fetch(phone, http.port(), QStringLiteral("/")), "cookies: ");
    // Stops the server while the phone and the local server still exist; both are declared after
    // the host and are destroyed before it.
    manager.stop();
}

} // namespace
} // namespace tovan
