/*
 * Answers a client's HTTP request to switch to WebSocket, then builds the frames sent to it and
 * parses the frames it sends. answerUpgrade works on a whole request head and yields either the
 * 101 reply or an error whose text is itself a complete HTTP response. After that, bytes go
 * through FrameReader::feed in pieces of any size: readHeader checks a header and sets up the
 * frame, feed unmasks the payload, and finishFrame passes the result to the handlers. Fragments
 * gather in one message buffer and control payloads in another, so a ping between two fragments
 * leaves the message intact. A close frame or a failure stops the reader for good.
 */
#include "WebSocketProtocol.h"

#include <QCryptographicHash>
#include <QList>

#include <cstring>

namespace tovan::websocket {

namespace {

const QByteArray kAcceptGuid = QByteArrayLiteral("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");

// XOR with the mask key, eight bytes at a time: a 60 MiB message is unmasked in tens of
// milliseconds, not hundreds.
void unmask(char* data, qsizetype size, const unsigned char (&mask)[4], std::uint64_t offset)
{
    // The mask turned to the phase of `offset`: at offset 5, rotated[0] is mask[1]. Eight is a
    // multiple of the mask's four bytes, so the same word fits every chunk.
    unsigned char rotated[8];
    for (int i = 0; i < 8; ++i)
        rotated[i] = mask[(offset + std::uint64_t(i)) & 3];
    std::uint64_t word = 0;
    std::memcpy(&word, rotated, 8);
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk = 0;
        // memcpy because `data` may not be aligned for a 64-bit load. Mask and data are loaded
        // alike, so the host's byte order does not matter.
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    for (; i < size; ++i)
        data[i] = char(data[i] ^ rotated[i & 7]);
}

bool isControl(Opcode opcode)
{
    return (std::uint8_t(opcode) & 0x8) != 0;
}

// Header fields by lower-case name; a repeated field's values are joined with ",".
std::optional<QByteArray> field(const QList<QByteArray>& lines, QByteArrayView name)
{
    std::optional<QByteArray> value;
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        // Skips lines without a colon or with nothing before it. `name` must be given in lower
        // case, since only the line's side is lowered.
        if (colon <= 0 || line.left(colon).trimmed().toLower() != name)
            continue;
        const QByteArray part = line.mid(colon + 1).trimmed();
        value = value ? *value + ',' + part : part;
    }
    return value;
}

// `token` must be lower case. Whole items are compared: "keep-alive, Upgrade" contains "upgrade".
bool listContains(const QByteArray& list, QByteArrayView token)
{
    for (const QByteArray& item : list.split(','))
        if (item.trimmed().toLower() == token)
            return true;
    return false;
}

Error badRequest(const char* why)
{
    return { QString::fromLatin1("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: %1\r\n\r\n%2")
                 .arg(std::strlen(why))
                 .arg(QLatin1String(why)) };
}

} // namespace

