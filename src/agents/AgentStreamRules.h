#pragma once

#include "shared/AgentMessages.h"

#include <QByteArrayView>
#include <QString>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>

// Reading rules both agent programs' stream-JSON output shares: looking values up by
// kind, cutting texts to a number of user-perceived characters, flattening tool inputs,
// the task-list summary, and the "result" and "system" lines.
namespace tovan::AgentStreamRules {

// The line as a JSON object, or nothing when it is not one.
std::optional<boost::json::object> parseObject(QByteArrayView line);

// The "session_id" string of a line that is a JSON object.
std::optional<QString> extractSessionId(QByteArrayView line);

// Typed look-ups: a value of another type counts as missing.
std::optional<QString> stringAt(const boost::json::object& object, std::string_view key);
const boost::json::object* objectAt(const boost::json::object& object, std::string_view key);
std::optional<std::int64_t> integerAt(const boost::json::object& object, std::string_view key);
// An array whose elements are all objects; anything else counts as missing.
const boost::json::array* objectArrayAt(const boost::json::object& object, std::string_view key);

QString toQString(boost::json::string_view text);

enum class Mark { ellipsis, none };

// The first `limit` grapheme clusters of `text`, followed by "…" when something was cut
// (unless `mark` is none).
QString truncated(const QString& text, qsizetype limit, Mark mark = Mark::ellipsis);

// Compact JSON of any value, bare values included.
QString compactJson(const boost::json::value& value);

// The last component of a path ("/a/b.txt" -> "b.txt", "/a/b/" -> "b").
QString fileName(const QString& path);

// A fresh identifier for a tool call the program did not name.
QString freshIdentifier();

// Tool input as text arguments: strings cut to 200, numbers as decimal text, booleans
// as "1" or "0", anything else as JSON cut to 200.
std::map<QString, QString> flattenArguments(const boost::json::object& input);

// A listed argument that the phone shows in full: a string cut to 12000 without mark,
// anything else as JSON cut to 12000.
QString longValue(const boost::json::value& value);

// "4 tasks · 2 done · 1 in progress · 1 pending" from an input with "todos".
QString taskListSummary(const boost::json::object& input);

// "Subagent (kind): description", cut to 120.
QString subagentSummary(const QString& description, const QString& kind);

// The one event of a "result" line and of a "system" line.
AgentEventPayload resultEvent(const boost::json::object& line);
AgentEventPayload systemEvent(const boost::json::object& line);

} // namespace tovan::AgentStreamRules
