/*
 * Runs the server inside a desktop session and ties it to the stored settings, the login entry,
 * update checks and the system's sleep and wake signals. The constructor builds the parts;
 * launch() then starts the server or, on a first run, asks for the setup flow, whose two exits
 * meet in leaveSetup() and start the server there. The stored setup flag chooses between these
 * paths and also holds back syncLaunchAtLogin(). Windows are reached through signals alone. The
 * keep-awake manager and the wake watcher are null until launch() creates them.
 */
#include "DesktopHost.h"

#include "KeepAwakeManager.h"
#include "pairing/TrustStore.h"
#include "platform/Analytics.h"
#include "platform/SleepInhibitor.h"
#include "platform/UpdateChecker.h"
#include "platform/WakeWatcher.h"
#include "platform/XdgDirectories.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QVersionNumber>

Q_LOGGING_CATEGORY(lcDesktopHost, "App")

namespace tovan {

namespace {

// Null when the process runs a plain QCoreApplication; launch() then leaves out the reaction to
// becoming active.
QGuiApplication* guiApplication()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

} // namespace

// Members initialise in the order the header declares them, so m_autostart copies its path out of
// options before m_options takes them by move. The body uses m_store and m_options because both
// parameters are moved-from by then.
DesktopHost::DesktopHost(const XdgDirectories& directories, std::shared_ptr<TrustStore> store, Options options,
                         QObject* parent)
    : QObject(parent)
    , m_settings(Settings(Settings::defaultFilePath(directories)))
    , m_autostart(AutostartEntry::defaultFilePath(directories), options.executablePath)
    , m_store(std::move(store))
    , m_options(std::move(options))
{
    m_host = new Host(m_settings.settings(), m_store, m_options.host, this);
    // A second launch of the application brings this one's window forward, as desktop
    // applications do.
    m_host->setWindowAvailable(true);
    connect(m_host, &Host::showWindowRequested, this, &DesktopHost::showDashboardWindow);
    // The running version is read once, here, so it must be set on the application beforehand.
    // fromString keeps only the leading numbers: "1.4.2-beta" becomes 1.4.2.
    m_updateChecker = new UpdateChecker(m_settings.updateFeedURL(),
                                        QVersionNumber::fromString(QCoreApplication::applicationVersion()), this);
    m_sleepInhibitor = new SleepInhibitor(m_options.systemBus, QStringLiteral("Tovan Server"),
                                          QStringLiteral("Phones can reach this computer"), this);
    // The two properties keep no copy of their own: their getters ask the inhibitor, so its
    // signals are passed on as theirs.
    connect(m_sleepInhibitor, &SleepInhibitor::activeChanged, this, &DesktopHost::keepAwakeActiveChanged);
    connect(m_sleepInhibitor, &SleepInhibitor::availableChanged, this, &DesktopHost::keepAwakeAvailableChanged);
}

DesktopHost::~DesktopHost()
{
    // The hold on the computer follows the server's status: it goes before the server.
    delete m_keepAwakeManager;
    // Deleted by hand because QObject deletes children only after this class's members are gone,
    // and the host was built from m_settings.
    delete m_host;
}

bool DesktopHost::setupCompleted() const
{
    return m_settings.setupCompleted().value_or(false);
}

bool DesktopHost::keepAwakeActive() const
{
    return m_sleepInhibitor->isActive();
}

bool DesktopHost::keepAwakeAvailable() const
{
    return m_sleepInhibitor->isAvailable();
}

void DesktopHost::migrateSetupCompletedIfNeeded()
{
    if (m_settings.setupCompleted())
        return;
    const auto identity = m_store->serverIdentity();
    const auto devices = m_store->pairedDeviceIDs();
    // A store that cannot be read proves nothing, so the flag stays absent and a later call tries
    // again. Storing false here would end the migration, since any stored value returns at the
    // top.
    if (!identity || !devices) {
        qCWarning(lcDesktopHost, "Cannot tell whether this host was set up before: %s",
                  qUtf8Printable(!identity ? identity.error() : devices.error()));
        return;
    }
    // An identity without phones gives true, as do phones without an identity; with neither, false
    // is stored and launch() takes the first-run path.
    m_settings.setSetupCompleted(identity->has_value() || !devices->isEmpty());
    Q_EMIT setupCompletedChanged();
}

void DesktopHost::launch()
{
    // The single-instance rule ran before the trust store was opened (HostStartup).
    migrateSetupCompletedIfNeeded();

    // On a desktop a missing control socket costs only the commands, not the host.
    if (auto opened = m_host->open(); !opened)
        qCWarning(lcDesktopHost, "%s", qUtf8Printable(opened.error()));

    if (setupCompleted()) {
        m_updateChecker->setAutomaticallyChecksForUpdates(true);
        m_updateChecker->startUpdater();
        m_host->startServer();
        syncLaunchAtLogin();
    } else {
        qCInfo(lcDesktopHost, "First run: the server starts once setup is finished or skipped");
        m_updateChecker->setAutomaticallyChecksForUpdates(false);
        setShowServerSetup(true);
        Q_EMIT showSetupRequested();
        showDashboardWindow();
    }

    // Starts from the setting as stored now and follows later toggles through the signal, so a
    // toggle made before this point is not lost.
    m_keepAwakeManager
        = new KeepAwakeManager(&m_host->connectionManager(), m_sleepInhibitor, m_settings.keepAwake(), this);
    connect(this, &DesktopHost::keepAwakeChanged, m_keepAwakeManager, &KeepAwakeManager::setKeepAwake);

    m_wakeWatcher = new WakeWatcher(m_options.systemBus, this);
    connect(m_wakeWatcher, &WakeWatcher::woke, this, &DesktopHost::handleWake);
    if (auto* gui = guiApplication())
        m_didBecomeActiveObserver
            = connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                  if (state == Qt::ApplicationActive)
                      handleBecameActive();
              });

    if (setupCompleted())
        showDashboardWindow();
}

