/*
 * Feeds single JSON lines to CursorStreamReader::parseEvents and compares the events that come
 * back with a JSON array of expected ones. One set of builders wraps a fragment in an assistant or
 * tool_call line, and another builds the one-event array that a started or completed call should
 * yield. Each row of a table pairs a line with its events, and a single parameterized test runs
 * the rows one by one. The builders paste fragments in as raw text, so a row has to do its own
 * JSON escaping.
 */
#include "AgentTestSupport.h"

#include "agents/CursorStreamReader.h"

#include <gtest/gtest.h>

#include <string>

namespace tovan {
namespace {

// Makes the long values for rows about length limits. In ShellCommandCutWhole a command of 200
// characters gives a summary of "Running: " (9 characters) plus 111 of the command, so the limit
// of 120 covers the prefix too and the ellipsis comes on top.
std::string repeat(std::string_view piece, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Takes the inside of the content array without its brackets, so several pieces are passed as one
// comma-separated string, as in TextAndDeltaJoined.
std::string assistant(const std::string& content)
{
    return R"({"type":"assistant","message":{"role":"assistant","content":[)" + content + R"(]},"session_id":"c-1"})";
}

// A tool_call line; `toolCall` is the JSON of its "tool_call" map.
std::string toolCall(const std::string& subtype, const std::string& toolCallJson, const std::string& callId = "call_1")
{
    // An empty callId drops the member altogether instead of writing an empty one, so the id has
    // to come from elsewhere. The Id rows then expect "id" of the tool_call map ahead of the
    // nested one, or else "id" or "callId" of the nested kind; FreshId expects a numeric id of 5
    // to be passed over. When present, the piece brings its own trailing comma, so the line is
    // valid JSON either way.
    const std::string id = callId.empty() ? std::string() : R"("call_id":")" + callId + R"(",)";
    return R"({"type":"tool_call","subtype":")" + subtype + R"(",)" + id + R"("tool_call":)" + toolCallJson
        + R"(,"session_id":"c-1"})";
}

// Puts args under the kind's own map: lsToolCall with {} becomes {"lsToolCall":{"args":{}}}. The
// args may be any JSON value, which ArgsNotAMap uses to pass a bare string and expect empty
// arguments. The call id stays at toolCall's default, the same one that started() expects.
std::string startedLine(const std::string& kind, const std::string& args)
{
    return toolCall("started", R"({")" + kind + R"(":{"args":)" + args + "}}");
}

// Leaves args empty next to the result, so the expected summary can come only from the kind and
// the result: writeToolCall with linesCreated 31 must read "Wrote 31 lines". A call with no result
// at all has to be written with toolCall directly.
std::string completedLine(const std::string& kind, const std::string& result)
{
    return toolCall("completed", R"({")" + kind + R"(":{"args":{},"result":)" + result + "}}");
}

// Expected array for one started call. The summary lands inside quotes, so an inner quote must
// still have its JSON backslash once C++ has read the literal. The arguments land bare and must be
// an object, whose values are strings even where the input had other types: timeout 0 turns into
// "0", true into "1", and a nested list into its JSON text.
std::string started(const std::string& toolType, const std::string& summary, const std::string& arguments,
                    const std::string& id = "call_1")
{
    return R"([{"type":"toolCallStarted","id":")" + id + R"(","tool_type":")" + toolType + R"(","summary":")" + summary
        + R"(","arguments":)" + arguments + "}]";
}

// Expected array for one completed call. An empty output leaves the member out, so such a call is
// expected to have no "output" rather than an empty one. The output is pasted as JSON text: the
// doubled backslashes in ShellBothStreams become JSON line breaks, a blank line between stdout and
// stderr.
std::string completed(bool success, const std::string& summary, const std::string& output = {},
                      const std::string& id = "call_1")
{
    // Both choices need their parentheses, because + binds tighter than ?: and would otherwise
    // pull the text before it into the condition.
    return R"([{"type":"toolCallCompleted","id":")" + id + R"(","success":)" + (success ? "true" : "false")
        + R"(,"summary":")" + summary + "\"" + (output.empty() ? "" : R"(,"output":")" + output + "\"") + "}]";
}

