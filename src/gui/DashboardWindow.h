#pragma once

#include "AppState.h"
#include "InterfaceAnalytics.h"
#include "platform/UpdateChecker.h"

#include <QPointer>
#include <QWidget>

class QStackedWidget;
class QTabBar;

namespace tovan {

class ConnectionManager;
class HealthState;
class HealthTab;
class OverviewTab;
class PairingManager;
class PairingWindow;
class ServerSetupFlow;
class SettingsTab;

// The window titled "Tovan": the first-run setup while AppState says so, otherwise the
// dashboard with its overview, health and settings tabs, and the pairing window over it.
// The application owns the stored settings and the setup flag: it sets the switches through
// the slots and hears the user through the signals.
class DashboardWindow : public QWidget {
    Q_OBJECT
public:
    DashboardWindow(ConnectionManager& connectionManager, PairingManager& pairingManager, HealthState& health,
                    AppState& appState, InterfaceAnalytics analytics = {}, QWidget* parent = nullptr);

    // With a tray, closing the window hides it and the host keeps running behind the tray
    // icon. Without one this window is the host's only control, so closing it asks whether
    // to quit or keep running with the window open. Initially whether the desktop has a tray now.
    void setTrayAvailable(bool available);
    bool isTrayAvailable() const { return m_trayAvailable; }

    bool isShowingSetup() const;
    OverviewTab* overviewTab() const { return m_overview; }
    HealthTab* healthTab() const { return m_health; }
    SettingsTab* settingsTab() const { return m_settings; }
    ServerSetupFlow* setupFlow() const { return m_setup; }
    PairingWindow* pairingWindow() const { return m_pairing; }
    QWidget* currentTab() const;
    QTabBar* tabBar() const { return m_tabBar; }

public Q_SLOTS:
    // Shows the window (restoring it when minimised) and brings it to the front.
    void present();
    void setLaunchAtLogin(bool on);
    void setKeepAwake(bool on);
    // See ServerSetupFlow::setUpdates.
    void setUpdates(bool feedConfigured, const QString& feedHost, InstalledFrom from);
    // False once the system refused to keep the computer awake: the switches say so.
    void setKeepAwakeAvailable(bool available);

Q_SIGNALS:
    void launchAtLoginToggled(bool on);
    void keepAwakeToggled(bool on);
    // The setup flow's two ways out.
    void setupFinished();
    void setupSkipped();
    // Closing the window without a tray, confirmed: the pairing code is cleared already.
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* makeDashboard();
    void onSelectedTabChanged();
    void onShowServerSetupChanged();
    void onShowPairingModalChanged();
    void askToQuit();

    QPointer<ConnectionManager> m_connectionManager;
    QPointer<PairingManager> m_pairingManager;
    QPointer<AppState> m_appState;
    const InterfaceAnalytics m_analytics;
    bool m_trayAvailable;

    QStackedWidget* m_root;
    ServerSetupFlow* m_setup;
    QTabBar* m_tabBar = nullptr;
    QStackedWidget* m_tabs = nullptr;
    OverviewTab* m_overview = nullptr;
    HealthTab* m_health = nullptr;
    SettingsTab* m_settings = nullptr;
    PairingWindow* m_pairing;
};

} // namespace tovan
