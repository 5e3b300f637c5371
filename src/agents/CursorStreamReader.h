#pragma once

#include "AgentBackend.h"
#include "shared/AgentMessages.h"

#include <QByteArrayView>

#include <optional>
#include <vector>

// Turns the lines of `cursor-agent --output-format stream-json --stream-partial-output`
// into agent events.
namespace tovan {
namespace CursorStreamReader {

std::vector<AgentEventPayload> parseEvents(QByteArrayView line);

} // namespace CursorStreamReader

// One run's lines, each parsed once for its events and the session identifier it names.
class CursorRunReader final : public AgentStreamReader {
public:
    std::vector<AgentEventPayload> read(QByteArrayView line) override;
    bool sawResult() const override { return m_sawResult; }
    bool reportedFailure() const override { return m_failed; }
    std::optional<QString> sessionId() const override { return m_sessionId; }

private:
    std::optional<QString> m_sessionId;
    bool m_sawResult = false;
    bool m_failed = false;
};

} // namespace tovan
