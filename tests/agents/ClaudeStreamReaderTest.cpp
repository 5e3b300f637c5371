/*
 * Checks how lines of agent output become events, first one line at a time and then as whole runs.
 * Single lines go through ClaudeStreamReader::parseEvents(), and the result is compared as wire
 * JSON by expectEvents(). Runs go through a ClaudeRunReader, which carries state between lines: it
 * drops repeats, holds some text back and closes open tool calls in finish(). Their events are
 * reduced by shortForm() to one string each, so that a whole run can be read as a list. The small
 * builders at the top produce both input lines and expected JSON, and share the default identifier
 * tu_1.
 */
#include "AgentTestSupport.h"

#include "agents/AgentStreamRules.h"
#include "agents/ClaudeStreamReader.h"

#include <QFile>

#include <gtest/gtest.h>

#include <string>

using namespace Qt::StringLiterals;

namespace tovan {
namespace {

// Only whole pieces are repeated, so a multi-byte piece such as kThumb is never split. The cases
// use it on both sides to make a limit visible: 50 letters in the input and 40 plus an ellipsis in
// the expected text show a cut after 40.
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

// `input` goes in as raw JSON and has to be a complete value, while `name` and `id` are pasted
// between quotes without escaping. toolUse("LS", "{}") gives one content item with the identifier
// tu_1, the name LS and an empty input, wrapped by assistant().
std::string toolUse(const std::string& name, const std::string& input, const std::string& id = "tu_1")
{
    return assistant(R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}");
}

// The counterpart of toolUse(): an array with the single start event that such a line should
// yield. `summary` is pasted inside a JSON string, so a quote in it has to arrive already escaped,
// as the Grep case does. `arguments` is a raw JSON object whose values are strings, because the
// reader flattens tool inputs to text: a limit of 20 is expected back as "20".
std::string started(const std::string& toolType, const std::string& summary, const std::string& arguments,
                    const std::string& id = "tu_1")
{
    return R"([{"type":"toolCallStarted","id":")" + id + R"(","tool_type":")" + toolType + R"(","summary":")" + summary
        + R"(","arguments":)" + arguments + "}]";
}

// The fields own their text because many cases join pieces at start-up; views of those temporaries
// would dangle by the time the test runs.
struct Case {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    std::string name;
    // One output line as the program would print it, without the line break.
    std::string line;
    // The expected events as JSON array text; "[]" means the line has to yield nothing.
    std::string events;
};

// Without this, googletest would describe the parameter by its raw bytes. The name alone is
// enough, as some cases hold thousands of characters and the trace in the test shows the line
// anyway.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class ClaudeLineTest : public ::testing::TestWithParam<Case> { };

TEST_P(ClaudeLineTest, YieldsTheEvents)
{
    const Case& c = GetParam();
    // Adds the input line to a failure reported from inside expectEvents(), whose own source
    // position is the same for every case.
    SCOPED_TRACE(c.line);
    // The view borrows the characters of the parameter, which outlives the call.
    testing::expectEvents(ClaudeStreamReader::parseEvents(QByteArrayView(c.line.data(), qsizetype(c.line.size()))),
                          c.events);
}

// Longer than the 120 characters a shell summary keeps, but shorter than the 200 a flattened
// argument keeps, so LongBashCommand sees the summary cut and the argument whole. These constants
// have to stay above kLineCases: objects in one source file are initialised in order of
// definition, and the table copies them at start-up.
const std::string k130 = repeat("x", 130);
// Longer than the 100 characters a failed result keeps as its summary, yet far below the limit for
// its output, so the two differ in ToolResultError.
const std::string k150 = repeat("e", 150);
// Thumbs up with a skin tone: one user-perceived character, two code points, four UTF-16 units.
const std::string kThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

