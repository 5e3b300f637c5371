// Strangers on the local network open TLS WebSockets to the host as fast as they can and
// send made-up handshakes, from one loopback address and then from many, while a paired
// phone on another address reconnects every 100 ms and waits 50-300 ms before each
// handshake, as a phone on Wi-Fi does. For each, the share of the phone's reconnects that
// were accepted and its ping round trips, beside the same phone with no strangers in the
// same run. Only loopback addresses are used. Prints figures; asserts nothing.
//
//   build/bin/tovan-churn-bench [--seconds 10] [--threads 3] [--sources 256] [--host-logs]
#include "BenchSupport.h"
#include "platform/DescriptorLimit.h"
#include "server/ConnectionAdmission.h"

#include <deque>
#include <random>

namespace {

using namespace tovan::bench;

struct Options {
    int seconds = 10;
    int threads = 3;
    int sources = 256;
    bool hostLogs = false;
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        exitOnHelp(argument, argv[0],
                   "usage: %s [--seconds N] [--threads N] [--sources N] [--host-logs]\n"
                   "Strangers churn unpaired connections from one and then from many loopback addresses\n"
                   "while a paired phone reconnects; its accepted share and ping beside the same phone alone.\n"
                   "  --seconds    length of each phase, 1 to 600 (default 10)\n"
                   "  --threads    stranger threads, 1 to 16 (default 3)\n"
                   "  --sources    loopback addresses the strangers use, 1 to 60000 (default 256)\n"
                   "  --host-logs  let the host log to stderr\n");
        if (argument == "--seconds")
            options.seconds = std::clamp(std::stoi(value()), 1, 600);
        else if (argument == "--threads")
            options.threads = std::clamp(std::stoi(value()), 1, 16);
        else if (argument == "--sources")
            options.sources = std::clamp(std::stoi(value()), 1, 60000);
        else if (argument == "--host-logs")
            options.hostLogs = true;
        else
            throw std::runtime_error("unknown argument " + std::string(argument));
    }
    return options;
}

std::string envelope(std::string_view type, std::string_view payloadJson)
{
    return R"({"channel":"control","type":")" + std::string(type) + R"(","payload":")" + b64::encode(payloadJson)
        + "\"}";
}

// Loopback addresses 127.1.x.y for the strangers; the phone uses 127.0.0.1.
std::vector<std::string> strangerSources(int count)
{
    std::vector<std::string> sources;
    for (int i = 1; i <= count; ++i)
        sources.push_back("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return sources;
}

// Threads that each open connections from their share of `sources` as fast as they can,
// keep up to 256 of them open (dropping their oldest), and stop when told.
class Strangers {
public:
    Strangers(std::uint16_t port, const std::vector<std::string>& sources, int threads)
    {
        for (int t = 0; t < threads; ++t) {
            std::vector<std::string> mine;
            for (std::size_t i = std::size_t(t); i < sources.size(); i += std::size_t(threads))
                mine.push_back(sources[i]);
            if (mine.empty())
                mine.push_back(sources[std::size_t(t) % sources.size()]);
            m_threads.emplace_back([this, port, mine = std::move(mine), t] { churn(port, mine, t); });
        }
    }
    ~Strangers()
    {
        m_stop = true;
        for (auto& thread : m_threads)
            thread.join();
    }

    int opened() const { return m_opened; }
    int refused() const { return m_refused; }

private:
    void churn(std::uint16_t port, const std::vector<std::string>& sources, int thread)
    {
        std::deque<WebSocketClient> open;
        for (std::uint64_t n = 0; !m_stop; ++n) {
            try {
                WebSocketClient peer(TlsClientStream::connect(port, {}, sources[n % sources.size()].c_str()));
                peer.upgrade(port);
                peer.sendText(envelope("handshake_request",
                                       R"({"version":"0.1.0","client_id":"STRANGER-)" + std::to_string(thread) + "-"
                                           + std::to_string(n) + "\"}"));
                open.push_back(std::move(peer));
                if (open.size() > 256)
                    open.pop_front();
                ++m_opened;
            } catch (const std::exception&) {
                ++m_refused;
            }
        }
    }

    std::atomic<bool> m_stop = false;
    std::atomic<int> m_opened = 0;
    std::atomic<int> m_refused = 0;
    std::vector<std::thread> m_threads;
};

