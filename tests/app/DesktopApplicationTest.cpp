/*
 * Tests the hold that keeps the computer awake and the desktop host around it. LogindTest gives
 * tests a mock logind, whose list of inhibitors is compared with what SleepInhibitor and
 * KeepAwakeManager claim. DesktopHome builds a DesktopHost over a temporary home and keeps the
 * store it shares with it, so a test can prepare or change stored state beside the host. Bus
 * answers and server starts arrive through the event loop, so results are polled with a time
 * limit; a direct check after a call means the effect must be immediate.
 */
#include "DesktopHost.h"
#include "KeepAwakeManager.h"
#include "LogindMock.h"
#include "agents/AgentBackends.h"
#include "pairing/PairingManager.h"
#include "platform/AppSettings.h"
#include "platform/SleepInhibitor.h"
#include "platform/XdgDirectories.h"
#include "server/ConnectionManager.h"
#include "support/TestIdentity.h"
#include "support/TestStores.h"

#include <QDBusConnectionInterface>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace tovan;
using Status = ConnectionManager::Status;

namespace {

// Nothing exists at this path, so connecting fails and whatever is given the address runs without
// a bus.
const QString kNoBus = QStringLiteral("unix:path=/nonexistent/tovan-test-bus");
const QStringList kTovanInhibitor { QStringLiteral("sleep:idle|Tovan Server|block") };

bool waitForStatus(const ConnectionManager& manager, Status status)
{
    return QTest::qWaitFor([&] { return manager.status() == status; }, 10000);
}

class LogindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!logind.available())
            GTEST_SKIP() << logind.whyUnavailable().toStdString();
    }
    // Compares the whole list, so a second hold by the same name fails as much as a missing one.
    // An empty list waits for the release.
    bool waitForInhibitors(const QStringList& expected)
    {
        return QTest::qWaitFor([&] { return logind.inhibitors() == expected; }, 10000);
    }

    test::LogindMock logind;
};

// The hold follows the setting and the server's status together; a server that cannot
// come back after a restart drops it.
TEST_F(LogindTest, InhibitorHeldExactlyWhileKeepAwakeIsOnAndTheServerAdvertises)
{
    test::TestTrustStore trust;
    Settings settings { trust.folder.filePath(QStringLiteral("settings.ini")) };
    AgentBackends agentBackends { AgentHostEnvironment {} };
    HealthState health { agentBackends };
    // The advertiser has no bus to publish on, and Status::advertising is still expected below:
    // that status does not wait for a publication.
    DnsSdAdvertiser advertiser {
        QStringLiteral("_tovan._tcp"), QStringLiteral("Test Host"), QStringLiteral("local."), settings, { kNoBus, {} }
    };
    // Number of server starts that may still succeed. The first start finds 1 and goes through,
    // leaving 0; the restart finds 0 and gets the error. The last part sets it to 1 again for one
    // more success.
    int serversLeft = 1;
    ConnectionManager::Options options;
    options.port = 0;
    ConnectionManager manager(
        trust.store, &advertiser, options,
        [&](const LoadedServerIdentity& identity, PairingHandler*, ConnectionManager::ServerReady ready) {
            if (serversLeft-- <= 0)
                return ready(Error { QStringLiteral("Address already in use") });
            auto server = std::make_unique<WebSocketServer>(identity.identity, identity.certificateDER);
            if (auto started = server->start(0); !started)
                return ready(Error { started.error() });
            ready(std::move(server));
        });
    SleepInhibitor inhibitor(logind.bus(), QStringLiteral("Tovan Server"), QStringLiteral("test"));
    // Held by pointer so that the test can destroy it while the manager and the inhibitor live on.
    auto keepAwake = std::make_unique<KeepAwakeManager>(&manager, &inhibitor, true);

    // On while starting: nothing is asked for until the server advertises.
    QSignalSpy activeChanges(&inhibitor, &SleepInhibitor::activeChanged);
    manager.start();
    ASSERT_EQ(manager.status(), Status::starting);
    EXPECT_TRUE(logind.inhibitors().isEmpty());
    ASSERT_TRUE(waitForStatus(manager, Status::advertising));
    ASSERT_TRUE(waitForInhibitors(kTovanInhibitor)) << logind.inhibitors().join(u',').toStdString();
    // logind can list the hold before its answer has reached the inhibitor, so isActive() gets a
    // wait of its own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return inhibitor.isActive(); }, 5000));

    keepAwake->setKeepAwake(false);
    EXPECT_FALSE(inhibitor.isActive());
    EXPECT_TRUE(waitForInhibitors({}));
    keepAwake->setKeepAwake(true);
    EXPECT_TRUE(waitForInhibitors(kTovanInhibitor));
    EXPECT_TRUE(QTest::qWaitFor([&] { return inhibitor.isActive(); }, 5000));

    // Advertising, then error: released.
    manager.restart();
    ASSERT_TRUE(waitForStatus(manager, Status::error));
    EXPECT_FALSE(inhibitor.isActive());
    EXPECT_TRUE(waitForInhibitors({}));
    // On, off, on again and off with the error make four changes; a restart may add more, hence no
    // exact count.
    EXPECT_GE(activeChanges.count(), 4);

    // A running server and the manager going away: no hold left behind.
    serversLeft = 1;
    manager.start();
    ASSERT_TRUE(waitForStatus(manager, Status::advertising));
    ASSERT_TRUE(waitForInhibitors(kTovanInhibitor));
    keepAwake.reset();
    EXPECT_TRUE(waitForInhibitors({}));
    manager.stop();
}

