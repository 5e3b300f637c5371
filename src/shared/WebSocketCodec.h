#pragma once

#include "shared/Result.h"
#include "shared/TovanConstants.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

// RFC 6455 as the host speaks it on every connection: as the server a phone connects to,
// and as the client of a local port's WebSocket server and of the relay. No extensions.
// Messages stay bytes (envelopes are UTF-8 JSON; a QString round trip would cost a copy
// and a conversion per byte), and a message is refused while it grows past its limit,
// before it is held whole.
namespace tovan::websocket {

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

enum CloseCode : std::uint16_t {
    normalClosure = 1000,
    protocolError = 1002,
    // Messages that are no envelope at all, again and again.
    invalidPayload = 1007,
    // Closed by the host's rules (not accepted in time, room made for newer peers).
    policyViolation = 1008,
    messageTooBig = 1009,
};

// --- The opening handshake, server side

// The longest request head accepted; a peer that sends more is not a phone.
inline constexpr qsizetype kMaxRequestHead = 8 * 1024;

// The request head ("GET … \r\n\r\n", without the blank line) of an upgrade, answered: the
// 101 response to send, or the error response (400, or 426 for another version) in the
// Error's message, to send before closing.
Result<QByteArray> answerUpgrade(QByteArrayView requestHead);

// --- The opening handshake, client side

// A larger answer to an upgrade request is not one.
inline constexpr qsizetype kMaxResponseHead = 64 * 1024;

// A fresh Sec-WebSocket-Key: 16 random bytes, base64.
QByteArray newKey();
// The Sec-WebSocket-Accept a server answers `key` with.
QByteArray acceptFor(QByteArrayView key);

// The upgrade request for `target` ("/path?query") on `host` ("name" or "name:port"), with
// `fields` ("Name: value\r\n" lines, checked by the caller) after the WebSocket ones.
QByteArray upgradeRequest(QByteArrayView target, QByteArrayView host, QByteArrayView key, QByteArrayView fields = {});

// Checks the answer to an upgrade request made with `key`, at the start of `buffer`:
// nothing while the head is incomplete, the head's size once it completes the handshake,
// or why it does not.
std::optional<Result<qsizetype>> checkUpgradeAnswer(QByteArrayView buffer, QByteArrayView key);

// --- Frames

// The longest frame header: 2 bytes, an 8-byte length, a 4-byte mask.
inline constexpr int kMaxFrameHeader = 14;

// Writes the header of a frame of `size` bytes into `header` (kMaxFrameHeader bytes);
// returns its length. With `mask`, the header carries that key (the payload must be
// masked with it: see applyMask).
int writeFrameHeader(char* header, Opcode opcode, std::uint64_t size, bool final = true,
                     const unsigned char* mask = nullptr);

// XORs `size` bytes with the mask key, as the bytes at `offset` of a payload.
void applyMask(char* data, qsizetype size, const unsigned char (&mask)[4], std::uint64_t offset = 0);

// One frame as a server writes it: never masked.
QByteArray serverFrame(Opcode opcode, QByteArrayView payload, bool final = true);
// One frame as a client writes it: masked with a fresh random key.
QByteArray clientFrame(Opcode opcode, QByteArrayView payload, bool final = true);

// Reads frames as bytes arrive, any split: reassembles fragmented messages, unmasks, and
// answers nothing itself.
class FrameReader {
public:
    // A server requires its client to mask every frame; a client reads a server's frames
    // masked or not.
    enum class Masking { required, optional };

    struct Handlers {
        // A whole message, text or binary (its first frame's opcode).
        std::function<void(QByteArray message, Opcode kind)> message;
        std::function<void(QByteArray payload)> ping;
        std::function<void()> pong;
        // The close frame's payload: a code and a reason, or nothing (see closeCode).
        std::function<void(QByteArray payload)> close;
        // The peer broke the protocol or a limit: close with `code`.
        std::function<void(std::uint16_t code, const char* why)> failure;
    };

    FrameReader(Masking masking, Handlers handlers)
        : m_masking(masking)
        , m_handlers(std::move(handlers))
    {
    }

    // The largest message (all its frames together); the current one is checked at once.
    void setMaxMessageSize(std::uint64_t size) { m_maxMessageSize = size; }
    // The largest frame of a message.
    void setMaxFrameSize(std::uint64_t size) { m_maxFrameSize = size; }

    enum class Until { consumed, message };
    // Consumes what it can of `bytes` and returns how many it took: all of them, or, with
    // Until::message, those up to the end of the first whole message. Stops for good after
    // a close or a failure.
    qsizetype feed(QByteArrayView bytes, Until until = Until::consumed);
    bool isStopped() const { return m_stopped; }

private:
    enum class HeaderState { incomplete, complete, broken };
    HeaderState readHeader();
    void fail(std::uint16_t code, const char* why);
    // True when it delivered a message.
    bool finishFrame();

    const Masking m_masking;
    Handlers m_handlers;
    std::uint64_t m_maxMessageSize = TovanConstants::maxMessageSize;
    std::uint64_t m_maxFrameSize = std::numeric_limits<std::uint64_t>::max();
    QByteArray m_header; // bytes of the header being read
    // The frame being read
    bool m_inFrame = false;
    bool m_final = false;
    bool m_masked = false;
    Opcode m_opcode = Opcode::continuation;
    std::uint64_t m_length = 0;
    std::uint64_t m_received = 0;
    unsigned char m_mask[4] {};
    QByteArray m_control; // payload of a control frame
    // The message being assembled
    bool m_inMessage = false;
    Opcode m_messageKind = Opcode::text;
    QByteArray m_message;
    bool m_stopped = false;
};

// The code of a close frame's payload (1000, normal closure, when it has none) and its reason.
std::uint16_t closeCode(QByteArrayView payload);
QByteArray closeReason(QByteArrayView payload);
// A close frame's payload: the code, then the reason cut to what a control frame holds.
QByteArray closePayload(std::uint16_t code, QByteArrayView reason = {});

} // namespace tovan::websocket
