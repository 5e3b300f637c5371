#pragma once

#include "ConnectionAdmission.h"
#include "ConnectionTable.h"
#include "ControlChannel.h"
#include "DirectConnection.h"
#include "SchedulingGap.h"
#include "shared/CertificateUtilities.h"
#include "shared/MessageRouter.h"
#include "shared/MessageTransport.h"
#include "shared/PairingHandler.h"
#include "shared/PairingStoreProtocol.h"
#include "shared/Result.h"
#include "shared/TovanConstants.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QTimer;

namespace tovan {

class AddressWatcher;
class TlsListener;
class TlsStream;

struct WebSocketServerOptions {
    // A connection that is not a ready WebSocket this long after TCP accept is dropped.
    std::chrono::milliseconds handshakeTimeout { 10000 };
    // Larger incoming messages close an accepted connection; above the largest attachment.
    quint64 maxIncomingMessageSize = TovanConstants::maxMessageSize;
    // What connections not yet accepted may do, and how many connections there may be.
    ConnectionLimits limits;
    // How long the next pairing attempt from a place that sent a wrong code waits.
    PairingGuessThrottle::Delays pairingGuessDelays;
    // A phone that stops reading without closing (lost Wi-Fi, suspended app) must not hold
    // its programs' output back: a connection silent this long after pings, whose queued
    // output has not moved at all this long, or that falls behind on its output this long
    // (see OutputBudget: more than maxQueuedOutput that does not shrink, or less than
    // slowestDrain bytes a second taken), is closed. Its sessions read on. While more than
    // maxQueuedOutput waits, nothing is read from it.
    std::chrono::milliseconds pingInterval { 10000 };
    std::chrono::milliseconds silenceTimeout { 30000 };
    std::chrono::milliseconds drainTimeout { 20000 };
    qint64 maxQueuedOutput = OutputBudget::Limits {}.bound;
    qint64 slowestDrain = OutputBudget::Limits {}.slowestDrain;
};

// What the server works with but does not own.
struct WebSocketServerCollaborators {
    // Pairing logic; held weakly.
    PairingHandler* pairingHandler = nullptr;
    // Paired devices; without one every device reads as not paired.
    std::shared_ptr<PairingStoreProtocol> pairingStore;
};

// The phone-facing listener: TLS WebSocket on one TCP port. Tracks every connection from
// TCP accept to close, hands each received message to handleMessage one at a time in
// arrival order, applies the decode-failure policy and the handshake gate, and routes what
// passes to the operation that serves it. It serves the control channel itself; every
// other channel is served by whoever fills router() before start(). Lives on the main
// thread.
class WebSocketServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isListening READ isListening NOTIFY isListeningChanged)
    // 0 while not listening.
    Q_PROPERTY(int port READ portNumber NOTIFY portChanged)
    Q_PROPERTY(int connectedCount READ connectedCount NOTIFY connectedCountChanged)

public:
    using Options = WebSocketServerOptions;
    using Collaborators = WebSocketServerCollaborators;

    WebSocketServer(TlsIdentity identity, QByteArray serverCertificateDER, Collaborators collaborators = {},
                    Options options = {}, QObject* parent = nullptr);
    ~WebSocketServer() override;

    // Opens the listener on all interfaces (port 0 picks a free one); does nothing when
    // already listening.
    Result<void> start(quint16 port);
    // Cancels every connection and the listener.
    void stop();

    // Decodes and routes one envelope that arrived on `transport` (a direct connection or
    // a relay bridge).
    void handleMessage(const QByteArray& bytes, const TransportPtr& transport);
    // A relay bridge ended: forgets what belonged to its transport, as for a closed
    // connection (gate state, port streams).
    void transportClosed(std::uint64_t connectionId);

    bool isListening() const { return m_isListening; }
    std::optional<quint16> port() const { return m_port; }
    int portNumber() const { return m_port.value_or(0); }
    int connectedCount() const { return m_connectedCount; }
    // Where the features add their routes, before start().
    MessageRouter& router() { return m_router; }

    const QByteArray& serverCertificateDER() const { return m_serverCertificateDER; }
    void setPairingHandler(PairingHandler* handler) { m_control.setPairingHandler(handler); }

    // Sends one record to every transport whose handshake was accepted and still exists.
    template <wire::Record T>
    void broadcastToPairedTransports(MessageChannel channel, std::string_view type, const T& record)
    {
        if (const auto envelope = MessageEncoding::encodeWrapped(channel, type, record))
            for (const auto& transport : m_control.pairedClientTransports())
                transport->send(*envelope);
    }

