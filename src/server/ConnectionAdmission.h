#pragma once

#include <QHostAddress>

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tovan {

// How many connections the host keeps, and what a connection may do before it is
// accepted (an accepted handshake, or a pairing on it). An unpaired peer can thereby
// neither use up the host's descriptors and memory nor keep phones out.
struct ConnectionLimits {
    // Every connection, accepted or not; well inside the descriptor limit.
    int maxConnections = 512;
    // Not accepted yet (TLS, the upgrade or the handshake still to come). One source may
    // hold them all while nobody else needs one; once they are all taken, the source that
    // holds the most gives up its least promising one (see ConnectionAdmission).
    int maxUnaccepted = 64;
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

// Where a peer connects from, as far as one party controls it: an IPv4 address, the /64
// of an IPv6 address (one household or LAN gets a whole /64), or one whole IPv6 address
// (a device on the host's own link; see SourceClassifier).
struct NetworkPrefix {
    bool ipv4 = true;
    std::uint64_t bits = 0;
    // The low half of a whole IPv6 address, when `whole`.
    bool whole = false;
    std::uint64_t low = 0;

    static NetworkPrefix of(const QHostAddress& address);
    static NetworkPrefix wholeAddress(const QHostAddress& address);
    auto operator<=>(const NetworkPrefix&) const = default;
};

// Tells which source an address counts as for the limits that stop one misbehaving
// device: a device on the host's own links (IPv6 link-local, or inside an IPv6 prefix of
// the host's own interfaces) is one address, since every device of a home LAN shares its
// /64; beyond them an IPv6 source is its /64. IPv4 sources are one address each. The host's
// prefixes are read from its interfaces (refresh(); netlink, it does not block). Main thread.
class SourceClassifier {
public:
    struct OnLink {
        QHostAddress network;
        int length = 64;
    };
    explicit SourceClassifier(std::vector<OnLink> onLink = {})
        : m_onLink(std::move(onLink))
    {
    }
    // Reads the IPv6 prefixes of the host's interfaces anew.
    void refresh();
    NetworkPrefix sourceOf(const QHostAddress& address) const;
    const std::vector<OnLink>& onLink() const { return m_onLink; }

private:
    std::vector<OnLink> m_onLink;
};

// Decides which connections make room for a new one. Nobody is refused while a connection
// that was not accepted yet can make room: a source's neighbours (its /64, its subnet, its
// very address behind one NAT) may be phones, so what one source did never closes the door
// before TLS. Accepted connections are never evicted. Of the others, room is made in the
// source that holds the most, so that one peer's flood costs that peer its own connections;
// among sources that hold as many, one where no phone was accepted lately goes first, then
// one holding a connection already told it is not paired, then the busiest opener, then
// the one holding the connection stalled longest, then the one holding the oldest. Within
// a source, connections told they are not paired go first, then the one that has gone
// longest without a step towards acceptance (TLS begun, TLS done, the upgrade, its first
// message): a phone takes those steps within round trips of each other and leaves the
// unaccepted set with its handshake, while a flooder's connections stall, so a phone
// among a flood from its own source keeps its place.
class ConnectionAdmission {
public:
    using Clock = std::chrono::steady_clock;

    struct Candidate {
        std::uint64_t connectionId = 0;
        QHostAddress address;
        bool accepted = false;
        qint64 ageMilliseconds = 0;
        // Its handshake was answered "not paired" and it holds no valid pairing code:
        // nothing it may still do needs the place.
        bool toldNotPaired = false;
        // Since its last step towards acceptance; 0 while the host owes it an answer.
        qint64 sinceStepMilliseconds = 0;
    };
    struct Decision {
        bool admit = true;
        std::vector<std::uint64_t> evict; // in the order they were chosen
    };

    explicit ConnectionAdmission(const ConnectionLimits& limits, const SourceClassifier* sources = nullptr)
        : m_limits(limits)
        , m_sources(sources)
    {
    }

    // A connection was opened from `peer`: how busy its source is, to rank it. Never a
    // reason to refuse it.
    void noteOpening(const QHostAddress& peer, Clock::time_point now = Clock::now());
    // A phone's handshake was accepted from this address: its source is trusted a while.
    void noteAccepted(const QHostAddress& peer, Clock::time_point now = Clock::now());

    Decision admit(const QHostAddress& peer, std::vector<Candidate> live, Clock::time_point now = Clock::now()) const;

    // How long an accepted phone vouches for its source.
    static constexpr std::chrono::minutes kAcceptedMemory { 10 };

private:
    struct PrefixHistory {
        // Openings lately, decaying by half every kOpeningsHalfLife.
        double openings = 0;
        Clock::time_point counted;
        std::optional<Clock::time_point> lastAccepted;
    };
    PrefixHistory& historyOf(const NetworkPrefix& prefix, Clock::time_point now);
    static double openingsAt(const PrefixHistory& history, Clock::time_point now);
    bool recentlyAccepted(const NetworkPrefix& prefix, Clock::time_point now) const;
    double openingsOf(const NetworkPrefix& prefix, Clock::time_point now) const;
    // Forgets sources that opened next to nothing lately and are vouched for by nobody.
    void forgetIdle(Clock::time_point now);

    NetworkPrefix sourceOf(const QHostAddress& address) const
    {
        return m_sources ? m_sources->sourceOf(address) : NetworkPrefix::of(address);
    }

    const ConnectionLimits m_limits;
    const SourceClassifier* m_sources;
    std::map<NetworkPrefix, PrefixHistory> m_prefixes;
    std::size_t m_sweepAt = 1024;
};

} // namespace tovan
