#include "pairing/DefaultPairingStore.h"
#include "PairingTestSupport.h"
#include "support/LogCapture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovan {
namespace {

using test::sharedGroup;
using test::TestHost;
using Status = SecureItemStatus;
using IDs = std::set<QString>;
using namespace Qt::StringLiterals;

const QString kService = QStringLiteral("dev.tovan.serverPairing");
const QString kFallback = QStringLiteral(".pairedDevicesFallback");

class DefaultPairingStoreTest : public ::testing::Test {
protected:
    std::optional<QStringList> storedIndex()
    {
        const auto item = host.items->copyMatchingData({ kService, QStringLiteral("pairedDevices"), sharedGroup() });
        if (item.status != Status::success)
            return std::nullopt;
        QStringList ids;
        for (const QJsonValue& value : QJsonDocument::fromJson(item.data).array())
            ids.append(value.toString());
        return ids;
    }
    std::optional<QStringList> fallback() const { return host.settings.stringArray(kFallback); }
    void addItem(const QString& account, const QByteArray& data)
    {
        ASSERT_EQ(host.items->add({ kService, account, sharedGroup(), data }), Status::success);
    }

    TestHost host;
    DefaultPairingStore& store = *host.pairing;
};

TEST_F(DefaultPairingStoreTest, StoringACertificatePairsTheDeviceAndUpdatesEveryCopy)
{
    store.storeClientCertificate(QStringLiteral("phone-b"), "cert b");
    store.storeClientCertificate(QStringLiteral("phone-a"), "cert a");

    EXPECT_TRUE(store.isPaired(QStringLiteral("phone-a")));
    EXPECT_FALSE(store.isPaired(QStringLiteral("phone-c")));
    EXPECT_EQ(store.pairingKnown(QStringLiteral("phone-b")), std::optional(true));
    EXPECT_EQ(store.pairingKnown(QStringLiteral("phone-c")), std::optional(false));
    EXPECT_EQ(store.loadPairedDeviceIDs(), (IDs { u"phone-a"_s, u"phone-b"_s }));
    EXPECT_EQ(store.allPairedCertificates(), (std::vector<QByteArray> { "cert a", "cert b" }));

    const QStringList sorted { QStringLiteral("phone-a"), QStringLiteral("phone-b") };
    EXPECT_EQ(storedIndex(), sorted);
    EXPECT_EQ(host.pairingState->cachedDeviceIDs(), sorted);
    EXPECT_EQ(fallback(), sorted);
    EXPECT_EQ(host.items->copyMatchingData({ kService, QStringLiteral("paired.phone-a"), sharedGroup() }).data,
              "cert a");
}

TEST_F(DefaultPairingStoreTest, ItemsAndRelayTokensRoundTrip)
{
    EXPECT_FALSE(store.readItem(QStringLiteral("pairID.phone")));
    EXPECT_FALSE(store.storedRelayToken(QStringLiteral("phone")));

    store.writeItem("6f1c…-uuid", QStringLiteral("pairID.phone"));
    store.writeItem("token-1", QStringLiteral("relayToken.phone"));
    store.writeItem("token-2", QStringLiteral("relayToken.phone"));
    EXPECT_EQ(store.readItem(QStringLiteral("pairID.phone")), QByteArray("6f1c…-uuid"));
    EXPECT_EQ(store.storedRelayToken(QStringLiteral("phone")), QStringLiteral("token-2"));

    store.writeItem(QByteArray("\xff\xfe", 2), QStringLiteral("relayToken.phone"));
    EXPECT_FALSE(store.storedRelayToken(QStringLiteral("phone"))) << "not UTF-8";
}

TEST_F(DefaultPairingStoreTest, ACertificateMissingFromTheIndexIsFoundAndTheIndexRewritten)
{
    store.storeClientCertificate(QStringLiteral("listed"), "cert");
    addItem(QStringLiteral("paired.unlisted"), "cert");
    EXPECT_EQ(storedIndex(), QStringList { QStringLiteral("listed") });

    EXPECT_EQ(store.loadPairedDeviceIDs(), (IDs { u"listed"_s, u"unlisted"_s }));
    const QStringList both { QStringLiteral("listed"), QStringLiteral("unlisted") };
    EXPECT_EQ(storedIndex(), both);
    EXPECT_EQ(fallback(), both);
}

TEST_F(DefaultPairingStoreTest, OnlyAccountsWithADeviceAfterThePrefixCount)
{
    addItem(QStringLiteral("paired."), "nobody");
    addItem(QStringLiteral("pairID.phone"), "id");
    addItem(QStringLiteral("relayToken.phone"), "token");
    addItem(QStringLiteral("paired.x"), "cert");
    EXPECT_EQ(store.loadPairedDeviceIDs(), IDs { u"x"_s });
}

TEST_F(DefaultPairingStoreTest, LockedWithNothingKnownCannotTell)
{
    host.items->setLocked(true);
    test::LogCapture log;
    EXPECT_EQ(store.pairingKnown(QStringLiteral("phone")), std::nullopt);
    EXPECT_FALSE(store.isPaired(QStringLiteral("phone")));
    EXPECT_TRUE(store.loadPairedDeviceIDs().empty());
    EXPECT_TRUE(store.allPairedCertificates().empty());
    EXPECT_EQ(host.pairingState->cachedDeviceIDs(), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("PairingStore"),
                             QStringLiteral("Keychain locked — cannot enumerate paired certificates")));
    EXPECT_TRUE(log.contains(QStringLiteral("PairingStore"),
                             QStringLiteral("Keychain unavailable — returning cached or fallback paired device list")));

