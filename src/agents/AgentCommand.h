#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovan {

// One run of an agent program, as a backend builds it.
struct AgentCommand {
    // Absolute path, or the bare program name when no installation was found.
    QString executablePath;
    QStringList arguments;
    // The child's complete environment; absent: the host's own.
    std::optional<QProcessEnvironment> environment;

    bool operator==(const AgentCommand&) const = default;
};

// The environment a child started from `command` gets: its own or the host's, with
// colour and terminal control turned off, since its output is read by a program.
QProcessEnvironment launchEnvironment(const AgentCommand& command, const QProcessEnvironment& hostEnvironment);

} // namespace tovan
