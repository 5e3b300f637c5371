#include "pairing/TrustStore.h"
#include "support/TestStores.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovan;

namespace {

const QString kPhoneA = QStringLiteral("PHONE-A");
const QString kPhoneB = QStringLiteral("PHONE-B");

mode_t modeOf(const QString& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

void runSql(const QString& databasePath, const char* sql)
{
    sqlite3* connection = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(databasePath).constData(), &connection), SQLITE_OK);
    const int result = sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
    sqlite3_close(connection);
    ASSERT_EQ(result, SQLITE_OK) << sql;
}

class TrustStoreTest : public ::testing::Test {
protected:
    test::TestTrustStore trust;
    TrustStore& store() { return *trust.store; }
};

TEST_F(TrustStoreTest, PairingsAndRelayCredentialsSurviveAReopen)
{
    ASSERT_TRUE(store().storeClientCertificate(kPhoneB, "cert-b"));
    ASSERT_TRUE(store().storeClientCertificate(kPhoneA, "cert-a"));
    ASSERT_TRUE(store().storeRelayCredentials(kPhoneA, QStringLiteral("PAIR-1"), QStringLiteral("token-a")));

    trust.reopen();
    const auto devices = store().pairedDevices();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    const PairedDevice& a = devices->at(0);
    EXPECT_EQ(a.deviceID, kPhoneA); // sorted by identifier
    EXPECT_EQ(a.certificateDER, QByteArray("cert-a"));
    EXPECT_EQ(a.pairID, QStringLiteral("PAIR-1"));
    EXPECT_EQ(a.relayToken, QStringLiteral("token-a"));
    EXPECT_LE(std::abs(a.pairedAt.secsTo(QDateTime::currentDateTime())), 60);
    EXPECT_EQ(devices->at(1).deviceID, kPhoneB);
    EXPECT_FALSE(devices->at(1).relayToken);

    EXPECT_EQ(store().pairingKnown(kPhoneA), true);
    EXPECT_EQ(store().pairingKnown(QStringLiteral("STRANGER")), false);
    EXPECT_EQ(store().pairingKnown(QString()), false);
    EXPECT_EQ(store().storedRelayToken(kPhoneA), QStringLiteral("token-a"));
    EXPECT_FALSE(store().storedRelayToken(kPhoneB));

    // Pairing again replaces the certificate and keeps the relay credentials.
    ASSERT_TRUE(store().storeClientCertificate(kPhoneA, "cert-a2"));
    EXPECT_EQ(store().pairedDevices()->at(0).certificateDER, QByteArray("cert-a2"));
    EXPECT_EQ(store().storedRelayToken(kPhoneA), QStringLiteral("token-a"));
}

TEST_F(TrustStoreTest, UnpairingForgetsTheDeviceWithItsRelayCredentials)
{
    ASSERT_TRUE(store().storeClientCertificate(kPhoneA, "cert-a"));
    ASSERT_TRUE(store().storeRelayCredentials(kPhoneA, QStringLiteral("PAIR-1"), QStringLiteral("token-a")));
    ASSERT_TRUE(store().removePairing(kPhoneA));
    ASSERT_TRUE(store().removePairing(QStringLiteral("NEVER-PAIRED")));

    EXPECT_EQ(store().pairingKnown(kPhoneA), false);
    EXPECT_FALSE(store().storedRelayToken(kPhoneA));
    EXPECT_TRUE(store().pairedDeviceIDs()->isEmpty());
    // A token issued while the device was being unpaired has nowhere to go.
    EXPECT_FALSE(store().storeRelayCredentials(kPhoneA, QStringLiteral("PAIR-2"), QStringLiteral("late")));
    // Pairing again starts without the old token.
    ASSERT_TRUE(store().storeClientCertificate(kPhoneA, "cert-a"));
    EXPECT_FALSE(store().storedRelayToken(kPhoneA));
    // The token's bytes are gone from the file, not only from the index.
    QFile file(store().path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("token-a"));
}

TEST_F(TrustStoreTest, TheServerIdentityIsStoredOnceAndKept)
{
    EXPECT_EQ(store().serverIdentity()->has_value(), false);
    const StoredServerIdentity identity { "certificate-der", "-----BEGIN PRIVATE KEY-----\n..." };
    ASSERT_TRUE(store().storeServerIdentity(identity));
    // A second identity never replaces the first.
    EXPECT_FALSE(store().storeServerIdentity({ "other", "other" }));

    trust.reopen();
    const auto stored = store().serverIdentity();
    ASSERT_TRUE(stored && stored->has_value());
    EXPECT_EQ((*stored)->certificateDER, identity.certificateDER);
    EXPECT_EQ((*stored)->privateKeyPEM, identity.privateKeyPEM);
}

