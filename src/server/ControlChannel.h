#pragma once

#include "ConnectionTable.h"
#include "PairingCheckQueue.h"
#include "PairingGuessThrottle.h"
#include "shared/ControlMessages.h"
#include "shared/MessageTransport.h"
#include "shared/PairingHandler.h"
#include "shared/PairingStoreProtocol.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace tovan {

class MessageRouter;

// The host's side of the control channel: version check and pairing status of the
// handshake, pairing code, certificate exchange, relay token delivery and ping.
// Lives on the main thread; the pairing-status lookup runs on the thread pool.
class ControlChannel : public QObject {
    Q_OBJECT

public:
    // Told when a handshake of a connection has been decided (accepted true or false,
    // or undetermined, which counts as not accepted) and when a pairing completed on it.
    using GateDecided = std::function<void(std::uint64_t connectionId)>;

    ControlChannel(ConnectionTable& connections, QByteArray serverCertificateDER,
                   std::shared_ptr<PairingStoreProtocol> pairingStore, GateDecided gateDecided,
                   const PairingGuessThrottle::Delays& guessDelays = {}, QObject* parent = nullptr);

    void setPairingHandler(PairingHandler* handler) { m_pairingHandler = handler; }
    void setSourceClassifier(const SourceClassifier* sources) { m_guessThrottle.setSourceClassifier(sources); }
    bool isPairingCodeOnDisplay() const { return m_pairingHandler && m_pairingHandler->isOfferingCode(); }

    // Transports whose handshake was accepted and that still exist.
    std::vector<TransportPtr> pairedClientTransports();

    void handleHandshakeRequest(const HandshakeRequest& request, const TransportPtr& transport);
    void handlePairingRequest(const PairingRequest& request, const TransportPtr& transport);
    void handleCertificateExchange(const PairingCertificateExchange& exchange, const TransportPtr& transport);
    void handlePing(const AppPing& ping, const TransportPtr& transport);

    // Serves the control channel (introduction, pairing, liveness) from `router`.
    void registerRoutes(MessageRouter& router);

private:
    struct HandshakeLookup {
        std::optional<bool> status;
        bool needsRelayToken = false;
    };
    void finishHandshake(const WeakTransportPtr& weakTransport, std::uint64_t connectionId, const QString& clientID,
                         const HandshakeLookup& lookup);
    void sendRelayTokenIfIssued(const QString& clientDeviceID, const WeakTransportPtr& transport);
    void addPairedTransport(const TransportPtr& transport);
    void checkPairingCode(const PairingRequest& request, const TransportPtr& transport);

    ConnectionTable& m_connections;
    const QByteArray m_serverCertificateDER;
    const std::shared_ptr<PairingStoreProtocol> m_pairingStore;
    const GateDecided m_gateDecided;
    QPointer<PairingHandler> m_pairingHandler;
    std::vector<WeakTransportPtr> m_pairedClientTransports;
    PairingGuessThrottle m_guessThrottle;
    PairingCheckQueue m_checks;
};

} // namespace tovan
