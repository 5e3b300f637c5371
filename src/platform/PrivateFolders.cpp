/*
 * Checks, and where allowed repairs, the owner and mode of the host's folders and settings file.
 * Missing paths are created private from the start and then pass the same owner and permission
 * tests as existing ones. preparePrivateFolders() runs the whole sequence and stops at the first
 * error, whose text is meant for the user.
 */
#include "PrivateFolders.h"

#include "Settings.h"
#include "XdgDirectories.h"
#include "shared/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovan {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString octal(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

Error foreign(const QString& path, uid_t owner)
{
    return { QStringLiteral("%1 belongs to another user (uid %2): not using it. Remove it, or point the XDG "
                            "variables at folders of your own.")
                 .arg(path)
                 .arg(owner) };
}

} // namespace

Result<void> ensurePrivateFolder(const QString& path, WhenOpenToOthers whenOpen)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat info { };
    if (::stat(native.constData(), &info) != 0) {
        if (errno != ENOENT)
            return Error { QStringLiteral("Cannot use the folder %1: %2.").arg(path, systemError(errno)) };
        // mkpath() makes only the parents, so the folder itself is not created with the default
        // mode. EEXIST is accepted because another process may have made it since the first
        // stat(); the second stat() lets the checks below judge whatever is there now.
        if (!QDir().mkpath(QFileInfo(path).absolutePath())
            || (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) || ::stat(native.constData(), &info) != 0)
            return Error { QStringLiteral("Cannot create the folder %1: %2.").arg(path, systemError(errno)) };
    }
    if (!S_ISDIR(info.st_mode))
        return Error { QStringLiteral("%1 is not a folder. Move it away.").arg(path) };
    if (info.st_uid != ::geteuid())
        return foreign(path, info.st_uid);
    // The mask covers the group and other bits: 0750 & 077 is 050, so open; 0700 gives 0.
    if ((info.st_mode & 077) != 0) {
        if (whenOpen == WhenOpenToOthers::refuse)
            return Error { QStringLiteral("%1 can be reached by other users (mode %2): not using it. Run: chmod 700 %1")
                               .arg(path, octal(info.st_mode)) };
        if (::chmod(native.constData(), 0700) != 0)
            return Error { QStringLiteral("Cannot make %1 private: %2.").arg(path, systemError(errno)) };
    }
    return {};
}

Result<void> ensurePrivateFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW makes a symbolic link at the path fail to open, and the later checks go through
    // the descriptor, so they concern the very file that was opened.
    const UniqueFd fd(::open(native.constData(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat info { };
    if (!fd || ::fstat(fd.get(), &info) != 0)
        return Error { QStringLiteral("Cannot use the file %1: %2.").arg(path, systemError(errno)) };
    if (info.st_uid != ::geteuid())
        return foreign(path, info.st_uid);
    // Only the owner's bits are kept: 0644 becomes 0600.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), info.st_mode & 0700) != 0)
        return Error { QStringLiteral("Cannot make %1 private: %2.").arg(path, systemError(errno)) };
    return {};
}

Result<void> preparePrivateFolders(const XdgDirectories& directories)
{
    for (const QString& folder : { directories.applicationRuntimeDir(), directories.applicationDataDir() })
        if (auto ready = ensurePrivateFolder(folder, WhenOpenToOthers::refuse); !ready)
            return ready;
    if (auto ready = ensurePrivateFolder(directories.applicationConfigDir(), WhenOpenToOthers::tighten); !ready)
        return ready;
    // Comes last because open() creates the file but not the config folder it sits in.
    return ensurePrivateFile(Settings::defaultFilePath(directories));
}

} // namespace tovan
