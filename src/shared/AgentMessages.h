/*
 * Defines plain data records and, next to each, a compile-time table that ties its members to
 * their keys on the wire, so the layout can be read without an instance. Enumerations get the same
 * treatment through wireEnumValues overloads, which pair each value with its text. Two records
 * depart from the pattern: AgentModel is read through a more tolerant form and then normalised,
 * and AgentEventPayload wraps a variant whose alternatives each carry a tag for their event type.
 * A member added to a record has to be added to its table as well, since nothing here links the
 * two.
 */
#pragma once

#include "WireRecord.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Records of the agent channel: requests that start and steer agent sessions, uploads,
// and what the host sends back, above all the agent event into which both coding-agent
// programs' output is translated.
namespace tovan {

namespace AgentType {
// These texts are what travels, so a constant can be renamed freely, while a changed text has to
// change at both ends together.
inline constexpr std::string_view start = "agent_start";
inline constexpr std::string_view send = "agent_send";
inline constexpr std::string_view stop = "agent_stop";
inline constexpr std::string_view resume = "agent_resume";
inline constexpr std::string_view remove = "agent_remove";
inline constexpr std::string_view fileUpload = "agent_file_upload";
inline constexpr std::string_view fileDelete = "agent_file_delete";
inline constexpr std::string_view modelsRequest = "agent_models_request";
inline constexpr std::string_view event = "agent_event";
inline constexpr std::string_view status = "agent_status";
inline constexpr std::string_view fileUploadResponse = "agent_file_upload_response";
inline constexpr std::string_view models = "agent_models";
} // namespace AgentType

// ---------------------------------------------------------------------------------------
// Enumerations

enum class AgentBackendType { cursor, claude };

// The parameter has no name because only its type matters: it selects the overload for this
// enumeration, and the value passed in is ignored.
constexpr auto wireEnumValues(AgentBackendType)
{
    using E = AgentBackendType;
    return std::array { std::pair { E::cursor, "cursor" }, std::pair { E::claude, "claude" } };
}

enum class AgentExecutionMode { agent, plan, ask };

constexpr auto wireEnumValues(AgentExecutionMode)
{
    using E = AgentExecutionMode;
    // std::pair's deduction turns each literal into a const char*. "agent", "plan" and "ask" are
    // arrays of different lengths, yet the three pairs share one type, which std::array needs to
    // deduce its own.
    return std::array { std::pair { E::agent, "agent" }, std::pair { E::plan, "plan" }, std::pair { E::ask, "ask" } };
}

enum class AgentSessionState { running, completed, failed, stopped };

constexpr auto wireEnumValues(AgentSessionState)
{
    using E = AgentSessionState;
    return std::array {
        std::pair { E::running, "running" },
        std::pair { E::completed, "completed" },
        std::pair { E::failed, "failed" },
        std::pair { E::stopped, "stopped" },
    };
}

// `delete_`: the wire value is "delete", a C++ keyword.
enum class AgentToolType {
    shell,
    read,
    edit,
    grep,
    ls,
    glob,
    write,
    delete_,
    todo,
    task,
    webSearch,
    browser,
    plan,
    // The default of ToolCallInfo::toolType. Without that default, a value-initialised tool type
    // would be the zero value, shell.
    unknown
};

// The array's size is deduced, so an enumerator added above without a pair here still compiles but
// has no text in this table. All fourteen values are paired now.
constexpr auto wireEnumValues(AgentToolType)
{
    using E = AgentToolType;
    return std::array {
        std::pair { E::shell, "shell" },
        std::pair { E::read, "read" },
        std::pair { E::edit, "edit" },
        std::pair { E::grep, "grep" },
        std::pair { E::ls, "ls" },
        std::pair { E::glob, "glob" },
        std::pair { E::write, "write" },
        std::pair { E::delete_, "delete" },
        std::pair { E::todo, "todo" },
        std::pair { E::task, "task" },
        std::pair { E::webSearch, "webSearch" },
        std::pair { E::browser, "browser" },
        std::pair { E::plan, "plan" },
        std::pair { E::unknown, "unknown" },
    };
}

// Each value belongs to exactly one alternative of AgentEventPayload::Value, through that struct's
// wireTag. A new value therefore needs a payload struct, a place in the variant and a pair in the
// table below.
enum class AgentEventType {
    assistantText,
    toolCallStarted,
    toolCallCompleted,
    thinking,
    systemInit,
    error,
    sessionResult
};

constexpr auto wireEnumValues(AgentEventType)
{
    using E = AgentEventType;
    return std::array {
        std::pair { E::assistantText, "assistantText" },
        std::pair { E::toolCallStarted, "toolCallStarted" },
        std::pair { E::toolCallCompleted, "toolCallCompleted" },
        std::pair { E::thinking, "thinking" },
        std::pair { E::systemInit, "systemInit" },
        std::pair { E::error, "error" },
        std::pair { E::sessionResult, "sessionResult" },
    };
}

// ---------------------------------------------------------------------------------------
// Models

// The lenient reading of a model object: several producers (the phone, the cursor-agent
// program's model list) spell it differently.
struct AgentModelReadForm {
    // Everything is optional because each producer fills a different subset.
    // AgentModel::fromWireReadForm treats an absent text, an empty one and one of blanks alike.
    std::optional<QString> name;
    std::optional<QString> displayName;
    std::optional<QString> id;
    std::optional<QString> cliModelId;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("name", &AgentModelReadForm::name),
                            wire::field("displayName", &AgentModelReadForm::displayName),
                            wire::field("id", &AgentModelReadForm::id),
                            wire::field("cliModelId", &AgentModelReadForm::cliModelId) };
    }
};

