/*
 * Pins down the JSON form of the agent records in both directions. Writer tests pass a record
 * through written, which encodes it and parses the bytes again, and compare the result with a
 * parsed literal; reader tests pass a literal through read, which gives a record or an error text.
 * The expectations are asymmetric: the writer emits one snake_case spelling per key, while the
 * reader also takes camelCase. Where key order or repeated keys matter, tests look at the encoded
 * bytes, because comparing parsed values would hide both.
 */
#include "shared/AgentMessages.h"
#include "shared/MessageEncoding.h"
#include "support/QtPrinters.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;

namespace tovan {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of AgentEventPayload, outside the anonymous one. Failed comparisons then show the event as JSON
// instead of raw object bytes.
void PrintTo(const AgentEventPayload& event, std::ostream* os)
{
    const auto json = MessageEncoding::encode(event);
    *os << (json ? json->toStdString() : std::string("<unencodable>"));
}

namespace {

using ::testing::HasSubstr;

// Throws on malformed text, so a typo in an expected literal fails the test instead of comparing
// as some other value.
boost::json::value parse(std::string_view text)
{
    return boost::json::parse(text);
}

// Comparing parsed values ignores whitespace and the order of object keys. If encoding fails, the
// expectation is recorded and a JSON null is returned, which equals none of the expected objects.
template <class T>
boost::json::value written(const T& record)
{
    const auto bytes = MessageEncoding::encode(record);
    EXPECT_TRUE(bytes);
    return bytes ? parse(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())))
                 : boost::json::value();
}

// Turns the decoder's result into an optional. The error string is written only on failure and may
// be left null by callers that just need to know whether reading worked.
template <class T>
std::optional<T> read(std::string_view json, std::string* error = nullptr)
{
    auto record = MessageEncoding::decode<T>(QByteArrayView(json.data(), static_cast<qsizetype>(json.size())));
    if (!record) {
        if (error)
            *error = record.error().toStdString();
        return std::nullopt;
    }
    return std::move(*record);
}

// ---------------------------------------------------------------------------------------
// AgentModel

TEST(AgentModelTest, ReaderAcceptsEveryProducersSpelling)
{
    struct Case {
        std::string_view json;
        QString name;
        std::optional<QString> cliModelId;
    };
    // The name is the first non-blank of name, displayName and id, after trimming. The identifier
    // is the first non-blank of cliModelId and id, and is dropped when it equals the chosen name.
    // For {"id":"  gpt-5 \n"} the trimmed id becomes the name, so the same id is not repeated as
    // identifier. In the row with " Opus ", the empty cliModelId is skipped and the trimmed id
    // matches the name, so again none is kept.
    const Case cases[] = {
        { R"({"name":"Sonnet 4.6"})", u"Sonnet 4.6"_s, std::nullopt },
        { R"({"id":"  gpt-5 \n"})", u"gpt-5"_s, std::nullopt },
        { R"({"displayName":"GPT-5","id":"gpt-5"})", u"GPT-5"_s, u"gpt-5"_s },
        { R"({"display_name":"GPT-5","id":"gpt-5"})", u"GPT-5"_s, u"gpt-5"_s },
        { R"({"name":"auto","id":"auto"})", u"auto"_s, std::nullopt },
        { R"({"name":" ","displayName":"Opus","id":"opus-4.6"})", u"Opus"_s, u"opus-4.6"_s },
        { R"({"name":"Opus","displayName":"Ignored","cli_model_id":" opus-x "})", u"Opus"_s, u"opus-x"_s },
        { R"({"name":"Opus","cliModelId":"  ","id":"opus-4.6"})", u"Opus"_s, u"opus-4.6"_s },
        { R"({"name":"Opus","cliModelId":"","id":" Opus "})", u"Opus"_s, std::nullopt },
        { R"({"name":"Opus","id":null,"extra":1})", u"Opus"_s, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        const auto model = read<AgentModel>(c.json);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->name, c.name);
        EXPECT_EQ(model->cliModelId, c.cliModelId);
    }
}