Result<QByteArray> answerUpgrade(QByteArrayView requestHead)
{
    const QList<QByteArray> lines = requestHead.toByteArray().split('\n');
    // The trim also takes off the '\r' that splitting at '\n' leaves. An empty head gives an empty
    // first line, which fails the test below.
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET" || !requestLine[2].startsWith("HTTP/1.1"))
        return badRequest("not a WebSocket upgrade");
    const auto upgrade = field(lines, "upgrade");
    const auto connection = field(lines, "connection");
    if (!upgrade || !listContains(*upgrade, "websocket") || !connection || !listContains(*connection, "upgrade"))
        return badRequest("not a WebSocket upgrade");
    // A missing field compares unequal too, so it gets the same 426 answer.
    if (field(lines, "sec-websocket-version") != QByteArray("13"))
        return Error { QStringLiteral("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                                      "Connection: close\r\nContent-Length: 0\r\n\r\n") };
    const auto key = field(lines, "sec-websocket-key");
    if (!key || QByteArray::fromBase64(*key).size() != 16)
        return badRequest("bad Sec-WebSocket-Key");
    // The hash covers the key's base64 text as it was sent, not the 16 bytes it decodes to.
    const QByteArray accept = QCryptographicHash::hash(*key + kAcceptGuid, QCryptographicHash::Sha1).toBase64();
    return QByteArrayLiteral("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: ")
        + accept + QByteArrayLiteral("\r\n\r\n");
}

// `header` needs room for 10 bytes; the return value says how many were used. The frame is always
// final and unmasked. A size of 300 gives 126, 0x01, 0x2C after the first byte, 4 bytes in all.
int writeFrameHeader(char* header, Opcode opcode, std::uint64_t size)
{
    header[0] = char(0x80 | std::uint8_t(opcode));
    if (size < 126) {
        header[1] = char(size);
        return 2;
    }
    if (size <= 0xFFFF) {
        header[1] = char(126);
        header[2] = char(size >> 8);
        header[3] = char(size);
        return 4;
    }
    header[1] = char(127);
    for (int i = 0; i < 8; ++i)
        header[2 + i] = char(size >> (56 - 8 * i));
    return 10;
}

QByteArray serverFrame(Opcode opcode, QByteArrayView payload)
{
    char header[10];
    const int headerSize = writeFrameHeader(header, opcode, std::uint64_t(payload.size()));
    QByteArray frame;
    frame.reserve(headerSize + payload.size());
    frame.append(header, headerSize);
    frame.append(payload);
    return frame;
}

// Called after each header byte; changes nothing until the header is whole. Length code 126 means
// 2 + 2 + 4 = 8 bytes, the last four being the mask.
FrameReader::HeaderState FrameReader::readHeader()
{
    if (m_header.size() < 2)
        return HeaderState::incomplete;
    const auto byte = [&](int i) { return std::uint8_t(m_header[i]); };
    const std::uint8_t lengthCode = byte(1) & 0x7F;
    const int lengthBytes = lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
    const int headerSize = 2 + lengthBytes + 4;
    if (m_header.size() < headerSize)
        return HeaderState::incomplete;

    if ((byte(0) & 0x70) != 0) {
        fail(protocolError, "reserved bits set");
        return HeaderState::broken;
    }
    if ((byte(1) & 0x80) == 0) {
        fail(protocolError, "unmasked frame from a client");
        return HeaderState::broken;
    }
    m_final = (byte(0) & 0x80) != 0;
    m_opcode = Opcode(byte(0) & 0x0F);
    m_length = lengthCode;
    if (lengthBytes > 0) {
        m_length = 0;
        for (int i = 0; i < lengthBytes; ++i)
            m_length = (m_length << 8) | byte(2 + i);
    }
    std::memcpy(m_mask, m_header.constData() + 2 + lengthBytes, 4);
    m_received = 0;

    switch (m_opcode) {
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        if (!m_final || m_length > 125) {
            fail(protocolError, "bad control frame");
            return HeaderState::broken;
        }
        m_control.clear();
        break;
    case Opcode::text:
    case Opcode::binary:
        if (m_inMessage) {
            fail(protocolError, "new message inside a fragmented one");
            return HeaderState::broken;
        }
        m_inMessage = true;
        m_message.clear();
        break;
    case Opcode::continuation:
        if (!m_inMessage) {
            fail(protocolError, "continuation without a message");
            return HeaderState::broken;
        }
        break;
    default:
        fail(protocolError, "unknown opcode");
        return HeaderState::broken;
    }
    if (!isControl(m_opcode)) {
        // The length is tested alone first because the sum could wrap: 10 plus 2^64 - 5 comes to
        // 5. The limit covers all fragments of a message together, and is checked before memory is
        // reserved.
        if (m_length > m_maxMessageSize || std::uint64_t(m_message.size()) + m_length > m_maxMessageSize) {
            fail(messageTooBig, "message too big");
            return HeaderState::broken;
        }
        m_message.reserve(qsizetype(std::uint64_t(m_message.size()) + m_length));
    }
    m_header.clear();
    m_inFrame = true;
    return HeaderState::complete;
}

// Stops the reader before telling the handler, so feed drops whatever bytes remain.
void FrameReader::fail(std::uint16_t code, const char* why)
{
    m_stopped = true;
    m_handlers.failure(code, why);
}

void FrameReader::finishFrame()
{
    m_inFrame = false;
    switch (m_opcode) {
    case Opcode::close: {
        // The code is big-endian: 0x03 0xE8 is 1000. A payload too short to hold one counts as a
        // normal closure, and any reason text after the code is ignored.
        const std::uint16_t code = m_control.size() >= 2
            ? std::uint16_t((std::uint8_t(m_control[0]) << 8) | std::uint8_t(m_control[1]))
            : std::uint16_t(normalClosure);
        m_stopped = true;
        m_handlers.close(code);
        return;
    }
    case Opcode::ping:
        m_handlers.ping(std::exchange(m_control, {}));
        return;
    case Opcode::pong:
        m_handlers.pong();
        return;
    default:
        // After a fragment that is not final, m_inMessage stays set and m_message is kept for the
        // continuation to append to.
        if (m_final) {
            m_inMessage = false;
            m_handlers.message(std::exchange(m_message, {}));
        }
        return;
    }
}

// Handlers run inside this loop, which reads m_stopped again once they return, so the reader must
// outlive those calls.
void FrameReader::feed(QByteArrayView bytes)
{
    while (!m_stopped && !bytes.isEmpty()) {
        if (!m_inFrame) {
            // Headers are at most 14 bytes: take them a byte at a time until complete.
            m_header.append(bytes.front());
            bytes = bytes.sliced(1);
            // An empty frame has no payload byte to trigger its end below, so it is finished here
            // instead of waiting for more input.
            if (readHeader() == HeaderState::complete && m_length == 0)
                finishFrame();
            continue;
        }
        const qsizetype take = qsizetype(std::min<std::uint64_t>(m_length - m_received, std::uint64_t(bytes.size())));
        QByteArray& target = isControl(m_opcode) ? m_control : m_message;
        const qsizetype start = target.size();
        target.append(bytes.first(take));
        // m_received is still the count before this piece, which keeps the mask in phase when a
        // payload arrives split.
        unmask(target.data() + start, take, m_mask, m_received);
        m_received += std::uint64_t(take);
        bytes = bytes.sliced(take);
        if (m_received == m_length)
            finishFrame();
    }
}

} // namespace tovan::websocket
