#include "WebSocketServer.h"

#include "ServerLogging.h"
#include "TlsListener.h"
#include "TlsStream.h"
#include "platform/AddressWatcher.h"
#include "platform/HeapTuning.h"
#include "shared/BackgroundTask.h"
#include "shared/LogRedaction.h"
#include "shared/MessageEncoding.h"

#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcWebSocket, "WebSocket")

namespace tovan {

namespace {
constexpr int kMaxConsecutiveDecodeFailures = 3;
constexpr std::chrono::milliseconds kFirstAcceptResumeDelay { 250 };
constexpr std::chrono::milliseconds kLongestAcceptResumeDelay { 10000 };
constexpr std::chrono::milliseconds kFloodReportInterval { 60000 };
// Each connection's TLS and WebSocket buffers are tens of KiB: a while after connections
// close (the rest of a burst goes too), their freed heap is handed back; at most once per
// delay, however many come and go.
constexpr std::chrono::milliseconds kHeapTrimDelay { 5000 };
// Messages this large are read off the main thread.
constexpr qsizetype kBackgroundDecodeSize = 256 * 1024;
// A liveness tick later than due by two ticks, and at least this, means the host itself
// did not run.
constexpr std::chrono::milliseconds kSchedulingSlack { 1000 };

constexpr std::chrono::milliseconds kSourcesRefresh { 30000 };

// Often enough that each deadline is kept to within a quarter of itself.
std::chrono::milliseconds livenessTick(const WebSocketServerOptions& options)
{
    const auto tick = std::min({ options.pingInterval, options.silenceTimeout / 4, options.drainTimeout / 4,
                                 options.limits.unacceptedLifetime / 4 });
    return std::max(tick, std::chrono::milliseconds(10));
}
} // namespace

WebSocketServer::WebSocketServer(TlsIdentity identity, QByteArray serverCertificateDER, Collaborators collaborators,
                                 Options options, QObject* parent)
    : QObject(parent)
    , m_identity(std::move(identity))
    , m_serverCertificateDER(std::move(serverCertificateDER))
    , m_collaborators(std::move(collaborators))
    , m_options(options)
    , m_livenessCheck(new QTimer(this))
    , m_schedulingGap(livenessTick(m_options), std::max(2 * livenessTick(m_options), kSchedulingSlack))
    , m_sourcesRefresh(new QTimer(this))
    , m_admission(m_options.limits, &m_sources)
    , m_acceptResume(new QTimer(this))
    , m_acceptResumeDelay(kFirstAcceptResumeDelay)
    , m_floodReport(new QTimer(this))
    , m_heapTrim(new QTimer(this))
    , m_control(
          m_states, m_serverCertificateDER, m_collaborators.pairingStore,
          [this](std::uint64_t connectionId) { onGateDecided(connectionId); }, m_options.pairingGuessDelays)
    , m_router(lcWebSocket())
{
    m_livenessCheck->setInterval(livenessTick(m_options));
    connect(m_livenessCheck, &QTimer::timeout, this, &WebSocketServer::checkLiveness);
    m_acceptResume->setSingleShot(true);
    connect(m_acceptResume, &QTimer::timeout, this, [this] {
        if (m_listener)
            m_listener->resumeAccepting();
    });
    m_heapTrim->setSingleShot(true);
    m_heapTrim->setInterval(kHeapTrimDelay);
    connect(m_heapTrim, &QTimer::timeout, this, [] { returnFreedHeapMemory(); });
    m_floodReport->setInterval(kFloodReportInterval);
    connect(m_floodReport, &QTimer::timeout, this, [this] {
        if (m_unacceptedClosed.empty()) {
            m_floodReport->stop();
            return;
        }
        QStringList reasons;
        int total = 0;
        for (const auto& [why, count] : std::exchange(m_unacceptedClosed, {})) {
            reasons.append(QStringLiteral("%1 %2").arg(count).arg(why));
            total += count;
        }
        qCInfo(lcWebSocket, "%d connections that were never accepted closed in the last minute (%s)", total,
               qUtf8Printable(reasons.join(QStringLiteral(", "))));
    });
    m_control.setPairingHandler(m_collaborators.pairingHandler);
    m_control.setSourceClassifier(&m_sources);
    // Where the kernel cannot tell when addresses change, they are read again now and
    // then; a read takes microseconds.
    m_sourcesRefresh->setInterval(kSourcesRefresh);
    connect(m_sourcesRefresh, &QTimer::timeout, this, [this] { m_sources.refresh(); });
    m_control.registerRoutes(m_router);
    m_router.setClientLookup([this](std::uint64_t connectionId) {
        const ConnectionState* state = m_states.find(connectionId);
        return state ? state->handshakeClientID.value_or(QString()) : QString();
    });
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

    auto context = TlsServerContext::create(m_identity);
    if (!context)
        return Error { context.error() };

    auto* listener = new TlsListener(*context, this);
    connect(listener, &TlsListener::tcpAccepted, this, &WebSocketServer::onTcpAccepted);
    connect(listener, &QTcpServer::acceptError, this, &WebSocketServer::onAcceptError);

    if (!listener->listen(QHostAddress::Any, port)) {
        const QString error = listener->errorString();
        delete listener;
        setListening(false, std::nullopt);
        return Error { error };
    }
    m_listener = listener;
    m_sources.refresh();
    // Addresses come and go (a new router advertisement, another Wi-Fi): read anew as
    // soon as the kernel says so.
    m_addresses = std::make_unique<AddressWatcher>();
    if (m_addresses->isWatching())
        connect(m_addresses.get(), &AddressWatcher::changed, this, [this] { m_sources.refresh(); });
    else
        m_sourcesRefresh->start();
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
    m_listener = nullptr;
    m_livenessCheck->stop();
    m_sourcesRefresh->stop();
    m_addresses.reset();

    setListening(false, std::nullopt);
    setConnectedCount(0);
}

void WebSocketServer::onTcpAccepted(TlsStream* stream)
{
    m_acceptResumeDelay = kFirstAcceptResumeDelay;
    m_admission.noteOpening(stream->peerAddress());
    if (!admit(stream->peerAddress())) {
        stream->abort();
        stream->deleteLater();
        noteUnacceptedClosed("refused at the connection limit");
        return;
    }
    auto connection = DirectConnection::create(stream);
    connection->setOutputLimits({ m_options.maxQueuedOutput, m_options.drainTimeout, m_options.slowestDrain });
    const auto id = connection->connectionId();
    m_pendingConnections.emplace(id, connection);
    qCDebug(lcWebSocket, "New connection accepted (pending TLS/WebSocket handshake)");

    const std::weak_ptr<DirectConnection> weak = connection;
    connect(stream, &TlsStream::encrypted, this, [this, weak] {
        if (auto c = weak.lock())
            onEncrypted(c);
    });
    connect(stream, &TlsStream::handshakeFailed, this, [this, id](const QString& why) { failPending(id, why); });
    // A timer the connection owns, gone with it. A single-shot timer given a context waits
    // out its interval even after the context was deleted: a flood's thousands of
    // connections a second would leave tens of thousands for the event loop to sort through
    // on every timer it starts or stops, and fire them in bursts.
    auto* notReady = new QTimer(connection.get());
    notReady->setSingleShot(true);
    connect(notReady, &QTimer::timeout, this, [this, id] { onHandshakeTimeout(id); });
    notReady->start(m_options.handshakeTimeout);
    stream->startServerHandshake(m_options.limits.tlsHandshakeTimeout);
}

// Makes room for a new connection by closing the least promising of those not accepted
// (see ConnectionAdmission); false only when every connection is an accepted one and the
// limit is reached: the host is full of phones, not of one source's flood.
bool WebSocketServer::admit(const QHostAddress& peer)
{
    std::vector<ConnectionAdmission::Candidate> live;
    live.reserve(m_connections.size() + m_pendingConnections.size());
    for (const auto& [id, connection] : m_pendingConnections)
        live.push_back({ id, connection->peerAddress(), false, connection->ageMilliseconds(), false,
                         connection->sinceStepMilliseconds() });
    for (const auto& connection : m_connections) {
        const ConnectionState* state = m_states.find(connection->connectionId());
        const bool toldNotPaired = state && state->handshakeClientID && !state->handshakeAccepted
            && state->gateDecisionsInFlight == 0 && !state->pairingDeviceID;
        // While its handshake is being decided, the host owes it the answer.
        const bool awaitingHost = state && state->gateDecisionsInFlight > 0;
        live.push_back({ connection->connectionId(), connection->peerAddress(), connection->isAccepted(),
                         connection->ageMilliseconds(), toldNotPaired,
                         awaitingHost ? 0 : connection->sinceStepMilliseconds() });
    }
    const auto decision = m_admission.admit(peer, std::move(live));
    for (const std::uint64_t id : decision.evict) {
        if (const auto pending = m_pendingConnections.find(id); pending != m_pendingConnections.end()) {
            const DirectConnectionPtr connection = pending->second;
            m_pendingConnections.erase(pending);
            connection->cancel();
        } else if (const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                                [id](const DirectConnectionPtr& c) { return c->connectionId() == id; });
                   it != m_connections.end()) {
            closeConnection(*it, websocket::policyViolation);
        }
        noteUnacceptedClosed("made room for newer ones");
    }
    return decision.admit;
}

