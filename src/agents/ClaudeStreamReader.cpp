/*
 * Translates the program's output lines, one JSON object each, into the events the phone shows for
 * a run. ClaudeRunReader::read takes the lines in the order they were printed and hands each to
 * the method for its type, and finish, called after the last line, deals with what is still open.
 * The members carry what one line means for later ones: text already streamed, tool calls without
 * an end, and a synthetic text waiting for the result line. One reader therefore serves one run;
 * parseEvents uses a new one for each line and so knows nothing of earlier lines.
 */
#include "ClaudeStreamReader.h"

#include "AgentStreamRules.h"

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace tovan {

using namespace AgentStreamRules;

namespace ClaudeStreamReader {

// The table's keys are lowercase and the name is lowered before the look-up, so "MultiEdit" finds
// "multiedit" and counts as an edit. A key added with a capital letter would never match.
AgentToolType toolTypeForName(const QString& name)
{
    static const std::map<QString, AgentToolType> table {
        { u"bash"_s, AgentToolType::shell },
        { u"shell"_s, AgentToolType::shell },
        { u"read"_s, AgentToolType::read },
        { u"edit"_s, AgentToolType::edit },
        { u"multiedit"_s, AgentToolType::edit },
        { u"write"_s, AgentToolType::write },
        { u"grep"_s, AgentToolType::grep },
        { u"glob"_s, AgentToolType::glob },
        { u"ls"_s, AgentToolType::ls },
        { u"todoread"_s, AgentToolType::todo },
        { u"todowrite"_s, AgentToolType::todo },
        { u"task"_s, AgentToolType::task },
        // The subagent tool's name today.
        { u"agent"_s, AgentToolType::task },
        { u"web_search"_s, AgentToolType::webSearch },
        { u"websearch"_s, AgentToolType::webSearch },
        { u"browser"_s, AgentToolType::browser },
        { u"mcp_browser"_s, AgentToolType::browser },
        { u"plan"_s, AgentToolType::plan },
    };
    const auto found = table.find(name.toLower());
    return found == table.end() ? AgentToolType::unknown : found->second;
}

namespace {

QString firstString(const boost::json::object& input, std::initializer_list<std::string_view> keys)
{
    // The first key holding a string wins, even an empty one: a "description" of "" keeps "prompt"
    // from being tried.
    for (const auto key : keys)
        if (auto text = stringAt(input, key))
            return *text;
    return {};
}

QString stringOrEmpty(const boost::json::object& input, std::string_view key)
{
    return stringAt(input, key).value_or(QString());
}

QString summary(AgentToolType type, const QString& name, const boost::json::object& input)
{
    const auto path = [&] { return firstString(input, { "file_path", "path" }); };
    switch (type) {
    case AgentToolType::read:
        return u"Reading "_s + fileName(path());
    case AgentToolType::edit:
        return u"Editing "_s + fileName(path());
    case AgentToolType::write:
        return u"Writing "_s + fileName(path());
    case AgentToolType::delete_:
        return u"Deleting "_s + fileName(path());
    case AgentToolType::ls:
        return u"Listing "_s + fileName(stringAt(input, "path").value_or(u"."_s));
    case AgentToolType::grep:
        return u"Searching for \""_s + truncated(stringOrEmpty(input, "pattern"), 40) + u'"';
    case AgentToolType::glob:
        return u"Finding files: "_s + stringOrEmpty(input, "pattern");
    case AgentToolType::shell:
        return u"Running: "_s + truncated(stringOrEmpty(input, "command"), 120);
    case AgentToolType::todo:
        return name.toLower() == u"todoread"_s ? u"Reading task list"_s : taskListSummary(input);
    case AgentToolType::task:
        return subagentSummary(firstString(input, { "description", "prompt" }),
                               firstString(input, { "subagent_type", "subagentType" }));
    case AgentToolType::webSearch: {
        QString detail = firstString(input, { "query", "search_term" }).trimmed();
        if (detail.isEmpty())
            detail = u"Web search"_s;
        return truncated(u"Searching: "_s + detail, 120);
    }
    case AgentToolType::browser: {
        QString detail;
        if (const QString url = stringOrEmpty(input, "url"); !url.isEmpty())
            detail = truncated(url, 80);
        else if (const QString action = stringOrEmpty(input, "action"); !action.isEmpty())
            detail = action;
        else
            detail = u"Browser"_s;
        return truncated(u"Browser: "_s + detail, 120);
    }
    case AgentToolType::plan: {
        QString planName = stringOrEmpty(input, "name").trimmed();
        if (planName.isEmpty())
            planName = u"Plan"_s;
        return truncated(u"Plan: "_s + planName, 120);
    }
    case AgentToolType::unknown:
        break;
    }
    return u"Tool: "_s + name;
}

ToolCallInfo toolUse(const boost::json::object& item)
{
    ToolCallInfo info;
    const auto id = stringAt(item, "id");
    info.id = id ? *id : freshIdentifier();
    const QString name = stringAt(item, "name").value_or(u"unknown"_s);
    static const boost::json::object noInput;
    const boost::json::object* input = objectAt(item, "input");
    if (!input)
        input = &noInput;

    info.toolType = toolTypeForName(name);
    info.summary = summary(info.toolType, name, *input);
    // String and JSON arguments start out cut to 200; the branches below replace some of them with
    // longer versions read from the input again. They must run after this line, which assigns the
    // whole map.
    info.arguments = flattenArguments(*input);

    const QString lowerName = name.toLower();
    if (lowerName == u"todowrite"_s) {
        if (const auto* todos = input->if_contains("todos"))
            info.arguments[u"todos"_s] = truncated(compactJson(*todos), 12000);
    } else if (lowerName == u"task"_s || lowerName == u"agent"_s) {
        if (const QString prompt = stringOrEmpty(*input, "prompt"); !prompt.isEmpty())
            info.arguments[u"prompt"_s] = truncated(prompt, 8000, Mark::none);
    } else if (lowerName == u"plan"_s) {
        for (const auto key : { "overview", "plan" })
            if (const QString text = stringOrEmpty(*input, key); !text.isEmpty())
                info.arguments[QString::fromLatin1(key)] = truncated(text, 12000, Mark::none);
    }
    return info;
}

ToolCallResult toolResult(const boost::json::object& item)
{
    ToolCallResult result;
    const auto id = stringAt(item, "tool_use_id");
    result.id = id ? *id : freshIdentifier();
    const auto* isError = item.if_contains("is_error");
    // Only a boolean true marks failure; a missing "is_error" or one of another type counts as
    // success.
    result.success = !(isError && isError->is_bool() && isError->get_bool());
    // A plain string is taken as it is. For an array this is empty, and the list below supplies
    // the text: text items "a" and "b" become "a", a line break and "b", and items of other types
    // are passed over.
    QString content = stringAt(item, "content").value_or(QString());
    // A subagent's outcome comes as a list of content items; its text items are read.
    if (const auto* items = objectArrayAt(item, "content")) {
        QStringList texts;
        for (const auto& element : *items) {
            const auto& contentItem = element.get_object();
            if (stringAt(contentItem, "type") == u"text"_s)
                if (auto text = stringAt(contentItem, "text"); text && !text->isEmpty())
                    texts << *text;
        }
        content = texts.join(u'\n');
    }
    if (!content.isEmpty())
        result.output = truncated(content, 16384);
    result.summary = result.success ? u"Complete"_s : truncated(content, 100);
    return result;
}

bool isSubagentTool(const QString& name)
{
    const QString lower = name.toLower();
    // The same two names map to the task type in toolTypeForName. A name missing here would keep
    // its calls out of m_subagentTools, and a background launch would then be shown as the
    // finished call.
    return lower == u"agent"_s || lower == u"task"_s;
}

} // namespace

std::vector<AgentEventPayload> parseEvents(QByteArrayView line)
{
    return ClaudeRunReader().read(line);
}

} // namespace ClaudeStreamReader

using namespace ClaudeStreamReader;

std::vector<AgentEventPayload> ClaudeRunReader::read(QByteArrayView lineText)
{
    std::vector<AgentEventPayload> events;
    const auto line = parseObject(lineText);
    if (!line)
        return events;
    // Every kind of line may carry it, a subagent's too.
    if (auto id = stringAt(*line, "session_id"))
        m_sessionId = std::move(id);
    const auto type = stringAt(*line, "type");
    if (!type)
        return events;
    // A subagent's own lines: its outcome reaches the phone as its tool call's end.
    if (const auto parent = stringAt(*line, "parent_tool_use_id"); parent && !parent->isEmpty())
        return events;
    // Synthetic text is held only until a later line shows what it was. A result line decides for
    // itself: a failed one drops the text and sends an error event, a good one sends the text.
    // Another line that gets this far releases it here, before its own events, so the order stays
    // as printed.
    if (*type != u"result"_s && m_heldSyntheticText)
        events.emplace_back(AssistantTextPayload { *std::exchange(m_heldSyntheticText, std::nullopt), false });

    if (*type == u"assistant"_s)
        readAssistant(*line, events);
    else if (*type == u"user"_s)
        readUser(*line, events);
    else if (*type == u"stream_event"_s)
        readStreamEvent(*line, events);
    else if (*type == u"result"_s)
        readResult(*line, events);
    else if (*type == u"system"_s)
        readSystem(*line, events);
    return events;
}

std::vector<AgentEventPayload> ClaudeRunReader::finish()
{
    std::vector<AgentEventPayload> events;
    if (m_heldSyntheticText)
        events.emplace_back(AssistantTextPayload { *std::exchange(m_heldSyntheticText, std::nullopt), false });
    // The run ended under them (a stop, a crash): the phone must not show them running.
    // After a result that reports success the program is done with them (one left in
    // the background, say), and the phone is not told they failed.
    if (m_sawResult && !m_failed)
        return events;
    // The exchange empties the list, so a second call to finish does not report the same calls
    // again. They are reported in the order they began.
    for (const QString& id : std::exchange(m_openTools, {}))
        events.emplace_back(ToolCallResult { id, false, u"Interrupted"_s, std::nullopt });
    return events;
}

void ClaudeRunReader::readSystem(const boost::json::object& line, std::vector<AgentEventPayload>& events)
{
    const QString subtype = stringAt(line, "subtype").value_or(QString());
    if (subtype == u"init"_s) {
        // One per turn of the conversation; the phone shows the session's start once.
        if (!std::exchange(m_initSent, true))
            events.push_back(systemEvent(line));
        return;
    }
    if (subtype == u"task_notification"_s) {
        // A subagent that ran in the background has ended.
        const auto id = stringAt(line, "tool_use_id");
        // Only a subagent call that is still open can end here. A notice for another tool, or for
        // a call already completed, is ignored.
        if (!id || !m_subagentTools.contains(*id)
            || std::find(m_openTools.begin(), m_openTools.end(), *id) == m_openTools.end())
            return;
        const QString status = stringAt(line, "status").value_or(QString());
        const QString summary = stringAt(line, "summary").value_or(QString()).trimmed();
        // Any status but "completed", a missing one included, counts as failure: "failed" without
        // a summary text gives "Subagent failed".
        ToolCallResult result { *id, status == u"completed"_s, {}, std::nullopt };
        if (!summary.isEmpty())
            result.output = truncated(summary, 16384);
        result.summary = summary.isEmpty() ? (result.success ? u"Subagent finished"_s : u"Subagent "_s + status)
                                           : truncated(summary, 100);
        complete(std::move(result), events);
    }
    // thinking_tokens, status, task_started/updated, background_tasks_changed,
    // permission_denied (its tool result carries the denial): nothing the phone shows.
}

void ClaudeRunReader::readStreamEvent(const boost::json::object& line, std::vector<AgentEventPayload>& events)
{
    const auto* event = objectAt(line, "event");
    if (!event)
        return;
    const QString type = stringAt(*event, "type").value_or(QString());
    if (type == u"message_start"_s) {
        const auto* message = objectAt(*event, "message");
        // The id is remembered for readAssistant to compare with. The blocks of the message before
        // are dropped because deltas are matched by index alone: an index used again in the new
        // message would otherwise add to old text.
        m_streamedMessageId = message ? stringAt(*message, "id").value_or(QString()) : QString();
        m_streamedBlocks.clear();
        return;
    }
    if (type != u"content_block_delta"_s)
        return;
    const auto* delta = objectAt(*event, "delta");
    if (!delta)
        return;
    const QString deltaType = stringAt(*delta, "type").value_or(QString());
    const std::int64_t index = integerAt(*event, "index").value_or(0);
    AgentEventType kind;
    QString piece;
    if (deltaType == u"text_delta"_s) {
        kind = AgentEventType::assistantText;
        piece = stringAt(*delta, "text").value_or(QString());
    } else if (deltaType == u"thinking_delta"_s) {
        kind = AgentEventType::thinking;
        piece = stringAt(*delta, "thinking").value_or(QString());
    } else {
        return;
    }
    if (piece.isEmpty())
        return;
    // The first delta at an index fixes the block's kind, and try_emplace leaves an existing block
    // untouched. A later delta of the other kind at that index is skipped, so a block never holds
    // thinking and answer text together.
    auto [block, added] = m_streamedBlocks.try_emplace(index, StreamedBlock { kind, {} });
    if (block->second.kind != kind)
        return;
    // The text is kept as well as sent, for unstreamedPart to compare with the complete block.
    // Pieces "Hel" and "lo" go out as two events and leave "Hello" here.
    block->second.text += piece;
    if (kind == AgentEventType::assistantText)
        events.emplace_back(AssistantTextPayload { piece, true });
    else
        events.emplace_back(ThinkingPayload { piece, true });
}

// An empty optional means no streamed block is left to pair with, and the caller sends the
// complete text; an empty string means there is nothing to add. With "Hel" streamed and "Hello"
// complete the result is "lo".
std::optional<QString> ClaudeRunReader::unstreamedPart(AgentEventType kind, const QString& complete)
{
    for (auto& [index, block] : m_streamedBlocks) {
        if (block.matched || block.kind != kind)
            continue;
        // Each streamed block pairs with one complete block. Without the mark, the second text of
        // a message would be compared with the first streamed block again.
        block.matched = true;
        if (complete.startsWith(block.text))
            return complete.mid(block.text.size());
        // The complete text is what the program keeps; a streamed piece it dropped cannot
        // be taken back, so only what follows the common start is added.
        qsizetype common = 0;
        while (common < complete.size() && common < block.text.size() && complete[common] == block.text[common])
            ++common;
        return complete.mid(std::max(common, block.text.size()));
    }
    return std::nullopt;
}

void ClaudeRunReader::readAssistant(const boost::json::object& line, std::vector<AgentEventPayload>& events)
{
    const auto* message = objectAt(line, "message");
    const auto* content = message ? objectArrayAt(*message, "content") : nullptr;
    if (!content)
        return;
    // The program's own words (an API error it reports again in its result line).
    const bool synthetic = stringAt(*message, "model") == u"<synthetic>"_s;
    // Both ids have to be present and equal. A message whose start was not seen, or had no id, is
    // treated as not streamed, and its blocks are taken whole.
    const bool streamed = !m_streamedMessageId.isEmpty() && stringAt(*message, "id") == m_streamedMessageId;
    for (const auto& element : *content) {
        const auto& item = element.get_object();
        const auto type = stringAt(item, "type");
        if (!type)
            continue;
        if (*type == u"text"_s) {
            const QString text = stringAt(item, "text").value_or(QString());
            if (text.isEmpty())
                continue;
            if (synthetic) {
                // Several text blocks of one message are joined with line breaks. Text held from
                // an earlier line is not added to, since read has released it before this method
                // runs.
                m_heldSyntheticText = m_heldSyntheticText ? *m_heldSyntheticText + u'\n' + text : text;
                continue;
            }
            // The test is whether a streamed block was found, not whether text remains. A fully
            // streamed block gives an empty rest: no event is sent, and the continue keeps the
            // whole text from appearing a second time.
            if (const auto rest = streamed ? unstreamedPart(AgentEventType::assistantText, text) : std::nullopt) {
                if (!rest->isEmpty())
                    events.emplace_back(AssistantTextPayload { *rest, true });
                continue;
            }
            events.emplace_back(AssistantTextPayload { text, false });
        } else if (*type == u"thinking"_s) {
            const QString text = stringAt(item, "thinking").value_or(QString());
            if (text.isEmpty())
                continue;
            if (const auto rest = streamed ? unstreamedPart(AgentEventType::thinking, text) : std::nullopt) {
                if (!rest->isEmpty())
                    events.emplace_back(ThinkingPayload { *rest, true });
                continue;
            }
            events.emplace_back(ThinkingPayload { text, true });
        } else if (*type == u"tool_use"_s) {
            ToolCallInfo info = toolUse(item);
            // The id is recorded before the info is moved into the event below, after which it can
            // no longer be relied on. finish goes through the calls still listed here.
            m_openTools.push_back(info.id);
            if (isSubagentTool(stringAt(item, "name").value_or(QString())))
                m_subagentTools.insert(info.id);
            events.emplace_back(std::move(info));
        } else if (*type == u"tool_result"_s) {
            complete(toolResult(item), events);
        }
    }
}

void ClaudeRunReader::readUser(const boost::json::object& line, std::vector<AgentEventPayload>& events)
{
    const auto* message = objectAt(line, "message");
    const auto* content = message ? objectArrayAt(*message, "content") : nullptr;
    if (!content)
        return;
    // A subagent started in the background: its end comes later, as a task notification.
    const auto* toolUseResult = objectAt(line, "tool_use_result");
    const bool launchedInBackground = toolUseResult && stringAt(*toolUseResult, "status") == u"async_launched"_s;
    for (const auto& element : *content) {
        const auto& item = element.get_object();
        if (stringAt(item, "type") != u"tool_result"_s)
            continue;
        ToolCallResult result = toolResult(item);
        // This result only confirms the launch. Passing it to complete would mark the id as ended,
        // and the outcome in the later notification would be discarded. A launch that failed is
        // not held back and ends the call at once.
        if (launchedInBackground && result.success && m_subagentTools.contains(result.id))
            continue;
        complete(std::move(result), events);
    }
}

void ClaudeRunReader::readResult(const boost::json::object& line, std::vector<AgentEventPayload>& events)
{
    const auto* isError = line.if_contains("is_error");
    if (isError && isError->is_bool() && isError->get_bool()) {
        // Whatever its subtype ("success" for an API error): the run failed.
        m_heldSyntheticText.reset();
        // Set on failure too, so a successful result of a later turn adds no result event after
        // the error. finish looks at m_failed as well and still closes the open calls.
        m_sawResult = true;
        if (std::exchange(m_failed, true))
            return;
        // The message comes from the first source that has text: "result", then the strings in
        // "errors" joined by line breaks, then a sentence naming the subtype, such as "The agent
        // failed (unknown)".
        QString message = stringAt(line, "result").value_or(QString()).trimmed();
        if (message.isEmpty())
            if (const auto* errors = line.if_contains("errors"); errors && errors->is_array()) {
                QStringList texts;
                for (const auto& error : errors->get_array())
                    if (error.is_string())
                        texts << toQString(error.get_string());
                message = texts.join(u'\n');
            }
        if (message.isEmpty())
            message = u"The agent failed ("_s + stringAt(line, "subtype").value_or(u"unknown"_s) + u')';
        // The status is put in front only when the text does not show it yet: 529 with
        // "Overloaded" becomes "API error 529: Overloaded", while a message that contains "529"
        // stays as it is.
        if (const auto status = integerAt(line, "api_error_status");
            status && !message.contains(QString::number(*status)))
            message = u"API error "_s + QString::number(*status) + u": "_s + message;
        events.emplace_back(ErrorPayload { message });
        return;
    }
    if (m_heldSyntheticText)
        events.emplace_back(AssistantTextPayload { *std::exchange(m_heldSyntheticText, std::nullopt), false });
    // The program prints one per turn; a background subagent's end makes a second turn.
    if (!std::exchange(m_sawResult, true))
        events.push_back(resultEvent(line));
}

void ClaudeRunReader::complete(ToolCallResult result, std::vector<AgentEventPayload>& events)
{
    // The same result may come in an assistant line and again in the user line that hands
    // it back to the model: the phone ends a tool call once.
    if (!m_completedTools.insert(result.id).second)
        return;
    // Removing the id keeps finish from reporting the call as interrupted. A result for an id that
    // was never opened passes too: nothing is erased and the event is still sent.
    std::erase(m_openTools, result.id);
    events.emplace_back(std::move(result));
}

} // namespace tovan
