#pragma once

#include "KeychainEnvironment.h"
#include "SecureItemStore.h"
#include "ServerIdentityPayload.h"
#include "platform/Settings.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tovan {

class CertificateStoreError : public std::runtime_error {
public:
    enum class Kind {
        failedToStoreIdentity,
        failedToStoreServerCertificate, // the phone's; completes the shared type
    };

    static CertificateStoreError failedToStoreIdentity(SecureItemStatus status);
    static CertificateStoreError failedToStoreServerCertificate(SecureItemStatus status);

    Kind kind() const { return m_kind; }
    SecureItemStatus status() const { return m_status; }
    QString description() const { return QString::fromUtf8(what()); }

private:
    CertificateStoreError(Kind kind, SecureItemStatus status, const QString& description);
    Kind m_kind;
    SecureItemStatus m_status;
};

// The host's server identity item, the access group its items go to, and the removal of
// older storage layouts. One per application; callable from any thread.
class CertificateStore {
public:
    // `runningApplicationIdentifier` orders the access-group candidates
    // (ProductIdentifiers::hostApplicationIdentifier for the host).
    CertificateStore(std::shared_ptr<SecureItemStore> items, Settings settings, KeychainEnvironment environment,
                     QString runningApplicationIdentifier);

    // False while the store is locked.
    bool isKeychainAccessible();

    // The access group items go to; resolved by probing on first use, then kept. None,
    // without probing, when the skip switch is on.
    std::optional<QString> currentAccessGroup();
    // Resolves again unless a group was found, so a probe that met a locked store is retried.
    void reprobeAccessGroupIfDeferred();

    // Throws CertificateStoreError when the item cannot be written.
    void storeServerIdentity(const QByteArray& certificateDER, const QByteArray& privateKeyPEM);
    // Absent when missing, unreadable or not a complete payload.
    std::optional<ServerIdentityPayload> getServerIdentity();
    void removeServerIdentity();

    // Identity items written without an access group by earlier layouts.
    void removeLegacyLoginKeychainServerIdentity();
    // An identity kept in settings by earlier layouts; only when both keys are there.
    std::optional<ServerIdentityPayload> getLegacyServerIdentityFromUserDefaults() const;
    void clearLegacyServerIdentityFromUserDefaults();

    QString serverIdentityService() const;
    QString serverIdentityAccount() const;
    const KeychainEnvironment& environment() const { return m_environment; }

private:
    struct ProbeState {
        bool probed = false;
        std::optional<QString> group;
    };

    QStringList candidateAccessGroups() const;
    // The group every query of this class carries; none when the skip switch is on.
    std::optional<QString> resolveAccessGroup();
    bool probe(const QString& group);
    SecureItemStatus replaceWithAccessGroupFallback(SecureItem item);

    const std::shared_ptr<SecureItemStore> m_items;
    Settings m_settings;
    const KeychainEnvironment m_environment;
    const QString m_runningApplicationIdentifier;

    std::mutex m_probeMutex; // guards only m_probe; probes run outside it
    ProbeState m_probe;
};

} // namespace tovan
