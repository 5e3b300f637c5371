#pragma once

#include "AgentBackend.h"
#include "AgentHostEnvironment.h"

namespace tovan {

// The `claude` program (Claude Code).
class ClaudeCodeBackend final : public AgentBackend {
public:
    explicit ClaudeCodeBackend(AgentHostEnvironment host);

    AgentBackendType backendId() const override { return AgentBackendType::claude; }
    AgentBackendSetupStatus setupStatus() const override;
    AgentCommand buildCommand(const QString& prompt, const std::optional<QString>& workingDirectory,
                              AgentExecutionMode mode, const std::optional<QString>& continueSessionId,
                              const std::optional<AgentModel>& model) const override;
    std::vector<AgentEventPayload> parseEvents(QByteArrayView line) const override;
    std::optional<QString> extractSessionId(QByteArrayView line) const override;
    std::unique_ptr<AgentStreamReader> newStreamReader() const override;

    // The first installed location, or the bare name "claude" when there is none.
    QString resolvedExecutablePath() const;
    // The folders searched, in order.
    QStringList placesLooked() const;
    AgentCommand buildVersionCommand() const;
    AgentCommand buildUpdateCommand() const;
    // Asks whether the program has a login or a key it may use (the program's own answer).
    AgentCommand buildLoginStatusCommand() const;

    // What `claude auth status` printed: whether it is logged in; nothing when it does not
    // say (an older program without that command, say).
    static std::optional<bool> loggedIn(const QString& loginStatusOutput);

    // The program's "--model" value for a model name ("Sonnet (1M context)" -> "sonnet[1m]").
    static QString modelArgument(const QString& trimmedName);

private:
    QStringList candidateFolders() const;
    // A command of the program at `executable`, in the environment it runs in.
    AgentCommand command(const QString& executable, QStringList arguments) const;

    AgentHostEnvironment m_host;
};

} // namespace tovan
