#pragma once

#include "shared/WireRecord.h"

#include <QString>

#include <string_view>

// What the host and the relay service say to each other. The service's keys are literal:
// they are written and read exactly as declared here, never converted.
namespace tovan {

// Body of the token request.
struct RelayTokenRequest {
    QString pairID;

    static constexpr bool wireLiteralKeys = true;
    static constexpr auto wireFields() { return std::tuple { wire::field("pair_id", &RelayTokenRequest::pairID) }; }
};

// Body of a successful token reply; other keys are ignored.
struct RelayTokenResponse {
    QString relayToken;

    static constexpr bool wireLiteralKeys = true;
    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("relay_token", &RelayTokenResponse::relayToken) };
    }
};

namespace RelayControlType {
inline constexpr std::string_view registered = "registered";
inline constexpr std::string_view connected = "connected";
inline constexpr std::string_view relayShutdown = "relay_shutdown";
} // namespace RelayControlType

// A text frame the relay sends on a registration connection.
struct RelayControlMessage {
    QString type;

    static constexpr bool wireLiteralKeys = true;
    static constexpr auto wireFields() { return std::tuple { wire::field("type", &RelayControlMessage::type) }; }
};

} // namespace tovan
