#include "pairing/CertificateStore.h"
#include "PairingTestSupport.h"
#include "pairing/LegacyKeychainCleanup.h"
#include "shared/Base64.h"
#include "shared/CertificateUtilities.h"
#include "shared/ProductIdentifiers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>

namespace tovan {
namespace {

using test::phoneGroup;
using test::sharedGroup;
using test::TestHost;
using Status = SecureItemStatus;

const GeneratedCertificate& generatedIdentity()
{
    static const GeneratedCertificate identity
        = CertificateUtilities::generateServerCertificate(QStringLiteral("Tovan Server"));
    return identity;
}

KeychainEnvironment environmentWith(const char* name, const char* value)
{
    QProcessEnvironment environment;
    environment.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    return KeychainEnvironment::fromEnvironment(environment);
}

const QString kIdentityService = QStringLiteral("dev.tovan.serverIdentity");
const QString kIdentityAccount = QStringLiteral("dev.tovan.server.identity");
const QString kProbeAccount = QStringLiteral("dev.tovan.__entitlementProbe__");

TEST(CertificateStoreTest, IdentitySurvivesARestart)
{
    TestHost host;
    const auto& generated = generatedIdentity();
    EXPECT_FALSE(host.certificates->getServerIdentity());
    host.certificates->storeServerIdentity(generated.certificateDER, generated.privateKeyPEM);

    host.restart();
    const auto stored = host.certificates->getServerIdentity();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->certificateDER, generated.certificateDER);
    EXPECT_EQ(stored->privateKeyPEM, generated.privateKeyPEM);
    EXPECT_FALSE(CertificateUtilities::createSecIdentity(stored->certificateDER, stored->privateKeyPEM).isNull());