// Out of descriptors, Qt stops accepting: resume after a pause rather than spin, and keep
// serving the phones already connected.
void WebSocketServer::onAcceptError(QAbstractSocket::SocketError error)
{
    if (!m_isListening || !m_listener)
        return;
    if (error == QAbstractSocket::SocketResourceError) {
        if (m_acceptResume->isActive())
            return;
        // Said once per shortage; accepting again resets it.
        if (m_acceptResumeDelay == kFirstAcceptResumeDelay)
            qCWarning(lcWebSocket, "Cannot accept connections (%s) — trying again with growing pauses",
                      qUtf8Printable(m_listener->errorString()));
        m_acceptResume->start(m_acceptResumeDelay);
        m_acceptResumeDelay = std::min(m_acceptResumeDelay * 2, kLongestAcceptResumeDelay);
        return;
    }
    qCWarning(lcWebSocket, "TLS listener failed after startup — marking as not listening");
    m_listener->close();
    setListening(false, std::nullopt);
}

void WebSocketServer::noteUnacceptedClosed(const char* why)
{
    ++m_unacceptedClosed[QString::fromLatin1(why)];
    if (!m_floodReport->isActive())
        m_floodReport->start();
}

void WebSocketServer::onEncrypted(const DirectConnectionPtr& connection)
{
    const auto id = connection->connectionId();
    if (!m_pendingConnections.contains(id)) {
        connection->cancel();
        return;
    }
    const std::weak_ptr<DirectConnection> weak = connection;
    connect(connection.get(), &DirectConnection::ready, this, [this, weak] {
        if (auto c = weak.lock())
            onConnectionReady(c);
    });
    connect(connection.get(), &DirectConnection::upgradeFailed, this, [this, id](const QString& why) {
        if (m_pendingConnections.erase(id)) {
            qCDebug(lcWebSocket, "Connection failed: %s", qUtf8Printable(why));
            noteUnacceptedClosed("not a WebSocket upgrade");
        }
    });
    connect(connection.get(), &DirectConnection::closed, this, [this, weak, id] {
        if (m_pendingConnections.erase(id)) {
            qCDebug(lcWebSocket, "Connection cancelled");
            noteUnacceptedClosed("ended before the WebSocket upgrade");
        } else if (auto c = weak.lock()) {
            onWebSocketDisconnected(c);
        }
    });
    connection->beginUpgrade();
}

