#pragma once

#include "shared/AgentMessages.h"
#include "support/QtPrinters.h"

#include <boost/json/value.hpp>

#include <ostream>
#include <string_view>
#include <vector>

namespace tovan {

void PrintTo(const AgentEventPayload& event, std::ostream* os);
void PrintTo(const AgentModel& model, std::ostream* os);

namespace testing {

// The events as the phone receives them: a JSON array of their wire objects.
boost::json::value eventsJson(const std::vector<AgentEventPayload>& events);

// Checks `events` against a JSON array of wire objects. An expected "id" of "<fresh>"
// stands for an identifier the reader made up: any upper-case UUID, each one different.
void expectEvents(const std::vector<AgentEventPayload>& events, const boost::json::value& expected);
void expectEvents(const std::vector<AgentEventPayload>& events, std::string_view expectedJson);

} // namespace testing
} // namespace tovan

#include "agents/AgentHostEnvironment.h"
#include "shared/MessageTransport.h"
#include "shared/WrappedMessage.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <optional>

namespace tovan::testing {

// A host in a temporary folder: a home folder and a system root holding fake program
// installations (small shell scripts).
class FakeHost {
public:
    FakeHost();

    QString home() const { return m_dir.path() + QStringLiteral("/home"); }
    QString root() const { return m_dir.path() + QStringLiteral("/root"); }
    QString path() const { return m_dir.path(); }

    // The backends' view of this host: HOME set, system folders under root().
    AgentHostEnvironment environment(const QProcessEnvironment& base = QProcessEnvironment()) const;

    // Writes an executable shell script (with "#!/bin/sh" prepended) and returns its path.
    QString writeProgram(const QString& path, const QByteArray& body = "exit 0\n") const;
    QString writeFile(const QString& path, const QByteArray& contents) const;
    void symlink(const QString& target, const QString& linkPath) const;

    // A fake agent program at the home folder's ".local/bin/<name>" (where the backends
    // look): each run first records its directory and arguments (see runs()), then runs
    // `body`.
    QString writeAgent(const QString& name, const QByteArray& body) const;
    // Per run of the fake agents, in order: its current directory, then its arguments.
    std::vector<QStringList> runs() const;

private:
    QTemporaryDir m_dir;
};

} // namespace tovan::testing

namespace tovan::testing {

// A phone's end of agent replies, in process: keeps every message, in order.
class AgentRecorder final : public MessageTransport {
public:
    void send(const QByteArray& envelope) override;

    // What arrived, one word each: "stopped", "running", "completed", "failed" for
    // statuses, the event type for events, "upload" for upload answers, "models".
    QStringList summary() const;
    std::vector<AgentEventPayload> events() const;
    std::vector<AgentSessionStatus> statuses() const;
    std::vector<AgentFileUploadResponse> uploads() const;

    // Waits until a message of `type` is the `count`th of its kind.
    bool waitFor(std::string_view type, std::size_t count = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
    // Waits for the `count`th status whose state is `state`.
    bool waitForStatus(AgentSessionState state, std::size_t count = 1,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

    std::vector<WrappedMessage> messages;
};

// The events the recorded run fixtures/<name>.jsonl yields, in order.
boost::json::value fixtureEvents(const QString& name);
QString fixturePath(const QString& name);

} // namespace tovan::testing