// Cut summaries end in an ellipsis, cut arguments do not. Most argument values stop at 200
// characters, but a task prompt keeps 8000 and a plan overview 12000. Summaries count
// user-perceived characters, which is why 120 thumbs survive in BashCutByGraphemes. A task summary
// is cut twice: the description at 100, then the whole at 120. In TaskWholeSummaryCut the prefix
// takes 10 + 30 + 3 characters, which leaves 77 for the description. Flattening writes true as 1,
// 3.0 as 3, and lists and maps as compact JSON text.
const Case kLineCases[] = {
    // Lines that carry nothing.
    { "NotJson", "cargo test", "[]" },
    { "JsonArray", R"([{"type":"assistant"}])", "[]" },
    { "NoType", R"({"session_id":"s","message":{}})", "[]" },
    { "TypeNotString", R"({"type":1})", "[]" },
    { "TruncatedJson", R"({"type":"result","duration_ms":1)", "[]" },
    { "UserPlainText",
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"[Request interrupted by user]"}]}})",
      "[]" },
    { "StreamEventWithoutDelta", R"({"type":"stream_event","event":{"type":"content_block_delta"}})", "[]" },
    { "ToolProgress", R"({"type":"tool_progress","tool_use_id":"tu_1"})", "[]" },

    // Tool results come back in "user" lines.
    { "UserToolResult",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu_1","content":"ok"}]}})",
      R"([{"type":"toolCallCompleted","id":"tu_1","success":true,"summary":"Complete","output":"ok"}])" },
    { "UserToolResultDenied",
      R"({"type":"user","message":{"content":[{"type":"tool_result","content":"touch in '/tmp/x' needs approval.","is_error":true,"tool_use_id":"toolu_1"}]}})",
      R"([{"type":"toolCallCompleted","id":"toolu_1","success":false,"summary":"touch in '/tmp/x' needs approval.","output":"touch in '/tmp/x' needs approval."}])" },
    { "UserToolResultTextItems",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]}]}})",
      R"([{"type":"toolCallCompleted","id":"a","success":true,"summary":"Complete","output":"one\ntwo"}])" },

    // A subagent's own lines are not the main answer.
    { "SubagentText",
      R"({"type":"assistant","parent_tool_use_id":"toolu_a","message":{"content":[{"type":"text","text":"Hello"}]}})",
      "[]" },
    { "SubagentResult", R"({"type":"result","subtype":"success","parent_tool_use_id":"toolu_a","duration_ms":3})",
      "[]" },
    { "SubagentToolAgentName",
      assistant(
          R"({"type":"tool_use","id":"ag","name":"Agent","input":{"description":"Look around","prompt":"Say hello","subagent_type":"general-purpose"}})"),
      R"([{"type":"toolCallStarted","id":"ag","tool_type":"task","summary":"Subagent (general-purpose): Look around","arguments":{"description":"Look around","prompt":"Say hello","subagent_type":"general-purpose"}}])" },

    // Streamed pieces of the answer.
    { "StreamedText",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}}})",
      R"([{"type":"assistantText","text":"Hel","is_partial":true}])" },
    { "StreamedThinking",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Hmm"}}})",
      R"([{"type":"thinking","text":"Hmm","is_partial":true}])" },
    { "StreamedToolInput",
      R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}}})",
      "[]" },

    // Errors the program reports in its result line, whatever the subtype.
    { "ResultApiError",
      R"({"type":"result","subtype":"success","is_error":true,"api_error_status":500,"result":"API Error: 500 Internal server error."})",
      R"([{"type":"error","message":"API Error: 500 Internal server error."}])" },
    { "ResultApiErrorStatusAdded",
      R"({"type":"result","subtype":"success","is_error":true,"api_error_status":529,"result":"Overloaded"})",
      R"([{"type":"error","message":"API error 529: Overloaded"}])" },
    { "ResultErrorFromList",
      R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":null,"errors":["first","second"]})",
      R"([{"type":"error","message":"first\nsecond"}])" },
    { "ResultErrorWithoutText", R"({"type":"result","subtype":"error_max_turns","is_error":true})",
      R"x([{"type":"error","message":"The agent failed (error_max_turns)"}])x" },
    { "SyntheticTextWaitsForTheResult",
      R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 401"}]}})",
      "[]" },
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
      R"([{"type":"toolCallCompleted","id":"tu_1","success":true,"summary":"Complete","output":"x"}])" },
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
    { "SystemInitWithMessage",
      R"({"type":"system","subtype":"init","message":{"content":[{"text":"Compacted"},{"text":"more"}]}})",
      R"([{"type":"systemInit","message":"Compacted"}])" },
    { "SystemInitWithEmptyMessage", R"({"type":"system","subtype":"init","message":{"content":[{"text":""}]}})",
      R"([{"type":"systemInit"}])" },
    // Only "init" starts a session; the program prints many other system lines.
    { "SystemWithoutSubtype", R"({"type":"system","message":{"content":[{"text":"Compacted"}]}})", "[]" },
    { "SystemThinkingTokens", R"({"type":"system","subtype":"thinking_tokens","estimated_tokens":4})", "[]" },
    { "SystemStatus", R"({"type":"system","subtype":"status","status":"requesting"})", "[]" },
    { "SystemApiRetry", R"({"type":"system","subtype":"api_retry","attempt":1,"error_status":401})", "[]" },
    { "SystemTaskStarted", R"({"type":"system","subtype":"task_started","tool_use_id":"t","description":"d"})", "[]" },
    { "SystemPermissionDenied", R"({"type":"system","subtype":"permission_denied","tool_use_id":"t"})", "[]" },
};

