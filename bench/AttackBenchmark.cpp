// What peers that are not paired, idle paired phones and one phone sending a huge message
// cost the host: for each, the connections it keeps, its private memory and descriptors
// (peak and at the end), and the ping round trip of a separate live phone meanwhile, beside
// the same round trip with nothing going on in the same run. Then, over rounds that
// alternate with the same figures taken with nothing going on: a paired phone that reads its
// shell's output at a trickle, and a device that floods the host from a reconnecting phone's
// neighbourhood (its IPv6 /64, link-local, its IPv4 subnet, its very address) with the share
// of the phone's connections accepted within a second. Where root allows, the host and its
// LAN live in private network namespaces; otherwise only the loopback rows run. Prints
// figures; asserts nothing.
//
//   build/bin/tovan-attack-bench [--connections 500] [--idle-phones 200] [--large-message 60M]
//                                [--rounds 5] [--flood-seconds 4]
#include "BenchSupport.h"
#include "platform/DescriptorLimit.h"
#include "server/ConnectionAdmission.h"
#include "support/BlockingWebSocket.h"
#include "support/PrivateLan.h"
#include "support/UnpairedChurn.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

using namespace tovan::bench;

struct Options {
    int connections = 500;
    int idlePhones = 200;
    std::uint64_t largeMessage = 60ull * 1024 * 1024;
    int rounds = 5;
    int floodSeconds = 4;
    bool hostLogs = false;
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
        exitOnHelp(argument, argv[0],
                   "usage: %s [--connections N] [--idle-phones N] [--large-message N[K|M|G]] [--rounds N]\n"
                   "          [--flood-seconds N] [--host-logs]\n"
                   "What unpaired peers, idle paired phones and one huge message cost the host: connections\n"
                   "kept, private memory and descriptors, and a live phone's ping beside the same ping with\n"
                   "nothing going on; then, in rounds, a phone that reads a trickle and a flooder beside a\n"
                   "reconnecting phone (its /64, link-local, subnet, address; namespaces need root).\n"
                   "  --connections    unpaired connections opened at once (default 500)\n"
                   "  --idle-phones    idle paired phones, 1 to 256 (default 200)\n"
                   "  --large-message  size of the one huge message (default 60M)\n"
                   "  --rounds         rounds of the trickle and flood rows, 0 (none) to 50 (default 5)\n"
                   "  --flood-seconds  how long the phone reconnects in each flood row, 1 to 60 (default 4)\n"
                   "  --host-logs      let the host log to stderr\n");
        if (argument == "--connections")
            options.connections = std::stoi(std::string(value()));
        else if (argument == "--idle-phones")
            options.idlePhones = std::clamp(std::stoi(std::string(value())), 1, 256);
        else if (argument == "--large-message")
            options.largeMessage = parseSize(value()).value_or(options.largeMessage);
        else if (argument == "--rounds")
            options.rounds = std::clamp(std::stoi(std::string(value())), 0, 50);
        else if (argument == "--flood-seconds")
            options.floodSeconds = std::clamp(std::stoi(std::string(value())), 1, 60);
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

// A peer that asks (WebSocket pings, or app_ping) as fast as it can and never reads the
// answers, for two seconds and then five more while the live phone pings: what it sent, the
// live phone's round trips meanwhile, and the host's CPU time over those five seconds.
struct NeverReading {
    std::uint64_t sentBytes = 0;
    std::vector<double> trips;
    double hostCpuMs = 0;
};

NeverReading askWithoutReading(std::uint16_t port, bool appPing, const HostProcess& host, LivePhone& live)
{
    NeverReading result;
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
    const double cpuBefore = host.cpuMs();
    result.trips = live.pingWhile([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
    result.hostCpuMs = host.cpuMs() - cpuBefore;
    stop = true;
    ::shutdown(peer.descriptor(), SHUT_RDWR);
    flooder.join();
    result.sentBytes = sent;
    return result;
}

// A phone that the host turns away tries again every 100 ms, as a phone does, for up to ten
// seconds; `waited` says how long it took.
WebSocketClient connectPhoneRetrying(std::uint16_t port, const std::string& clientId, double* waited = nullptr)
{
    const auto started = Clock::now();
    for (;;) {
        try {
            WebSocketClient phone = connectPhone(port, true, clientId);
            if (waited)
                *waited = seconds(Clock::now() - started);
            return phone;
        } catch (const std::exception&) {
            if (Clock::now() - started > std::chrono::seconds(10))
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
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

// ---------------------------------------------------------------------------------------
// Rows taken in rounds, each beside the same figures with nothing going on

using tovan::test::BlockingWebSocket;
using tovan::test::PrivateLan;
using tovan::test::UnpairedChurn;

double maxOf(const std::vector<double>& values)
{
    return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// A paired phone whose shell prints without end, read at 16 KiB a second: when the host
// drops it, how much memory the host took meanwhile, whether the shell went on after the
// drop, and the live phone's round trips.
struct TrickleRound {
    double droppedAfterSeconds = -1; // never, within the time allowed
    double growthMiB = 0;
    bool shellWentOn = false;
    std::vector<double> trips;
};

TrickleRound trickleReader(std::uint16_t port, const HostProcess& host, LivePhone& live, int round)
{
    constexpr double kBytesPerSecond = 16 * 1024;
    constexpr auto kGiveUp = std::chrono::seconds(60);
    TemporaryFolder folder("tovan-attack-trickle");
    const std::string counter = (folder.path() / "counter").string();
    const std::string session = "trickle-" + std::to_string(round);
    // The shell rewrites the file on every turn: a read that finds it empty tries again.
    const auto count = [&] {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::ifstream file(counter);
            long long value = 0;
            if (file >> value && value > 0)
                return value;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0LL;
    };
    TrickleRound result;
    const double before = privateMiB(host.pid());
    FootprintSampler footprint(host.pid());
    WebSocketClient phone = connectPhoneRetrying(port, "TRICKLE-" + std::to_string(round));
    phone.sendText(envelope("terminal", "terminal_create", R"({"session_id":")" + session + R"("})"));
    while (phone.nextMessage().find("terminal_create_response") == std::string_view::npos) { }
    // Builtins only: the loop runs as fast as the terminal lets it.
    const std::string loop = "i=0; while :; do i=$((i+1)); echo $i > " + counter + "; printf '%04000d\\n' 0; done\n";
    phone.sendText(envelope("terminal", "terminal_input",
                            R"({"session_id":")" + session + R"(","data":")" + b64::encode(loop) + R"("})"));
    const auto started = Clock::now();
    result.trips = live.pingWhile([&] {
        try {
            while (Clock::now() - started < kGiveUp) {
                const std::size_t size = phone.nextMessage().size();
                std::this_thread::sleep_for(std::chrono::microseconds(std::int64_t(size * 1e6 / kBytesPerSecond)));
            }
        } catch (const std::exception&) {
            result.droppedAfterSeconds = seconds(Clock::now() - started);
        }
    });
    result.growthMiB = footprint.peakMiB() - before;
    const long long atDrop = count();
    const auto dropped = Clock::now();
    while (!result.shellWentOn && Clock::now() - dropped < std::chrono::seconds(5))
        result.shellWentOn = count() > atDrop + 100;
    // Another connection ends the shell.
    WebSocketClient closer = connectPhoneRetrying(port, "TRICKLE-CLOSER");
    closer.sendText(envelope("terminal", "terminal_close", R"({"session_id":")" + session + R"("})"));
    closer.sendText(envelope("control", "app_ping", R"({"seq":1})"));
    while (closer.nextMessage().find("app_pong") == std::string_view::npos) { }
    return result;
}

// Where a flooder sits beside the reconnecting phone: how each opens its TCP connections.
struct Neighbourhood {
    std::string name;
    std::function<UniqueFd()> phone;
    std::function<UniqueFd()> flooder;
};

std::vector<Neighbourhood> neighbourhoods(const PrivateLan* lan, std::uint16_t port)
{
    std::vector<Neighbourhood> list;
    if (!lan) {
        const auto loopback = [port] { return UnpairedChurn::connectLoopback(QStringLiteral("127.0.0.1"), port); };
        list.push_back({ "on the phone's address (loopback)", loopback, loopback });
        return list;
    }
    const auto from = [lan, port](const char* source, const char* target) {
        return [lan, port, source, target] { return lan->connect(source, target, port, 5); };
    };
    list.push_back({ "in the phone's IPv6 /64", from(PrivateLan::kPhoneIpv6, PrivateLan::kHostIpv6),
                     from(PrivateLan::kNeighbourIpv6, PrivateLan::kHostIpv6) });
    list.push_back({ "on link-local", from(PrivateLan::kPhoneLinkLocal, PrivateLan::kHostLinkLocal),
                     from(PrivateLan::kNeighbourLinkLocal, PrivateLan::kHostLinkLocal) });
    list.push_back({ "in the phone's IPv4 subnet", from(PrivateLan::kPhoneIpv4, PrivateLan::kHostIpv4),
                     from(PrivateLan::kNeighbourIpv4, PrivateLan::kHostIpv4) });
    list.push_back({ "on the phone's IPv4 address", from(PrivateLan::kPhoneIpv4, PrivateLan::kHostIpv4),
                     from(PrivateLan::kPhoneIpv4, PrivateLan::kHostIpv4) });
    return list;
}

// A paired phone that reconnects for `duration`: each connection TLS, upgrade and handshake
// at once, then closed, 50 ms apart.
struct Reconnects {
    int tries = 0;
    int accepted = 0;
    int withinSecond = 0;
    std::vector<double> answerMs;

    double withinSecondShare() const { return tries ? 100.0 * withinSecond / tries : 0.0; }
};

Reconnects reconnect(const std::function<UniqueFd()>& open, std::chrono::seconds duration)
{
    Reconnects result;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        const auto started = Clock::now();
        BlockingWebSocket phone(open());
        const std::optional<bool> answer = phone.connectAsPhone(QStringLiteral("NEIGHBOUR-PHONE"));
        const double ms = seconds(Clock::now() - started) * 1e3;
        ++result.tries;
        result.answerMs.push_back(ms);
        if (answer.value_or(false)) {
            ++result.accepted;
            result.withinSecond += ms <= 1000.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return result;
}

struct FloodRound {
    Reconnects phone;
    std::vector<double> trips;
    double growthMiB = 0;
    double flooderPerSecond = 0;
    // The host's CPU time per second while the phone reconnected.
    double hostCpuMsPerSecond = 0;
};

// The reconnecting phone and the live phone, with the flooder (two threads, connections that
// never start TLS, that stop after the upgrade and that send made-up handshakes, in turn)
// or without.
FloodRound floodRound(const Neighbourhood& where, bool flooded, const HostProcess& host, LivePhone& live,
                      std::chrono::seconds duration)
{
    FloodRound result;
    const double before = privateMiB(host.pid());
    FootprintSampler footprint(host.pid());
    std::vector<std::unique_ptr<UnpairedChurn>> flood;
    if (flooded) {
        for (int thread = 0; thread < 2; ++thread)
            flood.push_back(std::make_unique<UnpairedChurn>([&where](std::uint64_t) { return where.flooder(); },
                                                            UnpairedChurn::Behaviour::mixed));
        // Under way before the phone starts.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (flood[0]->opened() + flood[0]->refused() < 100 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int openedBefore = 0;
    for (const auto& churn : flood)
        openedBefore += churn->opened();
    const auto started = Clock::now();
    const double cpuBefore = host.cpuMs();
    result.trips = live.pingWhile([&] { result.phone = reconnect(where.phone, duration); });
    result.hostCpuMsPerSecond = (host.cpuMs() - cpuBefore) / seconds(Clock::now() - started);
    int opened = 0;
    for (const auto& churn : flood)
        opened += churn->opened();
    result.flooderPerSecond = (opened - openedBefore) / seconds(Clock::now() - started);
    result.growthMiB = footprint.peakMiB() - before;
    return result;
}

void runRounds(const Options& options, const HostProcess& host, LivePhone& live, const PrivateLan* lan)
{
    const std::uint16_t port = host.port();
    RoundReport report;
    std::printf("\nIn %d rounds, each beside the same phones with nothing going on (%s)\n", options.rounds,
                lan ? "host and LAN in private network namespaces" : "loopback only: no namespaces without root");

    // Peers that ask without reading: the live phone's ping, and the host's CPU time, beside
    // the same five seconds of pings with nothing going on.
    for (const bool appPing : { false, true }) {
        const std::string row = appPing ? "never-reading peer, app_ping" : "never-reading peer, pings";
        std::vector<double> p99, max, cpu, idleP99, idleMax, idleCpu;
        alternateRounds(
            options.rounds,
            { [&](int) {
                 const double before = host.cpuMs();
                 const auto trips = live.pingWhile([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
                 idleCpu.push_back(host.cpuMs() - before);
                 idleP99.push_back(percentile(trips, 0.99));
                 idleMax.push_back(maxOf(trips));
             },
              [&](int round) {
                  const NeverReading r = askWithoutReading(port, appPing, host, live);
                  p99.push_back(percentile(r.trips, 0.99));
                  max.push_back(maxOf(r.trips));
                  cpu.push_back(r.hostCpuMs);
                  std::printf("  round %d %s: %.1f MiB sent, host CPU %.0f ms in 5 s, live ping p99 %.2f max %.2f "
                              "ms\n",
                              round, row.c_str(), double(r.sentBytes) / kMiB, r.hostCpuMs, p99.back(), max.back());
                  std::fflush(stdout);
              } },
            [&](int) {
                report.figure(row + ": live ping p99 / idle").add(p99.back(), idleP99.back());
                report.figure(row + ": live ping max / idle").add(max.back(), idleMax.back());
            });
        std::printf("%-44s live ping p99 %.2f max %.2f ms, highest %.2f (idle %.2f, %.2f), host CPU %.0f ms per 5 s "
                    "(idle %.0f) (medians)\n",
                    row.c_str(), median(p99), median(max), maxOf(max), median(idleP99), median(idleMax), median(cpu),
                    median(idleCpu));
    }

    // The trickle reader.
    std::vector<double> dropped, growth, p99, max, idleP99;
    int wentOn = 0;
    alternateRounds(
        options.rounds,
        { [&](int) { idleP99.push_back(percentile(live.pingWhile({}), 0.99)); },
          [&](int round) {
              const TrickleRound r = trickleReader(port, host, live, round);
              if (r.droppedAfterSeconds >= 0)
                  dropped.push_back(r.droppedAfterSeconds);
              growth.push_back(r.growthMiB);
              p99.push_back(percentile(r.trips, 0.99));
              max.push_back(maxOf(r.trips));
              wentOn += r.shellWentOn;
              char when[64] = "not dropped within 60 s";
              if (r.droppedAfterSeconds >= 0)
                  std::snprintf(when, sizeof when, "dropped after %.1f s", r.droppedAfterSeconds);
              std::printf("  round %d trickle reader: %s, host +%.1f MiB peak, shell %s, live ping p99 %.2f max "
                          "%.2f ms\n",
                          round, when, r.growthMiB, r.shellWentOn ? "went on" : "held back", p99.back(), max.back());
              std::fflush(stdout);
          } },
        [&](int) { report.figure("trickle reader: live ping p99 / idle").add(p99.back(), idleP99.back()); });
    std::printf("%-44s dropped in %zu/%zu rounds (after %.1f s, median), shell went on in %d, host +%.1f MiB peak, "
                "live ping p99 %.2f max %.2f ms, highest %.2f (medians)\n",
                "paired phone reading 16 KiB/s", dropped.size(), growth.size(), median(dropped), wentOn, median(growth),
                median(p99), median(max), maxOf(max));

    // Flooders beside a reconnecting phone.
    const auto places = neighbourhoods(lan, port);
    struct Figures {
        std::vector<double> share, aloneShare, answerP99, growth, p99, max, aloneP99, floodRate, cpu, aloneCpu;
    };
    std::vector<Figures> figures(places.size());
    std::vector<std::function<void(int)>> sides;
    for (std::size_t i = 0; i < places.size(); ++i) {
        sides.push_back([&, i](int) {
            const FloodRound r = floodRound(places[i], false, host, live, std::chrono::seconds(options.floodSeconds));
            figures[i].aloneShare.push_back(r.phone.withinSecondShare());
            figures[i].aloneP99.push_back(percentile(r.trips, 0.99));
            figures[i].aloneCpu.push_back(r.hostCpuMsPerSecond);
        });
        sides.push_back([&, i](int round) {
            const FloodRound r = floodRound(places[i], true, host, live, std::chrono::seconds(options.floodSeconds));
            Figures& f = figures[i];
            f.share.push_back(r.phone.withinSecondShare());
            f.answerP99.push_back(percentile(r.phone.answerMs, 0.99));
            f.growth.push_back(r.growthMiB);
            f.p99.push_back(percentile(r.trips, 0.99));
            f.max.push_back(maxOf(r.trips));
            f.floodRate.push_back(r.flooderPerSecond);
            f.cpu.push_back(r.hostCpuMsPerSecond);
            std::printf("  round %d flooder %s: phone %d/%d accepted, %d within 1 s, answer p99 %.0f ms; flooder "
                        "%.0f connections/s; host +%.1f MiB peak, CPU %.0f ms/s; live ping p99 %.2f max %.2f ms\n",
                        round, places[i].name.c_str(), r.phone.accepted, r.phone.tries, r.phone.withinSecond,
                        f.answerP99.back(), r.flooderPerSecond, r.growthMiB, r.hostCpuMsPerSecond, f.p99.back(),
                        f.max.back());
            std::fflush(stdout);
        });
    }
    alternateRounds(options.rounds, sides, [&](int) {
        for (std::size_t i = 0; i < places.size(); ++i)
            report.figure("flooder " + places[i].name + ": live ping p99 / alone")
                .add(figures[i].p99.back(), figures[i].aloneP99.back());
    });
    for (std::size_t i = 0; i < places.size(); ++i) {
        const Figures& f = figures[i];
        const std::string row = "flooder " + places[i].name;
        std::printf("%-44s phone accepted within 1 s %.1f%% (lowest %.1f%%, alone %.1f%%), answer p99 %.0f ms, host "
                    "+%.1f MiB peak, CPU %.0f ms/s (alone %.0f), live ping p99 %.2f max %.2f ms, highest %.2f, %.0f "
                    "floods/s (medians)\n",
                    row.c_str(), median(f.share),
                    f.share.empty() ? 0.0 : *std::min_element(f.share.begin(), f.share.end()), median(f.aloneShare),
                    median(f.answerP99), median(f.growth), median(f.cpu), median(f.aloneCpu), median(f.p99),
                    median(f.max), maxOf(f.max), median(f.floodRate));
    }
    report.print();
}

int run(const Options& options, const HostProcess& host, const PrivateLan* lan)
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
        const NeverReading r = askWithoutReading(port, appPing, host, live);
        report(appPing ? "never-reading peer, app_ping" : "never-reading peer, pings",
               std::to_string(r.sentBytes / (1024 * 1024)) + " MiB sent", r.trips, host, footprint);
    }
    // Peers that open TCP and never start TLS.
    {
        FootprintSampler footprint(host.pid());
        std::vector<UniqueFd> peers;
        const auto trips = live.pingWhile([&] {
            for (int i = 0; i < options.connections; ++i)
                peers.push_back(TlsClientStream::connectLoopback(port));
        });
        double waited = 0;
        const WebSocketClient fresh = connectPhoneRetrying(port, "FRESH", &waited);
        char kept[64];
        std::snprintf(kept, sizeof kept, "%zu, fresh phone in %.1f s", peers.size(), waited);
        report("TCP without TLS", kept, trips, host, footprint);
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
            WebSocketClient sender = connectPhoneRetrying(port, "SENDER");
            sender.sendText(message);
            while (sender.nextMessage().find("app_pong") == std::string_view::npos) { }
        });
        report("accepted phone, one large message", std::to_string(message.size() / (1024 * 1024)) + " MiB answered",
               trips, host, footprint);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        FootprintSampler after(host.pid());
        report("  two seconds later", "-", live.pingWhile({}, 50), host, after);
    }
    if (options.rounds > 0)
        runRounds(options, host, live, lan);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    return guardedMain("tovan-attack-bench", [&] {
        const Options options = parseOptions(argc, argv);
        // The host and every loopback peer in the host's namespace; the LAN rows' phone
        // and flooder beyond its veth.
        std::string whyNot;
        const std::unique_ptr<PrivateLan> lan = PrivateLan::create(whyNot);
        std::optional<PrivateLan::Inside> inHost;
        if (lan)
            inHost.emplace(lan->enterHost());
        else
            std::printf("no private network namespaces (%s): the LAN rows run on loopback only\n", whyNot.c_str());
        const HostProcess host([&](UniqueFd portPipe) {
            tovan::WebSocketServer::Options server;
            server.limits = tovan::ConnectionLimits::forDescriptorLimit(tovan::raiseDescriptorLimit());
            return runBenchHost(std::move(portPipe), "tovan-attack-bench-host", options.hostLogs, { server, {} });
        });
        std::printf("load average %s\n", loadAverage().c_str());
        return run(options, host, lan.get());
    });
}
