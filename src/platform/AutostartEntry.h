#pragma once

#include "shared/Result.h"

#include <QString>

namespace tovan {

struct XdgDirectories;

// Launch at login through the XDG autostart folder: a desktop entry that starts the
// host when the user's session begins.
class AutostartEntry {
public:
    AutostartEntry(QString filePath, QString executablePath);

    // $XDG_CONFIG_HOME/autostart/dev.tovan.server.desktop
    static QString defaultFilePath(const XdgDirectories& directories);

    const QString& filePath() const { return m_filePath; }
    bool isRegistered() const;
    // Writes the entry (replacing any earlier one whole).
    Result<void> registerEntry() const;
    // Removes it; an entry that is not there is not an error.
    Result<void> unregisterEntry() const;

    // The Exec line's program, quoted as desktop entries require.
    static QString quotedExec(const QString& program);

private:
    QString m_filePath;
    QString m_executablePath;
};

} // namespace tovan
