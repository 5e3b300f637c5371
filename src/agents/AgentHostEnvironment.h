#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace tovan {

// What the backends look at on the host: its environment (HOME, PATH, CURSOR_API_KEY), the
// root under which system folders such as /usr/local/bin are searched, and the user's
// login shell with what it answered. The root is empty on a real host, so "/usr/local/bin"
// means itself; tests point it at a temporary folder.
struct AgentHostEnvironment {
    // The host's own environment.
    QProcessEnvironment environment;
    QString systemRoot;
    // Asked for the environment of the user's terminals; empty: none is asked.
    QString loginShell = {};
    // What that shell answered, once it did.
    std::optional<QProcessEnvironment> loginEnvironment = std::nullopt;

    // The host's environment, and the login shell of $SHELL, else of the password database.
    static AgentHostEnvironment fromSystem();

    QString home() const { return environment.value(QStringLiteral("HOME")); }
    // An absolute system path, under the root.
    QString systemPath(const QString& absolutePath) const { return systemRoot + absolutePath; }
    // A path below the home folder; empty when HOME is not set, so nothing is searched there.
    QString homePath(const QString& relativePath) const
    {
        const QString homeDirectory = home();
        return homeDirectory.isEmpty() ? QString() : homeDirectory + u'/' + relativePath;
    }

    // The environment of the user's terminals: the login shell's, else the host's own.
    const QProcessEnvironment& userEnvironment() const { return loginEnvironment ? *loginEnvironment : environment; }
    // The folders of the host's own PATH, then those the login shell's PATH adds, in order.
    // Only absolute ones: a program is never looked for relative to the host's directory.
    QStringList pathFolders() const;
    // The environment a program at `program` runs in: the user's, with the program's folder
    // first on PATH when PATH lacks it. A program installed with nvm, volta, bun or pnpm
    // then finds its own node, as it does in the user's terminal.
    QProcessEnvironment environmentFor(const QString& program) const;
    // `path` as the user knows it: a system folder without the root tests put it under.
    QString shownPath(const QString& path) const;
};

// Whether `path` names a file the user may execute (symbolic links followed).
bool isExecutableFile(const QString& path);

} // namespace tovan
