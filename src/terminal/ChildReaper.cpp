#include "ChildReaper.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/wait.h>

namespace tovan {

namespace {
using namespace std::chrono_literals;
// A shell told to end usually exits within milliseconds; one that ignores the request is
// still checked every second.
constexpr auto kFirstRetry = 5ms;
constexpr auto kLongestRetry = 1000ms;

// True when `pid` is gone: reaped now, or not our child any more.
bool collected(pid_t pid)
{
    pid_t result = 0;
    do {
        result = ::waitpid(pid, nullptr, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result != 0;
}
} // namespace

ChildReaper::ChildReaper(QObject* parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &ChildReaper::poll);
}

void ChildReaper::reap(pid_t pid)
{
    if (pid <= 0 || collected(pid))
        return;
    m_pending.push_back(pid);
    m_timer.start(kFirstRetry);
}

void ChildReaper::deleteWhenIdle()
{
    m_deleteWhenIdle = true;
    if (idle())
        deleteLater();
}

void ChildReaper::poll()
{
    std::erase_if(m_pending, collected);
    if (!m_pending.empty()) {
        m_timer.start(std::min<std::chrono::milliseconds>(m_timer.intervalAsDuration() * 2, kLongestRetry));
        return;
    }
    if (m_deleteWhenIdle)
        deleteLater();
}

} // namespace tovan
