#include "shared/MessageEncoding.h"
#include "shared/Base64.h"
#include "shared/ControlMessages.h"
#include "shared/MessageChannel.h"
#include "shared/WireRecord.h"
#include "shared/WrappedMessage.h"

#include <QByteArray>
#include <QString>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovan {
namespace {

using ::testing::HasSubstr;

// ---------------------------------------------------------------------------------------
// Helpers

boost::json::value parse(QByteArrayView bytes)
{
    return boost::json::parse(boost::json::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())));
}

boost::json::value parse(std::string_view text)
{
    return boost::json::parse(text);
}

std::set<std::string> keysOf(const boost::json::value& json)
{
    std::set<std::string> keys;
    for (const auto& member : json.as_object())
        keys.emplace(member.key());
    return keys;
}

// The object written for `record`, parsed back into a tree.
template <class T>
boost::json::value written(const T& record)
{
    const auto bytes = MessageEncoding::encode(record);
    EXPECT_TRUE(bytes);
    return bytes ? parse(*bytes) : boost::json::value();
}

template <class T>
std::optional<T> read(std::string_view json, std::string* error = nullptr)
{
    auto record = MessageEncoding::decode<T>(QByteArrayView(json.data(), static_cast<qsizetype>(json.size())));
    if (!record) {
        if (error)
            *error = record.error().toStdString();
        return std::nullopt;
    }
    return std::move(*record);
}

std::optional<WrappedMessage> readEnvelope(std::string_view json)
{
    auto envelope = MessageEncoding::decodeWrapped(QByteArrayView(json.data(), static_cast<qsizetype>(json.size())));
    return envelope ? std::optional<WrappedMessage>(std::move(*envelope)) : std::nullopt;
}

// ---------------------------------------------------------------------------------------
// A record exercising every kind of value the codec supports.

enum class Shade { light, dark, highContrast };

constexpr auto wireEnumValues(Shade)
{
    return std::array {
        std::pair { Shade::light, "light" },
        std::pair { Shade::dark, "dark" },
        std::pair { Shade::highContrast, "high_contrast" },
    };
}

struct Inner {
    QString label;
    std::int64_t count = 0;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("label", &Inner::label), wire::field("itemCount", &Inner::count) };
    }
};

struct Sample {
    double ratio = 0;
    std::vector<double> samples;
    std::map<QString, int> countsByName;
    Inner inner;
    Shade shade = Shade::light;
    boost::json::value extra;
    std::optional<std::vector<Inner>> children;
    std::optional<Shade> preferredShade;
    QByteArray rawBytes;
    bool isEnabled = false;
    std::int64_t offset = 0;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("ratio", &Sample::ratio),
                            wire::field("samples", &Sample::samples),
                            wire::field("countsByName", &Sample::countsByName),
                            wire::field("inner", &Sample::inner),
                            wire::field("shade", &Sample::shade),
                            wire::field("extra", &Sample::extra),
                            wire::field("children", &Sample::children),
                            wire::field("preferredShade", &Sample::preferredShade),
                            wire::field("rawBytes", &Sample::rawBytes),
                            wire::field("isEnabled", &Sample::isEnabled),
                            wire::field("offset", &Sample::offset) };
    }
};

Sample makeSample()
{
    Sample s;
    s.ratio = 0.1;
    s.samples = { 1.5, -2.25, 1e300, 5e-324 };
    s.countsByName
        = { { QStringLiteral("camelKey"), 1 }, { QStringLiteral("snake_key"), -2 }, { QStringLiteral("UPPER"), 3 } };
    s.inner = { QStringLiteral("root"), 42 };
    s.shade = Shade::highContrast;
    s.extra = parse(std::string_view(R"({"someKey":{"inner_key":[1,"two",null,true]}})"));
    s.children = std::vector<Inner> { { QStringLiteral("a"), 1 }, { QStringLiteral("b"), -1 } };
    s.preferredShade = Shade::dark;
    s.rawBytes = QByteArray("\x00\xFF\x10", 3);
    s.isEnabled = true;
    s.offset = std::numeric_limits<std::int64_t>::min();
    return s;
}

// A complete, valid Sample in snake case; the failure cases below change one value.
constexpr std::string_view kSampleJson = R"({"ratio":0.5,"samples":[1,2.5],"counts_by_name":{"a":1},)"
                                         R"("inner":{"label":"x","item_count":3},"shade":"dark","extra":null,)"
                                         R"("raw_bytes":"AAE=","is_enabled":false,"offset":-7})";

std::string replaced(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out(text);
    const auto pos = out.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos)
        out.replace(pos, from.size(), to);
    return out;
}

// ---------------------------------------------------------------------------------------
// Base64

