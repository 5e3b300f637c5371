#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

class QAction;

namespace tovan {

class AppState;
class ConnectionManager;
class PairingManager;

// The tray icon and its menu: the server's status, the ways into the dashboard, update
// checks and quitting. Where the desktop has no tray the menu is never shown and the
// dashboard window stands in for it.
class TrayMenu : public QObject {
    Q_OBJECT
public:
    TrayMenu(ConnectionManager& connectionManager, PairingManager& pairingManager, AppState& appState,
             QObject* parent = nullptr);
    ~TrayMenu() override;

    // Whether the desktop shows tray icons (and so the icon is shown).
    bool isTrayAvailable() const;
    QMenu* menu() { return &m_menu; }
    QAction* statusAction() const { return m_status; }
    const QSystemTrayIcon& icon() const { return m_trayIcon; }
    // An entry by its text ("Dashboard", "Quit").
    QAction* action(const QString& text) const;

Q_SIGNALS:
    // The dashboard window should come to the front (its tab is already chosen).
    void dashboardRequested();
    // The user asked for an update check now.
    void checkForUpdatesRequested();
    // The pairing code is cleared already; the application should stop the server and end.
    void quitRequested();

private:
    void refreshStatus();

    QPointer<ConnectionManager> m_connectionManager;
    QPointer<PairingManager> m_pairingManager;
    QPointer<AppState> m_appState;
    QMenu m_menu;
    QSystemTrayIcon m_trayIcon;
    QAction* m_status;
};

} // namespace tovan
