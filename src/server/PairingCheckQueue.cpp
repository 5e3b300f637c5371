/*
 * Runs queued checks one slot at a time, taking sources in rotation. submit() either runs a check
 * on the spot or queues it and arms the single-shot timer, whose timeout calls serve(), which arms
 * it again while work remains. A source is in m_round exactly when its queue in m_waiting has an
 * entry, so the two must change together.
 */
#include "PairingCheckQueue.h"

#include <algorithm>

namespace tovan {

PairingCheckQueue::PairingCheckQueue(const Limits& limits, QObject* parent)
    : QObject(parent)
    , m_limits(limits)
    , m_slot(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / limits.checksPerSecond)))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PairingCheckQueue::serve);
}

bool PairingCheckQueue::submit(const NetworkPrefix& source, Clock::time_point due, std::function<bool()> check)
{
    const auto now = Clock::now();
    auto& waiting = m_waiting[source];
    if (waiting.empty() && due <= now && now >= m_nextSlot) {
        // Nothing ahead of it: checked at once, as without guessers.
        m_waiting.erase(source);
        if (check())
            m_nextSlot = now + m_slot;
        return true;
    }
    if (int(waiting.size()) >= m_limits.maxWaitingPerSource)
        return false;
    if (waiting.empty())
        m_round.push_back(source);
    waiting.push_back({ due, std::move(check) });
    scheduleNext(now);
    return true;
}

void PairingCheckQueue::serve()
{
    const auto now = Clock::now();
    if (now < m_nextSlot) {
        scheduleNext(now);
        return;
    }
    // The first source in the round whose next check is due takes the slot and goes to
    // the end of the round.
    for (;;) {
        // Only the front entry's due time counts, so a source's later check never overtakes its
        // earlier one.
        const auto turn = std::find_if(m_round.begin(), m_round.end(), [&](const NetworkPrefix& source) {
            return m_waiting[source].front().due <= now;
        });
        if (turn == m_round.end())
            break;
        // Copied because the erase destroys the element. Both containers are settled before
        // check() runs, so it may call submit().
        const NetworkPrefix source = *turn;
        m_round.erase(turn);
        auto& waiting = m_waiting[source];
        auto check = std::move(waiting.front().check);
        waiting.pop_front();
        if (waiting.empty())
            m_waiting.erase(source);
        else
            m_round.push_back(source);
        // A check that returns false leaves the slot open, and the loop tries the next due source.
        if (check()) {
            m_nextSlot = now + m_slot;
            break;
        }
    }
    scheduleNext(Clock::now());
}

void PairingCheckQueue::scheduleNext(Clock::time_point now)
{
    if (m_round.empty())
        return;
    Clock::time_point next = Clock::time_point::max();
    for (const NetworkPrefix& source : m_round)
        next = std::min(next, m_waiting[source].front().due);
    next = std::max(next, m_nextSlot);
    // Rounded up, 99.2 ms to 100, because a timer firing early would find the slot still closed.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Clock::duration::zero()));
    if (!m_timer.isActive() || m_timer.remainingTimeAsDuration() > wait)
        m_timer.start(wait);
}

} // namespace tovan
