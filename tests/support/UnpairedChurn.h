#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace tovan::test {

// An attacker on the local network, played from its own thread with blocking sockets:
// from each of `sources` (loopback addresses such as 127.1.0.7) in turn, it opens a TLS
// WebSocket to the host as fast as it can, sends a made-up handshake and keeps the
// connection open (up to `keepOpen` of them; then it drops its oldest). Stops when
// destroyed.
class UnpairedChurn {
public:
    UnpairedChurn(quint16 port, std::vector<QString> sources, int keepOpen = 256);
    ~UnpairedChurn();
    UnpairedChurn(const UnpairedChurn&) = delete;
    UnpairedChurn& operator=(const UnpairedChurn&) = delete;

    // Connections that reached the WebSocket upgrade, and ones the host refused or cut.
    int opened() const { return m_opened; }
    int refused() const { return m_refused; }

    // `count` addresses 127.<net>.x.y, starting at 127.<net>.0.1.
    static std::vector<QString> loopbackSources(int net, int count);

private:
    void run();

    const quint16 m_port;
    const std::vector<QString> m_sources;
    const int m_keepOpen;
    std::atomic<bool> m_stop = false;
    std::atomic<int> m_opened = 0;
    std::atomic<int> m_refused = 0;
    std::thread m_thread;
};

} // namespace tovan::test
