#include "TovanServerApp.h"

#include "AppDelegate.h"
#include "HeadlessHost.h"
#include "UnixSignalWatcher.h"
#include "pairing/TrustStore.h"
#include "platform/PrivateFolders.h"
#include "platform/Settings.h"
#include "platform/SingleInstanceLock.h"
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
    if (auto ready = preparePrivateFolders(directories); !ready) {
        std::fprintf(stderr, "tovan-server: %s\n", qUtf8Printable(ready.error()));
        return 1;
    }
    // Checked before any store or setting is opened, so a second copy touches nothing.
    SingleInstanceLock instanceLock(directories.applicationRuntimeDir() + QStringLiteral("/tovan.lock"));
    const auto locked = instanceLock.tryLock();
    if (!locked) {
        std::fprintf(stderr, "tovan-server: %s\n", qUtf8Printable(locked.error()));
        return 1;
    }
    if (*locked == SingleInstanceLock::Outcome::heldByAnotherInstance)
        return showAlreadyRunningAlert();

    auto store = TrustStore::open(TrustStore::defaultDirectory(directories));
    if (!store) {
        std::fprintf(stderr, "tovan-server: %s\n", qUtf8Printable(store.error()));
        return 1;
    }

    // The tray keeps running with every window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    AppDelegate::Options delegateOptions;
    delegateOptions.port = m_options.port;
    delegateOptions.connectionLimits = m_options.connectionLimits;
    delegateOptions.relay = HeadlessHost::relayConfiguration(QProcessEnvironment::systemEnvironment(),
                                                             Settings(Settings::defaultFilePath(directories)));
    delegateOptions.executablePath = QCoreApplication::applicationFilePath();
    delegateOptions.controlSocketPath = HeadlessHost::controlSocketPath(directories);
    AppDelegate delegate(directories, *store, delegateOptions);
    if (m_options.attachInterface)
        m_options.attachInterface(delegate);

    QObject::connect(&m_application, &QCoreApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    QObject::connect(&m_signalWatcher, &UnixSignalWatcher::received, &delegate, [&delegate](int signalNumber) {
        qCInfo(lcDesktop, "Signal %d received, stopping", signalNumber);
        delegate.quit();
    });
    delegate.applicationDidFinishLaunching();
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
