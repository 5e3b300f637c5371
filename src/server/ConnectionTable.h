#pragma once

#include "shared/MessageTransport.h"
#include "shared/WrappedMessage.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace tovan {

// What the server remembers about one connection or relay transport, from its first
// message until it goes away.
struct ConnectionState {
    // Client identifier of the latest handshake; absent before any (and after an
    // undetermined one). Empty when the handshake named none.
    std::optional<QString> handshakeClientID;
    // Device identifier of a pairing request whose code was valid, until its certificate.
    std::optional<QString> pairingDeviceID;
    int consecutiveDecodeFailures = 0;

    // Gate for every channel but control: open once a handshake was answered accepted or
    // a pairing completed on this connection. While a handshake or a pairing is being
    // decided, other messages wait.
    int gateDecisionsInFlight = 0;
    bool handshakeAccepted = false;
    // Messages that arrived while a handshake was being decided, in arrival order.
    std::deque<std::pair<WrappedMessage, WeakTransportPtr>> heldMessages;
    // A large message is being read off the main thread; what arrives meanwhile waits here.
    bool readingInBackground = false;
    std::deque<QByteArray> inbound;
};

// Per-connection state keyed by transport identifier. Main thread only.
class ConnectionTable {
public:
    ConnectionState& operator[](std::uint64_t connectionId) { return m_states[connectionId]; }
    ConnectionState* find(std::uint64_t connectionId)
    {
        const auto it = m_states.find(connectionId);
        return it == m_states.end() ? nullptr : &it->second;
    }
    void erase(std::uint64_t connectionId) { m_states.erase(connectionId); }

private:
    std::map<std::uint64_t, ConnectionState> m_states;
};

} // namespace tovan