void WebSocketServer::onConnectionReady(const DirectConnectionPtr& connection)
{
    if (!m_pendingConnections.erase(connection->connectionId()))
        return;
    connection->setAccepted(false, m_options.limits.maxUnacceptedMessageSize);
    const std::weak_ptr<DirectConnection> weak = connection;
    connect(connection.get(), &DirectConnection::messageReceived, this, [this, weak](const QByteArray& bytes) {
        if (auto c = weak.lock())
            onMessage(c, bytes);
    });
    m_connections.push_back(connection);
    setConnectedCount(int(m_connections.size()));
    qCDebug(lcWebSocket, "Connection ready, connectedCount=%ld", long(m_connections.size()));
}

void WebSocketServer::onHandshakeTimeout(std::uint64_t connectionId)
{
    const auto it = m_pendingConnections.find(connectionId);
    if (it == m_pendingConnections.end() || it->second->isReady())
        return;
    const auto connection = it->second;
    qCDebug(lcWebSocket, "Handshake timeout — connection not ready after %fs",
            std::chrono::duration<double>(m_options.handshakeTimeout).count());
    m_pendingConnections.erase(it);
    connection->cancel();
    noteUnacceptedClosed("not ready in time");
}

void WebSocketServer::checkLiveness()
{
    const auto seconds = [](std::chrono::milliseconds duration) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    };
    const auto unacceptedLifetime = m_control.isPairingCodeOnDisplay() ? m_options.limits.unacceptedLifetimeWhilePairing
                                                                       : m_options.limits.unacceptedLifetime;
    // Closing edits m_connections: walk a copy.
    const auto connections = m_connections;
    if (m_schedulingGap.tick()) {
        // Stopped, suspended or starved: the phones did not go silent, the host did. Each
        // is asked now and judged on its answer.
        qCInfo(lcWebSocket, "The host did not run for a while — asking %zu connections whether they are still there",
               connections.size());
        for (const DirectConnectionPtr& connection : connections)
            connection->forgiveStall();
        return;
    }
    for (const DirectConnectionPtr& connection : connections) {
        if (!connection->isAccepted() && connection->ageMilliseconds() >= unacceptedLifetime.count()) {
            qCDebug(lcWebSocket, "Closing a connection not accepted after %llds", seconds(unacceptedLifetime));
            closeConnection(connection, websocket::policyViolation);
            noteUnacceptedClosed("not accepted in time");
            continue;
        }
        const DirectConnection::Liveness live = connection->sampleLiveness();
        if (connection->outputOverdue()) {
            qCInfo(lcWebSocket,
                   "Closing a connection that fell behind on its output for %llds (the phone reads too slowly)",
                   seconds(m_options.drainTimeout));
            closeConnection(connection);
        } else if (live.outputQueued && live.sinceProgress >= m_options.drainTimeout.count()) {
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

void WebSocketServer::failPending(std::uint64_t connectionId, const QString& description)
{
    const auto it = m_pendingConnections.find(connectionId);
    if (it == m_pendingConnections.end())
        return;
    const DirectConnectionPtr connection = it->second;
    qCDebug(lcWebSocket, "Connection failed: %s", qUtf8Printable(description));
    m_pendingConnections.erase(it);
    connection->cancel();
    noteUnacceptedClosed("failed TLS");
}

void WebSocketServer::onMessage(const DirectConnectionPtr& connection, const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        qCDebug(lcWebSocket, "receiveMessage: peer closed (isComplete, empty content)");
        closeConnection(connection, websocket::normalClosure);
        return;
    }
    handleMessage(bytes, connection);
}

void WebSocketServer::onWebSocketDisconnected(const DirectConnectionPtr& connection)
{
    // Peers that were never accepted come and go by the thousand in a flood; only phones
    // are worth a line each.
    const bool accepted = connection->isAccepted();
    if (accepted) {
        const ConnectionState* state = m_states.find(connection->connectionId());
        const QString phone = phoneForLog(state ? state->handshakeClientID : std::nullopt, connection->peerAddress());
        const QString error = connection->cancelledByHost() ? QString() : connection->errorString();
        if (error.isEmpty())
            qCInfo(lcWebSocket, "The %s left", qUtf8Printable(phone));
        else
            qCInfo(lcWebSocket, "The %s left: %s", qUtf8Printable(phone), qUtf8Printable(error));
    } else {
        if (!connection->cancelledByHost() && connection->closedByPeer())
            qCDebug(lcWebSocket, "receiveMessage: peer closed (isComplete, empty content)");
        qCDebug(lcWebSocket, "Connection cancelled");
        if (!connection->cancelledByHost())
            noteUnacceptedClosed("closed by the peer");
    }
    cleanupConnection(connection->connectionId());
}

WebSocketServer::DecodedMessage WebSocketServer::decodeMessage(const MessageRouter& router, const QByteArray& bytes)
{
    DecodedMessage decoded;
    auto envelope = MessageEncoding::decodeWrapped(bytes);
    if (!envelope) {
        decoded.error = envelope.error().toStdString();
        return decoded;
    }
    decoded.envelope = std::move(*envelope);
    // Held messages are read again when their turn comes; these are read once, here.
    decoded.prepared = router.prepare(*decoded.envelope);
    return decoded;
}

void WebSocketServer::handleMessage(const QByteArray& bytes, const TransportPtr& transport)
{
    if (!transport)
        return;
    ConnectionState& state = m_states[transport->connectionId()];
    // Messages of one connection are handled in arrival order: while one is being read
    // in the background, the ones after it wait for it.
    if (state.readingInBackground || !state.inbound.empty()) {
        state.inbound.push_back(bytes);
        return;
    }
    if (bytes.size() >= kBackgroundDecodeSize) {
        decodeInBackground(bytes, transport);
        return;
    }
    processDecoded(decodeMessage(m_router, bytes), transport);
}

// A message near the size limit takes a second or more to read (JSON, base64, then the
// record): off the main thread, so that no other phone and no terminal waits for it.
void WebSocketServer::decodeInBackground(const QByteArray& bytes, const TransportPtr& transport)
{
    const auto id = transport->connectionId();
    m_states[id].readingInBackground = true;
    runInBackground(
        this, [router = &m_router, bytes] { return decodeMessage(*router, bytes); },
        [this, id, weak = WeakTransportPtr(transport)](DecodedMessage decoded) {
            ConnectionState* state = m_states.find(id);
            const TransportPtr live = weak.lock();
            if (!state || !live)
                return;
            state->readingInBackground = false;
            processDecoded(std::move(decoded), live);
            // What arrived meanwhile, in order, until another large one goes to the background.
            while ((state = m_states.find(id)) && !state->readingInBackground && !state->inbound.empty()) {
                const QByteArray next = std::move(state->inbound.front());
                state->inbound.pop_front();
                if (next.size() >= kBackgroundDecodeSize)
                    decodeInBackground(next, live);
                else
                    processDecoded(decodeMessage(m_router, next), live);
            }
        });
}

void WebSocketServer::processDecoded(DecodedMessage decoded, const TransportPtr& transport)
{
    const auto id = transport->connectionId();
    ConnectionState& state = m_states[id];
    if (!decoded.envelope) {
        qCDebug(lcWebSocket, "Undecodable envelope: %s", decoded.error.c_str());
        if (++state.consecutiveDecodeFailures < kMaxConsecutiveDecodeFailures)
            return;
        state.consecutiveDecodeFailures = 0;
        if (state.handshakeAccepted)
            qCWarning(lcWebSocket, "Closing transport after %ld consecutive decode failures (likely schema drift)",
                      long(kMaxConsecutiveDecodeFailures));
        else
            qCDebug(lcWebSocket, "Closing transport after %ld consecutive decode failures (likely schema drift)",
                    long(kMaxConsecutiveDecodeFailures));
        // Only direct connections close; a relay bridge just starts counting again.
        const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                     [id](const DirectConnectionPtr& c) { return c->connectionId() == id; });
        if (it != m_connections.end())
            closeConnection(*it, websocket::invalidPayload);
        return;
    }
    state.consecutiveDecodeFailures = 0;
    const WrappedMessage& envelope = *decoded.envelope;

    // Only control messages reach a connection whose handshake has not been accepted;
    // others wait while one is being decided and are dropped otherwise.
    if (envelope.channel != MessageChannel::control) {
        if (state.gateDecisionsInFlight > 0) {
            state.heldMessages.emplace_back(envelope, transport);
            return;
        }
        if (!state.handshakeAccepted) {
            qCDebug(lcWebSocket, "Dropping %s message before an accepted handshake", qUtf8Printable(envelope.type));
            return;
        }
    }
    m_router.dispatch(envelope.channel, decoded.prepared, transport);
    // A reply leaves now, not on the next pass of the event loop.
    transport->flush();
}

