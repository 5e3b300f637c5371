#include "UnixSignalWatcher.h"
#include "server/WebSocketServer.h"
#include "shared/CertificateUtilities.h"
#include "shared/TovanProtocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLoggingCategory>

#include <csignal>
#include <cstdio>

Q_LOGGING_CATEGORY(lcApp, "App")

namespace {

constexpr quint16 kDefaultPort = 8765;

struct CommandLine {
    bool headless = false;
    quint16 port = kDefaultPort;
};

// Exits the process for --help, --version and malformed options.
CommandLine parseCommandLine(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tovan host: lets a paired phone use this computer's terminals, "
                                                    "coding agents, git and local development servers."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headless(QStringLiteral("headless"), QStringLiteral("Run without any window (servers, CI)."));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Listen on <port> instead of %1.").arg(kDefaultPort),
                                  QStringLiteral("port"));
    parser.addOption(headless);
    parser.addOption(port);
    parser.process(app);

    CommandLine result;
    result.headless = parser.isSet(headless);
    if (parser.isSet(port)) {
        bool ok = false;
        const uint value = parser.value(port).toUInt(&ok);
        if (!ok || value > 65535) {
            std::fprintf(stderr, "tovan-server: invalid port \"%s\"\n", qPrintable(parser.value(port)));
            std::exit(2);
        }
        result.port = quint16(value);
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    tovan::UnixSignalWatcher::blockForProcess({ SIGINT, SIGTERM });
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tovan-server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOVAN_VERSION));
    qSetMessagePattern(QStringLiteral("%{time yyyy-MM-ddThh:mm:ss.zzz} %{if-category}%{category} %{endif}%{type}: %{message}"));

    tovan::UnixSignalWatcher signalWatcher({ SIGINT, SIGTERM });
    const CommandLine options = parseCommandLine(app);
    if (!options.headless)
        qCInfo(lcApp, "No desktop interface in this build; running headless");

    tovan::TlsIdentity identity;
    QByteArray certificateDER;
    try {
        const auto generated = tovan::CertificateUtilities::generateServerCertificate(QStringLiteral("Tovan Server"));
        identity = tovan::CertificateUtilities::createSecIdentity(generated.certificateDER, generated.privateKeyPEM);
        certificateDER = generated.certificateDER;
    } catch (const tovan::CertificateError& e) {
        qCCritical(lcApp, "Could not create the server identity: %s", e.what());
        return 1;
    }

    tovan::WebSocketServer server(identity, certificateDER);
    if (const auto error = server.start(options.port)) {
        qCCritical(lcApp, "Could not listen on port %u: %s", unsigned(options.port), qUtf8Printable(*error));
        return 1;
    }
    qCInfo(lcApp, "Listening on port %d (protocol %s)", server.portNumber(),
           std::string(tovan::TovanProtocol::version).c_str());

    QObject::connect(&signalWatcher, &tovan::UnixSignalWatcher::received, &app, [&server](int signalNumber) {
        qCInfo(lcApp, "Signal %d received, stopping", signalNumber);
        server.stop();
        QCoreApplication::quit();
    });
    return app.exec();
}
