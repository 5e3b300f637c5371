/*
 * Gives a backend whose output lines stand alone a ready run reader: each line goes through the
 * backend's own two parsers, and the reader keeps just the latest session identifier and two flags
 * that stay set once raised.
 */
#include "AgentBackend.h"

namespace tovan {

namespace {

class LineByLineReader final : public AgentStreamReader {
public:
    explicit LineByLineReader(const AgentBackend& backend)
        : m_backend(backend)
    {
    }

    std::vector<AgentEventPayload> read(QByteArrayView line) override
    {
        // A line that names no identifier leaves the earlier one standing.
        if (auto id = m_backend.extractSessionId(line))
            m_sessionId = std::move(id);
        auto events = m_backend.parseEvents(line);
        for (const AgentEventPayload& event : events) {
            if (event.eventType() == AgentEventType::sessionResult)
                m_sawResult = true;
            else if (event.eventType() == AgentEventType::error)
                m_failed = true;
        }
        return events;
    }

    bool sawResult() const override { return m_sawResult; }
    bool reportedFailure() const override { return m_failed; }
    std::optional<QString> sessionId() const override { return m_sessionId; }

private:
    // Held by reference, so the backend must outlive the reader.
    const AgentBackend& m_backend;
    std::optional<QString> m_sessionId;
    bool m_sawResult = false;
    bool m_failed = false;
};

} // namespace

std::unique_ptr<AgentStreamReader> AgentBackend::newStreamReader() const
{
    return std::make_unique<LineByLineReader>(*this);
}

std::optional<AgentEventPayload> AgentBackend::parseEvent(QByteArrayView line) const
{
    auto events = parseEvents(line);
    if (events.empty())
        return std::nullopt;
    // Further events of the same line are dropped.
    return std::move(events.front());
}

} // namespace tovan
