/*
 * Ties the host application's parts together and takes them through launch, first-run setup,
 * wake-up and quitting. The constructor builds the long-lived parts; applicationDidFinishLaunching
 * connects them and branches on the stored setup answer: either the server starts at once, or the
 * setup view is requested and leaveSetup starts the server later. Windows are not created here:
 * signals ask for them, and the dashboard is then looked up by its title and raised. Changed
 * settings are saved first and then announced by signal.
 */
#include "AppDelegate.h"

#include "HostControlServer.h"
#include "KeepAwakeManager.h"
#include "agents/HealthState.h"
#include "pairing/PairingManager.h"
#include "pairing/TrustStore.h"
#include "platform/Analytics.h"
#include "platform/SleepInhibitor.h"
#include "platform/UpdateChecker.h"
#include "platform/WakeWatcher.h"
#include "platform/XdgDirectories.h"
#include "server/ConnectionManager.h"
#include "server/DnsSdAdvertiser.h"
#include "shared/TovanConstants.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QTimer>
#include <QVersionNumber>
#include <QWindow>

Q_LOGGING_CATEGORY(lcAppDelegate, "App")

namespace tovan {

namespace {

// A plain one-argument function whose address can be handed to the managers; trackAnalyticsEvent
// itself is also called with properties.
void trackEvent(const QString& event)
{
    trackAnalyticsEvent(event);
}

// The size is passed along because a string_view need not end in a null byte.
QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// Null when the process runs on a bare QCoreApplication or has no application object yet; callers
// then leave out window handling.
QGuiApplication* guiApplication()
{
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance());
}

} // namespace

// Members are initialised in the order the class declares them. m_autostart reads
// options.executablePath from the parameter that m_options moves from, so m_autostart has to be
// declared before m_options.
AppDelegate::AppDelegate(const XdgDirectories& directories, std::shared_ptr<TrustStore> store, Options options,
                         QObject* parent)
    : QObject(parent)
    , m_settings(Settings(Settings::defaultFilePath(directories)))
    , m_autostart(AutostartEntry::defaultFilePath(directories), options.executablePath)
    , m_store(std::move(store))
    , m_options(std::move(options))
{
    m_healthState = new HealthState(AgentHostEnvironment::fromSystem(), {}, this);
    m_advertiser = new DnsSdAdvertiser(fromView(TovanConstants::serviceType), DnsSdAdvertiser::computerName(),
                                       fromView(TovanConstants::serviceDomain), m_settings.settings(),
                                       { m_options.advertiserBusAddress, {} }, this);
    ConnectionManager::Options connectionOptions;
    // The pairing manager below is given the same port; the two must stay equal, or pairing would
    // name a port the server was not told to use.
    connectionOptions.port = m_options.port;
    connectionOptions.server.limits = m_options.connectionLimits;
    connectionOptions.relay = m_options.relay;
    m_connectionManager
        = new ConnectionManager(m_store, m_advertiser, m_healthState, connectionOptions, {}, &trackEvent, this);
    m_pairingManager = new PairingManager(m_store, QStringLiteral("localhost"), m_options.port, &trackEvent, {}, this);
    m_updateChecker = new UpdateChecker(m_settings.updateFeedURL(),
                                        QVersionNumber::fromString(QCoreApplication::applicationVersion()), this);
    m_sleepInhibitor = new SleepInhibitor(m_options.systemBus, QStringLiteral("Tovan Server"),
                                          QStringLiteral("Phones can reach this computer"), this);
    // Signal to signal: the inhibitor's changes are passed on as this object's own, matching the
    // two getters that read from it.
    connect(m_sleepInhibitor, &SleepInhibitor::activeChanged, this, &AppDelegate::keepAwakeActiveChanged);
    connect(m_sleepInhibitor, &SleepInhibitor::availableChanged, this, &AppDelegate::keepAwakeAvailableChanged);
}

AppDelegate::~AppDelegate()
{
    // What refers to the server and the pairing manager goes before them: the command
    // clients, and the hold on the computer that follows the server's status.
    delete m_control;
    delete m_keepAwakeManager;
}

bool AppDelegate::setupCompleted() const
{
    // An answer that was never stored counts as not completed. migrateSetupCompletedIfNeeded tells
    // the two apart, this getter does not.
    return m_settings.setupCompleted().value_or(false);
}

bool AppDelegate::keepAwakeActive() const
{
    return m_sleepInhibitor->isActive();
}

bool AppDelegate::keepAwakeAvailable() const
{
    return m_sleepInhibitor->isAvailable();
}

