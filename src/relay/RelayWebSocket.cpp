#include "RelayWebSocket.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace tovan {

using websocket::Opcode;

namespace {

// Outgoing messages are split into frames of this size, the size the relay has always
// received.
constexpr qsizetype kOutgoingFrameSize = 512 * 1024;
constexpr qint64 kReadChunk = 256 * 1024;
// The TLS socket decrypts only this much ahead of what is read, so that a large relayed
// message is read over many passes of the event loop rather than in one that holds the rest.
constexpr qint64 kTlsReadAhead = 1024 * 1024;

QString closeDescription(std::uint16_t code, const QByteArray& reason)
{
    QString text = QStringLiteral("the relay closed the connection (code %1").arg(int(code));
    if (!reason.isEmpty())
        text += QStringLiteral(": ") + QString::fromUtf8(reason);
    return text + u')';
}

// "host" or "host:port" as the URL names it; IPv6 addresses in brackets.
QByteArray hostField(const QUrl& url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());
    return host;
}

QByteArray requestTarget(const QUrl& url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    return target;
}

} // namespace

RelayWebSocket::RelayWebSocket(QSslConfiguration tls, std::uint64_t maxMessageSize, QObject* parent)
    : QObject(parent)
    , m_reader(websocket::FrameReader::Masking::optional,
               {
                   .message =
                       [this](QByteArray message, Opcode kind) {
                           // Nothing after a close or a failure counts.
                           if (m_state != State::open)
                               return;
                           // As QWebSocket did: a text message must be UTF-8 (RFC 6455 8.1).
                           if (kind == Opcode::text && !message.isValidUtf8()) {
                               onFailure(websocket::invalidPayload, "a text message that is not UTF-8");
                               return;
                           }
                           Q_EMIT messageReceived(message, kind == Opcode::text);
                       },
                   .ping =
                       [this](QByteArray payload) {
                           if (m_state == State::open)
                               m_socket.write(websocket::clientFrame(Opcode::pong, payload));
                       },
                   .pong =
                       [this] {
                           if (m_state == State::open)
                               Q_EMIT pong();
                       },
                   .close = [this](QByteArray payload) { onClose(payload); },
                   .failure = [this](std::uint16_t code, const char* why) { onFailure(code, why); },
               })
{
    m_reader.setMaxMessageSize(maxMessageSize);
    m_reader.setMaxFrameSize(maxMessageSize);
    m_socket.setSslConfiguration(tls);
    m_socket.setReadBufferSize(kTlsReadAhead);
    connect(&m_socket, &QAbstractSocket::connected, this, [this] {
        // A relayed keystroke leaves at once; a relay gone without a word is noticed by
        // TCP too, as QWebSocket had it.
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    });
    connect(&m_socket, &QSslSocket::encrypted, this, &RelayWebSocket::onEncrypted);
    connect(&m_socket, &QIODevice::readyRead, this, &RelayWebSocket::onReadyRead);
    connect(&m_socket, &QAbstractSocket::disconnected, this, &RelayWebSocket::finish);
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        noteError(m_socket.errorString());
        // A connection that never opened reports no disconnect of its own.
        if (m_socket.state() == QAbstractSocket::UnconnectedState)
            QTimer::singleShot(0, this, &RelayWebSocket::finish);
    });
}

RelayWebSocket::~RelayWebSocket()
{
    // The socket, a member, would otherwise report its abort to a half-destroyed object.
    m_socket.disconnect(this);
}

void RelayWebSocket::open(const QUrl& url, const QByteArray& fields)
{
    m_state = State::connecting;
    m_key = websocket::newKey();
    m_request = websocket::upgradeRequest(requestTarget(url), hostField(url), m_key, fields);
    m_socket.connectToHostEncrypted(url.host(), quint16(url.port(443)));
}

void RelayWebSocket::onEncrypted()
{
    if (m_state != State::connecting)
        return;
    m_state = State::upgrading;
    m_socket.write(std::exchange(m_request, {}));
}

