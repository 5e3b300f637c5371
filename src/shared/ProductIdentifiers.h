#pragma once

#include <string_view>

// Names the host derives its settings keys and log subsystem from.
namespace tovan::ProductIdentifiers {

// Every settings key starts with this.
inline constexpr std::string_view sharedKeyPrefix = "dev.tovan";
inline constexpr std::string_view hostApplicationIdentifier = "dev.tovan.server";

} // namespace tovan::ProductIdentifiers
