#pragma once

#include "RelayWebSocket.h"
#include "shared/MessageTransport.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace tovan {

// Replies to a phone that reaches the host through the relay: each message leaves as one
// message on the registration connection that carried the phone's traffic, text when the
// bytes are UTF-8 and binary otherwise. `send` may be called from any thread.
// Lives on the thread of its socket; owned through shared pointers (see create()).
class RelayMessageTransport : public QObject, public MessageTransport {
    Q_OBJECT

public:
    // Shared ownership, deleted on its own thread once the last holder lets go.
    static std::shared_ptr<RelayMessageTransport> create(RelayWebSocket* webSocket);

    void send(const QByteArray& envelope) override { sendMessageData(envelope); }
    void sendMessageData(const QByteArray& bytes);
    qint64 pendingBytes() const override;
    QMetaObject::Connection onBytesWritten(QObject* context, std::function<void()> written) override;

    // The connection ended: whatever is sent from now on is dropped, and no stream waits
    // for it to drain.
    void detach();
    bool isAttached() const { return m_webSocket != nullptr; }

private:
    explicit RelayMessageTransport(RelayWebSocket* webSocket);
    void writeNow(const QByteArray& bytes);

    QPointer<RelayWebSocket> m_webSocket;
};

using RelayMessageTransportPtr = std::shared_ptr<RelayMessageTransport>;

} // namespace tovan
