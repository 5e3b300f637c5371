#include "WebSocketServer.h"

#include "ServerLogging.h"
#include "TlsListener.h"
#include "portproxy/PortProxy.h"
#include "shared/MessageEncoding.h"
#include "terminal/PTYManager.h"

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcWebSocket, "WebSocket")

namespace tovan {

namespace {
constexpr int kMaxConsecutiveDecodeFailures = 3;
// The listener's and the upgrader's own timeouts only back ours up.
constexpr std::chrono::milliseconds kBackstopMargin { 1000 };
} // namespace

WebSocketServer::WebSocketServer(TlsIdentity identity, QByteArray serverCertificateDER, Collaborators collaborators,
                                 Options options, QObject* parent)
    : QObject(parent)
    , m_identity(std::move(identity))
    , m_serverCertificateDER(std::move(serverCertificateDER))
    , m_collaborators(std::move(collaborators))
    , m_options(options)
    , m_livenessCheck(new QTimer(this))
    , m_control(m_states, m_serverCertificateDER, m_collaborators.pairingStore,
                [this](std::uint64_t connectionId) { onGateDecided(connectionId); })
    , m_gitChannel(m_options.git)
    , m_filesystemChannel(m_options.homeDirectory)
    , m_modelsDiscovery(m_options.agentHost, m_options.modelsDiscovery)
{
    // Often enough that each deadline is kept to within a quarter of itself.
    const auto tick = std::min({ m_options.pingInterval, m_options.silenceTimeout / 4, m_options.drainTimeout / 4 });
    m_livenessCheck->setInterval(std::max(tick, std::chrono::milliseconds(10)));
    connect(m_livenessCheck, &QTimer::timeout, this, &WebSocketServer::checkLiveness);
    m_control.setPairingHandler(m_collaborators.pairingHandler);
    m_ptyManager = m_collaborators.ptyManager ? m_collaborators.ptyManager : new PTYManager(this);
    m_portProxy = m_collaborators.portProxy ? m_collaborators.portProxy : new PortProxy(this);
    m_agentProcessManager = m_collaborators.agentProcessManager
        ? m_collaborators.agentProcessManager
        : new AgentProcessManager(m_options.agentHost, {}, this);
    connect(m_agentProcessManager, &AgentProcessManager::sessionCountChanged, this, [this] { reportSessionCounts(); });
    registerRoutes();
}

WebSocketServer::~WebSocketServer()
{
    stop();
}

Result<void> WebSocketServer::start(quint16 port)
{
    if (m_isListening)
        return {};
    if (m_identity.isNull())
        return Error { QStringLiteral("TLS identity not usable") };

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(m_identity.certificate);
    tls.setPrivateKey(m_identity.privateKey);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // Phones are not asked for a certificate: whether a phone is known is the
    // handshake's business, not the TLS layer's.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    auto* listener = new TlsListener(this);
    listener->setSslConfiguration(tls);
    listener->setHandshakeTimeout(int((m_options.handshakeTimeout + kBackstopMargin).count()));
    auto* upgrader = new QWebSocketServer(QStringLiteral("tovan-server"), QWebSocketServer::NonSecureMode, this);
    upgrader->setHandshakeTimeout(m_options.handshakeTimeout + kBackstopMargin);

    connect(listener, &TlsListener::tcpAccepted, this, &WebSocketServer::onTcpAccepted);
    connect(listener, &QTcpServer::pendingConnectionAvailable, this, [this, listener] {
        while (listener->hasPendingConnections())
            onEncrypted(static_cast<QSslSocket*>(listener->nextPendingConnection()));
    });
    connect(listener, &QSslServer::errorOccurred, this,
            [this](QSslSocket* socket, QAbstractSocket::SocketError) { failPending(socket, socket->errorString()); });
    connect(listener, &QSslServer::handshakeInterruptedOnError, this,
            [this](QSslSocket* socket, const QSslError& error) { failPending(socket, error.errorString()); });
    connect(listener, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        if (!m_isListening)
            return;
        qCWarning(lcWebSocket, "TLS listener failed after startup — marking as not listening");
        if (m_listener)
            m_listener->close();
        setListening(false, std::nullopt);
    });
    connect(upgrader, &QWebSocketServer::newConnection, this, &WebSocketServer::onWebSocketReady);

