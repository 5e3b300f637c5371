#include "StoreWriterRecords.h"
#include "pairing/TrustStore.h"

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <set>
#include <sys/resource.h>

using namespace tovan;

namespace {

const StoredServerIdentity kIdentity { QByteArray(600, 'C'), QByteArrayLiteral("-----BEGIN PRIVATE KEY-----\nK\n") };

// What the writer said it committed, line by line.
struct Committed {
    std::set<int> stored;
    std::set<int> credentials;
    std::set<int> removed;
    // A removal the writer may have committed without living to say so.
    std::set<int> perhapsRemoved;

    void read(const QByteArray& output)
    {
        static const QRegularExpression line(QStringLiteral("^(stored|credentials|removed) (\\d+)$"),
                                             QRegularExpression::MultilineOption);
        for (auto it = line.globalMatch(QString::fromUtf8(output)); it.hasNext();) {
            const auto match = it.next();
            const int i = match.captured(2).toInt();
            const QString what = match.captured(1);
            (what == u"stored" ? stored : what == u"credentials" ? credentials : removed).insert(i);
            if (!it.hasNext() && what == u"credentials" && i % 3 == 2)
                perhapsRemoved.insert(i - 1);
        }
    }
};

class TrustStoreFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto store = TrustStore::open(dir.path());
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->storeServerIdentity(kIdentity));
    }

    void startWriter(QProcess& writer, int firstIndex)
    {
        writer.start(QStringLiteral(TOVAN_STORE_WRITER), { dir.path(), QString::number(firstIndex) });
        ASSERT_TRUE(writer.waitForStarted());
    }

    // The store opens, holds the same identity, and every pairing the writer committed
    // is there whole (and every one it removed is gone); a pairing it was writing when it
    // stopped is whole or absent.
    void expectStoreHolds(const Committed& committed, const std::set<int>& removedBefore)
    {
        auto store = TrustStore::open(dir.path());
        ASSERT_TRUE(store) << store.error().toStdString();
        const auto identity = (*store)->serverIdentity();
        ASSERT_TRUE(identity && *identity);
        EXPECT_EQ((*identity)->certificateDER, kIdentity.certificateDER);
        EXPECT_EQ((*identity)->privateKeyPEM, kIdentity.privateKeyPEM);
        const auto devices = (*store)->pairedDevices();
        ASSERT_TRUE(devices);
        std::map<QString, PairedDevice> byID;
        for (const PairedDevice& device : *devices)
            byID[device.deviceID] = device;
        for (const auto& [id, device] : byID) {
            const int i = id.mid(6).toInt();
            EXPECT_EQ(device.certificateDER, test::writerCertificate(i)) << id.toStdString();
            if (device.relayToken) {
                EXPECT_EQ(*device.relayToken, test::writerToken(i)) << id.toStdString();
            }
        }
        for (const int i : committed.stored) {
            const bool removed = committed.removed.contains(i) || removedBefore.contains(i);
            if (committed.perhapsRemoved.contains(i) && !byID.contains(test::writerDevice(i)))
                continue;
            EXPECT_EQ(byID.contains(test::writerDevice(i)), !removed) << i;
            if (!removed && committed.credentials.contains(i)) {
                EXPECT_EQ(byID[test::writerDevice(i)].pairID, test::writerPairID(i)) << i;
            }
        }
    }

    QTemporaryDir dir;
};

// Killed at any point of pairing, recording relay credentials or unpairing, the store
// loses nothing committed and holds nothing half-written.
TEST_F(TrustStoreFaultTest, KilledAtAnyPointTheStoreKeepsEveryCommittedChangeWhole)
{
    const unsigned seed = std::random_device {}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    Committed all;
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        QProcess writer;
        startWriter(writer, round * 1000);
        const int linesBeforeKill = std::uniform_int_distribution(1, 60)(random);
        QByteArray output;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                output += writer.readAllStandardOutput();
                return output.count('\n') >= linesBeforeKill || writer.state() == QProcess::NotRunning;
            },
            20000));
        ::kill(pid_t(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished());
        output += writer.readAllStandardOutput();
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit) << writer.readAllStandardError().toStdString();
        const std::set<int> removedBefore = all.removed;
        Committed now;
        now.read(output);
        all.stored.insert(now.stored.begin(), now.stored.end());
        all.credentials.insert(now.credentials.begin(), now.credentials.end());
        all.removed.insert(now.removed.begin(), now.removed.end());
        all.perhapsRemoved.insert(now.perhapsRemoved.begin(), now.perhapsRemoved.end());
        expectStoreHolds(all, removedBefore);
    }
}

// A disk that fills while the store writes: the write fails with a clear error and what
// was stored before stays intact and readable.
TEST_F(TrustStoreFaultTest, AFullDiskFailsTheWriteClearlyAndKeepsWhatWasStored)
{
    const qint64 size = QFileInfo(dir.filePath(TrustStore::fileName())).size();
    ASSERT_GT(size, 0);
    QProcess writer;
    // The file may not grow: the next page the store needs does not fit.
    writer.setChildProcessModifier([size] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit { rlim_t(size), rlim_t(size) };
        ::setrlimit(RLIMIT_FSIZE, &limit);
    });
    startWriter(writer, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return writer.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(writer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(writer.exitCode(), 4);
    const QString error = QString::fromUtf8(writer.readAllStandardError()).trimmed();
    // A file size limit stands in for the full disk (SQLite reads it as an I/O error
    // rather than "disk is full"): the error names the file and what failed.
    EXPECT_TRUE(error.contains(QStringLiteral("storing a paired device failed"))) << error.toStdString();
    EXPECT_TRUE(error.contains(dir.filePath(TrustStore::fileName()))) << error.toStdString();
    Committed committed;
    committed.read(writer.readAllStandardOutput());
    expectStoreHolds(committed, {});
}

} // namespace
