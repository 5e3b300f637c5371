/*
 * Implements the WebSocket handshake and framing for both the server and the client side, working
 * on byte buffers rather than sockets. A server answers a request head with answerUpgrade; a
 * client sends upgradeRequest with a key from newKey and gives the same key to checkUpgradeAnswer.
 * After that, serverFrame and clientFrame build outgoing frames, and FrameReader::feed takes
 * incoming bytes split at any point. The reader gathers a header, checks it, collects and unmasks
 * the payload, and passes finished messages and control frames to its handlers. A close frame or a
 * protocol failure stops it.
 */
#include "WebSocketCodec.h"

#include "HttpMessage.h"

#include <QCryptographicHash>
#include <QList>
#include <QRandomGenerator>

#include <cstring>

namespace tovan::websocket {

namespace {

constexpr QByteArrayView kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The high bit of the four-bit opcode separates control frames (close, ping, pong) from data
// frames.
bool isControl(Opcode opcode)
{
    return (std::uint8_t(opcode) & 0x8) != 0;
}

// Header fields by lower-case name; a repeated field's values are joined with ",".
std::optional<QByteArray> field(const QList<QByteArray>& lines, QByteArrayView name)
{
    std::optional<QByteArray> value;
    for (const QByteArray& line : lines) {
        // Skips lines without a colon or without a name before it. The name argument must already
        // be lower case, as only the line's side is folded.
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != name)
            continue;
        const QByteArray part = line.mid(colon + 1).trimmed();
        // A field sent twice as "13" becomes "13,13", which then fails an exact comparison with
        // "13".
        value = value ? *value + ',' + part : part;
    }
    return value;
}

// Finds a token among comma-separated items, so "keep-alive, Upgrade" contains "upgrade". The
// token has to be passed in lower case.
bool listContains(const QByteArray& list, QByteArrayView token)
{
    for (const QByteArray& item : list.split(','))
        if (item.trimmed().toLower() == token)
            return true;
    return false;
}

// The error text is a complete HTTP response rather than a plain description, so it can be sent to
// the peer as it stands.
Error badRequest(const char* why)
{
    return { QString::fromLatin1("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: %1\r\n\r\n%2")
                 .arg(std::strlen(why))
                 .arg(QLatin1String(why)) };
}

} // namespace

Result<QByteArray> answerUpgrade(QByteArrayView requestHead)
{
    // Splitting on the line feed leaves a carriage return at the end of each line; the trimming
    // here and in field() removes it.
    const QList<QByteArray> lines = requestHead.toByteArray().split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3 || requestLine[0] != "GET" || !requestLine[2].startsWith("HTTP/1.1"))
        return badRequest("not a WebSocket upgrade");
    const auto upgrade = field(lines, "upgrade");
    const auto connection = field(lines, "connection");
    if (!upgrade || !listContains(*upgrade, "websocket") || !connection || !listContains(*connection, "upgrade"))
        return badRequest("not a WebSocket upgrade");
    // An absent field compares unequal to "13" as well, so a missing version gets the same 426
    // answer, which names the version supported.
    if (field(lines, "sec-websocket-version") != QByteArray("13"))
        return Error { QStringLiteral("HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n"
                                      "Connection: close\r\nContent-Length: 0\r\n\r\n") };
    const auto key = field(lines, "sec-websocket-key");
    // The key must decode to 16 bytes, but acceptFor is given its Base64 text, not the decoded
    // bytes.
    if (!key || QByteArray::fromBase64(*key).size() != 16)
        return badRequest("bad Sec-WebSocket-Key");
    return QByteArrayLiteral("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: ")
        + acceptFor(*key) + QByteArrayLiteral("\r\n\r\n");
}

QByteArray newKey()
{
    QByteArray nonce(16, Qt::Uninitialized);
    // Four 32-bit values fill the 16 bytes exactly; in Base64 they become 24 characters.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
    return nonce.toBase64();
}

// Hashes the key text followed by the fixed GUID. Both sides compute this value: the server to
// send it, the client to check that its own key was answered.
QByteArray acceptFor(QByteArrayView key)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(key);
    hash.addData(kAcceptGuid);
    return hash.result().toBase64();
}