    if (!listener->listen(QHostAddress::Any, port)) {
        const QString error = listener->errorString();
        delete listener;
        delete upgrader;
        setListening(false, std::nullopt);
        return Error { error };
    }
    m_listener = listener;
    m_upgrader = upgrader;
    m_livenessCheck->start();
    setListening(true, listener->serverPort());
    return {};
}

void WebSocketServer::stop()
{
    // Cancelling fires disconnect handlers that edit these containers; work on copies.
    const auto connections = std::exchange(m_connections, {});
    const auto pending = std::exchange(m_pendingConnections, {});
    for (const auto& connection : connections)
        connection->cancel();
    for (const auto& [id, connection] : pending)
        connection->cancel();
    for (const auto& connection : connections)
        m_states.erase(connection->connectionId());

    if (m_listener) {
        m_listener->close();
        m_listener->deleteLater();
    }
    if (m_upgrader)
        m_upgrader->deleteLater();
    m_listener = nullptr;
    m_upgrader = nullptr;
    m_livenessCheck->stop();

    setListening(false, std::nullopt);
    setConnectedCount(0);
}

void WebSocketServer::onTcpAccepted(QSslSocket* socket)
{
    auto connection = DirectConnection::create(socket);
    const auto id = connection->connectionId();
    m_pendingConnections.emplace(id, connection);
    qCInfo(lcWebSocket, "New connection accepted (pending TLS/WebSocket handshake)");

    // A socket its owner deletes before it became ready simply goes away.
    connect(socket, &QObject::destroyed, this, [this, id] { m_pendingConnections.erase(id); });
    QTimer::singleShot(m_options.handshakeTimeout, this, [this, id] { onHandshakeTimeout(id); });
}

void WebSocketServer::onEncrypted(QSslSocket* socket)
{
    const auto connection = findPending(socket);
    if (!connection) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    const auto id = connection->connectionId();
    connect(socket, &QAbstractSocket::disconnected, this, [this, id] {
        if (m_pendingConnections.erase(id))
            qCInfo(lcWebSocket, "Connection cancelled");
    });
    m_upgrader->handleConnection(socket);
}

void WebSocketServer::onWebSocketReady()
{
    while (m_upgrader && m_upgrader->hasPendingConnections()) {
        QWebSocket* webSocket = m_upgrader->nextPendingConnection();
        // Match the WebSocket to its TLS socket by the peer's address and port, which name
        // one TCP connection on this listener.
        DirectConnectionPtr connection;
        for (const auto& [id, candidate] : m_pendingConnections) {
            const QSslSocket* tls = candidate->tlsSocket();
            if (tls && tls->peerPort() == webSocket->peerPort() && tls->peerAddress() == webSocket->peerAddress()) {
                connection = candidate;
                break;
            }
        }
        if (!connection) {
            webSocket->abort();
            webSocket->deleteLater();
            continue;
        }
        m_pendingConnections.erase(connection->connectionId());
        connection->attachWebSocket(webSocket);
        if (QSslSocket* tls = connection->tlsSocket())
            tls->setParent(webSocket);
        webSocket->setMaxAllowedIncomingMessageSize(m_options.maxIncomingMessageSize);
        webSocket->setMaxAllowedIncomingFrameSize(m_options.maxIncomingMessageSize);

        const std::weak_ptr<DirectConnection> weak = connection;
        const auto onMessage = [this, weak](const QByteArray& bytes) {
            if (auto c = weak.lock())
                this->onMessage(c, bytes);
        };
        connect(webSocket, &QWebSocket::textMessageReceived, this,
                [onMessage](const QString& text) { onMessage(text.toUtf8()); });
        connect(webSocket, &QWebSocket::binaryMessageReceived, this, onMessage);
        connect(webSocket, &QWebSocket::disconnected, this, [this, weak] {
            if (auto c = weak.lock())
                onWebSocketDisconnected(c);
        });
        connect(webSocket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                [weak](QAbstractSocket::SocketError error) {
                    // A peer that closes is not an error; the disconnect handler reports it.
                    if (error == QAbstractSocket::RemoteHostClosedError)
                        return;
                    if (auto c = weak.lock(); c && !c->cancelledByHost())
                        qCWarning(lcWebSocket, "receiveMessage error: %s",
                                  qUtf8Printable(c->webSocket()->errorString()));
                });

        m_connections.push_back(connection);
        setConnectedCount(int(m_connections.size()));
        qCInfo(lcWebSocket, "Connection ready, connectedCount=%ld", long(m_connections.size()));
    }
}

