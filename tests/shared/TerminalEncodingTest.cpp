#include "shared/TerminalEncoding.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tovan {
namespace {

QByteArray bytes(const char* data, qsizetype size)
{
    return QByteArray(data, size);
}

QByteArray bigEndianLength(std::uint32_t n)
{
    QByteArray out(4, '\0');
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out;
}

QByteArray binaryPayload()
{
    QByteArray out;
    for (int i = 0; i < 256; ++i)
        out.append(static_cast<char>(i));
    return out;
}

TEST(TerminalEncodingTest, EncodeWritesBigEndianLengthThenIdentifierThenData)
{
    EXPECT_EQ(TerminalEncoding::encode(QStringLiteral("abc"), "xyz"), bytes("\0\0\0\3abcxyz", 10));
    // The length counts UTF-8 bytes, not characters.
    EXPECT_EQ(TerminalEncoding::encode(QString::fromUtf8("\xC3\xA9"), "d"),
              bytes("\0\0\0\2\xC3\xA9"
                    "d",
                    7));
    // A length above 255 shows the byte order.
    const QString longId(300, QLatin1Char('s'));
    const QByteArray frame = TerminalEncoding::encode(longId, "!");
    EXPECT_EQ(frame.first(4), bytes("\0\0\x01\x2C", 4));
    EXPECT_EQ(frame.size(), 4 + 300 + 1);
    EXPECT_EQ(frame.sliced(4, 300), longId.toUtf8());
    EXPECT_EQ(frame.back(), '!');
}

TEST(TerminalEncodingTest, DecodeReturnsWhatEncodeWrote)
{
    struct Case {
        const char* name;
        QString sessionId;
        QByteArray payload;
    };
    QByteArray large(64 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 7) & 0xFF);
    const Case cases[] = {
        { "ascii", QStringLiteral("8F2C41B0-6E3A-4D6B-9C55-0A1B2C3D4E5F"), QByteArray("ls -la\r\n") },
        { "empty identifier", QString(), QByteArray("data") },
        { "empty data", QStringLiteral("session"), QByteArray() },
        { "both empty", QString(), QByteArray() },
        { "non-ASCII identifier", QString::fromUtf8("s\xC3\xA9ssion-\xF0\x9F\x98\x80"),
          QByteArray("\x1B[31mred\x1B[0m") },
        { "binary data", QStringLiteral("bin"), binaryPayload() },
        { "data starting like a frame", QStringLiteral("s"), bytes("\0\0\0\5hello", 9) },
        { "largest identifier", QString(1024, QLatin1Char('x')), QByteArray("tail") },
        { "large data", QStringLiteral("big"), large },
        { "identifier with a leading byte order mark", QChar(0xFEFF) + QStringLiteral("id"), QByteArray("x") },
        { "identifier with NUL", QString::fromUtf8("a\0b", 3), QByteArray("y") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray frame = TerminalEncoding::encode(c.sessionId, c.payload);
        const auto decoded = TerminalEncoding::decode(frame);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->sessionId, c.sessionId);
        EXPECT_EQ(decoded->payload, c.payload);
    }
}

TEST(TerminalEncodingTest, DecodeAcceptsAFrameEndingRightAfterTheIdentifier)
{
    const auto decoded = TerminalEncoding::decode(bytes("\0\0\0\3abc", 7));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sessionId, QStringLiteral("abc"));
    EXPECT_TRUE(decoded->payload.isEmpty());

    const auto emptyId = TerminalEncoding::decode(bytes("\0\0\0\0", 4));
    ASSERT_TRUE(emptyId);
    EXPECT_TRUE(emptyId->sessionId.isEmpty());
    EXPECT_TRUE(emptyId->payload.isEmpty());

    const QByteArray longest = bigEndianLength(1024) + QByteArray(1024, 'i');
    const auto atLimit = TerminalEncoding::decode(longest);
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->sessionId, QString(1024, QLatin1Char('i')));
    EXPECT_TRUE(atLimit->payload.isEmpty());
}

TEST(TerminalEncodingTest, DecodeRejectsMalformedFrames)
{
    struct Case {
        const char* name;
        QByteArray frame;
    };
    const Case cases[] = {
        { "empty", QByteArray() },
        { "one byte", bytes("\0", 1) },
        { "three bytes", bytes("\0\0\0", 3) },
        { "identifier cut short", bytes("\0\0\0\5abcd", 8) },
        { "length without identifier", bytes("\0\0\0\1", 4) },
        { "identifier above the limit with enough bytes", bigEndianLength(1025) + QByteArray(1025, 'a') + "data" },
        { "length with the high byte set", bigEndianLength(0x01000003) + "abc" },
        { "largest length", bigEndianLength(0xFFFFFFFF) + "abc" },
        { "invalid UTF-8 byte", bytes("\0\0\0\1\xFF", 5) },
        { "truncated UTF-8 sequence",
          bytes("\0\0\0\2a\xC3"
                "data",
                10) },
        { "overlong encoding", bytes("\0\0\0\2\xC0\x80", 6) },
        { "UTF-16 surrogate", bytes("\0\0\0\3\xED\xA0\x80", 7) },
        { "code point above U+10FFFF", bytes("\0\0\0\4\xF4\x90\x80\x80", 8) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(TerminalEncoding::decode(c.frame));
    }
}

TEST(TerminalEncodingTest, OversizedIdentifierIsEncodedButNotDecoded)
{
    const QString id(2000, QLatin1Char('z'));
    const QByteArray frame = TerminalEncoding::encode(id, "data");
    EXPECT_EQ(frame.size(), 4 + 2000 + 4);
    EXPECT_EQ(frame.first(4), bigEndianLength(2000));
    EXPECT_EQ(frame.sliced(4, 2000), id.toUtf8());
    EXPECT_EQ(frame.sliced(2004), QByteArray("data"));
    EXPECT_FALSE(TerminalEncoding::decode(frame));
}

} // namespace
} // namespace tovan
