/*
 * Speaks just enough of the WebSocket client side over TLS for a test to pose as a peer. The order
 * is fixed: startTls creates the session, upgrade sends the HTTP request and reads the reply, and
 * after that frames flow through sendFrame and nextMessage. connectAsPhone runs those steps and
 * the application handshake in one call. All traffic passes through writeAll and readExactly,
 * which share m_ssl and fail while it is unset.
 */
#include "BlockingWebSocket.h"

#include "shared/ControlMessages.h"
#include "shared/MessageEncoding.h"

#include <cstring>
#include <string>

namespace tovan::test {

namespace {

constexpr unsigned char kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;

// One client context for every peer of the process: making one per connection would cost
// more than the connection.
SSL_CTX* clientContext()
{
    // A static local is initialised once, even when several threads make their first connection
    // together.
    static const std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>> context([] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        return made;
    }());
    return context.get();
}

} // namespace

BlockingWebSocket::BlockingWebSocket(UniqueFd socket)
    : m_socket(std::move(socket))
{
}

BlockingWebSocket::~BlockingWebSocket() = default;
BlockingWebSocket::BlockingWebSocket(BlockingWebSocket&&) noexcept = default;
BlockingWebSocket& BlockingWebSocket::operator=(BlockingWebSocket&&) noexcept = default;

bool BlockingWebSocket::startTls()
{
    if (!m_socket)
        return false;
    // SSL_set_fd leaves closing the descriptor to m_socket, so the socket has to stay open for as
    // long as the session is used.
    m_ssl.reset(SSL_new(clientContext()));
    return m_ssl && SSL_set_fd(m_ssl.get(), m_socket.get()) == 1 && SSL_connect(m_ssl.get()) == 1;
}

bool BlockingWebSocket::upgrade()
{
    if (!writeAll("GET / HTTP/1.1\r\nHost: tovan\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
        return false;
    std::string head;
    char c = 0;
    // Reading one byte at a time stops exactly after the blank line. A larger read could swallow
    // the start of the first frame, which nextMessage would then miss. The 4096 cap ends the loop
    // if no blank line arrives.
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
        if (!readExactly(&c, 1))
            return false;
        head.push_back(c);
    }
    return head.find(" 101 ") != std::string::npos;
}

bool BlockingWebSocket::sendText(const QByteArray& payload)
{
    return sendFrame(kText, payload);
}

bool BlockingWebSocket::sendFrame(unsigned char opcode, const QByteArray& payload)
{
    std::string frame;
    // 0x80 is the FIN bit: each message goes out as a single frame, never in fragments.
    frame.push_back(char(0x80 | opcode));
    const auto size = std::size_t(payload.size());
    // The length takes the shortest of three forms, and the 0x80 beside it is the mask bit that
    // client frames must carry. A size of 300 gives 126, then 0x01 and 0x2C; 70000 gives 127, then
    // eight bytes ending in 01 11 70.
    if (size < 126) {
        frame.push_back(char(0x80 | size));
    } else if (size <= 0xffff) {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char(size >> 8));
        frame.push_back(char(size));
    } else {
        frame.push_back(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char(std::uint64_t(size) >> shift));
    }
    // Mask key zero: the bytes stay as they are.
    frame.append(4, '\0');
    frame.append(payload.constData(), size);
    return writeAll(frame);
}

// Collects data frames until one carries the FIN bit and returns their joined payloads. An empty
// optional means a failed read or write, a close frame or a frame that is refused.
std::optional<QByteArray> BlockingWebSocket::nextMessage()
{
    QByteArray message;
    for (;;) {
        unsigned char head[2];
        if (!readExactly(reinterpret_cast<char*>(head), 2))
            return std::nullopt;
        std::uint64_t size = head[1] & 0x7f;
        if (size >= 126) {
            unsigned char length[8];
            const std::size_t bytes = size == 126 ? 2 : 8;
            if (!readExactly(reinterpret_cast<char*>(length), bytes))
                return std::nullopt;
            size = 0;
            // Lengths arrive with the high byte first: 0x01 then 0x2C becomes (1 << 8) | 0x2C,
            // which is 300.
            for (std::size_t i = 0; i < bytes; ++i)
                size = (size << 8) | length[i];
        }
        // Checked before the payload is allocated, so a huge announced length costs no memory. The
        // limit applies to each frame.
        if (size > 64u * 1024 * 1024)
            return std::nullopt;
        QByteArray payload(qsizetype(size), Qt::Uninitialized);
        if (!readExactly(payload.data(), std::size_t(size)))
            return std::nullopt;
        const unsigned char opcode = head[0] & 0x0f;
        if (opcode == kClose)
            return std::nullopt;
        // Control frames may arrive between the fragments of a message, so they are handled before
        // the append and leave the collected part untouched. The pong returns the ping's payload
        // unchanged.
        if (opcode == kPing) {
            if (!sendFrame(kPong, payload))
                return std::nullopt;
            continue;
        }
        if (opcode == kPong)
            continue;
        message += payload;
        if (head[0] & 0x80)
            return message;
        if (opcode != kText && opcode != kBinary && opcode != 0)
            return std::nullopt;
    }
}

bool BlockingWebSocket::sendHandshake(const QString& clientID)
{
    return sendText(*MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::handshakeRequest,
                                                    HandshakeRequest { QStringLiteral("0.1.0"), clientID }));
}

// False means the peer answered and refused; an empty optional means no readable answer came.
// Other messages that arrive first are dropped, so a later nextMessage won't see them.
std::optional<bool> BlockingWebSocket::awaitHandshakeAnswer()
{
    while (const auto message = nextMessage()) {
        const auto envelope = MessageEncoding::decodeWrapped(*message);
        if (!envelope
            || envelope->type
                != QLatin1String(ControlType::handshakeResponse.data(),
                                 qsizetype(ControlType::handshakeResponse.size())))
            continue;
        const auto response = MessageEncoding::decode<HandshakeResponse>(envelope->payload);
        if (!response)
            return std::nullopt;
        return response->accepted;
    }
    return std::nullopt;
}

// Short-circuiting keeps the order and stops at the first step that fails.
std::optional<bool> BlockingWebSocket::connectAsPhone(const QString& clientID)
{
    if (!startTls() || !upgrade() || !sendHandshake(clientID))
        return std::nullopt;
    return awaitHandshakeAnswer();
}

bool BlockingWebSocket::writeAll(const std::string& bytes)
{
    if (!m_ssl)
        return false;
    // One call may accept only part of the data, so the loop resumes at the first unsent byte.
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t written = 0;
        if (SSL_write_ex(m_ssl.get(), bytes.data() + done, bytes.size() - done, &written) != 1)
            return false;
        done += written;
    }
    return true;
}

bool BlockingWebSocket::readExactly(char* into, std::size_t size)
{
    if (!m_ssl)
        return false;
    std::size_t done = 0;
    // A size of zero succeeds without touching the session, which lets frames with an empty
    // payload through.
    while (done < size) {
        std::size_t read = 0;
        if (SSL_read_ex(m_ssl.get(), into + done, size - done, &read) != 1)
            return false;
        done += read;
    }
    return true;
}

} // namespace tovan::test
