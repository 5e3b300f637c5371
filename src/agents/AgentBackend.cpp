#include "AgentBackend.h"

namespace tovan {

std::optional<AgentEventPayload> AgentBackend::parseEvent(QByteArrayView line) const
{
    auto events = parseEvents(line);
    if (events.empty())
        return std::nullopt;
    return std::move(events.front());
}

} // namespace tovan
