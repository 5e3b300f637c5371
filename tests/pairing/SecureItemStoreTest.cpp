#include "pairing/SecureItemStore.h"
#include "PairingTestSupport.h"
#include "support/LogCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

namespace tovan {
namespace {

using test::phoneGroup;
using test::sharedGroup;
using Status = SecureItemStatus;

class SecureItemStoreTest : public ::testing::Test {
protected:
    QString directory() const { return home.filePath(QStringLiteral("data/tovan")); }
    std::unique_ptr<SecureItemStore> makeStore(QStringList allowed
                                               = SecureItemStore::defaultAllowedAccessGroups()) const
    {
        return std::make_unique<SecureItemStore>(SecureItemStore::Options { directory(), std::move(allowed) });
    }

    QTemporaryDir home;
    std::unique_ptr<SecureItemStore> store = makeStore();
};

SecureItem item(const QString& service, const QString& account, std::optional<QString> group, QByteArray data)
{
    return { service, account, std::move(group), std::move(data) };
}

TEST_F(SecureItemStoreTest, AddCopyDeleteAndTheirStatuses)
{
    const SecureItemQuery query { QStringLiteral("svc"), QStringLiteral("acct"), sharedGroup() };
    EXPECT_EQ(store->copyMatchingData(query).status, Status::itemNotFound);
    EXPECT_EQ(store->copyMatchingAttributes(query).status, Status::itemNotFound);
    EXPECT_EQ(store->remove(query), Status::itemNotFound);

    EXPECT_EQ(store->add(item("svc", "acct", sharedGroup(), "secret")), Status::success);
    EXPECT_EQ(store->add(item("svc", "acct", sharedGroup(), "other")), Status::duplicateItem);
    const auto copied = store->copyMatchingData(query);
    EXPECT_EQ(copied.status, Status::success);
    EXPECT_EQ(copied.data, QByteArray("secret"));

    EXPECT_EQ(store->remove(query), Status::success);
    EXPECT_EQ(store->copyMatchingData(query).status, Status::itemNotFound);
    EXPECT_EQ(store->remove(query), Status::itemNotFound);
}

TEST_F(SecureItemStoreTest, StatusesHaveTheKeychainValues)
{
    EXPECT_EQ(statusCode(Status::success), 0);
    EXPECT_EQ(statusCode(Status::itemNotFound), -25300);
    EXPECT_EQ(statusCode(Status::duplicateItem), -25299);
    EXPECT_EQ(statusCode(Status::interactionNotAllowed), -25308);
    EXPECT_EQ(statusCode(Status::missingEntitlement), -34018);
}

TEST_F(SecureItemStoreTest, KeepsEmptyAndBinaryValuesExactly)
{
    QByteArray everyByte;
    for (int value = 0; value < 256; ++value)
        everyByte.append(char(value));
    for (const QByteArray& data : { QByteArray(), QByteArray(1, '\0'), everyByte }) {
        ASSERT_EQ(store->replace(item("svc", "acct", std::nullopt, data)).addStatus, Status::success);
        const auto copied = store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("acct"), std::nullopt });
        EXPECT_EQ(copied.status, Status::success);
        EXPECT_EQ(copied.data, data);
    }
}

TEST_F(SecureItemStoreTest, TheSameNameMayExistOncePerAccessGroup)
{
    EXPECT_EQ(store->add(item("svc", "acct", std::nullopt, "none")), Status::success);
    EXPECT_EQ(store->add(item("svc", "acct", sharedGroup(), "shared")), Status::success);
    EXPECT_EQ(store->add(item("svc", "acct", std::nullopt, "again")), Status::duplicateItem);
    // An empty group is no group.
    EXPECT_EQ(store->add(item("svc", "acct", QString(), "empty")), Status::duplicateItem);

    EXPECT_EQ(store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("acct"), std::nullopt }).data, "none");
    EXPECT_EQ(store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("acct"), sharedGroup() }).data, "shared");
}

struct MatchCase {
    const char* name;
    SecureItemQuery query;
    std::vector<SecureItemAttributes> expected;
};

void PrintTo(const MatchCase& testCase, std::ostream* out)
{
    *out << testCase.name;
}

class SecureItemStoreMatchTest : public SecureItemStoreTest, public ::testing::WithParamInterface<MatchCase> { };

