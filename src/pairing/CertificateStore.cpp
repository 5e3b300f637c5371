/*
 * Keeps the server's certificate and private key as one JSON payload in a secure item store,
 * addressed by service, account and access group. The group is found by trying to write a probe
 * item to each candidate, and the outcome is cached behind a mutex for later reads, writes and
 * removals. If a write shows that the group may not be used, the store falls back to no group and
 * remembers that. Separate methods read and clear identities left in older places, and the caller
 * decides when to run them.
 */
#include "CertificateStore.h"

#include "platform/KeyPrefix.h"
#include "shared/ProductIdentifiers.h"

namespace tovan {

namespace {

const QString kIsolationSuffix = QStringLiteral(".__TovanTests__");

QString fromView(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

QString probeAccount()
{
    return withSharedKeyPrefix(u".__entitlementProbe__");
}
QString accessibilityProbeAccount()
{
    return withSharedKeyPrefix(u".keychainProbe");
}

} // namespace

CertificateStoreError::CertificateStoreError(Kind kind, SecureItemStatus status, const QString& description)
    : std::runtime_error(description.toStdString())
    , m_kind(kind)
    , m_status(status)
{
}

CertificateStoreError CertificateStoreError::failedToStoreIdentity(SecureItemStatus status)
{
    return { Kind::failedToStoreIdentity, status,
             QStringLiteral("Failed to store identity in Keychain (OSStatus %1)").arg(statusCode(status)) };
}

CertificateStoreError CertificateStoreError::failedToStoreServerCertificate(SecureItemStatus status)
{
    return { Kind::failedToStoreServerCertificate, status,
             QStringLiteral("Failed to store server certificate in Keychain (OSStatus %1)").arg(statusCode(status)) };
}

CertificateStore::CertificateStore(std::shared_ptr<SecureItemStore> items, Settings settings,
                                   KeychainEnvironment environment, QString runningApplicationIdentifier)
    : m_items(std::move(items))
    , m_settings(std::move(settings))
    , m_environment(environment)
    , m_runningApplicationIdentifier(std::move(runningApplicationIdentifier))
{
}

// Service and account both take the suffix when isolation is on, so an isolated identity cannot
// overwrite the ordinary one.
QString CertificateStore::serverIdentityService() const
{
    const QString service = withSharedKeyPrefix(u".serverIdentity");
    return m_environment.isolateServerIdentity ? service + kIsolationSuffix : service;
}

QString CertificateStore::serverIdentityAccount() const
{
    const QString account = withSharedKeyPrefix(u".server.identity");
    return m_environment.isolateServerIdentity ? account + kIsolationSuffix : account;
}

// Both groups are returned either way; only the order differs, and it matters because the first
// one that accepts a probe wins. The phone application is matched by its exact identifier, widgets
// by prefix.
QStringList CertificateStore::candidateAccessGroups() const
{
    const QString phoneGroup = fromView(ProductIdentifiers::phoneAccessGroup);
    const QString sharedGroup = fromView(ProductIdentifiers::sharedAccessGroup);
    const bool isPhoneSide = m_runningApplicationIdentifier == fromView(ProductIdentifiers::phoneApplicationIdentifier)
        || m_runningApplicationIdentifier.startsWith(fromView(ProductIdentifiers::widgetIdentifierPrefix));
    return isPhoneSide ? QStringList { phoneGroup, sharedGroup } : QStringList { sharedGroup, phoneGroup };
}

// Tests a group by writing to it, with a one-byte item. Anything left by an earlier probe is
// removed first, and the new item is removed after a successful test.
bool CertificateStore::probe(const QString& group)
{
    const SecureItemQuery probeQuery { std::nullopt, probeAccount(), group };
    m_items->remove(probeQuery);
    const SecureItemStatus status = m_items->add({ QString(), probeAccount(), group, QByteArray(1, '\0') });
    // A duplicate also passes: the store reached the group and found an item there.
    if (status != SecureItemStatus::success && status != SecureItemStatus::duplicateItem)
        return false;
    m_items->remove(probeQuery);
    return true;
}

std::optional<QString> CertificateStore::resolveAccessGroup()
{
    // The switch means no group and no probe item, whoever asks.
    if (m_environment.skipAccessGroup)
        return std::nullopt;
    {
        std::lock_guard lock(m_probeMutex);
        // The flag is separate from the group because "no group works" is a cached answer too;
        // without it, each call would probe again.
        if (m_probe.probed)
            return m_probe.group;
    }
    // The mutex is not held during the store calls. Two threads that arrive before the first
    // result may both probe, and the later one's result stays.
    std::optional<QString> found;
    for (const QString& candidate : candidateAccessGroups()) {
        if (probe(candidate)) {
            found = candidate;
            break;
        }
    }
    std::lock_guard lock(m_probeMutex);
    m_probe = { true, found };
    return found;
}

std::optional<QString> CertificateStore::currentAccessGroup()
{
    return resolveAccessGroup();
}

// A group already found is kept. Only a missing result, or an earlier "none", is dropped and
// probed again, for when access becomes available after the first attempt.
void CertificateStore::reprobeAccessGroupIfDeferred()
{
    {
        std::lock_guard lock(m_probeMutex);
        if (m_probe.probed && m_probe.group)
            return;
        // The block ends here because resolveAccessGroup() locks the same mutex.
        m_probe = {};
    }
    resolveAccessGroup();
}

bool CertificateStore::isKeychainAccessible()
{
    const auto result = m_items->copyMatchingData({ std::nullopt, accessibilityProbeAccount(), resolveAccessGroup() });
    // Finding nothing is good enough, since it shows that the store answered the query.
    return result.status == SecureItemStatus::success || result.status == SecureItemStatus::itemNotFound;
}

SecureItemStatus CertificateStore::replaceWithAccessGroupFallback(SecureItem item)
{
    SecureItemStatus status = m_items->replace(item).addStatus;
    // Only a missing entitlement on a named group is retried without the group; other errors go
    // back to the caller as they are.
    if (status == SecureItemStatus::missingEntitlement && item.accessGroup && !item.accessGroup->isEmpty()) {
        item.accessGroup.reset();
        {
            std::lock_guard lock(m_probeMutex);
            // Later lookups must use no group either, or they would search the refused group and
            // miss the item stored by the retry.
            m_probe = { true, std::nullopt };
        }
        status = m_items->replace(item).addStatus;
    }
    return status;
}

void CertificateStore::storeServerIdentity(const QByteArray& certificateDER, const QByteArray& privateKeyPEM)
{
    // Encoded before anything is touched; the old item goes only when the new one is in.
    const QByteArray json = ServerIdentityPayload { certificateDER, privateKeyPEM }.toJson();
    const SecureItemStatus status = replaceWithAccessGroupFallback(
        { serverIdentityService(), serverIdentityAccount(), resolveAccessGroup(), json });
    if (status != SecureItemStatus::success)
        throw CertificateStoreError::failedToStoreIdentity(status);
}

std::optional<ServerIdentityPayload> CertificateStore::getServerIdentity()
{
    const auto result
        = m_items->copyMatchingData({ serverIdentityService(), serverIdentityAccount(), resolveAccessGroup() });
    // Every failed lookup gives an empty result, so callers cannot tell a missing identity from a
    // store that refused access.
    if (result.status != SecureItemStatus::success)
        return std::nullopt;
    return ServerIdentityPayload::fromJson(result.data);
}

void CertificateStore::removeServerIdentity()
{
    m_items->remove({ serverIdentityService(), serverIdentityAccount(), resolveAccessGroup() });
}

void CertificateStore::removeLegacyLoginKeychainServerIdentity()
{
    // Neither removal names a group. The first names no service and the second the current one, to
    // cover items saved either way.
    m_items->remove({ std::nullopt, serverIdentityAccount(), std::nullopt });
    m_items->remove({ serverIdentityService(), serverIdentityAccount(), std::nullopt });
}

std::optional<ServerIdentityPayload> CertificateStore::getLegacyServerIdentityFromUserDefaults() const
{
    const auto certificateDER = m_settings.data(u".server.certDER");
    const auto privateKeyPEM = m_settings.string(u".server.keyPEM");
    // Half a pair is useless, so both values must be present. Reading leaves them in the settings,
    // so a caller can store the identity first and clear them only once that has succeeded.
    if (!certificateDER || !privateKeyPEM)
        return std::nullopt;
    return ServerIdentityPayload { *certificateDER, privateKeyPEM->toUtf8() };
}

void CertificateStore::clearLegacyServerIdentityFromUserDefaults()
{
    m_settings.remove(u".server.certDER");
    m_settings.remove(u".server.keyPEM");
}

} // namespace tovan