TEST_F(LogindTest, AHoldGivenUpWhileLogindIsStillAnsweringIsNotKept)
{
    SleepInhibitor inhibitor(logind.bus(), QStringLiteral("Tovan Server"), QStringLiteral("test"));
    // Both calls are made without an event loop between them, so the release comes before the
    // answer to the request has been handled.
    inhibitor.acquire();
    inhibitor.release();
    // A later hold is answered after the abandoned one, so once it shows, the first is settled.
    SleepInhibitor witness(logind.bus(), QStringLiteral("witness"), QStringLiteral("test"));
    witness.acquire();
    ASSERT_TRUE(QTest::qWaitFor([&] { return witness.isActive(); }, 10000));
    EXPECT_FALSE(inhibitor.isActive());
    EXPECT_TRUE(waitForInhibitors({ QStringLiteral("sleep:idle|witness|block") }));
}

TEST(SleepInhibitorTest, WithoutLogindItSaysItCannotKeepTheComputerAwake)
{
    std::vector<std::pair<const char*, QDBusConnection>> buses;
    buses.emplace_back("no bus", QDBusConnection::connectToBus(kNoBus, QStringLiteral("sleep-inhibitor-no-bus")));
    // The machine's own system bus, when it runs without logind (containers).
    QDBusConnection system
        = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("sleep-inhibitor-system"));
    // The connection is tested first because there is no bus to ask otherwise. With logind present
    // the bus is left out, so the test takes no hold on the machine it runs on.
    if (system.isConnected()
        && !system.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.login1")).value())
        buses.emplace_back("bus without logind", system);

    for (const auto& [name, bus] : buses) {
        SCOPED_TRACE(name);
        SleepInhibitor inhibitor(bus, QStringLiteral("Tovan Server"), QStringLiteral("test"));
        QSignalSpy availability(&inhibitor, &SleepInhibitor::availableChanged);
        inhibitor.acquire();
        // The lack of logind is found by trying, so availability changes some time after
        // acquire().
        EXPECT_TRUE(QTest::qWaitFor([&] { return !inhibitor.isAvailable(); }, 10000));
        EXPECT_FALSE(inhibitor.isActive());
        inhibitor.release();
    }
    // connectToBus returns the existing connection for a name it knows, so the names are freed for
    // whoever uses them next.
    QDBusConnection::disconnectFromBus(QStringLiteral("sleep-inhibitor-no-bus"));
    QDBusConnection::disconnectFromBus(QStringLiteral("sleep-inhibitor-system"));
}

