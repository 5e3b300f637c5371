#include "RelayMessageTransport.h"

#include <QThread>

namespace tovan {

std::shared_ptr<RelayMessageTransport> RelayMessageTransport::create(QWebSocket* webSocket)
{
    return std::shared_ptr<RelayMessageTransport>(new RelayMessageTransport(webSocket),
                                                  [](RelayMessageTransport* t) { t->deleteLater(); });
}

RelayMessageTransport::RelayMessageTransport(QWebSocket* webSocket)
    : m_webSocket(webSocket)
    , m_tlsSocket(tlsSocketOf(webSocket))
{
}

QSslSocket* RelayMessageTransport::tlsSocketOf(const QWebSocket* webSocket)
{
    return webSocket ? webSocket->findChild<QSslSocket*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

qint64 RelayMessageTransport::queuedBytes(const QWebSocket* webSocket, const QSslSocket* tlsSocket)
{
    qint64 queued = webSocket ? webSocket->bytesToWrite() : 0;
    if (tlsSocket)
        queued += tlsSocket->encryptedBytesToWrite();
    return queued;
}

void RelayMessageTransport::sendMessageData(const QByteArray& bytes)
{
    if (QThread::currentThread() == thread()) {
        writeNow(bytes);
        return;
    }
    // The caller holds a reference, so `this` is alive now; if it is deleted before the
    // call runs, Qt discards the call with it.
    QMetaObject::invokeMethod(
        this, [this, bytes] { writeNow(bytes); }, Qt::QueuedConnection);
}

void RelayMessageTransport::writeNow(const QByteArray& bytes)
{
    // A bridge that cannot deliver drops the message; nothing is reported.
    if (!m_webSocket || m_webSocket->state() != QAbstractSocket::ConnectedState)
        return;
    if (bytes.isValidUtf8())
        m_webSocket->sendTextMessage(QString::fromUtf8(bytes));
    else
        m_webSocket->sendBinaryMessage(bytes);
}

qint64 RelayMessageTransport::pendingBytes() const
{
    return m_webSocket ? queuedBytes(m_webSocket, m_tlsSocket) : 0;
}

QMetaObject::Connection RelayMessageTransport::onBytesWritten(QObject* context, std::function<void()> written)
{
    // The TLS socket reports the ciphertext it hands to the kernel; that is what drains.
    if (m_tlsSocket)
        return connect(m_tlsSocket, &QSslSocket::encryptedBytesWritten, context,
                       [written = std::move(written)] { written(); });
    if (m_webSocket)
        return connect(m_webSocket, &QWebSocket::bytesWritten, context, [written = std::move(written)] { written(); });
    return {};
}

void RelayMessageTransport::detach()
{
    m_webSocket = nullptr;
    m_tlsSocket = nullptr;
}

} // namespace tovan
