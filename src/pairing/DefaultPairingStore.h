#pragma once

#include "KeychainEnvironment.h"
#include "PairingStoreState.h"
#include "SecureItemStore.h"
#include "platform/Settings.h"
#include "shared/PairingStoreProtocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tovan {

class CertificateStore;

// The paired phones: per device its client certificate (item "paired.<id>", the record
// of truth), its pair identifier ("pairID.<id>") and relay token ("relayToken.<id>"),
// all in service ".serverPairing", plus an index item "pairedDevices". The device list is
// also kept in memory and in the setting ".pairedDevicesFallback", so whether a device
// is paired can still be told while the store is locked.
//
// Holds no state of its own: every instance built on the same PairingStoreState shares
// the cache, the migration and the locks. Thread-safe; nothing throws.
class DefaultPairingStore : public PairingStoreProtocol {
public:
    DefaultPairingStore(std::shared_ptr<SecureItemStore> items, std::shared_ptr<CertificateStore> certificateStore,
                        Settings settings, KeychainEnvironment environment, std::shared_ptr<PairingStoreState> state);

    bool isPaired(const QString& clientDeviceID) override;
    std::optional<bool> pairingKnown(const QString& clientDeviceID) override;
    std::vector<QByteArray> allPairedCertificates() override;
    void storeClientCertificate(const QString& clientDeviceID, const QByteArray& certificateDER) override;
    std::optional<QString> storedRelayToken(const QString& clientDeviceID) override;

    // The devices whose "paired." item exists; rewrites the index and both copies when
    // it can list the items, answers from the copies when it cannot.
    std::set<QString> loadPairedDeviceIDs();
    std::optional<QByteArray> readItem(const QString& account);
    // Replaces the item; failures are logged only.
    void writeItem(const QByteArray& data, const QString& account);
    void removePairing(const QString& clientDeviceID);

    // Moves pairings kept in settings by earlier versions into items, once per process.
    void migrateFromUserDefaultsIfNeeded();
    // Items of this service written without an access group by earlier layouts.
    void deleteAllLegacyItems();

    static QString service();
    static QString certificateAccount(const QString& clientDeviceID); // "paired." + ID
    static QString pairIDAccount(const QString& clientDeviceID);      // "pairID." + ID
    static QString relayTokenAccount(const QString& clientDeviceID);  // "relayToken." + ID
    static QString deviceIndexAccount();                              // "pairedDevices"

private:
    std::optional<QString> accessGroup() const;
    SecureItemQuery itemQuery(const QString& account) const;
    // readItem and writeItem without the migration, which itself writes items.
    std::optional<QByteArray> readStoredItem(const QString& account);
    void writeStoredItem(const QByteArray& data, const QString& account);
    std::optional<std::set<QString>> enumerateCertificateDeviceIDs();
    std::optional<std::set<QString>> readDeviceIndex();
    // With the device-list lock held.
    void saveDeviceIndex(const std::set<QString>& deviceIDs);
    // The in-memory cache and the fallback setting.
    void keepCopiesOfDeviceList(const QStringList& sorted);
    void migrateFromUserDefaults();

    const std::shared_ptr<SecureItemStore> m_items;
    const std::shared_ptr<CertificateStore> m_certificateStore;
    Settings m_settings;
    const KeychainEnvironment m_environment;
    const std::shared_ptr<PairingStoreState> m_state;
};

} // namespace tovan
