#pragma once

#include "ConnectionAdmission.h"

#include <QHostAddress>

#include <chrono>
#include <map>

namespace tovan {

// Slows pairing-code guesses down per network prefix: after a wrong code, the prefix's
// next attempt is answered no sooner than a delay that doubles with each further wrong
// code, up to a bound; a right code, or a long quiet spell, forgets the prefix. Together
// with the retirement of a code after a few wrong ones, nobody can retire code after code
// faster than a person can read one off the screen. Main thread.
class PairingGuessThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Delays {
        std::chrono::milliseconds first { 1000 };
        std::chrono::milliseconds longest { 60000 };
        // Attempts of one prefix that may wait at once; more are answered at once as
        // wrong without being checked, so waiting costs the host nothing unbounded.
        int maxWaiting = 4;
    };

    explicit PairingGuessThrottle(const Delays& delays)
        : m_delays(delays)
    {
    }

    // How long an attempt from `peer` must wait before it is checked; zero: check it now.
    Clock::duration waitFor(const QHostAddress& peer, Clock::time_point now = Clock::now()) const;
    // Counts an attempt that is made to wait; false when too many already do (see Delays).
    bool startWaiting(const QHostAddress& peer);
    void stopWaiting(const QHostAddress& peer);

    void noteWrong(const QHostAddress& peer, Clock::time_point now = Clock::now());
    void noteRight(const QHostAddress& peer);

private:
    struct Entry {
        Clock::time_point nextAnswer;
        std::chrono::milliseconds delay { 0 };
        int waiting = 0;
    };
    void forgetQuiet(Clock::time_point now);

    const Delays m_delays;
    std::map<NetworkPrefix, Entry> m_prefixes;
};

} // namespace tovan
