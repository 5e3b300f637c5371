#pragma once

#include "OutputBudget.h"
#include "TlsStream.h"
#include "shared/MessageTransport.h"
#include "shared/WebSocketCodec.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace tovan {

// One phone connection on the TLS listener, speaking WebSocket itself on its TLS stream,
// which it owns. It starts pending (TLS, then the upgrade request) and becomes ready once
// it answered the upgrade. It is a transport: `send` writes one text message and may be
// called from any thread. Lives on the thread of its stream; owned through shared pointers.
class DirectConnection : public QObject, public MessageTransport {
    Q_OBJECT

public:
    // Shared ownership, deleted on its own thread once the last holder lets go.
    static std::shared_ptr<DirectConnection> create(TlsStream* stream);

    void send(const QByteArray& envelope) override;
    void sendSuperseding(const QByteArray& envelope) override;
    void sendData(const DataEnvelope& envelope, QByteArrayView data) override;
    qint64 pendingBytes() const override;
    QMetaObject::Connection onBytesWritten(QObject* context, std::function<void()> written) override;
    void flush() override;

    bool isReady() const { return m_state == State::open; }
    QHostAddress peerAddress() const override { return m_peerAddress; }
    // Since TCP accept.
    qint64 ageMilliseconds() const { return m_created.elapsed(); }
    // Since its last step towards acceptance: TCP accept, TLS begun, TLS done, the
    // upgrade, its first message. A phone takes them within round trips of each other.
    qint64 sinceStepMilliseconds() const { return m_lastStep.elapsed(); }

    // Once TLS is up: answers the upgrade request, and ready() or upgradeFailed() follows.
    void beginUpgrade();

    // Accepted: its handshake was accepted or it paired. Before that a connection may send
    // only small messages; `maxMessageSize` applies from now on.
    bool isAccepted() const { return m_accepted; }
    void setAccepted(bool accepted, quint64 maxMessageSize);

    // Drops the connection at once, without a closing handshake.
    void cancel();
    // cancel(), and what the kernel still holds for the phone is dropped too: for a phone
    // that stopped reading, reads a trickle or vanished.
    void cutOff();
    // Ends the connection with a close frame carrying `code`, so the phone learns why. For
    // the host the connection is gone at once (closed() follows); an accepted phone's
    // socket finishes the closing handshake on its own and is cut off if that takes more
    // than a moment. A peer never accepted gets the frame and is cut off at once: waiting
    // for it would only lend it a descriptor.
    void closeWith(std::uint16_t code);
    bool cancelledByHost() const { return m_cancelledByHost; }
    // The phone closed with a close frame (or closed TCP after the upgrade).
    bool closedByPeer() const { return m_closedByPeer; }
    QString errorString() const { return m_stream ? m_stream->errorString() : QString(); }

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
    // The host did not run for a while: what the phone seems not to have done meanwhile
    // does not count. It is asked at once (a ping) and judged afresh from now.
    void forgiveStall();

    // How far output may run ahead of the phone (see OutputBudget); set before ready.
    void setOutputLimits(const OutputBudget::Limits& limits) { m_budget = OutputBudget(limits); }
    // The phone fell behind for good (see OutputBudget). Sampled: call it regularly.
    bool outputOverdue();

Q_SIGNALS:
    void ready();
    void upgradeFailed(const QString& why);
    // One whole message, text or binary, as bytes. Messages are delivered one at a time,
    // in order; the receiver may close the connection from here.
    void messageReceived(const QByteArray& message);
    // The connection is gone (either side, any reason); emitted once.
    void closed();

private:
    enum class State { pending, upgrading, open, closing, closed };
    enum class Step { accepted, tlsBegun, encrypted, upgraded, spoke };
    void noteStep(Step step);

    explicit DirectConnection(TlsStream* stream);
    void onReceived(QByteArrayView bytes);
    // Takes the request head from `bytes`; returns how many of them it took.
    qsizetype readUpgradeRequest(QByteArrayView bytes);
    void onProtocolFailure(std::uint16_t code, const char* why);
    void writeFrame(websocket::Opcode opcode, QByteArrayView payload);
    void writeFrameHeader(websocket::Opcode opcode, qsizetype payloadSize);
    void writeNow(const QByteArray& envelope);
    void onDisconnected();
    void onCancelled();
    void answerPing(QByteArray payload);
    void sendHeldPong();
    // Reading waits while too much output waits; answers held meanwhile leave once the
    // kernel takes output again.
    void followOutput();

    QPointer<TlsStream> m_stream;
    // Where the stream lived before this connection took it: it returns there to finish
    // a closing handshake after the connection is gone.
    QPointer<QObject> m_streamOwner;
    const QHostAddress m_peerAddress;
    State m_state = State::pending;
    QByteArray m_requestHead;
    websocket::FrameReader m_reader;
    QElapsedTimer m_created;
    Step m_step = Step::accepted;
    QElapsedTimer m_lastStep;
    bool m_accepted = false;
    bool m_cancelledByHost = false;
    bool m_closedByPeer = false;
    QElapsedTimer m_lastHeard;
    QElapsedTimer m_lastProgress;
    QElapsedTimer m_lastQueued;
    QElapsedTimer m_lastPing;
    std::uint64_t m_bytesAcknowledged = 0;
    OutputBudget m_budget { OutputBudget::Limits {} };
    // The latest answers held while the phone is behind, or while it pings faster than one
    // pong per interval (RFC 6455 lets one pong answer every ping received before it; an
    // "app_pong" likewise).
    std::optional<QByteArray> m_heldPong;
    std::optional<QByteArray> m_heldSuperseding;
    QElapsedTimer m_lastPong;
    QTimer m_pongDue;
};

using DirectConnectionPtr = std::shared_ptr<DirectConnection>;

} // namespace tovan
