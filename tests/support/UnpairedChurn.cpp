#include "UnpairedChurn.h"

#include "shared/ControlMessages.h"
#include "shared/MessageEncoding.h"
#include "shared/OpenSslPtr.h"
#include "shared/UniqueFd.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <string>

namespace tovan::test {

namespace {

using SslContextPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;

struct Peer {
    UniqueFd socket;
    SslPtr ssl;
};

// A masked text frame (mask key zero: the bytes stay as they are).
std::string textFrame(const QByteArray& payload)
{
    std::string frame;
    frame.push_back(char(0x81));
    const auto size = std::size_t(payload.size());
    if (size < 126) {
        frame.push_back(char(0x80 | size));
    } else {
        frame.push_back(char(0x80 | 126));
        frame.push_back(char((size >> 8) & 0xff));
        frame.push_back(char(size & 0xff));
    }
    frame.append(4, '\0');
    frame.append(payload.constData(), size);
    return frame;
}

bool writeAll(SSL* ssl, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        std::size_t written = 0;
        if (SSL_write_ex(ssl, data.data() + done, data.size() - done, &written) != 1)
            return false;
        done += written;
    }
    return true;
}

// Reads up to the end of the upgrade answer; true when it is "101 Switching Protocols".
bool readUpgradeAnswer(SSL* ssl)
{
    std::string head;
    char c = 0;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
        std::size_t read = 0;
        if (SSL_read_ex(ssl, &c, 1, &read) != 1)
            return false;
        head.push_back(c);
    }
    return head.find(" 101 ") != std::string::npos;
}

} // namespace

UnpairedChurn::UnpairedChurn(quint16 port, std::vector<QString> sources, int keepOpen)
    : m_port(port)
    , m_sources(std::move(sources))
    , m_keepOpen(keepOpen)
    , m_thread([this] { run(); })
{
}

UnpairedChurn::~UnpairedChurn()
{
    m_stop = true;
    m_thread.join();
}

std::vector<QString> UnpairedChurn::loopbackSources(int net, int count)
{
    std::vector<QString> sources;
    for (int i = 1; i <= count; ++i)
        sources.push_back(QStringLiteral("127.%1.%2.%3").arg(net).arg(i / 256).arg(i % 256));
    return sources;
}

void UnpairedChurn::run()
{
    // Writing to a connection the host has cut must fail here, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    std::deque<Peer> open;
    std::uint64_t n = 0;
    while (!m_stop) {
        const QString& source = m_sources[n % m_sources.size()];
        const std::string made = "STRANGER-" + std::to_string(n++);
        UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const timeval timeout { 2, 0 };
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.toLatin1().constData(), &local.sin_addr);
        sockaddr_in host {};
        host.sin_family = AF_INET;
        host.sin_port = htons(m_port);
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
            || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0) {
            ++m_refused;
            continue;
        }
        SslPtr ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), socket.get());
        const QByteArray handshake = *MessageEncoding::encodeWrapped(
            MessageChannel::control, ControlType::handshakeRequest,
            HandshakeRequest { QStringLiteral("0.1.0"), QString::fromStdString(made) });
        const bool upgraded = SSL_connect(ssl.get()) == 1
            && writeAll(ssl.get(),
                        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            && readUpgradeAnswer(ssl.get()) && writeAll(ssl.get(), textFrame(handshake));
        if (!upgraded) {
            ++m_refused;
            continue;
        }
        ++m_opened;
        open.push_back({ std::move(socket), std::move(ssl) });
        if (int(open.size()) > m_keepOpen)
            open.pop_front();
    }
}

} // namespace tovan::test
