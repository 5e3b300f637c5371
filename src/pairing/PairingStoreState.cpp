/*
 * Keeps the cached device list and the one-time migration under separate locks.
 */
#include "PairingStoreState.h"

namespace tovan {

std::optional<QStringList> PairingStoreState::cachedDeviceIDs() const
{
    std::lock_guard lock(m_cacheMutex);
    return m_cache;
}

void PairingStoreState::setCachedDeviceIDs(QStringList deviceIDs)
{
    std::lock_guard lock(m_cacheMutex);
    m_cache = std::move(deviceIDs);
}

void PairingStoreState::migrateOnce(const std::function<void()>& migration)
{
    std::lock_guard lock(m_migrationMutex);
    if (m_migrationDone)
        return;
    migration();
    // Reached only when the migration returns, so one that throws runs again on the next call.
    m_migrationDone = true;
}

} // namespace tovan
