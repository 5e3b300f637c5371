#include "shared/KeyCase.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace tovan::wire {
namespace {

struct KeyCase {
    std::string_view input;
    std::string_view expected;
};

// Record keys are converted at compile time, so the conversion must stay constexpr.
template <std::size_t N>
constexpr bool snakeCaseIs(std::string_view key, std::string_view expected)
{
    std::array<char, N> out {};
    const std::size_t length = toSnakeCase(key, out.data());
    return std::string_view(out.data(), length) == expected;
}
static_assert(snakeCaseIs<32>("clientDeviceId", "client_device_id"));
static_assert(snakeCaseIs<32>("myURLKey", "my_url_key"));

template <std::size_t N>
constexpr bool camelCaseIs(std::string_view key, std::string_view expected)
{
    std::array<char, N> out {};
    const std::size_t length = fromSnakeCase(key, out.data());
    return std::string_view(out.data(), length) == expected;
}
static_assert(camelCaseIs<32>("client_device_id", "clientDeviceId"));

TEST(KeyCaseTest, ToSnakeCaseSplitsWords)
{
    const KeyCase cases[] = {
        // Keys the control records declare.
        { "sessionId", "session_id" },
        { "clientDeviceId", "client_device_id" },
        { "serverCertificateData", "server_certificate_data" },
        { "workingDirectory", "working_directory" },
        { "isPartial", "is_partial" },
        { "errorMessage", "error_message" },
        { "seq", "seq" },
        { "type", "type" },
        { "payload", "payload" },
        // Runs of capitals form one word; the last capital starts the next word when a
        // lower-case letter follows it.
        { "myURLKey", "my_url_key" },
        { "clientID", "client_id" },
        { "HTTPServer", "http_server" },
        { "getHTTP", "get_http" },
        { "URL", "url" },
        { "IOError", "io_error" },
        { "ABCDef", "abc_def" },
        // A leading capital does not produce a leading underscore.
        { "Session", "session" },
        { "SessionId", "session_id" },
        { "X", "x" },
        { "aB", "a_b" },
        { "aBC", "a_bc" },
        // Digits never split, but a capital after a digit starts a word.
        { "sha256Hash", "sha256_hash" },
        { "version2", "version2" },
        { "v2Beta", "v2_beta" },
        { "utf8", "utf8" },
        { "x509DER", "x509_der" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(toSnakeCase(c.input), c.expected);
    }
}

TEST(KeyCaseTest, ToSnakeCaseFitsTheDocumentedBufferForAlternatingCase)
{
    // Alternating case is the worst case for output length.
    const std::string input = "aAaAaAaAaAaAaAaAaAaA";
    const std::string expected = "a_aa_aa_aa_aa_aa_aa_aa_aa_aa_a";
    EXPECT_EQ(toSnakeCase(input), expected);
    EXPECT_LE(expected.size(), 2 * input.size());
}

TEST(KeyCaseTest, FromSnakeCaseJoinsWords)
{
    const KeyCase cases[] = {
        { "session_id", "sessionId" },
        { "client_device_id", "clientDeviceId" },
        { "server_certificate_data", "serverCertificateData" },
        { "is_partial", "isPartial" },
        // A single part is kept exactly as it is, whatever its case.
        { "seq", "seq" },
        { "clientDeviceId", "clientDeviceId" },
        { "clientDeviceID", "clientDeviceID" },
        { "URL", "URL" },
        // With several parts, the first is lower-cased and the others capitalised.
        { "SESSION_ID", "sessionId" },
        { "Client_DEVICE_iD", "clientDeviceId" },
        { "my_URL_key", "myUrlKey" },
        { "sha256_hash", "sha256Hash" },
        { "x_1", "x1" },
        // Empty parts between underscores are dropped.
        { "client__device___id", "clientDeviceId" },
        // Leading and trailing underscores are kept.
        { "_private", "_private" },
        { "__session_id", "__sessionId" },
        { "session_id_", "sessionId_" },
        { "__a__b__", "__aB__" },
        { "_Single_", "_Single_" },
        { "_", "_" },
        { "___", "___" },
        { "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(fromSnakeCase(c.input), c.expected);
    }
}

TEST(KeyCaseTest, SnakeCaseOfACamelCaseKeyConvertsBack)
{
    const std::string_view keys[]
        = { "sessionId",  "clientDeviceId", "serverCertificateData", "workingDirectory", "isPartial", "seq",
            "sha256Hash", "v2Beta" };
    for (const auto key : keys) {
        SCOPED_TRACE(std::string(key));
        EXPECT_EQ(fromSnakeCase(toSnakeCase(key)), key);
    }
}

TEST(KeyCaseTest, AcronymKeysDoNotConvertBackToTheirCapitals)
{
    // "myURLKey" is written as "my_url_key", which reads back as "myUrlKey": a record
    // declaring an acronym in a key would not find its own output.
    const KeyCase cases[] = {
        { "myURLKey", "myUrlKey" },
        { "clientDeviceID", "clientDeviceId" },
        { "HTTPServer", "httpServer" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(fromSnakeCase(toSnakeCase(c.input)), c.expected);
    }
}

} // namespace
} // namespace tovan::wire
