// A phone that removes many agent sessions at once, each running a program that ignores
// the interrupt and keeps a tool running in a session of its own: another phone's ping
// meanwhile, beside its ping with nothing going on in the same round, and how long after
// the kill deadline (the host's 3 s after the interrupt) the last of those processes is
// gone. The two phases alternate order over the rounds; figures are medians of the rounds
// with their spread. Prints figures; asserts nothing.
//
//   build/bin/tovan-agent-stop-bench                  # 5 rounds of 500 sessions
//   build/bin/tovan-agent-stop-bench --sessions 100 --rounds 3
#include "BenchSupport.h"
#include "platform/DescriptorLimit.h"

#include <csignal>
#include <set>

namespace {

using namespace tovan::bench;

struct Options {
    int sessions = 500;
    int rounds = kDefaultRounds;
    bool hostLogs = false;
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        exitOnHelp(argument, argv[0],
                   "usage: %s [--sessions N] [--rounds N] [--host-logs]\n"
                   "Another phone's ping while a phone removes many agent sessions whose programs ignore\n"
                   "the interrupt, beside its idle ping of the same round, and when their processes end.\n"
                   "  --sessions   sessions removed at once (default 500)\n"
                   "  --rounds     rounds, each with its own idle phase; phases alternate order (default 5)\n"
                   "  --host-logs  let the host log to stderr\n");
        const auto count = [&]() {
            const auto value = parsePositiveCount(i + 1 < argc ? argv[++i] : "");
            if (!value) {
                std::fprintf(stderr, "%s: %s needs a positive count\n", argv[0], argv[i - 1]);
                std::exit(2);
            }
            return *value;
        };
        if (argument == "--sessions") {
            options.sessions = count();
        } else if (argument == "--rounds") {
            options.rounds = count();
        } else if (argument == "--host-logs") {
            options.hostLogs = true;
        } else {
            std::fprintf(stderr, "usage: %s [--sessions N] [--rounds N] [--host-logs]\n", argv[0]);
            std::exit(2);
        }
    }
    return options;
}

// The host kills what a stopped run left this long after the interrupt.
constexpr double kKillDelaySeconds = 3.0;

// Each run notes its own and its tool's process identifiers, says one line, and waits;
// neither answers SIGINT.
void writeStubbornAgent(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    fs::create_directories(root / "home/.local/bin");
    fs::create_directories(root / "system");
    const fs::path program = root / "home/.local/bin/claude";
    {
        std::ofstream script(program);
        script
            << "#!/bin/sh\n"
               "trap '' INT\n"
               "setsid sh -c 'echo $$ >> \"$HOME/pids\"; exec sleep 1000' &\n"
               "echo $$ >> \"$HOME/pids\"\n"
               R"(echo '{"type":"assistant","message":{"content":[{"type":"text","text":"working"}]},"session_id":"s"}')"
               "\n"
               "exec sleep 1000\n";
    }
    fs::permissions(program, fs::perms::owner_all);
}

std::vector<pid_t> notedProcesses(const std::filesystem::path& file)
{
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (long pid = 0; in >> pid;)
        pids.push_back(pid_t(pid));
    return pids;
}

// Running or sleeping, not gone and not a zombie waiting to be reaped.
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string sessionName(int round, int index)
{
    return "R" + std::to_string(round) + "-S" + std::to_string(index);
}

struct Pings {
    double p50 = 0, p99 = 0, max = 0;
};

Pings summarize(const std::vector<double>& trips)
{
    if (trips.empty())
        return {};
    return { percentile(trips, 0.5), percentile(trips, 0.99), *std::max_element(trips.begin(), trips.end()) };
}

