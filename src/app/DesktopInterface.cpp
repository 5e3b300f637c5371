#include "DesktopInterface.h"

#include "AppDelegate.h"
#include "gui/AppState.h"
#include "gui/DashboardWindow.h"
#include "gui/InterfaceAnalytics.h"
#include "gui/TrayMenu.h"
#include "platform/Analytics.h"
#include "platform/UpdateChecker.h"

#include <QMessageBox>

namespace tovan {

namespace {

InterfaceAnalytics analyticsLog()
{
    return {
        .event =
            [](const QString& event, const QVariantMap& properties) {
                AnalyticsProperties values;
                for (auto it = properties.cbegin(); it != properties.cend(); ++it)
                    values.emplace_back(it.key(), it.value().toString());
                trackAnalyticsEvent(event, values);
            },
        .screen = [](const QString& screen) { trackAnalyticsScreen(screen); },
    };
}

} // namespace

DesktopInterface::DesktopInterface(AppDelegate& delegate)
    : QObject(&delegate)
    , m_delegate(delegate)
    , m_state(new AppState(this))
    , m_tray(new TrayMenu(*delegate.connectionManager(), *delegate.pairingManager(), *m_state, this))
    , m_dashboard(std::make_unique<DashboardWindow>(*delegate.connectionManager(), *delegate.pairingManager(),
                                                    *delegate.healthState(), *m_state, analyticsLog()))
{
    DashboardWindow* dashboard = m_dashboard.get();
    dashboard->setTrayAvailable(m_tray->isTrayAvailable());
    dashboard->setUpdateSiteHost(delegate.updateChecker()->feedURL().host());

    // What the delegate holds, shown.
    m_state->setShowServerSetup(delegate.showServerSetup());
    connect(&delegate, &AppDelegate::showServerSetupChanged, this,
            [this] { m_state->setShowServerSetup(m_delegate.showServerSetup()); });
    dashboard->setKeepAwake(delegate.keepAwake());
    dashboard->setLaunchAtLogin(delegate.launchAtLogin());
    connect(&delegate, &AppDelegate::keepAwakeChanged, dashboard, &DashboardWindow::setKeepAwake);
    connect(&delegate, &AppDelegate::launchAtLoginChanged, dashboard, &DashboardWindow::setLaunchAtLogin);

    // What the delegate asks for.
    connect(&delegate, &AppDelegate::showSetupRequested, dashboard, [this, dashboard] {
        m_state->setShowServerSetup(true);
        dashboard->present();
    });
    connect(&delegate, &AppDelegate::showDashboardRequested, dashboard, &DashboardWindow::present);
    connect(&delegate, &AppDelegate::showPairingWindowRequested, dashboard, [this, dashboard] {
        dashboard->present();
        m_state->setShowPairingModal(true);
    });

    // What the user does.
    connect(dashboard, &DashboardWindow::keepAwakeToggled, &delegate, &AppDelegate::setKeepAwake);
    connect(dashboard, &DashboardWindow::launchAtLoginToggled, &delegate, &AppDelegate::setLaunchAtLogin);
    connect(dashboard, &DashboardWindow::setupFinished, &delegate, &AppDelegate::finishSetup);
    connect(dashboard, &DashboardWindow::setupSkipped, &delegate, &AppDelegate::skipSetup);
    connect(dashboard, &DashboardWindow::quitRequested, &delegate, &AppDelegate::quit);
    connect(m_tray, &TrayMenu::quitRequested, &delegate, &AppDelegate::quit);
    connect(m_tray, &TrayMenu::dashboardRequested, dashboard, &DashboardWindow::present);
    connect(m_tray, &TrayMenu::checkForUpdatesRequested, delegate.updateChecker(), &UpdateChecker::checkForUpdates);
    connect(delegate.updateChecker(), &UpdateChecker::checkFinished, this, &DesktopInterface::reportUpdateCheck);

    // Without a tray the window is the interface.
    if (!m_tray->isTrayAvailable())
        dashboard->present();
}

DesktopInterface::~DesktopInterface() = default;

void DesktopInterface::reportUpdateCheck(bool updateAvailable, const QString& errorMessage)
{
    const UpdateChecker* checker = m_delegate.updateChecker();
    QString text;
    if (!errorMessage.isEmpty())
        text = errorMessage;
    else if (updateAvailable)
        text = tr("Tovan %1 is available: %2")
                   .arg(checker->availableVersion(), checker->availableVersionURL().toDisplayString());
    else
        text = tr("Tovan is up to date.");
    // Not modal: the event loop, and every phone, goes on while it is shown.
    auto* box
        = new QMessageBox(QMessageBox::Information, tr("Check for Updates"), text, QMessageBox::Ok, m_dashboard.get());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tovan
