#include "InterfaceTest.h"

#include "gui/DashboardWindow.h"
#include "gui/InterfaceWidgets.h"
#include "gui/OverviewTab.h"
#include "gui/PairingWindow.h"
#include "gui/ServerSetupFlow.h"
#include "gui/SettingsTab.h"

#include <QCheckBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

using namespace Qt::StringLiterals;
using Step = tovan::ServerSetupFlow::Step;

namespace tovan::test {
namespace {

class ServerSetupFlowTest : public InterfaceTest {
protected:
    ServerSetupFlowTest()
    {
        appState.setShowServerSetup(true);
        window->setTrayAvailable(true);
    }

    ServerSetupFlow& flow() const { return *window->setupFlow(); }

    void press(const QString& text)
    {
        for (QPushButton* button : flow().buttons()) {
            if (button->text() == text) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString() << " on step "
                      << ServerSetupFlow::rawValue(flow().step()).toStdString();
    }

    void back() { flow().findChild<QToolButton*>(u"backButton"_s)->click(); }

    QStringList stepsViewed() const
    {
        QStringList steps;
        for (const auto& [event, properties] : events)
            if (event == u"server_setup_step_viewed"_s)
                steps.append(properties.value(u"step"_s).toString());
        return steps;
    }

    std::unique_ptr<DashboardWindow> window
        = std::make_unique<DashboardWindow>(connection, pairing, health, appState, analytics());
};

TEST_F(ServerSetupFlowTest, WalksForwardAndBackThroughTheFiveSteps)
{
    window->present();
    ASSERT_TRUE(window->isShowingSetup());
    QSignalSpy finished(window.get(), &DashboardWindow::setupFinished);

    struct Expected {
        Step step;
        QString title;
        bool back;
        QStringList buttons;
    };
    const auto check = [&](const Expected& expected) {
        SCOPED_TRACE(ServerSetupFlow::rawValue(expected.step).toStdString());
        EXPECT_EQ(flow().step(), expected.step);
        EXPECT_EQ(flow().title(), expected.title);
        EXPECT_EQ(flow().hasBackButton(), expected.back);
        QStringList buttons;
        for (QPushButton* button : flow().buttons())
            buttons.append(button->text());
        // The firewall tool's button is there only where one is installed.
        buttons.removeAll(u"Open Firewall settings"_s);
        EXPECT_EQ(buttons, expected.buttons);
    };
    check({ Step::welcome, u"Tovan lives in your system tray"_s, false, { u"Continue"_s, u"Skip for now"_s } });
    press(u"Continue"_s);
    check({ Step::network, u"Allow Tovan on your network"_s, true, { u"Start listening"_s } });
    back();
    check({ Step::welcome, u"Tovan lives in your system tray"_s, false, { u"Continue"_s, u"Skip for now"_s } });
    press(u"Continue"_s);
    EXPECT_EQ(connection.status(), ConnectionManager::Status::idle) << "nothing starts before the user asks";
    press(u"Start listening"_s);
    EXPECT_NE(connection.status(), ConnectionManager::Status::idle);
    check({ Step::availability, u"Stay available"_s, true, { u"Continue"_s } });
    press(u"Continue"_s);
    // No update feed: the step says how this copy is updated and has nothing to switch on.
    check({ Step::updates, u"Stay up to date"_s, true, { u"Continue"_s } });
    back();
    EXPECT_EQ(flow().step(), Step::availability);
    press(u"Continue"_s);
    press(u"Continue"_s);
    check({ Step::done, u"You’re all set"_s, false, { u"Open dashboard"_s } });
    EXPECT_EQ(finished.count(), 0);
    press(u"Open dashboard"_s);
    EXPECT_EQ(finished.count(), 1);

    EXPECT_TRUE(screens.contains(u"ServerSetup"_s));
    EXPECT_EQ(stepsViewed(),
              (QStringList { u"welcome"_s, u"network"_s, u"welcome"_s, u"network"_s, u"availability"_s, u"updates"_s,
                             u"availability"_s, u"updates"_s, u"done"_s }));
    EXPECT_TRUE(waitForStatus(ConnectionManager::Status::advertising));

    // The application records the setup as done; the same window then shows the dashboard.
    appState.setShowServerSetup(false);
    EXPECT_FALSE(window->isShowingSetup());
    EXPECT_EQ(window->currentTab(), static_cast<QWidget*>(window->overviewTab()));
}

TEST_F(ServerSetupFlowTest, SkippingOnTheFirstStepLeavesTheServerToTheApplication)
{
    window->present();
    QSignalSpy skipped(window.get(), &DashboardWindow::setupSkipped);
    press(u"Skip for now"_s);
    EXPECT_EQ(skipped.count(), 1);
    EXPECT_EQ(connection.status(), ConnectionManager::Status::idle);
}

TEST_F(ServerSetupFlowTest, ShowingTheFlowAgainStartsAtTheFirstStepAndPairingWaitsForTheDashboard)
{
    window->present();
    press(u"Continue"_s);
    appState.setShowServerSetup(false);
    appState.setShowServerSetup(true);
    EXPECT_EQ(flow().step(), Step::welcome);

    appState.setShowPairingModal(true);
    EXPECT_FALSE(window->pairingWindow()->isVisible()) << "the setup fills the window";
    appState.setShowServerSetup(false);
    EXPECT_TRUE(window->pairingWindow()->isVisible());
}

// The step offers update checks only where there is a feed to check; elsewhere it says how
// this copy gets new versions.
TEST_F(ServerSetupFlowTest, UpdatesStepOffersOnlyWhatWorksHere)
{
    struct Case {
        const char* name;
        bool feed;
        InstalledFrom from;
        QString text;
        QString button;
    };
    const Case cases[] = {
        { "a feed", true, InstalledFrom::package,
          u"Tovan can check updates.example.org for updates in the background. You’ll be prompted before anything "
          u"is installed."_s,
          u"Enable update checks"_s },
        { "the package manager", false, InstalledFrom::package,
          u"Tovan is updated with the rest of this computer’s software: by its software updates, or by sudo apt "
          u"upgrade."_s,
          u"Continue"_s },
        { "a source build", false, InstalledFrom::source,
          u"This copy of Tovan was built from source. To update it, run git pull in its folder and build it again."_s,
          u"Continue"_s },
    };
    window->present();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window->setUpdates(c.feed, u"updates.example.org"_s, c.from);
        flow().restart();
        for (const QString& next : { u"Continue"_s, u"Start listening"_s, u"Continue"_s })
            press(next);
        ASSERT_EQ(flow().step(), Step::updates);
        EXPECT_EQ(flow().text(), c.text);
        ASSERT_EQ(flow().buttons().size(), 1);
        EXPECT_EQ(flow().buttons().front()->text(), c.button);
        EXPECT_TRUE(flow().findChildren<QCheckBox*>().size() == 2) << "the two availability switches only";
        press(c.button);
        EXPECT_EQ(flow().step(), Step::done);
    }
}

// A setting the system cannot honour says so instead of offering a switch that does nothing.
TEST_F(ServerSetupFlowTest, KeepAwakeSaysWhenTheSystemCannotHoldTheComputerAwake)
{
    window->present();
    press(u"Continue"_s);
    press(u"Start listening"_s);
    QSignalSpy keepAwake(window.get(), &DashboardWindow::keepAwakeToggled);
    const auto rows = flow().findChildren<SettingsRow*>();
    ASSERT_EQ(rows.size(), 2);
    SettingsRow* setupRow = rows.at(1);
    SettingsRow* settingsRow = window->settingsTab()->keepAwakeRow();
    setupRow->toggle()->click();
    ASSERT_EQ(keepAwake.count(), 1);
    EXPECT_TRUE(keepAwake.front().front().toBool());

    window->setKeepAwakeAvailable(false);
    for (SettingsRow* row : { setupRow, settingsRow }) {
        EXPECT_TRUE(row->subtitle().contains(u"logind"_s)) << row->subtitle().toStdString();
        EXPECT_TRUE(row->toggle()->isEnabled()) << "on: it can still be turned off";
    }
    setupRow->toggle()->click();
    for (SettingsRow* row : { setupRow, settingsRow }) {
        EXPECT_FALSE(row->isOn());
        EXPECT_FALSE(row->toggle()->isEnabled()) << "off: not offered again";
    }
    window->setKeepAwakeAvailable(true);
    EXPECT_TRUE(settingsRow->toggle()->isEnabled());
    EXPECT_EQ(settingsRow->subtitle(), u"Prevent the computer from sleeping while Tovan is running"_s);
}

// Where the desktop has no tray, the flow does not send the user looking for one.
TEST_F(ServerSetupFlowTest, TrayWordingOnlyWhereTheDesktopHasATray)
{
    struct Case {
        bool tray;
        QString welcomeTitle;
        QString doneText;
    };
    const Case cases[] = {
        { true, u"Tovan lives in your system tray"_s,
          u"Tovan is running from the system tray. Open the dashboard anytime to pair your phone or check status."_s },
        { false, u"Tovan lives in its dashboard window"_s,
          u"Tovan is running in its dashboard window. Keep it open or minimised, and use it anytime to pair your "
          u"phone or check status."_s },
    };
    window->present();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tray ? "tray" : "no tray");
        window->setTrayAvailable(c.tray);
        flow().restart();
        EXPECT_EQ(flow().title(), c.welcomeTitle);
        EXPECT_EQ(flow().title().contains(u"tray"_s), c.tray);
        for (const QString& next : { u"Continue"_s, u"Start listening"_s, u"Continue"_s, u"Continue"_s })
            press(next);
        ASSERT_EQ(flow().step(), Step::done);
        EXPECT_EQ(flow().text(), c.doneText);
        EXPECT_EQ(flow().text().contains(u"tray"_s), c.tray);
    }
}

