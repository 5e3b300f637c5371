/*
 * Checks the HTTP text helpers and the messages that carry a response to the phone, with no
 * sockets involved. Request targets, header fields, response heads and chunked bodies are fed in
 * as literal bytes, including malformed ones that must be refused. The later tests run whole
 * bodies through httpResponseMessages and rebuild them, joining the message bodies and inflating
 * where a header marks them as compressed. Generated text stands for data that shrinks and seeded
 * random bytes for data that does not, so body size and content together select the path under
 * test.
 */
#include "shared/HttpMessage.h"
#include "portproxy/HttpResponseMessages.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <zlib.h>

namespace tovan {
namespace {

// Window bits of -15 make zlib expect a bare deflate stream, with no zlib header or checksum,
// although the message header calls the encoding "zlib". A truncated stream ends the loop too:
// inflate then makes no progress and returns an error instead of Z_OK, which the check after the
// loop reports.
QByteArray inflateRaw(const QByteArray& compressed)
{
    z_stream stream {};
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    QByteArray out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        // The buffer is rarely filled exactly, so only the part inflate wrote is kept: 65536 less
        // what is left in avail_out.
        out.append(buffer, qsizetype(sizeof buffer - stream.avail_out));
    }
    EXPECT_EQ(status, Z_STREAM_END);
    inflateEnd(&stream);
    return out;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator random(7);
    for (auto& b : bytes)
        b = char(random.bounded(256));
    return bytes;
}

QByteArray compressibleText(qsizetype size)
{
    QByteArray text;
    for (int line = 0; text.size() < size; ++line)
        text += "<li class=\"item\">Item number " + QByteArray::number(line) + " of the list</li>\n";
    // The loop stops at the first whole line that reaches the size, so the surplus is cut to
    // return exactly that many bytes.
    return text.first(size);
}

TEST(HttpMessageTest, RequestTargetIsThePathUnlessItLeavesTheAuthority)
{
    struct Case {
        const char* path;
        std::optional<QByteArray> target;
    };
    // A target without a leading slash is accepted only when it is empty or starts with a query,
    // and then gets one: "?q=1" becomes "/?q=1". Fragments are dropped, while brackets and
    // existing percent escapes pass unchanged. Spaces, line breaks and raw non-ASCII bytes are
    // refused, not escaped.
    const Case cases[] = {
        { "", QByteArray("/") },
        { "/", QByteArray("/") },
        { "/api/items?filter[name]=a%20b&x=1", QByteArray("/api/items?filter[name]=a%20b&x=1") },
        { "?q=1", QByteArray("/?q=1") },
        { "/page#section", QByteArray("/page") },
        { "//double/slash", QByteArray("//double/slash") },
        { "@evil.example/", std::nullopt }, // would name another host
        { "abc", std::nullopt },
        { ":8080/", std::nullopt },
        { "/a b", std::nullopt },
        { "/a\r\nX-Injected: 1", std::nullopt },
        { "/caf\xc3\xa9", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(http::requestTarget(QString::fromUtf8(c.path)), c.target) << c.path;
}

TEST(HttpMessageTest, FieldsThatCouldEndTheHeadAreRefused)
{
    QByteArray out;
    // The last argument names fields to leave out, matched without regard to case: "host" drops
    // "HOST".
    EXPECT_TRUE(http::appendFields(out,
                                   { { QStringLiteral("Accept"), QStringLiteral("text/html") },
                                     { QStringLiteral("HOST"), QStringLiteral("phone.local") } },
                                   { "host" }));
    EXPECT_EQ(out, "Accept: text/html\r\n");
    const std::map<QString, QString> bad[] = {
        { { QStringLiteral("X-A"), QStringLiteral("v\r\nX-Injected: 1") } },
        { { QStringLiteral("Bad Name"), QStringLiteral("v") } },
        { { QString(), QStringLiteral("v") } },
    };
    for (const auto& fields : bad) {
        QByteArray nothing;
        EXPECT_FALSE(http::appendFields(nothing, fields, {}));
        // A refused set of fields must leave nothing behind in the output.
        EXPECT_TRUE(nothing.isEmpty());
    }
}

TEST(HttpMessageTest, ResponseHeadIsReadWhenComplete)
{
    http::ResponseHead head;
    const QByteArray text = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Folded: a\r\n b\r\n"
                            "Set-Cookie: one\r\nset-cookie: two\r\n\r\nbody";
    // The last cut is one byte short of the head's final line feed, so even a nearly finished
    // blank line counts as incomplete.
    for (qsizetype cut = 0; cut < text.size() - 4; ++cut)
        ASSERT_EQ(http::parseResponseHead(text.first(cut), head), http::HeadStatus::incomplete) << cut;
    ASSERT_EQ(http::parseResponseHead(text, head), http::HeadStatus::complete);
    EXPECT_EQ(head.statusCode, 404);
    // The size counts the head up to and including the blank line, so it is also the offset where
    // the four bytes of "body" begin.
    EXPECT_EQ(head.size, text.size() - 4);
    EXPECT_EQ(head.field("content-type"), QByteArray("text/plain"));
    // A folded line is joined to its field with a single space.
    EXPECT_EQ(head.field("X-Folded"), QByteArray("a b"));
    // When a name occurs twice the later value is returned.
    EXPECT_EQ(head.field("SET-COOKIE"), QByteArray("two"));

    for (const char* invalid :
         { "SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n" })
        EXPECT_EQ(http::parseResponseHead(invalid, head), http::HeadStatus::invalid) << invalid;
}

TEST(HttpMessageTest, ChunkedBodyDecodesWhateverThePiecesItArrivesIn)
{
    // The extension after the size and the trailer field must both be passed over without reaching
    // the body.
    const QByteArray wire = "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nTrailer: x\r\n\r\n";
    for (qsizetype piece = 1; piece <= wire.size(); ++piece) {
        http::ChunkedDecoder decoder;
        QByteArray in, body;
        auto status = http::ChunkedDecoder::Status::needMore;
        for (qsizetype at = 0; at < wire.size(); at += piece) {
            // The decoder may report the end only once the last piece is in; reporting it earlier
            // fails here.
            ASSERT_EQ(status, http::ChunkedDecoder::Status::needMore);
            in += wire.mid(at, piece);
            status = decoder.feed(in, body);
        }
        EXPECT_EQ(status, http::ChunkedDecoder::Status::done) << "pieces of " << piece;
        EXPECT_EQ(body, "hello, world");
    }
    http::ChunkedDecoder decoder;
    QByteArray in = "zz\r\n", body;
    EXPECT_EQ(decoder.feed(in, body), http::ChunkedDecoder::Status::invalid);

    // A size line past 1 KiB is refused whether it arrives whole or cut before its end.
    const QByteArray longSize = QByteArray(1100, '0') + "5\r\nhello\r\n0\r\n\r\n";
    // The number itself would be a valid 5 after its zeros, so only the length of the line can
    // cause the refusal. The 1050-byte cut holds no line end yet is already over 1024 bytes.
    for (const qsizetype cut : { qsizetype(1050), longSize.size() }) {
        http::ChunkedDecoder fresh;
        QByteArray pending = longSize.first(cut), decoded;
        EXPECT_EQ(fresh.feed(pending, decoded), http::ChunkedDecoder::Status::invalid) << "cut at " << cut;
    }
}

// The 200000-byte bodies lie above the 131072-byte threshold for trying compression and below the
// 262144 bytes one message holds, so each result is a single message.
TEST(HttpResponseMessagesTest, LargeBodiesAreCompressedOnlyWhenThatSavesSpace)
{
    const QByteArray text = compressibleText(200000);
    const auto compressed = httpResponseMessages(QStringLiteral("r"), 200, {}, text);
    ASSERT_EQ(compressed.size(), 1u);
    EXPECT_EQ(compressed[0].headers.at(QStringLiteral("X-Tovan-Encoding")), QStringLiteral("zlib"));
    EXPECT_LT(compressed[0].body->size(), text.size());
    EXPECT_EQ(inflateRaw(*compressed[0].body), text);

    const QByteArray noise = randomBytes(200000);
    const auto plain = httpResponseMessages(QStringLiteral("r"), 200, {}, noise);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_FALSE(plain[0].headers.contains(QStringLiteral("X-Tovan-Encoding")));
    EXPECT_EQ(*plain[0].body, noise);

    // At the threshold nothing is tried, however well it would compress.
    const auto small = httpResponseMessages(QStringLiteral("r"), 200, {}, compressibleText(131072));
    EXPECT_EQ(small[0].body->size(), 131072);
    EXPECT_FALSE(small[0].headers.contains(QStringLiteral("X-Tovan-Encoding")));
}

// Whether a large body is compressed is judged from samples, so that media and archives
// are passed on without deflating all of them for nothing.
TEST(HttpResponseMessagesTest, SamplesDecideWhetherCompressingPays)
{
    struct Case {
        const char* body;
        QByteArray bytes;
        bool compressed;
    };
    const Case cases[] = {
        { "text", compressibleText(1 << 20), true },
        { "random", randomBytes(1 << 20), false },
        // An image: a short text header, then data that is compressed already.
        { "text head, random rest", compressibleText(512) + randomBytes(1 << 20), false },
        // A bundle with an inlined image in its middle still gains.
        { "random middle", compressibleText(400000) + randomBytes(200000) + compressibleText(400000), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto messages = httpResponseMessages(QStringLiteral("r"), 200, {}, c.bytes);
        // The messages are joined before inflating because the body is compressed as a whole and
        // then split, so a later piece could not be inflated alone.
        QByteArray joined;
        for (const auto& m : messages)
            joined += *m.body;
        EXPECT_EQ(messages[0].headers.contains(QStringLiteral("X-Tovan-Encoding")), c.compressed);
        EXPECT_EQ(c.compressed ? inflateRaw(joined) : joined, c.bytes);
    }
}

TEST(HttpResponseMessagesTest, BodiesAboveOneMessageGoInChunksWithHeadersOnTheFirst)
{
    const HeaderMap headers { { QStringLiteral("Content-Type"), QStringLiteral("application/octet-stream") } };
    struct Case {
        qsizetype size;
        std::size_t messages;
    };
    // The sizes sit on the edges of the split: 262144 still fits one message, one byte more needs
    // a second, and exactly three times that gives three with no empty one at the end.
    for (const Case c : { Case { 0, 1 }, Case { 262144, 1 }, Case { 262145, 2 }, Case { 3 * 262144, 3 } }) {
        SCOPED_TRACE(c.size);
        // Random bytes keep compression out of the way; otherwise the message counts would shrink
        // and the headers would gain an encoding entry.
        const QByteArray body = randomBytes(c.size);
        const auto messages = httpResponseMessages(QStringLiteral("r"), 200, headers, body);
        ASSERT_EQ(messages.size(), c.messages);
        QByteArray joined;
        for (std::size_t k = 0; k < messages.size(); ++k) {
            const auto& m = messages[k];
            EXPECT_EQ(m.statusCode, 200);
            EXPECT_FALSE(m.error);
            ASSERT_TRUE(m.body); // present even when empty
            joined += *m.body;
            // An unsplit body carries no chunk numbering at all, rather than index 0 of 1.
            if (c.messages == 1) {
                EXPECT_FALSE(m.chunkIndex);
                EXPECT_FALSE(m.totalChunks);
                EXPECT_EQ(m.headers, headers);
            } else {
                EXPECT_EQ(m.chunkIndex, std::int64_t(k));
                EXPECT_EQ(m.totalChunks, std::int64_t(c.messages));
                EXPECT_EQ(m.headers, k == 0 ? headers : HeaderMap {});
            }
        }
        EXPECT_EQ(joined, body);
        if (c.size == 262145) {
            EXPECT_EQ(messages[1].body->size(), 1);
        }
    }
}

} // namespace
} // namespace tovan
