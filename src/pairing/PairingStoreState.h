#pragma once

#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace tovan {

// What every DefaultPairingStore of one application shares: the cached device list, the
// migration-done flag and the locks around them. The application makes one and hands
// the same pointer to each store; a test makes a fresh one to play a new process.
class PairingStoreState {
public:
    // Absent until the first listing (or a fallback copy) fills it.
    std::optional<QStringList> cachedDeviceIDs() const;
    void setCachedDeviceIDs(QStringList deviceIDs);

    // Runs `migration` the first time only, holding a lock for its whole run so that
    // concurrent first callers wait for it to finish.
    void migrateOnce(const std::function<void()>& migration);

    // Serialises reading the items and rewriting the device index, so that the last
    // rewrite always reflects every item written before it.
    std::unique_lock<std::mutex> lockDeviceList() { return std::unique_lock(m_deviceListMutex); }

private:
    mutable std::mutex m_cacheMutex; // only ever held around m_cache itself
    std::optional<QStringList> m_cache;

    std::mutex m_migrationMutex;
    bool m_migrationDone = false;

    std::mutex m_deviceListMutex;
};

} // namespace tovan