void WebSocketServer::transportClosed(std::uint64_t connectionId)
{
    if (const ConnectionState* state = m_states.find(connectionId); state && state->handshakeAccepted)
        qCInfo(lcWebSocket, "The %s left", qUtf8Printable(phoneForLog(state->handshakeClientID, {})));
    cleanupConnection(connectionId);
}

void WebSocketServer::dispatch(const WrappedMessage& message, const TransportPtr& transport)
{
    m_router.route(message, transport);
}

void WebSocketServer::onGateDecided(std::uint64_t connectionId)
{
    ConnectionState* state = m_states.find(connectionId);
    if (!state)
        return;
    // An accepted phone may send what it needs to (attachments); before, only small messages.
    const auto it
        = std::find_if(m_connections.begin(), m_connections.end(),
                       [connectionId](const DirectConnectionPtr& c) { return c->connectionId() == connectionId; });
    if (it != m_connections.end())
        (*it)->setAccepted(state->handshakeAccepted,
                           state->handshakeAccepted ? m_options.maxIncomingMessageSize
                                                    : m_options.limits.maxUnacceptedMessageSize);
    if (state->handshakeAccepted && it != m_connections.end())
        m_admission.noteAccepted((*it)->peerAddress());
    if (state->gateDecisionsInFlight > 0)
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

void WebSocketServer::closeConnection(const DirectConnectionPtr& connection, std::optional<std::uint16_t> code)
{
    const bool wasPending = m_pendingConnections.erase(connection->connectionId()) > 0;
    // Hold it: closing may run the disconnect handler, which drops other references.
    const DirectConnectionPtr keep = connection;
    if (code)
        keep->closeWith(*code);
    else
        keep->cutOff();
    if (!wasPending)
        cleanupConnection(keep->connectionId());
}

void WebSocketServer::cleanupConnection(std::uint64_t connectionId)
{
    m_pendingConnections.erase(connectionId);
    m_states.erase(connectionId);
    m_router.connectionClosed(connectionId);
    std::erase_if(m_connections,
                  [connectionId](const DirectConnectionPtr& c) { return c->connectionId() == connectionId; });
    setConnectedCount(int(m_connections.size()));
    if (!m_heapTrim->isActive())
        m_heapTrim->start();
}

void WebSocketServer::setListening(bool listening, std::optional<quint16> port)
{
    const bool portChangedNow = m_port != port;
    m_port = port;
    if (m_isListening != listening) {
        m_isListening = listening;
        Q_EMIT isListeningChanged(listening);
    }
    if (portChangedNow)
        Q_EMIT portChanged();
}

void WebSocketServer::setConnectedCount(int count)
{
    if (m_connectedCount == count)
        return;
    m_connectedCount = count;
    Q_EMIT connectedCountChanged(count);
}

} // namespace tovan
