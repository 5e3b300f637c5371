#include "TovanServerApp.h"

#include "DesktopHost.h"
#include "UnixSignalWatcher.h"
#include "host/Host.h"
#include "platform/Settings.h"
#include "platform/XdgDirectories.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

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
    if (!store) {
        std::fprintf(stderr, "tovan-server: %s\n", qUtf8Printable(store.error()));
        return 1;
    }
    if (!*store)
        return showAlreadyRunningAlert();

    // The tray keeps running with every window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    DesktopHost::Options hostOptions;
    hostOptions.host.port = m_options.port;
    hostOptions.host.server.limits = m_options.connectionLimits;
    hostOptions.host.relay = Host::relayConfiguration(QProcessEnvironment::systemEnvironment(),
                                                      Settings(Settings::defaultFilePath(directories)));
    hostOptions.host.controlSocketPath = Host::controlSocketPath(directories);
    hostOptions.executablePath = QCoreApplication::applicationFilePath();
    DesktopHost host(directories, *store, hostOptions);
    if (m_options.attachInterface)
        m_options.attachInterface(host);

    QObject::connect(&m_application, &QCoreApplication::aboutToQuit, &host, &DesktopHost::shutdown);
    QObject::connect(&m_signalWatcher, &UnixSignalWatcher::received, &host, [&host](int signalNumber) {
        qCInfo(lcDesktop, "Signal %d received, stopping", signalNumber);
        host.quit();
    });
    host.launch();
    return QCoreApplication::exec();
}

int TovanServerApp::showAlreadyRunningAlert()
{
    qCWarning(lcDesktop, "Tovan is already running");
    QMessageBox alert;
    alert.setIcon(QMessageBox::Warning);
    alert.setWindowTitle(QStringLiteral("Tovan"));
    alert.setText(QStringLiteral("Tovan is already running"));
    alert.setInformativeText(
        QStringLiteral("Another instance of Tovan Server is active. Only one instance can run at a time."));
    alert.addButton(QStringLiteral("Quit"), QMessageBox::AcceptRole);
    // Dismissed by its button, or ended by a signal like any other run.
    QObject::connect(&alert, &QDialog::finished, &m_application, [] { QCoreApplication::exit(1); });
    QObject::connect(&m_signalWatcher, &UnixSignalWatcher::received, &alert, &QDialog::reject);
    alert.open();
    return QCoreApplication::exec();
}

} // namespace tovan