TEST(Base64Test, EncodingMatchesQtAndDecodesBack)
{
    std::vector<QByteArray> inputs;
    for (int length = 0; length <= 5; ++length)
        inputs.push_back(QByteArray("\xFB\xEF\xBE\x00\x7F", length));
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 700);
    for (int i = 0; i < 200; ++i) {
        QByteArray random(length(rng), Qt::Uninitialized);
        for (auto& c : random)
            c = static_cast<char>(byte(rng));
        inputs.push_back(random);
    }
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.toHex().toStdString());
        const QByteArray encoded = base64::encode(input);
        EXPECT_EQ(encoded, input.toBase64());
        EXPECT_EQ(static_cast<std::size_t>(encoded.size()),
                  base64::encodedSize(static_cast<std::size_t>(input.size())));
        EXPECT_EQ(base64::decode(encoded), input);
    }
}

TEST(Base64Test, AppendEncodedKeepsWhatIsAlreadyInTheBuffer)
{
    QByteArray out("prefix:");
    base64::appendEncoded(out, "hello");
    EXPECT_EQ(out, QByteArray("prefix:aGVsbG8="));
}

TEST(Base64Test, StrictDecodeAcceptsOnlyPaddedStandardAlphabet)
{
    struct Case {
        const char* text;
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        { "", QByteArray() },
        { "QQ==", QByteArray("A") },
        { "QUI=", QByteArray("AB") },
        { "QUJD", QByteArray("ABC") },
        { "QUJDRA==", QByteArray("ABCD") },
        { "+/+/", QByteArray("\xFB\xFF\xBF") },
        // Missing padding.
        { "QQ", std::nullopt },
        { "QQ=", std::nullopt },
        { "QUI", std::nullopt },
        { "QUJDRA", std::nullopt },
        // Characters outside the standard alphabet.
        { "QU!D", std::nullopt },
        { "QUJ-", std::nullopt },
        { "QUJ_", std::nullopt },
        { "QUJD\n", std::nullopt },
        { "QU D", std::nullopt },
        { "QU!=", std::nullopt },
        { "Q!==", std::nullopt },
        { " QUJ", std::nullopt },
        // Padding anywhere but at the end, or too much of it.
        { "QQ==QUJD", std::nullopt },
        { "Q=JD", std::nullopt },
        { "QU=D", std::nullopt },
        { "=QUJ", std::nullopt },
        { "Q===", std::nullopt },
        { "====", std::nullopt },
        { "QUJD====", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64::decode(QByteArrayView(c.text)), c.expected);
    }
}

// ---------------------------------------------------------------------------------------
// Control records: keys

TEST(ControlRecordTest, WrittenKeysAreSnakeCase)
{
    EXPECT_EQ(written(PairingRequest { QStringLiteral("123456"), QStringLiteral("device-1") }),
              parse(std::string_view(R"({"code":"123456","client_device_id":"device-1"})")));
    EXPECT_EQ(written(HandshakeRequest { QStringLiteral("0.1.0"), QStringLiteral("c1") }),
              parse(std::string_view(R"({"version":"0.1.0","client_id":"c1"})")));
    EXPECT_EQ(written(HandshakeResponse { QStringLiteral("0.1.0"), QStringLiteral("s1"), true }),
              parse(std::string_view(R"({"version":"0.1.0","server_id":"s1","accepted":true})")));
    EXPECT_EQ(written(PairingCertificateExchange { QByteArray("DER") }),
              parse(std::string_view(R"({"client_certificate_data":"REVS"})")));
    EXPECT_EQ(written(PairingComplete { QStringLiteral("sess"), QStringLiteral("tok") }),
              parse(std::string_view(R"({"session_id":"sess","relay_token":"tok"})")));
    EXPECT_EQ(written(RelayTokenUpdate { QStringLiteral("tok") }), parse(std::string_view(R"({"relay_token":"tok"})")));
    EXPECT_EQ(written(AppPing { 7 }), parse(std::string_view(R"({"seq":7})")));
}

