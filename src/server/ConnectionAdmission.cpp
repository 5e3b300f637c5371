#include "ConnectionAdmission.h"

#include <QNetworkInterface>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <tuple>

namespace tovan {

namespace {
// The table of prefixes is swept for idle ones once it grows past this.
constexpr std::size_t kFirstSweepSize = 1024;
// How fast a source's count of openings fades: a phone's reconnects a minute ago say
// nothing about it now.
constexpr double kOpeningsHalfLifeSeconds = 2.0;
// Below this a source's openings no longer tell it apart from one that opened nothing.
constexpr double kForgottenOpenings = 0.01;
} // namespace

ConnectionLimits ConnectionLimits::forDescriptorLimit(std::uint64_t descriptors)
{
    constexpr std::uint64_t kReserved = 256; // shells, agents, git, forwarded ports, Qt itself
    ConnectionLimits limits;
    const std::uint64_t budget = descriptors > kReserved ? (descriptors - kReserved) / 2 : 0;
    limits.maxConnections = int(std::clamp<std::uint64_t>(budget, 16, 1024));
    limits.maxUnaccepted = std::min(limits.maxUnaccepted, limits.maxConnections / 2);
    return limits;
}

NetworkPrefix NetworkPrefix::of(const QHostAddress& address)
{
    bool isIpv4 = false;
    // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses.
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4)
        return { true, ipv4 };
    const Q_IPV6ADDR ipv6 = address.toIPv6Address();
    std::uint64_t high = 0;
    std::memcpy(&high, ipv6.c, sizeof high);
    return { false, qFromBigEndian(high) };
}

NetworkPrefix NetworkPrefix::wholeAddress(const QHostAddress& address)
{
    NetworkPrefix prefix = of(address);
    if (prefix.ipv4)
        return prefix;
    const Q_IPV6ADDR ipv6 = address.toIPv6Address();
    std::uint64_t low = 0;
    std::memcpy(&low, ipv6.c + 8, sizeof low);
    prefix.whole = true;
    prefix.low = qFromBigEndian(low);
    return prefix;
}

void SourceClassifier::refresh()
{
    std::vector<OnLink> onLink;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        if (!(interface.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() != QAbstractSocket::IPv6Protocol || ip.isLinkLocal() || ip.isLoopback())
                continue;
            const int length = entry.prefixLength();
            // A prefix the host shares with its link, not a route to a whole site.
            if (length >= 48 && length <= 128)
                onLink.push_back({ ip, length });
        }
    }
    m_onLink = std::move(onLink);
}

NetworkPrefix SourceClassifier::sourceOf(const QHostAddress& address) const
{
    bool isIpv4 = false;
    address.toIPv4Address(&isIpv4);
    if (isIpv4)
        return NetworkPrefix::of(address);
    if (address.isLinkLocal())
        return NetworkPrefix::wholeAddress(address);
    for (const OnLink& link : m_onLink)
        if (address.isInSubnet(link.network, link.length))
            return NetworkPrefix::wholeAddress(address);
    return NetworkPrefix::of(address);
}

void ConnectionAdmission::noteOpening(const QHostAddress& peer, Clock::time_point now)
{
    PrefixHistory& history = historyOf(sourceOf(peer), now);
    history.openings = openingsAt(history, now) + 1.0;
    history.counted = now;
}

void ConnectionAdmission::noteAccepted(const QHostAddress& peer, Clock::time_point now)
{
    historyOf(sourceOf(peer), now).lastAccepted = now;
}

ConnectionAdmission::PrefixHistory& ConnectionAdmission::historyOf(const NetworkPrefix& prefix, Clock::time_point now)
{
    if (m_prefixes.size() >= m_sweepAt) {
        forgetIdle(now);
        m_sweepAt = std::max(kFirstSweepSize, 2 * m_prefixes.size());
    }
    const auto [it, added] = m_prefixes.try_emplace(prefix);
    if (added)
        it->second.counted = now;
    return it->second;
}

double ConnectionAdmission::openingsAt(const PrefixHistory& history, Clock::time_point now)
{
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - history.counted).count());
    return history.openings * std::exp2(-elapsed / kOpeningsHalfLifeSeconds);
}

