#include "PortProxy.h"

#include "HttpForward.h"
#include "PortProxyLogging.h"
#include "TcpStream.h"
#include "WebSocketStream.h"
#include "shared/BackgroundTask.h"
#include "shared/HttpMessage.h"
#include "shared/MessageRouter.h"

Q_LOGGING_CATEGORY(lcPortProxy, "PortProxy")

namespace tovan {

namespace {

const QString kInvalidPort = QStringLiteral("Invalid port");
const QString kBodyTooLarge = QStringLiteral("Request body too large");
const QString kInvalidUrl = QStringLiteral("Invalid URL");
const QString kInvalidMethod = QStringLiteral("Invalid method");
const QString kInvalidHeader = QStringLiteral("Invalid header field");

std::optional<quint16> validPort(std::int64_t port)
{
    if (port < 1 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

void sendHttpResponse(const WeakTransportPtr& weak, const PortHttpResponse& response)
{
    if (const TransportPtr transport = weak.lock())
        sendMessage(*transport, MessageChannel::port, PortType::httpResponse, response);
}

// Removes any stream of that kind that matches, whatever table entry it is under.
template <class Stream>
void eraseEntry(std::map<QString, QPointer<Stream>>& table, const QString& streamId, const Stream* stream)
{
    const auto it = table.find(streamId);
    if (it != table.end() && (it->second == stream || it->second.isNull()))
        table.erase(it);
}

} // namespace

PortProxy::PortProxy(QObject* parent)
    : PortProxy(Options {}, parent)
{
}

PortProxy::PortProxy(Options options, QObject* parent)
    : QObject(parent)
    , m_options(options)
{
}

PortProxy::~PortProxy() = default;

void PortProxy::handleHttpRequest(const PortHttpRequest& request, const TransportPtr& transport,
                                  const QString& deviceID)
{
    const WeakTransportPtr weak = transport;
    const auto failNow = [&](const QString& error) { sendHttpResponse(weak, httpFailure(request.requestId, error)); };

    const auto port = validPort(request.port);
    if (!port)
        return failNow(kInvalidPort);
    const auto target = http::requestTarget(request.path);
    if (!target)
        return failNow(kInvalidUrl);
    const QByteArray method = request.method.toUtf8();
    if (!http::isToken(method))
        return failNow(kInvalidMethod);

    QByteArray body = request.body.value_or(QByteArray());
    if (body.size() > kMaxBodySize)
        return failNow(kBodyTooLarge);
    auto forwarded = ForwardedRequest::make(method, *port, *target, request.headers, std::move(body));
    if (!forwarded)
        return failNow(kInvalidHeader);

    if (const auto left = descriptorLeft(); !left)
        return failNow(left.error());

    const QString requestId = request.requestId;
    new HttpForward(
        std::move(*forwarded), cookieJar(deviceID), transport ? transport->connectionId() : 0, m_options.http,
        m_options.maxResponseBody,
        [this, requestId, weak, port = *port](Result<HttpReply> result) {
            if (!result) {
                qCDebug(lcPortProxy, "HTTP request to port %u failed: %s", unsigned(port),
                        qUtf8Printable(result.error()));
                sendHttpResponse(weak, httpFailure(requestId, result.error()));
            } else {
                respond(requestId, std::move(*result), weak);
            }
        },
        this);
}

std::shared_ptr<CookieJar> PortProxy::cookieJar(const QString& deviceID)
{
    // Without a device to keep them for, cookies last as long as the request's redirects.
    if (deviceID.isEmpty())
        return std::make_shared<CookieJar>();
    auto& jar = m_cookieJars[deviceID];
    if (!jar)
        jar = std::make_shared<CookieJar>();
    return jar;
}

void PortProxy::keepCookiesOnlyOf(const QStringList& deviceIDs)
{
    const auto forgotten
        = std::erase_if(m_cookieJars, [&](const auto& entry) { return !deviceIDs.contains(entry.first); });
    if (forgotten > 0)
        qCInfo(lcPortProxy, "Forgot the cookies kept for %d device(s) no longer paired", int(forgotten));
}

Result<void> PortProxy::descriptorLeft() const
{
    if (!m_descriptors)
        return {};
    return m_descriptors->check();
}

void PortProxy::respond(const QString& requestId, HttpReply reply, const WeakTransportPtr& transport)
{
    const auto send = [transport](const std::vector<PortHttpResponse>& messages) {
        for (const auto& message : messages)
            sendHttpResponse(transport, message);
    };
    HeaderMap headers = HttpForward::phoneHeaders(reply.fields);
    const HttpResponseLimits limits { kCompressAbove, kMaxWebSocketBodySize };
    if (reply.body.size() <= limits.compressAbove) {
        send(httpResponseMessages(requestId, reply.statusCode, std::move(headers), std::move(reply.body), limits));
        return;
    }
    // Compressing megabytes would hold up every socket the main thread serves.
    runInBackground(
        this,
        [requestId, status = reply.statusCode, headers = std::move(headers), body = std::move(reply.body),
         limits]() mutable {
            return httpResponseMessages(requestId, status, std::move(headers), std::move(body), limits);
        },
        send);
}

void PortProxy::handleStreamOpen(const PortStreamOpen& open, const TransportPtr& transport)
{
    const auto refuse = [&] {
        if (transport)
            sendMessage(*transport, MessageChannel::port, PortType::streamClose,
                        PortStreamClose { open.streamId, std::nullopt });
    };
    const auto port = validPort(open.port);
    const auto target = http::requestTarget(open.path);
    QByteArray fields;
    // The handshake's own fields are the client's to write; a second set would break it.
    const bool fieldsOk
        = http::appendFields(fields, open.headers,
                             { "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version",
                               "sec-websocket-extensions", "content-length", "transfer-encoding" });
    if (!port || !target || !fieldsOk || !transport || !descriptorLeft())
        return refuse();

    auto* stream = new WebSocketStream(open.streamId, *port, *target, fields, transport, m_options.webSocket, this);
    connect(stream, &WebSocketStream::finished, this,
            [this, stream, streamId = open.streamId] { eraseEntry(m_webSocketStreams, streamId, stream); });
    // A stream still open under the same identifier would interleave its data with the
    // new one's: the phone has let it go, so it goes.
    auto& entry = m_webSocketStreams[open.streamId];
    if (entry)
        entry->cancel();
    entry = stream;
}

void PortProxy::handleStreamData(const PortStreamData& data)
{
    if (const auto it = m_webSocketStreams.find(data.streamId); it != m_webSocketStreams.end() && it->second)
        it->second->send(data.data);
}

void PortProxy::handleStreamClose(const PortStreamClose& close)
{
    const auto it = m_webSocketStreams.find(close.streamId);
    if (it == m_webSocketStreams.end())
        return;
    const QPointer<WebSocketStream> stream = it->second;
    m_webSocketStreams.erase(it);
    if (stream)
        stream->close();
}

void PortProxy::handleTcpConnect(const PortTcpConnect& request, const TransportPtr& transport)
{
    const auto port = validPort(request.port);
    if (!port || !transport) {
        if (transport)
            sendMessage(*transport, MessageChannel::port, PortType::tcpClose,
                        PortTcpClose { request.streamId, kInvalidPort });
        return;
    }
    if (const auto left = descriptorLeft(); !left) {
        sendMessage(*transport, MessageChannel::port, PortType::tcpClose,
                    PortTcpClose { request.streamId, left.error() });
        return;
    }
    auto* stream = new TcpStream(request.streamId, *port, transport, m_options.tcpPacing, this);
    connect(stream, &TcpStream::finished, this,
            [this, stream, streamId = request.streamId] { eraseEntry(m_tcpStreams, streamId, stream); });
    auto& entry = m_tcpStreams[request.streamId];
    if (entry)
        entry->cancel();
    entry = stream;
}

void PortProxy::handleTcpData(const PortTcpData& data)
{
    if (const auto it = m_tcpStreams.find(data.streamId); it != m_tcpStreams.end() && it->second)
        it->second->write(data.data);
}

void PortProxy::handleTcpClose(const PortTcpClose& close)
{
    const auto it = m_tcpStreams.find(close.streamId);
    if (it == m_tcpStreams.end())
        return;
    const QPointer<TcpStream> stream = it->second;
    m_tcpStreams.erase(it);
    if (stream)
        stream->cancel();
}

void PortProxy::closeConnection(std::uint64_t connectionId)
{
    int closed = 0;
    for (auto it = m_webSocketStreams.begin(); it != m_webSocketStreams.end();) {
        if (it->second && it->second->connectionId() != connectionId) {
            ++it;
            continue;
        }
        if (it->second) {
            it->second->cancel();
            ++closed;
        }
        it = m_webSocketStreams.erase(it);
    }
    for (auto it = m_tcpStreams.begin(); it != m_tcpStreams.end();) {
        if (it->second && it->second->connectionId() != connectionId) {
            ++it;
            continue;
        }
        if (it->second) {
            it->second->cancel();
            ++closed;
        }
        it = m_tcpStreams.erase(it);
    }
    // Streams the phone already closed may still be saying goodbye, and requests may be
    // under way: none has anyone left to answer.
    for (auto* stream : findChildren<WebSocketStream*>(Qt::FindDirectChildrenOnly))
        if (stream->connectionId() == connectionId)
            stream->cancel();
    for (auto* forward : findChildren<HttpForward*>(Qt::FindDirectChildrenOnly))
        if (forward->connectionId() == connectionId)
            forward->cancel();
    if (closed > 0)
        qCInfo(lcPortProxy, "Closed %d port stream(s) of a connection that went away", closed);
}

// Streams answer through the transport they were opened from until either side closes
// or that connection goes away.
void PortProxy::registerRoutes(MessageRouter& router)
{
    auto& r = router;
    using C = MessageChannel;
    // The router lives as long as its routes; cookies are kept per device behind a connection.
    r.on<PortHttpRequest>(C::port, PortType::httpRequest, [this, &router](PortHttpRequest m, const TransportPtr& t) {
        handleHttpRequest(m, t, router.clientID(t));
    });
    r.on<PortStreamOpen>(C::port, PortType::streamOpen,
                         [this](PortStreamOpen m, const TransportPtr& t) { handleStreamOpen(m, t); });
    r.on<PortStreamData>(C::port, PortType::streamData,
                         [this](PortStreamData m, const TransportPtr&) { handleStreamData(m); });
    r.on<PortStreamClose>(C::port, PortType::streamClose,
                          [this](PortStreamClose m, const TransportPtr&) { handleStreamClose(m); });
    r.on<PortTcpConnect>(C::port, PortType::tcpConnect,
                         [this](PortTcpConnect m, const TransportPtr& t) { handleTcpConnect(m, t); });
    r.on<PortTcpData>(C::port, PortType::tcpData, [this](PortTcpData m, const TransportPtr&) { handleTcpData(m); });
    r.on<PortTcpClose>(C::port, PortType::tcpClose, [this](PortTcpClose m, const TransportPtr&) { handleTcpClose(m); });
    r.onConnectionClosed([this](std::uint64_t connectionId) { closeConnection(connectionId); });
}

} // namespace tovan