TEST(ControlRecordTest, PairingRequestReadsSnakeCaseAndCamelCaseKeys)
{
    struct Case {
        std::string_view json;
        bool readable;
    };
    const Case cases[] = {
        { R"({"code":"123456","client_device_id":"device-1"})", true },
        { R"({"code":"123456","clientDeviceId":"device-1"})", true },
        { R"({"code":"123456","CLIENT_DEVICE_ID":"device-1"})", true },
        { R"({"code":"123456","client__device_id":"device-1"})", true },
        { R"({"code":"123456","client_device_id":"device-1","unknown_key":[1,2]})", true },
        { R"({"code":"123456","clientDeviceID":"device-1"})", false },
        { R"({"code":"123456","client_device_id_":"device-1"})", false },
        { R"({"code":"123456","_client_device_id":"device-1"})", false },
        { R"({"code":"123456","clientdeviceid":"device-1"})", false },
        { R"({"code":"123456"})", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        const auto request = read<PairingRequest>(c.json);
        ASSERT_EQ(request.has_value(), c.readable);
        if (request) {
            EXPECT_EQ(request->code, QStringLiteral("123456"));
            EXPECT_EQ(request->clientDeviceID, QStringLiteral("device-1"));
        }
    }
}

TEST(ControlRecordTest, FirstKeyMappingToAFieldWins)
{
    const auto snakeFirst
        = read<PairingRequest>(R"({"code":"1","client_device_id":"first","clientDeviceId":"second"})");
    ASSERT_TRUE(snakeFirst);
    EXPECT_EQ(snakeFirst->clientDeviceID, QStringLiteral("first"));

    const auto camelFirst
        = read<PairingRequest>(R"({"code":"1","clientDeviceId":"first","client_device_id":"second"})");
    ASSERT_TRUE(camelFirst);
    EXPECT_EQ(camelFirst->clientDeviceID, QStringLiteral("first"));
}

TEST(ControlRecordTest, MissingRequiredKeyNamesTheKey)
{
    std::string error;
    EXPECT_FALSE(read<PairingRequest>(R"({"code":"123456","clientDeviceID":"device-1"})", &error));
    EXPECT_THAT(error, HasSubstr("clientDeviceId"));
}

// ---------------------------------------------------------------------------------------
// Control records: optional fields

TEST(ControlRecordTest, PairingResponseOmitsAbsentFields)
{
    const auto wrongCode = written(PairingResponse { false, std::nullopt, QStringLiteral("Invalid pairing code") });
    EXPECT_EQ(wrongCode, parse(std::string_view(R"({"success":false,"error_message":"Invalid pairing code"})")));

    const auto withoutCertificate = written(PairingResponse { true, std::nullopt, std::nullopt });
    EXPECT_EQ(keysOf(withoutCertificate), std::set<std::string> { "success" });

    const auto withCertificate = written(PairingResponse { true, QByteArray("\x30\x82\x01", 3), std::nullopt });
    EXPECT_EQ(withCertificate, parse(std::string_view(R"({"success":true,"server_certificate_data":"MIIB"})")));

    // An empty buffer is a value, not an absence.
    const auto emptyCertificate = written(PairingResponse { true, QByteArray(), std::nullopt });
    EXPECT_EQ(emptyCertificate, parse(std::string_view(R"({"success":true,"server_certificate_data":""})")));
}

TEST(ControlRecordTest, PairingResponseReadsMissingOrNullAsAbsent)
{
    struct Case {
        std::string_view json;
        std::optional<QByteArray> certificate;
        std::optional<QString> errorMessage;
    };
    const Case cases[] = {
        { R"({"success":true})", std::nullopt, std::nullopt },
        { R"({"success":true,"server_certificate_data":null,"error_message":null})", std::nullopt, std::nullopt },
        { R"({"success":true,"server_certificate_data":"MIIB"})", QByteArray("\x30\x82\x01", 3), std::nullopt },
        { R"({"success":true,"serverCertificateData":"MIIB"})", QByteArray("\x30\x82\x01", 3), std::nullopt },
        { R"({"success":true,"server_certificate_data":""})", QByteArray(), std::nullopt },
        { R"({"success":false,"error_message":"Invalid pairing code"})", std::nullopt,
          QStringLiteral("Invalid pairing code") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        const auto response = read<PairingResponse>(c.json);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->serverCertificateData, c.certificate);
        EXPECT_EQ(response->errorMessage, c.errorMessage);
    }
}

TEST(ControlRecordTest, PairingResponseRejectsBadOptionalValues)
{
    const std::string_view cases[] = {
        R"({"success":true,"server_certificate_data":"MIIB="})",
        R"({"success":true,"server_certificate_data":"M!IB"})",
        R"({"success":true,"server_certificate_data":12})",
        R"({"success":false,"error_message":false})",
        R"({"server_certificate_data":"MIIB"})",
    };
    for (const auto& json : cases) {
        SCOPED_TRACE(std::string(json));
        EXPECT_FALSE(read<PairingResponse>(json));
    }
}

TEST(ControlRecordTest, HandshakeRequestClientIdIsOptional)
{
    const auto withoutId = read<HandshakeRequest>(R"({"version":"0.1.0"})");
    ASSERT_TRUE(withoutId);
    EXPECT_EQ(withoutId->version, QStringLiteral("0.1.0"));
    EXPECT_FALSE(withoutId->clientID);

    const auto nullId = read<HandshakeRequest>(R"({"version":"0.1.0","client_id":null})");
    ASSERT_TRUE(nullId);
    EXPECT_FALSE(nullId->clientID);

    const auto withId = read<HandshakeRequest>(R"({"version":"0.1.0","client_id":"phone"})");
    ASSERT_TRUE(withId);
    EXPECT_EQ(withId->clientID, QStringLiteral("phone"));

    EXPECT_EQ(keysOf(written(HandshakeRequest { QStringLiteral("0.1.0"), std::nullopt })),
              std::set<std::string> { "version" });
}

// ---------------------------------------------------------------------------------------
// Control records: value types

TEST(ControlRecordTest, RequiredFieldWithWrongTypeOrMissingFailsTheRecord)
{
    const std::string_view cases[] = {
        R"({"server_id":"s","accepted":true})",
        R"({"version":null,"server_id":"s","accepted":true})",
        R"({"version":1,"server_id":"s","accepted":true})",
        R"({"version":"0.1.0","server_id":["s"],"accepted":true})",
        R"({"version":"0.1.0","server_id":"s","accepted":"true"})",
        R"({"version":"0.1.0","server_id":"s","accepted":1})",
        R"({"version":"0.1.0","server_id":"s","accepted":0})",
        R"({"version":"0.1.0","server_id":"s","accepted":null})",
        R"({"version":"0.1.0","server_id":"s"})",
        R"([])",
        R"("version")",
        R"(null)",
        R"({"version":"0.1.0","server_id":"s","accepted":true)",
        R"()",
    };
    for (const auto& json : cases) {
        SCOPED_TRACE(std::string(json));
        std::string error;
        EXPECT_FALSE(read<HandshakeResponse>(json, &error));
        EXPECT_FALSE(error.empty());
    }
    const auto valid = read<HandshakeResponse>(R"({"version":"0.1.0","server_id":"s","accepted":true,"extra":{}})");
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->serverID, QStringLiteral("s"));
    EXPECT_TRUE(valid->accepted);
}

