#include "DirectConnection.h"

#include <QThread>
#include <QTimer>

#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

namespace tovan {

using websocket::Opcode;

namespace {
// How long a closing handshake may take before the socket is cut off.
constexpr std::chrono::milliseconds kCloseGrace { 2000 };
constexpr qint64 kReadChunk = 256 * 1024;
constexpr qint64 kTlsReadAhead = 1024 * 1024;
} // namespace

std::shared_ptr<DirectConnection> DirectConnection::create(QSslSocket* tlsSocket)
{
    return std::shared_ptr<DirectConnection>(new DirectConnection(tlsSocket),
                                             [](DirectConnection* c) { c->deleteLater(); });
}

DirectConnection::DirectConnection(QSslSocket* tlsSocket)
    : m_tlsSocket(tlsSocket)
    , m_socketOwner(tlsSocket->parent())
    , m_peerAddress(tlsSocket->peerAddress())
    , m_reader(websocket::FrameReader::Masking::required,
               {
                   .message = [this](QByteArray message, Opcode) { Q_EMIT messageReceived(message); },
                   .ping = [this](QByteArray payload) { writeFrame(Opcode::pong, payload); },
                   .pong = [] {},
                   .close =
                       [this](QByteArray payload) {
                           // Answered with the same code, then closed from our side as well.
                           m_closedByPeer = true;
                           writeFrame(Opcode::close, websocket::closePayload(websocket::closeCode(payload)));
                           m_state = State::closing;
                           if (m_tlsSocket)
                               m_tlsSocket->disconnectFromHost();
                       },
                   .failure = [this](std::uint16_t code, const char* why) { onProtocolFailure(code, why); },
               })
{
    // The TLS socket decrypts only this much ahead of what is read: a large upload that
    // arrives at once is then read over many passes of the event loop, each a little work,
    // instead of in one pass that holds every other phone, shell and stream.
    m_tlsSocket->setReadBufferSize(kTlsReadAhead);
    m_created.start();
}

void DirectConnection::beginUpgrade()
{
    if (!m_tlsSocket || m_state != State::pending)
        return;
    m_state = State::upgrading;
    m_tlsSocket->setParent(this);
    connect(m_tlsSocket, &QIODevice::readyRead, this, &DirectConnection::onReadyRead);
    connect(m_tlsSocket, &QAbstractSocket::disconnected, this, &DirectConnection::onDisconnected);
    connect(m_tlsSocket, &QSslSocket::encryptedBytesWritten, this,
            [this](qint64 written) { m_bytesToKernel += written; });
    if (m_tlsSocket->bytesAvailable() > 0)
        onReadyRead();
}

void DirectConnection::onReadyRead()
{
    m_lastHeard.restart();
    if (m_state == State::upgrading)
        readUpgradeRequest();
    // A handler that flushes a reply makes the TLS socket read as well, and signal from
    // inside this loop: what it read is fed by this loop, after what is being fed now.
    if (m_reading)
        return;
    // A message handler may close this connection: stop feeding as soon as it does.
    const QPointer<DirectConnection> alive(this);
    m_reading = true;
    // Read what is there, not a whole chunk: a fresh 256 KiB array per read was a mapping,
    // page faults and an unmapping for every keystroke.
    while (alive && m_state == State::open && m_tlsSocket && m_tlsSocket->bytesAvailable() > 0) {
        const QByteArray bytes = m_tlsSocket->read(std::min(m_tlsSocket->bytesAvailable(), kReadChunk));
        if (bytes.isEmpty())
            break;
        m_reader.feed(bytes);
    }
    if (!alive)
        return;
    m_reading = false;
    if (std::exchange(m_disconnectedWhileReading, false))
        onDisconnected();
}

void DirectConnection::readUpgradeRequest()
{
    while (m_tlsSocket->bytesAvailable() > 0) {
        char c = 0;
        m_tlsSocket->getChar(&c);
        m_requestHead.append(c);
        if (m_requestHead.endsWith("\r\n\r\n"))
            break;
        if (m_requestHead.size() >= websocket::kMaxRequestHead) {
            m_state = State::closed;
            m_tlsSocket->abort();
            Q_EMIT upgradeFailed(QStringLiteral("upgrade request too long"));
            return;
        }
    }
    if (!m_requestHead.endsWith("\r\n\r\n"))
        return;
    const auto answer = websocket::answerUpgrade(m_requestHead.chopped(4));
    m_requestHead.clear();
    if (!answer) {
        m_state = State::closing;
        m_tlsSocket->write(answer.error().toLatin1());
        m_tlsSocket->disconnectFromHost();
        Q_EMIT upgradeFailed(QStringLiteral("not a WebSocket upgrade"));
        return;
    }
    m_tlsSocket->write(*answer);
    m_state = State::open;
    m_lastHeard.start();
    m_lastProgress.start();
    m_lastQueued.start();
    Q_EMIT ready();
}

void DirectConnection::onProtocolFailure(std::uint16_t code, const char* why)
{
    Q_UNUSED(why);
    closeWith(code);
}

void DirectConnection::onDisconnected()
{
    if (m_state == State::closed)
        return;
    // A phone that sends its last messages and closes at once: the TLS socket may take in
    // the messages and the close together, even while a reply is flushed from inside the
    // read loop. What came before the close is read first.
    if (m_reading) {
        m_disconnectedWhileReading = true;
        return;
    }
    if (m_state == State::open && m_tlsSocket && m_tlsSocket->bytesAvailable() > 0) {
        const QPointer<DirectConnection> alive(this);
        onReadyRead();
        if (!alive || m_state == State::closed)
            return;
    }
    if (m_state == State::open && !m_cancelledByHost)
        m_closedByPeer = true;
    m_state = State::closed;
    Q_EMIT closed();
}

void DirectConnection::setAccepted(bool accepted, quint64 maxMessageSize)
{
    m_accepted = accepted;
    m_reader.setMaxMessageSize(maxMessageSize);
}

DirectConnection::Liveness DirectConnection::sampleLiveness()
{
    // What the kernel still holds has not been acknowledged by the phone's TCP; what it
    // no longer holds has. A phone that reads slowly keeps acknowledging; one that stopped
    // reading, or vanished, does not.
    int kernelQueued = 0;
    if (m_tlsSocket && ::ioctl(int(m_tlsSocket->socketDescriptor()), TIOCOUTQ, &kernelQueued) != 0)
        kernelQueued = 0;
    const qint64 acknowledged = m_bytesToKernel - kernelQueued;
    if (acknowledged > m_bytesAcknowledged) {
        m_bytesAcknowledged = acknowledged;
        m_lastProgress.restart();
    }
    const bool queued = kernelQueued > 0 || pendingBytes() > 0;
    if (queued)
        m_lastQueued.restart();
    else
        m_lastProgress.restart(); // nothing owed: no clock runs
    return { m_lastHeard.elapsed(), queued, m_lastProgress.elapsed(), m_lastQueued.elapsed() };
}

void DirectConnection::pingEvery(std::chrono::milliseconds interval)
{
    if (m_state != State::open || (m_lastPing.isValid() && m_lastPing.elapsed() < interval.count()))
        return;
    m_lastPing.start();
    writeFrame(Opcode::ping, {});
}

void DirectConnection::send(const QByteArray& envelope)
{
    if (QThread::currentThread() == thread()) {
        writeNow(envelope);
        return;
    }
    // The caller holds a reference, so `this` is alive now; if it is deleted before the
    // call runs, Qt discards the call with it.
    QMetaObject::invokeMethod(
        this, [this, envelope] { writeNow(envelope); }, Qt::QueuedConnection);
}

void DirectConnection::writeFrame(Opcode opcode, QByteArrayView payload)
{
    if (!m_tlsSocket || m_tlsSocket->state() != QAbstractSocket::ConnectedState)
        return;
    char header[websocket::kMaxFrameHeader];
    const int headerSize = websocket::writeFrameHeader(header, opcode, std::uint64_t(payload.size()));
    // Header and payload as raw bytes, so they are copied into the socket's buffer and
    // leave as one TLS record; write(QByteArray) would queue a large array as a chunk (and
    // record) of its own.
    m_tlsSocket->write(header, headerSize);
    if (!payload.isEmpty())
        m_tlsSocket->write(payload.data(), payload.size());
}

void DirectConnection::writeNow(const QByteArray& envelope)
{
    // A connection that cannot deliver drops the message; nothing is reported.
    if (m_state != State::open)
        return;
    writeFrame(Opcode::text, envelope);
}

void DirectConnection::flush()
{
    // The TLS socket encrypts and writes only on a later pass of the event loop, unless
    // told. It reads while at it, and may signal new messages from here.
    if (m_state == State::open && m_tlsSocket)
        m_tlsSocket->flush();
}

qint64 DirectConnection::pendingBytes() const
{
    // Plaintext not yet encrypted plus ciphertext not yet written to the kernel.
    return m_tlsSocket ? m_tlsSocket->bytesToWrite() + m_tlsSocket->encryptedBytesToWrite() : 0;
}

QMetaObject::Connection DirectConnection::onBytesWritten(QObject* context, std::function<void()> written)
{
    // The TLS socket reports the ciphertext it hands to the kernel; that is what drains.
    if (!m_tlsSocket)
        return {};
    return connect(m_tlsSocket, &QSslSocket::encryptedBytesWritten, context,
                   [written = std::move(written)] { written(); });
}

void DirectConnection::closeWith(std::uint16_t code)
{
    if (m_state != State::open || !m_tlsSocket) {
        cancel();
        return;
    }
    m_cancelledByHost = true;
    writeFrame(Opcode::close, websocket::closePayload(code));
    QSslSocket* socket = m_tlsSocket;
    if (!m_accepted) {
        socket->flush();
        cancel();
        return;
    }
    socket->disconnect(this);
    socket->setParent(m_socketOwner);
    m_tlsSocket = nullptr;
    // Whatever the phone still sends is read and dropped until it closes too.
    connect(socket, &QIODevice::readyRead, socket, [socket] { socket->skip(socket->bytesAvailable()); });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseGrace, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
    m_state = State::closed;
    Q_EMIT closed();
}

void DirectConnection::cancel()
{
    m_cancelledByHost = true;
    if (m_tlsSocket)
        m_tlsSocket->abort();
    // abort() reports no disconnection for a socket that was never connected.
    if (m_state != State::closed) {
        m_state = State::closed;
        Q_EMIT closed();
    }
}

} // namespace tovan
