#pragma once

#include "shared/WireRecord.h"

#include <QString>

#include <string_view>

// What the host and the relay service say to each other. The keys are written exactly as
// the service expects them ("pair_id", "relay_token", "type").
namespace tovan {

// Body of the token request.
struct RelayTokenRequest {
    QString pairID;

    static constexpr auto wireFields() { return std::tuple { wire::field("pairId", &RelayTokenRequest::pairID) }; }
};

// Body of a successful token reply; other keys are ignored.
struct RelayTokenResponse {
    QString relayToken;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("relayToken", &RelayTokenResponse::relayToken) };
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

    static constexpr auto wireFields() { return std::tuple { wire::field("type", &RelayControlMessage::type) }; }
};

} // namespace tovan
