#include "DashboardWindow.h"

#include "HealthTab.h"
#include "InterfaceWidgets.h"
#include "OverviewTab.h"
#include "PairingWindow.h"
#include "ServerSetupFlow.h"
#include "SettingsTab.h"
#include "StatusPresentation.h"
#include "pairing/PairingManager.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace tovan {

DashboardWindow::DashboardWindow(ConnectionManager& connectionManager, PairingManager& pairingManager,
                                 HealthState& health, AppState& appState, InterfaceAnalytics analytics, QWidget* parent)
    : QWidget(parent)
    , m_connectionManager(&connectionManager)
    , m_pairingManager(&pairingManager)
    , m_appState(&appState)
    , m_analytics(std::move(analytics))
    , m_trayAvailable(QSystemTrayIcon::isSystemTrayAvailable())
    , m_root(new QStackedWidget(this))
    , m_setup(new ServerSetupFlow(connectionManager, m_analytics))
{
    setWindowTitle(tr("Tovan"));
    setObjectName(u"dashboard"_s);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_root);

    m_overview = new OverviewTab(connectionManager, pairingManager, appState, m_analytics);
    m_health = new HealthTab(connectionManager, health, m_analytics);
    m_settings = new SettingsTab(m_analytics);
    m_root->addWidget(m_setup);
    m_root->addWidget(makeDashboard());
    m_pairing = new PairingWindow(connectionManager, pairingManager, m_analytics, this);

    connect(m_setup, &ServerSetupFlow::setupFinished, this, &DashboardWindow::setupFinished);
    connect(m_setup, &ServerSetupFlow::setupSkipped, this, &DashboardWindow::setupSkipped);
    connect(m_setup, &ServerSetupFlow::launchAtLoginToggled, this, &DashboardWindow::launchAtLoginToggled);
    connect(m_setup, &ServerSetupFlow::keepAwakeToggled, this, &DashboardWindow::keepAwakeToggled);
    connect(m_settings, &SettingsTab::launchAtLoginToggled, this, &DashboardWindow::launchAtLoginToggled);
    connect(m_settings, &SettingsTab::keepAwakeToggled, this, &DashboardWindow::keepAwakeToggled);
    // One switch changed in one place shows in the other at once.
    connect(this, &DashboardWindow::launchAtLoginToggled, this, &DashboardWindow::setLaunchAtLogin);
    connect(this, &DashboardWindow::keepAwakeToggled, this, &DashboardWindow::setKeepAwake);

    connect(m_pairing, &PairingWindow::dismissed, this, [this] {
        if (m_appState)
            m_appState->setShowPairingModal(false);
    });
    connect(&appState, &AppState::selectedTabChanged, this, &DashboardWindow::onSelectedTabChanged);
    connect(&appState, &AppState::showServerSetupChanged, this, &DashboardWindow::onShowServerSetupChanged);
    connect(&appState, &AppState::showPairingModalChanged, this, &DashboardWindow::onShowPairingModalChanged);
    m_root->setCurrentIndex(appState.showServerSetup() ? 0 : 1);
    onSelectedTabChanged();
    // 700 × 560 as it opens, larger where the content asks for more (longer words in
    // another language), never larger than the screen; never smaller than the content can
    // be drawn (the layout's minimum).
    QSize opening = QSize(700, 560).expandedTo(sizeHint());
    if (const QScreen* shownOn = screen())
        opening = opening.boundedTo(shownOn->availableGeometry().size());
    resize(opening);
}

QWidget* DashboardWindow::makeDashboard()
{
    auto* dashboard = new QWidget;
    auto* layout = new QVBoxLayout(dashboard);
    // The desktop style's own tabs, each with its icon and its name.
    m_tabBar = new QTabBar(dashboard);
    m_tabBar->setObjectName(u"dashboardTabs"_s);
    m_tabBar->setDocumentMode(true);
    m_tabBar->setExpanding(false);
    m_tabBar->setDrawBase(true);
    m_tabBar->setIconSize(QSize(16, 16));
    struct Tab {
        AppState::SidebarTab tab;
        QString icon;
        QString name;
    };
    // Same order as SidebarTab.
    const Tab tabs[] = {
        { AppState::SidebarTab::overview, u"go-home"_s, tr("Overview") },
        { AppState::SidebarTab::health, u"utilities-system-monitor"_s, tr("Health") },
        { AppState::SidebarTab::settings, u"preferences-system"_s, tr("Settings") },
    };
    for (const Tab& entry : tabs)
        m_tabBar->addTab(presentation::symbol(entry.icon, palette().color(QPalette::WindowText)), entry.name);
    connect(m_tabBar, &QTabBar::currentChanged, this, [this](int index) {
        if (m_appState && index >= 0)
            m_appState->setSelectedTab(AppState::SidebarTab(index));
    });
    layout->addWidget(m_tabBar);

    m_tabs = new QStackedWidget(dashboard);
    // Same order as SidebarTab.
    m_tabs->addWidget(m_overview);
    m_tabs->addWidget(m_health);
    m_tabs->addWidget(m_settings);
    layout->addWidget(m_tabs, 1);
    return dashboard;
}