TEST_F(ServerSetupFlowTest, EnterTakesTheStepsMainActionAndEscapeGoesBack)
{
    window->present();
    // Keys go where the keyboard focus is, and travel up from there.
    const auto key = [&](Qt::Key k) {
        QWidget* focused = window->focusWidget();
        ASSERT_TRUE(focused);
        QTest::keyClick(focused, k);
    };
    EXPECT_EQ(window->focusWidget(), flow().buttons().front()) << "focus starts on the step's main button";
    key(Qt::Key_Return);
    EXPECT_EQ(flow().step(), Step::network);
    EXPECT_EQ(window->focusWidget(), flow().buttons().front()) << "and moves with the step";
    key(Qt::Key_Escape);
    EXPECT_EQ(flow().step(), Step::welcome);
    key(Qt::Key_Escape);
    EXPECT_EQ(flow().step(), Step::welcome) << "no way back from the first step";

    // Enter on another of the step's buttons presses that one, not the main action.
    QSignalSpy skipped(window.get(), &DashboardWindow::setupSkipped);
    flow().buttons().at(1)->setFocus();
    key(Qt::Key_Return);
    EXPECT_EQ(skipped.count(), 1);
    EXPECT_EQ(flow().step(), Step::welcome);

    // The buttons keep their natural width in the step's button box.
    for (QPushButton* button : flow().buttons())
        EXPECT_LE(button->width(), button->sizeHint().width() * 2) << button->text().toStdString();
}

} // namespace
} // namespace tovan::test