TEST(AgentModelTest, ReaderWithoutAnyNameFailsOnKeyName)
{
    // Blank values count as missing, and cliModelId is no fallback for the name, so
    // {"cliModelId":"opus"} fails too.
    const std::string_view cases[] = {
        R"({})",
        R"({"name":"","displayName":" \n","id":"\t"})",
        R"({"cliModelId":"opus"})",
    };
    for (const auto json : cases) {
        SCOPED_TRACE(std::string(json));
        std::string error;
        EXPECT_FALSE(read<AgentModel>(json, &error));
        EXPECT_EQ(error, "name: AgentModel requires a non-empty name, displayName, or id");
    }
    std::string error;
    // A value of the wrong type is an error of its own and is not skipped like a blank one,
    // although a null id is accepted above.
    EXPECT_FALSE(read<AgentModel>(R"({"name":3})", &error));
    EXPECT_THAT(error, HasSubstr("name"));
}

TEST(AgentModelTest, WriterLeavesOutAnEmptyOrAbsentIdentifier)
{
    // An empty identifier and an absent one give the same JSON, so the difference between them
    // does not survive a round trip.
    EXPECT_EQ(written(AgentModel { u"Opus"_s, u""_s }), parse(R"({"name":"Opus"})"));
    EXPECT_EQ(written(AgentModel { u"Opus"_s, std::nullopt }), parse(R"({"name":"Opus"})"));
    EXPECT_EQ(written(AgentModel { u"GPT-5"_s, u"gpt-5"_s }), parse(R"({"name":"GPT-5","cli_model_id":"gpt-5"})"));
}

// ---------------------------------------------------------------------------------------
// AgentEventPayload

TEST(AgentEventPayloadTest, EachCaseIsOneFlatObjectAndReadsBack)
{
    struct Case {
        AgentEventPayload event;
        std::string_view json;
    };
    // Rows worth noting: argument names are data and keep their spelling, so Mixed_Key is
    // untouched while field names become snake_case. An empty arguments map is written as {},
    // whereas an absent output, message or duration leaves its key out. A duration of 0 is present
    // and therefore written.
    const Case cases[] = {
        { AssistantTextPayload { u"Hel"_s, true }, R"({"type":"assistantText","text":"Hel","is_partial":true})" },
        { ThinkingPayload { u"hmm"_s, false }, R"({"type":"thinking","text":"hmm","is_partial":false})" },
        { ToolCallInfo { u"t1"_s,
                         AgentToolType::delete_,
                         u"Deleting a.txt"_s,
                         { { u"path"_s, u"a.txt"_s }, { u"Mixed_Key"_s, u"1"_s } } },
          R"({"type":"toolCallStarted","id":"t1","tool_type":"delete","summary":"Deleting a.txt",)"
          R"("arguments":{"path":"a.txt","Mixed_Key":"1"}})" },
        { ToolCallInfo { u"t2"_s, AgentToolType::webSearch, u"Searching: x"_s, {} },
          R"({"type":"toolCallStarted","id":"t2","tool_type":"webSearch","summary":"Searching: x","arguments":{}})" },
        { ToolCallResult { u"t1"_s, false, u"Rejected"_s, std::nullopt },
          R"({"type":"toolCallCompleted","id":"t1","success":false,"summary":"Rejected"})" },
        { ToolCallResult { u"t1"_s, true, u"Complete"_s, u"out"_s },
          R"({"type":"toolCallCompleted","id":"t1","success":true,"summary":"Complete","output":"out"})" },
        { SystemInitPayload {}, R"({"type":"systemInit"})" },
        { SystemInitPayload { u"hello"_s }, R"({"type":"systemInit","message":"hello"})" },
        { ErrorPayload { u"Failed to start agent: x"_s }, R"({"type":"error","message":"Failed to start agent: x"})" },
        { SessionResultPayload { std::nullopt, u"unknown"_s }, R"({"type":"sessionResult","subtype":"unknown"})" },
        { SessionResultPayload { 0, u"success"_s }, R"({"type":"sessionResult","duration_ms":0,"subtype":"success"})" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        // Encodes directly instead of through written, because the checks below need the raw
        // bytes.
        const auto bytes = MessageEncoding::encode(c.event);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(parse(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size()))), parse(c.json));
        // One "type" key, written first.
        EXPECT_TRUE(bytes->startsWith("{\"type\":"));
        // The opening quote is part of the pattern, so the key "tool_type" is not counted.
        EXPECT_EQ(bytes->count("\"type\""), 1);
        // Reads the literal rather than the bytes just written, so a mistake shared by writer and
        // reader cannot cancel itself out.
        EXPECT_EQ(read<AgentEventPayload>(c.json), c.event);
    }
}

