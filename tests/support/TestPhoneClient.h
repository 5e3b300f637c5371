#pragma once

#include "shared/MessageEncoding.h"
#include "shared/WrappedMessage.h"

#include <QObject>
#include <QWebSocket>

#include <chrono>
#include <deque>
#include <optional>
#include <string_view>

namespace tovan::test {

using namespace std::chrono_literals;

// A phone as the host sees it: a real TLS WebSocket client (certificate checks off) that
// sends records in envelopes and waits, with a deadline, for replies of a given type.
class TestPhoneClient : public QObject {
    Q_OBJECT

public:
    explicit TestPhoneClient(QObject* parent = nullptr);

    bool connectTo(quint16 port, std::chrono::milliseconds deadline = 5s);
    // Any wss:// URL: a relay's phone endpoint, say.
    bool connectTo(const QUrl& url, std::chrono::milliseconds deadline = 5s);
    bool isConnected() const;
    bool waitForDisconnected(std::chrono::milliseconds deadline = 5s);
    void close();

    template <wire::Record T>
    void send(MessageChannel channel, std::string_view type, const T& record)
    {
        sendText(*MessageEncoding::encodeWrapped(channel, type, record));
    }
    void sendText(const QByteArray& utf8);
    void sendBinary(const QByteArray& bytes);

    // Takes the first message of `type` received so far or arriving before the deadline;
    // messages of other types stay in the inbox.
    std::optional<WrappedMessage> awaitMessage(std::string_view type, std::chrono::milliseconds deadline = 5s);

    template <wire::Record T>
    std::optional<T> awaitRecord(std::string_view type, std::chrono::milliseconds deadline = 5s)
    {
        const auto message = awaitMessage(type, deadline);
        if (!message)
            return std::nullopt;
        auto record = MessageEncoding::decode<T>(message->payload);
        if (!record)
            return std::nullopt;
        return std::move(*record);
    }

    // Everything received and not yet taken, in arrival order.
    const std::deque<WrappedMessage>& inbox() const { return m_inbox; }
    // Raw text of every message received, including undecodable ones.
    int receivedCount() const { return m_receivedCount; }

    QWebSocket& socket() { return m_socket; }

private:
    void onText(const QString& text);

    QWebSocket m_socket;
    std::deque<WrappedMessage> m_inbox;
    int m_receivedCount = 0;
};

} // namespace tovan::test
