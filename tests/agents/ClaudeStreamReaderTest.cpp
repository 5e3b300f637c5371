#include "AgentTestSupport.h"

#include "agents/AgentStreamRules.h"
#include "agents/ClaudeStreamReader.h"

#include <gtest/gtest.h>

#include <string>

using namespace Qt::StringLiterals;

namespace tovan {
namespace {

std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// An "assistant" line holding the given content items (JSON text).
std::string assistant(const std::string& content)
{
    return R"({"type":"assistant","message":{"id":"msg_1","role":"assistant","content":[)" + content
        + R"(]},"session_id":"s-1"})";
}

std::string toolUse(const std::string& name, const std::string& input, const std::string& id = "tu_1")
{
    return assistant(R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}");
}

std::string started(const std::string& toolType, const std::string& summary, const std::string& arguments,
                    const std::string& id = "tu_1")
{
    return R"([{"type":"toolCallStarted","id":")" + id + R"(","tool_type":")" + toolType + R"(","summary":")" + summary
        + R"(","arguments":)" + arguments + "}]";
}

struct Case {
    std::string name;
    std::string line;
    std::string events;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ClaudeLineTest : public ::testing::TestWithParam<Case> { };

TEST_P(ClaudeLineTest, YieldsTheEvents)
{
    const Case& c = GetParam();
    SCOPED_TRACE(c.line);
    testing::expectEvents(ClaudeStreamReader::parseEvents(QByteArrayView(c.line.data(), qsizetype(c.line.size()))),
                          c.events);
}

const std::string k130 = repeat("x", 130);
const std::string k150 = repeat("e", 150);
// Thumbs up with a skin tone: one user-perceived character, two code points, four UTF-16 units.
const std::string kThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

const Case kLineCases[] = {
    // Lines that carry nothing.
    { "NotJson", "cargo test", "[]" },
    { "JsonArray", R"([{"type":"assistant"}])", "[]" },
    { "NoType", R"({"session_id":"s","message":{}})", "[]" },
    { "TypeNotString", R"({"type":1})", "[]" },
    { "TruncatedJson", R"({"type":"result","duration_ms":1)", "[]" },
    { "UserToolResults",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"ok"}]}})",
      "[]" },
    { "StreamEvent", R"({"type":"stream_event","event":{"type":"content_block_delta"}})", "[]" },
    { "MessageNotMap", R"({"type":"assistant","message":"hello"})", "[]" },
    { "ContentNotArrayOfMaps", assistant(R"({"type":"text","text":"a"},"b")"), "[]" },
    { "ItemWithoutType", assistant(R"({"text":"a"})"), "[]" },

    // Text and thinking.
    { "TextEmptyTextAndToolUse",
      assistant(R"({"type":"text","text":"Looking."},{"type":"text","text":""},)"
                R"({"type":"tool_use","id":"tu_9","name":"LS","input":{}})"),
      R"([{"type":"assistantText","text":"Looking.","is_partial":false},)"
      R"({"type":"toolCallStarted","id":"tu_9","tool_type":"ls","summary":"Listing .","arguments":{}}])" },
    { "ThinkingIsPartial",
      assistant(R"({"type":"thinking","thinking":"Hmm.","signature":"x"},{"type":"thinking","thinking":""})"),
      R"([{"type":"thinking","text":"Hmm.","is_partial":true}])" },
    { "CarriageReturnsKept", assistant(R"({"type":"text","text":"a\r\nb"})"),
      R"([{"type":"assistantText","text":"a\r\nb","is_partial":false}])" },

    // Tool summaries.
    { "LongBashCommand", toolUse("Bash", R"({"command":")" + k130 + R"("})"),
      started("shell", "Running: " + repeat("x", 120) + "\u2026", R"({"command":")" + k130.substr(0, 200) + R"("})") },
    { "BashCutByGraphemes", toolUse("bash", R"({"command":")" + repeat(kThumb, 125) + R"("})"),
      started("shell", "Running: " + repeat(kThumb, 120) + "\u2026",
              R"({"command":")" + repeat(kThumb, 125) + R"("})") },
    { "ReadNestedPath", toolUse("Read", R"({"file_path":"/home/dev/src/app/lib/deep/config.json","limit":20})"),
      started("read", "Reading config.json",
              R"({"file_path":"/home/dev/src/app/lib/deep/config.json","limit":"20"})") },
    { "EditUsesPathWhenNoFilePath", toolUse("MultiEdit", R"({"path":"src/a.rs/","file_path":7})"),
      started("edit", "Editing a.rs", R"({"path":"src/a.rs/","file_path":"7"})") },
    { "WriteWithoutPath", toolUse("Write", R"({"content":"x"})"), started("write", "Writing ", R"({"content":"x"})") },
    { "LsWithPath", toolUse("LS", R"({"path":"/home/dev/src/"})"),
      started("ls", "Listing src", R"({"path":"/home/dev/src/"})") },
    { "GrepPatternCut", toolUse("Grep", R"({"pattern":")" + repeat("p", 50) + R"("})"),
      started("grep", "Searching for \\\"" + repeat("p", 40) + "\u2026\\\"",
              R"({"pattern":")" + repeat("p", 50) + R"("})") },
    { "GlobNotCut", toolUse("Glob", R"({"pattern":")" + repeat("g", 60) + R"("})"),
      started("glob", "Finding files: " + repeat("g", 60), R"({"pattern":")" + repeat("g", 60) + R"("})") },
    { "UnknownToolKeepsCapitals", toolUse("NotebookEdit", R"({"cell":3})"),
      started("unknown", "Tool: NotebookEdit", R"({"cell":"3"})") },
    { "ToolWithoutNameOrInput", assistant(R"({"type":"tool_use","id":"tu_1"})"),
      started("unknown", "Tool: unknown", "{}") },

    // Task lists.
    { "TodoWriteCounts",
      toolUse("TodoWrite",
              R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"completed"},)"
              R"({"content":"c","status":"in_progress"},{"content":"d","status":"pending"}]})"),
      started("todo", "4 tasks \u00B7 2 done \u00B7 1 in progress \u00B7 1 pending",
              R"({"todos":"[{\"content\":\"a\",\"status\":\"completed\"},{\"content\":\"b\",\"status\":\"completed\"},)"
              R"({\"content\":\"c\",\"status\":\"in_progress\"},{\"content\":\"d\",\"status\":\"pending\"}]"})") },
    { "TodoStatusSpellings",
      toolUse("todowrite",
              R"({"todos":[{"status":"COMPLETED"},{"status":"InProgress"},{"status":"canceled"},)"
              R"({"status":"cancelled"},{"status":3},{}]})"),
      started("todo", "6 tasks \u00B7 1 done \u00B7 1 in progress \u00B7 2 pending \u00B7 2 cancelled",
              R"({"todos":"[{\"status\":\"COMPLETED\"},{\"status\":\"InProgress\"},{\"status\":\"canceled\"},)"
              R"({\"status\":\"cancelled\"},{\"status\":3},{}]"})") },
    { "TodosNotAListOfMaps", toolUse("TodoWrite", R"({"todos":["a"]})"),
      started("todo", "Updating task list", R"({"todos":"[\"a\"]"})") },
    { "TodosEmpty", toolUse("TodoWrite", R"({"todos":[]})"),
      started("todo", "Updating task list", R"({"todos":"[]"})") },
    { "TodoRead", toolUse("TodoRead", R"({})"), started("todo", "Reading task list", "{}") },

    // Subagents, search, browser, plan.
    { "TaskWithKind",
      toolUse("Task", R"({"description":"  Find callers \n","prompt":"Look everywhere","subagent_type":"Explore"})"),
      started("task", "Subagent (Explore): Find callers",
              R"({"description":"  Find callers \n","prompt":"Look everywhere","subagent_type":"Explore"})") },
    { "TaskFromPromptCamelKind", toolUse("Task", R"({"prompt":"Do it","subagentType":"plan"})"),
      started("task", "Subagent (plan): Do it", R"({"prompt":"Do it","subagentType":"plan"})") },
    { "TaskWithoutDescription", toolUse("Task", R"({"description":" "})"),
      started("task", "Subagent: Subagent task", R"({"description":" "})") },
    { "TaskLongDescriptionAndPrompt",
      toolUse("Task", R"({"description":")" + repeat("d", 150) + R"(","prompt":")" + repeat("q", 9000) + R"("})"),
      started("task", "Subagent: " + repeat("d", 100) + "\u2026",
              R"({"description":")" + repeat("d", 150) + R"(","prompt":")" + repeat("q", 8000) + R"("})") },
    { "TaskWholeSummaryCut",
      toolUse("Task", R"({"description":")" + repeat("d", 100) + R"(","subagent_type":")" + repeat("k", 30) + R"("})"),
      started("task", "Subagent (" + repeat("k", 30) + "): " + repeat("d", 77) + "\u2026",
              R"({"description":")" + repeat("d", 100) + R"(","subagent_type":")" + repeat("k", 30) + R"("})") },
    { "WebSearchQuery", toolUse("WebSearch", R"({"query":" qt6 QProcess "})"),
      started("webSearch", "Searching: qt6 QProcess", R"({"query":" qt6 QProcess "})") },
    { "WebSearchTermAndEmpty", toolUse("web_search", R"({"search_term":""})"),
      started("webSearch", "Searching: Web search", R"({"search_term":""})") },
    { "BrowserUrlCut", toolUse("mcp_browser", R"({"url":")" + repeat("u", 100) + R"(","action":"open"})"),
      started("browser", "Browser: " + repeat("u", 80) + "\u2026",
              R"({"url":")" + repeat("u", 100) + R"(","action":"open"})") },
    { "BrowserAction", toolUse("browser", R"({"url":"","action":"click"})"),
      started("browser", "Browser: click", R"({"url":"","action":"click"})") },
    { "BrowserNothing", toolUse("Browser", R"({})"), started("browser", "Browser: Browser", "{}") },
    { "PlanLongValues",
      toolUse("Plan",
              R"({"name":"  Split the lexer ","overview":")" + repeat("o", 13000) + R"(","plan":"steps","n":null})"),
      started("plan", "Plan: Split the lexer",
              R"({"name":"  Split the lexer ","overview":")" + repeat("o", 12000)
                  + R"(","plan":"steps","n":"null"})") },
    { "PlanWithoutName", toolUse("plan", R"({})"), started("plan", "Plan: Plan", "{}") },

    // Argument flattening.
    { "FlattenedValues",
      toolUse("Mystery",
              R"({"yes":true,"no":false,"int":-42,"big":18446744073709551615,"real":1.5,"whole":3.0,)"
              R"("none":null,"list":[1,"two",{"k":[]}],"map":{"a":{"b":1}},"long":")"
                  + repeat("l", 250) + R"("})"),
      started("unknown", "Tool: Mystery",
              R"({"yes":"1","no":"0","int":"-42","big":"18446744073709551615","real":"1.5","whole":"3",)"
              R"("none":"null","list":"[1,\"two\",{\"k\":[]}]","map":"{\"a\":{\"b\":1}}","long":")"
                  + repeat("l", 200) + R"("})") },

    // Deep nesting is read, not refused: tool inputs may nest far beyond a usual parser's limit.
    { "DeeplyNestedInput", toolUse("Mystery", R"({"deep":)" + repeat("[", 600) + repeat("]", 600) + "}"),
      started("unknown", "Tool: Mystery", R"({"deep":")" + repeat("[", 200) + R"("})") },

    // Identifiers.
    { "ToolUseWithoutId",
      assistant(R"({"type":"tool_use","name":"LS","input":{}},{"type":"tool_use","id":5,"name":"LS","input":{}})"),
      R"([{"type":"toolCallStarted","id":"<fresh>","tool_type":"ls","summary":"Listing .","arguments":{}},)"
      R"({"type":"toolCallStarted","id":"<fresh>","tool_type":"ls","summary":"Listing .","arguments":{}}])" },

    // Tool results inside assistant content.
    { "ToolResultError",
      assistant(R"({"type":"tool_result","tool_use_id":"tu_1","is_error":true,"content":")" + k150 + R"("})"),
      R"([{"type":"toolCallCompleted","id":"tu_1","success":false,"summary":")" + repeat("e", 100) + "\u2026"
          + R"(","output":")" + k150 + R"("}])" },
    { "ToolResultOk", assistant(R"({"type":"tool_result","tool_use_id":"tu_1","is_error":false,"content":"done"})"),
      R"([{"type":"toolCallCompleted","id":"tu_1","success":true,"summary":"Complete","output":"done"}])" },
    { "ToolResultStructuredContent",
      assistant(R"({"type":"tool_result","tool_use_id":"tu_1","is_error":1,"content":[{"type":"text","text":"x"}]})"),
      R"([{"type":"toolCallCompleted","id":"tu_1","success":true,"summary":"Complete"}])" },
    { "ToolResultErrorWithoutContent", assistant(R"({"type":"tool_result","is_error":true})"),
      R"([{"type":"toolCallCompleted","id":"<fresh>","success":false,"summary":""}])" },
    { "ToolResultLongOutput",
      assistant(R"({"type":"tool_result","tool_use_id":"t","content":")" + repeat("o", 17000) + R"("})"),
      R"([{"type":"toolCallCompleted","id":"t","success":true,"summary":"Complete","output":")" + repeat("o", 16384)
          + "\u2026" + R"("}])" },

    // Result and system lines.
    { "Result", R"({"type":"result","subtype":"success","is_error":false,"duration_ms":48211,"num_turns":3})",
      R"([{"type":"sessionResult","duration_ms":48211,"subtype":"success"}])" },
    { "ResultWithoutFields", R"({"type":"result"})", R"([{"type":"sessionResult","subtype":"unknown"}])" },
    { "ResultFractionalDuration", R"({"type":"result","duration_ms":12.5,"subtype":7})",
      R"([{"type":"sessionResult","subtype":"unknown"}])" },
    { "ResultDurationAsText", R"({"type":"result","duration_ms":"12","subtype":"error_max_turns"})",
      R"([{"type":"sessionResult","subtype":"error_max_turns"}])" },
    { "SystemInit", R"({"type":"system","subtype":"init","session_id":"s","tools":[]})", R"([{"type":"systemInit"}])" },
    { "SystemWithMessage", R"({"type":"system","message":{"content":[{"text":"Compacted"},{"text":"more"}]}})",
      R"([{"type":"systemInit","message":"Compacted"}])" },
    { "SystemWithEmptyMessage", R"({"type":"system","message":{"content":[{"text":""}]}})",
      R"([{"type":"systemInit"}])" },
};

