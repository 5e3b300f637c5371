#include "AgentOutputThread.h"

#include "AgentProcessSweeper.h"

namespace tovan {

AgentOutputThread::AgentOutputThread()
    : m_sweeper(new AgentProcessSweeper)
{
    m_thread.setObjectName(QStringLiteral("agent output"));
    m_sweeper->moveToThread(&m_thread);
    m_thread.start();
}

AgentOutputThread::~AgentOutputThread()
{
    QMetaObject::invokeMethod(
        m_sweeper,
        [sweeper = m_sweeper] {
            sweeper->sweepNow();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
    // It, and the readers that runs deleted before, go as the thread finishes.
    m_sweeper->deleteLater();
    m_thread.wait();
}

} // namespace tovan
