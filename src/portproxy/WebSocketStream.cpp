#include "WebSocketStream.h"

#include "HttpMessage.h"
#include "PortProxyLogging.h"
#include "shared/PortMessages.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>
#include <QRandomGenerator>

namespace tovan {

namespace {
constexpr qint64 kReadSize = 65536;
// A handshake answer larger than this is not one.
constexpr qsizetype kMaxResponseHead = 64 * 1024;
constexpr QByteArrayView kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr quint16 kMessageTooBig = 1009;

QByteArray acceptFor(const QByteArray& key)
{
    return QCryptographicHash::hash(key + kAcceptGuid.toByteArray(), QCryptographicHash::Sha1).toBase64();
}
} // namespace

WebSocketStream::WebSocketStream(QString streamId, quint16 port, QByteArray target, QByteArray fields,
                                 const TransportPtr& transport, Settings settings, QObject* parent)
    : QObject(parent)
    , m_streamId(std::move(streamId))
    , m_port(port)
    , m_target(std::move(target))
    , m_fields(std::move(fields))
    , m_pacer(transport, settings.pacing, [this] { readAvailable(); })
    , m_envelope(MessageChannel::port, PortType::streamData, kStreamIdKey, m_streamId)
    , m_closeTimeout(settings.closeTimeout)
    , m_maxMessageSize(settings.maxMessageSize)
{
    m_socket.setProxy(QNetworkProxy::NoProxy);
    // While the phone is behind, Qt stops taking bytes from the kernel once this much
    // waits, and TCP's own flow control holds the local server back.
    m_socket.setReadBufferSize(kReadSize);
    connect(&m_socket, &QTcpSocket::connected, this, &WebSocketStream::onConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &WebSocketStream::readAvailable);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A close by the server is handled where the connection ends.
        if (error != QAbstractSocket::RemoteHostClosedError && m_state != State::done && m_state != State::closing)
            fail("connection error");
    });
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        switch (m_state) {
        case State::done:
        case State::closing:
            m_state = State::done;
            deleteLater();
            return;
        default:
            m_peerClosed = true;
            readAvailable();
        }
    });

    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] {
        if (m_state == State::connecting || m_state == State::handshaking) {
            fail("the local server did not accept the upgrade in time");
            return;
        }
        // A close that the local server leaves unanswered.
        cancel();
    });
    m_deadline.start(settings.openTimeout);
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}

WebSocketStream::~WebSocketStream()
{
    // The socket, a member, would otherwise report its abort to a half-destroyed stream.
    m_socket.disconnect(this);
}

void WebSocketStream::send(const QByteArray& data)
{
    switch (m_state) {
    case State::connecting:
    case State::handshaking:
        m_waitingToSend.push_back(data);
        return;
    case State::open:
        writeFrame(binary, data);
        return;
    case State::closing:
    case State::done:
        return;
    }
}

void WebSocketStream::close()
{
    switch (m_state) {
    case State::connecting:
    case State::handshaking:
        cancel();
        return;
    case State::open: {
        // 1000, normal closure, and no reason.
        const char code[] = { char(0x03), char(0xE8) };
        writeFrame(closeFrame, QByteArrayView(code, 2));
        m_state = State::closing;
        m_deadline.start(m_closeTimeout);
        return;
    }
    case State::closing:
    case State::done:
        return;
    }
}

void WebSocketStream::cancel()
{
    m_state = State::done;
    m_deadline.stop();
    m_socket.abort();
    deleteLater();
}

void WebSocketStream::onConnected()
{
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
    m_key = nonce.toBase64();
    QByteArray request;
    request += "GET " + m_target + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + m_key + "\r\nSec-WebSocket-Version: 13\r\n";
    request += m_fields;
    request += "\r\n";
    m_state = State::handshaking;
    m_socket.write(request);
}

void WebSocketStream::readAvailable()
{
    const QPointer<WebSocketStream> alive(this);
    while (m_state == State::handshaking || m_state == State::open || m_state == State::closing) {
        if (m_state == State::handshaking) {
            m_in += m_socket.readAll();
            if (!readHandshake())
                break;
            continue;
        }
        if (m_state == State::open && m_pacer.congested()) {
            m_pacer.waitForDrain();
            return;
        }
        if (readFrame()) {
            if (!alive)
                return;
            continue;
        }
        if (m_socket.bytesAvailable() == 0)
            break;
        m_in.remove(0, m_inPosition);
        m_inPosition = 0;
        m_in += m_socket.read(kReadSize);
    }
    if (m_peerClosed && (m_state == State::handshaking || m_state == State::open))
        fail("the local server closed the connection");
}

bool WebSocketStream::readHandshake()
{
    http::ResponseHead head;
    switch (http::parseResponseHead(m_in, head)) {
    case http::HeadStatus::incomplete:
        if (m_in.size() > kMaxResponseHead)
            fail("the upgrade response is too large");
        return false;
    case http::HeadStatus::invalid:
        fail("the upgrade response is not HTTP");
        return false;
    case http::HeadStatus::complete:
        break;
    }
    if (head.statusCode != 101) {
        fail("the local server refused the upgrade");
        return false;
    }
    const auto upgrade = head.field("Upgrade");
    if (!upgrade || upgrade->compare("websocket", Qt::CaseInsensitive) != 0
        || !head.fieldHasToken("Connection", "upgrade") || head.field("Sec-WebSocket-Accept") != acceptFor(m_key)) {
        fail("the upgrade response does not complete the handshake");
        return false;
    }
    // None were offered, so none may be in force.
    if (const auto extensions = head.field("Sec-WebSocket-Extensions"); extensions && !extensions->isEmpty()) {
        fail("the local server chose an extension that was not offered");
        return false;
    }
    m_in.remove(0, head.size);
    m_inPosition = 0;
    m_state = State::open;
    m_deadline.stop();
    for (const QByteArray& data : std::exchange(m_waitingToSend, {}))
        writeFrame(binary, data);
    return true;
}