// The desktop application's delegate in a home of its own.
class DesktopHome {
public:
    // The three folders lie in the temporary one, away from the real user's. ASSERT macros cannot
    // be used in a constructor; if the store does not open, the failure is recorded and store
    // stays null.
    DesktopHome()
    {
        directories.dataHome = home.filePath(QStringLiteral("data"));
        directories.configHome = home.filePath(QStringLiteral("config"));
        directories.runtimeDir = home.filePath(QStringLiteral("run"));
        auto opened = TrustStore::open(TrustStore::defaultDirectory(directories));
        EXPECT_TRUE(opened);
        if (opened)
            store = *opened;
    }

    // The host shares the store opened above. Port 0 lets the system pick a free port, and the
    // advertiser gets no bus, so the caller's choice of system bus is the one option that varies.
    std::unique_ptr<DesktopHost> makeDelegate(QDBusConnection systemBus)
    {
        DesktopHost::Options options;
        options.host.port = 0;
        options.host.advertiserBusAddress = kNoBus;
        options.host.services.agentHost = AgentHostEnvironment {};
        options.systemBus = std::move(systemBus);
        options.executablePath = QStringLiteral("/usr/bin/tovan-server");
        return std::make_unique<DesktopHost>(directories, store, options);
    }
    // Builds a new object over the settings file on each call, so tests see what the host has
    // stored and not a copy of their own.
    AppSettings settings() const { return AppSettings(Settings(Settings::defaultFilePath(directories))); }

    // Declared first and so destroyed last, after this object's hold on the store.
    QTemporaryDir home;
    XdgDirectories directories;
    std::shared_ptr<TrustStore> store;
};

QDBusConnection noSystemBus()
{
    return QDBusConnection::connectToBus(kNoBus, QStringLiteral("desktop-test-no-bus"));
}