    // One item, in the shared access group, under the prefixed names.
    const auto items = host.items->copyMatchingAttributes({ std::nullopt, std::nullopt, sharedGroup() });
    ASSERT_EQ(items.items.size(), 1u);
    EXPECT_EQ(items.items[0], (SecureItemAttributes { kIdentityService, kIdentityAccount, sharedGroup() }));
}

TEST(CertificateStoreTest, StoringAgainReplacesAndRemoveDeletes)
{
    TestHost host;
    host.certificates->storeServerIdentity("first", "first key");
    host.certificates->storeServerIdentity("second", "second key");
    EXPECT_EQ(host.certificates->getServerIdentity(), (ServerIdentityPayload { "second", "second key" }));
    EXPECT_EQ(host.items->copyMatchingAttributes({ std::nullopt, std::nullopt, sharedGroup() }).items.size(), 1u);

    host.certificates->removeServerIdentity();
    EXPECT_FALSE(host.certificates->getServerIdentity());
}

TEST(CertificateStoreTest, PayloadUsesTheLiteralKeysAndBase64)
{
    TestHost host;
    const QByteArray der("\x00\x01\xfe\xff", 4);
    host.certificates->storeServerIdentity(der, "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n");

    const auto raw = host.items->copyMatchingData({ kIdentityService, kIdentityAccount, sharedGroup() });
    ASSERT_EQ(raw.status, Status::success);
    const QJsonObject object = QJsonDocument::fromJson(raw.data).object();
    EXPECT_EQ(object.keys(), (QStringList { QStringLiteral("certificateDER"), QStringLiteral("privateKeyPEM") }));
    EXPECT_EQ(object.value(QStringLiteral("certificateDER")).toString(), QStringLiteral("AAH+/w=="));
    EXPECT_EQ(object.value(QStringLiteral("privateKeyPEM")).toString(),
              QStringLiteral("-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n"));
}

struct PayloadCase {
    const char* name;
    const char* json;
    bool readable;
};

void PrintTo(const PayloadCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class StoredPayloadTest : public ::testing::TestWithParam<PayloadCase> { };

TEST_P(StoredPayloadTest, OnlyACompletePayloadReads)
{
    TestHost host;
    ASSERT_EQ(host.items->add({ kIdentityService, kIdentityAccount, sharedGroup(), GetParam().json }), Status::success);
    EXPECT_EQ(host.certificates->getServerIdentity().has_value(), GetParam().readable);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, StoredPayloadTest,
    ::testing::Values(
        PayloadCase { "Complete", R"({"certificateDER":"AAH+/w==","privateKeyPEM":"key"})", true },
        PayloadCase { "ExtraKeyIgnored", R"({"certificateDER":"","privateKeyPEM":"","more":1})", true },
        PayloadCase { "OnlyCertificate", R"({"certificateDER":"AAH+/w=="})", false },
        PayloadCase { "OnlyKey", R"({"privateKeyPEM":"key"})", false },
        PayloadCase { "SnakeCaseKeys", R"({"certificate_der":"AAH+/w==","private_key_pem":"key"})", false },
        PayloadCase { "CertificateNotBase64", R"({"certificateDER":"not base64!","privateKeyPEM":"key"})", false },
        PayloadCase { "KeyNotText", R"({"certificateDER":"AAH+/w==","privateKeyPEM":7})", false },
        PayloadCase { "NotAnObject", R"(["AAH+/w==","key"])", false },
        PayloadCase { "NotJson", "certificateDER", false }),
    [](const auto& info) { return std::string(info.param.name); });

struct SwitchCase {
    const char* name;
    const char* value;
    bool skips;
};

void PrintTo(const SwitchCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class SkipAccessGroupSwitchTest : public ::testing::TestWithParam<SwitchCase> { };

TEST_P(SkipAccessGroupSwitchTest, OnlyTheValueOneDropsTheGroupAndTheProbe)
{
    TestHost host(environmentWith("TOVAN_KEYCHAIN_SKIP_ACCESS_GROUP", GetParam().value));
    EXPECT_EQ(host.certificates->environment().skipAccessGroup, GetParam().skips);
    host.pairing->loadPairedDeviceIDs(); // opens the store, so the recorder can be installed
    test::recordInserts(host.databasePath());

    EXPECT_TRUE(host.certificates->isKeychainAccessible());
    EXPECT_EQ(host.certificates->currentAccessGroup().has_value(), !GetParam().skips);
    host.certificates->reprobeAccessGroupIfDeferred();
    host.certificates->storeServerIdentity("der", "pem");
    EXPECT_TRUE(host.certificates->getServerIdentity());
    host.pairing->storeClientCertificate(QStringLiteral("phone"), "cert");

    const QStringList inserted = test::insertedAccounts(host.databasePath());
    EXPECT_EQ(inserted.contains(kProbeAccount), !GetParam().skips) << inserted.join(u',').toStdString();
    const std::optional<QString> expectedGroup = GetParam().skips ? std::nullopt : std::optional(sharedGroup());
    const auto all = host.items->copyMatchingAttributes({ std::nullopt, std::nullopt, expectedGroup });
    ASSERT_EQ(all.status, Status::success);
    EXPECT_EQ(all.items.size(), 3u); // identity, the certificate and the device index
    // The probe item never stays behind.
    EXPECT_EQ(host.items->copyMatchingAttributes({ std::nullopt, kProbeAccount, sharedGroup() }).status,
              Status::itemNotFound);
}

INSTANTIATE_TEST_SUITE_P(Values, SkipAccessGroupSwitchTest,
                         ::testing::Values(SwitchCase { "One", "1", true }, SwitchCase { "True", "true", false },
                                           SwitchCase { "Zero", "0", false }, SwitchCase { "Empty", "", false },
                                           SwitchCase { "Padded", " 1", false }),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateStoreTest, IsolationSwitchUsesSeparateNames)
{
    TestHost plain;
    plain.certificates->storeServerIdentity("plain", "plain key");

    TestHost notOn(environmentWith("TOVAN_KEYCHAIN_ISOLATE_SERVER_IDENTITY", "true"));
    EXPECT_EQ(notOn.certificates->serverIdentityService(), kIdentityService);
    EXPECT_EQ(notOn.certificates->serverIdentityAccount(), kIdentityAccount);

    // Same store as `plain`, switch on.
    TestHost isolatedHost(environmentWith("TOVAN_KEYCHAIN_ISOLATE_SERVER_IDENTITY", "1"));
    CertificateStore isolated(plain.items, plain.settings, isolatedHost.environment,
                              isolatedHost.runningApplicationIdentifier);
    EXPECT_EQ(isolated.serverIdentityService(), kIdentityService + QStringLiteral(".__TovanTests__"));
    EXPECT_EQ(isolated.serverIdentityAccount(), kIdentityAccount + QStringLiteral(".__TovanTests__"));
    EXPECT_FALSE(isolated.getServerIdentity());

    isolated.storeServerIdentity("isolated", "isolated key");
    EXPECT_EQ(isolated.getServerIdentity()->certificateDER, QByteArray("isolated"));
    isolated.removeServerIdentity();
    EXPECT_EQ(plain.certificates->getServerIdentity()->certificateDER, QByteArray("plain"));
}

TEST(CertificateStoreTest, LockedStoreIsNotAccessibleAndDefersTheGroup)
{
    TestHost host;
    host.items->setLocked(true);
    EXPECT_FALSE(host.certificates->isKeychainAccessible());
    EXPECT_FALSE(host.certificates->currentAccessGroup());
    EXPECT_FALSE(host.certificates->getServerIdentity());
    try {
        host.certificates->storeServerIdentity("der", "pem");
        ADD_FAILURE() << "no error thrown";
    } catch (const CertificateStoreError& error) {
        EXPECT_EQ(error.kind(), CertificateStoreError::Kind::failedToStoreIdentity);
        EXPECT_EQ(error.description(), QStringLiteral("Failed to store identity in Keychain (OSStatus -25308)"));
    }

    host.items->setLocked(false);
    EXPECT_TRUE(host.certificates->isKeychainAccessible());
    EXPECT_FALSE(host.certificates->currentAccessGroup()) << "kept until reprobed";
    host.certificates->reprobeAccessGroupIfDeferred();
    EXPECT_EQ(host.certificates->currentAccessGroup(), std::optional(sharedGroup()));

    // A resolved group is kept: reprobing writes no probe item.
    test::recordInserts(host.databasePath());
    host.certificates->reprobeAccessGroupIfDeferred();
    EXPECT_TRUE(test::insertedAccounts(host.databasePath()).isEmpty());
}

TEST(CertificateStoreTest, AFailedWriteKeepsTheStoredIdentity)
{
    TestHost host;
    host.certificates->storeServerIdentity("old", "old key");
    test::refuseInserts(host.databasePath());
    EXPECT_THROW(host.certificates->storeServerIdentity("new", "new key"), CertificateStoreError);
    EXPECT_EQ(host.certificates->getServerIdentity(), (ServerIdentityPayload { "old", "old key" }));
}

struct GroupCase {
    const char* name;
    const char* runningApplication;
    QStringList allowedGroups;
    std::optional<QString> expected;
};

void PrintTo(const GroupCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class AccessGroupResolutionTest : public ::testing::TestWithParam<GroupCase> { };

TEST_P(AccessGroupResolutionTest, TakesTheFirstUsableCandidate)
{
    const auto& testCase = GetParam();
    TestHost host({}, testCase.allowedGroups, QString::fromUtf8(testCase.runningApplication));
    EXPECT_EQ(host.certificates->currentAccessGroup(), testCase.expected);

    host.certificates->storeServerIdentity("der", "pem");
    const auto stored = host.items->copyMatchingAttributes({ kIdentityService, kIdentityAccount, testCase.expected });
    EXPECT_EQ(stored.status, Status::success);
    EXPECT_TRUE(host.certificates->getServerIdentity());
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, AccessGroupResolutionTest,
    ::testing::Values(
        GroupCase { "HostPrefersShared", "dev.tovan.server", { phoneGroup(), sharedGroup() }, sharedGroup() },
        GroupCase { "PhonePrefersPhone", "dev.tovan.app", { phoneGroup(), sharedGroup() }, phoneGroup() },
        GroupCase { "WidgetPrefersPhone", "dev.tovan.app.widget.clock", { phoneGroup(), sharedGroup() }, phoneGroup() },
        GroupCase { "HostFallsBackToPhone", "dev.tovan.server", { phoneGroup() }, phoneGroup() },
        GroupCase { "NoGroupUsable", "dev.tovan.server", {}, std::nullopt }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateStoreTest, LegacyIdentityInSettingsNeedsBothKeys)
{
    TestHost host;
    EXPECT_FALSE(host.certificates->getLegacyServerIdentityFromUserDefaults());
    host.settings.setData(u".server.certDER", "der");
    EXPECT_FALSE(host.certificates->getLegacyServerIdentityFromUserDefaults());
    host.settings.setString(u".server.keyPEM", QStringLiteral("pem"));
    EXPECT_EQ(host.certificates->getLegacyServerIdentityFromUserDefaults(), (ServerIdentityPayload { "der", "pem" }));

    host.certificates->clearLegacyServerIdentityFromUserDefaults();
    EXPECT_FALSE(host.settings.contains(u".server.certDER"));
    EXPECT_FALSE(host.settings.contains(u".server.keyPEM"));
}

TEST(CertificateStoreTest, LegacyCleanupRemovesOnlyGrouplessItemsOncePerInstallation)
{
    TestHost host;
    const QString pairingService = QStringLiteral("dev.tovan.serverPairing");
    const auto addLegacyItems = [&] {
        ASSERT_EQ(host.items->add({ kIdentityService, kIdentityAccount, std::nullopt, "legacy" }), Status::success);
        ASSERT_EQ(host.items->add({ QStringLiteral("elsewhere"), kIdentityAccount, std::nullopt, "x" }),
                  Status::success);
        ASSERT_EQ(host.items->add({ pairingService, QStringLiteral("paired.old"), std::nullopt, "x" }),
                  Status::success);
    };
    addLegacyItems();
    host.certificates->storeServerIdentity("current", "current key");
    host.pairing->storeClientCertificate(QStringLiteral("phone"), "cert");
    host.settings.setData(u".server.certDER", "der");
    host.settings.setString(u".server.keyPEM", QStringLiteral("pem"));

    runLegacyKeychainCleanupIfNeeded(*host.certificates, *host.pairing, host.settings);

    EXPECT_EQ(host.items->copyMatchingAttributes({ std::nullopt, std::nullopt, std::nullopt }).status,
              Status::itemNotFound);
    EXPECT_EQ(host.certificates->getServerIdentity()->certificateDER, QByteArray("current"));
    EXPECT_TRUE(host.pairing->isPaired(QStringLiteral("phone")));
    EXPECT_FALSE(host.certificates->getLegacyServerIdentityFromUserDefaults());
    EXPECT_TRUE(host.settings.boolean(u".legacyKeychainCleanupDone"));

    addLegacyItems();
    runLegacyKeychainCleanupIfNeeded(*host.certificates, *host.pairing, host.settings);
    EXPECT_EQ(host.items->copyMatchingAttributes({ std::nullopt, std::nullopt, std::nullopt }).items.size(), 3u);
}

TEST(CertificateStoreTest, RemoveLegacyLoginKeychainIdentityHonoursIsolation)
{
    TestHost host(environmentWith("TOVAN_KEYCHAIN_ISOLATE_SERVER_IDENTITY", "1"));
    const QString isolatedAccount = kIdentityAccount + QStringLiteral(".__TovanTests__");
    ASSERT_EQ(host.items->add({ kIdentityService, kIdentityAccount, std::nullopt, "real" }), Status::success);
    ASSERT_EQ(host.items->add({ QStringLiteral("any"), isolatedAccount, std::nullopt, "test" }), Status::success);

    host.certificates->removeLegacyLoginKeychainServerIdentity();

    const auto left = host.items->copyMatchingAttributes({ std::nullopt, std::nullopt, std::nullopt });
    ASSERT_EQ(left.items.size(), 1u);
    EXPECT_EQ(left.items[0].account, kIdentityAccount);
}

} // namespace
} // namespace tovan
