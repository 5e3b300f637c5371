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
// Prints figures; asserts nothing.
//
//   build/bin/tovan-agent-echo-bench                    # 2000 samples each, 1 MiB per run
//   build/bin/tovan-agent-echo-bench --samples 500 --size 4M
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
                   "usage: %s [--samples N] [--warmup N] [--size N[K|M]] [--max-runs N] [--host-logs]\n"
                   "Keystroke echo through the host while a fake agent streams events on another\n"
                   "connection, beside the idle echo of the same run.\n"
                   "  --samples    timed keystrokes per phase (default 2000)\n"
                   "  --warmup     keystrokes before those, not timed (default 50)\n"
                   "  --size       stream-json bytes the fake agent prints per run (default 1M)\n"
                   "  --max-runs   agent runs at most (default 40)\n"
                   "  --host-logs  let the host log to stderr\n");
        if (arg == "--samples") {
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
            std::fprintf(stderr, "usage: %s [--samples N] [--warmup N] [--size 1M] [--max-runs N] [--host-logs]\n",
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

    std::vector<double> idle;
    probe.phase = 0;
    for (int i = 0; i < options.warmup + options.samples; ++i) {
        const double us = echoOnce(typist, i);
        if (i >= options.warmup)
            idle.push_back(us);
    }

    probe.phase = 2;
    AgentDriver agent;
    const double hostCpuBefore = host.mainThreadCpuMs();
    probe.phase = 1;
    std::thread driver([&] { agent.run(host.port(), options.maxRuns); });
    std::vector<double> busy;
    for (int i = 0; busy.size() < std::size_t(options.samples) && !agent.stop; ++i) {
        if (!agent.streaming) {
            std::this_thread::yield();
            continue;
        }
        const double us = echoOnce(typist, i);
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

    const Latency quiet = summarize(idle);
    const Latency loaded = summarize(busy);
    std::printf("\nKeystroke echo (`stty raw -echo; exec cat`), phone -> host -> phone\n");
    std::printf("%-28s %9s %9s %9s %9s\n", "while", "p50 µs", "p99 µs", "max µs", "samples");
    std::printf("%-28s %9.0f %9.0f %9.0f %9zu\n", "idle (baseline)", quiet.p50, quiet.p99, quiet.max, quiet.samples);
    std::printf("%-28s %9.0f %9.0f %9.0f %9zu\n", "an agent streams 1 run/MiB", loaded.p50, loaded.p99, loaded.max,
                loaded.samples);
    if (quiet.samples && loaded.samples)
        std::printf("ratio p50 %.2f, p99 %.2f\n", loaded.p50 / quiet.p50, loaded.p99 / quiet.p99);

    const Latency quietLoop = summarize(probe.samples(0));
    const Latency loadedLoop = summarize(probe.samples(1));
    std::printf("\nHost main thread: CPU spent between two 1 ms probe ticks (what a socket waited behind)\n");
    std::printf("%-28s %9s %9s %9s %9s\n", "while", "p50 µs", "p99 µs", "max µs", "ticks");
    std::printf("%-28s %9.0f %9.0f %9.0f %9zu\n", "idle (baseline)", quietLoop.p50, quietLoop.p99, quietLoop.max,
                quietLoop.samples);
    std::printf("%-28s %9.0f %9.0f %9.0f %9zu\n", "an agent streams 1 run/MiB", loadedLoop.p50, loadedLoop.p99,
                loadedLoop.max, loadedLoop.samples);
    const int runs = agent.runs;
    if (runs > 0)
        std::printf("agent: %d run(s) of %.2f MiB, %.1f ms per run at the phone (%.0f events/s); host main thread "
                    "%.1f ms CPU per run\n",
                    runs, double(options.runBytes) / kMiB, agent.streamingSeconds * 1e3 / runs,
                    double(agent.events) / agent.streamingSeconds, hostCpu / runs);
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
