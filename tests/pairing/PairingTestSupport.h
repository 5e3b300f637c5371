#pragma once

#include "pairing/CertificateStore.h"
#include "pairing/DefaultPairingStore.h"
#include "pairing/KeychainEnvironment.h"
#include "pairing/PairingStoreState.h"
#include "pairing/SecureItemStore.h"
#include "platform/Settings.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace tovan::test {

QString sharedGroup();
QString phoneGroup();

// Runs SQL on the store's file through a connection of its own, the way another
// program would: to make the database refuse writes, or to record them.
void runSql(const QString& databasePath, const char* sql);
// From now on every insert fails (as a full disk would make it).
void refuseInserts(const QString& databasePath);
// From now on every inserted account is also written to a table, read by insertedAccounts.
void recordInserts(const QString& databasePath);
QStringList insertedAccounts(const QString& databasePath);

// One host's worth of stores on folders of a temporary home. `restart` builds new
// objects over the same files, as a new process would.
class TestHost {
public:
    explicit TestHost(KeychainEnvironment environment = {},
                      QStringList allowedAccessGroups = SecureItemStore::defaultAllowedAccessGroups(),
                      QString runningApplicationIdentifier = {});

    void restart();
    std::shared_ptr<DefaultPairingStore> newPairingStore() const;

    QString dataDirectory() const { return home.filePath(QStringLiteral("data/tovan")); }
    QString databasePath() const { return items->databasePath(); }

    QTemporaryDir home;
    KeychainEnvironment environment;
    QStringList allowedAccessGroups;
    QString runningApplicationIdentifier;
    Settings settings;
    std::shared_ptr<SecureItemStore> items;
    std::shared_ptr<CertificateStore> certificates;
    std::shared_ptr<PairingStoreState> pairingState;
    std::shared_ptr<DefaultPairingStore> pairing;
};

} // namespace tovan::test