struct AgentModel {
    // Display name, and the program's model argument unless `cliModelId` is given.
    QString name;
    // When set by fromWireReadForm it is never empty and never a copy of `name` taken from `id`.
    // An explicit cliModelId is kept even if it equals the name.
    std::optional<QString> cliModelId;

    // An unset cliModelId differs from a set one, so { "Opus", unset } and { "Opus", "opus" } are
    // different models although they display the same.
    bool operator==(const AgentModel&) const = default;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("name", &AgentModel::name),
                            wire::field("cliModelId", &AgentModel::cliModelId, wire::omitEmpty) };
    }

    using WireReadForm = AgentModelReadForm;
    // Picks the first non-blank of name, displayName and id, trimmed. If all three are blank, the
    // error is reported at "name"; by then out.name has already been overwritten with an empty
    // string while out.cliModelId is untouched, so `out` should not be used after a failure.
    static bool fromWireReadForm(AgentModelReadForm&& form, AgentModel& out, wire::DecodeError& err);
};

// What the phone is offered for an agent whose own list came out empty: names only.
namespace AgentModelPresets {

inline std::vector<AgentModel> cursor()
{
    // The inner braces fill AgentModel's members in declaration order, name and then cliModelId.
    // Giving AgentModel a constructor of its own or reordering its members would break these lists
    // or change their meaning.
    return { { QStringLiteral("Auto"), std::nullopt },
             { QStringLiteral("Composer 2"), std::nullopt },
             { QStringLiteral("Opus 4.6"), std::nullopt },
             { QStringLiteral("Sonnet 4.6"), std::nullopt } };
}

inline std::vector<AgentModel> claude()
{
    // Built anew on each call, so a caller may alter its list without affecting later callers.
    return { { QStringLiteral("Default"), std::nullopt },
             { QStringLiteral("Opus"), std::nullopt },
             { QStringLiteral("Sonnet"), std::nullopt },
             { QStringLiteral("Haiku"), std::nullopt } };
}

} // namespace AgentModelPresets

// ---------------------------------------------------------------------------------------
// Events

