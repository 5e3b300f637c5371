#pragma once

#include "AgentBackendSetupStatus.h"
#include "AgentHostEnvironment.h"
#include "AgentModelsDiscovery.h"
#include "shared/AgentMessages.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tovan {

struct HealthStateOptions {
    // An update downloads software; it may take long.
    std::chrono::milliseconds updateTimeLimit { 600000 };
    // For the model lists sent after a successful update.
    AgentModelsDiscovery::Options discovery;
};

// What the health view shows: the numbers of sessions, whether the two agent programs
// are set up, and the state of an update of either program started from that view, which
// it also runs. An update that succeeds is followed by fresh model lists for the phones.
// Main thread.
class HealthState : public QObject {
    Q_OBJECT
    Q_PROPERTY(int agentSessionCount READ agentSessionCount WRITE setAgentSessionCount NOTIFY agentSessionCountChanged)
    Q_PROPERTY(int terminalSessionCount READ terminalSessionCount WRITE setTerminalSessionCount NOTIFY
                   terminalSessionCountChanged)
    Q_PROPERTY(tovan::AgentBackendSetupStatus cursorSetup READ cursorSetup NOTIFY cursorSetupChanged)
    Q_PROPERTY(tovan::AgentBackendSetupStatus claudeSetup READ claudeSetup NOTIFY claudeSetupChanged)
    Q_PROPERTY(bool cursorUpdateInProgress READ cursorUpdateInProgress NOTIFY cursorUpdateInProgressChanged)
    Q_PROPERTY(bool claudeUpdateInProgress READ claudeUpdateInProgress NOTIFY claudeUpdateInProgressChanged)
    // Empty when there is none.
    Q_PROPERTY(QString cursorUpdateMessage READ cursorUpdateMessageText NOTIFY cursorUpdateMessageChanged)
    Q_PROPERTY(QString claudeUpdateMessage READ claudeUpdateMessageText NOTIFY claudeUpdateMessageChanged)

public:
    using Options = HealthStateOptions;
    // Sends model lists to every paired phone, when a server runs.
    using Broadcast = std::function<void(const AgentModelsResponse&)>;

    // Looks at the programs of `host` at once.
    explicit HealthState(AgentHostEnvironment host, Options options = {}, QObject* parent = nullptr);

    int agentSessionCount() const { return m_agentSessionCount; }
    int terminalSessionCount() const { return m_terminalSessionCount; }
    void setAgentSessionCount(int count);
    void setTerminalSessionCount(int count);

    AgentBackendSetupStatus cursorSetup() const { return m_cursor.setup; }
    AgentBackendSetupStatus claudeSetup() const { return m_claude.setup; }
    bool cursorUpdateInProgress() const { return m_cursor.updateInProgress; }
    bool claudeUpdateInProgress() const { return m_claude.updateInProgress; }
    std::optional<QString> cursorUpdateMessage() const { return m_cursor.updateMessage; }
    std::optional<QString> claudeUpdateMessage() const { return m_claude.updateMessage; }
    QString cursorUpdateMessageText() const { return m_cursor.updateMessage.value_or(QString()); }
    QString claudeUpdateMessageText() const { return m_claude.updateMessage.value_or(QString()); }

    // Looks again whether the programs are installed and set up.
    void refreshAgentSetup();

    // Runs `cursor-agent update` / `claude update` unless one of the same program runs
    // already. Returns at once; the outcome ends up in the update message.
    void runCursorCLIUpdate(Broadcast broadcastTo);
    void runClaudeCLIUpdate(Broadcast broadcastTo);

signals:
    void agentSessionCountChanged(int count);
    void terminalSessionCountChanged(int count);
    void cursorSetupChanged();
    void claudeSetupChanged();
    void cursorUpdateInProgressChanged(bool inProgress);
    void claudeUpdateInProgressChanged(bool inProgress);
    void cursorUpdateMessageChanged();
    void claudeUpdateMessageChanged();

private:
    enum class Program { cursor, claude };

    struct ProgramState {
        AgentBackendSetupStatus setup;
        bool updateInProgress = false;
        std::optional<QString> updateMessage;
    };

    ProgramState& state(Program program) { return program == Program::cursor ? m_cursor : m_claude; }
    void runUpdate(Program program, Broadcast broadcastTo);
    void setSetup(Program program, const AgentBackendSetupStatus& setup);
    void setUpdateInProgress(Program program, bool inProgress);
    void setUpdateMessage(Program program, const std::optional<QString>& message);

    const AgentHostEnvironment m_host;
    const Options m_options;
    int m_agentSessionCount = 0;
    int m_terminalSessionCount = 0;
    ProgramState m_cursor { { false, false }, false, std::nullopt };
    ProgramState m_claude { { false, std::nullopt }, false, std::nullopt };
};

} // namespace tovan
