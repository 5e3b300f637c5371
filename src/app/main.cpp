/*
 * Starts the process in one of three roles: client for a command to the running host, desktop
 * application, or headless host. main() picks the application class from the raw arguments,
 * because the real parser needs an application object to exist first. It then parses the options
 * and hands over to runCommand(), TovanServerApp or runHost(), which share one signal watcher and
 * return the exit status.
 */
#include "DesktopHost.h"
#include "DesktopInterface.h"
#include "HostControlClient.h"
#include "TovanServerApp.h"
#include "UnixSignalWatcher.h"
#include "gui/InterfaceTranslations.h"
#include "gui/StatusPresentation.h"
#include "host/Host.h"
#include "pairing/PairingManager.h"
#include "platform/DescriptorLimit.h"
#include "platform/HeapTuning.h"
#include "platform/LogVerbosity.h"
#include "platform/Settings.h"
#include "platform/XdgDirectories.h"
#include "server/ConnectionManager.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThreadPool>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

Q_LOGGING_CATEGORY(lcApp, "App")

namespace {

constexpr quint16 kDefaultPort = tovan::TovanConstants::defaultPort;

struct CommandLine {
    // Only decides a log line in runHost(); the role itself was chosen by wantsDesktopInterface().
    bool headless = false;
    bool verbose = false;
    quint16 port = kDefaultPort;
    QStringList command; // pair | status | devices | unpair ID
};

// Exits the process for --help, --version and malformed arguments.
CommandLine parseCommandLine(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tovan host: lets a paired phone use this computer's terminals, coding agents, git and local "
                       "development servers.\n\nWith a command, talks to the running host instead:\n"
                       "  pair          show a pairing code and wait until a phone pairs\n"
                       "  status        server status, port and connected phones\n"
                       "  devices       paired device identifiers\n"
                       "  unpair ID     forget a paired device"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(QStringLiteral("headless"),
                                      QStringLiteral("Run without any window (servers, CI)."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Listen on <port> instead of %1.").arg(kDefaultPort),
                                  QStringLiteral("port"));
    const QCommandLineOption verbose(QStringLiteral("verbose"),
                                     QStringLiteral("Log debug lines too (each connection and message)."));
    parser.addOption(headless);
    parser.addOption(port);
    parser.addOption(verbose);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("pair, status, devices or unpair ID"),
                                 QStringLiteral("[command]"));
    parser.process(app);

    CommandLine result;
    result.headless = parser.isSet(headless);
    result.verbose = parser.isSet(verbose);
    if (parser.isSet(port)) {
        bool ok = false;
        const uint value = parser.value(port).toUInt(&ok);
        // Text such as "abc" or "-1" fails the conversion. 70000 converts but is caught by the
        // range check, since narrowing it to 16 bits would silently give 4464.
        if (!ok || value > 65535) {
            std::fprintf(stderr, "tovan-server: invalid port \"%s\"\n", qPrintable(parser.value(port)));
            std::exit(2);
        }
        result.port = quint16(value);
    }
    result.command = parser.positionalArguments();
    if (!result.command.isEmpty()) {
        static const QStringList known { QStringLiteral("pair"), QStringLiteral("status"), QStringLiteral("devices"),
                                         QStringLiteral("unpair") };
        const QString& name = result.command.front();
        // The count includes the command itself, so a bare "unpair" and "status extra" are both
        // refused. Bad usage exits with 2, which sets it apart from the 1 of a failed run.
        const qsizetype expected = name == QStringLiteral("unpair") ? 2 : 1;
        if (!known.contains(name) || result.command.size() != expected) {
            std::fprintf(stderr, "tovan-server: unknown command \"%s\" (see --help)\n",
                         qPrintable(result.command.join(u' ')));
            std::exit(2);
        }
    }
    return result;
}

// Decided before any application object exists, since only the desktop interface needs a
// display: no --headless, no command, no --help or --version, and a display to show on.
bool wantsDesktopInterface(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // Without the skip, the 9000 in "--port 9000" would look like a command. "--port=9000" is
        // a single argument with a leading dash and needs none.
        if (std::strcmp(argument, "--port") == 0 || std::strcmp(argument, "-port") == 0) {
            ++i; // its value
            continue;
        }
        if (argument[0] != '-')
            return false; // a command for the running host
        // These print text or run without windows, so they have to work where no display exists.
        // Other options, such as --verbose, do not affect the choice.
        for (const char* terminal : { "--headless", "-headless", "--help", "-h", "--help-all", "--version", "-v" }) {
            if (std::strcmp(argument, terminal) == 0)
                return false;
        }
    }
    // A variable that is set but empty counts as absent. QT_QPA_PLATFORM is accepted as well,
    // since it can select a platform that needs neither display, such as offscreen.
    const auto present = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return present("DISPLAY") || present("WAYLAND_DISPLAY") || present("QT_QPA_PLATFORM");
}

int runCommand(QCoreApplication& app, tovan::UnixSignalWatcher& signalWatcher, const CommandLine& options)
{
    const auto directories = tovan::XdgDirectories::fromEnvironment();
    tovan::HostControlClient client(tovan::Host::controlSocketPath(directories), options.command, stdout, stderr);
    // Queued: the client may finish before the event loop runs, when no host is listening.
    QObject::connect(
        &client, &tovan::HostControlClient::finished, &app, [](int status) { QCoreApplication::exit(status); },
        Qt::QueuedConnection);
    // Ctrl+C therefore ends a waiting pair through interrupt(), which closes the connection and
    // reports 130.
    QObject::connect(&signalWatcher, &tovan::UnixSignalWatcher::received, &client,
                     &tovan::HostControlClient::interrupt);
    // Runs with no patience: if no host is listening, the command fails at once, whereas a second
    // desktop launch keeps trying for 5 seconds.
    client.run();
    return app.exec();
}

