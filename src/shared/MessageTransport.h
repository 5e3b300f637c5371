#pragma once

#include "DataEnvelope.h"
#include "MessageEncoding.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tovan {

// Where replies and streamed output go: a direct connection or a relay bridge. `send`
// takes one encoded envelope, never blocks, reports nothing, and may be called from any
// thread. Each transport has an identifier that is never reused, the key of all
// per-connection state.
class MessageTransport {
public:
    MessageTransport()
        : m_connectionId(nextConnectionId())
    {
    }
    virtual ~MessageTransport() = default;
    MessageTransport(const MessageTransport&) = delete;
    MessageTransport& operator=(const MessageTransport&) = delete;

    virtual void send(const QByteArray& envelope) = 0;
    // Sends the envelope of `envelope` for `data`, as send(envelope.encode(data)) would.
    // A transport that can write it straight into its outgoing buffer does, so that a
    // stream's bytes are copied only into the base64 that carries them.
    virtual void sendData(const DataEnvelope& envelope, QByteArrayView data) { send(envelope.encode(data)); }

    // Flow control for streams that can slow their source down (terminal output). Both
    // are called on the transport's own thread only.
    // Bytes accepted by send() and not yet handed to the network; 0 when unknown.
    virtual qint64 pendingBytes() const { return 0; }
    // Runs `written` in `context`'s thread each time queued bytes reach the network; the
    // returned connection stops it. Transports without a queue return an empty connection.
    virtual QMetaObject::Connection onBytesWritten(QObject* context, std::function<void()> written)
    {
        Q_UNUSED(context);
        Q_UNUSED(written);
        return {};
    }
    // Hands what send() queued to the network now, in this pass of the event loop, where
    // it would otherwise leave on the next one. A stream calls it once after a burst of
    // sends, so that a keystroke's echo waits for no other event and a burst still leaves
    // in few records. Own thread only.
    virtual void flush() { }

    // Sends an answer that the next one of its kind makes unnecessary (an "app_pong"):
    // while the peer is behind on reading, only the latest such answer waits for it, so
    // that a peer asking without reading pins nothing. Default: send.
    virtual void sendSuperseding(const QByteArray& envelope) { send(envelope); }
    // Where the peer connects from; null when it comes through a relay.
    virtual QHostAddress peerAddress() const { return {}; }

    std::uint64_t connectionId() const { return m_connectionId; }

private:
    static std::uint64_t nextConnectionId()
    {
        static std::atomic<std::uint64_t> counter { 0 };
        return ++counter;
    }

    const std::uint64_t m_connectionId;
};

using TransportPtr = std::shared_ptr<MessageTransport>;
using WeakTransportPtr = std::weak_ptr<MessageTransport>;

// Encodes one record in an envelope and sends it; a record that cannot be encoded is
// dropped, as a transport that cannot deliver drops it.
template <wire::Record T>
void sendMessage(MessageTransport& transport, MessageChannel channel, std::string_view type, const T& record)
{
    if (auto envelope = MessageEncoding::encodeWrapped(channel, type, record))
        transport.send(*envelope);
}

} // namespace tovan