TEST(AgentEventPayloadTest, ReaderAcceptsCamelCaseKeys)
{
    // The table above covers tool_type; this event differs in using toolType, which must lead to
    // the same field.
    const auto event = read<AgentEventPayload>(R"({"type":"toolCallStarted","id":"a","toolType":"ls",)"
                                               R"("summary":"Listing .","arguments":{"path":"."}})");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->eventType(), AgentEventType::toolCallStarted);
    EXPECT_EQ(*event,
              AgentEventPayload(ToolCallInfo { u"a"_s, AgentToolType::ls, u"Listing ."_s, { { u"path"_s, u"."_s } } }));
}

TEST(AgentEventPayloadTest, UnreadableEventsFailWithTheKeyPath)
{
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    // Error paths use the camelCase field name even when the input is snake_case, so a missing
    // is_partial is reported as isPartial. Keys have two spellings but enumeration values have
    // one: assistant_text and Shell are refused, while shell passes and that row fails later, at
    // the nested path "arguments: n:". A fractional duration such as 1.5 is an error and is not
    // truncated.
    const Case cases[] = {
        { R"({"text":"x","is_partial":true})", "type: missing required key" },
        { R"({"type":"assistant_text","text":"x","is_partial":true})", "type: unknown value" },
        { R"({"type":7})", "type: expected a string" },
        { R"({"type":"assistantText","text":"x"})", "isPartial: missing required key" },
        { R"({"type":"toolCallStarted","id":"a","tool_type":"Shell","summary":"","arguments":{}})",
          "toolType: unknown value" },
        { R"({"type":"toolCallStarted","id":"a","tool_type":"shell","summary":"","arguments":{"n":1}})",
          "arguments: n:" },
        { R"({"type":"sessionResult","duration_ms":1.5,"subtype":"x"})", "durationMs:" },
        { R"(["assistantText"])", "expected an object" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        std::string error;
        EXPECT_FALSE(read<AgentEventPayload>(c.json, &error));
        // Matching a substring lets rows that end in a colon fix the path while leaving the
        // wording after it open.
        EXPECT_THAT(error, HasSubstr(std::string(c.error)));
    }
}

TEST(AgentEventPayloadTest, EventTypeRawValues)
{
    EXPECT_EQ(wire::rawValue(AgentEventType::toolCallCompleted), "toolCallCompleted");
    // The enumerator carries an underscore because delete is a C++ keyword; the underscore must
    // not reach the JSON.
    EXPECT_EQ(wire::rawValue(AgentToolType::delete_), "delete");
    EXPECT_EQ(AgentEventPayload(ErrorPayload { u"x"_s }).eventType(), AgentEventType::error);
}

// ---------------------------------------------------------------------------------------
// Session, request and reply records

TEST(AgentRecordTest, EventNestsThePayloadObject)
{
    // The payload keeps its own type key inside event and is not merged into the outer object.
    EXPECT_EQ(written(AgentEvent { u"s1"_s, AssistantTextPayload { u"Hi"_s, false } }),
              parse(R"({"session_id":"s1","event":{"type":"assistantText","text":"Hi","is_partial":false}})"));
    const auto event = read<AgentEvent>(R"({"sessionId":"s1","event":{"type":"error","message":"boom"}})");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, AgentEventPayload(ErrorPayload { u"boom"_s }));
}

TEST(AgentRecordTest, StatusWritesOnlyPresentFields)
{
    // Absent optionals leave their keys out entirely; writing them as null would make this
    // comparison fail.
    EXPECT_EQ(written(AgentSessionStatus { u"s1"_s, AgentSessionState::stopped, std::nullopt, std::nullopt }),
              parse(R"({"session_id":"s1","status":"stopped"})"));
    EXPECT_EQ(written(AgentSessionStatus { u"s1"_s, AgentSessionState::completed, u"cli-9"_s, 12 }),
              parse(R"({"session_id":"s1","status":"completed","cli_session_id":"cli-9","duration_ms":12})"));
}

