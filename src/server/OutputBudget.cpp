/*
 * Judges one peer's backlog from figures the caller samples: readingPaused() keeps a latch,
 * overdue() a measuring window, and neither touches the other's state.
 */
#include "OutputBudget.h"

#include <algorithm>

namespace tovan {

bool OutputBudget::readingPaused(qint64 queued)
{
    // Between half the bound and the bound the last answer stands, so a queue hovering near the
    // bound does not toggle reading.
    if (queued > m_limits.bound)
        m_paused = true;
    else if (queued <= m_limits.bound / 2)
        m_paused = false;
    return m_paused;
}

bool OutputBudget::overdue(qint64 queued, qint64 owed, std::uint64_t acknowledged, Clock::time_point now)
{
    if (owed < m_limits.behind) {
        m_window.reset();
        return false;
    }
    if (!m_window) {
        m_window = Window { now, queued, acknowledged };
        return false;
    }
    const auto elapsed = now - m_window->start;
    if (elapsed < m_limits.deadline)
        return false;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // A count below the window's start is taken as no progress; the unsigned subtraction would
    // otherwise wrap.
    const auto taken = double(acknowledged - std::min(acknowledged, m_window->acknowledgedAtStart));
    const bool pinned = queued > m_limits.bound && queued >= m_window->queuedAtStart;
    const bool trickle = taken < double(m_limits.slowestDrain) * seconds;
    if (pinned || trickle)
        return true;
    m_window = Window { now, queued, acknowledged };
    return false;
}

} // namespace tovan
