#pragma once

#include "AgentBackendSetupStatus.h"
#include "AgentCommand.h"
#include "shared/AgentMessages.h"

#include <QByteArrayView>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace tovan {

// Reads the output of one run of a program, line by line. Some lines mean something only
// with those before them (a streamed answer and the complete one that repeats it, the
// first of several "init" lines), so one reader serves one run.
class AgentStreamReader {
public:
    virtual ~AgentStreamReader() = default;

    // The events of one output line (UTF-8, without its line feed).
    virtual std::vector<AgentEventPayload> read(QByteArrayView line) = 0;
    // The events still owed once the output has ended (tool calls that never finished).
    virtual std::vector<AgentEventPayload> finish() { return {}; }

    // The program reported the run's outcome (its "result" line).
    virtual bool sawResult() const = 0;
    // The program reported the run as failed; an error event told why.
    virtual bool reportedFailure() const = 0;
    // The program's own session identifier, as the latest line read that named one gave
    // it (taken from the line as read for its events, not from a second parse).
    virtual std::optional<QString> sessionId() const = 0;
};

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

    // A reader for one run. Default: every line read on its own by parseEvents, and
    // once more by extractSessionId (a backend that reads many lines gives its own).
    virtual std::unique_ptr<AgentStreamReader> newStreamReader() const;

    std::optional<AgentEventPayload> parseEvent(QByteArrayView line) const;
};

} // namespace tovan
