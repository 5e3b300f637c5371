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

    template <wire::Record T>
    void on(MessageChannel channel, std::string_view type, Handler<T> handler)
    {
        m_routes[{ channel, QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())) }] =
            [handler = std::move(handler)](const QByteArray& payload, const TransportPtr& transport) {
                auto record = MessageEncoding::decode<T>(payload);
                if (!record)
                    return false;
                handler(std::move(*record), transport);
                return true;
            };
    }

    enum class Outcome { handled, unknownType, unreadablePayload };

    Outcome route(const WrappedMessage& message, const TransportPtr& transport) const
    {
        const auto it = m_routes.find({ message.channel, message.type });
        if (it == m_routes.end())
            return Outcome::unknownType;
        return it->second(message.payload, transport) ? Outcome::handled : Outcome::unreadablePayload;
    }

private:
    using Route = std::function<bool(const QByteArray&, const TransportPtr&)>;
    std::map<std::pair<MessageChannel, QString>, Route> m_routes;
};

} // namespace tovan
