#pragma once

#include "shared/Result.h"
#include "shared/UniqueFd.h"

#include <QProcessEnvironment>
#include <QString>

#include <sys/types.h>

#include <optional>

namespace tovan {

// A login shell running on a fresh pseudo-terminal: the host keeps only the master
// (non-blocking, close-on-exec); the child is a session leader whose controlling
// terminal and standard descriptors are the slave.
struct LaunchedShell {
    UniqueFd master;
    pid_t pid = -1;
};

// Opens the pseudo-terminal, picks the shell and the start directory and forks the shell.
// Every descriptor opened on the way is closed again when it fails.
Result<LaunchedShell> launchShell(const std::optional<QString>& workingDirectory);

// What the choice of shell looks at: the host's environment and the user's entry in the
// password database.
struct ShellSources {
    // $SHELL, when it is set.
    std::optional<QString> shellVariable;
    // Where a leading "~" of $SHELL points: $HOME, else the password database's home.
    QString home;
    // The login shell the password database names for the user, when it names one.
    std::optional<QString> loginShell;

    static ShellSources of(const QProcessEnvironment& environment, uid_t user);
};

// $SHELL (a leading "~" expanded) if a file exists there, else the user's login shell from
// the password database if a file exists there, else "/bin/sh"; nothing when none exists.
// Existence only.
std::optional<QString> chooseShell(const ShellSources& sources);

// The directory the shell starts in, or nothing to inherit the host's current one.
std::optional<QString> startDirectory(const std::optional<QString>& workingDirectory);

// "~" and "~/…" name the home directory; everything else is returned unchanged.
QString expandTilde(const QString& path);

} // namespace tovan
