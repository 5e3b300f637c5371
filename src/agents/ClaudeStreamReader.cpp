#include "ClaudeStreamReader.h"

#include "AgentStreamRules.h"

using namespace Qt::StringLiterals;

namespace tovan::ClaudeStreamReader {

using namespace AgentStreamRules;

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
    info.arguments = flattenArguments(*input);

    const QString lowerName = name.toLower();
    if (lowerName == u"todowrite"_s) {
        if (const auto* todos = input->if_contains("todos"))
            info.arguments[u"todos"_s] = truncated(compactJson(*todos), 12000);
    } else if (lowerName == u"task"_s) {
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
    result.success = !(isError && isError->is_bool() && isError->get_bool());
    const QString content = stringAt(item, "content").value_or(QString());
    if (!content.isEmpty())
        result.output = truncated(content, 16384);
    result.summary = result.success ? u"Complete"_s : truncated(content, 100);
    return result;
}

std::vector<AgentEventPayload> assistantEvents(const boost::json::object& line)
{
    std::vector<AgentEventPayload> events;
    const auto* message = objectAt(line, "message");
    const auto* content = message ? objectArrayAt(*message, "content") : nullptr;
    if (!content)
        return events;
    for (const auto& element : *content) {
        const auto& item = element.get_object();
        const auto type = stringAt(item, "type");
        if (!type)
            continue;
        if (*type == u"text"_s) {
            if (const QString text = stringOrEmpty(item, "text"); !text.isEmpty())
                events.emplace_back(AssistantTextPayload { text, false });
        } else if (*type == u"thinking"_s) {
            if (const QString text = stringOrEmpty(item, "thinking"); !text.isEmpty())
                events.emplace_back(ThinkingPayload { text, true });
        } else if (*type == u"tool_use"_s) {
            events.emplace_back(toolUse(item));
        } else if (*type == u"tool_result"_s) {
            events.emplace_back(toolResult(item));
        }
    }
    return events;
}

} // namespace

std::vector<AgentEventPayload> parseEvents(QByteArrayView lineText)
{
    const auto line = parseObject(lineText);
    if (!line)
        return {};
    const auto type = stringAt(*line, "type");
    if (!type)
        return {};
    if (*type == u"assistant"_s)
        return assistantEvents(*line);
    if (*type == u"result"_s)
        return { resultEvent(*line) };
    if (*type == u"system"_s)
        return { systemEvent(*line) };
    return {};
}

} // namespace tovan::ClaudeStreamReader