// The arguments are inserted unchanged. Extra fields must be whole lines, each ending in CRLF, or
// empty, since the blank line that ends the head follows them directly.
QByteArray upgradeRequest(QByteArrayView target, QByteArrayView host, QByteArrayView key, QByteArrayView fields)
{
    QByteArray request;
    request.reserve(160 + target.size() + host.size() + fields.size());
    request.append("GET ").append(target).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(host).append("\r\n");
    request.append("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    request.append("Sec-WebSocket-Key: ").append(key).append("\r\nSec-WebSocket-Version: 13\r\n");
    request.append(fields);
    request.append("\r\n");
    return request;
}

// Has three outcomes: nothing means more bytes are needed, an Error means the handshake failed,
// and a value is the size of the response head. The key must be the one sent in the request.
std::optional<Result<qsizetype>> checkUpgradeAnswer(QByteArrayView buffer, QByteArrayView key)
{
    http::ResponseHead head;
    switch (http::parseResponseHead(buffer, head)) {
    case http::HeadStatus::incomplete:
        // Bounds how much a caller gathers while waiting for a head that does not end.
        if (buffer.size() > kMaxResponseHead)
            return Result<qsizetype>(Error { QStringLiteral("the upgrade response is too large") });
        return std::nullopt;
    case http::HeadStatus::invalid:
        return Result<qsizetype>(Error { QStringLiteral("the upgrade response is not HTTP") });
    case http::HeadStatus::complete:
        break;
    }
    if (head.statusCode != 101)
        return Result<qsizetype>(Error { QStringLiteral("the upgrade was refused (HTTP %1)").arg(head.statusCode) });
    const auto upgrade = head.field("Upgrade");
    if (!upgrade || upgrade->compare("websocket", Qt::CaseInsensitive) != 0
        || !head.fieldHasToken("Connection", "upgrade") || head.field("Sec-WebSocket-Accept") != acceptFor(key))
        return Result<qsizetype>(Error { QStringLiteral("the upgrade response does not complete the handshake") });
    // None were offered, so none may be in force.
    if (const auto extensions = head.field("Sec-WebSocket-Extensions"); extensions && !extensions->isEmpty())
        return Result<qsizetype>(Error { QStringLiteral("the server chose an extension that was not offered") });
    return Result<qsizetype>(head.size);
}

// Returns the number of header bytes written. The buffer needs room for up to 14: two fixed bytes,
// eight of extended length and four of mask. A null mask leaves the frame unmasked.
int writeFrameHeader(char* header, Opcode opcode, std::uint64_t size, bool final, const unsigned char* mask)
{
    header[0] = char((final ? 0x80 : 0) | std::uint8_t(opcode));
    const char maskBit = mask ? char(0x80) : char(0);
    int length = 0;
    if (size < 126) {
        header[1] = char(maskBit | char(size));
        length = 2;
    } else if (size <= 0xFFFF) {
        // The code 126 announces a 16-bit big-endian length: size 300 is written as 126, 0x01,
        // 0x2C.
        header[1] = char(maskBit | 126);
        header[2] = char(size >> 8);
        header[3] = char(size);
        length = 4;
    } else {
        // The code 127 announces a 64-bit length, written from the highest byte down.
        header[1] = char(maskBit | 127);
        for (int i = 0; i < 8; ++i)
            header[2 + i] = char(size >> (56 - 8 * i));
        length = 10;
    }
    if (mask) {
        std::memcpy(header + length, mask, 4);
        length += 4;
    }
    return length;
}

// Eight bytes at a time: a 60 MiB message is unmasked in tens of milliseconds, not hundreds.
void applyMask(char* data, qsizetype size, const unsigned char (&mask)[4], std::uint64_t offset)
{
    // Lines the mask up with the position in the payload: at offset 5 the sequence starts with
    // mask[1], mask[2], mask[3], mask[0]. Since 8 is a multiple of 4, the same eight bytes fit
    // every later block.
    unsigned char rotated[8];
    for (int i = 0; i < 8; ++i)
        rotated[i] = mask[(offset + std::uint64_t(i)) & 3];
    std::uint64_t word = 0;
    std::memcpy(&word, rotated, 8);
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk = 0;
        // memcpy allows any alignment of data. Byte order does not matter, because both words are
        // loaded and stored the same way.
        std::memcpy(&chunk, data + i, 8);
        chunk ^= word;
        std::memcpy(data + i, &chunk, 8);
    }
    // Handles the last bytes, at most seven; i is a multiple of 8 on entry, so the mask sequence
    // continues without a jump.
    for (; i < size; ++i)
        data[i] = char(data[i] ^ rotated[i & 7]);
}