// A tool call that an agent began.
struct ToolCallInfo {
    // Read by AgentEventPayload::eventType(). It is static, so it takes no room in the record and
    // is not part of wireFields().
    static constexpr AgentEventType wireTag = AgentEventType::toolCallStarted;

    QString id;
    AgentToolType toolType = AgentToolType::unknown;
    QString summary;
    // A std::map keeps one value per name and iterates in key order, so the order in which the
    // tool was given its arguments is not preserved.
    std::map<QString, QString> arguments;

    bool operator==(const ToolCallInfo&) const = default;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("id", &ToolCallInfo::id), wire::field("toolType", &ToolCallInfo::toolType),
                            wire::field("summary", &ToolCallInfo::summary),
                            wire::field("arguments", &ToolCallInfo::arguments) };
    }
};

// The end of a tool call; `id` matches its ToolCallInfo.
struct ToolCallResult {
    static constexpr AgentEventType wireTag = AgentEventType::toolCallCompleted;

    QString id;
    // Starts as false, so a result that nobody filled in reads as a failure and not as a success.
    bool success = false;
    QString summary;
    // Unset means no output was given, which operator== keeps apart from an output that is the
    // empty string.
    std::optional<QString> output;

    bool operator==(const ToolCallResult&) const = default;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("id", &ToolCallResult::id), wire::field("success", &ToolCallResult::success),
                            wire::field("summary", &ToolCallResult::summary),
                            wire::field("output", &ToolCallResult::output) };
    }
};

// `isPartial`: an increment the phone appends to the preceding piece of the same kind.
struct AssistantTextPayload {
    static constexpr AgentEventType wireTag = AgentEventType::assistantText;

    QString text;
    // False marks a complete piece. For example, "Hel" followed by a partial "lo" reads "Hello",
    // so partial pieces must be delivered in order and without loss.
    bool isPartial = false;

    bool operator==(const AssistantTextPayload&) const = default;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("text", &AssistantTextPayload::text),
                            wire::field("isPartial", &AssistantTextPayload::isPartial) };
    }
};

// Has the same members as AssistantTextPayload but stays a separate type, because the variant
// tells the two kinds apart by type alone. `isPartial` follows the same rule, within the thinking
// text.
struct ThinkingPayload {
    static constexpr AgentEventType wireTag = AgentEventType::thinking;

    QString text;
    bool isPartial = false;

    bool operator==(const ThinkingPayload&) const = default;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("text", &ThinkingPayload::text),
                            wire::field("isPartial", &ThinkingPayload::isPartial) };
    }
};

struct SystemInitPayload {
    static constexpr AgentEventType wireTag = AgentEventType::systemInit;

    // Optional, unlike ErrorPayload::message: a start can be announced with nothing to say,
    // whereas an error record always has a text, though it may be empty.
    std::optional<QString> message;

    bool operator==(const SystemInitPayload&) const = default;

    static constexpr auto wireFields() { return std::tuple { wire::field("message", &SystemInitPayload::message) }; }
};

struct ErrorPayload {
    static constexpr AgentEventType wireTag = AgentEventType::error;

    QString message;

    bool operator==(const ErrorPayload&) const = default;

    static constexpr auto wireFields() { return std::tuple { wire::field("message", &ErrorPayload::message) }; }
};

struct SessionResultPayload {
    static constexpr AgentEventType wireTag = AgentEventType::sessionResult;

    // Unset means the duration is not known, which is different from a run of 0 ms.
    std::optional<std::int64_t> durationMs;
    QString subtype;

    bool operator==(const SessionResultPayload&) const = default;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("durationMs", &SessionResultPayload::durationMs),
                            wire::field("subtype", &SessionResultPayload::subtype) };
    }
};

// One event of an agent run, written as a single object whose "type" names the case.
struct AgentEventPayload {
    using EventType = AgentEventType;
    using Value = std::variant<AssistantTextPayload, ToolCallInfo, ToolCallResult, ThinkingPayload, SystemInitPayload,
                               ErrorPayload, SessionResultPayload>;

