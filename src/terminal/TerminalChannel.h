#pragma once

#include "platform/DescriptorBudget.h"
#include "shared/MessageTransport.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace tovan {

class MessageRouter;
class PTYManager;

// Serves the terminal channel: shells on pseudo-terminals that outlive the connection that
// opened them. Each connection learns its sessions once, ahead of the answer to its first
// terminal message. Main thread.
class TerminalChannel : public QObject {
    Q_OBJECT

public:
    // `sessionsChanged` runs after a session was created or closed, or its shell ended.
    TerminalChannel(PTYManager& sessions, std::shared_ptr<const DescriptorBudget> descriptors,
                    std::function<void()> sessionsChanged, QObject* parent = nullptr);

    void registerRoutes(MessageRouter& router);

private:
    PTYManager& m_sessions;
    const std::shared_ptr<const DescriptorBudget> m_descriptors;
    const std::function<void()> m_sessionsChanged;
    // Connections that were sent their sessions list.
    std::set<std::uint64_t> m_listSent;
};

} // namespace tovan
