#include "ControlChannel.h"

#include "ServerLogging.h"
#include "shared/LogRedaction.h"
#include "shared/MessageRouter.h"
#include "shared/TovanProtocol.h"
#include "shared/UuidText.h"

#include "shared/BackgroundTask.h"

#include <QTimer>
#include <QUuid>

#include <algorithm>

namespace tovan {

namespace {

const QString kServerID = QStringLiteral("tovan-server");

QString protocolVersion()
{
    return QString::fromLatin1(TovanProtocol::version.data(), qsizetype(TovanProtocol::version.size()));
}

template <wire::Record T>
void reply(const TransportPtr& transport, std::string_view type, const T& record)
{
    sendMessage(*transport, MessageChannel::control, type, record);
}

} // namespace

ControlChannel::ControlChannel(ConnectionTable& connections, QByteArray serverCertificateDER,
                               std::shared_ptr<PairingStoreProtocol> pairingStore, GateDecided gateDecided,
                               const PairingGuessThrottle::Delays& guessDelays, QObject* parent)
    : QObject(parent)
    , m_connections(connections)
    , m_serverCertificateDER(std::move(serverCertificateDER))
    , m_pairingStore(std::move(pairingStore))
    , m_gateDecided(std::move(gateDecided))
    , m_guessThrottle(guessDelays)
    , m_checks({ .checksPerSecond = guessDelays.checksPerSecond, .maxWaitingPerSource = guessDelays.maxWaiting })
{
}

void ControlChannel::handlePing(const AppPing& ping, const TransportPtr& transport)
{
    if (const auto envelope
        = MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPong, AppPong { ping.seq }))
        transport->sendSuperseding(*envelope);
}

std::vector<TransportPtr> ControlChannel::pairedClientTransports()
{
    std::erase_if(m_pairedClientTransports, [](const WeakTransportPtr& w) { return w.expired(); });
    std::vector<TransportPtr> alive;
    for (const auto& weak : m_pairedClientTransports)
        if (auto transport = weak.lock())
            alive.push_back(std::move(transport));
    return alive;
}

void ControlChannel::handleHandshakeRequest(const HandshakeRequest& request, const TransportPtr& transport)
{
    const auto connectionId = transport->connectionId();
    ConnectionState& state = m_connections[connectionId];
    const QString clientID = request.clientID.value_or(QString());
    state.handshakeClientID = clientID;

    if (!TovanProtocol::isCompatible(request.version)) {
        qCDebug(lcWebSocket, "Rejecting handshake: incompatible client version %s (server: %s)",
                qUtf8Printable(request.version), TovanProtocol::version.data());
        reply(transport, ControlType::handshakeResponse, HandshakeResponse { protocolVersion(), kServerID, false });
        state.handshakeAccepted = false;
        m_gateDecided(connectionId);
        return;
    }

    ++state.gateDecisionsInFlight;
    // The store reads a file (a slow disk, a busy database): ask it off the main thread.
    runInBackground(
        this,
        [store = m_pairingStore, clientID] {
            HandshakeLookup result;
            result.status = store ? store->pairingKnown(clientID) : std::optional<bool>(false);
            result.needsRelayToken = result.status == true && !clientID.isEmpty() && !store->storedRelayToken(clientID);
            return result;
        },
        [this, weak = WeakTransportPtr(transport), connectionId, clientID](const HandshakeLookup& result) {
            finishHandshake(weak, connectionId, clientID, result);
        });
}

void ControlChannel::finishHandshake(const WeakTransportPtr& weakTransport, std::uint64_t connectionId,
                                     const QString& clientID, const HandshakeLookup& lookup)
{
    const TransportPtr transport = weakTransport.lock();
    ConnectionState* state = m_connections.find(connectionId);
    if (!transport || !state)
        return;
    --state->gateDecisionsInFlight;

    if (!lookup.status) {
        qCWarning(lcWebSocket,
                  "Handshake: pairing state of the client cannot be read from the trust store — not "
                  "responding so the client retries");
        state->handshakeClientID.reset();
        state->handshakeAccepted = false;
        m_gateDecided(connectionId);
        return;
    }

    const bool accepted = *lookup.status;
    reply(transport, ControlType::handshakeResponse, HandshakeResponse { protocolVersion(), kServerID, accepted });
    state->handshakeAccepted = accepted;
    if (accepted) {
        qCInfo(lcWebSocket, "A paired %s connected", qUtf8Printable(phoneForLog(clientID, transport->peerAddress())));
        addPairedTransport(transport);
    }
    m_gateDecided(connectionId);

    if (lookup.needsRelayToken)
        sendRelayTokenIfIssued(clientID, transport);
}

void ControlChannel::addPairedTransport(const TransportPtr& transport)
{
    const bool known = std::any_of(m_pairedClientTransports.begin(), m_pairedClientTransports.end(),
                                   [&](const WeakTransportPtr& w) { return w.lock() == transport; });
    if (!known)
        m_pairedClientTransports.push_back(transport);
}

void ControlChannel::handlePairingRequest(const PairingRequest& request, const TransportPtr& transport)
{
    const QHostAddress peer = transport->peerAddress();
    const auto due = PairingGuessThrottle::Clock::now() + m_guessThrottle.waitFor(peer);
    const bool queued
        = m_checks.submit(m_guessThrottle.sourceOf(peer), due, [this, request, weak = WeakTransportPtr(transport)] {
              const TransportPtr live = weak.lock();
              if (live)
                  checkPairingCode(request, live);
              return live != nullptr;
          });
    if (!queued) {
        // A flood of guesses from one place: not checked, so none of them counts.
        reply(transport, ControlType::pairingResponse,
              PairingResponse { false, std::nullopt, QStringLiteral("Invalid pairing code") });
    }
}