TEST_P(SecureItemStoreMatchTest, MatchesByServiceAccountAndGroup)
{
    ASSERT_EQ(store->add(item("a", "one", sharedGroup(), "1")), Status::success);
    ASSERT_EQ(store->add(item("a", "two", std::nullopt, "2")), Status::success);
    ASSERT_EQ(store->add(item("b", "one", sharedGroup(), "3")), Status::success);
    ASSERT_EQ(store->add(item("", "one", std::nullopt, "4")), Status::success);

    const auto& testCase = GetParam();
    const auto result = store->copyMatchingAttributes(testCase.query);
    EXPECT_EQ(result.status, testCase.expected.empty() ? Status::itemNotFound : Status::success);
    EXPECT_EQ(result.items, testCase.expected);

    // Deleting by the same query takes exactly those items.
    EXPECT_EQ(store->remove(testCase.query), testCase.expected.empty() ? Status::itemNotFound : Status::success);
    EXPECT_EQ(store->copyMatchingAttributes(testCase.query).status, Status::itemNotFound);
    const auto left = [&](std::optional<QString> group) {
        return store->copyMatchingAttributes({ std::nullopt, std::nullopt, group }).items.size();
    };
    EXPECT_EQ(left(std::nullopt) + left(sharedGroup()), 4 - testCase.expected.size());
}

const SecureItemAttributes a1 { "a", "one", test::sharedGroup() };
const SecureItemAttributes a2 { "a", "two", std::nullopt };
const SecureItemAttributes b1 { "b", "one", test::sharedGroup() };
const SecureItemAttributes x1 { "", "one", std::nullopt };

INSTANTIATE_TEST_SUITE_P(
    Queries, SecureItemStoreMatchTest,
    ::testing::Values(
        MatchCase { "ServiceInGroup", { "a", std::nullopt, test::sharedGroup() }, { a1 } },
        MatchCase { "AccountInGroupAnyService", { std::nullopt, "one", test::sharedGroup() }, { a1, b1 } },
        MatchCase { "ServiceWithoutGroup", { "a", std::nullopt, std::nullopt }, { a2 } },
        MatchCase { "AccountWithoutGroup", { std::nullopt, "one", std::nullopt }, { x1 } },
        MatchCase { "EverythingWithoutGroup", { std::nullopt, std::nullopt, std::nullopt }, { a2, x1 } },
        MatchCase { "EverythingInGroup", { std::nullopt, std::nullopt, test::sharedGroup() }, { a1, b1 } },
        MatchCase { "NoSuchAccount", { "a", "three", test::sharedGroup() }, {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SecureItemStoreTest, GroupsThisHostMayNotUseAreRefused)
{
    const SecureItemQuery phoneQuery { QStringLiteral("svc"), QStringLiteral("acct"), phoneGroup() };
    EXPECT_EQ(store->add(item("svc", "acct", phoneGroup(), "x")), Status::missingEntitlement);
    EXPECT_EQ(store->replace(item("svc", "acct", phoneGroup(), "x")).addStatus, Status::missingEntitlement);
    EXPECT_EQ(store->copyMatchingData(phoneQuery).status, Status::missingEntitlement);
    EXPECT_EQ(store->copyMatchingAttributes(phoneQuery).status, Status::missingEntitlement);
    EXPECT_EQ(store->remove(phoneQuery), Status::missingEntitlement);

    store = makeStore({ phoneGroup() });
    EXPECT_EQ(store->add(item("svc", "acct", phoneGroup(), "x")), Status::success);
    EXPECT_EQ(store->add(item("svc", "acct", sharedGroup(), "x")), Status::missingEntitlement);
}

TEST_F(SecureItemStoreTest, ALockedStoreAnswersInteractionNotAllowedAndKeepsItsItems)
{
    const SecureItemQuery query { QStringLiteral("svc"), QStringLiteral("acct"), sharedGroup() };
    ASSERT_EQ(store->add(item("svc", "acct", sharedGroup(), "secret")), Status::success);

    store->setLocked(true);
    EXPECT_EQ(store->copyMatchingData(query).status, Status::interactionNotAllowed);
    EXPECT_EQ(store->copyMatchingAttributes(query).status, Status::interactionNotAllowed);
    EXPECT_EQ(store->add(item("svc", "other", sharedGroup(), "x")), Status::interactionNotAllowed);
    const auto replaced = store->replace(item("svc", "acct", sharedGroup(), "new"));
    EXPECT_EQ(replaced.deleteStatus, Status::interactionNotAllowed);
    EXPECT_EQ(replaced.addStatus, Status::interactionNotAllowed);
    EXPECT_EQ(store->remove(query), Status::interactionNotAllowed);

    store->setLocked(false);
    EXPECT_EQ(store->copyMatchingData(query).data, QByteArray("secret"));
    EXPECT_EQ(store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("other"), sharedGroup() }).status,
              Status::itemNotFound);
}

TEST_F(SecureItemStoreTest, AFileThatIsNotADatabaseLocksTheStoreUntilItIsGone)
{
    ASSERT_TRUE(QDir().mkpath(directory()));
    QFile garbage(store->databasePath());
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(4096, 'x'));
    garbage.close();

    test::LogCapture log;
    const SecureItemQuery query { QStringLiteral("svc"), QStringLiteral("acct"), std::nullopt };
    EXPECT_EQ(store->copyMatchingData(query).status, Status::interactionNotAllowed);
    EXPECT_EQ(store->add(item("svc", "acct", std::nullopt, "x")), Status::interactionNotAllowed);
    EXPECT_EQ(store->remove(query), Status::interactionNotAllowed);
    // The unreadable file is never overwritten.
    EXPECT_EQ(QFileInfo(store->databasePath()).size(), 4096);
    EXPECT_TRUE(
        log.contains(QStringLiteral("SecureItemStore"), QStringLiteral("Secure item store cannot be opened at ")));

    ASSERT_TRUE(QFile::remove(store->databasePath()));
    EXPECT_EQ(store->add(item("svc", "acct", std::nullopt, "x")), Status::success);
    EXPECT_EQ(store->copyMatchingData(query).data, QByteArray("x"));
}

