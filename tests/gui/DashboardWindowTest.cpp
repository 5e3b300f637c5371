/*
 * Drives the dashboard window and the tray menu as a user would, through menu entries, clicks and
 * message boxes, and checks both what they show and what reaches the objects behind them. Window
 * and tray share the connection, pairing and app state of InterfaceTest, so a change made through
 * one is expected to show in the other. Message boxes do not block: a test opens one, waits for
 * it, then presses a button. Server starts, relay registration and updates finish later and are
 * awaited with the event loop running, while other effects are checked straight after the call.
 */
#include "InterfaceTest.h"

#include "support/FakeRelay.h"

#include "gui/DashboardWindow.h"
#include "gui/HealthTab.h"
#include "gui/InterfaceWidgets.h"
#include "gui/OverviewTab.h"
#include "gui/PairingWindow.h"
#include "gui/SettingsTab.h"
#include "gui/TrayMenu.h"

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QToolButton>

using namespace Qt::StringLiterals;
using Tab = tovan::AppState::SidebarTab;
using DeviceListState = tovan::OverviewTab::DeviceListState;

namespace tovan::test {

// Stands in for the desktop's file opener.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public Q_SLOTS:
    // Must stay a slot, because QDesktopServices calls it by its name, "open", through the
    // meta-object system.
    void open(const QUrl& url) { urls << url; }
};

namespace {

// Joins the tray to the window, so that a menu entry can open the dashboard in these tests. The
// window starts out hidden; a test that needs it on screen calls present() or triggers an entry.
class DashboardWindowTest : public InterfaceTest {
protected:
    DashboardWindowTest()
    {
        // With a tray, closing hides the window without a question. The test for desktops without
        // one switches this off again.
        window->setTrayAvailable(true);
        QObject::connect(&tray, &TrayMenu::dashboardRequested, window.get(), &DashboardWindow::present);
    }

    OverviewTab& overview() const { return *window->overviewTab(); }
    HealthTab& healthTab() const { return *window->healthTab(); }

    // Built from members of the base class, which exist before it and outlive it. That matters for
    // analytics(), whose callbacks write into the fixture's lists.
    std::unique_ptr<DashboardWindow> window
        = std::make_unique<DashboardWindow>(connection, pairing, health, appState, analytics());
    TrayMenu tray { connection, pairing, appState };
};

// Checks the menu's layout first, then the status line through a normal start and stop, and last
// through a start that fails.
TEST_F(DashboardWindowTest, TrayMenuNamesTheServerStatusAndItsEntriesInOrder)
{
    QStringList texts;
    // Separators are written as dashes so that the comparison covers the grouping as well as the
    // order.
    for (QAction* action : tray.menu()->actions())
        texts.append(action->isSeparator() ? u"—"_s : action->text());
    EXPECT_EQ(texts,
              (QStringList { u"Tovan is stopped"_s, u"—"_s, u"Dashboard"_s, u"Pair Mobile App"_s, u"—"_s, u"Settings"_s,
                             u"Check for Updates…"_s, u"Quit"_s }));
    EXPECT_FALSE(tray.statusAction()->isEnabled());

    // Reads the entry during each statusChanged, not afterwards, so the short "starting" state is
    // caught and a text that lags behind its signal would show.
    QStringList seen;
    QObject::connect(&connection, &ConnectionManager::statusChanged, &tray,
                     [&] { seen.append(tray.statusAction()->text()); });
    ASSERT_TRUE(startServer());
    EXPECT_EQ(seen, (QStringList { u"Tovan is starting…"_s, u"Tovan is running"_s }));
    // The text is read with no wait in between: stop() has to take effect before it returns.
    connection.stop();
    EXPECT_EQ(tray.statusAction()->text(), u"Tovan is stopped"_s);

    // An identity that cannot be parsed makes the start fail. It gets its own store, manager and
    // tray, so the fixture's server is not involved.
    test::TestTrustStore broken;
    ASSERT_TRUE(broken.store->storeServerIdentity({ "not a certificate", "not a key" }));
    ConnectionManager::Options options;
    options.port = 0;
    ConnectionManager failing(broken.store, nullptr, options);
    TrayMenu failingTray(failing, pairing, appState);
    failing.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failing.status() == ConnectionManager::Status::error; }, 10000));
    // A failure reads "has stopped", unlike the "is stopped" of a server that was stopped on
    // purpose.
    EXPECT_EQ(failingTray.statusAction()->text(), u"Tovan has stopped"_s);
}

