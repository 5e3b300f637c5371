#include "HealthState.h"

namespace tovan {

void HealthState::setAgentSessionCount(int count)
{
    if (m_agentSessionCount == count)
        return;
    m_agentSessionCount = count;
    emit agentSessionCountChanged(count);
}

void HealthState::setTerminalSessionCount(int count)
{
    if (m_terminalSessionCount == count)
        return;
    m_terminalSessionCount = count;
    emit terminalSessionCountChanged(count);
}

} // namespace tovan