TEST(ControlRecordTest, SequenceNumberIsUnsigned64Bit)
{
    struct Case {
        std::string_view json;
        std::optional<std::uint64_t> seq;
    };
    const Case cases[] = {
        { R"({"seq":0})", 0 },
        { R"({"seq":1})", 1 },
        { R"({"seq":9223372036854775808})", 9223372036854775808ULL },
        { R"({"seq":18446744073709551615})", std::numeric_limits<std::uint64_t>::max() },
        { R"({"seq":-1})", std::nullopt },
        { R"({"seq":-9223372036854775808})", std::nullopt },
        { R"({"seq":1.5})", std::nullopt },
        { R"({"seq":18446744073709551616})", std::nullopt },
        { R"({"seq":1e30})", std::nullopt },
        { R"({"seq":"1"})", std::nullopt },
        { R"({"seq":true})", std::nullopt },
        { R"({"seq":null})", std::nullopt },
        { R"({})", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        const auto ping = read<AppPing>(c.json);
        ASSERT_EQ(ping.has_value(), c.seq.has_value());
        if (ping) {
            EXPECT_EQ(ping->seq, *c.seq);
        }
    }
}

TEST(ControlRecordTest, LargestSequenceNumberRoundTrips)
{
    const AppPing ping { std::numeric_limits<std::uint64_t>::max() };
    const auto json = MessageEncoding::encode(ping);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, QByteArray(R"({"seq":18446744073709551615})"));
    const auto back = MessageEncoding::decode<AppPing>(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, ping.seq);
}

TEST(ControlRecordTest, StringsRoundTripWithEscapesAndNonAscii)
{
    const QString texts[] = {
        QString(),
        QStringLiteral("plain"),
        QStringLiteral("quote \" backslash \\ slash /"),
        QStringLiteral("line\nfeed\r\ttab\bback\fform"),
        QString::fromUtf8("\x01\x1F\x7F"),
        QString::fromUtf8("caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"),
        QString::fromUtf8("nul\0inside", 10),
        QString::fromUtf8("\0", 1),
        // Longer than the writer's first buffer, with escapes on both sides of each growth.
        QString(700, u'"') + QString(700, u'x') + QString(700, QChar(0x1F)),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.toStdString());
        const RelayTokenUpdate update { text };
        const auto json = MessageEncoding::encode(update);
        ASSERT_TRUE(json);
        // What is written is valid JSON holding the same text.
        const auto tree = parse(*json);
        const auto& token = tree.at("relay_token").as_string();
        EXPECT_EQ(QString::fromUtf8(token.data(), static_cast<qsizetype>(token.size())), text);
        const auto back = MessageEncoding::decode<RelayTokenUpdate>(*json);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->relayToken, text);
    }
}

// What one call of the writer puts into an empty buffer.
template <class Text>
QByteArray writtenString(const Text& text)
{
    wire::JsonWriter writer;
    writer.string(text);
    return writer.take();
}

QByteArray utf16(std::initializer_list<char16_t> units)
{
    QString text;
    for (const char16_t unit : units)
        text.append(QChar(unit));
    return writtenString(text);
}

