#pragma once

#include "AgentHostEnvironment.h"
#include "ClaudeCodeBackend.h"
#include "CursorCLIBackend.h"
#include "shared/AgentMessages.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tovan {

struct AgentBackendsOptions {
    // How long the user's login shell may take to tell its environment.
    std::chrono::milliseconds loginShellTimeLimit { 5000 };
    // How long a program named "agent" may take to say what it is.
    std::chrono::milliseconds identityTimeLimit { 3000 };
};

// The host's one set of agent backends, shared by the sessions, the model lists and the
// health view. The backend values are immutable; a newer look at the host replaces them,
// and whoever holds an older one keeps using it safely.
//
// A look asks the user's login shell for its environment (the first look, and each
// refresh), then asks every program named "agent" the search meets what it is. Both run
// as children on the event loop, each ended at its time limit, so a shell profile or a
// stray program that hangs costs nothing but its own deadline. Until the login shell has
// answered, the backends see the host's own environment. Main thread.
class AgentBackends : public QObject {
    Q_OBJECT

public:
    using Options = AgentBackendsOptions;

    explicit AgentBackends(AgentHostEnvironment host, Options options = {}, QObject* parent = nullptr);

    // The backend of `program` as the host knows it now; null for a program it has none for.
    std::shared_ptr<const AgentBackend> backend(AgentBackendType program) const;
    std::shared_ptr<const ClaudeCodeBackend> claude() const { return m_claude; }
    std::shared_ptr<const CursorCLIBackend> cursor() const { return m_cursor; }

    // What the backends look at, with the login shell's environment once it came.
    const AgentHostEnvironment& host() const { return m_host; }

    // Looks at the host again, the login shell included. Returns at once.
    void refresh();
    // Calls `done` on `context`'s thread once the host has been looked at: the login shell
    // asked (the first time), and every "agent" program the search meets recognised.
    // Never before this returns; dropped when `context` goes first.
    void whenSettled(QObject* context, std::function<void()> done);

Q_SIGNALS:
    // The backends were replaced.
    void changed();

private:
    void look();
    void askLoginShell(bool interactive);
    void recognise();
    void settle();
    void rebuild();

    AgentHostEnvironment m_host;
    const Options m_options;
    std::shared_ptr<const CursorProgramIdentities> m_identities;
    std::shared_ptr<const ClaudeCodeBackend> m_claude;
    std::shared_ptr<const CursorCLIBackend> m_cursor;
    bool m_looking = false;
    // Never asked yet, or asked to again.
    bool m_askLoginShell = true;
    // Whether the last asking got an answer: a failure is logged when this changes.
    std::optional<bool> m_loginShellAnswered;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> m_waiting;
};

} // namespace tovan