struct Case {
    // Becomes the last part of the test's name, so GoogleTest needs it to be unique among the rows
    // and made of letters, digits and underscores.
    std::string name;
    // Has no line break at its end; the \r and \n in CarriageReturnsBecomeLineFeeds are JSON
    // escapes inside a raw string, not real breaks.
    std::string line;
    std::string events;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of Case. Without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class CursorLineTest : public ::testing::TestWithParam<Case> { };

TEST_P(CursorLineTest, YieldsTheEvents)
{
    const Case& c = GetParam();
    // The comparison happens in a helper shared by the rows, so the trace adds the input line to a
    // failure reported from there.
    SCOPED_TRACE(c.line);
    // The view borrows the bytes, so the string must outlive the call; it does, as c refers to the
    // parameter that GoogleTest keeps for the whole test.
    testing::expectEvents(CursorStreamReader::parseEvents(QByteArrayView(c.line.data(), qsizetype(c.line.size()))),
                          c.events);
}

const Case kLineCases[] = {
    // Lines that carry nothing.
    { "NotJson", "Starting cursor-agent...", "[]" },
    { "JsonArray", R"([1,2])", "[]" },
    { "NoType", R"({"subtype":"started"})", "[]" },
    { "User", R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})", "[]" },
    { "TopLevelThinking", R"({"type":"thinking","subtype":"delta","text":"hmm"})", "[]" },
    { "AssistantWithoutContent", R"({"type":"assistant","message":{"role":"assistant"}})", "[]" },
    { "AssistantWithEmptyPieces",
      assistant(R"({"type":"text","text":""},{"delta":7},{"type":"thinking","thinking":""})"), "[]" },

    // Assistant text and thinking.
    { "TextAndDeltaJoined", assistant(R"({"type":"text","text":"Hello"},{"delta":", world"})"),
      R"([{"type":"assistantText","text":"Hello, world","is_partial":true}])" },
    { "TextPreferredOverDelta", assistant(R"({"text":"a","delta":"b"},{"type":"image","delta":"c"})"),
      R"([{"type":"assistantText","text":"ac","is_partial":true}])" },
    { "CarriageReturnsBecomeLineFeeds", assistant(R"({"type":"text","text":"a\r\nb\rc\n\r\n"})"),
      R"([{"type":"assistantText","text":"a\nb\nc\n\n","is_partial":true}])" },
    { "ThinkingBeforeText",
      assistant(R"({"type":"text","text":"Answer"},{"type":"thinking","thinking":"First"},)"
                R"({"type":"thinking","thinking":"Second"})"),
      R"([{"type":"thinking","text":"First","is_partial":true},{"type":"thinking","text":"Second","is_partial":true},)"
      R"({"type":"assistantText","text":"Answer","is_partial":true}])" },
    { "EmptyThinkingContributesItsText", assistant(R"({"type":"thinking","thinking":"","text":"t"})"),
      R"([{"type":"assistantText","text":"t","is_partial":true}])" },