// The window is closed before each further entry, so finding it visible again, or its pairing
// window, is the work of that entry and not left over from the last.
TEST_F(DashboardWindowTest, MenuEntriesOpenTheDashboardOnTheirTab)
{
    ASSERT_FALSE(window->isVisible());
    tray.action(u"Settings"_s)->trigger();
    ASSERT_TRUE(window->isVisible());
    EXPECT_EQ(window->currentTab(), window->settingsTab());
    // The values of the tab enum double as positions in the tab bar, so reordering one without the
    // other breaks this.
    EXPECT_EQ(window->tabBar()->currentIndex(), int(Tab::settings));
    EXPECT_TRUE(screens.contains(u"Dashboard_settings"_s));

    window->close();
    ASSERT_FALSE(window->isVisible()) << "with a tray, closing only hides the window";
    // Settings was the last tab shown, yet this entry must lead to the overview and must not open
    // the pairing window.
    tray.action(u"Dashboard"_s)->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->currentTab(), window->overviewTab());
    EXPECT_FALSE(window->pairingWindow()->isVisible());

    window->close();
    tray.action(u"Pair Mobile App"_s)->trigger();
    EXPECT_EQ(window->currentTab(), window->overviewTab());
    EXPECT_TRUE(window->pairingWindow()->isVisible());
    // The shared app state has to agree with the window that is on screen.
    EXPECT_TRUE(appState.showPairingModal());
}

// Switches tabs by the tab bar and by a tile, and checks the app state, the visible page and the
// recorded screens.
TEST_F(DashboardWindowTest, TabsShowTheirNamesAndTabsAndOverviewTilesSwitchTabs)
{
    window->present();
    QTabBar& tabs = *window->tabBar();
    ASSERT_EQ(tabs.count(), 3);
    for (const auto& [tab, name] : { std::pair { Tab::overview, u"Overview"_s }, std::pair { Tab::health, u"Health"_s },
                                     std::pair { Tab::settings, u"Settings"_s } }) {
        EXPECT_EQ(tabs.tabText(int(tab)), name);
        EXPECT_FALSE(tabs.tabIcon(int(tab)).isNull()) << name.toStdString();
    }
    // Sends a real mouse click to the middle of the tab, so the tab bar's own handling is tested
    // too. The bar must be laid out by then, hence present() first.
    const auto clickTab
        = [&](Tab tab) { QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(int(tab)).center()); };
    clickTab(Tab::health);
    EXPECT_EQ(appState.selectedTab(), Tab::health);
    EXPECT_EQ(window->currentTab(), window->healthTab());
    clickTab(Tab::overview);
    EXPECT_EQ(window->currentTab(), window->overviewTab());
    overview().findChild<QPushButton*>(u"networkTile"_s)->click();
    EXPECT_EQ(window->currentTab(), window->healthTab());
    // Four pairs, from opening the window, the two tab clicks and the tile. Opening records
    // "Overview" before "Dashboard_overview"; each later switch records the "Dashboard_" name
    // first, as in "Dashboard_health", "Health".
    EXPECT_EQ(screens,
              (QStringList { u"Overview"_s, u"Dashboard_overview"_s, u"Dashboard_health"_s, u"Health"_s,
                             u"Dashboard_overview"_s, u"Overview"_s, u"Dashboard_health"_s, u"Health"_s }));
}

