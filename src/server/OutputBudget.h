#pragma once

#include <QtGlobal>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovan {

// How far one connection's queued output may run ahead of the peer reading it, and when a
// peer that keeps falling behind is given up.
//
// Above the bound the host stops reading from the peer (it can ask for nothing more until
// it has read) and resumes once the queue is back under half the bound. A peer is overdue
// when it stayed behind (owed at least `behind`, counting what the kernel holds that the
// peer has not acknowledged) for the whole deadline and, in that time, either the host's
// queue stayed above the bound without shrinking (it drains less than it is sent), or the
// peer acknowledged less than the slowest rate a phone is kept at: a phone that reads a
// trickle holds a shell back as surely as one that reads nothing, even while the kernel's
// buffers, not the host's queue, hold what it owes. A large reply to a phone that reads
// steadily is never overdue, however long it takes. Main thread.
class OutputBudget {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        // Above a terminal's burst (sessions pause at 64 KiB waiting) and a large git
        // reply (a diff of a few hundred KB): a phone that keeps up never reaches it.
        qint64 bound = 1024 * 1024;
        std::chrono::milliseconds deadline { 20000 };
        // Bytes per second: a phone on the local network reads megabytes a second; one
        // that takes less than this while output waits for it is stuck or an attack.
        qint64 slowestDrain = 64 * 1024;
        // Less than this owed is keeping up: a round trip's worth of output in flight is
        // no sign of trouble.
        qint64 behind = 64 * 1024;
    };

    explicit OutputBudget(const Limits& limits)
        : m_limits(limits)
    {
    }

    // Whether reading should wait, for `queued` bytes waiting in the host now.
    bool readingPaused(qint64 queued);
    // Sampled regularly with what waits in the host (`queued`), what the peer owes in all
    // (that and what the kernel holds unacknowledged) and the bytes the peer has
    // acknowledged in all; true once the peer is overdue (see above).
    bool overdue(qint64 queued, qint64 owed, std::uint64_t acknowledged, Clock::time_point now = Clock::now());
    // The host itself was not running for a while: nothing seen before counts.
    void restart() { m_window.reset(); }

    const Limits& limits() const { return m_limits; }

private:
    struct Window {
        Clock::time_point start;
        qint64 queuedAtStart = 0;
        std::uint64_t acknowledgedAtStart = 0;
    };
    Limits m_limits;
    bool m_paused = false;
    std::optional<Window> m_window;
};

} // namespace tovan
