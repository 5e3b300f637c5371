#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

namespace tovan {

// One host per user: an exclusive lock file held for the life of the process. A lock
// left by a process that died is taken over.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const QString& lockFilePath);

    // False when another live instance holds the lock.
    bool tryLock();

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace tovan
