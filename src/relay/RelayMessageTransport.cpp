#include "RelayMessageTransport.h"

#include <QThread>

namespace tovan {

std::shared_ptr<RelayMessageTransport> RelayMessageTransport::create(RelayWebSocket* webSocket)
{
    return std::shared_ptr<RelayMessageTransport>(new RelayMessageTransport(webSocket),
                                                  [](RelayMessageTransport* t) { t->deleteLater(); });
}

RelayMessageTransport::RelayMessageTransport(RelayWebSocket* webSocket)
    : m_webSocket(webSocket)
{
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
    if (!m_webSocket || !m_webSocket->isOpen())
        return;
    m_webSocket->sendMessage(bytes, bytes.isValidUtf8());
}

qint64 RelayMessageTransport::pendingBytes() const
{
    return m_webSocket ? m_webSocket->queuedBytes() : 0;
}

QMetaObject::Connection RelayMessageTransport::onBytesWritten(QObject* context, std::function<void()> written)
{
    // The TLS socket reports the ciphertext it hands to the kernel; that is what drains.
    if (!m_webSocket)
        return {};
    return connect(m_webSocket->tlsSocket(), &QSslSocket::encryptedBytesWritten, context,
                   [written = std::move(written)] { written(); });
}

void RelayMessageTransport::detach()
{
    m_webSocket = nullptr;
}

} // namespace tovan