void ControlChannel::checkPairingCode(const PairingRequest& request, const TransportPtr& transport)
{
    const QHostAddress peer = transport->peerAddress();
    // Only guesses against a code on display are slowed down; without one, nothing can be
    // learned from the answer.
    const bool guessing = m_pairingHandler && m_pairingHandler->isOfferingCode();
    const bool valid = m_pairingHandler && m_pairingHandler->verifyPairingCodeFrom(request.code, peer);
    if (!valid) {
        if (guessing)
            m_guessThrottle.noteWrong(peer);
        reply(transport, ControlType::pairingResponse,
              PairingResponse { false, std::nullopt, QStringLiteral("Invalid pairing code") });
        return;
    }
    m_guessThrottle.noteRight(peer);
    m_connections[transport->connectionId()].pairingDeviceID = request.clientDeviceID;
    reply(transport, ControlType::pairingResponse, PairingResponse { true, m_serverCertificateDER, std::nullopt });
}

void ControlChannel::handleCertificateExchange(const PairingCertificateExchange& exchange,
                                               const TransportPtr& transport)
{
    ConnectionState& state = m_connections[transport->connectionId()];
    if (!state.pairingDeviceID) {
        // Only a connection that showed the code on display may pair; anything else would
        // store an unknown device.
        qCWarning(lcWebSocket, "Certificate exchange without a valid pairing code on this connection — ignored");
        return;
    }
    const QString deviceID = *std::exchange(state.pairingDeviceID, std::nullopt);
    const QByteArray certificate = exchange.clientCertificateData;

    // Recorded first, in one write: only a pairing that is stored is announced to the
    // interface and to the phone.
    if (const auto stored = m_pairingStore ? m_pairingStore->storeClientCertificate(deviceID, certificate)
                                           : Result<void>(Error { QStringLiteral("no paired-device store") });
        !stored) {
        qCWarning(lcWebSocket, "Pairing of device %s not recorded: %s", qUtf8Printable(redactedForLog(deviceID)),
                  qUtf8Printable(stored.error()));
        // The phone learns that it is not paired, and the person at the host why.
        reply(transport, ControlType::pairingResponse,
              PairingResponse { false, std::nullopt,
                                QStringLiteral("The host could not save the pairing: %1").arg(stored.error()) });
        if (m_pairingHandler)
            m_pairingHandler->onPairingFailed(deviceID, stored.error());
        return;
    }

    qCInfo(lcWebSocket, "Paired a new %s", qUtf8Printable(phoneForLog(deviceID, transport->peerAddress())));
    // The connection that paired is as good as one whose handshake was accepted: what it
    // sends meanwhile waits, then is served in order.
    const std::uint64_t connectionId = transport->connectionId();
    ++state.gateDecisionsInFlight;
    auto complete = [this, guard = QPointer<ControlChannel>(this), weak = WeakTransportPtr(transport), connectionId,
                     deviceID](const PairingCompletion& completion) {
        if (!guard)
            return;
        if (ConnectionState* current = m_connections.find(connectionId)) {
            --current->gateDecisionsInFlight;
            current->handshakeAccepted = true;
        }
        const TransportPtr live = weak.lock();
        if (!live)
            return;
        reply(live, ControlType::pairingComplete, PairingComplete { completion.sessionID, std::nullopt });
        addPairedTransport(live);
        m_gateDecided(connectionId);
        sendRelayTokenIfIssued(deviceID, live);
    };
    if (m_pairingHandler)
        m_pairingHandler->onPairingComplete(deviceID, certificate, std::move(complete));
    else
        complete(PairingCompletion { newUuidText(), std::nullopt });
}

void ControlChannel::sendRelayTokenIfIssued(const QString& clientDeviceID, const WeakTransportPtr& transport)
{
    if (!m_pairingHandler)
        return;
    m_pairingHandler->issueRelayToken(
        clientDeviceID, [guard = QPointer<ControlChannel>(this), transport](std::optional<QString> token) {
            if (!guard || !token)
                return;
            if (const TransportPtr t = transport.lock())
                reply(t, ControlType::relayToken, RelayTokenUpdate { *token });
        });
}

void ControlChannel::registerRoutes(MessageRouter& router)
{
    auto& r = router;
    using C = MessageChannel;
    r.on<HandshakeRequest>(
        C::control, ControlType::handshakeRequest,
        [this](HandshakeRequest m, const TransportPtr& t) { handleHandshakeRequest(m, t); },
        "Received handshake_request");
    r.on<PairingRequest>(
        C::control, ControlType::pairingRequest,
        [this](PairingRequest m, const TransportPtr& t) { handlePairingRequest(m, t); }, "Received pairing_request");
    r.on<PairingCertificateExchange>(
        C::control, ControlType::pairingCertificateExchange,
        [this](PairingCertificateExchange m, const TransportPtr& t) { handleCertificateExchange(m, t); });
    r.on<AppPing>(C::control, ControlType::appPing, [this](AppPing m, const TransportPtr& t) { handlePing(m, t); });
}

} // namespace tovan
