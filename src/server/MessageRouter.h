#pragma once

#include "shared/MessageChannel.h"
#include "shared/MessageEncoding.h"
#include "shared/MessageTransport.h"
#include "shared/WrappedMessage.h"

#include <QString>

#include <functional>
#include <map>
#include <string_view>
#include <utility>

namespace tovan {

// The table that maps (channel, type) to the operation serving it. Each entry names the
// payload record it reads; a message whose type is not in the table, or whose payload
// does not read as that record, is dropped without reply.
class MessageRouter {
public:
    template <wire::Record T>
    using Handler = std::function<void(T, const TransportPtr&)>;
    using Preamble = std::function<void(const TransportPtr&)>;

    // `announce`, when given, is logged (category "WebSocket") before the payload is read.
    template <wire::Record T>
    void on(MessageChannel channel, std::string_view type, Handler<T> handler, const char* announce = nullptr)
    {
        m_routes[{ channel, QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())) }]
            = [handler = std::move(handler), announce](const QByteArray& payload, const TransportPtr& transport) {
                  if (announce)
                      logAnnouncement(announce);
                  auto record = MessageEncoding::decode<T>(payload);
                  if (!record)
                      return false;
                  handler(std::move(*record), transport);
                  return true;
              };
    }

    // Serves the type whatever its payload holds, also when it is no record at all.
    void onAnyPayload(MessageChannel channel, std::string_view type, Preamble handler)
    {
        m_routes[{ channel, QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())) }]
            = [handler = std::move(handler)](const QByteArray&, const TransportPtr& transport) { handler(transport); };
    }

    // Runs before every message of the channel, whatever its type, known or not.
    void beforeEach(MessageChannel channel, Preamble preamble) { m_preambles[channel] = std::move(preamble); }

    void route(const WrappedMessage& message, const TransportPtr& transport) const
    {
        if (const auto preamble = m_preambles.find(message.channel); preamble != m_preambles.end())
            preamble->second(transport);
        if (const auto it = m_routes.find({ message.channel, message.type }); it != m_routes.end())
            it->second(message.payload, transport);
    }

private:
    static void logAnnouncement(const char* text);

    using Route = std::function<void(const QByteArray&, const TransportPtr&)>;
    std::map<std::pair<MessageChannel, QString>, Route> m_routes;
    std::map<MessageChannel, Preamble> m_preambles;
};

} // namespace tovan
