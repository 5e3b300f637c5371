#pragma once

#include <string_view>

// Names the host derives its stored items, settings keys and log subsystem from.
namespace tovan::ProductIdentifiers {

// Every secure-item service and account name and every settings key starts with this.
inline constexpr std::string_view sharedKeyPrefix = "dev.tovan";
inline constexpr std::string_view hostApplicationIdentifier = "dev.tovan.server";
inline constexpr std::string_view phoneApplicationIdentifier = "dev.tovan.app";
inline constexpr std::string_view widgetIdentifierPrefix = "dev.tovan.app.widget";
// Access groups of secure items: the team prefix, a dot, then the shared prefix (shared
// group) or the phone application identifier (phone group).
inline constexpr std::string_view teamPrefix = "TOVANTEAM";
inline constexpr std::string_view sharedAccessGroup = "TOVANTEAM.dev.tovan";
inline constexpr std::string_view phoneAccessGroup = "TOVANTEAM.dev.tovan.app";

} // namespace tovan::ProductIdentifiers