// Names each test after its case, as in Lines/ClaudeLineTest.YieldsTheEvents/NotJson, so that one
// entry can be picked with a filter. Numbers, the default, would shift whenever a case is
// inserted.
INSTANTIATE_TEST_SUITE_P(Lines, ClaudeLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& paramInfo) { return paramInfo.param.name; });

// The identifier is taken from the top level of an object line, whatever its type, and only if it
// is a string. An array holding such an object, a number as the value and text that is not JSON
// all give no identifier.
TEST(ClaudeStreamReaderTest, SessionIdComesFromAnyObjectLine)
{
    struct IdCase {
        // A view is enough here, unlike in Case, because each line is a plain literal that lives
        // as long as the program.
        std::string_view line;
        // No value means that the line carries no usable identifier. That differs from an empty
        // string, which is returned as found.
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
        // Comparing optionals keeps "no identifier" and "empty identifier" apart; falling back to
        // an empty string would hide the difference.
        EXPECT_EQ(AgentStreamRules::extractSessionId(QByteArrayView(c.line.data(), qsizetype(c.line.size()))), c.id);
    }
}

// The whole name has to match once case is ignored. WebFetch shares its beginning with WebSearch
// and is still unknown, so a common prefix is not enough.
TEST(ClaudeStreamReaderTest, ToolNameTableIsCaseInsensitive)
{
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"BASH"_s), AgentToolType::shell);
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"Shell"_s), AgentToolType::shell);
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"WebSearch"_s), AgentToolType::webSearch);
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"WebFetch"_s), AgentToolType::unknown);
    // The trailing space makes this a different name: the lookup does not trim.
    EXPECT_EQ(ClaudeStreamReader::toolTypeForName(u"read "_s), AgentToolType::unknown);
}

} // namespace
} // namespace tovan