    // An empty fallback list is no answer either.
    host.settings.setStringArray(kFallback, {});
    EXPECT_EQ(store.pairingKnown(QStringLiteral("phone")), std::nullopt);
}

TEST_F(DefaultPairingStoreTest, LockedAnswersFromTheCache)
{
    store.storeClientCertificate(QStringLiteral("phone"), "cert");
    host.settings.setStringArray(kFallback, { QStringLiteral("stale") });
    host.items->setLocked(true);

    EXPECT_EQ(store.pairingKnown(QStringLiteral("phone")), std::optional(true));
    EXPECT_EQ(store.pairingKnown(QStringLiteral("stale")), std::optional(false));
    EXPECT_FALSE(store.isPaired(QStringLiteral("phone")));
    EXPECT_EQ(store.loadPairedDeviceIDs(), IDs { u"phone"_s });
    EXPECT_TRUE(store.allPairedCertificates().empty());

    // Another store object of the same application shares the cache.
    EXPECT_EQ(host.newPairingStore()->pairingKnown(QStringLiteral("phone")), std::optional(true));
}

TEST_F(DefaultPairingStoreTest, LockedAfterARestartAnswersFromTheFallbackSetting)
{
    store.storeClientCertificate(QStringLiteral("phone"), "cert");
    host.restart();
    host.items->setLocked(true);
    DefaultPairingStore& restarted = *host.pairing;

    EXPECT_EQ(host.pairingState->cachedDeviceIDs(), std::nullopt);
    EXPECT_EQ(restarted.pairingKnown(QStringLiteral("phone")), std::optional(true));
    EXPECT_EQ(restarted.pairingKnown(QStringLiteral("other")), std::optional(false));
    EXPECT_EQ(restarted.loadPairedDeviceIDs(), IDs { u"phone"_s });
    EXPECT_EQ(host.pairingState->cachedDeviceIDs(), QStringList { QStringLiteral("phone") });

    host.items->setLocked(false);
    EXPECT_TRUE(restarted.isPaired(QStringLiteral("phone")));
}