void DesktopHost::shutdown()
{
    // Null if launch() never ran. The observer handle can be empty too, and disconnecting an empty
    // handle does nothing.
    if (m_wakeWatcher)
        m_wakeWatcher->stop();
    disconnect(m_didBecomeActiveObserver);
}

void DesktopHost::finishSetup()
{
    leaveSetup("server_setup_completed");
}

void DesktopHost::skipSetup()
{
    leaveSetup("server_setup_skipped");
}

void DesktopHost::leaveSetup(const char* event)
{
    trackAnalyticsEvent(QString::fromLatin1(event));
    // Read before the flag is stored, or the change would go unnoticed. Leaving setup a second
    // time repeats the other steps but not this signal.
    const bool changed = !setupCompleted();
    m_settings.setSetupCompleted(true);
    if (changed)
        Q_EMIT setupCompletedChanged();
    setShowServerSetup(false);
    m_host->startServer();
    // Has to follow the storing of the flag: it returns early while setup is not completed.
    syncLaunchAtLogin();
    m_updateChecker->setAutomaticallyChecksForUpdates(true);
    m_updateChecker->startUpdater();
    m_updateChecker->checkForUpdatesInBackground();
}

void DesktopHost::showDashboardWindow()
{
    Q_EMIT showDashboardRequested();
}

void DesktopHost::showPairingWindow()
{
    Q_EMIT showPairingWindowRequested();
}

void DesktopHost::setKeepAwake(bool on)
{
    trackAnalyticsEvent(QStringLiteral("server_setting_changed"),
                        { { QStringLiteral("setting"), QStringLiteral("keep_awake") },
                          { QStringLiteral("value"), on ? QStringLiteral("true") : QStringLiteral("false") } });
    // Stored before the signal, so a listener that reads keepAwake() gets the new value. There is
    // no comparison with the old one: setting true twice tracks and signals twice.
    m_settings.setKeepAwake(on);
    Q_EMIT keepAwakeChanged(on);
}

void DesktopHost::setLaunchAtLogin(bool on)
{
    trackAnalyticsEvent(QStringLiteral("server_setting_changed"),
                        { { QStringLiteral("setting"), QStringLiteral("launch_at_login") },
                          { QStringLiteral("value"), on ? QStringLiteral("true") : QStringLiteral("false") } });
    m_settings.setLaunchAtLogin(on);
    // The setting records the wish, not the outcome. If the entry cannot be written, the setting
    // stays on and syncLaunchAtLogin() tries again at the next launch.
    const auto changed = on ? m_autostart.registerEntry() : m_autostart.unregisterEntry();
    if (!changed)
        qCWarning(lcDesktopHost, "Launch at login could not be changed: %s", qUtf8Printable(changed.error()));
    Q_EMIT launchAtLoginChanged(on);
}

void DesktopHost::syncLaunchAtLogin()
{
    migrateSetupCompletedIfNeeded();
    if (!setupCompleted() || !m_settings.launchAtLogin())
        return;
    if (auto registered = m_autostart.registerEntry(); !registered)
        qCWarning(lcDesktopHost, "Launch at login could not be set up: %s", qUtf8Printable(registered.error()));
}

void DesktopHost::quit()
{
    m_host->stop();
    // exit(), not quit(): quit() first asks every window to close, and a dashboard
    // without a tray answers a close by asking whether to quit.
    QCoreApplication::exit(0);
}

void DesktopHost::handleWake()
{
    m_host->pairingManager().loadPairedDevices();
    // An idle server stays idle, so waking during a first run does not start it before setup is
    // left. In any other status it is restarted.
    if (m_host->connectionManager().status() != ConnectionManager::Status::idle)
        m_host->connectionManager().restart();
}

void DesktopHost::handleBecameActive()
{
    m_host->pairingManager().loadPairedDevices();
}

void DesktopHost::setShowServerSetup(bool show)
{
    if (m_showServerSetup == show)
        return;
    m_showServerSetup = show;
    Q_EMIT showServerSetupChanged();
}

} // namespace tovan
