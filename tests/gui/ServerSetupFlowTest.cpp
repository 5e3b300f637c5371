#include "InterfaceTest.h"

#include "gui/DashboardWindow.h"
#include "gui/OverviewTab.h"
#include "gui/PairingWindow.h"
#include "gui/ServerSetupFlow.h"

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
    check({ Step::updates, u"Stay up to date"_s, true, { u"Enable update checks"_s } });
    back();
    EXPECT_EQ(flow().step(), Step::availability);
    press(u"Continue"_s);
    press(u"Enable update checks"_s);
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

TEST_F(ServerSetupFlowTest, UpdatesStepNamesTheUpdateSiteAndSwitchesReachTheApplication)
{
    window->setUpdateSiteHost(u"updates.example.org"_s);
    window->present();
    press(u"Continue"_s);
    press(u"Start listening"_s);
    press(u"Continue"_s);
    EXPECT_EQ(flow().text(),
              u"Tovan can check updates.example.org for updates in the background. You’ll be prompted before anything "
              u"is installed."_s);

    QSignalSpy keepAwake(window.get(), &DashboardWindow::keepAwakeToggled);
    back();
    const auto rows = flow().findChildren<QCheckBox*>();
    ASSERT_EQ(rows.size(), 2);
    rows.at(1)->click();
    ASSERT_EQ(keepAwake.count(), 1);
    EXPECT_TRUE(keepAwake.front().front().toBool());
}

} // namespace
} // namespace tovan::test
