#pragma once

#include <QHostAddress>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tovan {

// How many connections the host keeps, and what a connection may do before it is
// accepted (an accepted handshake, or a pairing on it). An unpaired peer can thereby
// neither use up the host's descriptors and memory nor keep phones out.
struct ConnectionLimits {
    // Every connection, accepted or not; well inside the descriptor limit.
    int maxConnections = 512;
    // Not accepted yet (TLS, the upgrade or the handshake still to come), in total and per
    // peer address; the oldest make room for new ones.
    int maxUnaccepted = 64;
    int maxUnacceptedPerAddress = 8;
    // The largest message before acceptance: the pairing messages with room to spare.
    quint64 maxUnacceptedMessageSize = 16 * 1024;
    // TLS must be done this soon after TCP accept.
    std::chrono::milliseconds tlsHandshakeTimeout { 5000 };
    // How long a connection may stay unaccepted: long enough to type a code that is on
    // display, short otherwise.
    std::chrono::milliseconds unacceptedLifetime { 30000 };
    std::chrono::milliseconds unacceptedLifetimeWhilePairing { 300000 };

    // Limits that fit a descriptor budget: each connection holds one descriptor, and the
    // host keeps the rest for shells, agents, git and forwarded ports.
    static ConnectionLimits forDescriptorLimit(std::uint64_t descriptors);
};

// Decides which connections make room for a new one. Accepted connections are never
// evicted; of the others the oldest go first, from the new peer's own address first
// when that address holds too many.
class ConnectionAdmission {
public:
    struct Candidate {
        std::uint64_t connectionId = 0;
        QHostAddress address;
        bool accepted = false;
        qint64 ageMilliseconds = 0;
    };
    struct Decision {
        bool admit = true;
        std::vector<std::uint64_t> evict; // oldest first
    };

    explicit ConnectionAdmission(const ConnectionLimits& limits)
        : m_limits(limits)
    {
    }

    Decision admit(const QHostAddress& peer, std::vector<Candidate> live) const;

private:
    const ConnectionLimits m_limits;
};

} // namespace tovan
