#pragma once

#include "shared/OpenSslPtr.h"
#include "shared/UniqueFd.h"

#include <QByteArray>
#include <QString>

#include <openssl/ssl.h>

#include <memory>
#include <optional>

namespace tovan::test {

// A peer on its own thread with blocking sockets: TLS (certificates unchecked), the
// WebSocket upgrade, masked text frames out, whole messages in. Every step fails (false,
// nothing) when the host refuses, cuts or does not answer within the socket's timeouts.
class BlockingWebSocket {
public:
    explicit BlockingWebSocket(UniqueFd socket);
    ~BlockingWebSocket();
    BlockingWebSocket(BlockingWebSocket&&) noexcept;
    BlockingWebSocket& operator=(BlockingWebSocket&&) noexcept;

    bool startTls();
    bool upgrade();
    bool sendText(const QByteArray& payload);
    // The next text or binary message; pings are answered, pongs skipped.
    std::optional<QByteArray> nextMessage();

    // A handshake as a phone sends it; the host's answer: accepted or not, or nothing.
    bool sendHandshake(const QString& clientID);
    std::optional<bool> awaitHandshakeAnswer();
    // What a reconnecting phone does: TLS, the upgrade, the handshake naming `clientID`,
    // and the host's answer.
    std::optional<bool> connectAsPhone(const QString& clientID);

    int descriptor() const { return m_socket.get(); }

private:
    bool writeAll(const std::string& bytes);
    bool readExactly(char* into, std::size_t size);
    bool sendFrame(unsigned char opcode, const QByteArray& payload);

    UniqueFd m_socket;
    std::unique_ptr<SSL, OpenSslDeleter<SSL_free>> m_ssl;
};

} // namespace tovan::test
