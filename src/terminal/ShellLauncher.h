#pragma once

#include "shared/Result.h"
#include "shared/UniqueFd.h"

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

// $SHELL (or "/bin/zsh" when unset) with a leading "~" expanded if a file exists there,
// else "/bin/zsh", else "/bin/bash"; nothing when none exists. Existence only.
std::optional<QString> chooseShell();

// The directory the shell starts in, or nothing to inherit the host's current one.
std::optional<QString> startDirectory(const std::optional<QString>& workingDirectory);

// "~" and "~/…" name the home directory; everything else is returned unchanged.
QString expandTilde(const QString& path);

} // namespace tovan
