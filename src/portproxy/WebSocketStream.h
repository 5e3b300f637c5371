#pragma once

#include "TransportPacer.h"
#include "shared/DataEnvelope.h"
#include "shared/MessageTransport.h"
#include "shared/TovanConstants.h"
#include "shared/WebSocketCodec.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovan {

// One WebSocket client connection to a local port (RFC 6455, no extensions), relayed to
// the phone that opened it: every message from the local server, text or binary, becomes
// one "port_stream_data" with its bytes; the end of the connection one
// "port_stream_close". It speaks the protocol over its own QTcpSocket so that it can stop
// reading while the phone is behind, which QWebSocket cannot. Lives on the main thread, a
// child of PortProxy; it deletes itself once its connection is over.
class WebSocketStream : public QObject {
    Q_OBJECT

public:
    struct Settings {
        TransportPacer::Settings pacing;
        // Until the local server has accepted the upgrade.
        std::chrono::milliseconds openTimeout { 60000 };
        // For the local server to answer a close from the phone.
        std::chrono::milliseconds closeTimeout { 5000 };
        // The largest message from the local server, as the relay allows: a larger one
        // closes the stream with 1009 (message too big) on both sides.
        quint64 maxMessageSize = TovanConstants::maxMessageSize;
    };

    // `target` and `fields` ("Name: value\r\n" lines) have been checked by the caller.
    WebSocketStream(QString streamId, quint16 port, QByteArray target, QByteArray fields, const TransportPtr& transport,
                    Settings settings, QObject* parent = nullptr);
    ~WebSocketStream() override;

    const QString& streamId() const { return m_streamId; }
    std::uint64_t connectionId() const { return m_pacer.connectionId(); }

    // One binary message; held until the connection is open. The outcome is not observed.
    void send(const QByteArray& data);
    // The phone is done: close with 1000 (normal closure), nothing more to the phone.
    void close();
    // Drops the connection without a word to anyone.
    void cancel();

Q_SIGNALS:
    // The stream failed or the local server closed it, and the phone has been told. Not
    // emitted after close() or cancel().
    void finished();

private:
    enum class State { connecting, handshaking, open, closing, done };

    void onConnected();
    void readAvailable();
    bool readHandshake();
    void onMessage(const QByteArray& message);
    void onClose(const QByteArray& payload);
    void writeFrame(websocket::Opcode opcode, QByteArrayView payload);
    // With a close code, the local server gets a close frame with it and the reason, and
    // the phone's "port_stream_close" carries it.
    void fail(const char* reason, std::optional<quint16> closeCode = std::nullopt);
    void retire();

    const QString m_streamId;
    const quint16 m_port;
    const QByteArray m_target;
    const QByteArray m_fields;
    QByteArray m_key;
    QTcpSocket m_socket;
    TransportPacer m_pacer;
    const DataEnvelope m_envelope;
    QTimer m_deadline;
    const std::chrono::milliseconds m_closeTimeout;
    const quint64 m_maxMessageSize;

    State m_state = State::connecting;
    // Read from the socket, not yet taken by the handshake or the frame reader.
    QByteArray m_in;
    websocket::FrameReader m_reader;
    bool m_peerClosed = false;
    std::vector<QByteArray> m_waitingToSend;
};

} // namespace tovan