// Starts the round's sessions and waits until each program has spoken and noted itself.
void startSessions(Phone& driver, const Options& options, int round, const std::filesystem::path& pids)
{
    for (int i = 0; i < options.sessions; ++i)
        driver.send("agent", "agent_start",
                    R"({"session_id":")" + sessionName(round, i)
                        + R"(","prompt":"Wait","backend":"claude","mode":"agent"})");
    for (int spoken = 0; spoken < options.sessions;) {
        const auto [type, record] = driver.next();
        if (type == "agent_event")
            ++spoken;
        else if (type == "agent_status" && record.find(R"("status":"failed")") != std::string::npos)
            throw std::runtime_error("a session failed to start: " + record);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (notedProcesses(pids).size() < std::size_t(2 * options.sessions)) {
        if (Clock::now() > deadline)
            throw std::runtime_error("the programs did not all start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string spread(const std::vector<double>& values)
{
    char text[64];
    std::snprintf(text, sizeof text, "[%.2f-%.2f]", *std::min_element(values.begin(), values.end()),
                  *std::max_element(values.begin(), values.end()));
    return text;
}

int runBenchmark(const Options& options, const HostProcess& host, const std::filesystem::path& root)
{
    std::printf("host pid %d on 127.0.0.1:%u; %d sessions a round, each a program and a tool that ignore SIGINT\n",
                int(host.pid()), host.port(), options.sessions);
    std::printf("load average at start: %s (%ld cores)\n\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%-6s %-34s %8s %8s %8s %s\n", "round", "another phone's ping while", "p50 ms", "p99 ms", "max ms",
                "processes gone after the deadline");
    std::fflush(stdout);
    LivePhone live(host.port());
    Phone driver(host.port(), "DRIVER");
    const std::filesystem::path pids = root / "home/pids";
    const std::string removingLabel = std::to_string(options.sessions) + " sessions are removed";
    RoundReport report;
    std::vector<double> removingMax, gone;
    Pings idle, removing;
    alternateRounds(
        options.rounds,
        { [&](int round) {
             idle = summarize(live.pingWhile({}, 200));
             std::printf("%-6d %-34s %8.2f %8.2f %8.2f\n", round, "idle (baseline)", idle.p50, idle.p99, idle.max);
             std::fflush(stdout);
         },
          [&](int round) {
              std::filesystem::remove(pids);
              startSessions(driver, options, round, pids);
              const std::vector<pid_t> noted = notedProcesses(pids);
              double goneAfterDeadline = 0;
              removing = summarize(live.pingWhile([&] {
                  const auto start = Clock::now();
                  for (int i = 0; i < options.sessions; ++i)
                      driver.send("agent", "agent_remove", R"({"session_id":")" + sessionName(round, i) + R"("})");
                  const auto giveUp = start + std::chrono::seconds(60);
                  while (std::any_of(noted.begin(), noted.end(), running) && Clock::now() < giveUp)
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  goneAfterDeadline = seconds(Clock::now() - start) - kKillDelaySeconds;
              }));
              std::printf("%-6d %-34s %8.2f %8.2f %8.2f %+.2f s (%zu processes)\n", round, removingLabel.c_str(),
                          removing.p50, removing.p99, removing.max, goneAfterDeadline, noted.size());
              std::fflush(stdout);
              removingMax.push_back(removing.max);
              gone.push_back(goneAfterDeadline);
          } },
        [&](int) {
            report.figure("ping p99 while sessions are removed / idle").add(removing.p99, idle.p99);
            report.figure("ping max while sessions are removed / idle").add(removing.max, idle.max);
        });
    report.print();
    std::printf("ping max while sessions are removed: median %.2f ms %s over %zu rounds\n", median(removingMax),
                spread(removingMax).c_str(), removingMax.size());
    std::printf("last process gone after the kill deadline: median %+.2f s %s over %zu rounds\n", median(gone),
                spread(gone).c_str(), gone.size());
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    return guardedMain("tovan-agent-stop-bench", [&] {
        const TemporaryFolder folder("tovan-agent-stop-bench");
        const std::filesystem::path& root = folder.path();
        writeStubbornAgent(root);
        ::setenv("SHELL", "/bin/sh", 1);
        // Forks first: no Qt object exists in this process yet.
        const HostProcess host([&](UniqueFd portPipe) {
            // Three descriptors a running session, and more than one phone.
            tovan::raiseDescriptorLimit();
            tovan::PhoneServices::Options serverOptions;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("HOME"), QString::fromStdString((root / "home").string()));
            serverOptions.agentHost = { environment, QString::fromStdString((root / "system").string()) };
            return runBenchHost(std::move(portPipe), "tovan-agent-stop-bench-host", options.hostLogs,
                                { {}, std::move(serverOptions) });
        });
        return runBenchmark(options, host, root);
    });
}
