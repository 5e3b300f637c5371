// What peers that are not paired, idle paired phones and one phone sending a huge message
// cost the host: for each, the connections it keeps, its private memory and descriptors
// (peak and at the end), and the ping round trip of a separate live phone meanwhile, beside
// the same round trip with nothing going on in the same run. Prints figures; asserts
// nothing.
//
//   build/bin/tovan-attack-bench [--connections 500] [--idle-phones 200] [--large-message 60M]
#include "BenchSupport.h"
#include "platform/DescriptorLimit.h"
#include "server/ConnectionAdmission.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

using namespace tovan::bench;

struct Options {
    int connections = 500;
    int idlePhones = 200;
    std::uint64_t largeMessage = 60ull * 1024 * 1024;
    bool hostLogs = false;
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
        exitOnHelp(argument, argv[0],
                   "usage: %s [--connections N] [--idle-phones N] [--large-message N[K|M|G]] [--host-logs]\n"
                   "What unpaired peers, idle paired phones and one huge message cost the host: connections\n"
                   "kept, private memory and descriptors, and a live phone's ping beside the same ping with\n"
                   "nothing going on.\n"
                   "  --connections    unpaired connections opened at once (default 500)\n"
                   "  --idle-phones    idle paired phones, 1 to 256 (default 200)\n"
                   "  --large-message  size of the one huge message (default 60M)\n"
                   "  --host-logs      let the host log to stderr\n");
        if (argument == "--connections")
            options.connections = std::stoi(std::string(value()));
        else if (argument == "--idle-phones")
            options.idlePhones = std::clamp(std::stoi(std::string(value())), 1, 256);
        else if (argument == "--large-message")
            options.largeMessage = parseSize(value()).value_or(options.largeMessage);
        else if (argument == "--host-logs")
            options.hostLogs = true;
        else
            throw std::runtime_error("unknown argument " + std::string(argument));
    }
    return options;
}

std::string envelope(std::string_view channel, std::string_view type, std::string_view payloadJson)
{
    return "{\"channel\":\"" + std::string(channel) + "\",\"type\":\"" + std::string(type) + "\",\"payload\":\""
        + b64::encode(payloadJson) + "\"}";
}

WebSocketClient connectPhone(std::uint16_t port, bool handshake, const std::string& clientId = "LIVE",
                             const char* source = nullptr)
{
    WebSocketClient phone(TlsClientStream::connect(port, {}, source));
    phone.upgrade(port);
    if (handshake) {
        phone.sendText(
            envelope("control", "handshake_request", R"({"version":"0.1.0","client_id":")" + clientId + R"("})"));
        while (phone.nextMessage().find("handshake_response") == std::string_view::npos) { }
    }
    return phone;
}

// One row: what was kept, the live phone's round trips, the host's peak footprint while
// the attack ran and its footprint at the end of it.
void report(const char* attack, const std::string& kept, const std::vector<double>& trips, const HostProcess& host,
            const FootprintSampler& footprint)
{
    std::printf("%-34s %-22s %8.2f %8.2f %8.2f %8.1f %8.1f %6zu %6zu\n", attack, kept.c_str(), percentile(trips, 0.5),
                percentile(trips, 0.99), trips.empty() ? 0.0 : *std::max_element(trips.begin(), trips.end()),
                footprint.peakMiB(), privateMiB(host.pid()), footprint.peakDescriptors(), descriptors(host.pid()));
    std::fflush(stdout);
}

