#pragma once

#include "agents/HealthState.h"
#include "host/Host.h"
#include "pairing/PairingManager.h"
#include "platform/AppSettings.h"
#include "platform/AutostartEntry.h"
#include "platform/UpdateChecker.h"
#include "server/ConnectionManager.h"

#include <QDBusConnection>
#include <QMetaObject>
#include <QObject>

#include <memory>

namespace tovan {

class KeepAwakeManager;
class SleepInhibitor;
class TrustStore;
class WakeWatcher;
struct XdgDirectories;

// What the desktop application is given: where it keeps its state and how it reaches the
// system. Tests point the system bus at a private one and the paths at a temporary home.
struct DesktopHostOptions {
    // The host itself: port, limits, relay, Avahi's bus, control socket.
    HostOptions host;
    // logind lives here (keep-awake, wake from suspend).
    QDBusConnection systemBus = QDBusConnection::systemBus();
    // The program that launch at login starts.
    QString executablePath;
};

// The host as a desktop session runs it: the Host, and what the session adds around it:
// first run or normal run, setup finished or skipped, the two settings toggles,
// keep-awake, launch at login, update checks, wake from suspend and the application
// becoming active.
//
// The windows (tray menu, dashboard, setup flow, pairing window) observe the properties
// below and the exposed parts, call the slots, and answer the *Requested signals.
// Main thread.
class DesktopHost : public QObject {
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
    Q_PROPERTY(tovan::ConnectionManager* connectionManager READ connectionManager CONSTANT)
    Q_PROPERTY(tovan::PairingManager* pairingManager READ pairingManager CONSTANT)
    Q_PROPERTY(tovan::HealthState* healthState READ healthState CONSTANT)
    Q_PROPERTY(tovan::UpdateChecker* updateChecker READ updateChecker CONSTANT)

public:
    using Options = DesktopHostOptions;

    DesktopHost(const XdgDirectories& directories, std::shared_ptr<TrustStore> store, Options options,
                QObject* parent = nullptr);
    ~DesktopHost() override;

    bool setupCompleted() const;
    bool showServerSetup() const { return m_showServerSetup; }
    bool keepAwake() const { return m_settings.keepAwake(); }
    bool launchAtLogin() const { return m_settings.launchAtLogin(); }
    bool keepAwakeActive() const;
    bool keepAwakeAvailable() const;

    ConnectionManager* connectionManager() const { return &m_host->connectionManager(); }
    PairingManager* pairingManager() const { return &m_host->pairingManager(); }
    HealthState* healthState() const { return &m_host->healthState(); }
    UpdateChecker* updateChecker() const { return m_updateChecker; }
    const AutostartEntry& autostartEntry() const { return m_autostart; }

    // Sets the setup flag from the trust store when it was never stored: a stored identity
    // or a paired phone means this host was set up before.
    void migrateSetupCompletedIfNeeded();

public Q_SLOTS:
    // Startup after the single-instance check: first run shows the setup, a normal run
    // starts the server. Call once.
    void launch();
    // The application is about to quit: stop watching the session.
    void shutdown();

    // The setup flow's two ways out.
    void finishSetup();
    void skipSetup();
    // Asks for the dashboard window (brought to the front by whoever shows it).
    void showDashboardWindow();
    // The tray's "Pair Mobile App".
    void showPairingWindow();
    // The settings toggles.
    void setKeepAwake(bool on);
    void setLaunchAtLogin(bool on);
    // Registers launch at login once set up, when the setting asks for it.
    void syncLaunchAtLogin();
    // The tray's "Quit": no pairing code outlives the application.
    void quit();

    // The reactions to the session (wired to the system in launch).
    void handleWake();
    void handleBecameActive();

Q_SIGNALS:
    void setupCompletedChanged();
    void showServerSetupChanged();
    void keepAwakeChanged(bool on);
    void launchAtLoginChanged(bool on);
    void keepAwakeActiveChanged();
    void keepAwakeAvailableChanged();

    // What the windows are asked to do.
    void showSetupRequested();
    void showDashboardRequested();
    void showPairingWindowRequested();

private:
    void leaveSetup(const char* event);
    void setShowServerSetup(bool show);

    AppSettings m_settings;
    AutostartEntry m_autostart;
    const std::shared_ptr<TrustStore> m_store;
    const Options m_options;
    Host* m_host;
    UpdateChecker* m_updateChecker;
    SleepInhibitor* m_sleepInhibitor;
    KeepAwakeManager* m_keepAwakeManager = nullptr;
    WakeWatcher* m_wakeWatcher = nullptr;
    QMetaObject::Connection m_didBecomeActiveObserver;
    bool m_showServerSetup = false;
};

} // namespace tovan
