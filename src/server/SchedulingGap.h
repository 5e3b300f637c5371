#pragma once

#include <QElapsedTimer>

#include <chrono>

namespace tovan {

// Tells when the host itself did not run for a while (stopped with SIGSTOP, starved,
// halted in a debugger) from the monotonic clock between regular ticks: whatever a peer
// seems not to have done meanwhile is the host's doing, not the peer's. Main thread.
class SchedulingGap {
public:
    // Ticks expected every `interval`; a gap longer than `slack` beyond it counts.
    SchedulingGap(std::chrono::milliseconds interval, std::chrono::milliseconds slack)
        : m_limit(interval + slack)
    {
    }

    // Called on every tick: true when the host did not run since the previous one.
    bool tick()
    {
        const bool gap = m_last.isValid() && m_last.elapsed() > m_limit.count();
        m_last.start();
        return gap;
    }

private:
    const std::chrono::milliseconds m_limit;
    QElapsedTimer m_last;
};

} // namespace tovan
