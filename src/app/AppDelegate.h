#pragma once

#include "agents/HealthState.h"
#include "pairing/PairingManager.h"
#include "platform/AppSettings.h"
#include "platform/AutostartEntry.h"
#include "platform/UpdateChecker.h"
#include "relay/RelayConfiguration.h"
#include "server/ConnectionAdmission.h"
#include "server/ConnectionManager.h"

#include <QDBusConnection>
#include <QMetaObject>
#include <QObject>

#include <memory>

namespace tovan {

class DnsSdAdvertiser;
class HostControlServer;
class KeepAwakeManager;
class SleepInhibitor;
class TrustStore;
class WakeWatcher;
struct XdgDirectories;

// What the desktop application is given: where it keeps its state and how it reaches the
// system. Tests point the system bus at a private one and the paths at a temporary home.
struct AppDelegateOptions {
    quint16 port = 8765;
    ConnectionLimits connectionLimits;
    RelayConfiguration relay;
    // logind lives here (keep-awake, wake from suspend).
    QDBusConnection systemBus = QDBusConnection::systemBus();
    // The bus of the Avahi daemon; empty means the system bus.
    QString advertiserBusAddress;
    // The program that launch at login starts.
    QString executablePath;
    // Empty: no control socket for `tovan-server pair | status | …`.
    QString controlSocketPath;
};

// Creates and wires the desktop host's long-lived parts and reacts to the session: first
// run or normal run, setup finished or skipped, the two settings toggles, keep-awake,
// launch at login, wake from suspend and the application becoming active.
//
// The windows (tray menu, dashboard, setup flow, pairing window) observe the properties
// below and the exposed parts, call the slots, and answer the *Requested signals.
// Main thread.
class AppDelegate : public QObject {
    Q_OBJECT
    // The first-run setup was finished or skipped (stored).
    Q_PROPERTY(bool setupCompleted READ setupCompleted NOTIFY setupCompletedChanged)
    // The dashboard window shows the setup flow instead of its tabs.
    Q_PROPERTY(bool showServerSetup READ showServerSetup NOTIFY showServerSetupChanged)
    // The stored settings; writing one runs its toggle (analytics, store, effect).
    Q_PROPERTY(bool keepAwake READ keepAwake WRITE setKeepAwake NOTIFY keepAwakeChanged)
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    // The computer is being held awake right now.
    Q_PROPERTY(bool keepAwakeActive READ keepAwakeActive NOTIFY keepAwakeActiveChanged)
    // False when the system refused to hold the computer awake (no logind, say): the
    // interface should say that keep-awake cannot work here.
    Q_PROPERTY(bool keepAwakeAvailable READ keepAwakeAvailable NOTIFY keepAwakeAvailableChanged)
    // True while the application should show itself as a window (first run, or a window is
    // open); false when the tray alone is its face.
    Q_PROPERTY(bool regularApplication READ regularApplication NOTIFY regularApplicationChanged)
    Q_PROPERTY(tovan::ConnectionManager* connectionManager READ connectionManager CONSTANT)
    Q_PROPERTY(tovan::PairingManager* pairingManager READ pairingManager CONSTANT)
    Q_PROPERTY(tovan::HealthState* healthState READ healthState CONSTANT)
    Q_PROPERTY(tovan::UpdateChecker* updateChecker READ updateChecker CONSTANT)

public:
    using Options = AppDelegateOptions;

    AppDelegate(const XdgDirectories& directories, std::shared_ptr<TrustStore> store, Options options,
                QObject* parent = nullptr);
    ~AppDelegate() override;

    bool setupCompleted() const;
    bool showServerSetup() const { return m_showServerSetup; }
    bool keepAwake() const { return m_settings.keepAwake(); }
    bool launchAtLogin() const { return m_settings.launchAtLogin(); }
    bool keepAwakeActive() const;
    bool keepAwakeAvailable() const;
    bool regularApplication() const { return m_regularApplication; }

    ConnectionManager* connectionManager() const { return m_connectionManager; }
    PairingManager* pairingManager() const { return m_pairingManager; }
    HealthState* healthState() const { return m_healthState; }
    UpdateChecker* updateChecker() const { return m_updateChecker; }
    const AutostartEntry& autostartEntry() const { return m_autostart; }

    // Sets the setup flag from the trust store when it was never stored: a stored identity
    // or a paired phone means this host was set up before.
    void migrateSetupCompletedIfNeeded();

public slots:
    // Startup after the single-instance check: first run shows the setup, a normal run
    // starts the server. Call once.
    void applicationDidFinishLaunching();
    // The application is asked to show itself again (launched a second time by the user).
    bool applicationShouldHandleReopen();
    void applicationWillTerminate();

    // The setup flow's two ways out.
    void finishSetup();
    void skipSetup();
    // Asks for the dashboard window, then brings the window titled "Tovan" to the front,
    // looking again every 80 ms, `retries` times at most.
    void showDashboardWindow(int retries = 8);
    // The tray's "Pair Mobile App".
    void showPairingWindow();
    // The settings toggles.
    void setKeepAwake(bool on);
    void setLaunchAtLogin(bool on);
    // Registers launch at login once set up, when the setting asks for it.
    void syncLaunchAtLogin();
    // The tray's "Quit": no pairing code outlives the application.
    void quit();

    // The reactions to the session (wired to the system in applicationDidFinishLaunching).
    void handleWake();
    void handleBecameActive();

signals:
    void setupCompletedChanged();
    void showServerSetupChanged();
    void keepAwakeChanged(bool on);
    void launchAtLoginChanged(bool on);
    void keepAwakeActiveChanged();
    void keepAwakeAvailableChanged();
    void regularApplicationChanged();

    // What the windows are asked to do.
    void showSetupRequested();
    void showDashboardRequested();
    void showPairingWindowRequested();

private:
    void leaveSetup(const char* event);
    void setShowServerSetup(bool show);
    void setRegularApplication(bool regular);
    void raiseDashboardWindow(int retries);
    bool bringDashboardForward();

    AppSettings m_settings;
    AutostartEntry m_autostart;
    const std::shared_ptr<TrustStore> m_store;
    const Options m_options;
    HealthState* m_healthState;
    DnsSdAdvertiser* m_advertiser;
    ConnectionManager* m_connectionManager;
    PairingManager* m_pairingManager;
    HostControlServer* m_control = nullptr;
    UpdateChecker* m_updateChecker;
    SleepInhibitor* m_sleepInhibitor;
    KeepAwakeManager* m_keepAwakeManager = nullptr;
    WakeWatcher* m_wakeWatcher = nullptr;
    QMetaObject::Connection m_didBecomeActiveObserver;
    bool m_showServerSetup = false;
    bool m_regularApplication = false;
};

} // namespace tovan
