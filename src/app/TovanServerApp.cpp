/*
 * Runs the desktop host, or wakes the one that is already running. run() asks HostStartup for the
 * store, and the result picks the path: an error ends the process, an empty store leads to
 * activateRunningHost(), and a real one to a DesktopHost that lives until the event loop ends. The
 * second path sends "show" through a HostControlClient and falls back to an alert when that fails.
 */
#include "TovanServerApp.h"

#include "DesktopHost.h"
#include "HostControlClient.h"
#include "UnixSignalWatcher.h"
#include "host/Host.h"
#include "platform/Settings.h"
#include "platform/XdgDirectories.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

#include <chrono>
#include <cstdio>

Q_LOGGING_CATEGORY(lcDesktop, "App")

namespace tovan {

TovanServerApp::TovanServerApp(QApplication& application, UnixSignalWatcher& signalWatcher, Options options)
    : m_application(application)
    , m_signalWatcher(signalWatcher)
    , m_options(std::move(options))
{
}

int TovanServerApp::run()
{
    const auto directories = XdgDirectories::fromEnvironment();
    HostStartup startup(directories);
    const auto store = startup.begin();
    // The result has two levels: an error here is a failed startup, while a null pointer inside a
    // successful result means that another host runs.
    if (!store) {
        std::fprintf(stderr, "tovan-server: %s\n", qUtf8Printable(store.error()));
        return 1;
    }
    if (!*store)
        return activateRunningHost(Host::controlSocketPath(directories));

    // The tray keeps running with every window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    DesktopHost::Options hostOptions;
    hostOptions.host.port = m_options.port;
    hostOptions.host.server.limits = m_options.connectionLimits;
    hostOptions.host.relay = Host::relayConfiguration(QProcessEnvironment::systemEnvironment(),
                                                      Settings(Settings::defaultFilePath(directories)));
    hostOptions.host.controlSocketPath = Host::controlSocketPath(directories);
    hostOptions.host.services.agentSessionsFolder = PhoneServices::agentSessionsFolder(directories);
    hostOptions.executablePath = QCoreApplication::applicationFilePath();
    DesktopHost host(directories, *store, hostOptions);
    if (m_options.attachInterface)
        m_options.attachInterface(host);

    // Hooked to aboutToQuit so that shutdown() runs however the loop is ended, while the host on
    // this stack frame still exists.
    QObject::connect(&m_application, &QCoreApplication::aboutToQuit, &host, &DesktopHost::shutdown);
    QObject::connect(&m_signalWatcher, &UnixSignalWatcher::received, &host, [&host](int signalNumber) {
        qCInfo(lcDesktop, "Signal %d received, stopping", signalNumber);
        host.quit();
    });
    host.launch();
    return QCoreApplication::exec();
}

int TovanServerApp::activateRunningHost(const QString& controlSocketPath)
{
    qCInfo(lcDesktop, "Tovan is already running: asking it for its window");
    // Its finished signal is connected as queued, because QCoreApplication::exit() has no effect
    // before exec() has started.
    HostControlClient client(controlSocketPath, { QStringLiteral("show") }, stdout, stderr);
    QObject::connect(
        &client, &HostControlClient::finished, &m_application,
        [this](int status) {
            // A host that answers "show" with an error, as HostControlServer does for a command it
            // does not know, gives status 1 here, and so does one that stays silent past the
            // patience below.
            if (status == 0)
                QCoreApplication::exit(0);
            else
                showAlreadyRunningAlert();
        },
        Qt::QueuedConnection);
    // Covers both the wait for an answer and the alert after it.
    QObject::connect(&m_signalWatcher, &UnixSignalWatcher::received, &m_application, [] { QCoreApplication::exit(1); });
    // The running host may still be on its way to opening the socket.
    client.run(std::chrono::seconds(5));
    return QCoreApplication::exec();
}

// The running host cannot show a window (it runs headless, or does not answer).
void TovanServerApp::showAlreadyRunningAlert()
{
    qCWarning(lcDesktop, "Tovan is already running");
    // On the heap because open() returns at once and the box must outlive this method;
    // WA_DeleteOnClose frees it.
    auto* alert = new QMessageBox;
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setIcon(QMessageBox::Warning);
    alert->setWindowTitle(QCoreApplication::translate("TovanServerApp", "Tovan"));
    alert->setText(QCoreApplication::translate("TovanServerApp", "Tovan is already running"));
    alert->setInformativeText(QCoreApplication::translate(
        "TovanServerApp", "Another instance of Tovan Server is active. Only one instance can run at a time."));
    alert->addButton(QCoreApplication::translate("TovanServerApp", "Quit"), QMessageBox::AcceptRole);
    // Dismissed by its button, or ended by a signal like any other run.
    QObject::connect(alert, &QDialog::finished, &m_application, [] { QCoreApplication::exit(1); });
    // Does not block, so control goes back to the loop in activateRunningHost(), which keeps
    // serving signals.
    alert->open();
}

} // namespace tovan
