// A phone's large upload through the relay while another phone pings the host directly:
// the direct phone's ping round trips during the upload, beside the same round trips with
// the relay idle in the same run, and what the upload cost the host's main thread. Prints
// figures; asserts nothing.
//
//   build/bin/tovan-relay-bench [--upload 60M] [--rounds 3] [--host-logs]
//
// Three processes: the relay with the relayed phone (played by the test fake, over real
// TLS WebSockets), the host (registered with that relay under one token), and this one,
// whose live phone pings the host over its own TLS WebSocket. The same uploads from a
// phone connected directly follow, to show what the relay path adds. The upload is one
// "agent_file_upload" message of the given size; above the host's file cap its reply is
// a refusal, but the message is carried and read whole all the same.
#include "BenchSupport.h"
#include "relay/RelayClient.h"
#include "shared/AgentMessages.h"
#include "shared/ControlMessages.h"
#include "support/FakeRelay.h"
#include "support/TestPhoneClient.h"

#include <QSocketNotifier>

namespace {

using namespace tovan::bench;
using namespace std::chrono_literals;

const QString kToken = QStringLiteral("bench-relay-token");

struct Options {
    std::uint64_t upload = 60ull * 1024 * 1024;
    int rounds = 3;
    bool hostLogs = false;
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
        exitOnHelp(argument, argv[0],
                   "usage: %s [--upload N[K|M|G]] [--rounds N] [--host-logs]\n"
                   "A live phone's ping to the host while another phone's large upload comes in through a\n"
                   "locally played relay, beside the same ping with the relay idle.\n"
                   "  --upload     size of the upload message (default 60M)\n"
                   "  --rounds     uploads each way (default 3)\n"
                   "  --host-logs  let the host log to stderr\n");
        if (argument == "--upload")
            options.upload = parseSize(value()).value_or(options.upload);
        else if (argument == "--rounds")
            options.rounds = std::max(1, std::stoi(std::string(value())));
        else if (argument == "--host-logs")
            options.hostLogs = true;
        else
            throw std::runtime_error("unknown argument " + std::string(argument));
    }
    return options;
}

// An upload whose envelope is about `size` bytes: the data is base64 in the record, and the
// record base64 in the envelope.
QByteArray uploadEnvelope(std::uint64_t size)
{
    tovan::AgentFileUpload upload;
    upload.sessionId = QStringLiteral("bench-session");
    upload.fileId = QStringLiteral("bench-file");
    upload.filename = QStringLiteral("upload.bin");
    upload.mimeType = QStringLiteral("application/octet-stream");
    upload.data = QByteArray(qsizetype(size * 9 / 16 - 256), 'u');
    return *tovan::MessageEncoding::encodeWrapped(tovan::MessageChannel::agent, tovan::AgentType::fileUpload, upload);
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + '\n';
    (void)!::write(fd, text.data(), text.size());
}

std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

// The relay and the relayed phone. Commands, a byte each on `commandFd`: 'c' connects the
// phone once the host is registered and hand-shakes; 'u' sends the upload and waits for
// its reply. Each answers a line on `resultFd`: "ok", the upload's seconds, or "failed".
int runRelay(UniqueFd readyPipe, const std::string& configFile, int commandFd, int resultFd, std::uint64_t upload,
             bool logs)
{
    if (!logs)
        ::setenv("QT_LOGGING_RULES", "*.debug=false;*.info=false", 1);
    static int argc = 1;
    static char name[] = "tovan-relay-bench-relay";
    static char* argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);
    tovan::test::FakeRelay relay;
    {
        const tovan::RelayConfiguration configuration = relay.configuration();
        std::ofstream out(configFile);
        out << configuration.baseURL.toStdString() << '\n'
            << configuration.webSocketURL.toStdString() << '\n'
            << configuration.caFile.toStdString() << '\n';
    }
    const std::uint16_t port = relay.registrationPort();
    (void)!::write(readyPipe.get(), &port, sizeof port);
    readyPipe.reset();

    const QByteArray message = uploadEnvelope(upload);
    tovan::test::TestPhoneClient phone;
    QSocketNotifier commands(commandFd, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
        char command = 0;
        if (::read(commandFd, &command, 1) != 1) {
            commands.setEnabled(false);
            app.quit();
            return;
        }
        if (command == 'c') {
            bool ok = relay.openRegistration(kToken, 30s) && phone.connectTo(relay.phoneURL(kToken), 10s);
            if (ok) {
                phone.send(tovan::MessageChannel::control, tovan::ControlType::handshakeRequest,
                           tovan::HandshakeRequest { QStringLiteral("0.1.0"), QStringLiteral("RELAYED") });
                const auto response
                    = phone.awaitRecord<tovan::HandshakeResponse>(tovan::ControlType::handshakeResponse, 10s);
                ok = response && response->accepted;
            }
            writeLine(resultFd, ok ? "ok" : "failed");
        } else if (command == 'u') {
            const auto start = Clock::now();
            phone.sendText(message);
            const auto reply
                = phone.awaitRecord<tovan::AgentFileUploadResponse>(tovan::AgentType::fileUploadResponse, 300s);
            writeLine(resultFd, reply ? std::to_string(seconds(Clock::now() - start)) : "failed");
        }
    });
    return app.exec();
}