// The writer converts a QString itself rather than through toUtf8(): both must give the
// phone the same bytes, half surrogate pairs and all.
TEST(JsonWriterTest, TextIsWrittenAsQtConvertsIt)
{
    struct Case {
        const char* label;
        QByteArray written;
        QByteArray expected;
    };
    const Case cases[] = {
        { "empty", utf16({}), R"("")" },
        { "escapes", writtenString(QStringLiteral("\"\\/\b\f\n\r\t")), R"("\"\\/\b\f\n\r\t")" },
        { "other controls and DEL", utf16({ 0x00, 0x01, 0x1F, 0x7F }), "\"\\u0000\\u0001\\u001f\x7f\"" },
        { "two bytes", utf16({ 0x80, 0x7FF }), "\"\xC2\x80\xDF\xBF\"" },
        { "three bytes", utf16({ 0x800, 0xFFFD, 0xFFFF }), "\"\xE0\xA0\x80\xEF\xBF\xBD\xEF\xBF\xBF\"" },
        { "pairs", utf16({ 0xD83D, 0xDE00, 0xDBFF, 0xDFFF }), "\"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"" },
        { "lone high", utf16({ u'a', 0xD800, u'b' }), R"("a?b")" },
        { "high at the end", utf16({ u'a', 0xDBFF }), R"("a?")" },
        { "lone low", utf16({ 0xDC00, u'x' }), R"("?x")" },
        { "high before a pair", utf16({ 0xD800, 0xD800, 0xDC00 }), "\"?\xF0\x90\x80\x80\"" },
        { "low before high", utf16({ 0xDC00, 0xD800 }), R"("??")" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.written, c.expected);
    }

    // ASCII goes in eight units at a time: a unit that needs more is found at every place.
    for (const char16_t special : { u'"', u'\\', char16_t(0x1F), char16_t(0x7F), char16_t(0x80), char16_t(0xE9),
                                    char16_t(0x2028), char16_t(0xD83D), char16_t(0xDC00) }) {
        for (qsizetype length = 1; length <= 20; ++length) {
            for (qsizetype at = 0; at < length; ++at) {
                QString text(length, u'x');
                text[at] = QChar(special);
                SCOPED_TRACE(testing::Message() << int(special) << " at " << at << " of " << length);
                const QByteArray utf8 = text.toUtf8();
                EXPECT_EQ(writtenString(text),
                          writtenString(std::string_view(utf8.constData(), std::size_t(utf8.size()))));
            }
        }
    }

    // Long texts are converted in slices; a pair across a slice's end stays one character,
    // and escapes and growth of the buffer land on either side of it.
    std::mt19937 random(7);
    const char16_t alphabet[] = { u'a', u'"', u'\\', 0x01, 0xE9, 0x65E5, 0xD83D, 0xDE00, 0xDC00 };
    for (const qsizetype length : { 4095, 4096, 4097, 8191, 20000 }) {
        for (int round = 0; round < 4; ++round) {
            QString text;
            for (qsizetype i = 0; i < length; ++i)
                text.append(QChar(alphabet[random() % std::size(alphabet)]));
            // A pair right where a slice ends.
            if (text.size() > 4096) {
                text[4095] = QChar(0xD83D);
                text[4096] = QChar(0xDE00);
            }
            SCOPED_TRACE(length);
            const QByteArray utf8 = text.toUtf8();
            EXPECT_EQ(writtenString(text), writtenString(std::string_view(utf8.constData(), std::size_t(utf8.size()))));
        }
    }
}

// UTF-8 text is scanned eight bytes at a time: whatever needs escaping is found wherever it
// sits in the word, and bytes above 0x7F (which share the low bits of a quote, a backslash
// or a control character) are never taken for one.
TEST(JsonWriterTest, EveryByteToEscapeIsFoundAtEveryPlace)
{
    const auto escaped = [](unsigned char c) -> std::string {
        switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case 0x1F:
            return "\\u001f";
        default:
            return std::string(1, char(c));
        }
    };
    for (const int special : { int('"'), int('\\'), int('\n'), 0x1F, 0xA2, 0xDC, 0x9F, 0x80 }) {
        for (std::size_t length = 1; length <= 24; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                std::string text(length, 'x');
                // Neighbours above 0x7F too, in the same word.
                if (at + 1 < length)
                    text[at + 1] = char(0xE2);
                text[at] = char(special);
                std::string expected = "\"";
                for (const char c : text)
                    expected += escaped(static_cast<unsigned char>(c));
                expected += '"';
                SCOPED_TRACE(testing::Message() << int(special) << " at " << at << " of " << length);
                EXPECT_EQ(writtenString(std::string_view(text)), QByteArray::fromStdString(expected));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Envelope

TEST(EnvelopeTest, EncodeWrappedAppPong)
{
    const auto bytes = MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPong, AppPong { 1 });
    ASSERT_TRUE(bytes);
    const auto envelope = parse(*bytes);
    EXPECT_EQ(keysOf(envelope), (std::set<std::string> { "channel", "type", "payload" }));
    EXPECT_EQ(envelope.at("channel"), "control");
    EXPECT_EQ(envelope.at("type"), "app_pong");
    // The payload is the base64 of the record's exact JSON bytes.
    EXPECT_EQ(envelope.at("payload"), "eyJzZXEiOjF9");
    EXPECT_EQ(QByteArray::fromBase64("eyJzZXEiOjF9"), QByteArray(R"({"seq":1})"));
}

TEST(EnvelopeTest, RoundTripsOnEveryChannel)
{
    const std::pair<MessageChannel, std::string_view> channels[] = {
        { MessageChannel::control, "control" },
        { MessageChannel::terminal, "terminal" },
        { MessageChannel::filesystem, "filesystem" },
        { MessageChannel::agent, "agent" },
        { MessageChannel::git, "git" },
        { MessageChannel::port, "port" },
    };
    const PairingComplete record { QStringLiteral("session-1"), QStringLiteral("token") };
    for (const auto& [channel, raw] : channels) {
        SCOPED_TRACE(std::string(raw));
        const auto bytes = MessageEncoding::encodeWrapped(channel, "some_type", record);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(parse(*bytes).at("channel"), boost::json::string_view(raw.data(), raw.size()));

        const auto envelope = MessageEncoding::decodeWrapped(*bytes);
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->channel, channel);
        EXPECT_EQ(envelope->type, QStringLiteral("some_type"));
        const auto back = MessageEncoding::decode<PairingComplete>(envelope->payload);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->sessionID, record.sessionID);
        EXPECT_EQ(back->relayToken, record.relayToken);
    }
}

