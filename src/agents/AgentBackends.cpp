#include "AgentBackends.h"

namespace tovan {

AgentBackends::AgentBackends(AgentHostEnvironment host, QObject* parent)
    : QObject(parent)
    , m_host(std::move(host))
    , m_claude(std::make_shared<ClaudeCodeBackend>(m_host))
    , m_cursor(std::make_shared<CursorCLIBackend>(m_host))
{
}

std::shared_ptr<const AgentBackend> AgentBackends::backend(AgentBackendType program) const
{
    switch (program) {
    case AgentBackendType::claude:
        return m_claude;
    case AgentBackendType::cursor:
        return m_cursor;
    }
    return nullptr;
}

} // namespace tovan
