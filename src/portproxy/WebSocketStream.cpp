#include "WebSocketStream.h"

#include "PortProxyLogging.h"
#include "shared/PortMessages.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QPointer>

namespace tovan {

using websocket::Opcode;

namespace {
constexpr qint64 kReadSize = 65536;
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
    , m_reader(websocket::FrameReader::Masking::optional,
               {
                   .message = [this](QByteArray message, Opcode) { onMessage(message); },
                   .ping = [this](QByteArray payload) { writeFrame(Opcode::pong, payload); },
                   .pong = [] {},
                   .close = [this](QByteArray payload) { onClose(payload); },
                   .failure =
                       [this](std::uint16_t code, const char* why) {
                           if (code == websocket::messageTooBig)
                               fail("a message larger than the stream allows", code);
                           else
                               fail(why);
                       },
               })
{
    m_reader.setMaxMessageSize(m_maxMessageSize);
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
        writeFrame(Opcode::binary, data);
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
        writeFrame(Opcode::close, websocket::closePayload(websocket::normalClosure));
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
    m_key = websocket::newKey();
    m_state = State::handshaking;
    m_socket.write(websocket::upgradeRequest(m_target, "127.0.0.1:" + QByteArray::number(m_port), m_key, m_fields));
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
        if (m_in.isEmpty()) {
            if (m_socket.bytesAvailable() == 0)
                break;
            m_in = m_socket.read(kReadSize);
            if (m_in.isEmpty())
                break;
        }
        // A message at a time: the phone's pace is checked before the next one.
        const qsizetype used = m_reader.feed(m_in, websocket::FrameReader::Until::message);
        if (!alive)
            return;
        m_in.remove(0, used);
    }
    if (m_peerClosed && (m_state == State::handshaking || m_state == State::open))
        fail("the local server closed the connection");
}

bool WebSocketStream::readHandshake()
{
    const auto answer = websocket::checkUpgradeAnswer(m_in, m_key);
    if (!answer)
        return false;
    if (!*answer) {
        fail(qUtf8Printable(answer->error()));
        return false;
    }
    m_in.remove(0, **answer);
    m_state = State::open;
    m_deadline.stop();
    for (const QByteArray& data : std::exchange(m_waitingToSend, {}))
        writeFrame(Opcode::binary, data);
    return true;
}

void WebSocketStream::onMessage(const QByteArray& message)
{
    // Text and binary alike: the phone gets the bytes.
    if (m_state != State::open)
        return;
    const TransportPtr transport = m_pacer.transport();
    if (!transport) {
        cancel(); // nobody is left to read it
        return;
    }
    transport->sendData(m_envelope, message);
}

void WebSocketStream::onClose(const QByteArray& payload)
{
    // Answer with the same code, then hang up once it is written.
    writeFrame(Opcode::close, QByteArrayView(payload).first(std::min<qsizetype>(payload.size(), 2)));
    if (m_state == State::closing) {
        m_state = State::done;
        m_socket.disconnectFromHost();
        m_deadline.start(m_closeTimeout);
        return;
    }
    fail("the local server closed the connection");
}

void WebSocketStream::writeFrame(Opcode opcode, QByteArrayView payload)
{
    // Client frames are masked (RFC 6455 section 5.3).
    m_socket.write(websocket::clientFrame(opcode, payload));
}

void WebSocketStream::fail(const char* reason, std::optional<quint16> closeCode)
{
    if (m_state == State::done)
        return;
    const bool wasClosing = m_state == State::closing;
    qCDebug(lcPortProxy, "WebSocket stream to port %u ended: %s", unsigned(m_port), reason);
    if (closeCode && m_state == State::open)
        writeFrame(Opcode::close, websocket::closePayload(*closeCode, reason));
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