TEST(EnvelopeTest, TypeIsWrittenAsAJsonString)
{
    const std::string_view type = "odd \"type\" \\ with\nescapes";
    const auto bytes = MessageEncoding::encodeWrapped(MessageChannel::agent, type, AppPing { 3 });
    ASSERT_TRUE(bytes);
    const auto envelope = MessageEncoding::decodeWrapped(*bytes);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->type.toStdString(), type);
}

TEST(EnvelopeTest, DecodeWrappedValidatesTheEnvelope)
{
    struct Case {
        std::string_view json;
        bool valid;
    };
    const Case cases[] = {
        { R"({"channel":"control","type":"app_ping","payload":"eyJzZXEiOjF9"})", true },
        { R"({"channel":"port","type":"app_ping","payload":"eyJzZXEiOjF9"})", true },
        { R"({"channel":"control","type":"no_such_type","payload":"eyJzZXEiOjF9"})", true },
        { R"({"channel":"control","type":"","payload":""})", true },
        { R"({"channel":"control","type":"app_ping","payload":"eyJzZXEiOjF9","id":5})", true },
        { R"({"channel":"Control","type":"app_ping","payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":"shell","type":"app_ping","payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":"","type":"app_ping","payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":0,"type":"app_ping","payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":null,"type":"app_ping","payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":"control","type":7,"payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":"control","type":"app_ping","payload":"eyJzZXEiOjF9!"})", false },
        { R"({"channel":"control","type":"app_ping","payload":"eyJzZXEiOjF"})", false },
        { R"({"channel":"control","type":"app_ping","payload":null})", false },
        { R"({"type":"app_ping","payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":"control","payload":"eyJzZXEiOjF9"})", false },
        { R"({"channel":"control","type":"app_ping"})", false },
        { R"(["control","app_ping","eyJzZXEiOjF9"])", false },
        { R"(not json)", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        EXPECT_EQ(readEnvelope(c.json).has_value(), c.valid);
    }
}

TEST(EnvelopeTest, EmptyPayloadDecodesButHoldsNoRecord)
{
    const auto envelope = readEnvelope(R"({"channel":"terminal","type":"app_ping","payload":""})");
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->channel, MessageChannel::terminal);
    EXPECT_TRUE(envelope->payload.isEmpty());
    const auto ping = MessageEncoding::decode<AppPing>(envelope->payload);
    ASSERT_FALSE(ping);
    EXPECT_FALSE(ping.error().isEmpty());
    EXPECT_FALSE(MessageEncoding::decode<PairingResponse>(envelope->payload));
}

// ---------------------------------------------------------------------------------------
// Generic codec

TEST(WireCodecTest, RecordRoundTripsEveryKindOfValue)
{
    const Sample sample = makeSample();
    const auto json = MessageEncoding::encode(sample);
    ASSERT_TRUE(json);
    const auto back = MessageEncoding::decode<Sample>(*json);
    ASSERT_TRUE(back);

    EXPECT_EQ(back->ratio, sample.ratio);
    EXPECT_EQ(back->samples, sample.samples);
    EXPECT_EQ(back->countsByName, sample.countsByName);
    EXPECT_EQ(back->inner.label, sample.inner.label);
    EXPECT_EQ(back->inner.count, sample.inner.count);
    EXPECT_EQ(back->shade, sample.shade);
    EXPECT_EQ(back->extra, sample.extra);
    ASSERT_TRUE(back->children);
    ASSERT_EQ(back->children->size(), 2u);
    EXPECT_EQ((*back->children)[0].label, QStringLiteral("a"));
    EXPECT_EQ((*back->children)[1].count, -1);
    EXPECT_EQ(back->preferredShade, Shade::dark);
    EXPECT_EQ(back->rawBytes, sample.rawBytes);
    EXPECT_EQ(back->isEnabled, true);
    EXPECT_EQ(back->offset, std::numeric_limits<std::int64_t>::min());
}

