#pragma once

#include "shared/AgentMessages.h"

#include <QByteArrayView>

#include <vector>

// Turns the lines of `cursor-agent --output-format stream-json --stream-partial-output`
// into agent events.
namespace tovan::CursorStreamReader {

std::vector<AgentEventPayload> parseEvents(QByteArrayView line);

} // namespace tovan::CursorStreamReader