QByteArray serverFrame(Opcode opcode, QByteArrayView payload, bool final)
{
    char header[kMaxFrameHeader];
    const int headerSize = writeFrameHeader(header, opcode, std::uint64_t(payload.size()), final);
    QByteArray frame;
    frame.reserve(headerSize + payload.size());
    frame.append(header, headerSize);
    frame.append(payload);
    return frame;
}

QByteArray clientFrame(Opcode opcode, QByteArrayView payload, bool final)
{
    // Each frame gets a new mask, which travels in its header so that the receiver can undo it.
    const quint32 key = QRandomGenerator::global()->generate();
    const unsigned char mask[4]
        = { std::uint8_t(key >> 24), std::uint8_t(key >> 16), std::uint8_t(key >> 8), std::uint8_t(key) };
    char header[kMaxFrameHeader];
    const int headerSize = writeFrameHeader(header, opcode, std::uint64_t(payload.size()), final, mask);
    QByteArray frame;
    frame.reserve(headerSize + payload.size());
    frame.append(header, headerSize);
    frame.append(payload);
    // Masks the copy inside the frame, so the caller's payload stays unchanged.
    applyMask(frame.data() + headerSize, payload.size(), mask);
    return frame;
}

std::uint16_t closeCode(QByteArrayView payload)
{
    // The code is big-endian: 0x03 0xE8 reads as 1000. A payload of fewer than two bytes holds no
    // code and counts as a normal closure.
    return payload.size() >= 2 ? std::uint16_t((std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]))
                               : std::uint16_t(normalClosure);
}

QByteArray closeReason(QByteArrayView payload)
{
    return payload.size() > 2 ? payload.sliced(2).toByteArray() : QByteArray();
}

QByteArray closePayload(std::uint16_t code, QByteArrayView reason)
{
    QByteArray payload;
    payload.append(char(code >> 8));
    payload.append(char(code));
    // A control frame may carry 125 bytes and the code takes two, which leaves 123 for the reason.
    // The cut counts bytes, not characters.
    payload.append(reason.first(std::min<qsizetype>(reason.size(), 123)));
    return payload;
}