TEST(WireCodecTest, KeysAreConvertedButMapKeysAndFreeFormJsonAreNot)
{
    const auto tree = written(makeSample());
    EXPECT_EQ(keysOf(tree),
              (std::set<std::string> { "ratio", "samples", "counts_by_name", "inner", "shade", "extra", "children",
                                       "preferred_shade", "raw_bytes", "is_enabled", "offset" }));
    EXPECT_EQ(tree.at("counts_by_name"), parse(std::string_view(R"({"camelKey":1,"snake_key":-2,"UPPER":3})")));
    EXPECT_EQ(tree.at("inner"), parse(std::string_view(R"({"label":"root","item_count":42})")));
    EXPECT_EQ(tree.at("children").at(1), parse(std::string_view(R"({"label":"b","item_count":-1})")));
    EXPECT_EQ(tree.at("extra"), parse(std::string_view(R"({"someKey":{"inner_key":[1,"two",null,true]}})")));
    EXPECT_EQ(tree.at("shade"), "high_contrast");
    EXPECT_EQ(tree.at("preferred_shade"), "dark");
    EXPECT_EQ(tree.at("raw_bytes"), "AP8Q");

    // Reading keeps map keys and free-form JSON exactly as they arrive.
    const auto back = read<Sample>(replaced(replaced(kSampleJson, R"({"a":1})", R"({"snake_key":1,"camelKey":2})"),
                                            R"("extra":null)", R"("extra":{"snake_key":{"camelKey":1}})"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->countsByName,
              (std::map<QString, int> { { QStringLiteral("snake_key"), 1 }, { QStringLiteral("camelKey"), 2 } }));
    EXPECT_EQ(back->extra, parse(std::string_view(R"({"snake_key":{"camelKey":1}})")));
}

TEST(WireCodecTest, AbsentOptionalsAreOmittedAndNullReadsAsAbsent)
{
    Sample sample = makeSample();
    sample.children.reset();
    sample.preferredShade.reset();
    const auto tree = written(sample);
    EXPECT_FALSE(tree.as_object().contains("children"));
    EXPECT_FALSE(tree.as_object().contains("preferred_shade"));

    const auto missing = read<Sample>(kSampleJson);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->children);
    EXPECT_FALSE(missing->preferredShade);
    EXPECT_TRUE(missing->extra.is_null());

    const auto nulls = read<Sample>(
        replaced(kSampleJson, R"("offset":-7)", R"("offset":-7,"children":null,"preferred_shade":null)"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->children);
    EXPECT_FALSE(nulls->preferredShade);

    const auto empty = read<Sample>(replaced(kSampleJson, R"("offset":-7)", R"("offset":-7,"children":[])"));
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->children);
    EXPECT_TRUE(empty->children->empty());
}

TEST(WireCodecTest, ReadsTheValidSampleAsWritten)
{
    const auto sample = read<Sample>(kSampleJson);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->ratio, 0.5);
    EXPECT_EQ(sample->samples, (std::vector<double> { 1.0, 2.5 }));
    EXPECT_EQ(sample->countsByName, (std::map<QString, int> { { QStringLiteral("a"), 1 } }));
    EXPECT_EQ(sample->inner.label, QStringLiteral("x"));
    EXPECT_EQ(sample->inner.count, 3);
    EXPECT_EQ(sample->shade, Shade::dark);
    EXPECT_EQ(sample->rawBytes, QByteArray("\x00\x01", 2));
    EXPECT_FALSE(sample->isEnabled);
    EXPECT_EQ(sample->offset, -7);
}

TEST(WireCodecTest, InvalidValuesFailTheWholeRecord)
{
    struct Case {
        const char* name;
        std::string_view from;
        std::string_view to;
    };
    const Case cases[] = {
        { "ratio as string", R"("ratio":0.5)", R"("ratio":"0.5")" },
        { "ratio null", R"("ratio":0.5)", R"("ratio":null)" },
        { "samples not an array", R"("samples":[1,2.5])", R"("samples":1)" },
        { "sample item not a number", R"("samples":[1,2.5])", R"("samples":[1,"2.5"])" },
        { "sample item null", R"("samples":[1,2.5])", R"("samples":[1,null])" },
        { "map not an object", R"({"a":1})", R"([1])" },
        { "map value not a number", R"({"a":1})", R"({"a":"1"})" },
        { "map value fractional", R"({"a":1})", R"({"a":1.5})" },
        { "map value above int", R"({"a":1})", R"({"a":2147483648})" },
        { "map value below int", R"({"a":1})", R"({"a":-2147483649})" },
        { "nested record missing a key", R"({"label":"x","item_count":3})", R"({"label":"x"})" },
        { "nested record key in wrong case", R"("item_count":3)", R"("item_COUNT_":3)" },
        { "nested record not an object", R"({"label":"x","item_count":3})", R"("x")" },
        { "nested count above int64", R"("item_count":3)", R"("item_count":9223372036854775808)" },
        { "enum unknown", R"("shade":"dark")", R"("shade":"sepia")" },
        { "enum wrong case", R"("shade":"dark")", R"("shade":"Dark")" },
        { "enum camel case", R"("shade":"dark")", R"("shade":"highContrast")" },
        { "enum not a string", R"("shade":"dark")", R"("shade":1)" },
        { "free-form value missing", R"("extra":null,)", "" },
        { "bytes not base64", R"("raw_bytes":"AAE=")", R"("raw_bytes":"AAE")" },
        { "bytes not a string", R"("raw_bytes":"AAE=")", R"("raw_bytes":[0,1])" },
        { "boolean as number", R"("is_enabled":false)", R"("is_enabled":0)" },
        { "boolean as string", R"("is_enabled":false)", R"("is_enabled":"false")" },
        { "integer fractional", R"("offset":-7)", R"("offset":-7.5)" },
        { "integer above int64", R"("offset":-7)", R"("offset":9223372036854775808)" },
        { "integer as string", R"("offset":-7)", R"("offset":"-7")" },
        { "optional list with a bad item", R"("offset":-7)",
          R"("offset":-7,"children":[{"label":"a","item_count":1},{}])" },
        { "optional enum unknown", R"("offset":-7)", R"("offset":-7,"preferred_shade":"sepia")" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read<Sample>(replaced(kSampleJson, c.from, c.to)));
    }
}

