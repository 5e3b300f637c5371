/*
 * Tests how a version text is reduced to its major number and how two such numbers decide
 * compatibility. One table of expected majors is run through both the string_view and the QString
 * overload, so the two cannot drift apart. Pairs of versions are then compared, with the client
 * side again passed both ways, and at the end the server argument is left out, so that the host's
 * own version takes its place.
 */
#include "shared/TovanProtocol.h"

#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace tovan {
namespace {

struct MajorVersionCase {
    std::string_view version;
    std::optional<std::int64_t> expected;
};

// Before the first dot, or the end of the text, only digits may stand, after at most one plus
// sign: "+2.0" gives 2, but "1a.0" and " 1.0" give nothing rather than 1. 9223372036854775807 is
// the largest std::int64_t, and one more must yield no value instead of wrapping.
const MajorVersionCase kMajorVersionCases[] = {
    { "0.1.0", 0 },
    { "1", 1 },
    { "1.", 1 },
    { "12.3.4", 12 },
    { "+2.0", 2 },
    { "9223372036854775807.0", std::numeric_limits<std::int64_t>::max() },
    { "", std::nullopt },
    { ".5", std::nullopt },
    { ".", std::nullopt },
    { "+", std::nullopt },
    { "+.1", std::nullopt },
    { "-1.0", std::nullopt },
    { "v1.0", std::nullopt },
    { "1a.0", std::nullopt },
    { " 1.0", std::nullopt },
    { "1 .0", std::nullopt },
    { "++1", std::nullopt },
    { "+-1", std::nullopt },
    { "1e3.0", std::nullopt },
    { "0x1.0", std::nullopt },
    { "9223372036854775808", std::nullopt },
    { "99999999999999999999", std::nullopt },
};

TEST(TovanProtocolTest, MajorVersionReadsTheNumberBeforeTheFirstDot)
{
    for (const auto& c : kMajorVersionCases) {
        SCOPED_TRACE(std::string(c.version));
        EXPECT_EQ(TovanProtocol::majorVersion(c.version), c.expected);
        const QString text = QString::fromUtf8(c.version.data(), static_cast<qsizetype>(c.version.size()));
        EXPECT_EQ(TovanProtocol::majorVersion(text), c.expected) << "QString overload";
    }
}

TEST(TovanProtocolTest, MajorVersionOfQStringSeesTheWholeText)
{
    // A NUL in the text is part of the version, not its end.
    const QString text = QString::fromUtf8("1\0x.0", 5);
    EXPECT_EQ(TovanProtocol::majorVersion(std::string_view("1\0x.0", 5)), std::nullopt);
    EXPECT_EQ(TovanProtocol::majorVersion(text), std::nullopt);
    // Cut at the NUL, this would read "0", the host's own major, and pass as compatible.
    EXPECT_FALSE(TovanProtocol::isCompatible(QString::fromUtf8("0\0x", 3)));
}

TEST(TovanProtocolTest, IsCompatibleComparesMajorVersions)
{
    struct Case {
        std::string_view client;
        std::string_view server;
        bool compatible;
    };
    // Only the majors count, and as numbers: "3.0" matches "3.7.1", while "10.0" does not match
    // "1.0" although it begins with the same digit.
    const Case cases[] = {
        { "0.9", "0.1.0", true },
        { "0.1.0", "0.1.0", true },
        { "0", "0.1.0", true },
        { "+0.5", "0.1.0", true },
        { "3.0", "3.7.1", true },
        { "1.0.0", "0.1.0", false },
        { "0.1.0", "1.0.0", false },
        { "10.0", "1.0", false },
        { "", "0.1.0", false },
        { "v0.1", "0.1.0", false },
        // Two versions without a major number are not compatible with each other.
        { "", "", false },
        { "x.1", "x.1", false },
        { "0.1.0", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + " vs " + std::string(c.server));
        EXPECT_EQ(TovanProtocol::isCompatible(c.client, c.server), c.compatible);
        const QString client = QString::fromUtf8(c.client.data(), static_cast<qsizetype>(c.client.size()));
        EXPECT_EQ(TovanProtocol::isCompatible(client, c.server), c.compatible) << "QString overload";
    }
}

TEST(TovanProtocolTest, IsCompatibleDefaultsToThisHostsVersion)
{
    // The checks below rest on this version having major 0, so they must change along with it.
    EXPECT_EQ(TovanProtocol::version, "0.1.0");
    EXPECT_TRUE(TovanProtocol::isCompatible(std::string_view("0.9")));
    EXPECT_TRUE(TovanProtocol::isCompatible(QStringLiteral("0.2.3")));
    EXPECT_FALSE(TovanProtocol::isCompatible(std::string_view("1.0.0")));
    EXPECT_FALSE(TovanProtocol::isCompatible(QString()));
}

} // namespace
} // namespace tovan
