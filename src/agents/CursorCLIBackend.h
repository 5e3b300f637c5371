#pragma once

#include "AgentBackend.h"
#include "AgentHostEnvironment.h"

#include <map>
#include <memory>
#include <mutex>

namespace tovan {

// A cursor-agent installation that ships its own node runtime beside its script.
struct CursorInstallation {
    QString nodePath;
    QString indexJsPath;

    bool operator==(const CursorInstallation&) const = default;
};

// The `cursor-agent` program (Cursor Agent CLI).
class CursorCLIBackend final : public AgentBackend {
public:
    explicit CursorCLIBackend(AgentHostEnvironment host);

    AgentBackendType backendId() const override { return AgentBackendType::cursor; }
    AgentBackendSetupStatus setupStatus() const override;
    AgentCommand buildCommand(const QString& prompt, const std::optional<QString>& workingDirectory,
                              AgentExecutionMode mode, const std::optional<QString>& continueSessionId,
                              const std::optional<AgentModel>& model) const override;
    std::vector<AgentEventPayload> parseEvents(QByteArrayView line) const override;
    std::optional<QString> extractSessionId(QByteArrayView line) const override;

    std::optional<CursorInstallation> probeInstallation() const;
    // The bundled node when the probe finds one, else the first installed program, else
    // the bare name "cursor-agent".
    QString resolvedExecutablePath() const;
    // CURSOR_API_KEY, else the first readable, non-empty key file in the home folder.
    std::optional<QString> apiKey() const;

    AgentCommand buildVersionCommand() const;
    AgentCommand buildUpdateCommand() const;
    AgentCommand buildListModelsCommand() const;

private:
    // Executable, leading arguments and environment shared by every command.
    AgentCommand commandShape() const;
    QString resolvedExecutablePath(const std::optional<CursorInstallation>& installation) const;
    // Whether the program at `path` is cursor's: always for "cursor-agent"; for the newer
    // name "agent" only when its folder or its own words say so.
    bool isCursorsProgram(const QString& path) const;

    struct IdentityCache {
        std::mutex mutex;
        std::map<QString, bool> answers;
    };

    AgentHostEnvironment m_host;
    // Shared by copies: what each "agent" program said it is.
    std::shared_ptr<IdentityCache> m_identities;
};

} // namespace tovan