// The digits are looked at inside a quitRequested handler. A look after the trigger would not show
// whether the code was cleared before the signal or after it.
TEST_F(DashboardWindowTest, QuitClearsTheCodeOnDisplayFirst)
{
    ASSERT_TRUE(startServer());
    tray.action(u"Pair Mobile App"_s)->trigger();
    // Makes sure a code is on display at all; without one the check at quit would pass for
    // nothing.
    ASSERT_EQ(pairing.currentCodeDigits().size(), 6);
    bool codeGoneAtQuit = false;
    QObject::connect(&tray, &TrayMenu::quitRequested, &tray,
                     [&] { codeGoneAtQuit = pairing.currentCodeDigits().isEmpty(); });
    QSignalSpy quit(&tray, &TrayMenu::quitRequested);
    tray.action(u"Quit"_s)->trigger();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_TRUE(codeGoneAtQuit);
}

// Goes through the question twice, once for each answer. The spy counts over the whole test: still
// 0 after Keep Running, 1 after Quit.
TEST_F(DashboardWindowTest, WithoutATrayClosingAsksAndQuitsOnlyWhenConfirmed)
{
    window->setTrayAvailable(false);
    window->present();
    QSignalSpy quit(window.get(), &DashboardWindow::quitRequested);
    window->close();
    // close() returns while the question is still open, so the box has to be waited for.
    QMessageBox* ask = waitForMessageBox(window.get(), u"quitConfirmation"_s);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->text(), u"Quit Tovan?"_s);
    press(ask, u"Keep Running"_s);
    EXPECT_EQ(quit.count(), 0);
    EXPECT_TRUE(window->isVisible()) << "kept running, not closed";
    EXPECT_FALSE(window->isMinimized()) << "minimised, a desktop without a taskbar could not reach it";

    window->present();
    window->close();
    // The second close asks anew, so the box is looked up again instead of reusing the earlier
    // pointer.
    ask = waitForMessageBox(window.get(), u"quitConfirmation"_s);
    ASSERT_TRUE(ask);
    press(ask, u"Quit"_s);
    EXPECT_EQ(quit.count(), 1);
}

// Follows the list from not loaded, through empty, to one and two devices, and then a connection.
TEST_F(DashboardWindowTest, DeviceSectionFollowsTheLoadedList)
{
    window->present();
    // The count reads "0 devices" both before loading and for an empty list, so only the state
    // tells the two apart.
    EXPECT_EQ(overview().deviceListState(), DeviceListState::loading);
    EXPECT_EQ(overview().deviceCountText(), u"0 devices"_s);

    pairing.loadPairedDevices();
    EXPECT_EQ(overview().deviceListState(), DeviceListState::empty);
    EXPECT_EQ(overview().deviceCountText(), u"0 devices"_s);

    // storePairing writes to the trust store alone; the section changes once the pairing manager
    // loads the list again.
    storePairing(u"PHONE-A"_s);
    pairing.loadPairedDevices();
    EXPECT_EQ(overview().deviceCountText(), u"1 device"_s);
    ASSERT_EQ(overview().deviceRows().size(), 1);
    EXPECT_EQ(overview().deviceRows().front()->statusText(), u"Disconnected"_s);

    storePairing(u"PHONE-B"_s);
    pairing.loadPairedDevices();
    EXPECT_EQ(overview().deviceCountText(), u"2 devices"_s);
    ASSERT_TRUE(startServer());
    // The phone connects without naming a device, so this one connection is expected to turn both
    // rows to Connected. It is kept in a variable so that the client lives through the checks.
    auto phone = connectPhone();
    ASSERT_TRUE(QTest::qWaitFor([&] { return connection.connectedCount() == 1; }, 10000));
    for (PairedDeviceRow* row : overview().deviceRows())
        EXPECT_EQ(row->statusText(), u"Connected"_s) << row->deviceID().toStdString();
}

