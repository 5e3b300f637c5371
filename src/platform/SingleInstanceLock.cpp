/*
 * Takes the per-user lock without waiting and sorts the result three ways: acquired, held by
 * another process, or an Error telling the user what stands in the way. The lock lasts no longer
 * than the object that took it.
 */
#include "SingleInstanceLock.h"

#include <QDir>
#include <QFileInfo>

namespace tovan {

SingleInstanceLock::SingleInstanceLock(const QString& lockFilePath)
    : m_path(lockFilePath)
{
}

Result<SingleInstanceLock::Outcome> SingleInstanceLock::tryLock()
{
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory))
        return Error { QStringLiteral("Cannot create the folder %1 for the instance lock. Move what is in its way, "
                                      "or make its parent writable.")
                           .arg(directory) };
    m_lock = std::make_unique<QLockFile>(m_path);
    // Never stale by age: only a lock whose process is gone is taken over.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0))
        return Outcome::acquired;
    // Only this error means that someone else holds the file; a missing permission falls through
    // to the Error below.
    if (m_lock->error() == QLockFile::LockFailedError)
        return Outcome::heldByAnotherInstance;
    return Error {
        QStringLiteral("Cannot create the instance lock %1. Make %2 writable by this user.").arg(m_path, directory)
    };
}

} // namespace tovan
