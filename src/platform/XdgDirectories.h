#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace tovan {

// The XDG base directories the host keeps its state in. Resolved once from an
// environment and passed to whoever needs a path, so a test isolates everything by
// setting HOME (and clearing XDG_*) or by building one of these by hand.
struct XdgDirectories {
    QString dataHome;   // $XDG_DATA_HOME, else $HOME/.local/share
    QString configHome; // $XDG_CONFIG_HOME, else $HOME/.config
    QString runtimeDir; // $XDG_RUNTIME_DIR; empty when the session has none

    // Relative XDG_* values are ignored, as the base directory rules require.
    static XdgDirectories fromEnvironment(const QProcessEnvironment& environment
                                          = QProcessEnvironment::systemEnvironment());

    // The host's own folders inside them ("tovan").
    QString applicationDataDir() const;
    QString applicationConfigDir() const;
    // For sockets and lock files: the runtime directory, or the data folder without one.
    QString applicationRuntimeDir() const;
};

} // namespace tovan