TEST_F(DefaultPairingStoreTest, LockedStoreLogsDeviceIdentifiersShortened)
{
    const QString deviceID = QStringLiteral("0123456789abcdef-device");
    host.items->setLocked(true);
    test::LogCapture log;

    store.readItem(DefaultPairingStore::relayTokenAccount(deviceID));
    store.writeItem("token", DefaultPairingStore::relayTokenAccount(deviceID));
    store.storeClientCertificate(deviceID, "cert");

    EXPECT_TRUE(
        log.contains(QStringLiteral("PairingStore"),
                     QStringLiteral("Keychain locked (errSecInteractionNotAllowed) reading relayToken.01234567…")));
    EXPECT_TRUE(log.contains(QStringLiteral("PairingStore"),
                             QStringLiteral("Keychain delete returned -25308 for relayToken.01234567…")));
    EXPECT_TRUE(log.contains(QStringLiteral("PairingStore"),
                             QStringLiteral("Keychain write failed (-25308) for relayToken.01234567…")));
    EXPECT_TRUE(log.contains(QStringLiteral("PairingStore"),
                             QStringLiteral("Keychain write failed (-25308) for paired.01234567…")));
    for (const QString& line : log.lines())
        EXPECT_FALSE(line.contains(QStringLiteral("01234567")) && line.contains(QStringLiteral("89abcdef")))
            << line.toStdString();
}

TEST_F(DefaultPairingStoreTest, RemovingAPairingDeletesItsItems)
{
    store.storeClientCertificate(QStringLiteral("gone"), "cert");
    store.storeClientCertificate(QStringLiteral("kept"), "cert");
    store.writeItem("id", QStringLiteral("pairID.gone"));
    store.writeItem("token", QStringLiteral("relayToken.gone"));

    store.removePairing(QStringLiteral("gone"));

    EXPECT_FALSE(store.isPaired(QStringLiteral("gone")));
    EXPECT_FALSE(store.readItem(QStringLiteral("pairID.gone")));
    EXPECT_FALSE(store.storedRelayToken(QStringLiteral("gone")));
    EXPECT_EQ(store.loadPairedDeviceIDs(), IDs { u"kept"_s });
    EXPECT_EQ(storedIndex(), QStringList { QStringLiteral("kept") });
    EXPECT_EQ(fallback(), QStringList { QStringLiteral("kept") });
}

TEST_F(DefaultPairingStoreTest, RemovingANeverPairedDeviceStillRewritesBothCopies)
{
    store.storeClientCertificate(QStringLiteral("phone"), "cert");
    host.pairingState->setCachedDeviceIDs({ QStringLiteral("stale") });
    host.settings.setStringArray(kFallback, { QStringLiteral("stale") });

    store.removePairing(QStringLiteral("never-paired"));

    EXPECT_TRUE(store.isPaired(QStringLiteral("phone")));
    EXPECT_EQ(host.pairingState->cachedDeviceIDs(), QStringList { QStringLiteral("phone") });
    EXPECT_EQ(fallback(), QStringList { QStringLiteral("phone") });
}

TEST_F(DefaultPairingStoreTest, MigratesPairingsFromSettingsOnceAndLeavesNoneBehind)
{
    host.restart(); // a process that has not migrated yet
    Settings& settings = host.settings;
    settings.setStringArray(u".pairedDevices", { QStringLiteral("b"), QStringLiteral("a") });
    settings.setData(u".paired.a", "cert a");
    settings.setString(u".pairID.a", QStringLiteral("pair-a"));
    settings.setString(u".relayToken.a", QStringLiteral("token-a"));
    settings.setData(u".paired.b", "cert b");

    EXPECT_TRUE(host.pairing->isPaired(QStringLiteral("a")));

    EXPECT_TRUE(host.pairing->isPaired(QStringLiteral("b")));
    EXPECT_EQ(host.pairing->readItem(QStringLiteral("pairID.a")), QByteArray("pair-a"));
    EXPECT_EQ(host.pairing->storedRelayToken(QStringLiteral("a")), QStringLiteral("token-a"));
    EXPECT_FALSE(host.pairing->readItem(QStringLiteral("pairID.b")));
    EXPECT_EQ(storedIndex(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));
    for (const char16_t* key : { u".pairedDevices", u".paired.a", u".pairID.a", u".relayToken.a", u".paired.b" })
        EXPECT_FALSE(settings.contains(key)) << QString::fromUtf16(key).toStdString();
    EXPECT_TRUE(settings.boolean(u".pairingKeychainMigrationDone"));

    // Once done, the flag keeps a later process from migrating again.
    settings.setStringArray(u".pairedDevices", { QStringLiteral("late") });
    settings.setData(u".paired.late", "cert");
    host.restart();
    EXPECT_FALSE(host.pairing->isPaired(QStringLiteral("late")));
    EXPECT_TRUE(settings.contains(u".paired.late"));
}