// Cancel must leave both pairings alone. Unpair must remove one from the manager and the store,
// and restart the server so that connections already open do not outlast the pairing.
TEST_F(DashboardWindowTest, UnpairingAsksFirstThenForgetsTheDeviceAndRestartsTheServer)
{
    storePairing(u"PHONE-A"_s);
    storePairing(u"PHONE-B"_s);
    pairing.loadPairedDevices();
    ASSERT_TRUE(startServer());
    window->present();
    ASSERT_EQ(overview().deviceRows().size(), 2);
    PairedDeviceRow* row = overview().deviceRows().front();
    ASSERT_EQ(row->deviceID(), u"PHONE-A"_s);

    row->findChild<QToolButton*>(u"unpairButton"_s)->click();
    QMessageBox* ask = waitForMessageBox(row, u"unpairConfirmation"_s);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->text(), u"Unpair Device"_s);
    EXPECT_EQ(ask->informativeText(), u"This device will need to be paired again to reconnect."_s);
    press(ask, u"Cancel"_s);
    EXPECT_EQ(pairing.pairedDeviceIDs(), (QStringList { u"PHONE-A"_s, u"PHONE-B"_s }));

    // Connected before the second question, so that there is an open connection for the restart to
    // end.
    auto phone = connectPhone();
    row->findChild<QToolButton*>(u"unpairButton"_s)->click();
    ask = waitForMessageBox(row, u"unpairConfirmation"_s);
    ASSERT_TRUE(ask);
    press(ask, u"Unpair"_s);
    // The row's device is gone from here on, so the checks use the manager, the store and the
    // overview, and no longer the row pointer.
    EXPECT_EQ(pairing.pairedDeviceIDs(), QStringList { u"PHONE-B"_s });
    EXPECT_EQ(*trust.store->pairedDeviceIDs(), QStringList { u"PHONE-B"_s });
    EXPECT_EQ(overview().deviceCountText(), u"1 device"_s);
    EXPECT_TRUE(phone->waitForDisconnected()) << "open connections end with the restart";
    // The server has to come back by itself; the test does not call start again.
    EXPECT_TRUE(waitForStatus(ConnectionManager::Status::advertising));
}

// Choosing the tab before present() opens the window straight on the health view. The counts are
// then set while it is showing, and the tiles must follow without a new visit. The word stays
// "Sessions" for one, unlike "1 device" on the overview.
TEST_F(DashboardWindowTest, HealthTilesFollowTheCounts)
{
    appState.setSelectedTab(Tab::health);
    window->present();
    EXPECT_EQ(healthTab().agentTileValue(), u"0 Sessions"_s);
    health.setAgentSessionCount(1);
    health.setTerminalSessionCount(3);
    EXPECT_EQ(healthTab().agentTileValue(), u"1 Sessions"_s);
    EXPECT_EQ(healthTab().terminalTileValue(), u"3 Sessions"_s);
}

// Without a relay the tiles say so, rather than "Disconnected" while phones at home connect.
TEST_F(DashboardWindowTest, RelayTilesSayWhetherARelayIsSetUpAndRegistered)
{
    // Reads the tile of the overview and the one of the health tab together, so that each state is
    // checked in both places.
    const auto relayValues = [](DashboardWindow& dashboard) {
        return QStringList { dashboard.overviewTab()->findChild<StatusTile*>(u"networkTile"_s)->value(),
                             dashboard.healthTab()->networkTileValue() };
    };
    window->present();
    EXPECT_EQ(relayValues(*window), (QStringList { u"Not configured"_s, u"Not configured"_s }));
    ASSERT_TRUE(startServer());
    EXPECT_EQ(relayValues(*window), (QStringList { u"Not configured"_s, u"Not configured"_s }))
        << "a server listening at home is no relay";

    // A second manager with a relay, beside the fixture's own that has none. It uses the same
    // trust store and pairing manager, and has to be joined to the pairing manager in both
    // directions, as handler and as relay client.
    FakeRelay relay;
    ConnectionManager::Options options;
    options.port = 0;
    options.relay = relay.configuration();
    ConnectionManager relayed(trust.store, nullptr, options);
    relayed.setPairingHandler(&pairing);
    pairing.setRelayClient(relayed.relayClient());
    storePairing(u"PHONE-AWAY"_s);
    // Gets empty analytics, so this second window adds nothing to the fixture's recorded screens.
    DashboardWindow dashboard(relayed, pairing, health, appState, {});
    dashboard.setTrayAvailable(true);
    dashboard.present();
    // A relay is set up but the manager has not started: that reads "Disconnected", no longer "Not
    // configured".
    EXPECT_EQ(relayValues(dashboard), (QStringList { u"Disconnected"_s, u"Disconnected"_s }));
    StatusTile* tile = dashboard.overviewTab()->findChild<StatusTile*>(u"networkTile"_s);
    EXPECT_EQ(tile->accessibleName(), u"Relay"_s);

    relayed.start();
    // Waits for the registration itself, as a running server alone does not make the tiles say
    // Connected.
    ASSERT_TRUE(QTest::qWaitFor([&] { return relayed.isRelayRegistered(); }, 10000));
    EXPECT_EQ(relayValues(dashboard), (QStringList { u"Connected"_s, u"Connected"_s }));
    EXPECT_EQ(tile->accessibleDescription(), u"Connected"_s);
    relayed.stop();
    EXPECT_EQ(relayValues(dashboard), (QStringList { u"Disconnected"_s, u"Disconnected"_s }));
}

