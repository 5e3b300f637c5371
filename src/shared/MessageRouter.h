#pragma once

#include "shared/MessageChannel.h"
#include "shared/MessageEncoding.h"
#include "shared/MessageTransport.h"
#include "shared/WrappedMessage.h"

#include <QLoggingCategory>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan {

// The table that maps (channel, type) to the operation serving it. Each entry names the
// payload record it reads; a message whose type is not in the table, or whose payload
// does not read as that record, is dropped without reply.
//
// The transport that owns the table (the server) fills it from every feature before it
// serves the first message, tells it who is behind each connection, and when a connection
// is gone, so that each feature forgets what it kept for that connection.
class MessageRouter {
public:
    // The client identifier a connection's accepted handshake named; empty when none.
    using ClientLookup = std::function<QString(std::uint64_t connectionId)>;
    using ClosedHandler = std::function<void(std::uint64_t connectionId)>;

    // Announcements of `on` are logged in `category`.
    explicit MessageRouter(const QLoggingCategory& category)
        : m_category(category)
    {
    }

    template <wire::Record T>
    using Handler = std::function<void(T, const TransportPtr&)>;
    using Preamble = std::function<void(const TransportPtr&)>;
    // A message whose payload has been read, bound to the operation that serves it.
    using Prepared = std::function<void(const TransportPtr&)>;

    // `announce`, when given, is logged (category "WebSocket") before the payload is read.
    template <wire::Record T>
    void on(MessageChannel channel, std::string_view type, Handler<T> handler, const char* announce = nullptr)
    {
        m_routes[{ channel, QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())) }]
            = [this, handler = std::move(handler), announce](const QByteArray& payload) -> Prepared {
            // Anyone may send these, over and over: not worth more than a debug line each.
            if (announce)
                qCDebug(m_category, "%s", announce);
            auto record = MessageEncoding::decode<T>(payload);
            if (!record)
                return {};
            return [handler, record = std::move(*record)](const TransportPtr& transport) mutable {
                handler(std::move(record), transport);
            };
        };
    }

    // Serves the type whatever its payload holds, also when it is no record at all.
    void onAnyPayload(MessageChannel channel, std::string_view type, Preamble handler)
    {
        m_routes[{ channel, QString::fromLatin1(type.data(), static_cast<qsizetype>(type.size())) }]
            = [handler = std::move(handler)](const QByteArray&) -> Prepared { return handler; };
    }

    // Runs before every message of the channel, whatever its type, known or not.
    void beforeEach(MessageChannel channel, Preamble preamble) { m_preambles[channel] = std::move(preamble); }

    // Reads the payload as the record of the message's route; empty for a type that is
    // not in the table or a payload that does not read. Touches nothing but the message:
    // safe on any thread once the table is built, so large messages are read off the main
    // thread.
    Prepared prepare(const WrappedMessage& message) const
    {
        const auto it = m_routes.find({ message.channel, message.type });
        return it == m_routes.end() ? Prepared() : it->second(message.payload);
    }

    // Runs the channel's preamble, then the prepared operation, if any.
    void dispatch(MessageChannel channel, const Prepared& prepared, const TransportPtr& transport) const
    {
        if (const auto preamble = m_preambles.find(channel); preamble != m_preambles.end())
            preamble->second(transport);
        if (prepared)
            prepared(transport);
    }

    void route(const WrappedMessage& message, const TransportPtr& transport) const
    {
        dispatch(message.channel, prepare(message), transport);
    }

    // Runs when a connection or relay transport is gone.
    void onConnectionClosed(ClosedHandler handler) { m_closedHandlers.push_back(std::move(handler)); }
    void connectionClosed(std::uint64_t connectionId) const
    {
        for (const auto& handler : m_closedHandlers)
            handler(connectionId);
    }

    void setClientLookup(ClientLookup lookup) { m_clientLookup = std::move(lookup); }
    QString clientID(const TransportPtr& transport) const
    {
        return transport && m_clientLookup ? m_clientLookup(transport->connectionId()) : QString();
    }

private:
    const QLoggingCategory& m_category;
    using Route = std::function<Prepared(const QByteArray&)>;
    std::map<std::pair<MessageChannel, QString>, Route> m_routes;
    std::map<MessageChannel, Preamble> m_preambles;
    std::vector<ClosedHandler> m_closedHandlers;
    ClientLookup m_clientLookup;
};

} // namespace tovan
