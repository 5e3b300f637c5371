#pragma once

#include "agents/AgentBackends.h"
#include "agents/HealthState.h"
#include "gui/AppState.h"
#include "gui/InterfaceAnalytics.h"
#include "pairing/PairingManager.h"
#include "platform/Settings.h"
#include "server/ConnectionManager.h"
#include "server/DnsSdAdvertiser.h"
#include "support/QtPrinters.h"
#include "support/TestPhoneClient.h"
#include "support/TestStores.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace tovan::test {

// The host's real core objects, as the application creates them, in a temporary home:
// the trust store, the pairing manager, a connection manager whose server listens on
// port 0, and the health state looking at agent programs under that home.
class InterfaceTest : public ::testing::Test {
protected:
    InterfaceTest();
    ~InterfaceTest() override;

    AgentHostEnvironment agentHost() const;
    // A shell script the health state finds as the `claude` program.
    void installClaude(const QByteArray& body);

    bool startServer();
    bool waitForStatus(ConnectionManager::Status status);
    // A phone connected to the running server.
    std::unique_ptr<TestPhoneClient> connectPhone();
    // Sends `code` as a phone would; true when the host accepted it.
    static bool tryCode(TestPhoneClient& phone, const QString& code, const QString& deviceID);
    // A whole pairing by a phone that read `code`.
    bool pairPhone(const QString& code, const QString& deviceID);
    void storePairing(const QString& deviceID);

    // Everything the windows recorded, in order.
    InterfaceAnalytics analytics();
    std::vector<std::pair<QString, QVariantMap>> events;
    QStringList screens;

    QTemporaryDir home;
    TestTrustStore trust;
    Settings settings;
    AgentBackends agentBackends;
    HealthState health;
    DnsSdAdvertiser advertiser;
    PairingManager pairing;
    ConnectionManager connection;
    AppState appState;
};

// The message box a window opened (they are window-modal, never blocking), once shown.
QMessageBox* waitForMessageBox(QWidget* window, const QString& objectName);
// Presses the box's button labelled `text`.
void press(QMessageBox* box, const QString& text);
// Every way `window` cuts off what it shows, as readable lines: a horizontal scroll bar,
// content wider than its view, a label or button reaching past a side or narrower than
// it needs. Empty when everything fits.
QStringList clippings(const QWidget& window);

} // namespace tovan::test
