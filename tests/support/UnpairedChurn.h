#pragma once

#include "shared/UniqueFd.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace tovan::test {

// An attacker on the local network, played from its own thread with blocking sockets: it
// opens connections to the host as fast as it can and keeps them open (up to `keepOpen` of
// them; then it drops its oldest). Stops when destroyed.
class UnpairedChurn {
public:
    // What each connection does once TCP is up.
    enum class Behaviour {
        // TLS, the upgrade and a made-up handshake (answered "not paired").
        madeUpHandshake,
        // TLS and the upgrade, then nothing.
        silentAfterUpgrade,
        // Nothing at all: no TLS.
        neverStartsTls,
        // The three above in turn.
        mixed,
    };
    // Opens the `n`th connection's TCP stream; invalid when the host refused it.
    using Connector = std::function<UniqueFd(std::uint64_t n)>;

    UnpairedChurn(Connector connect, Behaviour behaviour, int keepOpen = 256);
    // From each of `sources` (loopback addresses such as 127.1.0.7) in turn, to the host
    // on 127.0.0.1, with made-up handshakes.
    UnpairedChurn(quint16 port, std::vector<QString> sources, int keepOpen = 256);
    ~UnpairedChurn();
    UnpairedChurn(const UnpairedChurn&) = delete;
    UnpairedChurn& operator=(const UnpairedChurn&) = delete;

    // Connections that got as far as their behaviour goes, and ones the host refused or cut
    // before that.
    int opened() const { return m_opened; }
    int refused() const { return m_refused; }

    // `count` addresses 127.<net>.x.y, starting at 127.<net>.0.1.
    static std::vector<QString> loopbackSources(int net, int count);
    // A TCP connection from `source` (a loopback address) to 127.0.0.1:`port`.
    static UniqueFd connectLoopback(const QString& source, quint16 port);

private:
    void run();

    const Connector m_connect;
    const Behaviour m_behaviour;
    const int m_keepOpen;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_opened = 0;
    std::atomic<int> m_refused = 0;
    std::thread m_thread;
};

} // namespace tovan::test
