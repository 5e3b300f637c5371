#pragma once

#include "AgentHostEnvironment.h"
#include "ClaudeCodeBackend.h"
#include "CursorCLIBackend.h"
#include "shared/AgentMessages.h"

#include <QObject>

#include <memory>

namespace tovan {

// The host's one set of agent backends, shared by the sessions, the model lists and the
// health view. The backend values are immutable; a newer look at the host replaces them,
// and whoever holds an older one keeps using it safely. Main thread.
class AgentBackends : public QObject {
    Q_OBJECT

public:
    explicit AgentBackends(AgentHostEnvironment host, QObject* parent = nullptr);

    // The backend of `program` as the host knows it now; null for a program it has none for.
    std::shared_ptr<const AgentBackend> backend(AgentBackendType program) const;
    std::shared_ptr<const ClaudeCodeBackend> claude() const { return m_claude; }
    std::shared_ptr<const CursorCLIBackend> cursor() const { return m_cursor; }

    // What the backends look at.
    const AgentHostEnvironment& host() const { return m_host; }

private:
    AgentHostEnvironment m_host;
    std::shared_ptr<const ClaudeCodeBackend> m_claude;
    std::shared_ptr<const CursorCLIBackend> m_cursor;
};

} // namespace tovan