TEST(DesktopHostTest, SetupFlagComesFromWhatTheStoreHolds)
{
    enum class Stored { nothing, identity, pairedDevice, identityButFlagFalse };
    struct Case {
        const char* name;
        Stored stored;
        bool setUp;
    };
    const Case cases[] = {
        { "nothing stored", Stored::nothing, false },
        { "identity only", Stored::identity, true },
        { "paired device", Stored::pairedDevice, true },
        { "flag stored false is kept", Stored::identityButFlagFalse, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopHome home;
        const auto& generated = test::testIdentity().generated;
        if (c.stored == Stored::identity || c.stored == Stored::identityButFlagFalse) {
            ASSERT_TRUE(home.store->storeServerIdentity({ generated.certificateDER, generated.privateKeyPEM }));
        }
        if (c.stored == Stored::pairedDevice) {
            ASSERT_TRUE(home.store->storeClientCertificate(QStringLiteral("phone-1"), generated.certificateDER));
        }
        // Written before launch(), which must leave it alone. The other cases store no flag, so
        // launch() has to work it out: an identity or a paired device counts as set up.
        if (c.stored == Stored::identityButFlagFalse)
            home.settings().setSetupCompleted(false);

        auto delegate = home.makeDelegate(noSystemBus());
        QSignalSpy setupRequests(delegate.get(), &DesktopHost::showSetupRequested);
        delegate->launch();
        // An optional is compared so that a flag left unwritten, nullopt, fails even where false
        // is expected.
        EXPECT_EQ(home.settings().setupCompleted(), std::optional<bool>(c.setUp));
        EXPECT_EQ(delegate->setupCompleted(), c.setUp);
        EXPECT_EQ(delegate->showServerSetup(), !c.setUp);
        EXPECT_EQ(setupRequests.count(), c.setUp ? 0 : 1);
        // A first run waits for the user; a normal run starts the server at once.
        EXPECT_EQ(delegate->connectionManager()->status(), c.setUp ? Status::starting : Status::idle);
        if (c.setUp) {
            EXPECT_TRUE(waitForStatus(*delegate->connectionManager(), Status::advertising));
        }
        delegate->connectionManager()->stop();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop-test-no-bus"));
}

TEST(DesktopHostTest, LeavingSetupStartsTheServerAndRegistersLaunchAtLoginWhenAsked)
{
    for (const bool finish : { true, false }) {
        SCOPED_TRACE(finish ? "finishSetup" : "skipSetup");
        DesktopHome home;
        auto delegate = home.makeDelegate(noSystemBus());
        delegate->launch();
        ASSERT_TRUE(delegate->showServerSetup());

        // Chosen during setup: nothing registers before setup is left.
        delegate->setLaunchAtLogin(true);
        EXPECT_TRUE(delegate->autostartEntry().isRegistered()) << "the toggle itself registers";
        // Takes the entry away while the wish stays on. The sync that follows must leave it
        // missing because setup is open, and leaving setup must bring it back.
        ASSERT_TRUE(delegate->autostartEntry().unregisterEntry());
        delegate->syncLaunchAtLogin();
        EXPECT_FALSE(delegate->autostartEntry().isRegistered()) << "not before setup is done";

        QSignalSpy setupChanges(delegate.get(), &DesktopHost::setupCompletedChanged);
        finish ? delegate->finishSetup() : delegate->skipSetup();
        EXPECT_EQ(setupChanges.count(), 1);
        EXPECT_EQ(home.settings().setupCompleted(), std::optional<bool>(true));
        EXPECT_FALSE(delegate->showServerSetup());
        EXPECT_TRUE(delegate->autostartEntry().isRegistered());
        EXPECT_TRUE(waitForStatus(*delegate->connectionManager(), Status::advertising));

        delegate->setLaunchAtLogin(false);
        EXPECT_FALSE(delegate->autostartEntry().isRegistered());
        EXPECT_FALSE(home.settings().launchAtLogin());
        delegate->setKeepAwake(true);
        EXPECT_TRUE(home.settings().keepAwake());
        EXPECT_FALSE(delegate->keepAwakeActive()) << "no system bus here";
        EXPECT_TRUE(QTest::qWaitFor([&] { return !delegate->keepAwakeAvailable(); }, 5000));
        delegate->connectionManager()->stop();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("desktop-test-no-bus"));
}

// After a suspend the paired devices are read again and a running server is restarted, so
// phones find it on the network it woke up on.
TEST_F(LogindTest, WakeFromSleepReloadsDevicesAndRestartsARunningServer)
{
    for (const bool running : { true, false }) {
        SCOPED_TRACE(running ? "server running" : "server idle");
        DesktopHome home;
        // A completed setup makes launch() start the server, an open one leaves it idle, so this
        // flag picks the case.
        home.settings().setSetupCompleted(running);
        auto delegate = home.makeDelegate(logind.bus());
        ConnectionManager& manager = *delegate->connectionManager();
        delegate->launch();
        if (running) {
            ASSERT_TRUE(waitForStatus(manager, Status::advertising));
        }
        // The first load has to be over before the next phone is stored; otherwise it could turn
        // up without any reload.
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->pairingManager()->isDeviceListLoaded(); }, 10000));

        ASSERT_TRUE(home.store->storeClientCertificate(QStringLiteral("phone-while-asleep"),
                                                       test::testIdentity().generated.certificateDER));
        // Created after the server is up, so the changes counted belong to the wake-up alone.
        QSignalSpy statuses(&manager, &ConnectionManager::statusChanged);
        // logind sends PrepareForSleep with true before the suspend and with false after it.
        logind.emitPrepareForSleep(true);
        logind.emitPrepareForSleep(false);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return delegate->pairingManager()->pairedDeviceIDs().contains(QStringLiteral("phone-while-asleep"));
            },
            10000));
        if (running) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return statuses.count() >= 2; }, 10000));
            EXPECT_EQ(statuses.at(0).at(0).value<Status>(), Status::starting);
            EXPECT_EQ(statuses.at(1).at(0).value<Status>(), Status::advertising);
        } else {
            EXPECT_EQ(statuses.count(), 0);
            EXPECT_EQ(manager.status(), Status::idle);
        }
        manager.stop();
    }
}

} // namespace
