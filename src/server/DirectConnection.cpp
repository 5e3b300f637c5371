#include "DirectConnection.h"

#include <QThread>

namespace tovan {

std::shared_ptr<DirectConnection> DirectConnection::create(QSslSocket* tlsSocket)
{
    return std::shared_ptr<DirectConnection>(new DirectConnection(tlsSocket),
                                             [](DirectConnection* c) { c->deleteLater(); });
}

DirectConnection::DirectConnection(QSslSocket* tlsSocket)
    : m_tlsSocket(tlsSocket)
{
}

void DirectConnection::attachWebSocket(QWebSocket* webSocket)
{
    m_webSocket = webSocket;
    webSocket->setParent(this);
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
