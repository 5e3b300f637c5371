/*
 * Pairs each channel with its wire string in one compile-time table, which the reverse lookup
 * scans.
 */
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tovan {

enum class MessageChannel { control, terminal, filesystem, agent, git, port };

// The argument's value is unused; its type selects the overload.
constexpr auto wireEnumValues(MessageChannel)
{
    using C = MessageChannel;
    return std::array {
        std::pair { C::control, "control" },
        std::pair { C::terminal, "terminal" },
        std::pair { C::filesystem, "filesystem" },
        std::pair { C::agent, "agent" },
        std::pair { C::git, "git" },
        std::pair { C::port, "port" },
    };
}

constexpr std::string_view rawValue(MessageChannel channel)
{
    for (const auto& [value, raw] : wireEnumValues(channel))
        if (value == channel)
            return raw;
    // Reached only by a value without a row, so a new channel needs one.
    return {};
}

} // namespace tovan
