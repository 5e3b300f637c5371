#pragma once

#include <QObject>
#include <QThread>

namespace tovan {

class AgentProcessSweeper;

// The one thread on which the runs of a session manager read and translate their
// programs' output, and on which the processes of stopped runs are swept. Its owner
// destroys every run before it: the thread ends with one last sweep, then stops.
class AgentOutputThread {
public:
    AgentOutputThread();
    ~AgentOutputThread();
    AgentOutputThread(const AgentOutputThread&) = delete;
    AgentOutputThread& operator=(const AgentOutputThread&) = delete;

    QThread& thread() { return m_thread; }
    // An object on the owner's thread that outlives every reader on this one: what the
    // readers hand over is delivered through it.
    QObject& ownerContext() { return m_ownerContext; }
    AgentProcessSweeper& sweeper() { return *m_sweeper; }

private:
    QObject m_ownerContext;
    QThread m_thread;
    AgentProcessSweeper* m_sweeper;
};

} // namespace tovan
