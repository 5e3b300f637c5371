/*
 * Keeps paired phones as items in the secure store and answers who is paired, using copies of the
 * device list when the store cannot be listed. Reads and writes first run the one-time move out of
 * settings, then go through readStoredItem and writeStoredItem. The "paired." items decide the
 * list: after a certificate is stored or a pairing removed, loadPairedDeviceIDs lists them again
 * and brings the index item, the shared cache and the fallback setting into line. The migration
 * takes the device-list lock itself, so it has to run before a caller takes that lock.
 */
#include "DefaultPairingStore.h"

#include "CertificateStore.h"
#include "platform/KeyPrefix.h"
#include "shared/ProductIdentifiers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStringDecoder>

Q_LOGGING_CATEGORY(lcPairingStore, "PairingStore")

namespace tovan {

namespace {

const QString kFallbackSetting = QStringLiteral(".pairedDevicesFallback");
// Lasts across launches, whereas migrateOnce limits the migration only within one process.
const QString kMigrationDoneSetting = QStringLiteral(".pairingKeychainMigrationDone");
const QString kLegacyDeviceListSetting = QStringLiteral(".pairedDevices");

// Device identifiers and tokens appear in logs as their first eight characters only.
QString shortenedForLog(QStringView text)
{
    return text.left(8).toString() + QChar(0x2026);
}

// Accounts are "<kind>.<device ID>"; the ID part is shortened.
QString accountForLog(const QString& account)
{
    // "paired.0123456789AB" is logged as "paired.01234567…"; an account with no dot, such as the
    // index item "pairedDevices", carries no device ID and is logged whole.
    const qsizetype dot = account.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return account;
    return account.left(dot + 1) + shortenedForLog(QStringView(account).mid(dot + 1));
}

// The set iterates in ascending order, so equal sets give equal lists and keepCopiesOfDeviceList
// can compare them directly.
QStringList sortedList(const std::set<QString>& deviceIDs)
{
    return QStringList(deviceIDs.begin(), deviceIDs.end());
}

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder returns a lazy result; turning it into a QString does the decoding, so
    // hasError() tells something only after this line.
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

DefaultPairingStore::DefaultPairingStore(std::shared_ptr<SecureItemStore> items,
                                         std::shared_ptr<CertificateStore> certificateStore, Settings settings,
                                         KeychainEnvironment environment, std::shared_ptr<PairingStoreState> state)
    : m_items(std::move(items))
    , m_certificateStore(std::move(certificateStore))
    , m_settings(std::move(settings))
    , m_environment(environment)
    , m_state(std::move(state))
{
}

QString DefaultPairingStore::service()
{
    return withSharedKeyPrefix(u".serverPairing");
}
QString DefaultPairingStore::certificateAccount(const QString& id)
{
    return QStringLiteral("paired.") + id;
}
QString DefaultPairingStore::pairIDAccount(const QString& id)
{
    return QStringLiteral("pairID.") + id;
}
QString DefaultPairingStore::relayTokenAccount(const QString& id)
{
    return QStringLiteral("relayToken.") + id;
}
QString DefaultPairingStore::deviceIndexAccount()
{
    return QStringLiteral("pairedDevices");
}

// Fixed: this store does not take part in the access-group probe.
std::optional<QString> DefaultPairingStore::accessGroup() const
{
    if (m_environment.skipAccessGroup)
        return std::nullopt;
    const auto group = ProductIdentifiers::sharedAccessGroup;
    return QString::fromLatin1(group.data(), qsizetype(group.size()));
}

SecureItemQuery DefaultPairingStore::itemQuery(const QString& account) const
{
    return { service(), account, accessGroup() };
}

void DefaultPairingStore::writeItem(const QByteArray& data, const QString& account)
{
    migrateFromUserDefaultsIfNeeded();
    writeStoredItem(data, account);
}

std::optional<QByteArray> DefaultPairingStore::readItem(const QString& account)
{
    migrateFromUserDefaultsIfNeeded();
    return readStoredItem(account);
}

void DefaultPairingStore::writeStoredItem(const QByteArray& data, const QString& account)
{
    // Delete and add in one transaction, so a failed add keeps the old value.
    const auto result = m_items->replace({ service(), account, accessGroup(), data });
    // itemNotFound is the normal answer on the first write of an account, so it is not logged.
    if (result.deleteStatus != SecureItemStatus::success && result.deleteStatus != SecureItemStatus::itemNotFound)
        qCCritical(lcPairingStore, "Keychain delete returned %d for %s", statusCode(result.deleteStatus),
                   qUtf8Printable(accountForLog(account)));
    if (result.addStatus != SecureItemStatus::success)
        qCCritical(lcPairingStore, "Keychain write failed (%d) for %s", statusCode(result.addStatus),
                   qUtf8Printable(accountForLog(account)));
}

// A missing item and a failed read both come back as no value; only the log tells them apart. A
// caller that must not take a locked store for a missing item has to ask another way, as
// pairingKnown does.
std::optional<QByteArray> DefaultPairingStore::readStoredItem(const QString& account)
{
    const auto result = m_items->copyMatchingData(itemQuery(account));
    switch (result.status) {
    case SecureItemStatus::success:
        return result.data;
    case SecureItemStatus::itemNotFound:
        return std::nullopt;
    case SecureItemStatus::interactionNotAllowed:
        qCCritical(lcPairingStore, "Keychain locked (errSecInteractionNotAllowed) reading %s",
                   qUtf8Printable(accountForLog(account)));
        return std::nullopt;
    default:
        qCCritical(lcPairingStore, "Keychain read failed (%d) for %s", statusCode(result.status),
                   qUtf8Printable(accountForLog(account)));
        return std::nullopt;
    }
}

// An empty set means the store answered and holds no certificates, no value that it could not be
// listed. loadPairedDeviceIDs depends on the difference: the first empties the copies, the second
// makes it use them.
std::optional<std::set<QString>> DefaultPairingStore::enumerateCertificateDeviceIDs()
{
    const auto result = m_items->copyMatchingAttributes({ service(), std::nullopt, accessGroup() });
    switch (result.status) {
    case SecureItemStatus::success:
        break;
    case SecureItemStatus::itemNotFound:
        return std::set<QString> {};
    case SecureItemStatus::interactionNotAllowed:
        qCCritical(lcPairingStore, "Keychain locked — cannot enumerate paired certificates");
        return std::nullopt;
    default:
        qCCritical(lcPairingStore, "Keychain enumerate paired certs failed (%d)", statusCode(result.status));
        return std::nullopt;
    }
    // An empty ID gives the bare prefix "paired.", seven characters. "paired.A1" yields "A1";
    // "pairedDevices" and "pairID.A1" do not match, and an item named just "paired." is dropped
    // because no ID follows.
    const QString prefix = certificateAccount(QString());
    std::set<QString> deviceIDs;
    for (const SecureItemAttributes& item : result.items)
        if (item.account.size() > prefix.size() && item.account.startsWith(prefix))
            deviceIDs.insert(item.account.mid(prefix.size()));
    return deviceIDs;
}

// Content that is not a JSON array of strings gives no value, like a failed read; one wrong entry
// discards the whole index rather than yielding a partial list.
std::optional<std::set<QString>> DefaultPairingStore::readDeviceIndex()
{
    const auto result = m_items->copyMatchingData(itemQuery(deviceIndexAccount()));
    switch (result.status) {
    case SecureItemStatus::success:
        break;
    case SecureItemStatus::itemNotFound:
        return std::set<QString> {};
    case SecureItemStatus::interactionNotAllowed:
        qCCritical(lcPairingStore, "Keychain locked — cannot read device list index");
        return std::nullopt;
    default:
        qCCritical(lcPairingStore, "Keychain read error (%d) loading device list index", statusCode(result.status));
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(result.data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    std::set<QString> deviceIDs;
    for (const QJsonValue& value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        deviceIDs.insert(value.toString());
    }
    return deviceIDs;
}

void DefaultPairingStore::saveDeviceIndex(const std::set<QString>& deviceIDs)
{
    const QStringList sorted = sortedList(deviceIDs);
    const QByteArray json = QJsonDocument(QJsonArray::fromStringList(sorted)).toJson(QJsonDocument::Compact);
    // Writes without the migration check, because migrateFromUserDefaults gets here while it is
    // still running.
    writeStoredItem(json, deviceIndexAccount());
    keepCopiesOfDeviceList(sorted);
}

void DefaultPairingStore::keepCopiesOfDeviceList(const QStringList& sorted)
{
    m_state->setCachedDeviceIDs(sorted);
    // Each write rewrites the settings file; most listings change nothing.
    if (m_settings.stringArray(kFallbackSetting) != sorted)
        m_settings.setStringArray(kFallbackSetting, sorted);
}

std::set<QString> DefaultPairingStore::loadPairedDeviceIDs()
{
    migrateFromUserDefaultsIfNeeded();
    // Held from the listing to the last copy, so a second caller cannot put an older listing over
    // a newer one.
    const auto deviceListLock = m_state->lockDeviceList();

    if (const auto enumerated = enumerateCertificateDeviceIDs()) {
        // An unreadable index counts as empty here. With items "paired.A" and "paired.B" and an
        // index of ["A"], the sets differ and the index is rewritten as ["A","B"]; when they
        // match, only the copies are brought up to date.
        if (readDeviceIndex().value_or(std::set<QString> {}) != *enumerated)
            saveDeviceIndex(*enumerated);
        else
            keepCopiesOfDeviceList(sortedList(*enumerated));
        return *enumerated;
    }

    qCCritical(lcPairingStore, "Keychain unavailable — returning cached or fallback paired device list");
    // An empty source does not settle the matter, so the next one is tried: cache, index item,
    // fallback setting. What is found there goes into the cache alone; the index and the setting
    // stay as they are.
    if (const auto cached = m_state->cachedDeviceIDs(); cached && !cached->isEmpty())
        return std::set<QString>(cached->begin(), cached->end());
    if (const auto index = readDeviceIndex(); index && !index->empty()) {
        m_state->setCachedDeviceIDs(sortedList(*index));
        return *index;
    }
    if (const auto fallback = m_settings.stringArray(kFallbackSetting); fallback && !fallback->isEmpty()) {
        m_state->setCachedDeviceIDs(*fallback);
        return std::set<QString>(fallback->begin(), fallback->end());
    }
    // Here an empty set means that nothing is known, not that no phone is paired; pairingKnown can
    // express that difference.
    return {};
}

// False also when the item cannot be read, for instance from a locked store.
bool DefaultPairingStore::isPaired(const QString& clientDeviceID)
{
    migrateFromUserDefaultsIfNeeded();
    return readStoredItem(certificateAccount(clientDeviceID)).has_value();
}

std::optional<bool> DefaultPairingStore::pairingKnown(const QString& clientDeviceID)
{
    migrateFromUserDefaultsIfNeeded();
    if (m_certificateStore->isKeychainAccessible())
        return isPaired(clientDeviceID);
    // Even an empty cached list answers, with false, because this class caches an empty list only
    // after a successful listing. An empty fallback setting, in contrast, leaves the question open
    // and gives no value.
    if (const auto cached = m_state->cachedDeviceIDs())
        return cached->contains(clientDeviceID);
    if (const auto fallback = m_settings.stringArray(kFallbackSetting); fallback && !fallback->isEmpty())
        return fallback->contains(clientDeviceID);
    return std::nullopt;
}

// May return fewer certificates than there are listed devices: one that cannot be read is left
// out. With the store locked the IDs can still come from a copy, but the reads fail and the result
// is empty.
std::vector<QByteArray> DefaultPairingStore::allPairedCertificates()
{
    migrateFromUserDefaultsIfNeeded();
    std::vector<QByteArray> certificates;
    for (const QString& deviceID : loadPairedDeviceIDs()) // ascending
        if (auto certificate = readStoredItem(certificateAccount(deviceID)))
            certificates.push_back(std::move(*certificate));
    return certificates;
}

void DefaultPairingStore::storeClientCertificate(const QString& clientDeviceID, const QByteArray& certificateDER)
{
    migrateFromUserDefaultsIfNeeded();
    writeStoredItem(certificateDER, certificateAccount(clientDeviceID));
    // Lists the items again so that the new device reaches the index, the cache and the fallback
    // setting; a new device whose write failed does not appear in that listing.
    loadPairedDeviceIDs();
}

std::optional<QString> DefaultPairingStore::storedRelayToken(const QString& clientDeviceID)
{
    migrateFromUserDefaultsIfNeeded();
    const auto token = readStoredItem(relayTokenAccount(clientDeviceID));
    if (!token)
        return std::nullopt;
    // A token that is not valid UTF-8 counts as absent.
    return decodeUtf8(*token);
}

void DefaultPairingStore::removePairing(const QString& clientDeviceID)
{
    migrateFromUserDefaultsIfNeeded();
    for (const QString& account :
         { certificateAccount(clientDeviceID), pairIDAccount(clientDeviceID), relayTokenAccount(clientDeviceID) })
        m_items->remove(itemQuery(account));
    // The index is not edited by hand: the device drops out because its certificate item is no
    // longer listed.
    loadPairedDeviceIDs();
}

void DefaultPairingStore::deleteAllLegacyItems()
{
    m_items->remove({ service(), std::nullopt, std::nullopt });
}

void DefaultPairingStore::migrateFromUserDefaultsIfNeeded()
{
    m_state->migrateOnce([this] { migrateFromUserDefaults(); });
}

void DefaultPairingStore::migrateFromUserDefaults()
{
    if (m_settings.boolean(kMigrationDoneSetting))
        return;
    const QStringList deviceIDs = m_settings.stringArray(kLegacyDeviceListSetting).value_or(QStringList {});
    // The old setting names are the item accounts with a dot in front: "paired.A1" was kept as
    // ".paired.A1".
    const auto settingKey = [](const QString& account) { return QLatin1Char('.') + account; };

    for (const QString& deviceID : deviceIDs) {
        if (const auto certificate = m_settings.data(settingKey(certificateAccount(deviceID))))
            writeStoredItem(*certificate, certificateAccount(deviceID));
        for (const QString& account : { pairIDAccount(deviceID), relayTokenAccount(deviceID) })
            if (const auto text = m_settings.string(settingKey(account)))
                writeStoredItem(text->toUtf8(), account);
    }
    // Only with something to record: an empty index would also fill the cache with an
    // empty list, and a locked store would then deny devices it cannot see.
    if (!deviceIDs.isEmpty()) {
        const auto deviceListLock = m_state->lockDeviceList();
        saveDeviceIndex(std::set<QString>(deviceIDs.begin(), deviceIDs.end()));
    }
    for (const QString& deviceID : deviceIDs)
        for (const QString& account :
             { certificateAccount(deviceID), pairIDAccount(deviceID), relayTokenAccount(deviceID) })
            m_settings.remove(settingKey(account));
    // Removed after the per-device settings, since this list is the only way to find them.
    m_settings.remove(kLegacyDeviceListSetting);
    m_settings.setBoolean(kMigrationDoneSetting, true);
}

} // namespace tovan
