#pragma once

#include <cstdint>
#include <string_view>

namespace tovan::TovanConstants {

inline constexpr std::string_view serviceType = "_tovan._tcp";
inline constexpr std::string_view serviceDomain = "local.";
inline constexpr std::string_view instanceKey = "instance";
// Where phones look for the host at home, unless it is started with another.
inline constexpr std::uint16_t defaultPort = 8765;
// The largest message taken whole: what a paired phone sends (attachments), what comes
// through the relay, and a forwarded WebSocket message or HTTP response body.
inline constexpr std::uint64_t maxMessageSize = 64ull * 1024 * 1024;

} // namespace tovan::TovanConstants
