#pragma once

#include "ConnectionAdmission.h"

#include <QHostAddress>

#include <chrono>
#include <map>

namespace tovan {

// Slows pairing-code guesses down per source: after a wrong code, the source's next
// attempt is answered no sooner than a delay that doubles with each further wrong code, up
// to a bound; a right code, or a long quiet spell, forgets the source. The checks
// themselves are served fairly across sources at a bounded total rate (PairingCheckQueue),
// and the code on display is replaced after many wrong codes (PairingManager), so guessing
// finds a code with a chance below one in a thousand while a person still pairs. Main thread.
class PairingGuessThrottle {
public:
    using Clock = std::chrono::steady_clock;
    struct Delays {
        std::chrono::milliseconds first { 1000 };
        std::chrono::milliseconds longest { 60000 };
        // Attempts of one source that may wait at once; more are answered at once as
        // wrong without being checked, so waiting costs the host nothing unbounded.
        int maxWaiting = 4;
        // Codes checked per second, from every source together.
        double checksPerSecond = 10;
    };

    explicit PairingGuessThrottle(const Delays& delays)
        : m_delays(delays)
    {
    }

    // How long an attempt from `peer` must wait before it is checked; zero: check it now.
    Clock::duration waitFor(const QHostAddress& peer, Clock::time_point now = Clock::now()) const;
    // The source an address counts as.
    NetworkPrefix sourceOf(const QHostAddress& peer) const
    {
        return m_sources ? m_sources->sourceOf(peer) : NetworkPrefix::of(peer);
    }
    // Where sources are told apart (held, not owned); without one, by NetworkPrefix.
    void setSourceClassifier(const SourceClassifier* sources) { m_sources = sources; }

    void noteWrong(const QHostAddress& peer, Clock::time_point now = Clock::now());
    void noteRight(const QHostAddress& peer);

private:
    struct Entry {
        Clock::time_point nextAnswer;
        std::chrono::milliseconds delay { 0 };
    };
    void forgetQuiet(Clock::time_point now);

    const Delays m_delays;
    const SourceClassifier* m_sources = nullptr;
    std::map<NetworkPrefix, Entry> m_prefixes;
};

} // namespace tovan
