#pragma once

#include "AgentModelsDiscovery.h"

#include <QObject>

namespace tovan {

class AgentProcessManager;
class MessageRouter;

// Serves the agent channel: coding-agent sessions that outlive the connection that started
// them, their attachments, and the model lists of both agent programs. Main thread.
class AgentChannel : public QObject {
    Q_OBJECT

public:
    AgentChannel(AgentProcessManager& sessions, AgentModelsDiscovery modelsDiscovery, QObject* parent = nullptr);

    void registerRoutes(MessageRouter& router);

private:
    AgentProcessManager& m_sessions;
    const AgentModelsDiscovery m_modelsDiscovery;
};

} // namespace tovan
