#pragma once

#include <string_view>

namespace tovan::TovanConstants {

inline constexpr std::string_view serviceType = "_tovan._tcp";
inline constexpr std::string_view serviceDomain = "local.";
inline constexpr std::string_view instanceKey = "instance";

} // namespace tovan::TovanConstants