TEST(WireCodecTest, IntegersAtTheEdgesOfTheirRange)
{
    const std::string_view limits[] = { "9223372036854775807", "-9223372036854775808", "0" };
    for (const auto& value : limits) {
        SCOPED_TRACE(std::string(value));
        const auto sample = read<Sample>(replaced(kSampleJson, "-7", value));
        ASSERT_TRUE(sample);
        EXPECT_EQ(std::to_string(sample->offset), value);
    }
    const auto atIntLimits
        = read<Sample>(replaced(kSampleJson, R"({"a":1})", R"({"max":2147483647,"min":-2147483648})"));
    ASSERT_TRUE(atIntLimits);
    EXPECT_EQ(atIntLimits->countsByName.at(QStringLiteral("max")), std::numeric_limits<int>::max());
    EXPECT_EQ(atIntLimits->countsByName.at(QStringLiteral("min")), std::numeric_limits<int>::min());
}

TEST(WireCodecTest, FailureNamesThePathOfTheBadValue)
{
    std::string error;
    EXPECT_FALSE(read<Sample>(replaced(kSampleJson, R"("item_count":3)", R"("item_count":"3")"), &error));
    EXPECT_THAT(error, HasSubstr("inner"));
    EXPECT_THAT(error, HasSubstr("itemCount"));

    error.clear();
    EXPECT_FALSE(read<Sample>(replaced(kSampleJson, R"("offset":-7)",
                                       R"("offset":-7,"children":[{"label":"a","item_count":1},{"label":"b"}])"),
                              &error));
    EXPECT_THAT(error, HasSubstr("children"));
    EXPECT_THAT(error, HasSubstr("[1]"));
}

TEST(WireCodecTest, NonFiniteNumbersCannotBeEncoded)
{
    const double values[] = { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity() };
    for (const double value : values) {
        SCOPED_TRACE(value);
        Sample direct = makeSample();
        direct.ratio = value;
        EXPECT_FALSE(MessageEncoding::encode(direct));
        EXPECT_FALSE(MessageEncoding::encodeWrapped(MessageChannel::agent, "sample", direct));

        Sample inList = makeSample();
        inList.samples.push_back(value);
        EXPECT_FALSE(MessageEncoding::encode(inList));
    }
}

TEST(WireCodecTest, EnumValueWithoutRawStringCannotBeEncoded)
{
    Sample sample = makeSample();
    sample.shade = static_cast<Shade>(42);
    EXPECT_FALSE(MessageEncoding::encode(sample));
}

TEST(WireCodecTest, FiniteDoublesRoundTrip)
{
    const double values[] = { 0.0,
                              0.1,
                              1.0 / 3.0,
                              -2.5,
                              1e23,
                              123456789.0,
                              9007199254740993.0,
                              std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::lowest(),
                              std::numeric_limits<double>::min(),
                              std::numeric_limits<double>::denorm_min() };
    for (const double value : values) {
        SCOPED_TRACE(value);
        Sample sample = makeSample();
        sample.ratio = value;
        const auto json = MessageEncoding::encode(sample);
        ASSERT_TRUE(json);
        const auto back = MessageEncoding::decode<Sample>(*json);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->ratio, value);
    }

    // Boost.JSON 1.81 parses some decimal texts one unit in the last place away from the
    // nearest double, so arbitrary values are compared within a few units.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> distribution(-1e6, 1e6);
    Sample sample = makeSample();
    sample.samples.clear();
    for (int i = 0; i < 500; ++i)
        sample.samples.push_back(distribution(rng));
    const auto json = MessageEncoding::encode(sample);
    ASSERT_TRUE(json);
    const auto back = MessageEncoding::decode<Sample>(*json);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->samples.size(), sample.samples.size());
    for (std::size_t i = 0; i < sample.samples.size(); ++i)
        EXPECT_DOUBLE_EQ(back->samples[i], sample.samples[i]) << "index " << i;
}

TEST(WireCodecTest, RecordsLargerThanTheParseBufferDecode)
{
    Sample sample = makeSample();
    sample.rawBytes = QByteArray(100 * 1024, 'b');
    sample.children = std::vector<Inner>(2000, Inner { QStringLiteral("child"), 9 });
    const auto json = MessageEncoding::encode(sample);
    ASSERT_TRUE(json);
    const auto back = MessageEncoding::decode<Sample>(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rawBytes, sample.rawBytes);
    ASSERT_TRUE(back->children);
    EXPECT_EQ(back->children->size(), 2000u);
    EXPECT_EQ(back->extra, sample.extra);
}

} // namespace
} // namespace tovan
