#pragma once

#include <csignal>

namespace tovan {

// For a freshly forked child, before exec: the default disposition for every signal and
// an empty signal mask. Both survive exec, and the host blocks SIGINT and SIGTERM
// process-wide (its signal watcher reads them), so a child left as forked could never
// be interrupted, nor could anything it starts. Async-signal-safe.
inline void resetSignalsForExec()
{
    struct sigaction defaults { };
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            ::sigaction(s, &defaults, nullptr);
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

} // namespace tovan
