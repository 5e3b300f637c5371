#include "AgentHostEnvironment.h"

#include <QDir>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace tovan {

namespace {

QStringList absoluteFolders(const QString& path)
{
    QStringList folders;
    for (const QString& folder : path.split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(folder))
            folders << QDir::cleanPath(folder);
    return folders;
}

} // namespace

AgentHostEnvironment AgentHostEnvironment::fromSystem()
{
    AgentHostEnvironment host { QProcessEnvironment::systemEnvironment(), QString(), QString(), std::nullopt };
    host.loginShell = host.environment.value(u"SHELL"_s);
    if (host.loginShell.isEmpty())
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_shell)
            host.loginShell = QFile::decodeName(entry->pw_shell);
    if (!QDir::isAbsolutePath(host.loginShell))
        host.loginShell.clear();
    return host;
}

QStringList AgentHostEnvironment::pathFolders() const
{
    QStringList folders = absoluteFolders(environment.value(u"PATH"_s));
    if (loginEnvironment)
        for (const QString& folder : absoluteFolders(loginEnvironment->value(u"PATH"_s)))
            if (!folders.contains(folder))
                folders << folder;
    return folders;
}

QProcessEnvironment AgentHostEnvironment::environmentFor(const QString& program) const
{
    QProcessEnvironment result = userEnvironment();
    const QString path = result.value(u"PATH"_s);
    if (!QDir::isAbsolutePath(program) || path.isEmpty())
        return result;
    const QString folder = QFileInfo(program).path();
    if (!absoluteFolders(path).contains(QDir::cleanPath(folder)))
        result.insert(u"PATH"_s, folder + u':' + path);
    return result;
}

QString AgentHostEnvironment::shownPath(const QString& path) const
{
    if (!systemRoot.isEmpty() && path.startsWith(systemRoot + u'/'))
        return path.mid(systemRoot.size());
    return path;
}

bool isExecutableFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace tovan
