#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace tovan {

// What the backends look at on the host: its environment (HOME, CURSOR_API_KEY) and the
// root under which system folders such as /usr/local/bin are searched. The root is empty
// on a real host, so "/usr/local/bin" means itself; tests point it at a temporary folder.
struct AgentHostEnvironment {
    QProcessEnvironment environment;
    QString systemRoot;

    static AgentHostEnvironment fromSystem() { return { QProcessEnvironment::systemEnvironment(), QString() }; }

    QString home() const { return environment.value(QStringLiteral("HOME")); }
    // An absolute system path, under the root.
    QString systemPath(const QString& absolutePath) const { return systemRoot + absolutePath; }
    // A path below the home folder; empty when HOME is not set, so nothing is searched there.
    QString homePath(const QString& relativePath) const
    {
        const QString homeDirectory = home();
        return homeDirectory.isEmpty() ? QString() : homeDirectory + u'/' + relativePath;
    }
};

// Whether `path` names a file the user may execute (symbolic links followed).
bool isExecutableFile(const QString& path);

} // namespace tovan