// Takes the rows from no programs found, through the guide link and a newly installed claude, to
// an update that is first cancelled and then run.
TEST_F(DashboardWindowTest, BackendRowsSayWhatToDoAndRunAConfirmedUpdate)
{
    appState.setSelectedTab(Tab::health);
    window->present();
    AgentBackendRow& claude = *healthTab().claudeRow();
    AgentBackendRow& cursor = *healthTab().cursorRow();
    EXPECT_EQ(cursor.statusText(), u"Install Cursor CLI"_s);
    EXPECT_EQ(claude.statusText(), u"Install Claude Code CLI"_s);
    EXPECT_FALSE(claude.offersUpdate());
    EXPECT_FALSE(cursor.offersUpdate());
    // What to do links to the guide that says how, as the program finds it beside itself.
    for (AgentBackendRow* row : { &claude, &cursor }) {
        // The link must lead to a file that exists and names both programs, so moving the guide or
        // dropping either from it fails here.
        const QUrl guide = row->guideLink();
        ASSERT_TRUE(guide.isLocalFile()) << guide.toString().toStdString();
        QFile file(guide.toLocalFile());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << guide.toLocalFile().toStdString();
        const QByteArray text = file.readAll();
        EXPECT_TRUE(text.contains("npm install -g @anthropic-ai/claude-code"));
        EXPECT_TRUE(text.contains("cursor-agent"));
    }
    // Sends file links to the catcher instead of the desktop, so no viewer opens during the test.
    UrlCatcher opened;
    QDesktopServices::setUrlHandler(u"file"_s, &opened, "open");
    // The label has no name to look for, so it is known by the link in its rich text.
    QLabel* status = nullptr;
    for (QLabel* label : claude.findChildren<QLabel*>())
        if (label->text().contains(u"href"_s))
            status = label;
    ASSERT_TRUE(status);
    // Stands for a click on the link, without having to work out where in the text it is drawn.
    Q_EMIT status->linkActivated(claude.guideLink().toString());
    // The handler applies to the whole process, so it is taken off again before other tests run.
    QDesktopServices::unsetUrlHandler(u"file"_s);
    EXPECT_EQ(opened.urls, QList<QUrl> { claude.guideLink() });

    installClaude("if [ \"$1\" = update ]; then echo 'Updated to 2.0'; echo 'restart needed' >&2; exit 0; fi\n"
                  "echo 1.0\n");
    // The health view looks again each time it is shown.
    appState.setSelectedTab(Tab::overview);
    // Health is already the selected tab, so the test leaves it and returns to cause a new look.
    appState.setSelectedTab(Tab::health);
    EXPECT_EQ(claude.statusText(), u"Ready"_s);
    EXPECT_TRUE(claude.guideLink().isEmpty()) << "nothing to do: no link";
    ASSERT_TRUE(claude.offersUpdate());

    QPushButton* update = nullptr;
    for (QPushButton* button : claude.findChildren<QPushButton*>())
        if (button->text() == u"Update…"_s)
            update = button;
    ASSERT_TRUE(update);
    update->click();
    QMessageBox* ask = waitForMessageBox(&claude, u"updateConfirmation"_s);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->text(),
              u"Update Claude Code to the latest release? This runs claude update and may download software."_s);
    // Refusing the question must not start the program.
    press(ask, u"Cancel"_s);
    EXPECT_FALSE(health.updateInProgress(AgentBackendType::claude));

    update->click();
    ask = waitForMessageBox(&claude, u"updateConfirmation"_s);
    ASSERT_TRUE(ask);
    press(ask, u"Update"_s);
    // The update counts as running as soon as the button is pressed, before the event loop has had
    // a chance to finish it.
    EXPECT_TRUE(health.updateInProgress(AgentBackendType::claude));
    EXPECT_FALSE(claude.offersUpdate()) << "a spinner replaces the button while it runs";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !health.updateInProgress(AgentBackendType::claude); }, 20000));
    // Only the start is compared, because the script writes a second line to standard error. The
    // row must also show exactly what the health state holds.
    EXPECT_TRUE(claude.updateMessage().startsWith(u"Updated to 2.0"_s)) << claude.updateMessage().toStdString();
    EXPECT_EQ(claude.updateMessage(), health.updateMessage(AgentBackendType::claude));
    EXPECT_TRUE(claude.offersUpdate());
}