double ConnectionAdmission::openingsOf(const NetworkPrefix& prefix, Clock::time_point now) const
{
    const auto it = m_prefixes.find(prefix);
    return it == m_prefixes.end() ? 0.0 : openingsAt(it->second, now);
}

bool ConnectionAdmission::recentlyAccepted(const NetworkPrefix& prefix, Clock::time_point now) const
{
    const auto it = m_prefixes.find(prefix);
    return it != m_prefixes.end() && it->second.lastAccepted && now - *it->second.lastAccepted < kAcceptedMemory;
}

void ConnectionAdmission::forgetIdle(Clock::time_point now)
{
    std::erase_if(m_prefixes, [&](const auto& entry) {
        const PrefixHistory& history = entry.second;
        const bool vouched = history.lastAccepted && now - *history.lastAccepted < kAcceptedMemory;
        return !vouched && openingsAt(history, now) < kForgottenOpenings;
    });
}

ConnectionAdmission::Decision ConnectionAdmission::admit(const QHostAddress& peer, std::vector<Candidate> live,
                                                         Clock::time_point now) const
{
    Decision decision;
    // Least promising first: told it is not paired, then stalled longest, then oldest.
    std::stable_sort(live.begin(), live.end(), [](const Candidate& a, const Candidate& b) {
        if (a.toldNotPaired != b.toldNotPaired)
            return a.toldNotPaired;
        if (a.sinceStepMilliseconds != b.sinceStepMilliseconds)
            return a.sinceStepMilliseconds > b.sinceStepMilliseconds;
        return a.ageMilliseconds > b.ageMilliseconds;
    });
    // Each source's unaccepted connections (the newcomer counted in its own, never
    // evicted), least promising first.
    struct Source {
        int count = 0;
        std::deque<std::size_t> evictable;
        qint64 longestStall = -1;
        qint64 oldestAge = -1;
        void measure(const std::vector<Candidate>& all)
        {
            longestStall = oldestAge = -1;
            for (const std::size_t i : evictable) {
                longestStall = std::max(longestStall, all[i].sinceStepMilliseconds);
                oldestAge = std::max(oldestAge, all[i].ageMilliseconds);
            }
        }
    };
    const NetworkPrefix own = sourceOf(peer);
    std::map<NetworkPrefix, Source> sources;
    sources[own].count = 1;
    int unacceptedTotal = 1;
    int total = int(live.size()) + 1;
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (live[i].accepted)
            continue;
        Source& source = sources[sourceOf(live[i].address)];
        ++source.count;
        source.evictable.push_back(i);
        ++unacceptedTotal;
    }
    for (auto& [prefix, source] : sources)
        source.measure(live);

    // The source that gives up a connection: the one holding the most (the newcomer
    // included), then one no phone vouches for, then one holding a connection told it is
    // not paired, then the busiest opener, then the one holding the connection stalled
    // longest, then the one holding the oldest.
    const auto victim = [&]() -> Source* {
        Source* best = nullptr;
        using Rank = std::tuple<int, bool, bool, double, qint64, qint64>;
        Rank bestRank;
        for (auto& [prefix, source] : sources) {
            if (source.evictable.empty())
                continue;
            const Rank rank { source.count, !recentlyAccepted(prefix, now),
                              live[source.evictable.front()].toldNotPaired,
                              // Whole openings: a trace left of a burst long ago is none.
                              std::floor(openingsOf(prefix, now)), source.longestStall, source.oldestAge };
            if (!best || rank > bestRank) {
                best = &source;
                bestRank = rank;
            }
        }
        return best;
    };
    const auto evictFrom = [&](Source& source) {
        decision.evict.push_back(live[source.evictable.front()].connectionId);
        source.evictable.pop_front();
        source.measure(live);
        --source.count;
        --unacceptedTotal;
        --total;
    };

    while (unacceptedTotal > m_limits.maxUnaccepted) {
        Source* source = victim();
        if (!source)
            break;
        evictFrom(*source);
    }
    while (total > m_limits.maxConnections) {
        Source* source = victim();
        if (!source) {
            decision.admit = false;
            break;
        }
        evictFrom(*source);
    }
    return decision;
}

} // namespace tovan
