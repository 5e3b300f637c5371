#include "UnpairedChurn.h"

#include "BlockingWebSocket.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <deque>
#include <string>
#include <variant>

namespace tovan::test {

UnpairedChurn::UnpairedChurn(Connector connect, Behaviour behaviour, int keepOpen)
    : m_connect(std::move(connect))
    , m_behaviour(behaviour)
    , m_keepOpen(keepOpen)
    , m_thread([this] { run(); })
{
}

UnpairedChurn::UnpairedChurn(quint16 port, std::vector<QString> sources, int keepOpen)
    : UnpairedChurn([port, sources = std::move(sources)](
                        std::uint64_t n) { return connectLoopback(sources[n % sources.size()], port); },
                    Behaviour::madeUpHandshake, keepOpen)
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

UniqueFd UnpairedChurn::connectLoopback(const QString& source, quint16 port)
{
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval timeout { 2, 0 };
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.toLatin1().constData(), &local.sin_addr);
    sockaddr_in host {};
    host.sin_family = AF_INET;
    host.sin_port = htons(port);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0
        || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0)
        return {};
    return socket;
}

void UnpairedChurn::run()
{
    // Writing to a connection the host has cut must fail here, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::deque<std::variant<UniqueFd, BlockingWebSocket>> open;
    for (std::uint64_t n = 0; !m_stop; ++n) {
        UniqueFd socket = m_connect(n);
        if (!socket) {
            ++m_refused;
            continue;
        }
        const Behaviour behaviour = m_behaviour == Behaviour::mixed ? Behaviour(n % 3) : m_behaviour;
        if (behaviour == Behaviour::neverStartsTls) {
            open.emplace_back(std::move(socket));
        } else {
            BlockingWebSocket peer(std::move(socket));
            const bool done = peer.startTls() && peer.upgrade()
                && (behaviour == Behaviour::silentAfterUpgrade
                    || peer.sendHandshake(QStringLiteral("STRANGER-%1").arg(n)));
            if (!done) {
                ++m_refused;
                continue;
            }
            open.emplace_back(std::move(peer));
        }
        ++m_opened;
        if (int(open.size()) > m_keepOpen)
            open.pop_front();
    }
}

} // namespace tovan::test
