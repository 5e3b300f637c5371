#pragma once

#include "AgentProcessTree.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <map>

#include <sys/types.h>

namespace tovan {

// The processes of stopped agent runs, watched and killed off the main thread. While any
// run is being stopped, one look at /proc per tick serves all of them: it notes what each
// stopped program has started (so that its tools are known when the time for the kill
// comes) and kills what a run asked to be killed, again on each tick until nothing of it
// runs. However many runs stop at once, the main thread reads no more of /proc than each
// run's own line.
//
// Lives on a thread of its own with an event loop; interrupt() and kill() may be called
// from any thread.
class AgentProcessSweeper : public QObject {
    Q_OBJECT

public:
    using RunKey = std::uint64_t;

    explicit AgentProcessSweeper(std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                                 QObject* parent = nullptr);

    // Notes what `root` has started, then sends it SIGINT: a program that dies of it at
    // once leaves its tools to another parent, and they are known by then. From now on,
    // what it starts is noted on each tick.
    void interrupt(RunKey run, const AgentProcessTree::Member& root);
    // Every process of the run that still runs is killed on the next tick, and on each one
    // after it until none does; then the run is forgotten.
    void kill(RunKey run);

    // On the sweeper's thread, as it ends: one last look that kills what was asked.
    void sweepNow();

    // A fresh key for each run.
    static RunKey newRunKey();

private:
    struct Run {
        AgentProcessTree::Member root;
        std::vector<AgentProcessTree::Member> members;
        bool interruptPending = false;
        bool killing = false;
        // Ticks spent killing: a process that does not die (not ours to kill) is given up.
        int killTicks = 0;
    };

    void tickSoon();
    void tick();

    const std::chrono::milliseconds m_interval;
    std::map<RunKey, Run> m_runs;
    QTimer m_timer;
    bool m_tickScheduled = false;
};

} // namespace tovan