// Covers the hint under a row in two cases: a program that was not found, and one that is
// installed but logged out.
TEST_F(DashboardWindowTest, BackendRowsSayWhereTheHostLookedAndThatClaudeIsNotLoggedIn)
{
    appState.setSelectedTab(Tab::health);
    window->present();
    AgentBackendRow& claude = *healthTab().claudeRow();
    // The first two folders come from the PATH that agentHost() sets; others follow, among them
    // .local/bin in the test's home, where installClaude puts its script.
    EXPECT_TRUE(claude.hintText().startsWith(u"Looked in: /usr/bin, /bin, "_s)) << claude.hintText().toStdString();
    EXPECT_TRUE(claude.hintText().contains(home.filePath(u".local/bin"_s)));

    // With "auth" as first argument the script reports loggedIn false and exits with 1; otherwise
    // it prints 1.0. The program is thus found, but has no login.
    installClaude("[ \"$1\" = auth ] && { echo '{\"loggedIn\": false}'; exit 1; }\necho 1.0\n");
    appState.setSelectedTab(Tab::overview);
    appState.setSelectedTab(Tab::health);
    // Waited for, unlike "Ready" in the test above, as the answer about the login may come after
    // the view is shown.
    ASSERT_TRUE(QTest::qWaitFor([&] { return claude.statusText() == u"Not logged in"_s; }, 10000));
    EXPECT_EQ(claude.hintText(), u"Run “claude auth login” in a terminal, then open this view again."_s);
    // A missing login does not take the update away.
    EXPECT_TRUE(claude.offersUpdate());
}

// Setting a switch from the program must move it without a signal; otherwise showing a stored
// setting would look like a choice of the user.
TEST_F(DashboardWindowTest, SwitchesShowTheSettingsAndReportOnlyTheUsersChanges)
{
    QSignalSpy keepAwake(window.get(), &DashboardWindow::keepAwakeToggled);
    QSignalSpy launchAtLogin(window.get(), &DashboardWindow::launchAtLoginToggled);
    window->setKeepAwake(true);
    EXPECT_TRUE(window->settingsTab()->keepAwakeRow()->isOn());
    EXPECT_EQ(keepAwake.count(), 0);

    window->settingsTab()->launchAtLoginRow()->toggle()->click();
    ASSERT_EQ(launchAtLogin.count(), 1);
    EXPECT_EQ(launchAtLogin.front().front().toBool(), true);
    // The program had switched this one on, so the click turns it off and reports false, while
    // launch at login went from off to true. The count of 1 also shows that setKeepAwake added
    // nothing.
    window->settingsTab()->keepAwakeRow()->toggle()->click();
    ASSERT_EQ(keepAwake.count(), 1);
    EXPECT_EQ(keepAwake.front().front().toBool(), false);
}

} // namespace
} // namespace tovan::test

#include "DashboardWindowTest.moc"
