/*
 * Turns launch at login on and off by writing or deleting one desktop entry file. The file's
 * presence is the whole state: nothing is remembered in the object, so a change made outside the
 * program is seen at the next call.
 */
#include "AutostartEntry.h"

#include "XdgDirectories.h"
#include "shared/ProductIdentifiers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tovan {

AutostartEntry::AutostartEntry(QString filePath, QString executablePath)
    : m_filePath(std::move(filePath))
    , m_executablePath(std::move(executablePath))
{
}

QString AutostartEntry::defaultFilePath(const XdgDirectories& directories)
{
    const auto id = ProductIdentifiers::hostApplicationIdentifier;
    return directories.configHome + QStringLiteral("/autostart/") + QString::fromLatin1(id.data(), qsizetype(id.size()))
        + QStringLiteral(".desktop");
}

QString AutostartEntry::quotedExec(const QString& program)
{
    // Inside double quotes the Exec key reserves " ` $ and \ (escaped with a backslash);
    // the key's string value then doubles every backslash once more.
    QString quoted;
    // A dollar sign in /opt/a$b is written as \\$: reading the string value leaves \$, and reading
    // the quoted argument leaves $. A backslash becomes four, which the same two passes reduce to
    // one.
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$')
            quoted += QStringLiteral("\\\\");
        else if (c == u'\\')
            quoted += QStringLiteral("\\\\\\");
        quoted += c;
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool AutostartEntry::isRegistered() const
{
    // Only existence is checked, so an entry that names another executable counts as registered
    // too.
    return QFileInfo::exists(m_filePath);
}

Result<void> AutostartEntry::registerEntry() const
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!QDir().mkpath(folder))
        return Error { QStringLiteral("Cannot create the folder %1").arg(folder) };
    // The session's list of startup programs shows the program's own icon by this name.
    const auto id = ProductIdentifiers::hostApplicationIdentifier;
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure leaves
    // the earlier entry as it was.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return Error { QStringLiteral("Cannot write %1: %2").arg(m_filePath, file.errorString()) };
    // Both values go into a single arg() call, so a "%2" inside the executable's path is not taken
    // for a placeholder.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Tovan Server\n"
                                         "Comment=Lets a paired phone use this computer\n"
                                         "Icon=%2\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(quotedExec(m_executablePath), QString::fromLatin1(id.data(), qsizetype(id.size())));
    // The result is not checked here because commit() fails after a failed write.
    file.write(entry.toUtf8());
    if (!file.commit())
        return Error { QStringLiteral("Cannot write %1: %2").arg(m_filePath, file.errorString()) };
    return {};
}

Result<void> AutostartEntry::unregisterEntry() const
{
    QFile file(m_filePath);
    if (file.exists() && !file.remove())
        return Error { QStringLiteral("Cannot remove %1: %2").arg(m_filePath, file.errorString()) };
    return {};
}

} // namespace tovan
