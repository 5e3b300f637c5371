#pragma once

#include "AgentBackend.h"
#include "AgentHostEnvironment.h"

#include <map>
#include <memory>

namespace tovan {

// A cursor-agent installation that ships its own node runtime beside its script.
struct CursorInstallation {
    QString nodePath;
    QString indexJsPath;

    bool operator==(const CursorInstallation&) const = default;
};

// What programs named "agent" said they are: whether cursor's, by file (its path, size
// and modification time), so an answer holds while the file stays the same.
using CursorProgramIdentities = std::map<QString, bool>;

// The `cursor-agent` program (Cursor Agent CLI).
//
// Cursor's installer also links its program as "agent", a name other programs have too.
// An "agent" outside cursor's own folder is taken for cursor's only once `identities` says
// so; nothing here asks the program (that starts it): AgentBackends does, off the loop.
class CursorCLIBackend final : public AgentBackend {
public:
    explicit CursorCLIBackend(AgentHostEnvironment host,
                              std::shared_ptr<const CursorProgramIdentities> identities = {});

    AgentBackendType backendId() const override { return AgentBackendType::cursor; }
    AgentBackendSetupStatus setupStatus() const override;
    AgentCommand buildCommand(const QString& prompt, const std::optional<QString>& workingDirectory,
                              AgentExecutionMode mode, const std::optional<QString>& continueSessionId,
                              const std::optional<AgentModel>& model) const override;
    std::vector<AgentEventPayload> parseEvents(QByteArrayView line) const override;
    std::optional<QString> extractSessionId(QByteArrayView line) const override;
    std::unique_ptr<AgentStreamReader> newStreamReader() const override;

    std::optional<CursorInstallation> probeInstallation() const;
    // The bundled node when the probe finds one, else the first installed program, else
    // the bare name "cursor-agent".
    QString resolvedExecutablePath() const;
    // The folders searched, in order.
    QStringList placesLooked() const;
    // The programs named "agent" whose answer the search needs and `identities` lacks.
    QStringList unrecognisedPrograms() const;
    // The questions that tell whether the program at `path` is cursor's, and what tells it
    // from an answer.
    std::vector<AgentCommand> buildIdentityCommands(const QString& path) const;
    static bool saysItIsCursors(const QString& answer);
    static QString identityKey(const QString& path);
    // CURSOR_API_KEY, else the first readable, non-empty key file in the home folder.
    std::optional<QString> apiKey() const;

    AgentCommand buildVersionCommand() const;
    AgentCommand buildUpdateCommand() const;
    AgentCommand buildListModelsCommand() const;

private:
    // Executable, leading arguments and environment shared by every command.
    AgentCommand commandShape() const;
    QString resolvedExecutablePath(const std::optional<CursorInstallation>& installation) const;
    // The programs of the plain search, in order, and their folders.
    QStringList candidatePaths() const;
    QStringList candidateFolders() const;
    // Whether the program at `path` is cursor's: always for "cursor-agent"; for the newer
    // name "agent" when its folder says so, else what it said of itself; nothing when it
    // has not been asked.
    std::optional<bool> isCursorsProgram(const QString& path) const;

    AgentHostEnvironment m_host;
    std::shared_ptr<const CursorProgramIdentities> m_identities;
};

} // namespace tovan
