#pragma once

#include "shared/AgentMessages.h"

#include <QByteArrayView>
#include <QString>

#include <vector>

// Turns the lines of `claude --output-format stream-json` into agent events.
namespace tovan::ClaudeStreamReader {

std::vector<AgentEventPayload> parseEvents(QByteArrayView line);

// The tool type of a claude tool name ("Bash" -> shell); unknown names give unknown.
AgentToolType toolTypeForName(const QString& name);

} // namespace tovan::ClaudeStreamReader
