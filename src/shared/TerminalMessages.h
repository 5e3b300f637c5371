/*
 * Defines the messages that create, resize, resume, close and list terminal sessions and carry
 * their input and output. A sessionId ties a record to its terminal, except in the list, which
 * carries many identifiers. Each struct describes its own layout through wireFields(), while the
 * TerminalType strings tell the kinds of message apart.
 */
#pragma once

#include "WireRecord.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// Records of the terminal channel.
namespace tovan {

namespace TerminalType {
inline constexpr std::string_view create = "terminal_create";
inline constexpr std::string_view createResponse = "terminal_create_response";
inline constexpr std::string_view input = "terminal_input";
// TerminalOutputEnvelope.cpp spells this string out inside its envelope head, so the two have to
// change together.
inline constexpr std::string_view output = "terminal_output";
inline constexpr std::string_view resize = "terminal_resize";
inline constexpr std::string_view close = "terminal_close";
inline constexpr std::string_view resume = "terminal_resume";
inline constexpr std::string_view sessionEnded = "terminal_session_ended";
inline constexpr std::string_view sessionsList = "terminal_sessions_list";
} // namespace TerminalType

struct TerminalCreate {
    QString sessionId;
    std::optional<QString> workingDirectory;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &TerminalCreate::sessionId),
                            wire::field("workingDirectory", &TerminalCreate::workingDirectory) };
    }
};

struct TerminalCreateResponse {
    QString sessionId;
    // Starts as false, so a response that nobody filled in reports failure.
    bool success = false;
    std::optional<QString> error;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &TerminalCreateResponse::sessionId),
                            wire::field("success", &TerminalCreateResponse::success),
                            wire::field("error", &TerminalCreateResponse::error) };
    }
};

struct TerminalResize {
    QString sessionId;
    // Both sizes are signed and 64 bits wide, so they need a range check before they are narrowed
    // for a terminal.
    std::int64_t cols = 0;
    std::int64_t rows = 0;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &TerminalResize::sessionId),
                            wire::field("cols", &TerminalResize::cols), wire::field("rows", &TerminalResize::rows) };
    }
};

struct TerminalClose {
    QString sessionId;

    static constexpr auto wireFields() { return std::tuple { wire::field("sessionId", &TerminalClose::sessionId) }; }
};

struct TerminalResume {
    QString sessionId;

    static constexpr auto wireFields() { return std::tuple { wire::field("sessionId", &TerminalResume::sessionId) }; }
};

struct TerminalInputPayload {
    QString sessionId;
    QByteArray data;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &TerminalInputPayload::sessionId),
                            wire::field("data", &TerminalInputPayload::data) };
    }
};

// TerminalOutputEnvelope writes this same record by hand, session_id first and data second; a
// change of name or order here has to be made there too.
struct TerminalOutputPayload {
    QString sessionId;
    // Bytes rather than text, because a chunk may end inside a UTF-8 character, and decoding each
    // chunk alone would damage it.
    QByteArray data;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &TerminalOutputPayload::sessionId),
                            wire::field("data", &TerminalOutputPayload::data) };
    }
};

struct TerminalSessionEnded {
    QString sessionId;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionId", &TerminalSessionEnded::sessionId) };
    }
};

struct TerminalSessionsList {
    std::vector<QString> sessionIds;

    static constexpr auto wireFields()
    {
        return std::tuple { wire::field("sessionIds", &TerminalSessionsList::sessionIds) };
    }
};

} // namespace tovan