TEST(AgentRecordTest, StartRequestReadsEnumerationsModelAndAttachments)
{
    // The nested model goes through the same fallbacks as a standalone one: displayName supplies
    // the name, and id, differing from it, becomes the identifier.
    const auto request = read<AgentStartRequest>(
        R"({"session_id":"s1","prompt":"fix it","working_directory":"~/src","backend":"cursor","mode":"plan",)"
        R"("model":{"displayName":"GPT-5","id":"gpt-5"},"attachment_file_ids":["f1","f2"]})");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->backend, AgentBackendType::cursor);
    EXPECT_EQ(request->mode, AgentExecutionMode::plan);
    EXPECT_EQ(request->model, (AgentModel { u"GPT-5"_s, u"gpt-5"_s }));
    EXPECT_EQ(request->attachmentFileIds, (std::vector<QString> { u"f1"_s, u"f2"_s }));

    // Each text has one defect: an unknown backend, a mode in the wrong case, a model without a
    // usable name, and a missing prompt. The third shows that a bad nested model fails the whole
    // request instead of being dropped.
    const std::string_view unreadable[] = {
        R"({"session_id":"s1","prompt":"p","backend":"codex","mode":"agent"})",
        R"({"session_id":"s1","prompt":"p","backend":"claude","mode":"Agent"})",
        R"({"session_id":"s1","prompt":"p","backend":"claude","mode":"ask","model":{"name":""}})",
        R"({"session_id":"s1","backend":"claude","mode":"ask"})",
    };
    for (const auto json : unreadable) {
        SCOPED_TRACE(std::string(json));
        EXPECT_FALSE(read<AgentStartRequest>(json));
    }
}

TEST(AgentRecordTest, FileUploadCarriesBase64Data)
{
    const auto upload = read<AgentFileUpload>(
        R"({"session_id":"s","file_id":"f","filename":"a.png","mime_type":"image/png","data":"AAEC"})");
    ASSERT_TRUE(upload);
    // AAEC is base64 for the bytes 0, 1, 2. The explicit length is needed because the first byte
    // is zero and would otherwise end the string at once.
    EXPECT_EQ(upload->data, QByteArray("\x00\x01\x02", 3));
    // The error text contains a closing parenthesis followed by a quote, which would end a plain
    // raw string early, hence the j delimiter in the expected literal.
    EXPECT_EQ(written(AgentFileUploadResponse { u"s"_s, u"f"_s, false, std::nullopt, u"File too large (max 25 MB)"_s }),
              parse(R"j({"session_id":"s","file_id":"f","success":false,"error":"File too large (max 25 MB)"})j"));
}

TEST(AgentRecordTest, ModelsResponseAlwaysWritesBothListsAndSpellsCliAsOneWord)
{
    // Empty lists are written as [], unlike the absent optional strings, so a client finds both
    // keys even when there are no models.
    EXPECT_EQ(written(AgentModelsResponse {}), parse(R"({"cursor_models":[],"claude_models":[]})"));

    AgentModelsResponse full;
    full.cursorModels = { { u"Auto"_s, std::nullopt }, { u"GPT-5"_s, u"gpt-5"_s } };
    full.claudeModels = { { u"Opus"_s, std::nullopt } };
    full.cursorError = u"Timed out"_s;
    full.claudeError = u"Claude Code CLI not installed"_s;
    full.cursorCLIVersion = u"2025.10.02"_s;
    full.claudeCLIVersion = u"2.0.14 (Claude Code)"_s;
    full.cursorAgentPath = u"cursor-agent"_s;
    const auto bytes = MessageEncoding::encode(full);
    ASSERT_TRUE(bytes);
    // Compares exact bytes, so key order and the lack of whitespace are fixed here too, along with
    // cli staying one word in cursor_cli_version.
    EXPECT_EQ(*bytes,
              QByteArray(R"({"cursor_models":[{"name":"Auto"},{"name":"GPT-5","cli_model_id":"gpt-5"}],)"
                         R"("claude_models":[{"name":"Opus"}],"cursor_error":"Timed out",)"
                         R"("claude_error":"Claude Code CLI not installed","cursor_cli_version":"2025.10.02",)"
                         R"j("claude_cli_version":"2.0.14 (Claude Code)","cursor_agent_path":"cursor-agent"})j"));

    // The accepted camelCase key is cursorCliVersion, although the C++ member is spelled
    // cursorCLIVersion. The input also mixes both key styles in one object.
    const auto readBack
        = read<AgentModelsResponse>(R"({"cursorModels":[{"id":"auto"}],"claude_models":[],"cursorCliVersion":"1"})");
    ASSERT_TRUE(readBack);
    // The lone id becomes the name, and since the identifier would be equal to it, none is stored.
    EXPECT_EQ(readBack->cursorModels, (std::vector<AgentModel> { { u"auto"_s, std::nullopt } }));
    EXPECT_EQ(readBack->cursorCLIVersion, u"1"_s);
}

} // namespace
} // namespace tovan
