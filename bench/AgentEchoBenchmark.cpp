// Keystroke echo while a coding agent streams: one phone connection types into a terminal
// running `cat` and times each byte's round trip, first with nothing else going on (the
// baseline), then while a second connection runs agent sessions whose fake `claude`
// prints 1 MiB of stream-json events per run. What it shows: how much one chatty agent
// delays terminal output on the host's main thread.
//
// The host runs in a child process forked before any Qt object exists; both phones are
// lean blocking clients, the agent one on a thread of its own that drains its events.
// Round trips on a shared 2-core machine also measure the scheduler, so the host's main
// thread is probed as well: a 1 ms timer records the thread's own CPU time between two
// ticks, which is what any socket of the host waited behind, whatever else runs.
// The two phases alternate order over the rounds; each figure is the median of the
// per-round ratios, with their spread.
// Prints figures; asserts nothing.
//
//   build/bin/tovan-agent-echo-bench                    # 5 rounds, 2000 samples a phase, 1 MiB per run
//   build/bin/tovan-agent-echo-bench --rounds 7 --samples 500 --size 4M
#include "BenchSupport.h"
#include "agents/AgentHostEnvironment.h"

#include <QTimer>

#include <sys/mman.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>

namespace {

using namespace tovan::bench;

struct Options {
    int rounds = kDefaultRounds;
    int samples = 2000;
    int warmup = 50;
    std::uint64_t runBytes = 1 << 20;
    int maxRuns = 40;
    std::string shell = "/bin/sh";
    bool hostLogs = false;
};

int parseCount(const char* program, std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0) {
        std::fprintf(stderr, "%s: not a positive count: %.*s\n", program, int(text.size()), text.data());
        std::exit(2);
    }
    return value;
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto next = [&]() -> std::string_view {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", argv[0], argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        exitOnHelp(arg, argv[0],
                   "usage: %s [--rounds N] [--samples N] [--warmup N] [--size N[K|M]] [--max-runs N] [--host-logs]\n"
                   "Keystroke echo through the host while a fake agent streams events on another\n"
                   "connection, beside the idle echo of the same round.\n"
                   "  --rounds     rounds, each with its own idle phase; phases alternate order (default 5)\n"
                   "  --samples    timed keystrokes per phase (default 2000)\n"
                   "  --warmup     keystrokes before those, not timed (default 50)\n"
                   "  --size       stream-json bytes the fake agent prints per run (default 1M)\n"
                   "  --max-runs   agent runs per streaming phase at most (default 40)\n"
                   "  --host-logs  let the host log to stderr\n");
        if (arg == "--rounds") {
            options.rounds = parseCount(argv[0], next());
        } else if (arg == "--samples") {
            options.samples = parseCount(argv[0], next());
        } else if (arg == "--warmup") {
            options.warmup = parseCount(argv[0], next());
        } else if (arg == "--size") {
            const auto size = parseSize(next());
            if (!size || *size == 0) {
                std::fprintf(stderr, "%s: bad size\n", argv[0]);
                std::exit(2);
            }
            options.runBytes = *size;
        } else if (arg == "--max-runs") {
            options.maxRuns = parseCount(argv[0], next());
        } else if (arg == "--host-logs") {
            options.hostLogs = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--rounds N] [--samples N] [--warmup N] [--size 1M] [--max-runs N] [--host-logs]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return options;
}

// ---------------------------------------------------------------------------------------
// The host's main thread, seen from inside: per 1 ms tick, the CPU it spent since the last
// one. Shared memory, mapped before the fork, carries the samples out.

struct LoopProbe {
    static constexpr std::size_t kCapacity = 1 << 16;
    // 0: idle phase, 1: agent phase, 2: not recorded.
    std::atomic<int> phase { 2 };
    std::atomic<std::uint32_t> count[2] {};
    std::uint32_t microseconds[2][kCapacity] {};

    static LoopProbe* create()
    {
        void* memory = ::mmap(nullptr, sizeof(LoopProbe), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        return new (memory) LoopProbe;
    }

    std::vector<double> samples(int which) const
    {
        const std::size_t n = std::min<std::size_t>(count[which], kCapacity);
        return std::vector<double>(microseconds[which], microseconds[which] + n);
    }
};

std::uint64_t threadCpuNs()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec);
}

// In the host, on its main thread.
void startLoopProbe(LoopProbe* probe)
{
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(1);
    auto previous = std::make_shared<std::uint64_t>(threadCpuNs());
    QObject::connect(timer, &QTimer::timeout, timer, [probe, previous] {
        const std::uint64_t now = threadCpuNs();
        const std::uint64_t spent = now - *previous;
        *previous = now;
        const int phase = probe->phase;
        if (phase > 1)
            return;
        const std::uint32_t index = probe->count[phase]++;
        if (index < LoopProbe::kCapacity)
            probe->microseconds[phase][index] = std::uint32_t(spent / 1000);
    });
    timer->start();
}

