#pragma once

#include "ConnectionAdmission.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <map>

namespace tovan {

// Serves pairing-code checks fairly across sources at a bounded total rate: each source
// (see SourceClassifier) waits its own turn in a round over every source that has a check
// waiting, and at most `checksPerSecond` checks run in all. However many addresses guess,
// a person typing the code on display is checked within one round, and guessers together
// try no more codes than the rate allows. A check may also be held until a time of its own
// (the source's wrong-code delay). Main thread.
class PairingCheckQueue : public QObject {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        double checksPerSecond = 10;
        // Checks of one source that may wait at once; more are refused.
        int maxWaitingPerSource = 4;
    };

    explicit PairingCheckQueue(const Limits& limits, QObject* parent = nullptr);

    // Runs `check` once its source's turn comes, no sooner than `due`; false (and nothing
    // runs) when the source has too many waiting already. A check that returns false
    // checked nothing (its asker went away) and takes no turn.
    bool submit(const NetworkPrefix& source, Clock::time_point due, std::function<bool()> check);

private:
    struct Waiting {
        Clock::time_point due;
        std::function<bool()> check;
    };
    void serve();
    void scheduleNext(Clock::time_point now);

    const Limits m_limits;
    const Clock::duration m_slot;
    Clock::time_point m_nextSlot;
    std::map<NetworkPrefix, std::deque<Waiting>> m_waiting;
    // Sources with a check waiting, in the order their turns come.
    std::deque<NetworkPrefix> m_round;
    QTimer m_timer;
};

} // namespace tovan