struct PhoneFigures {
    int attempts = 0;
    int accepted = 0;
    std::vector<double> handshakeMs;
    std::vector<double> pingMs;
};

// The paired phone: reconnects every 100 ms for `seconds`, waiting 50-300 ms between its
// upgrade and its handshake, and pings five times on each accepted connection.
PhoneFigures reconnectingPhone(std::uint16_t port, int duration)
{
    PhoneFigures figures;
    std::mt19937 random(25);
    const auto end = Clock::now() + std::chrono::seconds(duration);
    while (Clock::now() < end && figures.attempts < 10000) {
        ++figures.attempts;
        try {
            WebSocketClient phone(TlsClientStream::connect(port, {}, "127.0.0.1"));
            phone.upgrade(port);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(50, 300)(random)));
            const auto asked = Clock::now();
            phone.sendText(envelope("handshake_request", R"({"version":"0.1.0","client_id":"PHONE"})"));
            std::string answer;
            while (answer.find("handshake_response") == std::string::npos)
                answer = std::string(phone.nextMessage());
            figures.handshakeMs.push_back(seconds(Clock::now() - asked) * 1e3);
            const auto response = parseEnvelope(answer);
            if (!response || response->payload.size() % 4 != 0)
                continue;
            std::string record(b64::decodedSize(response->payload), '\0');
            if (!b64::decode(response->payload, record.data())
                || record.find(R"("accepted":true)") == std::string::npos)
                continue;
            ++figures.accepted;
            for (int seq = 1; seq <= 5; ++seq) {
                const auto sent = Clock::now();
                phone.sendText(envelope("app_ping", "{\"seq\":" + std::to_string(seq) + "}"));
                while (phone.nextMessage().find("app_pong") == std::string_view::npos) { }
                figures.pingMs.push_back(seconds(Clock::now() - sent) * 1e3);
            }
        } catch (const std::exception&) {
            // Refused, cut or not answered: counted as not accepted.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return figures;
}

void report(const char* strangers, const PhoneFigures& phone, int duration, const Strangers* churn)
{
    const auto max
        = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    std::printf("%-26s %5d %7.1f%% %8.2f %8.2f %8.2f %8.2f %8.2f %9.0f %9.0f\n", strangers, phone.attempts,
                phone.attempts ? 100.0 * phone.accepted / phone.attempts : 0.0, percentile(phone.handshakeMs, 0.99),
                percentile(phone.pingMs, 0.5), percentile(phone.pingMs, 0.99), max(phone.pingMs),
                max(phone.handshakeMs), churn ? double(churn->opened()) / duration : 0.0,
                churn ? double(churn->refused()) / duration : 0.0);
    std::fflush(stdout);
}

int run(const Options& options, std::uint16_t port)
{
    std::printf("%-26s %5s %8s %8s %8s %8s %8s %8s %9s %9s\n", "strangers", "tries", "accepted", "hs p99", "ping p50",
                "p99", "max", "hs max", "opened/s", "refused/s");
    report("none", reconnectingPhone(port, options.seconds), options.seconds, nullptr);
    {
        Strangers churn(port, { "127.0.0.2" }, options.threads);
        const PhoneFigures phone = reconnectingPhone(port, options.seconds);
        report("from one address", phone, options.seconds, &churn);
    }
    {
        Strangers churn(port, strangerSources(options.sources), options.threads);
        const PhoneFigures phone = reconnectingPhone(port, options.seconds);
        const std::string label = "from " + std::to_string(options.sources) + " addresses";
        report(label.c_str(), phone, options.seconds, &churn);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return guardedMain("tovan-churn-bench", [&] {
        const Options options = parseOptions(argc, argv);
        tovan::raiseDescriptorLimit();
        const HostProcess host([&](UniqueFd portPipe) {
            tovan::WebSocketServer::Options server;
            server.limits = tovan::ConnectionLimits::forDescriptorLimit(tovan::raiseDescriptorLimit());
            return runBenchHost(std::move(portPipe), "tovan-churn-bench-host", options.hostLogs, { server, {} });
        });
        std::printf("load average %s; %d s per row, %d stranger threads\n", loadAverage().c_str(), options.seconds,
                    options.threads);
        return run(options, host.port());
    });
}