int runHost(QCoreApplication& app, tovan::UnixSignalWatcher& signalWatcher, const CommandLine& options)
{
    const auto directories = tovan::XdgDirectories::fromEnvironment();
    tovan::HostStartup startup(directories);
    const auto store = startup.begin();
    if (!store) {
        std::fprintf(stderr, "tovan-server: %s\n", qUtf8Printable(store.error()));
        return 1;
    }
    // The store result is read as in TovanServerApp::run(), with null meaning that another host
    // runs. Here that ends the process without asking the other one for its window.
    if (!*store) {
        std::fprintf(stderr, "Tovan is already running\n");
        return 1;
    }
    if (!options.headless)
        qCInfo(lcApp, "No display: running headless");

    // Declared before the host it is passed to, so it is destroyed after it.
    const tovan::Settings settings(tovan::Settings::defaultFilePath(directories));
    tovan::Host::Options hostOptions;
    hostOptions.port = options.port;
    // As many connections as the descriptors allow, with room for shells, agents and git.
    hostOptions.server.limits = tovan::ConnectionLimits::forDescriptorLimit(tovan::raiseDescriptorLimit());
    hostOptions.relay = tovan::Host::relayConfiguration(QProcessEnvironment::systemEnvironment(), settings);
    hostOptions.controlSocketPath = tovan::Host::controlSocketPath(directories);
    hostOptions.services.agentSessionsFolder = tovan::PhoneServices::agentSessionsFolder(directories);
    tovan::Host host(settings, *store, hostOptions);
    // Comes before startServer(), so a host that cannot open ends with status 1 without having
    // started its server.
    if (auto opened = host.open(); !opened) {
        qCCritical(lcApp, "%s", qUtf8Printable(opened.error()));
        return 1;
    }
    // A server that cannot start (port in use, no identity) ends the headless host.
    QObject::connect(&host.connectionManager(), &tovan::ConnectionManager::statusChanged, &app,
                     [&host](tovan::ConnectionManager::Status status) {
                         // Checked on every status change, so an error that comes up long after
                         // the start also ends the process with status 1.
                         if (status == tovan::ConnectionManager::Status::error) {
                             qCCritical(lcApp, "Could not start the server: %s",
                                        qUtf8Printable(host.connectionManager().errorMessageText()));
                             QCoreApplication::exit(1);
                         }
                     });
    // The watcher delivers signals from the event loop, so this handler may log and stop the host
    // as ordinary code can. quit() ends the loop with status 0, making a signal a normal way to
    // stop.
    QObject::connect(&signalWatcher, &tovan::UnixSignalWatcher::received, &app, [&host](int signalNumber) {
        qCInfo(lcApp, "Signal %d received, stopping", signalNumber);
        host.stop();
        QCoreApplication::quit();
    });
    host.startServer();
    // Only a hint: the server runs without paired phones, and pairing goes through a second
    // process that talks to this one.
    if (host.pairingManager().pairedDeviceIDs().isEmpty())
        qCInfo(lcApp, "No phone is paired yet: run `tovan-server pair` to show a pairing code.");
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    // From here on a Ctrl+C stays pending instead of ending the process, and the watcher created
    // below picks it up.
    tovan::UnixSignalWatcher::blockForProcess({ SIGINT, SIGTERM });
    tovan::tuneHeapForStreaming();
    // Debug lines stay off until the parsed options are known; --verbose turns them on further
    // down.
    tovan::applyLogVerbosity(false);
    const bool desktop = wantsDesktopInterface(argc, argv);
    // QApplication aborts when it cannot reach a display, so it is created only for the desktop
    // role. The pointer is declared before the signal watcher and therefore outlives it.
    std::unique_ptr<QCoreApplication> application
        = desktop ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication& app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("tovan-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOVAN_VERSION));
    qSetMessagePattern(
        QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{if-category}%{category} %{endif}%{type}: %{message}"));

    tovan::UnixSignalWatcher signalWatcher({ SIGINT, SIGTERM });
    // Follows the name and version calls, because --version prints both and exits inside the
    // parser.
    const CommandLine options = parseCommandLine(app);
    if (options.verbose)
        tovan::applyLogVerbosity(true);
    int status = 0;
    if (!options.command.isEmpty()) {
        status = runCommand(app, signalWatcher, options);
    } else if (desktop) {
        tovan::TovanServerApp::Options desktopOptions;
        desktopOptions.port = options.port;
        // The descriptor limit is raised only in the two roles that accept phones; a command needs
        // just its one socket.
        desktopOptions.connectionLimits = tovan::ConnectionLimits::forDescriptorLimit(tovan::raiseDescriptorLimit());
        // Stored here and called by TovanServerApp::run() once the DesktopHost exists, just before
        // its launch.
        desktopOptions.attachInterface = [](tovan::DesktopHost& host) { new tovan::DesktopInterface(host); };
        // The desktop entry and icon installed with the package carry this name.
        QGuiApplication::setDesktopFileName(QStringLiteral("dev.tovan.server"));
        QApplication::setWindowIcon(tovan::presentation::applicationIcon());
        // In the desktop's language, before the first window exists.
        tovan::installInterfaceTranslations(app);
        // The downcast holds because this branch requires desktop to be true, the same condition
        // under which a QApplication was created above.
        status = tovan::TovanServerApp(static_cast<QApplication&>(app), signalWatcher, desktopOptions).run();
    } else {
        status = runHost(app, signalWatcher, options);
    }
    // Let background work finish and its threads end, so they release what they hold.
    QThreadPool::globalInstance()->waitForDone(10000);
    // The role's own status is returned even if the wait above reached its limit of 10 seconds.
    return status;
}
