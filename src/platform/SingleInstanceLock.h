#pragma once

#include "shared/Result.h"

#include <QLockFile>
#include <QString>

#include <memory>

namespace tovan {

// One host per user: an exclusive lock file held for the life of the process. A lock
// left by a process that died is taken over.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(const QString& lockFilePath);

    enum class Outcome { acquired, heldByAnotherInstance };
    // Fails when the lock file cannot be made at all (a file where its folder goes, no
    // permission), which is not the same as another instance running.
    Result<Outcome> tryLock();

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace tovan