    // Started calls.
    { "ReadNestedPath", startedLine("readToolCall", R"({"path":"/home/dev/src/app/lib/deep/config.json"})"),
      started("read", "Reading config.json", R"({"path":"/home/dev/src/app/lib/deep/config.json"})") },
    { "ShellCommandCutWhole", startedLine("shellToolCall", R"({"command":")" + repeat("c", 200) + R"(","timeout":0})"),
      started("shell", "Running: " + repeat("c", 111) + "\u2026",
              R"({"command":")" + repeat("c", 200) + R"(","timeout":"0"})") },
    { "EditWriteDelete", startedLine("deleteToolCall", R"({"path":"build/out.o"})"),
      started("delete", "Deleting out.o", R"({"path":"build/out.o"})") },
    { "WriteWithoutPath", startedLine("writeToolCall", R"({"fileText":"x"})"),
      started("write", "Writing ", R"({"fileText":"x"})") },
    { "GrepInFolder", startedLine("grepToolCall", R"({"pattern":")" + repeat("p", 45) + R"(","path":"/home/dev/src"})"),
      started("grep", "Searching for \\\"" + repeat("p", 40) + "\u2026\\\" in src",
              R"({"pattern":")" + repeat("p", 45) + R"(","path":"/home/dev/src"})") },
    { "GrepWithoutPath", startedLine("grepToolCall", R"({"pattern":"TODO"})"),
      started("grep", "Searching for \\\"TODO\\\" in .", R"({"pattern":"TODO"})") },
    { "SemanticSearch",
      startedLine("semSearchToolCall", R"({"query":"where are tokens made","pattern":"x","path":"src"})"),
      started("grep", "Searching for \\\"where are tokens made\\\" in src",
              R"({"query":"where are tokens made","pattern":"x","path":"src"})") },
    { "LsWithoutPath", startedLine("lsToolCall", R"({})"), started("ls", "Listing .", "{}") },
    { "Glob", startedLine("globToolCall", R"({"globPattern":"**/*.rs","targetDirectory":"src"})"),
      started("glob", "Finding files: **/*.rs", R"({"globPattern":"**/*.rs","targetDirectory":"src"})") },
    { "ArgsNotAMap", startedLine("readToolCall", R"("a.txt")"), started("read", "Reading ", "{}") },
    { "Task",
      startedLine("taskToolCall",
                  R"({"description":" Audit lexer ","subagentType":"explore","prompt":")" + repeat("q", 9000)
                      + R"(","model":")" + repeat("m", 250) + R"("})"),
      started("task", "Subagent (explore): Audit lexer",
              R"({"description":" Audit lexer ","subagentType":"explore","prompt":")" + repeat("q", 8000)
                  + R"(","model":")" + repeat("m", 200) + R"("})") },
    { "TaskFromTaskKey", startedLine("taskToolCall", R"({"task":"Look around"})"),
      started("task", "Subagent: Look around", R"({"task":"Look around"})") },
    { "WebSearch", startedLine("webSearchToolCall", R"({"searchTerm":"x","query":" boost json order "})"),
      started("webSearch", "Searching: boost json order", R"({"searchTerm":"x","query":" boost json order "})") },
    { "WebSearchEmpty", startedLine("webSearchToolCall", R"({})"),
      started("webSearch", "Searching: Web search", "{}") },
    { "CreatePlanLongValues",
      startedLine("createPlanToolCall",
                  R"({"name":"Refactor","overview":")" + repeat("o", 12500)
                      + R"(","plan":{"steps":[1,2]},"todos":[{"content":"a"}],"extra":true})"),
      started("plan", "Plan: Refactor",
              R"({"name":"Refactor","overview":")" + repeat("o", 12000)
                  + R"(","plan":"{\"steps\":[1,2]}","todos":"[{\"content\":\"a\"}]","extra":"1"})") },
    { "BrowserUrl", startedLine("browserToolCall", R"({"url":"http://127.0.0.1:5173/","action":"navigate"})"),
      started("browser", "Browser: http://127.0.0.1:5173/",
              R"({"url":"http://127.0.0.1:5173/","action":"navigate"})") },
    { "GenerateImage", startedLine("imageGenerationToolCall", R"({"description":" a red fox "})"),
      started("unknown", "Generate image: a red fox", R"({"description":" a red fox "})") },
    { "GenerateImageEmpty", startedLine("generateImageToolCall", R"({"prompt":""})"),
      started("unknown", "Generate image: Image", R"({"prompt":""})") },
    { "AskQuestion", startedLine("askQuestionToolCall", R"({"title":")" + repeat("t", 90) + R"("})"),
      started("unknown", "Question: " + repeat("t", 80) + "\u2026", R"({"title":")" + repeat("t", 90) + R"("})") },
    { "AskQuestionEmpty", startedLine("askQuestionToolCall", R"({})"),
      started("unknown", "Question: Ask question", "{}") },
    { "UpdateTodos",
      startedLine("updateTodosToolCall",
                  R"({"todos":[{"status":"completed"},{"status":"in_progress"},{"status":"cancelled"}],"merge":true})"),
      started(
          "todo", "3 tasks \u00B7 1 done \u00B7 1 in progress \u00B7 1 cancelled",
          R"({"todos":"[{\"status\":\"completed\"},{\"status\":\"in_progress\"},{\"status\":\"cancelled\"}]","merge":"1"})") },
    { "TodoWithoutList", startedLine("todoToolCall", R"({"todos":"none"})"),
      started("todo", "Updating task list", R"({"todos":"none"})") },
    { "Function",
      toolCall("started", R"({"function":{"name":"github.create_issue","arguments":")" + repeat("a", 4100) + R"("}})"),
      started("unknown", "Tool: github.create_issue", R"({"arguments":")" + repeat("a", 4000) + R"("})") },
    { "FunctionWithoutName", toolCall("started", R"({"function":{"arguments":"{}"}})"),
      started("unknown", "Tool: function", "{}") },
    { "UnlistedKind", toolCall("started", R"({"mcpToolCall":{"args":{"server":"github"}}})"),
      started("unknown", "Tool: mcpToolCall", "{}") },
    { "EmptyToolCall", toolCall("started", "{}"), started("unknown", "Tool: unknown", "{}") },
    { "KindTableOrderWins",
      toolCall("started",
               R"({"shellToolCall":"x","grepToolCall":{"args":{"pattern":"a"}},)"
               R"("readToolCall":{"args":{"path":"b.txt"}}})"),
      started("read", "Reading b.txt", R"({"path":"b.txt"})") },

    // Call identifiers.
    { "IdFromToolCallMap", toolCall("started", R"({"id":"tc-2","lsToolCall":{"id":"nested","args":{}}})", ""),
      started("ls", "Listing .", "{}", "tc-2") },
    { "IdFromNestedKind", toolCall("started", R"({"lsToolCall":{"args":{},"id":"nested-3"}})", ""),
      started("ls", "Listing .", "{}", "nested-3") },
    { "IdFromNestedCallId", toolCall("started", R"({"note":"x","lsToolCall":{"args":{},"callId":"nested-4"}})", ""),
      started("ls", "Listing .", "{}", "nested-4") },
    { "FreshId", toolCall("completed", R"({"lsToolCall":{"id":5}})", ""), completed(true, "Completed", "", "<fresh>") },

    // Subtypes and shapes without events.
    { "UnknownSubtype", toolCall("progress", R"({"lsToolCall":{"args":{}}})"), "[]" },
    { "NoSubtype", R"({"type":"tool_call","tool_call":{"lsToolCall":{"args":{}}}})", "[]" },
    { "ToolCallNotAMap", R"({"type":"tool_call","subtype":"started","tool_call":[1]})", "[]" },

    // Completed calls.
    { "ShellExitCode2", completedLine("shellToolCall", R"({"success":{"exitCode":2,"stdout":"","stderr":"boom"}})"),
      completed(false, "Exit code 2", "boom") },
    { "ShellWithoutExitCode", completedLine("shellToolCall", R"({"success":{}})"), completed(true, "Exit code 0") },
    { "ShellBothStreams", completedLine("shellToolCall", R"({"success":{"exitCode":0,"stdout":"out","stderr":"err"}})"),
      completed(true, "Exit code 0", "out\\n\\nerr") },
    { "OutputKeysInOrder",
      completedLine("editToolCall",
                    R"({"content":"ignored","success":{"fileContent":"f","text":"t",)"
                    R"("content":"c","output":"o"}})"),
      completed(true, "Edit applied", "o\\n\\nc\\n\\nt\\n\\nf") },
    { "OutputFromResultContent",
      completedLine("readToolCall", R"({"content":"whole file","success":{"totalLines":12}})"),
      completed(true, "Read 12 lines", "whole file") },
    { "LongOutput", completedLine("readToolCall", R"({"success":{"content":")" + repeat("r", 16400) + R"("}})"),
      completed(true, "Read 0 lines", repeat("r", 16384) + "\u2026") },
    { "GlobCount", completedLine("globToolCall", R"({"success":{"totalFiles":7}})"), completed(true, "Found 7 files") },
    { "WriteCount", completedLine("writeToolCall", R"({"success":{"linesCreated":31,"path":"a"}})"),
      completed(true, "Wrote 31 lines") },
    { "Ls", completedLine("lsToolCall", R"({"success":{}})"), completed(true, "Listed directory") },
    { "Delete", completedLine("deleteToolCall", R"({"success":{}})"), completed(true, "Deleted") },
    { "WebSearchDone", completedLine("webSearchToolCall", R"({"success":{}})"), completed(true, "Search complete") },
    { "SemSearchDone", completedLine("semSearchToolCall", R"({"success":{}})"), completed(true, "Completed") },
    { "TaskSummary",
      completedLine("taskToolCall", R"({"success":{"summary":")" + repeat("s", 120) + R"(","message":"m"}})"),
      completed(true, repeat("s", 100) + "\u2026") },
    { "TaskMessage", completedLine("taskToolCall", R"({"success":{"message":"Found 3 callers"}})"),
      completed(true, "Found 3 callers") },
    { "TaskNothing", completedLine("taskToolCall", R"({"success":{}})"), completed(true, "Subagent finished") },
    { "Todos", completedLine("todoToolCall", R"({"success":{}})"), completed(true, "Tasks updated") },
    { "Plan", completedLine("createPlanToolCall", R"({"success":{}})"), completed(true, "Plan saved") },
    { "Browser", completedLine("browserToolCall", R"({"success":{}})"), completed(true, "Browser step done") },
    { "Image", completedLine("generateImageToolCall", R"({"success":{}})"), completed(true, "Image generated") },
    { "Question", completedLine("askQuestionToolCall", R"({"success":{}})"), completed(true, "Question sent") },
    { "RejectedWithReason", completedLine("shellToolCall", R"({"rejected":{"reason":"Not allowed"}})"),
      completed(false, "Not allowed") },
    { "RejectedWithoutReason", completedLine("editToolCall", R"({"rejected":{}})"), completed(false, "Rejected") },
    { "EmptyResult", completedLine("readToolCall", R"({})"), completed(false, "Failed") },
    { "ErrorResult", completedLine("readToolCall", R"({"error":{"message":"EACCES"}})"), completed(false, "Failed") },
    { "NoResult", toolCall("completed", R"({"readToolCall":{"args":{}}})"), completed(true, "Completed") },
    { "FirstEntryWithAResult",
      toolCall("completed",
               R"({"shellToolCall":{"args":{}},"readToolCall":{"result":)"
               R"({"success":{"totalLines":3}}}})"),
      completed(true, "Read 3 lines") },

    // Result and system lines.
    { "Result", R"({"type":"result","subtype":"success","duration_ms":31877,"is_error":false})",
      R"([{"type":"sessionResult","duration_ms":31877,"subtype":"success"}])" },
    { "ResultWithoutFields", R"({"type":"result","duration_ms":1.25})",
      R"([{"type":"sessionResult","subtype":"unknown"}])" },
    { "System", R"({"type":"system","subtype":"init","model":"Auto"})", R"([{"type":"systemInit"}])" },
};

// The generator names tests after their rows, as in Lines/CursorLineTest.YieldsTheEvents/NotJson,
// so that one row can be picked with a filter. Without it they would carry index numbers, which
// shift when a row is inserted.
INSTANTIATE_TEST_SUITE_P(Lines, CursorLineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& paramInfo) { return paramInfo.param.name; });

} // namespace
} // namespace tovan
