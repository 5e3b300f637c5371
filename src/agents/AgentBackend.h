#pragma once

#include "AgentBackendSetupStatus.h"
#include "AgentCommand.h"
#include "shared/AgentMessages.h"

#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace tovan {

// One coding-agent program: where it lives, how to start it, and how to read the lines it
// prints. Implementations are immutable values, safe to use from any thread.
class AgentBackend {
public:
    virtual ~AgentBackend() = default;

    virtual AgentBackendType backendId() const = 0;
    virtual AgentBackendSetupStatus setupStatus() const = 0;

    // `continueSessionId`: the program's own session identifier from an earlier run, whose
    // conversation this run continues.
    virtual AgentCommand buildCommand(const QString& prompt, const std::optional<QString>& workingDirectory,
                                      AgentExecutionMode mode, const std::optional<QString>& continueSessionId,
                                      const std::optional<AgentModel>& model) const = 0;

    // The events of one output line (UTF-8, without its line feed); one line may hold several.
    virtual std::vector<AgentEventPayload> parseEvents(QByteArrayView line) const = 0;
    // The program's own session identifier, when this line carries one.
    virtual std::optional<QString> extractSessionId(QByteArrayView line) const = 0;

    std::optional<AgentEventPayload> parseEvent(QByteArrayView line) const;
};

} // namespace tovan
