/*
 * Tests the WebSocket codec from both ends: reading and writing frames, close payloads and the
 * HTTP upgrade. frame() builds raw input, including forms a correct peer would not send, splits()
 * cuts it into pieces, and readAll() feeds the pieces to a FrameReader and turns its callbacks
 * into a list of strings that is compared as a whole. Written frames are compared with expected
 * bytes and also fed back to the reader, so writer and reader check each other. The upgrade tests
 * derive many of their refusals from one valid head by a single replacement.
 */
#include "shared/WebSocketCodec.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tovan::websocket {
namespace {

using Masking = FrameReader::Masking;

// One frame as a peer might send it, reserved bits and bad lengths included.
QByteArray frame(std::uint8_t first, QByteArray payload, bool masked, std::optional<std::uint64_t> length = {})
{
    // A fixed key keeps the input the same on every run, and as none of its bytes is zero, a
    // reader that forgot to unmask would report different text.
    const unsigned char key[4] = { 0x12, 0x34, 0x56, 0x78 };
    char header[kMaxFrameHeader];
    // A given length replaces only the announced size, not the payload, so a header can promise
    // 2^40 bytes with nothing behind it.
    int size = writeFrameHeader(header, Opcode(first & 0x0F), length.value_or(std::uint64_t(payload.size())),
                                (first & 0x80) != 0, masked ? key : nullptr);
    // writeFrameHeader is given only the opcode and the final flag, so the bits 0x70 would be lost
    // without this: 0x40 | op(Opcode::text) has to go out as 0xC1.
    header[0] = char(first); // reserved bits as given
    if (masked)
        applyMask(payload.data(), payload.size(), key);
    return QByteArray(header, size) + payload;
}

constexpr std::uint8_t kFinal = 0x80;
// Builds the first header byte: op(Opcode::text) is 0x81, op(Opcode::text, false) is 0x01.
std::uint8_t op(Opcode opcode, bool final = true)
{
    return std::uint8_t((final ? kFinal : 0) | std::uint8_t(opcode));
}

// What a reader reported, in order, as text: "text:hello", "binary:..", "ping:..",
// "pong", "close:<code>:<reason>", "fail:<code>".
std::vector<std::string> readAll(Masking masking, const std::vector<QByteArray>& pieces,
                                 std::uint64_t maxMessage = 64ull * 1024 * 1024, std::uint64_t maxFrame = ~0ull)
{
    // The callbacks hold a reference to this list, so it is declared before the reader and
    // outlives it.
    std::vector<std::string> events;
    FrameReader reader(
        masking,
        {
            .message =
                [&](QByteArray message, Opcode kind) {
                    events.push_back((kind == Opcode::text ? "text:" : "binary:") + message.toStdString());
                },
            .ping = [&](QByteArray payload) { events.push_back("ping:" + payload.toStdString()); },
            .pong = [&] { events.push_back("pong"); },
            .close =
                [&](QByteArray payload) {
                    // The reader hands over the raw close payload. Parsing it here makes the close
                    // cases cover closeCode and closeReason too, including the 1000 reported for
                    // an empty payload.
                    events.push_back("close:" + std::to_string(closeCode(payload)) + ":"
                                     + closeReason(payload).toStdString());
                },
            .failure = [&](std::uint16_t code, const char*) { events.push_back("fail:" + std::to_string(code)); },
        });
    reader.setMaxMessageSize(maxMessage);
    reader.setMaxFrameSize(maxFrame);
    // Pieces are still fed after a close or a failure. The reader itself has to stay silent then,
    // otherwise an extra event would show up in the list.
    for (const QByteArray& piece : pieces)
        reader.feed(piece);
    return events;
}

// The input whole, a byte at a time, and cut in two at every place: the events must not
// depend on how the bytes arrive.
std::vector<std::vector<QByteArray>> splits(const QByteArray& input)
{
    std::vector<std::vector<QByteArray>> result { { input } };
    std::vector<QByteArray> bytes;
    for (qsizetype i = 0; i < input.size(); ++i)
        bytes.push_back(input.sliced(i, 1));
    result.push_back(bytes);
    // The cuts multiply with the input size, so they are made only below 4096 bytes. The masked
    // 200-byte message is 208 bytes with its header and gets 207 cuts; the 70000-byte one is read
    // just whole and byte by byte.
    for (qsizetype cut = 1; cut < input.size() && input.size() < 4096; ++cut)
        result.push_back({ input.first(cut), input.sliced(cut) });
    return result;
}

struct ReadCase {
    const char* name;
    Masking masking;
    QByteArray input;
    std::vector<std::string> expected;
    // The limits come last so that a row can leave them out. The table test passes both to readAll
    // explicitly, so these defaults apply there and not the ones in readAll's signature.
    std::uint64_t maxMessage = 64ull * 1024 * 1024;
    std::uint64_t maxFrame = ~0ull;
};

std::vector<ReadCase> readCases()
{
    // 200 bytes need the 16-bit length form (126 to 65535), 70000 bytes the 64-bit one (65536 and
    // up).
    const QByteArray mid(200, 'm');
    const QByteArray large(70000, 'L');
    // A number at the end of a row is the message cap, a second one the frame cap. With a message
    // cap of 5, "12345" passes and "123456" fails, and so does "123" continued by "456", because
    // the cap applies to the sum. With a frame cap of 3, two frames of 3 bytes make a message of
    // 6, but one frame of 4 fails. 1002 is a protocol error, 1009 a message too big. A ping
    // between fragments is reported before the text, since a message is reported only once its
    // final frame is in.
    return {
        { "masked text from a client", Masking::required, frame(op(Opcode::text), "hello", true), { "text:hello" } },
        { "unmasked binary from a server",
          Masking::optional,
          frame(op(Opcode::binary), "bytes", false),
          { "binary:bytes" } },
        { "a server's masked frame is still read",
          Masking::optional,
          frame(op(Opcode::text), "hi", true),
          { "text:hi" } },
        { "empty message", Masking::required, frame(op(Opcode::binary), "", true), { "binary:" } },
        { "16-bit length", Masking::required, frame(op(Opcode::text), mid, true), { "text:" + mid.toStdString() } },
        { "64-bit length",
          Masking::optional,
          frame(op(Opcode::binary), large, false),
          { "binary:" + large.toStdString() } },
        { "fragments with a ping between them",
          Masking::required,
          frame(op(Opcode::text, false), "hel", true) + frame(op(Opcode::ping), "p", true)
              + frame(op(Opcode::continuation, false), "", true) + frame(op(Opcode::continuation), "lo", true),
          { "ping:p", "text:hello" } },
        { "the message kind is the first frame's",
          Masking::optional,
          frame(op(Opcode::binary, false), "a", false) + frame(op(Opcode::continuation), "b", false),
          { "binary:ab" } },
        { "pong", Masking::required, frame(op(Opcode::pong), "x", true), { "pong" } },
        { "close with code and reason; nothing after it is read",
          Masking::required,
          frame(op(Opcode::close), closePayload(1001, "going away"), true) + frame(op(Opcode::text), "late", true),
          { "close:1001:going away" } },
        { "close without a code is a normal closure",
          Masking::optional,
          frame(op(Opcode::close), "", false),
          { "close:1000:" } },
        { "unmasked frame from a client", Masking::required, frame(op(Opcode::text), "x", false), { "fail:1002" } },
        { "reserved bit", Masking::required, frame(0x40 | op(Opcode::text), "x", true), { "fail:1002" } },
        { "unknown opcode", Masking::optional, frame(op(Opcode(0x3)), "x", false), { "fail:1002" } },
        { "unknown control opcode", Masking::optional, frame(op(Opcode(0xB)), "", false), { "fail:1002" } },
        { "fragmented control frame", Masking::required, frame(op(Opcode::ping, false), "x", true), { "fail:1002" } },
        { "control frame over 125 bytes",
          Masking::required,
          frame(op(Opcode::ping), QByteArray(126, 'p'), true),
          { "fail:1002" } },
        { "continuation without a message",
          Masking::required,
          frame(op(Opcode::continuation), "x", true),
          { "fail:1002" } },
        { "new message inside a fragmented one",
          Masking::optional,
          frame(op(Opcode::text, false), "a", false) + frame(op(Opcode::text), "b", false),
          { "fail:1002" } },
        { "message over the cap in one frame",
          Masking::required,
          frame(op(Opcode::text), "123456", true),
          { "fail:1009" },
          5 },
        { "message at the cap", Masking::required, frame(op(Opcode::text), "12345", true), { "text:12345" }, 5 },
        { "cap crossed by a continuation",
          Masking::optional,
          frame(op(Opcode::text, false), "123", false) + frame(op(Opcode::continuation), "456", false),
          { "fail:1009" },
          5 },
        { "frame over the frame cap",
          Masking::optional,
          frame(op(Opcode::binary), "1234", false),
          { "fail:1009" },
          64,
          3 },
        { "frames under the frame cap make a larger message",
          Masking::optional,
          frame(op(Opcode::binary, false), "123", false) + frame(op(Opcode::continuation), "456", false),
          { "binary:123456" },
          64,
          3 },
        { "nothing is read after a failure",
          Masking::required,
          frame(op(Opcode::text), "x", false) + frame(op(Opcode::text), "y", true),
          { "fail:1002" } },
    };
}

TEST(WebSocketCodecTest, FramesReadTheSameHoweverTheBytesArrive)
{
    for (const ReadCase& c : readCases()) {
        for (const auto& pieces : splits(c.input)) {
            SCOPED_TRACE(std::string(c.name) + ", in " + std::to_string(pieces.size()) + " piece(s)");
            EXPECT_EQ(readAll(c.masking, pieces, c.maxMessage, c.maxFrame), c.expected);
            if (pieces.size() > 2 && c.input.size() > 4096)
                break;
        }
    }
}

TEST(WebSocketCodecTest, OversizeIsRefusedFromTheHeaderBeforeAnyPayload)
{
    // A header announcing a terabyte, and nothing else: refused at once, nothing reserved.
    const QByteArray header = frame(op(Opcode::binary), {}, false, 1ull << 40);
    // readAll leaves the frame cap at its maximum here, so it is the 64 MiB message cap that
    // refuses the length.
    EXPECT_EQ(readAll(Masking::optional, { header }), std::vector<std::string> { "fail:1009" });
    // The largest 64-bit length would be negative as a signed size. It must still be reported as
    // too big (1009), not slip under the cap.
    const QByteArray absurd = frame(op(Opcode::binary), {}, false, ~0ull);
    EXPECT_EQ(readAll(Masking::optional, { absurd }), std::vector<std::string> { "fail:1009" });
}

TEST(WebSocketCodecTest, FeedCanStopAtTheEndOfEachMessage)
{
    const QByteArray first = frame(op(Opcode::text), "one", false);
    const QByteArray input = first + frame(op(Opcode::ping), "", false) + frame(op(Opcode::text), "two", false);
    std::vector<std::string> messages;
    FrameReader reader(Masking::optional,
                       { .message = [&](QByteArray m, Opcode) { messages.push_back(m.toStdString()); },
                         .ping = [](QByteArray) {},
                         .pong = [] {},
                         .close = [](QByteArray) {},
                         .failure = [](std::uint16_t, const char*) {} });
    // With Until::message, feed returns how many bytes it took once a message is complete, and the
    // caller passes the rest later. Here that is 5 of 12 bytes: a 2-byte header and "one".
    EXPECT_EQ(reader.feed(input, FrameReader::Until::message), first.size());
    EXPECT_EQ(messages, std::vector<std::string> { "one" });
    // A ping is not a message, so this call reads past it (2 bytes) and stops after "two" (5
    // bytes), 7 in all.
    EXPECT_EQ(reader.feed(input.sliced(first.size()), FrameReader::Until::message), input.size() - first.size());
    EXPECT_EQ(messages, (std::vector<std::string> { "one", "two" }));
}

TEST(WebSocketCodecTest, WrittenFramesHaveTheShortestLengthAndMaskOnlyFromClients)
{
    struct Case {
        qsizetype size;
        QByteArray header;
    };
    // Lengths up to 125 stand in the second byte itself; 126 there announces two more length bytes
    // and 127 eight, high byte first. The sizes lie on both sides of each border: 126 is 0x7e, so
    // its header is 82 7e 00 7e. The array sizes are spelled out because the headers contain NUL
    // bytes, which would end a plain literal.
    const Case cases[] = {
        { 0, QByteArray("\x82\x00", 2) },
        { 125, QByteArray("\x82\x7d", 2) },
        { 126, QByteArray("\x82\x7e\x00\x7e", 4) },
        { 65535, QByteArray("\x82\x7e\xff\xff", 4) },
        { 65536, QByteArray("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray payload(c.size, 'p');
        const QByteArray server = serverFrame(Opcode::binary, payload);
        EXPECT_EQ(server, c.header + payload);

        const QByteArray client = clientFrame(Opcode::binary, payload);
        // The 4 extra bytes are the mask key, which follows the length.
        ASSERT_EQ(client.size(), c.header.size() + 4 + c.size);
        // The top bit of the second byte marks the frame as masked; the seven length bits below it
        // must equal those of the server's frame.
        EXPECT_EQ(std::uint8_t(client[1]), std::uint8_t(c.header[1]) | 0x80);
        // What a server reads is the payload itself.
        EXPECT_EQ(readAll(Masking::required, { client }),
                  std::vector<std::string> { "binary:" + payload.toStdString() });
    }
    // Fragments: only the last is final; the continuation carries the rest.
    const QByteArray fragments
        = clientFrame(Opcode::text, "frag", false) + clientFrame(Opcode::continuation, "ments", true);
    // Opcode 1 for text, without the final bit 0x80.
    EXPECT_EQ(std::uint8_t(fragments[0]), 0x01);
    EXPECT_EQ(readAll(Masking::required, { fragments }), std::vector<std::string> { "text:fragments" });
}

TEST(WebSocketCodecTest, ClosePayloadCarriesTheCodeAndAReasonThatFitsAControlFrame)
{
    // The code comes first, high byte first: 1000 is 0x03e8.
    EXPECT_EQ(closePayload(1000), QByteArray("\x03\xe8", 2));
    // A control frame holds at most 125 bytes. The code takes 2, so 123 of the 200 reason bytes
    // remain.
    const QByteArray payload = closePayload(1009, QByteArray(200, 'r'));
    EXPECT_EQ(payload.size(), 125);
    EXPECT_EQ(closeCode(payload), 1009);
    EXPECT_EQ(closeReason(payload), QByteArray(123, 'r'));
    // One byte is too short for a code and reads as 1000, just like an empty payload.
    EXPECT_EQ(closeCode(QByteArray("\x03", 1)), 1000);
}

// The example of RFC 6455 section 1.3.
const QByteArray kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Belongs to kKey, as the acceptFor check below confirms; the two can only change together.
const QByteArray kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WebSocketCodecTest, ServerAnswersAnUpgradeOrSaysWhyNot)
{
    // The head is passed without its closing blank line. Connection is a list here, so "Upgrade"
    // has to be found as one of its entries and not as the whole value.
    const QByteArray valid = "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n"
                             "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: "
        + kKey + "\r\nSec-WebSocket-Version: 13";
    const auto answer = answerUpgrade(valid);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: "
                  + kAccept + "\r\n\r\n");

    struct Case {
        const char* name;
        QByteArray head;
        const char* statusLine;
    };
    // replace() changes its object in place, so each row starts from a fresh copy of the valid
    // head. Only the wrong version is answered with 426; the other rows get 400.
    const Case refused[] = {
        { "not GET", QByteArray(valid).replace("GET", "PUT"), "HTTP/1.1 400" },
        { "HTTP/1.0", QByteArray(valid).replace("HTTP/1.1", "HTTP/1.0"), "HTTP/1.1 400" },
        { "no Upgrade field", QByteArray(valid).replace("Upgrade: websocket\r\n", ""), "HTTP/1.1 400" },
        { "no upgrade in Connection", QByteArray(valid).replace("keep-alive, Upgrade", "keep-alive"), "HTTP/1.1 400" },
        { "another version", QByteArray(valid).replace("Version: 13", "Version: 8"), "HTTP/1.1 426" },
        { "key that is not 16 bytes", QByteArray(valid).replace(kKey, "c2hvcnQ="), "HTTP/1.1 400" },
        { "no key", QByteArray(valid).replace("Sec-WebSocket-Key", "X-Key"), "HTTP/1.1 400" },
        { "garbage", "\x16\x03\x01\x02\x00", "HTTP/1.1 400" },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = answerUpgrade(c.head);
        ASSERT_FALSE(result);
        // The error value is itself an HTTP response for the client, and it has to announce that
        // the connection closes.
        EXPECT_TRUE(result.error().startsWith(QLatin1String(c.statusLine))) << result.error().toStdString();
        EXPECT_TRUE(result.error().contains(QLatin1String("Connection: close")));
    }
}

TEST(WebSocketCodecTest, ClientRequestIsTheUpgradeTheRelayAlwaysReceived)
{
    // The extra header lines bring their own line end, so only the blank line that closes the head
    // comes after them.
    EXPECT_EQ(upgradeRequest("/register", "relay.example:8443", kKey, "Authorization: Bearer t\r\n"),
              "GET /register HTTP/1.1\r\nHost: relay.example:8443\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: "
                  + kKey + "\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer t\r\n\r\n");
    const QByteArray key = newKey();
    EXPECT_EQ(QByteArray::fromBase64(key).size(), 16);
    // A constant key would pass the size check above but fail here.
    EXPECT_NE(newKey(), key);
    EXPECT_EQ(acceptFor(kKey), kAccept);
}

TEST(WebSocketCodecTest, ClientChecksTheUpgradeAnswer)
{
    // The mixed case of "WebSocket" is part of the test: the value must match regardless of case.
    const QByteArray valid = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: "
        + kAccept + "\r\n\r\n";
    // The result has three states: empty while the head is incomplete, a head size when the answer
    // is accepted, or an error. The size leaves out the 4 bytes of the frame that follows, which
    // the caller still has to read as a frame.
    const auto complete = checkUpgradeAnswer(valid + "\x81\x02hi", kKey);
    ASSERT_TRUE(complete && *complete);
    EXPECT_EQ(**complete, valid.size());
    // Without its last line end the head lacks the closing blank line, so this is "not yet", not a
    // refusal.
    EXPECT_FALSE(checkUpgradeAnswer(valid.chopped(2), kKey));

    struct Case {
        const char* name;
        QByteArray answer;
        const char* why;
    };
    // Two of these heads have no closing blank line and must be refused all the same: "not HTTP"
    // on its first line, and the endless one because it is longer than kMaxResponseHead. Otherwise
    // a client would go on waiting for more.
    const Case refused[] = {
        { "refused", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "refused (HTTP 401)" },
        { "not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "not HTTP" },
        { "wrong accept", QByteArray(valid).replace(kAccept, acceptFor("other")), "does not complete" },
        { "no Upgrade", QByteArray(valid).replace("Upgrade: WebSocket\r\n", ""), "does not complete" },
        { "no upgrade in Connection", QByteArray(valid).replace("Connection: Upgrade", "Connection: close"),
          "does not complete" },
        { "an extension not offered",
          QByteArray(valid).replace("\r\n\r\n", "\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n"),
          "extension" },
        { "a head that never ends", "HTTP/1.1 101 Switching Protocols\r\nX: " + QByteArray(kMaxResponseHead, 'x'),
          "too large" },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const auto result = checkUpgradeAnswer(c.answer, kKey);
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_TRUE(result->error().contains(QLatin1String(c.why))) << result->error().toStdString();
    }
}

} // namespace
} // namespace tovan::websocket
