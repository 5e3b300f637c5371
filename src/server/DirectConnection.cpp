#include "DirectConnection.h"

#include <QThread>

#include <sys/ioctl.h>

namespace tovan {

std::shared_ptr<DirectConnection> DirectConnection::create(QSslSocket* tlsSocket)
{
    return std::shared_ptr<DirectConnection>(new DirectConnection(tlsSocket),
                                             [](DirectConnection* c) { c->deleteLater(); });
}

DirectConnection::DirectConnection(QSslSocket* tlsSocket)
    : m_tlsSocket(tlsSocket)
    , m_peerAddress(tlsSocket->peerAddress())
{
    m_created.start();
}

void DirectConnection::setAccepted(bool accepted, quint64 maxMessageSize)
{
    m_accepted = accepted;
    if (m_webSocket) {
        m_webSocket->setMaxAllowedIncomingMessageSize(maxMessageSize);
        m_webSocket->setMaxAllowedIncomingFrameSize(maxMessageSize);
    }
}

void DirectConnection::attachWebSocket(QWebSocket* webSocket)
{
    m_webSocket = webSocket;
    webSocket->setParent(this);
    m_lastHeard.start();
    m_lastProgress.start();
    m_lastQueued.start();
    if (m_tlsSocket) {
        connect(m_tlsSocket, &QIODevice::readyRead, this, [this] { m_lastHeard.restart(); });
        connect(m_tlsSocket, &QSslSocket::encryptedBytesWritten, this,
                [this](qint64 written) { m_bytesToKernel += written; });
    }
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
    if (!m_webSocket || (m_lastPing.isValid() && m_lastPing.elapsed() < interval.count()))
        return;
    m_lastPing.start();
    m_webSocket->ping();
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

void DirectConnection::writeNow(const QByteArray& envelope)
{
    // A connection that cannot deliver drops the message; nothing is reported.
    if (!m_webSocket || m_webSocket->state() != QAbstractSocket::ConnectedState || !m_tlsSocket)
        return;
    // One unmasked text frame (FIN, opcode 1) written straight to the TLS socket, where
    // QWebSocket writes its own whole frames too. Envelopes are UTF-8 JSON already, so
    // sendTextMessage's QString round trip would only cost time on every terminal chunk.
    const auto size = static_cast<quint64>(envelope.size());
    char header[10];
    qsizetype headerSize = 2;
    header[0] = char(0x81);
    if (size < 126) {
        header[1] = char(size);
    } else if (size <= 0xFFFF) {
        header[1] = char(126);
        header[2] = char(size >> 8);
        header[3] = char(size);
        headerSize = 4;
    } else {
        header[1] = char(127);
        for (int i = 0; i < 8; ++i)
            header[2 + i] = char(size >> (56 - 8 * i));
        headerSize = 10;
    }
    // Both as raw bytes, so they are copied into the socket's buffer and leave as one TLS
    // record; write(QByteArray) would queue a large array as a chunk (and record) of its own.
    m_tlsSocket->write(header, headerSize);
    m_tlsSocket->write(envelope.constData(), envelope.size());
}

qint64 DirectConnection::pendingBytes() const
{
    // Plaintext not yet encrypted plus ciphertext not yet written to the kernel.
    qint64 pending = m_webSocket ? m_webSocket->bytesToWrite() : 0;
    if (m_tlsSocket)
        pending += m_tlsSocket->encryptedBytesToWrite();
    return pending;
}

QMetaObject::Connection DirectConnection::onBytesWritten(QObject* context, std::function<void()> written)
{
    // The TLS socket reports the ciphertext it hands to the kernel; that is what drains.
    if (!m_tlsSocket)
        return {};
    return connect(m_tlsSocket, &QSslSocket::encryptedBytesWritten, context,
                   [written = std::move(written)] { written(); });
}

void DirectConnection::cancel()
{
    m_cancelledByHost = true;
    if (m_webSocket)
        m_webSocket->abort();
    else if (m_tlsSocket)
        m_tlsSocket->abort();
}

} // namespace tovan