void DashboardWindow::setTrayAvailable(bool available)
{
    m_trayAvailable = available;
    m_setup->setTrayAvailable(available);
}

bool DashboardWindow::isShowingSetup() const
{
    return m_root->currentWidget() == m_setup;
}

QWidget* DashboardWindow::currentTab() const
{
    return m_tabs->currentWidget();
}

void DashboardWindow::present()
{
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
    onShowPairingModalChanged();
}

void DashboardWindow::setLaunchAtLogin(bool on)
{
    m_setup->setLaunchAtLogin(on);
    m_settings->setLaunchAtLogin(on);
}

void DashboardWindow::setKeepAwake(bool on)
{
    m_setup->setKeepAwake(on);
    m_settings->setKeepAwake(on);
}

void DashboardWindow::setUpdates(bool feedConfigured, const QString& feedHost, InstalledFrom from)
{
    m_setup->setUpdates(feedConfigured, feedHost, from);
}

void DashboardWindow::setKeepAwakeAvailable(bool available)
{
    m_setup->setKeepAwakeAvailable(available);
    m_settings->setKeepAwakeAvailable(available);
}

void DashboardWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!isShowingSetup() && m_appState)
        m_analytics.trackScreen(u"Dashboard_"_s + AppState::rawValue(m_appState->selectedTab()));
}

void DashboardWindow::closeEvent(QCloseEvent* event)
{
    if (m_trayAvailable) {
        // The tray icon stays; the host keeps serving.
        event->accept();
        return;
    }
    event->ignore();
    askToQuit();
}

void DashboardWindow::askToQuit()
{
    auto* dialog = new QMessageBox(QMessageBox::Question, tr("Tovan"), tr("Quit Tovan?"), QMessageBox::NoButton, this);
    dialog->setObjectName(u"quitConfirmation"_s);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setInformativeText(
        tr("There is no system tray, so this window is how Tovan runs. Quitting stops the server "
           "and your phones cannot connect until Tovan is started again."));
    QPushButton* quit = dialog->addButton(tr("Quit"), QMessageBox::DestructiveRole);
    QPushButton* keep = dialog->addButton(tr("Keep Running"), QMessageBox::RejectRole);
    dialog->setDefaultButton(keep);
    connect(dialog, &QMessageBox::buttonClicked, this, [this, quit](QAbstractButton* button) {
        if (button == quit) {
            if (m_pairingManager)
                m_pairingManager->clearCode();
            Q_EMIT quitRequested();
        }
        // "Keep Running" leaves the window where it is: minimised on a desktop without a
        // taskbar, it could not be reached again.
    });
    dialog->open();
}

void DashboardWindow::onSelectedTabChanged()
{
    if (!m_appState)
        return;
    const AppState::SidebarTab tab = m_appState->selectedTab();
    if (isVisible() && !isShowingSetup())
        m_analytics.trackScreen(u"Dashboard_"_s + AppState::rawValue(tab));
    m_tabs->setCurrentIndex(int(tab));
    m_tabBar->setCurrentIndex(int(tab));
}

void DashboardWindow::onShowServerSetupChanged()
{
    if (!m_appState)
        return;
    if (m_appState->showServerSetup()) {
        m_pairing->hide();
        m_setup->restart();
        m_root->setCurrentWidget(m_setup);
        return;
    }
    m_root->setCurrentIndex(1);
    onShowPairingModalChanged();
}

void DashboardWindow::onShowPairingModalChanged()
{
    if (!m_appState)
        return;
    // The pairing window belongs over the overview: not while the setup flow fills the window,
    // nor while the window itself is not shown.
    const bool wanted = m_appState->showPairingModal() && !isShowingSetup() && isVisible();
    if (wanted && !m_pairing->isVisible())
        m_pairing->open();
    else if (!m_appState->showPairingModal() && m_pairing->isVisible())
        m_pairing->hide();
}

} // namespace tovan
