#include "TrayMenu.h"

#include "AppState.h"
#include "StatusPresentation.h"
#include "pairing/PairingManager.h"
#include "server/ConnectionManager.h"

#include <QAction>
#include <QCursor>

using namespace Qt::StringLiterals;

namespace tovan {

TrayMenu::TrayMenu(ConnectionManager& connectionManager, PairingManager& pairingManager, AppState& appState,
                   QObject* parent)
    : QObject(parent)
    , m_connectionManager(&connectionManager)
    , m_pairingManager(&pairingManager)
    , m_appState(&appState)
{
    m_status = m_menu.addAction(QString());
    m_status->setEnabled(false);
    m_menu.addSeparator();
    connect(m_menu.addAction(tr("Dashboard")), &QAction::triggered, this, [this] {
        if (m_appState)
            m_appState->setSelectedTab(AppState::SidebarTab::overview);
        Q_EMIT dashboardRequested();
    });
    connect(m_menu.addAction(tr("Pair Mobile App")), &QAction::triggered, this, [this] {
        if (m_appState) {
            m_appState->setSelectedTab(AppState::SidebarTab::overview);
            m_appState->setShowPairingModal(true);
        }
        Q_EMIT dashboardRequested();
    });
    m_menu.addSeparator();
    connect(m_menu.addAction(tr("Settings")), &QAction::triggered, this, [this] {
        if (m_appState)
            m_appState->setSelectedTab(AppState::SidebarTab::settings);
        Q_EMIT dashboardRequested();
    });
    connect(m_menu.addAction(tr("Check for Updates…")), &QAction::triggered, this, &TrayMenu::checkForUpdatesRequested);
    connect(m_menu.addAction(tr("Quit")), &QAction::triggered, this, [this] {
        // A code must not outlive the window that showed it, even when the host ends.
        if (m_pairingManager)
            m_pairingManager->clearCode();
        Q_EMIT quitRequested();
    });

    m_trayIcon.setIcon(presentation::trayIcon(presentation::trayIsEmbedded()));
    m_trayIcon.setToolTip(tr("Tovan"));
    m_trayIcon.setContextMenu(&m_menu);
    // A left click opens the same menu, as a pull-down.
    connect(&m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menu.popup(QCursor::pos());
    });
    connect(&connectionManager, &ConnectionManager::statusChanged, this, &TrayMenu::refreshStatus);
    refreshStatus();
    if (isTrayAvailable())
        m_trayIcon.show();
}

TrayMenu::~TrayMenu()
{
    m_trayIcon.hide();
}

bool TrayMenu::isTrayAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QAction* TrayMenu::action(const QString& text) const
{
    for (QAction* action : m_menu.actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

void TrayMenu::refreshStatus()
{
    if (!m_connectionManager)
        return;
    const auto status = m_connectionManager->status();
    m_status->setText(presentation::menuStatusText(status));
    m_status->setIcon(presentation::dot(presentation::menuStatusColor(status, m_menu.palette())));
    m_trayIcon.setToolTip(tr("Tovan — %1").arg(presentation::menuStatusText(status)));
}

} // namespace tovan
