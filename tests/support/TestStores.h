#pragma once

#include "pairing/CertificateStore.h"
#include "pairing/DefaultPairingStore.h"
#include "pairing/KeychainEnvironment.h"
#include "pairing/PairingStoreState.h"
#include "pairing/SecureItemStore.h"
#include "platform/Settings.h"

#include <QTemporaryDir>

#include <memory>

namespace tovan::test {

// The host's real stores (SQLite items, INI settings) in a temporary folder.
struct TestStores {
    TestStores()
        : items(std::make_shared<SecureItemStore>(SecureItemStore::Options { folder.path() + QStringLiteral("/data") }))
        , settings(folder.path() + QStringLiteral("/settings.ini"))
        , certificates(
              std::make_shared<CertificateStore>(items, settings, environment, QStringLiteral("dev.tovan.server")))
        , pairing(std::make_shared<DefaultPairingStore>(items, certificates, settings, environment,
                                                        std::make_shared<PairingStoreState>()))
    {
    }

    // As after a restart: the same files, but nothing remembered in memory.
    void newProcess()
    {
        certificates
            = std::make_shared<CertificateStore>(items, settings, environment, QStringLiteral("dev.tovan.server"));
        pairing = std::make_shared<DefaultPairingStore>(items, certificates, settings, environment,
                                                        std::make_shared<PairingStoreState>());
    }

    QTemporaryDir folder;
    KeychainEnvironment environment;
    std::shared_ptr<SecureItemStore> items;
    Settings settings;
    std::shared_ptr<CertificateStore> certificates;
    std::shared_ptr<DefaultPairingStore> pairing;
};

} // namespace tovan::test