    // The order of the alternatives matters: the first one is what a default-constructed payload
    // holds.
    Value value;

    // Has to be spelled out because the constructor below suppresses the implicit one. The result
    // is an AssistantTextPayload with empty text, so eventType() gives assistantText even before
    // anything was assigned.
    AgentEventPayload() = default;
    // Not explicit, so a payload struct such as ErrorPayload can be passed or returned directly
    // where an AgentEventPayload is expected. The constraint admits only arguments that the
    // variant accepts. Without it, copying a non-const AgentEventPayload would pick this template
    // over the copy constructor and fail to compile.
    template <class Payload>
    requires std::is_constructible_v<Value, Payload&&> AgentEventPayload(Payload&& payload)
        : value(std::forward<Payload>(payload))
    {
    }

    // Derived from the alternative held, so it cannot disagree with `value`: a ToolCallResult
    // gives toolCallCompleted. The lambda's argument is a const reference, and remove_cvref_t
    // strips it down to the struct so that its static wireTag can be named. An alternative without
    // a wireTag fails to compile here.
    EventType eventType() const
    {
        return std::visit([](const auto& payload) { return std::remove_cvref_t<decltype(payload)>::wireTag; }, value);
    }

    // Equal means the same alternative with equal contents, so the text "x" as assistant text
    // differs from "x" as thinking. This relies on every payload struct having its own operator==.
    bool operator==(const AgentEventPayload&) const = default;

    // Takes the place of wireFields(). The payload's keys share one object with the tag, so no
    // payload may use the key "type"; ToolCallInfo has "toolType" for its own kind.
    static constexpr auto wireUnion() { return wire::flatUnion("type", &AgentEventPayload::value); }
};

// ---------------------------------------------------------------------------------------
// Session records

struct AgentEvent {
    // The session is named here and not in the payloads, which keeps them free of any routing
    // data.
    QString sessionId;
    AgentEventPayload event;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentEvent::sessionId),
                            wire::field("event", &AgentEvent::event) };
    }
};

struct AgentSessionStatus {
    QString sessionId;
    // A status record that is not filled in claims a running session, so code that reports an end
    // has to set this explicitly.
    AgentSessionState status = AgentSessionState::running;
    // The program's own session identifier, needed to resume its conversation.
    std::optional<QString> cliSessionId;
    std::optional<std::int64_t> durationMs;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentSessionStatus::sessionId),
                            wire::field("status", &AgentSessionStatus::status),
                            wire::field("cliSessionId", &AgentSessionStatus::cliSessionId),
                            wire::field("durationMs", &AgentSessionStatus::durationMs) };
    }
};

// ---------------------------------------------------------------------------------------
// Requests (phone to host)

struct AgentStartRequest {
    QString sessionId;
    QString prompt;
    std::optional<QString> workingDirectory;
    // The default is stated because the enumeration's zero value is cursor, not claude.
    AgentBackendType backend = AgentBackendType::claude;
    AgentExecutionMode mode = AgentExecutionMode::agent;
    std::optional<AgentModel> model;
    // An absent list and an empty one are distinct values here, and a reader has to cope with
    // both.
    std::optional<std::vector<QString>> attachmentFileIds;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentStartRequest::sessionId),
                            wire::field("prompt", &AgentStartRequest::prompt),
                            wire::field("workingDirectory", &AgentStartRequest::workingDirectory),
                            wire::field("backend", &AgentStartRequest::backend),
                            wire::field("mode", &AgentStartRequest::mode),
                            wire::field("model", &AgentStartRequest::model),
                            wire::field("attachmentFileIds", &AgentStartRequest::attachmentFileIds) };
    }
};