int run(const Options& options, const HostProcess& host)
{
    const std::uint16_t port = host.port();
    std::printf("%-34s %-22s %8s %8s %8s %8s %8s %6s %6s\n", "attack", "kept", "ping p50", "p99", "max", "MiB peak",
                "end", "fds pk", "end");
    LivePhone live(port);
    {
        FootprintSampler footprint(host.pid());
        report("none (idle)", "-", live.pingWhile({}), host, footprint);
    }
    // Paired phones that stay connected and say nothing: what each one costs the host while
    // it waits (each answered one ping, so it is past every start-up step).
    {
        FootprintSampler footprint(host.pid());
        const double before = privateMiB(host.pid());
        std::vector<std::unique_ptr<WebSocketClient>> phones;
        for (int i = 0; i < options.idlePhones; ++i) {
            // Each from a network of its own, as phones are: one address opening two hundred
            // connections at once is what the host's admission throttles.
            const std::string source = "127.2." + std::to_string(i) + ".1";
            phones.push_back(std::make_unique<WebSocketClient>(
                connectPhone(port, true, "IDLE-" + std::to_string(i), source.c_str())));
            phones.back()->sendText(envelope("control", "app_ping", "{\"seq\":1}"));
        }
        for (auto& phone : phones)
            while (phone->nextMessage().find("app_pong") == std::string_view::npos) { }
        const double perPhoneKiB = (privateMiB(host.pid()) - before) * 1024 / options.idlePhones;
        char kept[64];
        std::snprintf(kept, sizeof kept, "%d, %.0f KiB each", options.idlePhones, perPhoneKiB);
        report("idle paired phones", kept, live.pingWhile({}), host, footprint);
    }

    // Unpaired peers that upgrade to WebSocket and then say nothing.
    {
        FootprintSampler footprint(host.pid());
        std::vector<std::unique_ptr<WebSocketClient>> peers;
        int refused = 0;
        const auto trips = live.pingWhile([&] {
            for (int i = 0; i < options.connections; ++i) {
                try {
                    peers.push_back(std::make_unique<WebSocketClient>(connectPhone(port, false)));
                } catch (const std::exception&) {
                    ++refused;
                }
            }
        });
        report("unpaired WebSocket connections", std::to_string(options.connections - refused) + " opened", trips, host,
               footprint);
    }
    // A peer that asks (WebSocket pings, app_ping) as fast as it can and never reads the
    // answers: the host's memory, and the live phone's round trips, while it goes on.
    for (const bool appPing : { false, true }) {
        FootprintSampler footprint(host.pid());
        WebSocketClient peer = connectPhone(port, false);
        std::atomic<bool> stop { false };
        std::atomic<std::uint64_t> sent { 0 };
        std::thread flooder([&] {
            const std::string ping = envelope("control", "app_ping", "{\"seq\":18446744073709551615}");
            try {
                while (!stop) {
                    if (appPing)
                        peer.sendText(ping);
                    else
                        peer.sendPing("are you there");
                    sent += appPing ? ping.size() : 13;
                }
            } catch (const std::exception&) {
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const auto trips = live.pingWhile([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
        stop = true;
        ::shutdown(peer.descriptor(), SHUT_RDWR);
        flooder.join();
        report(appPing ? "never-reading peer, app_ping" : "never-reading peer, pings",
               std::to_string(sent / (1024 * 1024)) + " MiB sent", trips, host, footprint);
    }
    // Peers that open TCP and never start TLS.
    {
        FootprintSampler footprint(host.pid());
        std::vector<UniqueFd> peers;
        const auto trips = live.pingWhile([&] {
            for (int i = 0; i < options.connections; ++i)
                peers.push_back(TlsClientStream::connectLoopback(port));
        });
        WebSocketClient fresh = connectPhone(port, true);
        report("TCP without TLS", std::to_string(peers.size()) + ", fresh phone in", trips, host, footprint);
    }
    // Unpaired peers that send the largest message an accepted phone may.
    {
        FootprintSampler footprint(host.pid());
        const std::string huge(64 * 1024 * 1024, 'x');
        int closed = 0;
        const auto trips = live.pingWhile([&] {
            for (int i = 0; i < 16; ++i) {
                try {
                    WebSocketClient peer = connectPhone(port, false);
                    peer.sendText(huge);
                    peer.nextMessage();
                } catch (const std::exception&) {
                    ++closed;
                }
            }
        });
        report("unpaired 64 MiB messages", std::to_string(closed) + "/16 closed", trips, host, footprint);
    }
    // Phones and strangers at once: half hand-shake as a paired phone, half never do;
    // every one pings.
    {
        FootprintSampler footprint(host.pid());
        int answered = 0, refused = 0;
        std::vector<std::unique_ptr<WebSocketClient>> peers;
        const auto trips = live.pingWhile([&] {
            for (int i = 0; i < options.connections * 2; ++i) {
                try {
                    peers.push_back(std::make_unique<WebSocketClient>(connectPhone(port, i % 2 == 0)));
                    peers.back()->sendText(envelope("control", "app_ping", "{\"seq\":1}"));
                } catch (const std::exception&) {
                    ++refused;
                }
            }
            for (auto& peer : peers) {
                try {
                    while (peer->nextMessage().find("app_pong") == std::string_view::npos) { }
                    ++answered;
                } catch (const std::exception&) {
                }
            }
        });
        report("mixed paired and unpaired, pings",
               std::to_string(answered) + " pongs, " + std::to_string(refused) + " refused", trips, host, footprint);
    }
    // Accepted phones that send nothing but malformed envelopes.
    {
        FootprintSampler footprint(host.pid());
        const std::string junk[] = { "not json", "{}", R"({"channel":"shell","type":"x","payload":"%%%"})",
                                     envelope("nowhere", "app_ping", "{}"), envelope("control", "app_ping", "[1,2") };
        int closed = 0;
        const auto trips = live.pingWhile([&] {
            for (int i = 0; i < 64; ++i) {
                try {
                    WebSocketClient peer = connectPhone(port, true);
                    for (int n = 0; n < 1000; ++n)
                        peer.sendText(junk[n % std::size(junk)]);
                    peer.nextMessage();
                } catch (const std::exception&) {
                    ++closed;
                }
            }
        });
        report("malformed envelopes, 64 x 1000", std::to_string(closed) + "/64 closed", trips, host, footprint);
    }
    // An accepted phone sends one message near the limit.
    {
        FootprintSampler footprint(host.pid());
        const std::string payload
            = "{\"seq\":1,\"pad\":\"" + std::string(options.largeMessage * 3 / 4 - 32, 'x') + "\"}";
        const std::string message = envelope("control", "app_ping", payload);
        const auto trips = live.pingWhile([&] {
            WebSocketClient sender = connectPhone(port, true);
            sender.sendText(message);
            while (sender.nextMessage().find("app_pong") == std::string_view::npos) { }
        });
        report("accepted phone, one large message", std::to_string(message.size() / (1024 * 1024)) + " MiB answered",
               trips, host, footprint);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        FootprintSampler after(host.pid());
        report("  two seconds later", "-", live.pingWhile({}, 50), host, after);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return guardedMain("tovan-attack-bench", [&] {
        const Options options = parseOptions(argc, argv);
        const HostProcess host([&](UniqueFd portPipe) {
            tovan::WebSocketServer::Options server;
            server.limits = tovan::ConnectionLimits::forDescriptorLimit(tovan::raiseDescriptorLimit());
            return runBenchHost(std::move(portPipe), "tovan-attack-bench-host", options.hostLogs, { server, {} });
        });
        std::printf("load average %s\n", loadAverage().c_str());
        return run(options, host);
    });
}
