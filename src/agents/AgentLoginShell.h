#pragma once

#include "AgentCommand.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace tovan {

// Asking the user's login shell for the environment of the user's terminals: the PATH and
// the variables its profile and rc file set (nvm, volta and their like add themselves in
// the rc file, which only an interactive shell reads).
namespace AgentLoginShell {

// Set for the shell while it is asked, so that a profile can skip what is slow.
inline constexpr const char* kResolvingVariable = "TOVAN_RESOLVING_ENVIRONMENT";

// Has `shell` print its environment between two copies of `marker`, a word nothing else
// prints. `interactive`: as a login shell that is also interactive, as a terminal's is;
// else as a plain login shell. The shell inherits `hostEnvironment`.
AgentCommand environmentCommand(const QString& shell, bool interactive, const QByteArray& marker,
                                const QProcessEnvironment& hostEnvironment);

// The environment the shell printed; nothing when it never got to printing it. What a
// profile prints around it is ignored. The shell's own bookkeeping (the level of nesting,
// its directories, the last command) and the variables set for the asking are not the
// user's: for those the host's values stand.
std::optional<QProcessEnvironment> parseEnvironment(const QByteArray& output, const QByteArray& marker,
                                                    const QProcessEnvironment& hostEnvironment);

} // namespace AgentLoginShell

} // namespace tovan