// ---------------------------------------------------------------------------------------
// Measuring

struct Latency {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t samples = 0;
};

Latency summarize(const std::vector<double>& microseconds)
{
    if (microseconds.empty())
        return {};
    return { percentile(microseconds, 0.50), percentile(microseconds, 0.99),
             *std::max_element(microseconds.begin(), microseconds.end()), microseconds.size() };
}

char keystroke(int index)
{
    return char('a' + index % 26);
}

const std::string kSession = "6F9619FF-8B86-D011-B42D-00C04FC96411";

double echoOnce(Phone& phone, int index)
{
    const char byte = keystroke(index);
    const auto start = Clock::now();
    phone.send("terminal", "terminal_input",
               R"({"session_id":")" + kSession + R"(","data":")" + b64::encode(std::string_view(&byte, 1)) + R"("})");
    phone.awaitEcho(byte);
    return seconds(Clock::now() - start) * 1e6;
}

// The agent phone's side: runs the session again and again, draining its events, until
// told to stop. `streaming` is set from each request until that run's end status arrived.
struct AgentDriver {
    std::atomic<bool> streaming { false };
    std::atomic<bool> stop { false };
    std::atomic<int> runs { 0 };
    std::uint64_t events = 0;
    double streamingSeconds = 0;
    std::string error;

    void run(std::uint16_t port, int maxRuns)
    {
        try {
            Phone phone(port);
            for (int run = 0; run < maxRuns && !stop; ++run) {
                const auto start = Clock::now();
                streaming = true;
                if (run == 0)
                    phone.send("agent", "agent_start",
                               R"({"session_id":"A1","prompt":"Fix the parser","backend":"claude","mode":"agent"})");
                else
                    phone.send("agent", "agent_send", R"({"session_id":"A1","text":"Again","mode":"agent"})");
                for (;;) {
                    auto [type, record] = phone.next();
                    if (type == "agent_event") {
                        ++events;
                    } else if (type == "agent_status"
                               && (record.find(R"("status":"completed")") != std::string::npos
                                   || record.find(R"("status":"failed")") != std::string::npos)) {
                        break;
                    }
                }
                streaming = false;
                streamingSeconds += seconds(Clock::now() - start);
                ++runs;
            }
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        streaming = false;
        stop = true;
    }
};

// One phase of a round: keystrokes timed with nothing else going on, or while the agent
// phone streams.
struct Phase {
    Latency echo;
    Latency loop;
    int runs = 0;
    double hostCpuPerRunMs = 0;
    double msPerRun = 0;
    double eventsPerSecond = 0;
};

Phase idlePhase(const Options& options, Phone& typist, LoopProbe& probe, int& keystrokes)
{
    std::vector<double> idle;
    probe.count[0] = 0;
    probe.phase = 0;
    for (int i = 0; i < options.warmup + options.samples; ++i) {
        const double us = echoOnce(typist, keystrokes++);
        if (i >= options.warmup)
            idle.push_back(us);
    }
    probe.phase = 2;
    Phase phase;
    phase.echo = summarize(idle);
    phase.loop = summarize(probe.samples(0));
    return phase;
}

Phase streamingPhase(const Options& options, const HostProcess& host, Phone& typist, LoopProbe& probe, int& keystrokes)
{
    AgentDriver agent;
    const double hostCpuBefore = host.mainThreadCpuMs();
    probe.count[1] = 0;
    probe.phase = 1;
    std::thread driver([&] { agent.run(host.port(), options.maxRuns); });
    std::vector<double> busy;
    while (busy.size() < std::size_t(options.samples) && !agent.stop) {
        if (!agent.streaming) {
            std::this_thread::yield();
            continue;
        }
        const double us = echoOnce(typist, keystrokes++);
        // Only keystrokes that began and ended while an agent run was streaming count.
        if (agent.streaming)
            busy.push_back(us);
    }
    agent.stop = true;
    driver.join();
    probe.phase = 2;
    const double hostCpu = host.mainThreadCpuMs() - hostCpuBefore;
    if (!agent.error.empty())
        throw std::runtime_error("agent phone: " + agent.error);
    Phase phase;
    phase.echo = summarize(busy);
    phase.loop = summarize(probe.samples(1));
    phase.runs = agent.runs;
    if (phase.runs > 0) {
        phase.hostCpuPerRunMs = hostCpu / phase.runs;
        phase.msPerRun = agent.streamingSeconds * 1e3 / phase.runs;
        phase.eventsPerSecond = double(agent.events) / agent.streamingSeconds;
    }
    return phase;
}

int runBenchmark(const Options& options, const HostProcess& host, const FakeAgentHome& agentHome, LoopProbe& probe)
{
    std::printf("host pid %d on 127.0.0.1:%u; agent run: %.2f MiB of stream-json, %llu events\n", int(host.pid()),
                host.port(), double(options.runBytes) / kMiB, static_cast<unsigned long long>(agentHome.events));
    std::printf("load average at start: %s (%ld cores)\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    Phone typist(host.port());
    typist.send("terminal", "terminal_create", R"({"session_id":")" + kSession + R"("})");
    if (typist.awaitRecord("terminal_create_response").find(R"("success":true)") == std::string::npos)
        throw std::runtime_error("terminal_create failed");
    typist.send("terminal", "terminal_input",
                R"({"session_id":")" + kSession + R"(","data":")"
                    + b64::encode("stty raw -echo; echo __TOVAN_\"\"READY__; exec cat\n") + R"("})");
    typist.awaitOutput("__TOVAN_READY__");