struct AgentSendMessage {
    QString sessionId;
    QString text;
    // There is no value for "as before": a follow-up in a plan session that leaves this alone says
    // agent, so the sender sets the mode for each message.
    AgentExecutionMode mode = AgentExecutionMode::agent;
    std::optional<std::vector<QString>> attachmentFileIds;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentSendMessage::sessionId),
                            wire::field("text", &AgentSendMessage::text), wire::field("mode", &AgentSendMessage::mode),
                            wire::field("attachmentFileIds", &AgentSendMessage::attachmentFileIds) };
    }
};

struct AgentStopRequest {
    QString sessionId;

    static constexpr auto wireFields() { return std::tuple { wire::field("sessionId", &AgentStopRequest::sessionId) }; }
};

// Carries only the channel's session id. The program's own identifier,
// AgentSessionStatus::cliSessionId, is not included, so the receiver has to find it from
// `sessionId`.
struct AgentResumeRequest {
    QString sessionId;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentResumeRequest::sessionId) };
    }
};

struct AgentRemoveRequest {
    QString sessionId;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentRemoveRequest::sessionId) };
    }
};

struct AgentModelsRequest {
    std::optional<QString> requestId;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("requestId", &AgentModelsRequest::requestId) };
    }
};

struct AgentFileUpload {
    QString sessionId;
    QString fileId;
    QString filename;
    QString mimeType;
    // The file's content in a single piece: the record has no offset or part number, so the whole
    // of it is held in memory at once.
    QByteArray data;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentFileUpload::sessionId),
                            wire::field("fileId", &AgentFileUpload::fileId),
                            wire::field("filename", &AgentFileUpload::filename),
                            wire::field("mimeType", &AgentFileUpload::mimeType),
                            wire::field("data", &AgentFileUpload::data) };
    }
};

struct AgentFileDelete {
    QString sessionId;
    QString fileId;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentFileDelete::sessionId),
                            wire::field("fileId", &AgentFileDelete::fileId) };
    }
};

// ---------------------------------------------------------------------------------------
// Replies (host to phone)

struct AgentFileUploadResponse {
    QString sessionId;
    QString fileId;
    // Starts as false, as in ToolCallResult. The type does not tie it to the two optionals below,
    // so whoever fills the record must keep the three consistent.
    bool success = false;
    std::optional<QString> serverPath;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &AgentFileUploadResponse::sessionId),
                            wire::field("fileId", &AgentFileUploadResponse::fileId),
                            wire::field("success", &AgentFileUploadResponse::success),
                            wire::field("serverPath", &AgentFileUploadResponse::serverPath),
                            wire::field("error", &AgentFileUploadResponse::error) };
    }
};

// Lists, errors and versions are kept per program, so trouble with one can be reported while the
// other's models are still delivered.
struct AgentModelsResponse {
    std::vector<AgentModel> cursorModels;
    std::vector<AgentModel> claudeModels;
    std::optional<QString> cursorError;
    std::optional<QString> claudeError;
    std::optional<QString> cursorCLIVersion;
    std::optional<QString> claudeCLIVersion;
    std::optional<QString> cursorAgentPath;

    // "Cli", not "CLI", so that the snake-case keys keep "cli" as one word.
    static constexpr auto wireFields()
    {
        // The keys are literals and need not match the members: split before each capital,
        // "cursorCliVersion" becomes cursor_cli_version, whereas the member's spelling would break
        // "CLI" into single letters.
        return std::tuple { wire::field("cursorModels", &AgentModelsResponse::cursorModels),
                            wire::field("claudeModels", &AgentModelsResponse::claudeModels),
                            wire::field("cursorError", &AgentModelsResponse::cursorError),
                            wire::field("claudeError", &AgentModelsResponse::claudeError),
                            wire::field("cursorCliVersion", &AgentModelsResponse::cursorCLIVersion),
                            wire::field("claudeCliVersion", &AgentModelsResponse::claudeCLIVersion),
                            wire::field("cursorAgentPath", &AgentModelsResponse::cursorAgentPath) };
    }
};

} // namespace tovan