void WebSocketServer::onHandshakeTimeout(std::uint64_t connectionId)
{
    const auto it = m_pendingConnections.find(connectionId);
    if (it == m_pendingConnections.end() || it->second->isReady())
        return;
    const auto connection = it->second;
    qCWarning(lcWebSocket, "Handshake timeout — connection not ready after %fs",
              std::chrono::duration<double>(m_options.handshakeTimeout).count());
    m_pendingConnections.erase(it);
    connection->cancel();
    qCInfo(lcWebSocket, "Connection cancelled");
}

void WebSocketServer::checkLiveness()
{
    const auto seconds = [](std::chrono::milliseconds duration) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    };
    // Closing edits m_connections: walk a copy.
    const auto connections = m_connections;
    for (const DirectConnectionPtr& connection : connections) {
        const DirectConnection::Liveness live = connection->sampleLiveness();
        if (live.outputQueued && live.sinceProgress >= m_options.drainTimeout.count()) {
            qCInfo(lcWebSocket,
                   "Closing a connection whose output has not drained for %llds (the phone stopped "
                   "reading or is gone)",
                   seconds(m_options.drainTimeout));
            closeConnection(connection);
        } else if (!live.outputQueued
                   && std::min(live.sinceHeard, live.sinceQueued) >= m_options.silenceTimeout.count()) {
            qCInfo(lcWebSocket, "Closing a connection silent for %llds (no answer to pings)",
                   seconds(m_options.silenceTimeout));
            closeConnection(connection);
        } else if (live.sinceHeard >= m_options.pingInterval.count()) {
            connection->pingEvery(m_options.pingInterval);
        }
    }
}

void WebSocketServer::failPending(QSslSocket* socket, const QString& description)
{
    const auto connection = findPending(socket);
    if (!connection)
        return;
    qCWarning(lcWebSocket, "Connection failed: %s", qUtf8Printable(description));
    m_pendingConnections.erase(connection->connectionId());
    connection->cancel();
}

void WebSocketServer::onMessage(const DirectConnectionPtr& connection, const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        qCInfo(lcWebSocket, "receiveMessage: peer closed (isComplete, empty content)");
        closeConnection(connection);
        return;
    }
    handleMessage(bytes, connection);
}

void WebSocketServer::onWebSocketDisconnected(const DirectConnectionPtr& connection)
{
    if (!connection->cancelledByHost() && connection->webSocket()
        && connection->webSocket()->closeCode() != QWebSocketProtocol::CloseCodeAbnormalDisconnection)
        qCInfo(lcWebSocket, "receiveMessage: peer closed (isComplete, empty content)");
    qCInfo(lcWebSocket, "Connection cancelled");
    cleanupConnection(connection->connectionId());
}

