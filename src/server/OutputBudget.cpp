#include "OutputBudget.h"

namespace tovan {

bool OutputBudget::readingPaused(qint64 queued)
{
    if (queued > m_limits.bound)
        m_paused = true;
    else if (queued <= m_limits.bound / 2)
        m_paused = false;
    return m_paused;
}

bool OutputBudget::overdue(qint64 queued, std::uint64_t drained, Clock::time_point now)
{
    if (queued <= 0) {
        m_window.reset();
        return false;
    }
    if (!m_window) {
        m_window = Window { now, queued, drained };
        return false;
    }
    const auto elapsed = now - m_window->start;
    if (elapsed < m_limits.deadline)
        return false;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const auto taken = double(drained - m_window->drainedAtStart);
    const bool pinned = queued > m_limits.bound && queued >= m_window->queuedAtStart;
    const bool trickle = taken < double(m_limits.slowestDrain) * seconds;
    if (pinned || trickle)
        return true;
    m_window = Window { now, queued, drained };
    return false;
}

} // namespace tovan
