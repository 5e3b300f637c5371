#include "AgentProcessSweeper.h"

#include "AgentLogging.h"

#include <atomic>
#include <csignal>

namespace tovan {

namespace {

// Five seconds of SIGKILL on every tick.
constexpr int kKillTicks = 50;

} // namespace

AgentProcessSweeper::AgentProcessSweeper(std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent)
    , m_interval(interval)
    , m_timer(this)
{
    m_timer.setInterval(m_interval);
    connect(&m_timer, &QTimer::timeout, this, &AgentProcessSweeper::tick);
}

AgentProcessSweeper::RunKey AgentProcessSweeper::newRunKey()
{
    static std::atomic<RunKey> counter { 0 };
    return ++counter;
}

void AgentProcessSweeper::interrupt(RunKey run, const AgentProcessTree::Member& root)
{
    QMetaObject::invokeMethod(
        this,
        [this, run, root] {
            Run& followed = m_runs[run];
            followed.root = root;
            followed.members.push_back(root);
            followed.interruptPending = true;
            tickSoon();
        },
        Qt::QueuedConnection);
}

void AgentProcessSweeper::kill(RunKey run)
{
    QMetaObject::invokeMethod(
        this,
        [this, run] {
            const auto found = m_runs.find(run);
            if (found == m_runs.end())
                return;
            found->second.killing = true;
            tickSoon();
        },
        Qt::QueuedConnection);
}

// Requests that arrive together (a phone that removes many sessions) share one look.
void AgentProcessSweeper::tickSoon()
{
    if (std::exchange(m_tickScheduled, true))
        return;
    QMetaObject::invokeMethod(this, &AgentProcessSweeper::tick, Qt::QueuedConnection);
}

void AgentProcessSweeper::tick()
{
    m_tickScheduled = false;
    if (m_runs.empty()) {
        m_timer.stop();
        return;
    }
    const auto snapshot = AgentProcessTree::Snapshot::take();
    for (auto it = m_runs.begin(); it != m_runs.end();) {
        Run& run = it->second;
        // Beneath a program that still runs, and beneath the subreaper it is, even its
        // tools' orphans are found; once it is gone, only what was noted is left.
        const auto beneath = snapshot.beneath(run.root);
        AgentProcessTree::merge(run.members, beneath);
        // Still the process it was: `beneath` begins with it then.
        if (std::exchange(run.interruptPending, false) && !beneath.empty())
            ::kill(run.root.pid, SIGINT);
        if (!run.killing) {
            ++it;
            continue;
        }
        // The root too, unless it was reaped: its identity no longer matches then.
        const int signalled = AgentProcessTree::killReached(run.members, snapshot);
        if (signalled == 0) {
            it = m_runs.erase(it);
            continue;
        }
        if (++run.killTicks > kKillTicks) {
            qCWarning(lcAgent, "%d process(es) of a stopped agent run did not end after SIGKILL; leaving them",
                      signalled);
            it = m_runs.erase(it);
            continue;
        }
        ++it;
    }
    if (m_runs.empty())
        m_timer.stop();
    else if (!m_timer.isActive())
        m_timer.start();
}

void AgentProcessSweeper::sweepNow()
{
    m_timer.stop();
    // Twice: a process may fork between the look and the signal.
    for (int pass = 0; pass < 2; ++pass) {
        const auto snapshot = AgentProcessTree::Snapshot::take();
        for (auto& [key, run] : m_runs) {
            AgentProcessTree::merge(run.members, snapshot.beneath(run.root));
            if (run.killing)
                AgentProcessTree::killReached(run.members, snapshot);
        }
    }
    m_runs.clear();
}

} // namespace tovan
