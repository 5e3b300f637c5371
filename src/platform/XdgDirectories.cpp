/*
 * Works out the host's data, config and runtime folders from environment variables.
 * fromEnvironment() settles the home folder first, because the data and config defaults are built
 * on it; the application methods then append the program's folder name. Paths are only computed
 * here, not created.
 */
#include "XdgDirectories.h"

#include <QDir>

namespace tovan {

namespace {

const QString kApplicationFolder = QStringLiteral("tovan");

QString absoluteOrEmpty(const QString& path)
{
    // An empty result makes fromEnvironment() treat a relative value like an unset one.
    return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QString();
}

QString underHome(const QString& home, const QString& relative)
{
    return QDir::cleanPath(home + QLatin1Char('/') + relative);
}

} // namespace

XdgDirectories XdgDirectories::fromEnvironment(const QProcessEnvironment& environment)
{
    QString home = absoluteOrEmpty(environment.value(QStringLiteral("HOME")));
    if (home.isEmpty())
        home = QDir::homePath(); // falls back to the password database

    XdgDirectories directories;
    directories.dataHome = absoluteOrEmpty(environment.value(QStringLiteral("XDG_DATA_HOME")));
    if (directories.dataHome.isEmpty())
        directories.dataHome = underHome(home, QStringLiteral(".local/share"));
    directories.configHome = absoluteOrEmpty(environment.value(QStringLiteral("XDG_CONFIG_HOME")));
    if (directories.configHome.isEmpty())
        directories.configHome = underHome(home, QStringLiteral(".config"));
    // No default is filled in: an empty value is what sends applicationRuntimeDir() to the data
    // folder.
    directories.runtimeDir = absoluteOrEmpty(environment.value(QStringLiteral("XDG_RUNTIME_DIR")));
    return directories;
}

QString XdgDirectories::applicationDataDir() const
{
    return dataHome + QLatin1Char('/') + kApplicationFolder;
}

QString XdgDirectories::applicationConfigDir() const
{
    return configHome + QLatin1Char('/') + kApplicationFolder;
}

QString XdgDirectories::applicationRuntimeDir() const
{
    return runtimeDir.isEmpty() ? applicationDataDir() : runtimeDir + QLatin1Char('/') + kApplicationFolder;
}

} // namespace tovan