// The host, registered with the relay under kToken; bridged messages reach its server.
int runHost(UniqueFd portPipe, const std::string& configFile, bool logs)
{
    return runBenchHost(
        std::move(portPipe), "tovan-relay-bench-host", logs, {}, [configFile](tovan::WebSocketServer& server) {
            std::ifstream in(configFile);
            std::string baseURL, webSocketURL, caFile;
            std::getline(in, baseURL);
            std::getline(in, webSocketURL);
            std::getline(in, caFile);
            tovan::RelayConfiguration configuration;
            configuration.issuanceApiKey = tovan::test::FakeRelay::kIssuanceKey;
            configuration.baseURL = QString::fromStdString(baseURL);
            configuration.webSocketURL = QString::fromStdString(webSocketURL);
            configuration.caFile = QString::fromStdString(caFile);
            auto client = tovan::RelayClient::create(configuration, &server);
            if (!client) {
                std::fprintf(stderr, "host: %s\n", qUtf8Printable(client.error()));
                return;
            }
            (*client)->setOnBridgeMessage([&server](const QByteArray& bytes, const tovan::TransportPtr& transport) {
                server.handleMessage(bytes, transport);
            });
            QObject::connect(*client, &tovan::RelayClient::bridgeClosed, &server,
                             [&server](quint64 connectionId) { server.transportClosed(connectionId); });
            (*client)->startRegistration({ kToken });
        });
}

void report(const char* row, const std::vector<double>& trips, const std::string& upload, const std::string& cpu)
{
    std::printf("%-34s %9.2f %9.2f %9.2f %8zu %12s %16s\n", row, percentile(trips, 0.5), percentile(trips, 0.99),
                trips.empty() ? 0.0 : *std::max_element(trips.begin(), trips.end()), trips.size(), upload.c_str(),
                cpu.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    return guardedMain("tovan-relay-bench", [&] {
        const Options options = parseOptions(argc, argv);
        const TemporaryFolder folder("tovan-relay-bench");
        const std::string configFile = folder.path() / "relay.conf";
        int commands[2], results[2];
        if (::pipe(commands) != 0 || ::pipe(results) != 0)
            throw std::runtime_error("pipe failed");
        const HostProcess relay([&](UniqueFd readyPipe) {
            return runRelay(std::move(readyPipe), configFile, commands[0], results[1], options.upload,
                            options.hostLogs);
        });
        const HostProcess host(
            [&](UniqueFd portPipe) { return runHost(std::move(portPipe), configFile, options.hostLogs); });

        LivePhone live(host.port());
        if (::write(commands[1], "c", 1) != 1)
            throw std::runtime_error("relay gone");
        if (readLine(results[0]) != "ok")
            throw std::runtime_error("the relayed phone did not reach the host");

        std::printf("load average %s\n", loadAverage().c_str());
        std::printf("%-34s %9s %9s %9s %8s %12s %16s\n", "live phone's ping (ms), while", "p50", "p99", "max",
                    "samples", "upload s", "host main CPU ms");
        report("the relayed phone is idle", live.pingWhile({}, 800), "-", "-");

        std::vector<double> uploadSeconds;
        const double cpuBefore = host.mainThreadCpuMs();
        const auto trips = live.pingWhile([&] {
            for (int round = 0; round < options.rounds; ++round) {
                if (::write(commands[1], "u", 1) != 1)
                    throw std::runtime_error("relay gone");
                const std::string line = readLine(results[0]);
                if (line == "failed" || line.empty())
                    throw std::runtime_error("the relayed upload got no reply");
                uploadSeconds.push_back(std::stod(line));
            }
        });
        const double cpuPerUpload = (host.mainThreadCpuMs() - cpuBefore) / options.rounds;
        char upload[32], cpu[32];
        std::snprintf(upload, sizeof upload, "%.2f", median(uploadSeconds));
        std::snprintf(cpu, sizeof cpu, "%.0f", cpuPerUpload);
        const std::string row
            = std::to_string(options.upload >> 20) + " MiB relayed upload x" + std::to_string(options.rounds);
        report(row.c_str(), trips, upload, cpu);

        // The same upload from a phone connected directly: what the relay adds.
        const QByteArray envelope = uploadEnvelope(options.upload);
        WebSocketClient direct(TlsClientStream::connect(host.port()));
        direct.upgrade(host.port());
        direct.sendText(R"({"channel":"control","type":"handshake_request","payload":")"
                        + b64::encode(R"({"version":"0.1.0","client_id":"DIRECT"})") + R"("})");
        while (direct.nextMessage().find("handshake_response") == std::string_view::npos) { }
        std::vector<double> directSeconds;
        const double directCpuBefore = host.mainThreadCpuMs();
        const auto directTrips = live.pingWhile([&] {
            for (int round = 0; round < options.rounds; ++round) {
                const auto start = Clock::now();
                direct.sendText(std::string_view(envelope.constData(), std::size_t(envelope.size())));
                while (direct.nextMessage().find("agent_file_upload_response") == std::string_view::npos) { }
                directSeconds.push_back(seconds(Clock::now() - start));
            }
        });
        std::snprintf(upload, sizeof upload, "%.2f", median(directSeconds));
        std::snprintf(cpu, sizeof cpu, "%.0f", (host.mainThreadCpuMs() - directCpuBefore) / options.rounds);
        const std::string directRow
            = std::to_string(options.upload >> 20) + " MiB direct upload x" + std::to_string(options.rounds);
        report(directRow.c_str(), directTrips, upload, cpu);
        return 0;
    });
}
