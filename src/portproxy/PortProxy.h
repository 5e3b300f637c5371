#pragma once

#include "CookieJar.h"
#include "HttpExchange.h"
#include "HttpResponseMessages.h"
#include "TransportPacer.h"
#include "WebSocketStream.h"
#include "platform/DescriptorBudget.h"
#include "shared/MessageTransport.h"
#include "shared/PortMessages.h"
#include "shared/TovanConstants.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

namespace tovan {

class MessageRouter;

class TcpStream;
class WebSocketStream;

struct PortProxyOptions {
    // Forwarded HTTP requests: silence in both directions, and the whole exchange.
    HttpExchange::Timeouts http;
    // The largest response body forwarded: it is held whole (to be compressed and split),
    // so past this the phone gets a failure ("Response too large (over 64 MiB)") instead.
    qint64 maxResponseBody = qint64(TovanConstants::maxMessageSize);
    WebSocketStream::Settings webSocket;
    TransportPacer::Settings tcpPacing;
};

// Forwards the phone's HTTP requests, WebSocket streams and TCP streams to services on
// the host's loopback interface (127.0.0.1, any port). Answers and stream data go back
// through the transport the request or the stream's opening came on. HTTP requests follow
// redirects within the loopback and keep cookies per paired device (HttpForward,
// CookieJar), in memory, until the device is no longer paired. Everything runs on the
// main thread: sockets are served by its event loop, and only the compression of large
// response bodies runs in the background.
class PortProxy : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kMaxBodySize = 10485760;
    static constexpr qint64 kMaxWebSocketBodySize = 262144;
    static constexpr qint64 kCompressAbove = 131072;

    using Options = PortProxyOptions;

    explicit PortProxy(QObject* parent = nullptr);
    explicit PortProxy(Options options, QObject* parent = nullptr);
    ~PortProxy() override;

    // Serves the port channel from `router`; a connection it reports gone ends its streams.
    void registerRoutes(MessageRouter& router);

    // Answers with one or more "port_http_response" once the local server has answered,
    // or at once when the request cannot be sent. Cookies are those of `deviceID`'s jar;
    // without one they last for the request and its redirects only.
    void handleHttpRequest(const PortHttpRequest& request, const TransportPtr& transport, const QString& deviceID = {});

    void handleStreamOpen(const PortStreamOpen& open, const TransportPtr& transport);
    void handleStreamData(const PortStreamData& data);
    void handleStreamClose(const PortStreamClose& close);

    void handleTcpConnect(const PortTcpConnect& connect, const TransportPtr& transport);
    void handleTcpData(const PortTcpData& data);
    void handleTcpClose(const PortTcpClose& close);

    // Streams and requests are refused, each with its failure reply, while `budget` says
    // no descriptor is left for them. None by default: only the system's limit applies.
    void setDescriptorBudget(std::shared_ptr<const DescriptorBudget> budget) { m_descriptors = std::move(budget); }

    // A phone connection went away: its streams and requests end, silently.
    void closeConnection(std::uint64_t connectionId);

    // Forgets the cookies of every device not in `deviceIDs` (the paired ones).
    void keepCookiesOnlyOf(const QStringList& deviceIDs);

    int webSocketStreamCount() const { return int(m_webSocketStreams.size()); }
    int tcpStreamCount() const { return int(m_tcpStreams.size()); }

private:
    void respond(const QString& requestId, HttpReply reply, const WeakTransportPtr& transport);

    // Fine when a descriptor may be opened for a phone now; otherwise why not.
    Result<void> descriptorLeft() const;
    std::shared_ptr<CookieJar> cookieJar(const QString& deviceID);

    const Options m_options;
    std::shared_ptr<const DescriptorBudget> m_descriptors;
    std::map<QString, QPointer<WebSocketStream>> m_webSocketStreams;
    std::map<QString, QPointer<TcpStream>> m_tcpStreams;
    std::map<QString, std::shared_ptr<CookieJar>> m_cookieJars;
};

} // namespace tovan