// Whole runs through one reader: what the real program printed (fixtures/claude-2.1.346,
// captured from version 2.1.346 against a stand-in for its model API) and the events the
// phone must see, one short line each.
namespace tovan {
namespace {

// Writes a start as "start b1 shell: Running: ls" and an end as "end b1 ok: Complete | a", with
// "-" where there is no output; a tilde after the kind marks a partial piece. Tool arguments, the
// message of a system init and the duration of a result are left out, so a change in those shows
// only in the single-line cases.
QStringList shortForm(const std::vector<AgentEventPayload>& events)
{
    QStringList out;
    for (const AgentEventPayload& event : events) {
        // The visitor receives a const reference, so the type is decayed before it is compared
        // with the payload types.
        std::visit(
            [&out](const auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                // Branches for other types are discarded at compile time, which lets each one use
                // members that only its own payload has. A payload type without a branch adds no
                // string, so a new kind of event needs one here before the run tests can see it.
                // The arg() calls fill their places in one pass, so a percent sign inside a
                // command or an output is left alone.
                if constexpr (std::is_same_v<T, AssistantTextPayload>)
                    out << (payload.isPartial ? u"text~ "_s : u"text "_s) + payload.text;
                else if constexpr (std::is_same_v<T, ThinkingPayload>)
                    out << (payload.isPartial ? u"thinking~ "_s : u"thinking "_s) + payload.text;
                else if constexpr (std::is_same_v<T, ToolCallInfo>)
                    out << u"start %1 %2: %3"_s.arg(payload.id, QString::fromLatin1(wire::rawValue(payload.toolType)),
                                                    payload.summary);
                else if constexpr (std::is_same_v<T, ToolCallResult>)
                    out << u"end %1 %2: %3 | %4"_s.arg(payload.id, payload.success ? u"ok"_s : u"failed"_s,
                                                       payload.summary, payload.output.value_or(u"-"_s));
                else if constexpr (std::is_same_v<T, SystemInitPayload>)
                    out << u"systemInit"_s;
                else if constexpr (std::is_same_v<T, ErrorPayload>)
                    out << u"error "_s + payload.message;
                else if constexpr (std::is_same_v<T, SessionResultPayload>)
                    out << u"result "_s + payload.subtype;
            },
            event.value);
    }
    return out;
}

// Plays one run from start to end with a new reader, so nothing carries over between runs. The
// order matters: lines go in as they were printed, and finish() comes after the last one.
QStringList readRun(const QList<QByteArray>& lines)
{
    ClaudeRunReader reader;
    std::vector<AgentEventPayload> events;
    for (const QByteArray& line : lines)
        for (auto& event : reader.read(line))
            events.push_back(std::move(event));
    // Some events exist only once the run is over. A tool call that never got its result is closed
    // here, as in OpenToolCallsEndWithTheRun, where the input has a single line and the
    // "Interrupted" end comes from this call.
    for (auto& event : reader.finish())
        events.push_back(std::move(event));
    return shortForm(events);
}

// If the file cannot be opened, the expectation fails and the list comes back empty; the run test
// then stops at its own check for an empty list.
QList<QByteArray> sampleLines(const char* name)
{
    QFile file(QStringLiteral(TOVAN_AGENT_FIXTURES "/claude-2.1.346/%1.jsonl").arg(QLatin1StringView(name)));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    QList<QByteArray> lines = file.readAll().split('\n');
    // A null QByteArray compares equal to an empty one, so this drops every empty piece, including
    // the one that splitting leaves after the final line break.
    lines.removeAll(QByteArray());
    return lines;
}

struct RunCase {
    // Serves as both the file's base name and the test's name: "plain" reads plain.jsonl and ends
    // the name of its test.
    const char* name;
    // The expected events in the notation of shortForm(), including those that come from finish().
    QStringList events;
    // True once a result line was read, whether it reported success or an error; the "e500" run
    // has both flags set.
    bool sawResult;
    // True when the run reported a failure. In the table this goes with an "error" entry at the
    // end in place of "result success".
    bool failed;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

// Has to match the recorded text character for character, dash included. The second literal has no
// prefix of its own and takes the UTF-16 prefix of the first when the two are joined.
const QString kApiError500 = u"API Error: 500 Internal server error. This is a server-side issue, usually temporary — "
                             "try again in a moment. If it persists, check your inference gateway (127.0.0.1:36449)."_s;

// Builds the expected list in a loop because every streamed piece is an event of its own: one
// init, thirteen thinking pieces, three text pieces and one result make eighteen entries.
QStringList partialRun()
{
    QStringList events { u"systemInit"_s };
    // The trailing spaces belong to the pieces and have to stay. Joined, they give the same
    // sentence that the "thinking" run delivers as one block.
    for (const char* piece : { "Let ", "me ", "think ", "about ", "this ", "step ", "by ", "step. ", "The ", "user ",
                               "wants ", "a ", "greeting." })
        events << u"thinking~ "_s + QLatin1StringView(piece);
    events << u"text~ Hello "_s << u"text~ after "_s << u"text~ thinking."_s << u"result success"_s;
    return events;
}

// A thinking entry carries the tilde even when it arrived as a complete block, while text carries
// it only when it was streamed; compare "thinking" with "partial". The table calls partialRun()
// and copies kApiError500 during start-up, so the constant has to be defined above it. In "sigint"
// the interrupted run still printed a result line, so sawResult is true and the text received
// before the interruption is kept ahead of the error.
const RunCase kRunCases[] = {
    { "plain", { u"systemInit"_s, u"text Hello from the fake API."_s, u"result success"_s }, true, false },
    { "thinking",
      { u"systemInit"_s, u"thinking~ Let me think about this step by step. The user wants a greeting."_s,
        u"text Hello after thinking."_s, u"result success"_s },
      true,
      false },
    { "tool_default",
      { u"systemInit"_s, u"text I'll list the files."_s, u"start toolu_fake_bash_01 shell: Running: ls"_s,
        u"end toolu_fake_bash_01 ok: Complete | file1.txt\nsub"_s, u"text The directory listing is done."_s,
        u"result success"_s },
      true,
      false },
    // The subagent ran in the background: its end comes as a task notification, and the
    // main agent's second turn (a second init and result) adds no second start or result.
    { "subagent",
      { u"systemInit"_s, u"start toolu_fake_agent_01 task: Subagent (general-purpose): Look around the folder"_s,
        u"text The directory listing is done."_s,
        u"end toolu_fake_agent_01 ok: Hello from the fake API. | Hello from the fake API."_s,
        u"text Hello from the fake API."_s, u"result success"_s },
      true,
      false },
    // The program's own "API Error" text is the error, shown once.
    { "e500", { u"systemInit"_s, u"error "_s + kApiError500 }, true, true },
    { "sigint",
      { u"systemInit"_s,
        u"text chunk000 chunk001 chunk002 chunk003 chunk004 chunk005 chunk006 chunk007 chunk008 chunk009 chunk010 "
        "chunk011 chunk012 chunk013 chunk014 chunk015 chunk016 chunk017 chunk018 chunk019 chunk020 chunk021 chunk022 "
        "chunk023 chunk024 chunk025 chunk026 chunk027 chunk028 chunk029 chunk030 chunk031 chunk032 chunk033 "
        "chunk034 "_s,
        u"error [ede_diagnostic] result_type=user last_content_type=n/a stop_reason=null"_s },
      true,
      true },
    // Streamed pieces; the complete lines that follow repeat nothing.
    { "partial", partialRun(), true, false },
};

class ClaudeRunTest : public ::testing::TestWithParam<RunCase> { };

TEST_P(ClaudeRunTest, RecordedRunYieldsTheEvents)
{
    const RunCase& c = GetParam();
    const QList<QByteArray> lines = sampleLines(c.name);
    // Stops the test at once, since comparing the events of an empty run would only add a long and
    // misleading difference.
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(readRun(lines), c.events);

    // A second pass is needed because readRun() keeps its reader to itself. This one never calls
    // finish(), so both flags have to be settled by read() alone.
    ClaudeRunReader reader;
    for (const QByteArray& line : lines)
        reader.read(line);
    EXPECT_EQ(reader.sawResult(), c.sawResult);
    EXPECT_EQ(reader.reportedFailure(), c.failed);
}

// The generator has to return a std::string, so the C string is converted here.
INSTANTIATE_TEST_SUITE_P(Samples, ClaudeRunTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// Covers rules that a single line cannot show. Each case is a small run of its own, and readRun()
// calls finish() at its end even where the lines hold no result.
TEST(ClaudeRunReaderTest, StateAcrossLines)
{
    struct StateCase {
        const char* name;
        // Owned strings, because the streamed lines are put together at run time by delta().
        std::vector<std::string> lines;
        QStringList events;
    };
    // Names the message that the following pieces belong to. The pieces carry no identifier
    // themselves, so the reader has to remember m1 from this line to recognise the complete
    // message when it arrives.
    const std::string streamStart = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})";
    // `index` is the position of the content block within the message, and `text` is pasted into
    // JSON without escaping. delta(0, "Hel") adds three letters to the first block.
    const auto delta = [](int index, const char* text) {
        return R"({"type":"stream_event","event":{"type":"content_block_delta","index":)" + std::to_string(index)
            + R"(,"delta":{"type":"text_delta","text":")" + text + R"("}}})";
    };
    // In the first case "Hel" was streamed and "Hello" completes it, so only "lo" follows, still
    // marked partial; in the second, m2 was never streamed, so its text comes whole and unmarked.
    // Of two results for one tool call, the first ends it and the second is ignored. For a
    // background subagent, the result that says async_launched does not end the call: the later
    // task notification does. The failed one brings no text of its own, which gives the summary
    // "Subagent failed" and no output.
    const StateCase cases[] = {
        // The complete text holds more than was streamed (the stream was cut short): only
        // the rest is added.
        { "CompleteTextAddsTheUnstreamedRest",
          { streamStart, delta(0, "Hel"),
            R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Hello"}]}})" },
          { u"text~ Hel"_s, u"text~ lo"_s } },
        // A complete message that was not streamed is shown whole.
        { "OtherMessageIsShownWhole",
          { streamStart, delta(0, "Hi"),
            R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"Bye"}]}})" },
          { u"text~ Hi"_s, u"text Bye"_s } },
        { "OneInitPerRun",
          { R"({"type":"system","subtype":"init"})", R"({"type":"system","subtype":"init"})" },
          { u"systemInit"_s } },
        { "OneResultPerRun",
          { R"({"type":"result","subtype":"success"})", R"({"type":"result","subtype":"success"})" },
          { u"result success"_s } },
        // The program's own text with no error after it is an answer after all.
        { "SyntheticTextWithoutErrorIsShown",
          { R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"No response requested."}]}})",
            R"({"type":"result","subtype":"success","is_error":false})" },
          { u"text No response requested."_s, u"result success"_s } },
        // Tool calls the run ended under are ended for the phone.
        { "OpenToolCallsEndWithTheRun",
          { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"make"}}]}})" },
          { u"start b1 shell: Running: make"_s, u"end b1 failed: Interrupted | -"_s } },
        { "EndedToolCallIsNotEndedAgain",
          { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"ls"}}]}})",
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"a"}]}})" },
          { u"start b1 shell: Running: ls"_s, u"end b1 ok: Complete | a"_s } },
        // One result in both the assistant's content and the user line that returns it.
        { "ResultInAssistantAndUserLinesEndsTheCallOnce",
          { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"ls"}}]}})",
            R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"a"}]}})",
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"b1","content":"a"}]}})",
            R"({"type":"result","subtype":"success"})" },
          { u"start b1 shell: Running: ls"_s, u"end b1 ok: Complete | a"_s, u"result success"_s } },
        // A background subagent that failed.
        { "BackgroundSubagentFailed",
          { R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"ag","name":"Agent","input":{"description":"Dig"}}]}})",
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"ag","content":[{"type":"text","text":"Async agent launched"}]}]},"tool_use_result":{"status":"async_launched"}})",
            R"({"type":"system","subtype":"task_notification","tool_use_id":"ag","status":"failed"})" },
          { u"start ag task: Subagent: Dig"_s, u"end ag failed: Subagent failed | -"_s } },
    };
    for (const StateCase& c : cases) {
        // All cases share one test, so the name in the trace is what tells which of them failed.
        // The loop carries on after a failure and reports the others too.
        SCOPED_TRACE(c.name);
        QList<QByteArray> lines;
        for (const std::string& line : c.lines)
            lines << QByteArray::fromStdString(line);
        // Compares the whole list, so an extra event, a missing one or a changed order fails the
        // case as well as a wrong text.
        EXPECT_EQ(readRun(lines), c.events);
    }
}

} // namespace
} // namespace tovan
