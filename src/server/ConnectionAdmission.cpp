#include "ConnectionAdmission.h"

#include <algorithm>

namespace tovan {

ConnectionLimits ConnectionLimits::forDescriptorLimit(std::uint64_t descriptors)
{
    constexpr std::uint64_t kReserved = 256; // shells, agents, git, forwarded ports, Qt itself
    ConnectionLimits limits;
    const std::uint64_t budget = descriptors > kReserved ? (descriptors - kReserved) / 2 : 0;
    limits.maxConnections = int(std::clamp<std::uint64_t>(budget, 16, 1024));
    limits.maxUnaccepted = std::min(limits.maxUnaccepted, limits.maxConnections / 2);
    limits.maxUnacceptedPerAddress = std::min(limits.maxUnacceptedPerAddress, limits.maxUnaccepted);
    return limits;
}

ConnectionAdmission::Decision ConnectionAdmission::admit(const QHostAddress& peer, std::vector<Candidate> live) const
{
    Decision decision;
    // Oldest first.
    std::stable_sort(live.begin(), live.end(),
                     [](const Candidate& a, const Candidate& b) { return a.ageMilliseconds > b.ageMilliseconds; });
    const auto evict = [&](const Candidate& candidate) { decision.evict.push_back(candidate.connectionId); };
    const auto evicted = [&](const Candidate& candidate) {
        return std::find(decision.evict.begin(), decision.evict.end(), candidate.connectionId) != decision.evict.end();
    };
    const auto count = [&](auto&& predicate) {
        return int(
            std::count_if(live.begin(), live.end(), [&](const Candidate& c) { return !evicted(c) && predicate(c); }));
    };
    // Evicts the oldest unaccepted connections matching `predicate` until fewer than
    // `limit` of what `counted` counts are left; false when none is left to evict.
    const auto makeRoom = [&](auto&& predicate, auto&& counted, int limit) {
        for (const Candidate& candidate : live) {
            if (count(counted) < limit)
                return true;
            if (!candidate.accepted && !evicted(candidate) && predicate(candidate))
                evict(candidate);
        }
        return count(counted) < limit;
    };
    const auto unaccepted = [](const Candidate& c) { return !c.accepted; };
    const auto fromPeer = [&](const Candidate& c) { return !c.accepted && c.address.isEqual(peer); };
    const auto any = [](const Candidate&) { return true; };

    makeRoom(fromPeer, fromPeer, m_limits.maxUnacceptedPerAddress);
    makeRoom(unaccepted, unaccepted, m_limits.maxUnaccepted);
    decision.admit = makeRoom(unaccepted, any, m_limits.maxConnections);
    return decision;
}

} // namespace tovan