    std::printf("\nKeystroke echo (`stty raw -echo; exec cat`), phone -> host -> phone, %d samples a phase\n",
                options.samples);
    std::printf("%-6s %-10s %8s %8s %8s | %-20s %8s %8s | %s\n", "round", "while", "p50 µs", "p99 µs", "max µs",
                "main thread per 1 ms", "p50 µs", "p99 µs", "agent");
    RoundReport report;
    std::vector<double> cpuPerRun, msPerRun;
    int keystrokes = 0;
    Phase idle, streaming;
    const auto row = [](int round, const char* label, const Phase& phase, const std::string& agent) {
        std::printf("%-6d %-10s %8.0f %8.0f %8.0f | %-20s %8.0f %8.0f | %s\n", round, label, phase.echo.p50,
                    phase.echo.p99, phase.echo.max, "", phase.loop.p50, phase.loop.p99, agent.c_str());
        std::fflush(stdout);
    };
    alternateRounds(options.rounds,
                    { [&](int round) {
                         idle = idlePhase(options, typist, probe, keystrokes);
                         row(round, "idle", idle, "");
                     },
                      [&](int round) {
                          streaming = streamingPhase(options, host, typist, probe, keystrokes);
                          char agent[160];
                          std::snprintf(agent, sizeof agent,
                                        "%d run(s), %.1f ms a run, %.0f events/s, host main thread %.1f ms a run",
                                        streaming.runs, streaming.msPerRun, streaming.eventsPerSecond,
                                        streaming.hostCpuPerRunMs);
                          row(round, "streaming", streaming, agent);
                      } },
                    [&](int) {
                        report.figure("echo p50 while an agent streams / idle").add(streaming.echo.p50, idle.echo.p50);
                        report.figure("echo p99 while an agent streams / idle").add(streaming.echo.p99, idle.echo.p99);
                        report.figure("host main thread CPU per 1 ms tick, streaming / idle")
                            .add(streaming.loop.p50, idle.loop.p50);
                        if (streaming.runs > 0) {
                            cpuPerRun.push_back(streaming.hostCpuPerRunMs);
                            msPerRun.push_back(streaming.msPerRun);
                        }
                    });
    report.print();
    std::printf("host main thread CPU per agent run: median %.2f ms; an agent run at the phone: median %.2f ms\n",
                median(cpuPerRun), median(msPerRun));
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    return guardedMain("tovan-agent-echo-bench", [&] {
        const TemporaryFolder folder("tovan-agent-bench");
        const std::filesystem::path& root = folder.path();
        const FakeAgentHome agentHome = writeFakeAgent(root, options.runBytes);
        LoopProbe* probe = LoopProbe::create();

        ::setenv("SHELL", options.shell.c_str(), 1);
        // Forks first: no Qt object exists in this process yet.
        const HostProcess host([&](UniqueFd portPipe) {
            tovan::PhoneServices::Options serverOptions;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("HOME"), QString::fromStdString((root / "home").string()));
            serverOptions.agentHost = { environment, QString::fromStdString((root / "system").string()) };
            return runBenchHost(std::move(portPipe), "tovan-agent-echo-bench-host", options.hostLogs,
                                { {}, std::move(serverOptions) },
                                [probe](tovan::WebSocketServer&) { startLoopProbe(probe); });
        });
        return runBenchmark(options, host, agentHome, *probe);
    });
}
