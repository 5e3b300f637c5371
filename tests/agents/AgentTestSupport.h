#pragma once

#include "shared/AgentMessages.h"
#include "support/QtPrinters.h"

#include <boost/json/value.hpp>

#include <ostream>
#include <string_view>
#include <vector>

namespace tovan {

void PrintTo(const AgentEventPayload& event, std::ostream* os);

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

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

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

private:
    QTemporaryDir m_dir;
};

} // namespace tovan::testing