// Runs after each header byte that feed adds, and changes no frame state until the whole header is
// there. A complete header is checked before any payload is taken.
FrameReader::HeaderState FrameReader::readHeader()
{
    if (m_header.size() < 2)
        return HeaderState::incomplete;
    const auto byte = [&](int i) { return std::uint8_t(m_header[i]); };
    const std::uint8_t lengthCode = byte(1) & 0x7F;
    const int lengthBytes = lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0;
    const bool masked = (byte(1) & 0x80) != 0;
    // With a second byte of 0xFE the frame is masked and has length code 126, so the header takes
    // 2 + 2 + 4 = 8 bytes.
    const int headerSize = 2 + lengthBytes + (masked ? 4 : 0);
    if (m_header.size() < headerSize)
        return HeaderState::incomplete;

    // These bits have a meaning only under an extension, and answerUpgrade accepts none.
    if ((byte(0) & 0x70) != 0) {
        fail(protocolError, "reserved bits set");
        return HeaderState::broken;
    }
    if (!masked && m_masking == Masking::required) {
        fail(protocolError, "unmasked frame from a client");
        return HeaderState::broken;
    }
    m_final = (byte(0) & 0x80) != 0;
    m_opcode = Opcode(byte(0) & 0x0F);
    m_masked = masked;
    m_length = lengthCode;
    if (lengthBytes > 0) {
        m_length = 0;
        for (int i = 0; i < lengthBytes; ++i)
            m_length = (m_length << 8) | byte(2 + i);
    }
    if (masked)
        std::memcpy(m_mask, m_header.constData() + 2 + lengthBytes, 4);
    m_received = 0;

    switch (m_opcode) {
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        // Control frames must come in one piece of at most 125 bytes. They may arrive between the
        // fragments of a message, so they collect in m_control and leave m_message alone.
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
        // Continuation frames do not repeat the type, so the first frame's opcode is kept for
        // delivery.
        m_messageKind = m_opcode;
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
        // Checked from the header alone, before payload is buffered. The length is tested by
        // itself first: added to 10 bytes already held, a length of 2^64 - 1 would wrap to 9.
        if (m_length > m_maxFrameSize || m_length > m_maxMessageSize
            || std::uint64_t(m_message.size()) + m_length > m_maxMessageSize) {
            fail(messageTooBig, "message too big");
            return HeaderState::broken;
        }
        // Room for this frame, and at least doubled: a message of many frames is moved a
        // few times while it grows, not once per frame.
        const auto needed = std::uint64_t(m_message.size()) + m_length;
        // With 8 MiB of capacity and 9 MiB needed this reserves 16 MiB, or less if
        // m_maxMessageSize is lower.
        if (needed > std::uint64_t(m_message.capacity()))
            m_message.reserve(
                qsizetype(std::max(needed, std::min(2 * std::uint64_t(m_message.capacity()), m_maxMessageSize))));
    }
    m_header.clear();
    m_inFrame = true;
    return HeaderState::complete;
}

void FrameReader::fail(std::uint16_t code, const char* why)
{
    // Set before the handler runs, so a call to feed from inside it takes no bytes.
    m_stopped = true;
    m_handlers.failure(code, why);
}

// Returns true only when a whole message was delivered; control frames and unfinished fragments
// give false, so they do not end a feed that waits for a message.
bool FrameReader::finishFrame()
{
    m_inFrame = false;
    switch (m_opcode) {
    case Opcode::close:
        m_stopped = true;
        m_handlers.close(std::exchange(m_control, {}));
        return false;
    case Opcode::ping:
        m_handlers.ping(std::exchange(m_control, {}));
        return false;
    case Opcode::pong:
        m_control.clear();
        m_handlers.pong();
        return false;
    default:
        // More fragments follow: m_message and m_inMessage stay as they are for the next
        // continuation frame.
        if (!m_final)
            return false;
        m_inMessage = false;
        // The exchange hands over the buffer and leaves an empty one for the next message.
        m_handlers.message(std::exchange(m_message, {}), m_messageKind);
        return true;
    }
}

// Returns how many bytes were taken. That can be fewer than given, when the reader stops or when
// until asks for one message; the rest stays with the caller.
qsizetype FrameReader::feed(QByteArrayView bytes, Until until)
{
    const qsizetype size = bytes.size();
    while (!m_stopped && !bytes.isEmpty()) {
        bool delivered = false;
        if (!m_inFrame) {
            // Headers are at most 14 bytes: take them a byte at a time until complete.
            m_header.append(bytes.front());
            bytes = bytes.sliced(1);
            // An empty frame has no payload to wait for; unless finished here, it would sit until
            // further bytes arrived.
            if (readHeader() == HeaderState::complete && m_length == 0)
                delivered = finishFrame();
        } else {
            // Takes no more than the current frame still lacks; bytes beyond that belong to the
            // next header.
            const qsizetype take
                = qsizetype(std::min<std::uint64_t>(m_length - m_received, std::uint64_t(bytes.size())));
            QByteArray& target = isControl(m_opcode) ? m_control : m_message;
            const qsizetype start = target.size();
            target.append(bytes.first(take));
            // Only the new bytes are unmasked, and m_received keeps the mask in step: if five
            // bytes came earlier, this part starts with mask[1].
            if (m_masked)
                applyMask(target.data() + start, take, m_mask, m_received);
            m_received += std::uint64_t(take);
            bytes = bytes.sliced(take);
            if (m_received == m_length)
                delivered = finishFrame();
        }
        if (delivered && until == Until::message)
            break;
    }
    return size - bytes.size();
}

} // namespace tovan::websocket
