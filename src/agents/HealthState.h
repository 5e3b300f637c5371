#pragma once

#include "AgentBackendSetupStatus.h"
#include "AgentModelsDiscovery.h"
#include "shared/AgentMessages.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace tovan {

class AgentBackends;

struct HealthStateOptions {
    // An update downloads software; it may take long.
    std::chrono::milliseconds updateTimeLimit { 600000 };
    // For the model lists sent after a successful update.
    AgentModelsDiscovery::Options discovery;
};

// What the health view shows: the numbers of sessions, whether the two agent programs
// are set up (found, with a key, logged in), where the host looked for a program it did
// not find, and the state of an update of either program started from that view, which
// it also runs. An update that succeeds is followed by fresh model lists for the phones.
// Main thread.
class HealthState : public QObject {
    Q_OBJECT
    Q_PROPERTY(int agentSessionCount READ agentSessionCount WRITE setAgentSessionCount NOTIFY agentSessionCountChanged)
    Q_PROPERTY(int terminalSessionCount READ terminalSessionCount WRITE setTerminalSessionCount NOTIFY
                   terminalSessionCountChanged)
public:
    using Options = HealthStateOptions;
    // Sends model lists to every paired phone, when a server runs.
    using Broadcast = std::function<void(const AgentModelsResponse&)>;

    // Looks at the programs of `backends` at once; `backends` outlives this.
    explicit HealthState(AgentBackends& backends, Options options = {}, QObject* parent = nullptr);

    int agentSessionCount() const { return m_agentSessionCount; }
    int terminalSessionCount() const { return m_terminalSessionCount; }
    void setAgentSessionCount(int count);
    void setTerminalSessionCount(int count);

    // Each agent program's state.
    AgentBackendSetupStatus setup(AgentBackendType program) const { return state(program).setup; }
    // The folders searched, in order, while the program is not found.
    QStringList placesLooked(AgentBackendType program) const { return state(program).placesLooked; }
    bool updateInProgress(AgentBackendType program) const { return state(program).updateInProgress; }
    // Empty when there is none.
    QString updateMessage(AgentBackendType program) const { return state(program).updateMessage.value_or(QString()); }

    // Looks again whether the programs are installed and set up: at once where the files
    // tell, then once the login shell was asked again, the "agent" programs recognised
    // and `claude` asked whether it is logged in.
    void refreshAgentSetup();

    // Runs `cursor-agent update` / `claude update` unless one of the same program runs
    // already. Returns at once; the outcome ends up in the update message.
    void runUpdate(AgentBackendType program, Broadcast broadcastTo);

Q_SIGNALS:
    void agentSessionCountChanged(int count);
    void terminalSessionCountChanged(int count);
    void setupChanged(tovan::AgentBackendType program);
    void updateInProgressChanged(tovan::AgentBackendType program, bool inProgress);
    void updateMessageChanged(tovan::AgentBackendType program);

private:
    struct ProgramState {
        AgentBackendSetupStatus setup;
        bool updateInProgress = false;
        std::optional<QString> updateMessage;
        QStringList placesLooked;
    };

    ProgramState& state(AgentBackendType program) { return program == AgentBackendType::cursor ? m_cursor : m_claude; }
    const ProgramState& state(AgentBackendType program) const
    {
        return program == AgentBackendType::cursor ? m_cursor : m_claude;
    }
    // The setup as the files tell it; the login state stays while the program does.
    void readSetup();
    void checkLogin();
    void setSetup(AgentBackendType program, const AgentBackendSetupStatus& setup, const QStringList& placesLooked);
    void setUpdateInProgress(AgentBackendType program, bool inProgress);
    void setUpdateMessage(AgentBackendType program, const std::optional<QString>& message);

    AgentBackends& m_backends;
    const Options m_options;
    int m_agentSessionCount = 0;
    int m_terminalSessionCount = 0;
    // Later answers of `claude auth status` replace earlier ones; older ones are dropped.
    int m_loginCheck = 0;
    ProgramState m_cursor { { false, false, std::nullopt }, false, std::nullopt, {} };
    ProgramState m_claude { { false, std::nullopt, std::nullopt }, false, std::nullopt, {} };
};

} // namespace tovan
