#pragma once

#include "shared/WebSocketCodec.h"

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QString>
#include <QUrl>

#include <cstdint>

namespace tovan {

// One WebSocket connection to the relay, a client over its own TLS socket. Messages stay
// bytes both ways: a phone's 60 MiB upload is neither decoded into a string nor encoded
// back. Outgoing messages leave in frames of at most 512 KiB, masked, as the relay has
// always received them. Main thread; it never deletes itself.
class RelayWebSocket : public QObject {
    Q_OBJECT

public:
    // Messages and frames larger than `maxMessageSize` end the connection (1009).
    RelayWebSocket(QSslConfiguration tls, std::uint64_t maxMessageSize, QObject* parent = nullptr);
    ~RelayWebSocket() override;

    // Connects to a wss:// URL and asks for the upgrade, with `fields` ("Name: value\r\n"
    // lines) after the WebSocket ones: connected() or disconnected() follows.
    void open(const QUrl& url, const QByteArray& fields);
    bool isOpen() const { return m_state == State::open; }

    // One message; text must be UTF-8. Dropped unless the connection is open.
    void sendMessage(QByteArrayView bytes, bool text);
    void ping();
    // Ends the connection at once, without a closing handshake and without disconnected().
    void abort();

    // Bytes not yet handed to the network: the TLS socket's plaintext and ciphertext queues.
    qint64 queuedBytes() const;
    // The TLS socket, for those who watch its traffic (it reports every read and write).
    QSslSocket* tlsSocket() { return &m_socket; }

Q_SIGNALS:
    void connected();
    void messageReceived(const QByteArray& bytes, bool text);
    void pong();
    // The connection ended (not by abort()): the first error, or how the relay closed it.
    void disconnected(const QString& description);

private:
    enum class State { idle, connecting, upgrading, open, closing, done };

    void onEncrypted();
    void onReadyRead();
    void readUpgradeAnswer();
    void onClose(const QByteArray& payload);
    void onFailure(std::uint16_t code, const char* why);
    void noteError(const QString& description);
    void finish();

    QSslSocket m_socket;
    websocket::FrameReader m_reader;
    State m_state = State::idle;
    QByteArray m_request;
    QByteArray m_key;
    QByteArray m_answer;
    QByteArray m_readBuffer;
    bool m_reading = false;
    // The first error, or the relay's close frame.
    QString m_description;
};

} // namespace tovan