TEST_F(TrustStoreTest, FolderAndFileAreUserOnlyAndHoldOneDatabase)
{
    const mode_t previous = ::umask(0);
    test::TestTrustStore fresh; // created while the umask would allow anything
    ::umask(previous);
    EXPECT_EQ(modeOf(fresh.directory()), mode_t(0700));
    EXPECT_EQ(modeOf(fresh.store->path()), mode_t(0600));
    ASSERT_TRUE(fresh.store->storeClientCertificate(kPhoneA, "cert-a"));
    ASSERT_TRUE(fresh.store->removePairing(kPhoneA));
    EXPECT_EQ(QDir(fresh.directory()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList { TrustStore::fileName() });
}

TEST(TrustStoreOpenTest, UnusableStoresAreRefusedWithTheFileNamedAndLeftAlone)
{
    struct Case {
        const char* name;
        std::function<void(const QString& folder, const QString& file)> prepare;
        const char* reason; // part of the error text
    };
    const Case cases[] = {
        { "not a database",
          [](const QString& folder, const QString& file) {
              QDir().mkpath(folder);
              QFile f(file);
              ASSERT_TRUE(f.open(QIODevice::WriteOnly));
              f.write(QByteArray(4096, 'x'));
          },
          "is not a readable database" },
        { "newer schema",
          [](const QString& folder, const QString& file) {
              QDir().mkpath(folder);
              runSql(file, "PRAGMA application_id = 1416590958; PRAGMA user_version = 7; CREATE TABLE future (x);");
          },
          "was written by a newer version of Tovan" },
        { "another program's database",
          [](const QString& folder, const QString& file) {
              QDir().mkpath(folder);
              runSql(file, "CREATE TABLE photos (name TEXT);");
          },
          "is not a Tovan trust store" },
        { "a folder where the file goes", [](const QString&, const QString& file) { QDir().mkpath(file); },
          "Cannot open the trust store" },
        { "a file where the folder goes",
          [](const QString& folder, const QString&) {
              QDir().mkpath(QFileInfo(folder).absolutePath());
              QFile f(folder);
              ASSERT_TRUE(f.open(QIODevice::WriteOnly));
          },
          "Cannot create the folder" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        const QString folder = home.filePath(QStringLiteral("data/tovan"));
        const QString file = folder + QLatin1Char('/') + TrustStore::fileName();
        c.prepare(folder, file);
        const QFileInfo before(QFileInfo(file).exists() ? file : folder);
        const QByteArray contentBefore = QFileInfo(file).isFile() ? [&] {
            QFile f(file);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }()
                                                                  : QByteArray();

        const auto opened = TrustStore::open(folder);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().contains(QLatin1String(c.reason))) << opened.error().toStdString();
        EXPECT_TRUE(opened.error().contains(QFileInfo(folder).fileName())) << opened.error().toStdString();
        EXPECT_FALSE(opened.error().contains(u'\n'));
        if (QFileInfo(file).isFile()) {
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), contentBefore);
        }
    }
}

// A host killed at any moment while phones pair leaves each pairing whole or absent, and
// a store that opens.
TEST(TrustStoreCrashTest, KillDuringPairingLeavesEachDeviceWholeOrAbsent)
{
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("tovan"));
    const auto certificateFor = [](int i) { return QByteArray(16 * 1024 + i, char('a' + i % 26)); };
    ASSERT_TRUE(TrustStore::open(folder)); // created before the child races for it

    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(progress[0]);
        auto store = TrustStore::open(folder);
        for (int i = 0; store; ++i) {
            const QString id = QStringLiteral("PHONE-%1").arg(i);
            if (!(*store)->storeClientCertificate(id, certificateFor(i))
                || !(*store)->storeRelayCredentials(id, QStringLiteral("PAIR-%1").arg(i),
                                                    QStringLiteral("T-%1").arg(i)))
                break;
            const char tick = 1;
            if (::write(progress[1], &tick, 1) != 1)
                break;
        }
        ::_exit(1);
    }
    ::close(progress[1]);
    // Let it get well into its work, then kill it mid-write.
    int pairings = 0;
    char tick = 0;
    while (pairings < 40 && ::read(progress[0], &tick, 1) == 1)
        ++pairings;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(progress[0]);

    auto store = TrustStore::open(folder);
    ASSERT_TRUE(store) << store.error().toStdString();
    const auto devices = (*store)->pairedDevices();
    ASSERT_TRUE(devices);
    EXPECT_GE(int(devices->size()), pairings);
    for (const PairedDevice& device : *devices) {
        const int i = device.deviceID.mid(6).toInt();
        EXPECT_EQ(device.certificateDER, certificateFor(i)) << device.deviceID.toStdString();
        // The relay credentials are written after the pairing: both, or neither.
        EXPECT_EQ(device.pairID.has_value(), device.relayToken.has_value());
    }
}

} // namespace
