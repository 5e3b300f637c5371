#pragma once

#include "shared/MessageEncoding.h"
#include "shared/MessageTransport.h"
#include "shared/PortMessages.h"

#include <QObject>
#include <QTest>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace tovan::test {

using namespace std::chrono_literals;

// A phone transport inside the process: it keeps every port message it is given, in
// order, and can play a slow socket that reports unsent bytes until drained.
class PortRecorder : public QObject, public MessageTransport {
    Q_OBJECT

public:
    void send(const QByteArray& envelope) override
    {
        auto message = MessageEncoding::decodeWrapped(envelope);
        if (!message || message->channel != MessageChannel::port) {
            ++unreadable;
            return;
        }
        if (pending >= 64 * 1024)
            ++sendsWhileCongested;
        messages.push_back(std::move(*message));
        if (slow)
            pending += envelope.size();
    }

    qint64 pendingBytes() const override { return pending; }
    QMetaObject::Connection onBytesWritten(QObject* context, std::function<void()> written) override
    {
        return connect(this, &PortRecorder::bytesWritten, context, std::move(written));
    }

    // As a socket does when its queue reaches the network.
    void drain()
    {
        pending = 0;
        Q_EMIT bytesWritten();
    }

    // Every record of `type`, in order.
    template <wire::Record T>
    std::vector<T> records(std::string_view type) const
    {
        std::vector<T> found;
        const QLatin1String wanted(type.data(), qsizetype(type.size()));
        for (const auto& message : messages)
            if (message.type == wanted)
                if (auto record = MessageEncoding::decode<T>(message.payload))
                    found.push_back(std::move(*record));
        return found;
    }

    // Waits until at least `count` records of `type` have come.
    template <wire::Record T>
    std::vector<T> await(std::string_view type, std::size_t count = 1, std::chrono::milliseconds deadline = 10s)
    {
        (void)QTest::qWaitFor([&] { return records<T>(type).size() >= count; }, int(deadline.count()));
        return records<T>(type);
    }

    // The data of every "port_tcp_data" (or "port_stream_data") of a stream, in order.
    template <wire::Record T>
    QByteArray data(std::string_view type, const QString& streamId) const
    {
        QByteArray all;
        for (const auto& record : records<T>(type))
            if (record.streamId == streamId)
                all += record.data;
        return all;
    }

    std::vector<WrappedMessage> messages;
    int unreadable = 0;
    int sendsWhileCongested = 0;
    qint64 pending = 0;
    // Every send adds its size to `pending` until drain().
    bool slow = false;

Q_SIGNALS:
    void bytesWritten();
};

} // namespace tovan::test
