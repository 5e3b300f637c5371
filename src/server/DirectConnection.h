#pragma once

#include "shared/MessageTransport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <QWebSocket>

#include <chrono>
#include <memory>

namespace tovan {

// One phone connection on the TLS WebSocket listener. It starts pending (TLS and the
// WebSocket upgrade still running) and becomes ready when its WebSocket exists. It is a
// transport: `send` writes one text message and may be called from any thread.
// Lives on the thread of its sockets; owned through shared pointers (see create()).
class DirectConnection : public QObject, public MessageTransport {
    Q_OBJECT

public:
    // Shared ownership, deleted on its own thread once the last holder lets go.
    static std::shared_ptr<DirectConnection> create(QSslSocket* tlsSocket);

    void send(const QByteArray& envelope) override;
    qint64 pendingBytes() const override;
    QMetaObject::Connection onBytesWritten(QObject* context, std::function<void()> written) override;

    bool isReady() const { return m_webSocket != nullptr; }
    QSslSocket* tlsSocket() const { return m_tlsSocket; }
    QWebSocket* webSocket() const { return m_webSocket; }
    const QHostAddress& peerAddress() const { return m_peerAddress; }
    // Since TCP accept.
    qint64 ageMilliseconds() const { return m_created.elapsed(); }

    // Accepted: its handshake was accepted or it paired. Before that a connection may send
    // only small messages; `maxMessageSize` applies from now on.
    bool isAccepted() const { return m_accepted; }
    void setAccepted(bool accepted, quint64 maxMessageSize);

    // Takes the upgraded WebSocket; from now on the connection is ready.
    void attachWebSocket(QWebSocket* webSocket);

    // Drops the connection at once, without a closing handshake.
    void cancel();
    bool cancelledByHost() const { return m_cancelledByHost; }

    // Liveness, for phones that vanish or stop reading without closing. Sampled: call it
    // regularly. Anything the phone sends (a message, a frame, a pong) counts as hearing
    // from it; the phone's TCP acknowledging output counts as progress.
    struct Liveness {
        qint64 sinceHeard = 0;
        // Output waits in the host's or the kernel's queue.
        bool outputQueued = false;
        // Since the phone last acknowledged output (while output waited).
        qint64 sinceProgress = 0;
        // Since output last waited: a phone that just caught up gets time to answer pings.
        qint64 sinceQueued = 0;
    };
    Liveness sampleLiveness();
    // A WebSocket ping, unless one went out less than `interval` ago.
    void pingEvery(std::chrono::milliseconds interval);

private:
    explicit DirectConnection(QSslSocket* tlsSocket);
    void writeNow(const QByteArray& envelope);

    QPointer<QSslSocket> m_tlsSocket;
    QPointer<QWebSocket> m_webSocket;
    const QHostAddress m_peerAddress;
    QElapsedTimer m_created;
    bool m_accepted = false;
    bool m_cancelledByHost = false;
    QElapsedTimer m_lastHeard;
    QElapsedTimer m_lastProgress;
    QElapsedTimer m_lastQueued;
    QElapsedTimer m_lastPing;
    qint64 m_bytesToKernel = 0;
    qint64 m_bytesAcknowledged = 0;
};

using DirectConnectionPtr = std::shared_ptr<DirectConnection>;

} // namespace tovan