void AppDelegate::migrateSetupCompletedIfNeeded()
{
    // Tests whether an answer is stored, not what it says: a stored false also ends the migration
    // here.
    if (m_settings.setupCompleted())
        return;
    const auto identity = m_store->serverIdentity();
    const auto devices = m_store->pairedDeviceIDs();
    // If either read fails, nothing is stored, so a later call can try again instead of fixing a
    // wrong answer.
    if (!identity || !devices) {
        qCWarning(lcAppDelegate, "Cannot tell whether this host was set up before: %s",
                  qUtf8Printable(!identity ? identity.error() : devices.error()));
        return;
    }
    // Either trace of earlier use is enough: no identity but two paired devices gives true; no
    // identity and no devices gives false, which leads to the first-run setup.
    m_settings.setSetupCompleted(identity->has_value() || !devices->isEmpty());
    emit setupCompletedChanged();
}

void AppDelegate::applicationDidFinishLaunching()
{
    // The single-instance rule ran before the trust store was opened (see main).
    migrateSetupCompletedIfNeeded();

    // The pairing handler, relay client and paired devices are in place before start() below, so
    // the server does not begin without them.
    m_connectionManager->setPairingHandler(m_pairingManager);
    m_pairingManager->setRelayClient(m_connectionManager->relayClient());
    m_pairingManager->loadPairedDevices();

    if (!m_options.controlSocketPath.isEmpty()) {
        m_control = new HostControlServer(*m_pairingManager, *m_connectionManager, this);
        // A socket that cannot be opened costs only the command clients; launch goes on after the
        // warning.
        if (auto listening = m_control->listen(m_options.controlSocketPath); !listening)
            qCWarning(lcAppDelegate, "Could not open the control socket: %s", qUtf8Printable(listening.error()));
    }

    if (setupCompleted()) {
        m_updateChecker->setAutomaticallyChecksForUpdates(true);
        m_updateChecker->startUpdater();
        m_connectionManager->start();
        syncLaunchAtLogin();
    } else {
        qCInfo(lcAppDelegate, "First run: the server starts once setup is finished or skipped");
        m_updateChecker->setAutomaticallyChecksForUpdates(false);
        setShowServerSetup(true);
        setRegularApplication(true);
        emit showSetupRequested();
        showDashboardWindow(8);
    }

    // Takes the saved setting as its starting value; later changes reach it through
    // keepAwakeChanged, which setKeepAwake emits.
    m_keepAwakeManager = new KeepAwakeManager(m_connectionManager, m_sleepInhibitor, m_settings.keepAwake(), this);
    connect(this, &AppDelegate::keepAwakeChanged, m_keepAwakeManager, &KeepAwakeManager::setKeepAwake);

    m_wakeWatcher = new WakeWatcher(m_options.systemBus, this);
    connect(m_wakeWatcher, &WakeWatcher::woke, this, &AppDelegate::handleWake);
    if (auto* gui = guiApplication())
        m_didBecomeActiveObserver
            = connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                  if (state == Qt::ApplicationActive)
                      handleBecameActive();
              });

    if (setupCompleted()) {
        // Holds only until the dashboard is found: bringDashboardForward switches back to a
        // regular application when it raises the window.
        setRegularApplication(false);
        showDashboardWindow(12);
    }
}

bool AppDelegate::applicationShouldHandleReopen()
{
    showDashboardWindow(8);
    return true;
}

void AppDelegate::applicationWillTerminate()
{
    // The watcher exists only once launching has got that far, so ending earlier must not touch
    // it.
    if (m_wakeWatcher)
        m_wakeWatcher->stop();
    disconnect(m_didBecomeActiveObserver);
}

void AppDelegate::finishSetup()
{
    leaveSetup("server_setup_completed");
}

void AppDelegate::skipSetup()
{
    leaveSetup("server_setup_skipped");
}

void AppDelegate::leaveSetup(const char* event)
{
    trackAnalyticsEvent(QString::fromLatin1(event));
    // Read before the setting is written, since afterwards it would always be false. Leaving setup
    // a second time therefore emits no setupCompletedChanged.
    const bool changed = !setupCompleted();
    m_settings.setSetupCompleted(true);
    if (changed)
        emit setupCompletedChanged();
    setShowServerSetup(false);
    const auto status = m_connectionManager->status();
    // A server in another state is left alone, so leaving setup again does not start it twice.
    // After an error this serves as a new try.
    if (status == ConnectionManager::Status::idle || status == ConnectionManager::Status::error)
        m_connectionManager->start();
    // Needs the setting saved above: it returns early while setup is not completed.
    syncLaunchAtLogin();
    m_updateChecker->setAutomaticallyChecksForUpdates(true);
    m_updateChecker->startUpdater();
    m_updateChecker->checkForUpdatesInBackground();
    setRegularApplication(false);
}

