/*
 * Turns the JSON lines that cursor-agent prints into agent events. eventsOf picks the path by the
 * line's "type": assistant text and thinking, the start or end of a tool call, the final result or
 * error, or the opening of a session. Tool calls are recognised by the key that holds their data,
 * and that key also selects the summary and the arguments to keep. parseEvents does this for a
 * single line without state, while CursorRunReader::read does the same and also remembers the
 * session id and how the run ended.
 */
#include "CursorStreamReader.h"

#include "AgentStreamRules.h"

#include <QStringList>

#include <array>
#include <initializer_list>

using namespace Qt::StringLiterals;

namespace tovan::CursorStreamReader {

using namespace AgentStreamRules;

namespace {

// A tool call line names its tool by the single key of its "tool_call" map.
struct ToolKind {
    std::string_view key;
    AgentToolType toolType;
};

// The keys are compared again by name in startedSummary and successSummary. A key added here
// without a branch there gets the task list summary when it starts and "Completed" when it ends.
constexpr std::array kToolKinds {
    ToolKind { "shellToolCall", AgentToolType::shell },
    ToolKind { "readToolCall", AgentToolType::read },
    ToolKind { "editToolCall", AgentToolType::edit },
    ToolKind { "grepToolCall", AgentToolType::grep },
    ToolKind { "lsToolCall", AgentToolType::ls },
    ToolKind { "globToolCall", AgentToolType::glob },
    ToolKind { "writeToolCall", AgentToolType::write },
    ToolKind { "deleteToolCall", AgentToolType::delete_ },
    ToolKind { "taskToolCall", AgentToolType::task },
    ToolKind { "webSearchToolCall", AgentToolType::webSearch },
    ToolKind { "createPlanToolCall", AgentToolType::plan },
    ToolKind { "browserToolCall", AgentToolType::browser },
    ToolKind { "generateImageToolCall", AgentToolType::unknown },
    ToolKind { "imageGenerationToolCall", AgentToolType::unknown },
    ToolKind { "askQuestionToolCall", AgentToolType::unknown },
    ToolKind { "todoToolCall", AgentToolType::todo },
    ToolKind { "updateTodosToolCall", AgentToolType::todo },
    ToolKind { "semSearchToolCall", AgentToolType::grep },
};

constexpr std::string_view kFunctionKey = "function";

struct MatchedKind {
    std::string_view key; // empty: none of the known kinds
    AgentToolType toolType = AgentToolType::unknown;
    const boost::json::object* value = nullptr;
};

// The table is searched in its own order, not in the order of the line. The "function" form is
// tried last and counts only with a "name". The returned value points into `toolCall`, so it must
// not outlive the parsed line.
MatchedKind matchKind(const boost::json::object& toolCall)
{
    for (const auto& kind : kToolKinds)
        if (const auto* value = objectAt(toolCall, kind.key))
            return { kind.key, kind.toolType, value };
    if (const auto* function = objectAt(toolCall, kFunctionKey); function && stringAt(*function, "name"))
        return { kFunctionKey, AgentToolType::unknown, function };
    return {};
}

// The order of `keys` is the order of preference, for arguments that come under several spellings.
// When none is there the result is empty, which callers such as detailSummary replace with a fixed
// text.
QString firstString(const boost::json::object& object, std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        if (auto text = stringAt(object, key))
            return *text;
    return {};
}

QString stringOrEmpty(const boost::json::object& object, std::string_view key)
{
    return stringAt(object, key).value_or(QString());
}

// "Prefix: detail" from the first string of `keys`, trimmed and cut to 80, or `fallback`;
// the whole cut to 120.
QString detailSummary(const QString& prefix, const boost::json::object& args,
                      std::initializer_list<std::string_view> keys, const QString& fallback)
{
    QString detail = truncated(firstString(args, keys).trimmed(), 80);
    if (detail.isEmpty())
        detail = fallback;
    return truncated(prefix + detail, 120);
}

// The searched text is cut to 40 on its own, so a long pattern cannot push the place out of the
// summary. A search without a path is shown as one in ".".
QString searchSummary(const QString& searched, const boost::json::object& args)
{
    return u"Searching for \""_s + truncated(searched, 40) + u"\" in "_s
        + fileName(stringAt(args, "path").value_or(u"."_s));
}

// Expects a key from kToolKinds: startedCall deals with unknown and "function" calls before it
// gets here. The branches end in the task list summary, so that one needs no test of its own.
QString startedSummary(std::string_view key, const boost::json::object& args)
{
    const QString path = stringOrEmpty(args, "path");
    // The limit of 120 is applied to the whole text, so the nine characters of "Running: " take
    // their share of it.
    if (key == "shellToolCall")
        return truncated(u"Running: "_s + stringOrEmpty(args, "command"), 120);
    if (key == "readToolCall")
        return u"Reading "_s + fileName(path);
    if (key == "editToolCall")
        return u"Editing "_s + fileName(path);
    if (key == "writeToolCall")
        return u"Writing "_s + fileName(path);
    if (key == "deleteToolCall")
        return u"Deleting "_s + fileName(path);
    if (key == "grepToolCall")
        return searchSummary(stringOrEmpty(args, "pattern"), args);
    if (key == "semSearchToolCall")
        return searchSummary(firstString(args, { "query", "pattern" }), args);
    if (key == "lsToolCall")
        return u"Listing "_s + fileName(stringAt(args, "path").value_or(u"."_s));
    if (key == "globToolCall")
        return u"Finding files: "_s + stringOrEmpty(args, "globPattern");
    if (key == "taskToolCall")
        return subagentSummary(firstString(args, { "description", "task" }),
                               firstString(args, { "subagent_type", "subagentType" }));
    if (key == "webSearchToolCall") {
        QString detail = firstString(args, { "search_term", "query", "searchTerm" }).trimmed();
        if (detail.isEmpty())
            detail = u"Web search"_s;
        return truncated(u"Searching: "_s + detail, 120);
    }
    if (key == "createPlanToolCall") {
        QString name = stringOrEmpty(args, "name").trimmed();
        if (name.isEmpty())
            name = u"Plan"_s;
        return truncated(u"Plan: "_s + name, 120);
    }
    if (key == "browserToolCall") {
        QString detail;
        // The address says more than the action, so it wins when both are given. An action "click"
        // without an address gives "Browser: click".
        if (const QString url = stringOrEmpty(args, "url"); !url.isEmpty())
            detail = truncated(url, 80);
        else if (const QString action = stringOrEmpty(args, "action"); !action.isEmpty())
            detail = action;
        else
            detail = u"Browser"_s;
        return truncated(u"Browser: "_s + detail, 120);
    }
    if (key == "generateImageToolCall" || key == "imageGenerationToolCall")
        return detailSummary(u"Generate image: "_s, args, { "prompt", "description" }, u"Image"_s);
    if (key == "askQuestionToolCall")
        return detailSummary(u"Question: "_s, args, { "question", "title" }, u"Ask question"_s);
    // todoToolCall, updateTodosToolCall
    return taskListSummary(args);
}

void replaceLongValues(std::map<QString, QString>& arguments, const boost::json::object& args,
                       std::initializer_list<std::string_view> keys)
{
    for (const auto key : keys)
        if (const auto* value = args.if_contains(key))
            arguments[QString::fromLatin1(key.data(), qsizetype(key.size()))] = longValue(*value);
}

// The kind decides how much is kept: an unknown tool gives a summary alone, a "function" call its
// arguments as one text, and a known tool its flattened arguments, with longer texts for tasks,
// plans and task lists.
ToolCallInfo startedCall(QString id, const boost::json::object& toolCall)
{
    ToolCallInfo info;
    info.id = std::move(id);
    const MatchedKind kind = matchKind(toolCall);
    info.toolType = kind.toolType;

    if (kind.key.empty()) {
        // The first key serves as the name, so a call under "fooToolCall" is shown as "Tool:
        // fooToolCall". The test for an empty map is needed because begin() has no member to read
        // there.
        info.summary = u"Tool: "_s + (toolCall.empty() ? u"unknown"_s : toQString(toolCall.begin()->key()));
        return info;
    }
    if (kind.key == kFunctionKey) {
        info.summary = u"Tool: "_s + stringOrEmpty(*kind.value, "name");
        // The arguments arrive here as one string, not as a map, so they are stored under a single
        // entry and not flattened.
        if (const auto arguments = stringAt(*kind.value, "arguments"))
            info.arguments[u"arguments"_s] = truncated(*arguments, 4000, Mark::none);
        return info;
    }

    static const boost::json::object noArgs;
    // A known tool without "args" is still reported: the empty map makes the summary use its
    // fallback texts.
    const boost::json::object* args = objectAt(*kind.value, "args");
    if (!args)
        args = &noArgs;
    info.summary = startedSummary(kind.key, *args);
    info.arguments = flattenArguments(*args);
    if (kind.key == "taskToolCall") {
        // Set after flattening, so that this text, cut at 8000, replaces whatever flattenArguments
        // stored for the prompt.
        if (const QString prompt = stringOrEmpty(*args, "prompt"); !prompt.isEmpty())
            info.arguments[u"prompt"_s] = truncated(prompt, 8000, Mark::none);
        if (const QString model = stringOrEmpty(*args, "model"); !model.isEmpty())
            info.arguments[u"model"_s] = truncated(model, 200, Mark::none);
    } else if (kind.key == "createPlanToolCall") {
        replaceLongValues(info.arguments, *args, { "overview", "plan", "todos" });
    } else if (kind.key == "todoToolCall" || kind.key == "updateTodosToolCall") {
        replaceLongValues(info.arguments, *args, { "todos" });
    }
    return info;
}

// Texts are joined in the fixed order of the keys with a blank line between them: stdout "ok" and
// stderr "warn" give "ok", an empty line, then "warn". The "content" of the result itself is read
// only when `success` holds no text, so it cannot repeat one. No text at all gives nothing rather
// than an empty output.
std::optional<QString> successOutput(const boost::json::object& result, const boost::json::object& success)
{
    QStringList texts;
    for (const auto key : { "stdout", "stderr", "output", "content", "text", "fileContent" })
        if (const QString text = stringOrEmpty(success, key); !text.isEmpty())
            texts << text;
    if (texts.isEmpty())
        if (const QString content = stringOrEmpty(result, "content"); !content.isEmpty())
            texts << content;
    const QString joined = texts.join(u"\n\n"_s);
    if (joined.isEmpty())
        return std::nullopt;
    return truncated(joined, 16384);
}

QString successSummary(std::string_view key, const boost::json::object& success)
{
    // A count that is missing is shown as 0, so a read without "totalLines" ends as "Read 0
    // lines".
    const auto count = [&](std::string_view field) { return QString::number(integerAt(success, field).value_or(0)); };
    if (key == "readToolCall")
        return u"Read "_s + count("totalLines") + u" lines"_s;
    if (key == "editToolCall")
        return u"Edit applied"_s;
    if (key == "grepToolCall" || key == "webSearchToolCall")
        return u"Search complete"_s;
    if (key == "lsToolCall")
        return u"Listed directory"_s;
    if (key == "globToolCall")
        return u"Found "_s + count("totalFiles") + u" files"_s;
    if (key == "writeToolCall")
        return u"Wrote "_s + count("linesCreated") + u" lines"_s;
    if (key == "deleteToolCall")
        return u"Deleted"_s;
    if (key == "taskToolCall") {
        // "message" is looked at only when there is no "summary", and the fixed text when there is
        // neither.
        auto text = stringAt(success, "summary");
        if (!text)
            text = stringAt(success, "message");
        return truncated(text.value_or(u"Subagent finished"_s), 100);
    }
    if (key == "todoToolCall" || key == "updateTodosToolCall")
        return u"Tasks updated"_s;
    if (key == "createPlanToolCall")
        return u"Plan saved"_s;
    if (key == "browserToolCall")
        return u"Browser step done"_s;
    if (key == "generateImageToolCall" || key == "imageGenerationToolCall")
        return u"Image generated"_s;
    if (key == "askQuestionToolCall")
        return u"Question sent"_s;
    return u"Completed"_s;
}

// Finds the result by shape, as the first member that holds a "result" object, and not through
// kToolKinds. A tool unknown to the table therefore ends with its real outcome too, and `key`
// matters just for the wording.
ToolCallResult completedCall(QString id, const boost::json::object& toolCall)
{
    ToolCallResult outcome;
    outcome.id = std::move(id);
    const boost::json::object* result = nullptr;
    std::string_view key;
    for (const auto& member : toolCall) {
        const auto* kindValue = member.value().if_object();
        if (kindValue && (result = objectAt(*kindValue, "result"))) {
            key = member.key();
            break;
        }
    }
    // A completed line without a result still has to end the call, and nothing in it speaks of a
    // failure, so it counts as a success.
    if (!result) {
        outcome.success = true;
        outcome.summary = u"Completed"_s;
        return outcome;
    }
    if (const auto* success = objectAt(*result, "success")) {
        outcome.output = successOutput(*result, *success);
        if (key == "shellToolCall") {
            // A shell command that ran is reported under "success" whatever it returned, so the
            // exit code decides. Code 2 gives a failed call with "Exit code 2" and keeps its
            // output; a missing code is read as 0.
            const std::int64_t exitCode = integerAt(*success, "exitCode").value_or(0);
            outcome.success = exitCode == 0;
            outcome.summary = u"Exit code "_s + QString::number(exitCode);
        } else {
            outcome.success = true;
            outcome.summary = successSummary(key, *success);
        }
        return outcome;
    }
    outcome.success = false;
    // A refusal is told apart from other failures so that its reason can be shown; without a
    // reason the summary is "Rejected".
    if (const auto* rejected = objectAt(*result, "rejected")) {
        outcome.summary = stringAt(*rejected, "reason").value_or(u"Rejected"_s);
        return outcome;
    }
    outcome.summary = u"Failed"_s;
    return outcome;
}

// The start and the end of a call are tied together by this id, so both go through the same order
// of places: the line, the tool call, then the objects inside it. Changing the order for one of
// them would break the pair. A fresh id is the last resort.
QString callIdentifier(const boost::json::object& line, const boost::json::object& toolCall)
{
    if (auto id = stringAt(line, "call_id"))
        return *id;
    if (auto id = stringAt(toolCall, "id"))
        return *id;
    for (const auto& member : toolCall)
        if (const auto* kindValue = member.value().if_object())
            for (const auto key : { "id", "callId" })
                if (auto id = stringAt(*kindValue, key))
                    return *id;
    return freshIdentifier();
}

std::vector<AgentEventPayload> toolCallEvents(const boost::json::object& line)
{
    const auto subtype = stringAt(line, "subtype");
    const auto* toolCall = objectAt(line, "tool_call");
    // Both parts are needed: the subtype tells start from end and the map tells the tool. Other
    // subtypes give no event.
    if (!toolCall || !subtype)
        return {};
    if (*subtype == u"started"_s)
        return { startedCall(callIdentifier(line, *toolCall), *toolCall) };
    if (*subtype == u"completed"_s)
        return { completedCall(callIdentifier(line, *toolCall), *toolCall) };
    return {};
}

// Thinking gives one event per item, as it is met. The text of all items is gathered and sent as a
// single event at the end, so within a line thinking comes before text even when the items are
// mixed.
std::vector<AgentEventPayload> assistantEvents(const boost::json::object& line)
{
    std::vector<AgentEventPayload> events;
    const auto* message = objectAt(line, "message");
    const auto* content = message ? objectArrayAt(*message, "content") : nullptr;
    if (!content)
        return events;
    QString text;
    for (const auto& element : *content) {
        // get_object does not check the kind of the value, so this relies on objectArrayAt letting
        // through arrays of objects alone.
        const auto& item = element.get_object();
        if (stringAt(item, "type") == u"thinking"_s) {
            if (const QString thinking = stringOrEmpty(item, "thinking"); !thinking.isEmpty()) {
                events.emplace_back(ThinkingPayload { thinking, true });
                continue;
            }
        }
        if (auto piece = stringAt(item, "text"))
            text += *piece;
        else if (auto delta = stringAt(item, "delta"))
            text += *delta;
    }
    if (!text.isEmpty()) {
        // The pairs must go first. With the single "\r" replaced first, "a\r\nb" would become "a",
        // an empty line and "b".
        text.replace(u"\r\n"_s, u"\n"_s);
        text.replace(u'\r', u'\n');
        events.emplace_back(AssistantTextPayload { text, true });
    }
    return events;
}

// The events of one line, read as a JSON object.
std::vector<AgentEventPayload> eventsOf(const boost::json::object& line)
{
    // A line without a "type" gives no events, and so does a type not handled below, which lets
    // the program print new kinds of lines without disturbing a run.
    const auto type = stringAt(line, "type");
    if (!type)
        return {};
    if (*type == u"assistant"_s)
        return assistantEvents(line);
    if (*type == u"tool_call"_s)
        return toolCallEvents(line);
    if (*type == u"result"_s) {
        // The program reports a failed run in its result line too.
        const auto* isError = line.if_contains("is_error");
        // Only a JSON true marks a failure; the kind is checked first because get_bool does not
        // check it. The failure then takes the place of the session result, so one line never
        // gives both.
        if (isError && isError->is_bool() && isError->get_bool()) {
            QString message = stringAt(line, "result").value_or(QString()).trimmed();
            // A failure without text still needs a message: the subtype "timeout" gives "The agent
            // failed (timeout)", and no subtype gives "The agent failed (unknown)".
            if (message.isEmpty())
                message = u"The agent failed ("_s + stringAt(line, "subtype").value_or(u"unknown"_s) + u')';
            return { ErrorPayload { message } };
        }
        return { resultEvent(line) };
    }
    // Only "init" opens a session.
    if (*type == u"system"_s && stringAt(line, "subtype").value_or(u"init"_s) == u"init"_s)
        return { systemEvent(line) };
    // System lines with another subtype than "init" end here without events. One with no subtype
    // was taken for an "init" above.
    return {};
}

} // namespace

// A line that is not a JSON object gives an empty list, not an error, so stray output does not
// stop the caller.
std::vector<AgentEventPayload> parseEvents(QByteArrayView lineText)
{
    const auto line = parseObject(lineText);
    return line ? eventsOf(*line) : std::vector<AgentEventPayload> {};
}

} // namespace tovan::CursorStreamReader

namespace tovan {

std::vector<AgentEventPayload> CursorRunReader::read(QByteArrayView lineText)
{
    const auto line = AgentStreamRules::parseObject(lineText);
    if (!line)
        return {};
    // Taken from any line that carries one, also from lines that give no events. A later id
    // replaces an earlier one, and a line without an id leaves it alone.
    if (auto id = AgentStreamRules::stringAt(*line, "session_id"))
        m_sessionId = std::move(id);
    auto events = CursorStreamReader::eventsOf(*line);
    // The flags follow from the events and are not read from the line again, so they agree with
    // what the caller receives. A failed result gives an error event, so it sets m_failed and
    // leaves m_sawResult as it was. Neither flag is cleared here, which is why a reader serves one
    // run.
    for (const AgentEventPayload& event : events) {
        if (event.eventType() == AgentEventType::sessionResult)
            m_sawResult = true;
        else if (event.eventType() == AgentEventType::error)
            m_failed = true;
    }
    return events;
}

} // namespace tovan