void RelayWebSocket::onReadyRead()
{
    if (m_state == State::upgrading)
        readUpgradeAnswer();
    // A handler that brings the socket to read again leaves the bytes to this loop.
    if (m_reading)
        return;
    // A handler may end this connection (or the object): stop feeding as soon as it does.
    const QPointer<RelayWebSocket> alive(this);
    m_reading = true;
    // One buffer for every read: a fresh array per read was fresh pages to fault in, for
    // every 256 KiB of a large upload.
    if (m_readBuffer.size() < kReadChunk)
        m_readBuffer.resize(kReadChunk);
    while (alive && m_state == State::open && m_socket.bytesAvailable() > 0) {
        const qint64 read = m_socket.read(m_readBuffer.data(), kReadChunk);
        if (read <= 0)
            break;
        m_reader.feed(QByteArrayView(m_readBuffer.constData(), read));
    }
    if (!alive)
        return;
    m_reading = false;
    // Whatever comes after a close or a failure is not read.
    if (m_state != State::open && m_state != State::upgrading)
        m_socket.skip(m_socket.bytesAvailable());
}

void RelayWebSocket::readUpgradeAnswer()
{
    // The answer is read a chunk at a time; frames right behind it wait for the reader.
    m_answer += m_socket.read(std::min<qint64>(m_socket.bytesAvailable(), websocket::kMaxResponseHead));
    const auto answer = websocket::checkUpgradeAnswer(m_answer, m_key);
    if (!answer)
        return;
    if (!*answer) {
        noteError(answer->error());
        m_state = State::closing;
        m_socket.abort();
        finish();
        return;
    }
    const QByteArray rest = m_answer.sliced(**answer);
    m_answer.clear();
    m_state = State::open;
    const QPointer<RelayWebSocket> alive(this);
    Q_EMIT connected();
    if (alive && m_state == State::open && !rest.isEmpty())
        m_reader.feed(rest);
}

void RelayWebSocket::sendMessage(QByteArrayView bytes, bool text)
{
    if (m_state != State::open)
        return;
    // At least one frame, even for an empty message.
    qsizetype position = 0;
    do {
        const qsizetype size = std::min(kOutgoingFrameSize, bytes.size() - position);
        const Opcode opcode = position == 0 ? (text ? Opcode::text : Opcode::binary) : Opcode::continuation;
        const bool final = position + size == bytes.size();
        m_socket.write(websocket::clientFrame(opcode, bytes.sliced(position, size), final));
        position += size;
    } while (position < bytes.size());
}

void RelayWebSocket::ping()
{
    if (m_state == State::open)
        m_socket.write(websocket::clientFrame(Opcode::ping, {}));
}

void RelayWebSocket::abort()
{
    m_state = State::done;
    m_socket.abort();
}

qint64 RelayWebSocket::queuedBytes() const
{
    return m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite();
}

void RelayWebSocket::onClose(const QByteArray& payload)
{
    if (m_state != State::open)
        return;
    // Answered with the same code; the relay then ends the connection.
    const std::uint16_t code = websocket::closeCode(payload);
    noteError(closeDescription(code, websocket::closeReason(payload)));
    m_socket.write(websocket::clientFrame(Opcode::close, websocket::closePayload(code)));
    m_state = State::closing;
    m_socket.disconnectFromHost();
}

void RelayWebSocket::onFailure(std::uint16_t code, const char* why)
{
    if (m_state != State::open)
        return;
    noteError(
        QStringLiteral("the relay broke the WebSocket protocol (code %1: %2)").arg(int(code)).arg(QLatin1String(why)));
    m_socket.write(websocket::clientFrame(Opcode::close, websocket::closePayload(code, why)));
    m_state = State::closing;
    m_socket.disconnectFromHost();
}

void RelayWebSocket::noteError(const QString& description)
{
    if (m_description.isEmpty())
        m_description = description;
}

void RelayWebSocket::finish()
{
    if (m_state == State::done || m_state == State::idle)
        return;
    m_state = State::done;
    Q_EMIT disconnected(m_description.isEmpty() ? closeDescription(websocket::normalClosure, {}) : m_description);
}

} // namespace tovan
