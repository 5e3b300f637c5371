#pragma once

#include <QObject>

namespace tovan {

// Session counters the interface shows. Main thread.
class HealthState : public QObject {
    Q_OBJECT
    Q_PROPERTY(int agentSessionCount READ agentSessionCount WRITE setAgentSessionCount NOTIFY agentSessionCountChanged)
    Q_PROPERTY(int terminalSessionCount READ terminalSessionCount WRITE setTerminalSessionCount NOTIFY
                   terminalSessionCountChanged)

public:
    using QObject::QObject;

    int agentSessionCount() const { return m_agentSessionCount; }
    int terminalSessionCount() const { return m_terminalSessionCount; }
    void setAgentSessionCount(int count);
    void setTerminalSessionCount(int count);

signals:
    void agentSessionCountChanged(int count);
    void terminalSessionCountChanged(int count);

private:
    int m_agentSessionCount = 0;
    int m_terminalSessionCount = 0;
};

} // namespace tovan