INSTANTIATE_TEST_SUITE_P(Lines, ClaudeLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return info.param.name; });

TEST(ClaudeStreamReaderTest, SessionIdComesFromAnyObjectLine)
{
    struct IdCase {
        std::string_view line;
        std::optional<QString> id;
    };
    const IdCase cases[] = {
        { R"({"type":"system","subtype":"init","session_id":"5f0a7c2e"})", u"5f0a7c2e"_s },
        { R"({"type":"user","session_id":"u-1","message":{}})", u"u-1"_s },
        { R"({"session_id":""})", u""_s },
        { R"({"type":"result","session_id":12})", std::nullopt },
        { R"([{"session_id":"x"}])", std::nullopt },
        { R"(session_id: x)", std::nullopt },
        { R"({"type":"assistant"})", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(AgentStreamRules::extractSessionId(QByteArrayView(c.line.data(), qsizetype(c.line.size()))), c.id);
    }
}

TEST(ClaudeStreamReaderTest, ToolNameTableIsCaseInsensitive)
{
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"BASH"_s), AgentToolType::shell);
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"Shell"_s), AgentToolType::shell);
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"WebSearch"_s), AgentToolType::webSearch);
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"WebFetch"_s), AgentToolType::unknown);
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"read "_s), AgentToolType::unknown);
}

} // namespace
} // namespace tovan
