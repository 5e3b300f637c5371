#include "SingleInstanceLock.h"

#include <QDir>
#include <QFileInfo>

namespace tovan {

SingleInstanceLock::SingleInstanceLock(const QString& lockFilePath)
    : m_path(lockFilePath)
{
}

bool SingleInstanceLock::tryLock()
{
    const QString directory = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(directory))
        return false;
    QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_lock = std::make_unique<QLockFile>(m_path);
    // Never stale by age: only a lock whose process is gone is taken over.
    m_lock->setStaleLockTime(0);
    return m_lock->tryLock(0);
}

} // namespace tovan
