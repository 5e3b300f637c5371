#pragma once

#include "shared/Result.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <optional>

// The server side of RFC 6455, read straight off the TLS socket: the opening handshake
// and the frames of a phone's messages. Text messages stay UTF-8 bytes (envelopes are
// UTF-8 JSON; a QString round trip would cost a copy and a conversion per byte), and a
// message is refused while it grows past its limit, before it is held whole.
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

// The request head ("GET … \r\n\r\n", without the blank line) of an upgrade, answered: the
// 101 response to send, or the error response (400, or 426 for another version) in the
// Error's message, to send before closing.
Result<QByteArray> answerUpgrade(QByteArrayView requestHead);

// The longest request head accepted; a peer that sends more is not a phone.
inline constexpr qsizetype kMaxRequestHead = 8 * 1024;

// One frame as the server writes it (never masked, always final).
QByteArray serverFrame(Opcode opcode, QByteArrayView payload);
// The header of a final, unmasked frame of `size` bytes; returns its length (2, 4 or 10).
int writeFrameHeader(char* header, Opcode opcode, std::uint64_t size);

// Reads a client's frames as bytes arrive, any split: reassembles fragmented messages,
// unmasks, answers nothing itself.
class FrameReader {
public:
    struct Handlers {
        std::function<void(QByteArray message)> message; // text or binary, whole
        std::function<void(QByteArray payload)> ping;
        std::function<void()> pong;
        std::function<void(std::uint16_t code)> close;
        // The peer broke the protocol or a limit: close with `code`.
        std::function<void(std::uint16_t code, const char* why)> failure;
    };

    explicit FrameReader(Handlers handlers)
        : m_handlers(std::move(handlers))
    {
    }

    // The largest message (all its frames together); the current one is checked at once.
    void setMaxMessageSize(std::uint64_t size) { m_maxMessageSize = size; }

    // Consumes what it can of `bytes`; stops after a close or a failure.
    void feed(QByteArrayView bytes);

private:
    enum class HeaderState { incomplete, complete, broken };
    HeaderState readHeader();
    void fail(std::uint16_t code, const char* why);
    void finishFrame();

    Handlers m_handlers;
    std::uint64_t m_maxMessageSize = 64ull * 1024 * 1024;
    QByteArray m_header; // bytes of the header being read
    // The frame being read
    bool m_inFrame = false;
    bool m_final = false;
    Opcode m_opcode = Opcode::continuation;
    std::uint64_t m_length = 0;
    std::uint64_t m_received = 0;
    unsigned char m_mask[4] {};
    QByteArray m_control; // payload of a control frame
    // The message being assembled
    bool m_inMessage = false;
    QByteArray m_message;
    bool m_stopped = false;
};

} // namespace tovan::websocket
