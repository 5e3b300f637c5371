#pragma once

#include "shared/MessageEncoding.h"
#include "shared/MessageTransport.h"
#include "shared/TerminalMessages.h"

#include <QObject>
#include <QTimer>

#include <vector>

namespace tovan::test {

// An in-process transport, as a relay bridge is: it keeps every envelope it is given and
// decodes terminal output. It can pretend to be a slow socket: report unsent bytes and
// announce later that they were written.
class RecordingTransport : public QObject, public MessageTransport {
    Q_OBJECT

public:
    void send(const QByteArray& envelope) override
    {
        sent.push_back(envelope);
        const auto message = MessageEncoding::decodeWrapped(envelope);
        const bool isOutput = message && message->channel == MessageChannel::terminal
            && message->type == QLatin1String(TerminalType::output.data(), TerminalType::output.size());
        if (!isOutput) {
            ++undecodable;
            return;
        }
        const auto payload = MessageEncoding::decode<TerminalOutputPayload>(message->payload);
        if (!payload) {
            ++undecodable;
            return;
        }
        if (pending >= 64 * 1024)
            ++sendsWhileCongested;
        chunks.push_back(*payload);
        if (pendingAfterSend > 0) {
            pending = pendingAfterSend;
            if (drainsBySelf)
                QTimer::singleShot(0, this, &RecordingTransport::drain);
        }
    }

    qint64 pendingBytes() const override { return pending; }

    QMetaObject::Connection onBytesWritten(QObject* context, std::function<void()> written) override
    {
        return connect(this, &RecordingTransport::bytesWritten, context, std::move(written));
    }

    // As a socket does when its queue reaches the network.
    void drain()
    {
        pending = 0;
        Q_EMIT bytesWritten();
    }

    // Every byte of output for `sessionId`, in order.
    QByteArray output(const QString& sessionId = {}) const
    {
        QByteArray all;
        for (const auto& chunk : chunks)
            if (sessionId.isEmpty() || chunk.sessionId == sessionId)
                all += chunk.data;
        return all;
    }

    std::vector<QByteArray> sent;
    std::vector<TerminalOutputPayload> chunks;
    int undecodable = 0; // envelopes that are not terminal output
    int sendsWhileCongested = 0;
    qint64 pending = 0;
    qint64 pendingAfterSend = 0; // reported after each send when positive
    bool drainsBySelf = false;   // then drained on the next event loop turn

Q_SIGNALS:
    void bytesWritten();
};

} // namespace tovan::test