void WebSocketServer::handleMessage(const QByteArray& bytes, const TransportPtr& transport)
{
    if (!transport)
        return;
    const auto id = transport->connectionId();
    std::string error;
    const auto envelope = MessageEncoding::decodeWrapped(bytes, &error);
    ConnectionState& state = m_states[id];
    if (!envelope) {
        qCDebug(lcWebSocket, "Undecodable envelope: %s", error.c_str());
        if (++state.consecutiveDecodeFailures < kMaxConsecutiveDecodeFailures)
            return;
        state.consecutiveDecodeFailures = 0;
        qCWarning(lcWebSocket, "Closing transport after %ld consecutive decode failures (likely schema drift)",
                  long(kMaxConsecutiveDecodeFailures));
        // Only direct connections close; a relay bridge just starts counting again.
        const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                     [id](const DirectConnectionPtr& c) { return c->connectionId() == id; });
        if (it != m_connections.end())
            closeConnection(*it);
        return;
    }
    state.consecutiveDecodeFailures = 0;

    // Only control messages reach a connection whose handshake has not been accepted;
    // others wait while one is being decided and are dropped otherwise.
    if (envelope->channel != MessageChannel::control) {
        if (state.gateDecisionsInFlight > 0) {
            state.heldMessages.emplace_back(*envelope, transport);
            return;
        }
        if (!state.handshakeAccepted) {
            qCDebug(lcWebSocket, "Dropping %s message before an accepted handshake", qUtf8Printable(envelope->type));
            return;
        }
    }
    dispatch(*envelope, transport);
}

void WebSocketServer::dispatch(const WrappedMessage& message, const TransportPtr& transport)
{
    m_router.route(message, transport);
}

void WebSocketServer::onGateDecided(std::uint64_t connectionId)
{
    ConnectionState* state = m_states.find(connectionId);
    if (!state || state->gateDecisionsInFlight > 0)
        return;
    auto held = std::exchange(state->heldMessages, {});
    if (!state->handshakeAccepted) {
        if (!held.empty())
            qCDebug(lcWebSocket, "Dropping %zu messages held for a handshake that was not accepted", held.size());
        return;
    }
    for (auto& [message, weak] : held) {
        const TransportPtr transport = weak.lock();
        if (!transport)
            return;
        dispatch(message, transport);
    }
}

void WebSocketServer::reportSessionCounts()
{
    if (m_collaborators.onSessionCountsChanged)
        m_collaborators.onSessionCountsChanged(m_agentProcessManager ? m_agentProcessManager->sessionCount() : 0,
                                               m_ptyManager ? m_ptyManager->sessionCount() : 0);
}

DirectConnectionPtr WebSocketServer::findPending(const QSslSocket* socket) const
{
    for (const auto& [id, connection] : m_pendingConnections)
        if (connection->tlsSocket() == socket)
            return connection;
    return nullptr;
}

void WebSocketServer::closeConnection(const DirectConnectionPtr& connection)
{
    const bool wasPending = m_pendingConnections.erase(connection->connectionId()) > 0;
    // Hold it: cancelling may run the disconnect handler, which drops other references.
    const DirectConnectionPtr keep = connection;
    keep->cancel();
    if (!wasPending)
        cleanupConnection(keep->connectionId());
}

void WebSocketServer::cleanupConnection(std::uint64_t connectionId)
{
    m_pendingConnections.erase(connectionId);
    m_states.erase(connectionId);
    if (m_portProxy)
        m_portProxy->closeConnection(connectionId);
    m_gitChannel.forget(connectionId);
    m_filesystemChannel.forget(connectionId);
    std::erase_if(m_connections,
                  [connectionId](const DirectConnectionPtr& c) { return c->connectionId() == connectionId; });
    setConnectedCount(int(m_connections.size()));
}

void WebSocketServer::setListening(bool listening, std::optional<quint16> port)
{
    const bool portChangedNow = m_port != port;
    m_port = port;
    if (m_isListening != listening) {
        m_isListening = listening;
        emit isListeningChanged(listening);
    }
    if (portChangedNow)
        emit portChanged();
}

void WebSocketServer::setConnectedCount(int count)
{
    if (m_connectedCount == count)
        return;
    m_connectedCount = count;
    emit connectedCountChanged(count);
}

} // namespace tovan
