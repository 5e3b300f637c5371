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
    QMetaObject::invokeMethod(this, [this, envelope] { writeNow(envelope); }, Qt::QueuedConnection);
}

void DirectConnection::writeNow(const QByteArray& envelope)
{
    // A connection that cannot deliver drops the message; nothing is reported.
    if (m_webSocket && m_webSocket->state() == QAbstractSocket::ConnectedState)
        m_webSocket->sendTextMessage(QString::fromUtf8(envelope));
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
    return connect(m_tlsSocket, &QSslSocket::encryptedBytesWritten, context, [written = std::move(written)] { written(); });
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
