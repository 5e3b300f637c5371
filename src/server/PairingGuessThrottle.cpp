/*
 * Keeps each source's current delay and the earliest time of its next answer; it only reports
 * waits, so the caller must hold the attempt back and pass the outcome to noteWrong() or
 * noteRight().
 */
#include "PairingGuessThrottle.h"

#include <algorithm>

namespace tovan {

PairingGuessThrottle::Clock::duration PairingGuessThrottle::waitFor(const QHostAddress& peer,
                                                                    Clock::time_point now) const
{
    const auto it = m_prefixes.find(sourceOf(peer));
    if (it == m_prefixes.end() || it->second.nextAnswer <= now)
        return Clock::duration::zero();
    return it->second.nextAnswer - now;
}

void PairingGuessThrottle::noteWrong(const QHostAddress& peer, Clock::time_point now)
{
    forgetQuiet(now);
    Entry& entry = m_prefixes[sourceOf(peer)];
    // A zero delay means no wrong code is on record. With the defaults the delays run 1, 2, 4, 8,
    // 16, 32, then 60 s, where doubling would give 64.
    entry.delay = entry.delay.count() == 0 ? m_delays.first : std::min(entry.delay * 2, m_delays.longest);
    entry.nextAnswer = now + entry.delay;
}

void PairingGuessThrottle::noteRight(const QHostAddress& peer)
{
    const auto it = m_prefixes.find(sourceOf(peer));
    if (it == m_prefixes.end())
        return;
    it->second.delay = std::chrono::milliseconds(0);
    it->second.nextAnswer = {};
}

void PairingGuessThrottle::forgetQuiet(Clock::time_point now)
{
    // Quiet for ten of the longest delays: whoever guessed has stopped.
    std::erase_if(m_prefixes, [&](const auto& entry) { return now - entry.second.nextAnswer > 10 * m_delays.longest; });
}

} // namespace tovan
