#include "server/ConnectionManager.h"
#include "host/PhoneServices.h"
#include "platform/Settings.h"
#include "server/DnsSdAdvertiser.h"
#include "server/WebSocketServer.h"
#include "support/LogCapture.h"
#include "support/TestStores.h"
#include "terminal/PTYManager.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;
using namespace tovan;
using Status = ConnectionManager::Status;

namespace {

PhoneServices::Options phoneServiceOptions()
{
    PhoneServices::Options options;
    options.agentHost = AgentHostEnvironment {};
    return options;
}

class ConnectionManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<ConnectionManager> makeManager(ConnectionManager::ServerFactory factory = {})
    {
        ConnectionManager::Options options;
        options.port = 0;
        options.attachServices = [this](WebSocketServer& server) { services.attach(server); };
        return std::make_unique<ConnectionManager>(trust.store, &advertiser, options, std::move(factory));
    }

    static bool waitForStatus(ConnectionManager& manager, Status status)
    {
        return QTest::qWaitFor([&] { return manager.status() == status; }, 10000);
    }

    test::TestTrustStore trust;
    Settings settings { trust.folder.filePath(QStringLiteral("settings.ini")) };
    // Sessions live here, not in a server, so they survive restarts.
    PhoneServices services { phoneServiceOptions() };
    // Nothing answers on this bus: the server runs whether or not it is published.
    DnsSdAdvertiser advertiser { QStringLiteral("_tovan._tcp"),
                                 QStringLiteral("Test Host"),
                                 QStringLiteral("local."),
                                 settings,
                                 { QStringLiteral("unix:path=/nonexistent/tovan-test-bus"), {} } };
};

TEST_F(ConnectionManagerTest, StartsFromIdleAndErrorAndIgnoresStartWhileRunning)
{
    int failuresLeft = 1;
    auto manager
        = makeManager([&](const LoadedServerIdentity& identity, PairingHandler*, ConnectionManager::ServerReady ready) {
              if (failuresLeft-- > 0) {
                  ready(Error { QStringLiteral("Address already in use") });
                  return;
              }
              auto server = std::make_unique<WebSocketServer>(identity.identity, identity.certificateDER);
              if (auto started = server->start(0); !started)
                  ready(Error { started.error() });
              else
                  ready(std::move(server));
          });
    test::LogCapture logs;
    manager->start();
    EXPECT_EQ(manager->status(), Status::starting);
    ASSERT_TRUE(waitForStatus(*manager, Status::error));
    EXPECT_EQ(manager->errorMessage(), QStringLiteral("Address already in use"));
    EXPECT_TRUE(logs.contains("Connection", "Server start failed: Address already in use"));

    manager->start();
    ASSERT_TRUE(waitForStatus(*manager, Status::advertising));
    EXPECT_FALSE(manager->errorMessage());
    ASSERT_TRUE(manager->port());
    WebSocketServer* first = manager->server();
    manager->start();
    EXPECT_EQ(manager->status(), Status::advertising);
    EXPECT_EQ(manager->server(), first);
    EXPECT_TRUE(advertiser.isAdvertising());
    EXPECT_EQ(advertiser.port(), manager->port());
    manager->stop();
    EXPECT_FALSE(advertiser.isAdvertising());
}

TEST_F(ConnectionManagerTest, IdentityIsCreatedOnceAndKeptAcrossRestartsOfTheHost)
{
    QByteArray firstCertificate;
    for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE(launch);
        trust.reopen();
        auto manager = makeManager();
        manager->start();
        ASSERT_TRUE(waitForStatus(*manager, Status::advertising));
        const QByteArray certificate = manager->server()->serverCertificateDER();
        if (launch == 0)
            firstCertificate = certificate;
        EXPECT_EQ(certificate, firstCertificate);
        manager->stop();
    }
}

TEST_F(ConnectionManagerTest, AStoredIdentityThatCannotBeUsedFailsTheStartAndIsNeverReplaced)
{
    const StoredServerIdentity broken { "not a certificate", "not a key" };
    ASSERT_TRUE(trust.store->storeServerIdentity(broken));
    auto manager = makeManager();
    manager->start();
    ASSERT_TRUE(waitForStatus(*manager, Status::error));
    EXPECT_TRUE(manager->errorMessage()->contains(trust.store->path())) << manager->errorMessage()->toStdString();
    const auto kept = trust.store->serverIdentity();
    ASSERT_TRUE(kept && kept->has_value());
    EXPECT_EQ((*kept)->certificateDER, broken.certificateDER);
}

TEST_F(ConnectionManagerTest, StopDuringIdentityLoadingDiscardsTheResult)
{
    auto manager = makeManager();
    test::LogCapture logs;
    manager->start();
    manager->stop();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return logs.contains("Connection", "start() cancelled before identity loaded — discarding"); }, 10000));
    EXPECT_EQ(manager->status(), Status::idle);
    EXPECT_EQ(manager->server(), nullptr);
}

TEST_F(ConnectionManagerTest, StopAfterTheFactoryTearsTheNewServerDown)
{
    ConnectionManager::ServerReady pending;
    std::optional<LoadedServerIdentity> identity;
    auto manager
        = makeManager([&](const LoadedServerIdentity& id, PairingHandler*, ConnectionManager::ServerReady ready) {
              identity = id;
              pending = std::move(ready);
          });
    test::LogCapture logs;
    manager->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(pending); }, 10000));
    manager->stop();

    auto server = std::make_unique<WebSocketServer>(identity->identity, identity->certificateDER);
    ASSERT_TRUE(server->start(0));
    QPointer<WebSocketServer> late = server.get();
    pending(std::move(server));
    EXPECT_TRUE(logs.contains("Connection", "start() cancelled after factory — tearing down ephemeral server"));
    EXPECT_EQ(manager->status(), Status::idle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return late.isNull(); }, 5000));
}

TEST_F(ConnectionManagerTest, ListenerDeathRestartsOnceWithSameIdentityPortAndSessions)
{
    auto manager = makeManager();
    manager->start();
    ASSERT_TRUE(waitForStatus(*manager, Status::advertising));
    const auto port = manager->port();
    const QByteArray certificate = manager->server()->serverCertificateDER();
    std::optional<Result<void>> created;
    services.ptyManager().createSession(QStringLiteral("kept"), std::nullopt, nullptr, QString(), {},
                                        [&created](Result<void> outcome) { created = std::move(outcome); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return created.has_value(); }, 20000));
    ASSERT_TRUE(*created);

    test::LogCapture logs;
    QSignalSpy statuses(manager.get(), &ConnectionManager::statusChanged);
    // What the listener reports when it dies after startup.
    Q_EMIT manager->server()->isListeningChanged(false);
    ASSERT_TRUE(waitForStatus(*manager, Status::advertising));
    EXPECT_EQ(statuses.count(), 2); // starting, advertising
    EXPECT_TRUE(logs.contains("Connection", "TLS listener stopped unexpectedly — restarting"));
    EXPECT_TRUE(logs.contains("Connection", QStringLiteral("TovanServer restarted on port %1").arg(*port)));
    EXPECT_EQ(manager->port(), port);
    EXPECT_EQ(manager->server()->serverCertificateDER(), certificate);
    EXPECT_TRUE(manager->server()->isListening());
    EXPECT_TRUE(services.ptyManager().hasSession(QStringLiteral("kept")));
    services.ptyManager().closeSession(QStringLiteral("kept"));
}

} // namespace
