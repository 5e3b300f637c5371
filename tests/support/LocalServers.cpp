/*
 * Small servers on the loopback address that run inside the test's own event loop. The HTTP one
 * buffers what a socket delivers until head and body are complete, records the request, writes the
 * handler's bytes and closes. The WebSocket and TCP ones keep a heap-allocated record per
 * connection, which the socket's signals fill in and tests read through client(). Everything moves
 * on Qt signals, so a test has to let events run before it sees a result.
 */
#include "LocalServers.h"

#include <QHostAddress>
#include <QTest>

#include <optional>

namespace tovan::test {

namespace {

// The parsed head of a request, once all of it has arrived.
std::optional<LocalHttpServer::Request> parseHead(const QByteArray& buffer, qsizetype& headSize)
{
    // Nothing is parsed before the blank line is in the buffer. For "GET / HTTP/1.1\r\nHost:
    // a\r\n\r\n" headEnd is 23 and headSize 27, the offset where the body starts.
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = buffer.first(headEnd).split('\n');
    LocalHttpServer::Request request;
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. A request line
    // without exactly three parts gives the same empty result as an unfinished head.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() != 3)
        return std::nullopt;
    request.method = requestLine[0];
    request.target = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        request.fields.emplace_back(line.first(colon), line.sliced(colon + 1).trimmed());
    }
    headSize = headEnd + 4;
    return request;
}

} // namespace

std::vector<QByteArray> LocalHttpServer::Request::values(QByteArrayView name) const
{
    std::vector<QByteArray> found;
    for (const auto& [n, v] : fields)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            found.push_back(v);
    return found;
}

LocalHttpServer::LocalHttpServer(QObject* parent)
    : QObject(parent)
    , m_handler([](const Request&) { return response(200, "ok"); })
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting sockets, so the queue is drained.
        while (QTcpSocket* socket = m_server.nextPendingConnection())
            serve(socket);
    });
    m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
}

// The silent flag is looked at once, on arrival: changing it later does not affect connections
// already here. Silent ones still count in connectionCount(), but never appear in requests().
void LocalHttpServer::serve(QTcpSocket* socket)
{
    ++m_connections;
    socket->setParent(this);
    if (m_silent) {
        m_silentSockets.emplace_back(socket);
        return;
    }
    struct Pending {
        QByteArray buffer;
        std::optional<Request> request;
        qsizetype headSize = 0;
        qsizetype bodySize = 0;
    };
    // The state must outlive this call and span several readyRead signals, so the lambda shares
    // ownership of it.
    auto pending = std::make_shared<Pending>();
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, pending] {
        pending->buffer += socket->readAll();
        if (!pending->request) {
            pending->request = parseHead(pending->buffer, pending->headSize);
            if (!pending->request)
                return;
            const auto length = pending->request->values("Content-Length");
            // No Content-Length means no body; with several, the last one counts.
            pending->bodySize = length.empty() ? 0 : length.back().toLongLong();
        }
        // With an 80-byte head and Content-Length 20, nothing happens until 100 bytes are
        // buffered. The parsed head is kept meanwhile, so later signals skip the parsing.
        if (pending->buffer.size() < pending->headSize + pending->bodySize)
            return;
        Request request = *std::exchange(pending->request, std::nullopt);
        request.body = pending->buffer.sliced(pending->headSize, pending->bodySize);
        pending->buffer.clear();
        // Recorded before the handler runs, so a handler that looks at requests() finds the
        // current one there.
        m_requests.push_back(request);
        socket->write(m_handler(request));
        // Qt sends what is still queued for writing before it closes, so the response is not cut.
        socket->disconnectFromHost();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
}

QByteArray LocalHttpServer::response(int status, const QByteArray& body,
                                     std::vector<std::pair<QByteArray, QByteArray>> fields)
{
    // The reason phrase is "Status" for every code: response(200, "ok") gives "HTTP/1.1 200
    // Status", "Content-Length: 2", a blank line and "ok".
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
    for (const auto& [name, value] : fields)
        out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    return out + body;
}

LocalWebSocketServer::LocalWebSocketServer(QObject* parent)
    : QObject(parent)
    , m_server(QStringLiteral("local"), QWebSocketServer::NonSecureMode)
{
    connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto& client = *m_clients.emplace_back(std::make_unique<Client>());
            client.socket = socket;
            // The vector may reallocate as clients join, but the Client itself stays put on the
            // heap, so the lambdas can hold its plain address.
            Client* c = &client;
            connect(socket, &QWebSocket::binaryMessageReceived, this,
                    [c](const QByteArray& message) { c->received.push_back(message); });
            connect(socket, &QWebSocket::textMessageReceived, this,
                    [c](const QString& message) { c->received.push_back(message.toUtf8()); });
            connect(socket, &QWebSocket::disconnected, this, [c, socket] {
                c->disconnected = true;
                c->closeCode = socket->closeCode();
            });
        }
    });
    m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
}

LocalWebSocketServer::~LocalWebSocketServer()
{
    // Sockets close as the base class deletes them, after the records they report to.
    for (const auto& client : m_clients)
        if (client->socket)
            client->socket->disconnect(this);
}

LocalWebSocketServer::Client* LocalWebSocketServer::client(std::size_t index, std::chrono::milliseconds deadline)
{
    // qWaitFor keeps processing events, which is what lets the connection be accepted meanwhile.
    // client(0) needs one connection; on timeout the result is null.
    if (!QTest::qWaitFor([&] { return m_clients.size() > index; }, int(deadline.count())))
        return nullptr;
    return m_clients[index].get();
}

LocalTcpServer::LocalTcpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto& client = *m_clients.emplace_back(std::make_unique<Client>());
            client.socket = socket;
            Client* c = &client;
            connect(socket, &QTcpSocket::readyRead, this, [c, socket] { c->received += socket->readAll(); });
            connect(socket, &QTcpSocket::disconnected, this, [c] { c->disconnected = true; });
        }
    });
    m_server.listen(QHostAddress(QHostAddress::LocalHost), 0);
}

LocalTcpServer::~LocalTcpServer()
{
    // Sockets close as the base class deletes them, after the records they report to.
    for (const auto& client : m_clients)
        if (client->socket)
            client->socket->disconnect(this);
}

LocalTcpServer::Client* LocalTcpServer::client(std::size_t index, std::chrono::milliseconds deadline)
{
    if (!QTest::qWaitFor([&] { return m_clients.size() > index; }, int(deadline.count())))
        return nullptr;
    return m_clients[index].get();
}

// Port 0 lets the system choose. The number is read before the local server is destroyed, which
// releases the port; nothing reserves it afterwards.
quint16 unusedLocalPort()
{
    QTcpServer server;
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    return server.serverPort();
}

} // namespace tovan::test
