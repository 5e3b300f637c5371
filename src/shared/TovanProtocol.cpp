/*
 * Decides whether two version strings can work together by comparing their major numbers; text
 * that does not parse matches nothing.
 */
#include "TovanProtocol.h"

#include <charconv>

namespace tovan::TovanProtocol {

std::optional<std::int64_t> majorVersion(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    // Without a dot, find gives npos and the whole text is taken: "1.2.3" yields "1", and "3"
    // yields "3".
    std::string_view major = text.substr(0, text.find('.'));
    bool negative = false;
    if (!major.empty() && (major.front() == '+' || major.front() == '-')) {
        negative = major.front() == '-';
        major.remove_prefix(1);
    }
    if (major.empty())
        return std::nullopt;
    // from_chars accepts a minus sign of its own, so without this test "+-5" would come out as -5.
    for (char c : major)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
    // "-0" is zero, not negative; any other signed value fails below.
    if (ec != std::errc() || end != major.data() + major.size())
        return std::nullopt;
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

bool isCompatible(std::string_view clientVersion, std::string_view serverVersion)
{
    const auto client = majorVersion(clientVersion);
    const auto server = majorVersion(serverVersion);
    return client && server && *client == *server;
}

} // namespace tovan::TovanProtocol