Q_SIGNALS:
    void isListeningChanged(bool isListening);
    void portChanged();
    void connectedCountChanged(int connectedCount);

private:
    void onTcpAccepted(TlsStream* stream);
    void onEncrypted(const DirectConnectionPtr& connection);
    void onConnectionReady(const DirectConnectionPtr& connection);
    void onHandshakeTimeout(std::uint64_t connectionId);
    void onAcceptError(QAbstractSocket::SocketError error);
    void checkLiveness();
    bool admit(const QHostAddress& peer);
    // Counts a connection that was never accepted and is gone now; logged as a summary.
    void noteUnacceptedClosed(const char* why);
    void failPending(std::uint64_t connectionId, const QString& description);
    void onMessage(const DirectConnectionPtr& connection, const QByteArray& bytes);
    void onWebSocketDisconnected(const DirectConnectionPtr& connection);

    // With a close code the peer is told why; without, it is cut off, and what the kernel
    // still holds for it is dropped (it cannot take a frame: gone, or not reading).
    void closeConnection(const DirectConnectionPtr& connection, std::optional<std::uint16_t> code = std::nullopt);
    void cleanupConnection(std::uint64_t connectionId);
    struct DecodedMessage {
        std::optional<WrappedMessage> envelope;
        MessageRouter::Prepared prepared;
        std::string error;
    };
    static DecodedMessage decodeMessage(const MessageRouter& router, const QByteArray& bytes);
    void decodeInBackground(const QByteArray& bytes, const TransportPtr& transport);
    void processDecoded(DecodedMessage decoded, const TransportPtr& transport);
    void dispatch(const WrappedMessage& message, const TransportPtr& transport);
    void onGateDecided(std::uint64_t connectionId);

    void setListening(bool listening, std::optional<quint16> port);
    void setConnectedCount(int count);

    const TlsIdentity m_identity;
    const QByteArray m_serverCertificateDER;
    const Collaborators m_collaborators;
    const Options m_options;

    QPointer<TlsListener> m_listener;
    QTimer* m_livenessCheck;
    SchedulingGap m_schedulingGap;
    // Which addresses are one device's own; the host's links are read again when they
    // change (or now and then, where the kernel does not tell).
    SourceClassifier m_sources;
    std::unique_ptr<AddressWatcher> m_addresses;
    QTimer* m_sourcesRefresh;
    ConnectionAdmission m_admission;
    // Out of descriptors: accepting pauses, and resumes after this growing wait.
    QTimer* m_acceptResume;
    std::chrono::milliseconds m_acceptResumeDelay;
    // Unaccepted peers come and go in floods; their closing is summed up once a minute.
    QTimer* m_floodReport;
    std::map<QString, int> m_unacceptedClosed;
    // After connections close, the heap they used is handed back (returnFreedHeapMemory).
    QTimer* m_heapTrim;

    std::vector<DirectConnectionPtr> m_connections;
    std::map<std::uint64_t, DirectConnectionPtr> m_pendingConnections;

    ConnectionTable m_states;
    ControlChannel m_control;
    MessageRouter m_router;

    bool m_isListening = false;
    std::optional<quint16> m_port;
    int m_connectedCount = 0;
};

} // namespace tovan
