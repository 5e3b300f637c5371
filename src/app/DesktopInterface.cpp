/*
 * Builds the tray menu and the dashboard and connects them to the desktop host in both directions.
 * Each value the host can change is first copied into the window and then followed through its
 * change signal, so the window is right from the start. User actions go to the host's slots, which
 * store the setting and signal back to the dashboard. The tray and the dashboard share one
 * AppState, which carries the setup and pairing display flags. Update checks bypass the host: the
 * tray calls the checker, and its outcome ends in a message box.
 */
#include "DesktopInterface.h"

#include "DesktopHost.h"
#include "gui/AppState.h"
#include "gui/DashboardWindow.h"
#include "gui/InterfaceAnalytics.h"
#include "gui/StatusPresentation.h"
#include "gui/TrayMenu.h"
#include "platform/Analytics.h"
#include "platform/UpdateChecker.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace tovan {

namespace {

// Adapts the interface's two callbacks to the analytics functions. Neither lambda captures
// anything, so the result can outlive this call.
InterfaceAnalytics analyticsLog()
{
    return {
        .event =
            [](const QString& event, const QVariantMap& properties) {
                AnalyticsProperties values;
                // Properties arrive sorted by key, as QMap iterates, and each value becomes text:
                // true gives "true", 3 gives "3", and a value with no string form gives an empty
                // string.
                for (auto it = properties.cbegin(); it != properties.cend(); ++it)
                    values.emplace_back(it.key(), it.value().toString());
                trackAnalyticsEvent(event, values);
            },
        .screen = [](const QString& screen) { trackAnalyticsScreen(screen); },
    };
}

} // namespace

// m_state is declared before the tray and the dashboard because both are built on it. The
// dashboard is a widget and cannot have this plain QObject as parent, hence the unique_ptr; as a
// member it is destroyed before the children m_state and m_tray.
DesktopInterface::DesktopInterface(DesktopHost& host)
    : QObject(&host)
    , m_host(host)
    , m_state(new AppState(this))
    , m_tray(new TrayMenu(*host.connectionManager(), *host.pairingManager(), *m_state, this))
    , m_dashboard(std::make_unique<DashboardWindow>(*host.connectionManager(), *host.pairingManager(),
                                                    *host.healthState(), *m_state, analyticsLog()))
{
    DashboardWindow* dashboard = m_dashboard.get();
    dashboard->setTrayAvailable(m_tray->isTrayAvailable());
    dashboard->setUpdates(host.updateChecker()->isConfigured(), host.updateChecker()->feedURL().host(),
                          installedFrom(QCoreApplication::applicationFilePath()));
    dashboard->setKeepAwakeAvailable(host.keepAwakeAvailable());
    // This signal carries no value, so the lambda reads it from the host. With the dashboard as
    // context object, the connection ends when the window does.
    connect(&host, &DesktopHost::keepAwakeAvailableChanged, dashboard,
            [this, dashboard] { dashboard->setKeepAwakeAvailable(m_host.keepAwakeAvailable()); });

    // What the desktop host holds, shown.
    m_state->setShowServerSetup(host.showServerSetup());
    connect(&host, &DesktopHost::showServerSetupChanged, this,
            [this] { m_state->setShowServerSetup(m_host.showServerSetup()); });
    dashboard->setKeepAwake(host.keepAwake());
    dashboard->setLaunchAtLogin(host.launchAtLogin());
    connect(&host, &DesktopHost::keepAwakeChanged, dashboard, &DashboardWindow::setKeepAwake);
    connect(&host, &DesktopHost::launchAtLoginChanged, dashboard, &DashboardWindow::setLaunchAtLogin);

    // What the desktop host asks for.
    connect(&host, &DesktopHost::showSetupRequested, dashboard, [this, dashboard] {
        // Set before the window is presented, so that it opens on the setup flow and not on its
        // tabs.
        m_state->setShowServerSetup(true);
        dashboard->present();
    });
    connect(&host, &DesktopHost::showDashboardRequested, dashboard, &DashboardWindow::present);
    connect(&host, &DesktopHost::showPairingWindowRequested, dashboard, [this, dashboard] {
        // The window comes first because the pairing view belongs to it and the window may be
        // hidden when the tray asks.
        dashboard->present();
        m_state->setShowPairingModal(true);
    });

    // What the user does.
    connect(dashboard, &DashboardWindow::keepAwakeToggled, &host, &DesktopHost::setKeepAwake);
    connect(dashboard, &DashboardWindow::launchAtLoginToggled, &host, &DesktopHost::setLaunchAtLogin);
    connect(dashboard, &DashboardWindow::setupFinished, &host, &DesktopHost::finishSetup);
    connect(dashboard, &DashboardWindow::setupSkipped, &host, &DesktopHost::skipSetup);
    connect(dashboard, &DashboardWindow::quitRequested, &host, &DesktopHost::quit);
    connect(m_tray, &TrayMenu::quitRequested, &host, &DesktopHost::quit);
    connect(m_tray, &TrayMenu::dashboardRequested, dashboard, &DashboardWindow::present);
    connect(m_tray, &TrayMenu::checkForUpdatesRequested, host.updateChecker(), &UpdateChecker::checkForUpdates);
    connect(host.updateChecker(), &UpdateChecker::checkFinished, this, &DesktopInterface::reportUpdateCheck);

    // Without a tray the window is the interface.
    if (!m_tray->isTrayAvailable())
        dashboard->present();
}

// Defaulted here and not in the header, where DashboardWindow is only forward-declared: unique_ptr
// needs the complete type to delete it.
DesktopInterface::~DesktopInterface() = default;

void DesktopInterface::reportUpdateCheck(UpdateChecker::CheckOutcome outcome, const QString& detail)
{
    const UpdateChecker* checker = m_host.updateChecker();
    QString text;
    // Without a default branch the compiler can warn when a new outcome is not handled; such an
    // outcome would show an empty box.
    switch (outcome) {
    case UpdateChecker::CheckOutcome::updateAvailable:
        // Both values go into one arg() call, so a "%2" inside the version text is not replaced in
        // turn. toDisplayString() leaves out a password in the URL.
        text = tr("Tovan %1 is available: %2")
                   .arg(checker->availableVersion(), checker->availableVersionURL().toDisplayString());
        break;
    case UpdateChecker::CheckOutcome::upToDate:
        text = tr("Tovan is up to date.");
        break;
    case UpdateChecker::CheckOutcome::notConfigured:
        text = presentation::updatesWithoutFeedText(installedFrom(QCoreApplication::applicationFilePath()));
        break;
    case UpdateChecker::CheckOutcome::unreachable:
        text = tr("The update site could not be reached: %1").arg(detail);
        break;
    case UpdateChecker::CheckOutcome::unreadable:
        text = tr("The update site’s answer could not be read.");
        break;
    }
    // Not modal: the event loop, and every phone, goes on while it is shown.
    auto* box
        = new QMessageBox(QMessageBox::Information, tr("Check for Updates"), text, QMessageBox::Ok, m_dashboard.get());
    // open() returns at once, so the box lives on the heap and deletes itself when closed. Until
    // then it blocks input to the dashboard only.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

} // namespace tovan