TEST_F(DefaultPairingStoreTest, MigrationWithNothingToMoveLeavesTheCacheUnset)
{
    host.items->setLocked(true);
    EXPECT_EQ(store.pairingKnown(QStringLiteral("phone")), std::nullopt);
    EXPECT_TRUE(host.settings.boolean(u".pairingKeychainMigrationDone"));
}

TEST_F(DefaultPairingStoreTest, SkipSwitchWritesItemsWithoutAGroup)
{
    TestHost skipping(KeychainEnvironment { true, false });
    skipping.pairing->storeClientCertificate(QStringLiteral("phone"), "cert");
    EXPECT_TRUE(skipping.pairing->isPaired(QStringLiteral("phone")));
    const auto grouped = skipping.items->copyMatchingAttributes({ kService, std::nullopt, sharedGroup() });
    EXPECT_EQ(grouped.status, Status::itemNotFound);
    const auto groupless = skipping.items->copyMatchingAttributes({ kService, std::nullopt, std::nullopt });
    EXPECT_EQ(groupless.items.size(), 2u);
}

TEST_F(DefaultPairingStoreTest, DeleteAllLegacyItemsTakesOnlyGrouplessItems)
{
    store.storeClientCertificate(QStringLiteral("current"), "cert");
    ASSERT_EQ(host.items->add({ kService, QStringLiteral("paired.old"), std::nullopt, "x" }), Status::success);
    ASSERT_EQ(host.items->add({ kService, QStringLiteral("pairedDevices"), std::nullopt, "[]" }), Status::success);

    store.deleteAllLegacyItems();

    EXPECT_EQ(host.items->copyMatchingAttributes({ kService, std::nullopt, std::nullopt }).status,
              Status::itemNotFound);
    EXPECT_EQ(store.loadPairedDeviceIDs(), IDs { u"current"_s });
}

TEST_F(DefaultPairingStoreTest, ConcurrentPairingsFromManyThreadsAllLand)
{
    constexpr int kThreads = 8;
    constexpr int kDevicesPerThread = 4;
    const auto deviceID = [](int thread, int device) { return QStringLiteral("device-%1-%2").arg(thread).arg(device); };
    host.restart(); // the migration runs under the race too
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own store object, as each caller of the application would.
            const auto own = host.newPairingStore();
            for (int d = 0; d < kDevicesPerThread; ++d) {
                const QString id = deviceID(t, d);
                own->storeClientCertificate(id, id.toUtf8());
                own->writeItem((u"token-"_s + id).toUtf8(), DefaultPairingStore::relayTokenAccount(id));
                EXPECT_TRUE(own->isPaired(id));
                EXPECT_EQ(own->storedRelayToken(id), QStringLiteral("token-") + id);
                EXPECT_EQ(own->pairingKnown(id), std::optional(true));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    QStringList expected;
    for (int t = 0; t < kThreads; ++t)
        for (int d = 0; d < kDevicesPerThread; ++d)
            expected.append(deviceID(t, d));
    // Every copy as the last writer left it, before anything reconciles again.
    EXPECT_EQ(storedIndex(), expected);
    EXPECT_EQ(fallback(), expected);
    EXPECT_EQ(host.pairingState->cachedDeviceIDs(), expected);
    const auto all = host.pairing->loadPairedDeviceIDs();
    EXPECT_EQ(QStringList(all.begin(), all.end()), expected);
    EXPECT_EQ(host.pairing->allPairedCertificates().size(), std::size_t(kThreads * kDevicesPerThread));
}

} // namespace
} // namespace tovan