void AppDelegate::showDashboardWindow(int retries)
{
    if (retries < 1)
        return;
    // The request goes out once; only the raising is repeated, since the window may appear some
    // time after the signal.
    emit showDashboardRequested();
    raiseDashboardWindow(retries);
}

void AppDelegate::raiseDashboardWindow(int retries)
{
    if (retries < 1 || bringDashboardForward())
        return;
    // One try now and the others 80 ms apart: with 12 retries, 12 tries spread over 11 waits,
    // about 880 ms. The count then reaches 0 and the chain ends without an error.
    QTimer::singleShot(80, this, [this, retries] { raiseDashboardWindow(retries - 1); });
}

bool AppDelegate::bringDashboardForward()
{
    if (!guiApplication())
        return false;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        // Matches the exact title, so the dashboard window must keep the title "Tovan" or it is
        // never raised. A hidden window does not count, and the caller tries again.
        if (window->isVisible() && window->title() == QStringLiteral("Tovan")) {
            setRegularApplication(true);
            window->raise();
            window->requestActivate();
            return true;
        }
    }
    return false;
}

void AppDelegate::showPairingWindow()
{
    emit showPairingWindowRequested();
}

void AppDelegate::setKeepAwake(bool on)
{
    trackAnalyticsEvent(QStringLiteral("server_setting_changed"),
                        { { QStringLiteral("setting"), QStringLiteral("keep_awake") },
                          { QStringLiteral("value"), on ? QStringLiteral("true") : QStringLiteral("false") } });
    m_settings.setKeepAwake(on);
    emit keepAwakeChanged(on);
}

void AppDelegate::setLaunchAtLogin(bool on)
{
    trackAnalyticsEvent(QStringLiteral("server_setting_changed"),
                        { { QStringLiteral("setting"), QStringLiteral("launch_at_login") },
                          { QStringLiteral("value"), on ? QStringLiteral("true") : QStringLiteral("false") } });
    // The choice is saved before the autostart entry is touched and is kept if that fails. With
    // the setting on, syncLaunchAtLogin tries to register again at the next launch.
    m_settings.setLaunchAtLogin(on);
    const auto changed = on ? m_autostart.registerEntry() : m_autostart.unregisterEntry();
    if (!changed)
        qCWarning(lcAppDelegate, "Launch at login could not be changed: %s", qUtf8Printable(changed.error()));
    emit launchAtLoginChanged(on);
}

void AppDelegate::syncLaunchAtLogin()
{
    migrateSetupCompletedIfNeeded();
    // Registers only, and only once setup is done, so a first run leaves no autostart entry behind
    // before the user has been through setup.
    if (!setupCompleted() || !m_settings.launchAtLogin())
        return;
    if (auto registered = m_autostart.registerEntry(); !registered)
        qCWarning(lcAppDelegate, "Launch at login could not be set up: %s", qUtf8Printable(registered.error()));
}

void AppDelegate::quit()
{
    // The pairing code is cleared and the server stopped before the event loop is told to end.
    m_pairingManager->clearCode();
    m_connectionManager->stop();
    // exit(), not quit(): quit() first asks every window to close, and a dashboard
    // without a tray answers a close by asking whether to quit.
    QCoreApplication::exit(0);
}

void AppDelegate::handleWake()
{
    // Reloaded before the restart, so the server comes back with the current list of devices. An
    // idle server, as during first-run setup, stays stopped; one in error is restarted too.
    m_pairingManager->loadPairedDevices();
    if (m_connectionManager->status() != ConnectionManager::Status::idle)
        m_connectionManager->restart();
}

void AppDelegate::handleBecameActive()
{
    m_pairingManager->loadPairedDevices();
}

void AppDelegate::setShowServerSetup(bool show)
{
    if (m_showServerSetup == show)
        return;
    m_showServerSetup = show;
    emit showServerSetupChanged();
}

void AppDelegate::setRegularApplication(bool regular)
{
    // Several paths set this in turn, such as each raise of the dashboard; only a real change is
    // announced.
    if (m_regularApplication == regular)
        return;
    m_regularApplication = regular;
    emit regularApplicationChanged();
}

} // namespace tovan
