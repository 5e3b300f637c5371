#pragma once

#include "AgentBackend.h"
#include "shared/AgentMessages.h"

#include <QByteArrayView>
#include <QString>

#include <boost/json/object.hpp>

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace tovan {

// Turns the lines of one run of `claude -p --output-format stream-json --verbose
// --include-partial-messages` into agent events:
// - the answer as it is written (stream_event deltas, as partial pieces), and of the
//   complete "assistant" line that follows only what was not streamed yet;
// - tool calls from "assistant" lines, their ends from the tool results in "user" lines
//   (each end once, also when an "assistant" line carried the same result before);
// - one systemInit, from the first "init" (the program prints one per turn, and many
//   other "system" lines besides);
// - a "result" that reports an error as one error event (the program's own "API Error"
//   text before it is not repeated as an answer), and one sessionResult per run;
// - nothing of a subagent's own lines (those naming a parent tool call): its outcome
//   ends the subagent's tool call, also when it ran in the background.
class ClaudeRunReader final : public AgentStreamReader {
public:
    std::vector<AgentEventPayload> read(QByteArrayView line) override;
    std::vector<AgentEventPayload> finish() override;
    bool sawResult() const override { return m_sawResult; }
    bool reportedFailure() const override { return m_failed; }
    std::optional<QString> sessionId() const override { return m_sessionId; }

private:
    struct StreamedBlock {
        AgentEventType kind;
        QString text;
        bool matched = false;
    };

    void readSystem(const boost::json::object& line, std::vector<AgentEventPayload>& events);
    void readStreamEvent(const boost::json::object& line, std::vector<AgentEventPayload>& events);
    void readAssistant(const boost::json::object& line, std::vector<AgentEventPayload>& events);
    void readUser(const boost::json::object& line, std::vector<AgentEventPayload>& events);
    void readResult(const boost::json::object& line, std::vector<AgentEventPayload>& events);
    void complete(ToolCallResult result, std::vector<AgentEventPayload>& events);
    // The part of a complete text or thinking block that was not streamed.
    std::optional<QString> unstreamedPart(AgentEventType kind, const QString& complete);

    std::optional<QString> m_sessionId;
    bool m_initSent = false;
    bool m_sawResult = false;
    bool m_failed = false;
    // Tool calls started and not yet ended, in order.
    std::vector<QString> m_openTools;
    std::set<QString> m_subagentTools;
    std::set<QString> m_completedTools;
    // The program's own text ("API Error: ..."), shown only if no error result follows.
    std::optional<QString> m_heldSyntheticText;
    QString m_streamedMessageId;
    std::map<std::int64_t, StreamedBlock> m_streamedBlocks;
};

// Reading rules of the claude program's lines, also one line at a time.
namespace ClaudeStreamReader {

// The events of one line read by a fresh run reader.
std::vector<AgentEventPayload> parseEvents(QByteArrayView line);

// The tool type of a claude tool name ("Bash" -> shell); unknown names give unknown.
AgentToolType toolTypeForName(const QString& name);

} // namespace ClaudeStreamReader
} // namespace tovan