bool WebSocketStream::readFrame()
{
    const auto* in = reinterpret_cast<const uchar*>(m_in.constData() + m_inPosition);
    const qsizetype available = m_in.size() - m_inPosition;
    if (available < 2)
        return false;
    const bool final = in[0] & 0x80;
    const bool reserved = in[0] & 0x70;
    const quint8 opcode = in[0] & 0x0F;
    const bool masked = in[1] & 0x80;
    quint64 length = in[1] & 0x7F;
    qsizetype header = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (available < header)
        return false;
    if (length == 126) {
        length = (quint64(in[2]) << 8) | in[3];
    } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i)
            length = (length << 8) | in[2 + i];
        if (length >> 62) {
            fail("a frame length that no message can have");
            return true;
        }
    }
    // Checked before the frame is buffered whole: a frame's length alone must not make the
    // host hold gigabytes.
    if (opcode < closeFrame
        && quint64(m_inMessage && opcode == continuation ? m_message.size() : 0) + length > m_maxMessageSize) {
        fail("a message larger than the stream allows", kMessageTooBig);
        return true;
    }
    if (quint64(available - header) < length)
        return false;

    QByteArray payload(reinterpret_cast<const char*>(in + header), qsizetype(length));
    if (masked) { // servers do not mask, but a frame that is masked is still readable
        const uchar* mask = in + header - 4;
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = char(payload[i] ^ mask[i % 4]);
    }
    m_inPosition += header + qsizetype(length);

    if (reserved) {
        fail("a frame with reserved bits set");
        return true;
    }
    if (opcode >= closeFrame) {
        if (!final || length > 125) {
            fail("a malformed control frame");
            return true;
        }
        onControlFrame(opcode, payload);
        return true;
    }
    if (opcode == continuation) {
        if (!m_inMessage) {
            fail("a continuation frame outside a message");
            return true;
        }
        m_message += payload;
    } else if (opcode == text || opcode == binary) {
        if (m_inMessage) {
            fail("a new message inside a fragmented one");
            return true;
        }
        m_message = std::move(payload);
        m_inMessage = true;
    } else {
        fail("a frame of unknown kind");
        return true;
    }
    if (!final)
        return true;

    m_inMessage = false;
    const QByteArray message = std::exchange(m_message, {});
    // Text and binary alike: the phone gets the bytes.
    if (m_state != State::open)
        return true;
    const TransportPtr transport = m_pacer.transport();
    if (!transport) {
        cancel(); // nobody is left to read it
        return true;
    }
    transport->send(m_envelope.encode(message));
    return true;
}

void WebSocketStream::onControlFrame(quint8 opcode, const QByteArray& payload)
{
    switch (opcode) {
    case ping:
        writeFrame(pong, payload);
        return;
    case closeFrame:
        // Answer with the same code, then hang up once it is written.
        writeFrame(closeFrame, QByteArrayView(payload).first(std::min<qsizetype>(payload.size(), 2)));
        if (m_state == State::closing) {
            m_state = State::done;
            m_socket.disconnectFromHost();
            m_deadline.start(m_closeTimeout);
            return;
        }
        fail("the local server closed the connection");
        return;
    default:
        return; // pongs
    }
}

void WebSocketStream::writeFrame(quint8 opcode, QByteArrayView payload)
{
    const auto size = quint64(payload.size());
    QByteArray frame;
    frame.reserve(payload.size() + 14);
    frame.append(char(0x80 | opcode));
    if (size < 126) {
        frame.append(char(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        frame.append(char(size >> 8));
        frame.append(char(size));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char(size >> shift));
    }
    // Client frames are masked (RFC 6455 section 5.3).
    const quint32 key = QRandomGenerator::global()->generate();
    const char mask[4] = { char(key >> 24), char(key >> 16), char(key >> 8), char(key) };
    frame.append(mask, 4);
    const qsizetype start = frame.size();
    frame.append(payload);
    char* data = frame.data() + start;
    for (qsizetype i = 0; i < payload.size(); ++i)
        data[i] = char(data[i] ^ mask[i % 4]);
    m_socket.write(frame);
}

void WebSocketStream::fail(const char* reason, std::optional<quint16> closeCode)
{
    if (m_state == State::done)
        return;
    const bool wasClosing = m_state == State::closing;
    qCDebug(lcPortProxy, "WebSocket stream to port %u ended: %s", unsigned(m_port), reason);
    if (closeCode && m_state == State::open) {
        QByteArray payload(2, Qt::Uninitialized);
        payload[0] = char(*closeCode >> 8);
        payload[1] = char(*closeCode & 0xff);
        payload += QByteArray(reason).left(123);
        writeFrame(closeFrame, payload);
    }
    m_state = State::done;
    if (!wasClosing) {
        if (const TransportPtr transport = m_pacer.transport())
            sendMessage(
                *transport, MessageChannel::port, PortType::streamClose,
                PortStreamClose { m_streamId, closeCode ? std::optional<std::int64_t>(*closeCode) : std::nullopt });
        Q_EMIT finished();
    }
    retire();
}

void WebSocketStream::retire()
{
    // A close frame just written still goes out; a peer that does not take it is cut off.
    if (m_socket.state() == QAbstractSocket::UnconnectedState) {
        deleteLater();
        return;
    }
    m_socket.disconnectFromHost();
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        deleteLater();
    else
        m_deadline.start(m_closeTimeout);
}

} // namespace tovan