TEST_F(SecureItemStoreTest, ReplaceSwapsTheValueOfOneItem)
{
    ASSERT_EQ(store->add(item("svc", "acct", sharedGroup(), "old")), Status::success);
    ASSERT_EQ(store->add(item("svc", "acct", std::nullopt, "no group")), Status::success);

    const auto replaced = store->replace(item("svc", "acct", sharedGroup(), "new"));
    EXPECT_EQ(replaced.deleteStatus, Status::success);
    EXPECT_EQ(replaced.addStatus, Status::success);
    EXPECT_EQ(store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("acct"), sharedGroup() }).data, "new");
    EXPECT_EQ(store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("acct"), std::nullopt }).data,
              "no group");
    EXPECT_EQ(store->copyMatchingAttributes({ QStringLiteral("svc"), std::nullopt, sharedGroup() }).items.size(), 1u);

    const auto created = store->replace(item("svc", "fresh", sharedGroup(), "x"));
    EXPECT_EQ(created.deleteStatus, Status::itemNotFound);
    EXPECT_EQ(created.addStatus, Status::success);
}

TEST_F(SecureItemStoreTest, AReplaceWhoseAddFailsKeepsTheOldItem)
{
    ASSERT_EQ(store->add(item("svc", "acct", sharedGroup(), "old")), Status::success);
    test::refuseInserts(store->databasePath());

    const auto replaced = store->replace(item("svc", "acct", sharedGroup(), "new"));
    EXPECT_EQ(replaced.deleteStatus, Status::success);
    EXPECT_EQ(replaced.addStatus, Status::ioError);
    const auto copied = store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("acct"), sharedGroup() });
    EXPECT_EQ(copied.status, Status::success);
    EXPECT_EQ(copied.data, QByteArray("old"));
    EXPECT_EQ(store->add(item("svc", "other", sharedGroup(), "x")), Status::ioError);
}

TEST_F(SecureItemStoreTest, CreatesAUserOnlyFolderAndFileOnFirstUse)
{
    const mode_t previousMask = ::umask(022);
    EXPECT_FALSE(QFileInfo::exists(directory())) << "nothing is created before first use";

    ASSERT_EQ(store->add(item("svc", "acct", std::nullopt, "secret")), Status::success);
    ::umask(previousMask);

    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(directory()).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(store->databasePath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(QFileInfo(store->databasePath()).absolutePath(), directory());
}

TEST_F(SecureItemStoreTest, ItemsOutliveTheStoreObject)
{
    ASSERT_EQ(store->add(item("svc", "acct", sharedGroup(), "kept")), Status::success);
    store = makeStore();
    EXPECT_EQ(store->copyMatchingData({ QStringLiteral("svc"), QStringLiteral("acct"), sharedGroup() }).data, "kept");
}

} // namespace
} // namespace tovan
