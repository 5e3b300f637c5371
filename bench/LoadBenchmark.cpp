// Many things at once, and what a phone typing into a terminal and a phone pinging feel
// meanwhile, beside the same two figures with the host idle, in the same run:
//
//   terminals  50 shells print a scrolling build log at once, read by 5 phones (10 each);
//   mixed      two agent sessions stream 1 MiB of events per run, a phone runs git status
//              and git diff on a 2,000-file repository back to back, and a TCP stream
//              through the host drains a local server as fast as it can.
//
// Per workload: keystroke echo and the live phone's ping (p50, p99, max), what the busy
// phones received, errors, and the host's private memory and descriptors at their peak
// and once the load has stopped. Prints figures; asserts nothing.
//
//   build/bin/tovan-load-bench                          # 20 s per workload
//   build/bin/tovan-load-bench --seconds 60 --terminals 100 --readers 10
#include "BenchSupport.h"
#include "agents/AgentHostEnvironment.h"

#include <QProcessEnvironment>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using namespace tovan::bench;

// parseOptions() overwrites these defaults one flag at a time. The counts it takes are above zero,
// and `readers` ends up no larger than `terminals`; terminals() divides by `readers` and relies on
// both.
struct Options {
    int seconds = 20;
    int terminals = 50;
    int readers = 5;
    bool hostLogs = false;
};

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // Reads the value after the current flag and moves `i` past it, so the loop doesn't take
        // the value for a flag. A missing value, zero, a negative number and text that atoi()
        // reads as 0 end the program with status 2. For "--seconds 60" it returns 60 and the loop
        // goes on with what follows.
        const auto count = [&] {
            const int value = i + 1 < argc ? std::atoi(argv[++i]) : 0;
            if (value <= 0) {
                std::fprintf(stderr, "%s: %s needs a positive count\n", argv[0], argument.data());
                std::exit(2);
            }
            return value;
        };
        exitOnHelp(argument, argv[0],
                   "usage: %s [--seconds N] [--terminals N] [--readers N] [--host-logs]\n"
                   "Keystroke echo and a live phone's ping while many shells print at once, and while agents,\n"
                   "git and a TCP stream run together, beside the idle figures of the same run.\n"
                   "  --seconds    length of each loaded phase (default 20)\n"
                   "  --terminals  shells printing at once (default 50)\n"
                   "  --readers    phones reading them, the shells shared among them (default 5)\n"
                   "  --host-logs  let the host log to stderr\n");
        if (argument == "--seconds")
            options.seconds = count();
        else if (argument == "--terminals")
            options.terminals = count();
        else if (argument == "--readers")
            options.readers = count();
        else if (argument == "--host-logs")
            options.hostLogs = true;
        else {
            std::fprintf(stderr, "usage: %s [--seconds 20] [--terminals 50] [--readers 5] [--host-logs]\n", argv[0]);
            std::exit(2);
        }
    }
    // Each reader gets at least one shell this way. With "--terminals 3" and the default of 5
    // readers, 3 phones read one shell each.
    options.readers = std::min(options.readers, options.terminals);
    return options;
}

// Terminal session identifiers are UUIDs.
std::string sessionId(int group, int index)
{
    // The text has 36 characters and a final null. The group fills four hexadecimal digits and the
    // index eight, so sessionId(2, 5) ends in "000200000005". Readers use their own number as the
    // group and the typist uses 0xFFFF, which keeps their sessions apart.
    char text[40];
    std::snprintf(text, sizeof text, "6F9619FF-8B86-D011-B42D-%04X%08X", unsigned(group), unsigned(index));
    return text;
}

// What the busy phones report; any thread may add.
struct Tally {
    std::atomic<std::uint64_t> bytes { 0 };
    std::atomic<std::uint64_t> messages { 0 };
    std::atomic<std::uint64_t> operations { 0 };
    // Guards `errors`; the counters are atomic and need no lock.
    std::mutex mutex;
    std::vector<std::string> errors;

    void fail(const std::string& what)
    {
        const std::lock_guard lock(mutex);
        errors.push_back(what);
    }
    bool failed()
    {
        const std::lock_guard lock(mutex);
        return !errors.empty();
    }
};

// Runs `body` on a thread; an exception becomes an error of the tally.
std::thread busyPhone(Tally& tally, const std::string& name, std::function<void()> body)
{
    // The thread owns its copies of the name and the body, but it holds the tally by reference, so
    // the tally must outlive it. An exception that left the thread function would end the whole
    // process through std::terminate, hence the catch.
    return std::thread([&tally, name, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& error) {
            tally.fail(name + ": " + error.what());
        }
    });
}

// Runs `measure` while the busy phones work, then stops them and waits for them; the
// seconds `measure` took.
double measureThenStop(const std::function<void()>& measure, std::atomic<bool>& stop, std::vector<std::thread>& phones)
{
    // `measure` runs on the calling thread while the phones work on theirs. The elapsed time is
    // taken before `stop` is set, so the wait for phones to finish their current message or run
    // doesn't enter the rates computed from it.
    const auto start = Clock::now();
    measure();
    const double elapsed = seconds(Clock::now() - start);
    stop = true;
    // The phones hold references to locals of the workload function, so it must not return before
    // they are joined.
    for (auto& phone : phones)
        phone.join();
    return elapsed;
}

// ---------------------------------------------------------------------------------------
// The typist: a terminal running `cat` in raw mode, one keystroke at a time.

class Typist {
public:
    explicit Typist(std::uint16_t port)
        : m_phone(port, "TYPIST")
    {
        const std::string id = sessionId(0xFFFF, 0);
        m_phone.send("terminal", "terminal_create", R"({"session_id":")" + id + R"("})");
        if (m_phone.awaitRecord("terminal_create_response").find(R"("success":true)") == std::string::npos)
            throw std::runtime_error("terminal_create failed");
        // Raw mode hands each byte to `cat` without waiting for a newline, and with -echo the byte
        // comes back once, from `cat`, and not from the terminal driver too. The empty quotes
        // split the marker in the typed command: if the terminal echoes the command,
        // "__TOVAN_READY__" is not in it, and only what echo prints can match.
        input("stty raw -echo; echo __TOVAN_\"\"READY__; exec cat\n");
        m_phone.awaitOutput("__TOVAN_READY__");
    }

    // Round trips in milliseconds, one every 20 ms, for `duration`.
    std::vector<double> typeFor(std::chrono::seconds duration)
    {
        std::vector<double> trips;
        const auto end = Clock::now() + duration;
        // The end is checked before a keystroke, so the last trip may finish after it. The letters
        // run from a to z and start over, i = 27 giving 'b', so two keystrokes in a row are never
        // the same letter.
        for (int i = 0; Clock::now() < end; ++i) {
            const char byte = char('a' + i % 26);
            // The clock covers encoding, sending, the way through the host and the terminal, and
            // the way back. The pause comes after it and is not counted: with trips of 5 ms the
            // keystrokes are 25 ms apart, about 800 of them in 20 s.
            const auto start = Clock::now();
            input(std::string(1, byte));
            m_phone.awaitEcho(byte);
            trips.push_back(seconds(Clock::now() - start) * 1e3);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return trips;
    }

private:
    void input(const std::string& bytes)
    {
        m_phone.send("terminal", "terminal_input",
                     R"({"session_id":")" + sessionId(0xFFFF, 0) + R"(","data":")" + b64::encode(bytes) + R"("})");
    }

    Phone m_phone;
};

// ---------------------------------------------------------------------------------------
// Workloads: each starts its busy phones, lets them run while `measure` runs, stops them.

using Workload = std::function<std::string(Tally&, const std::function<void()>& measure)>;

// A scrolling build log, about 36 KB/s per shell: 40 lines every 50 ms from one perl
// process, so that the shells themselves cost next to nothing and the figures are the
// host's (perl-base is part of every Debian system).
const std::string kBuildLog
    = "stty -echo; exec perl -e '$|=1; for ($i = 1;; $i++) { printf(\"cc -O2 -c src/module_%d.c -o "
      "build/module_%d.o\\n\", $i, $_) for 1..40; select(undef, undef, undef, 0.05) }'\n";

// Readers first set up their shells, then read until `stop` is set. The measurement starts when
// the last reader has told its shells to print, so the typist is measured under the full load and
// not while it builds up.
std::string terminals(const Options& options, std::uint16_t port, Tally& tally, const std::function<void()>& measure)
{
    std::atomic<bool> stop = false;
    std::atomic<int> flowing = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < options.readers; ++r) {
        // Spreads the remainder over the first readers: 52 shells for 5 readers make 11, 11, 10,
        // 10 and 10.
        const int sessions = options.terminals / options.readers + (r < options.terminals % options.readers ? 1 : 0);
        readers.push_back(busyPhone(tally, "reader " + std::to_string(r), [&, r, sessions] {
            Phone phone(port, "READER-" + std::to_string(r));
            for (int s = 0; s < sessions; ++s) {
                phone.send("terminal", "terminal_create", R"({"session_id":")" + sessionId(r, s) + R"("})");
                if (phone.awaitRecord("terminal_create_response").find(R"("success":true)") == std::string::npos)
                    throw std::runtime_error("terminal_create failed");
                phone.send("terminal", "terminal_input",
                           R"({"session_id":")" + sessionId(r, s) + R"(","data":")" + b64::encode(kBuildLog) + R"("})");
            }
            // Counts this reader as ready after its last shell got the log command. A reader that
            // throws before this line never counts, which is why the wait below also looks at the
            // tally.
            ++flowing;
            while (!stop) {
                // This blocks until a message arrives, so `stop` is noticed with the next one. The
                // shells print every 50 ms, which keeps that wait short.
                const auto [type, size] = phone.nextUndecoded();
                if (type == "terminal_output") {
                    tally.bytes += size;
                    ++tally.messages;
                }
            }
            // Closing the shells lets the figures that measure() takes two seconds later show the
            // host without them.
            for (int s = 0; s < sessions; ++s)
                phone.send("terminal", "terminal_close", R"({"session_id":")" + sessionId(r, s) + R"("})");
        }));
    }
    // Without the second condition a reader that failed during setup would keep this loop waiting
    // forever. With it the measurement goes ahead and the error appears in the row.
    while (flowing < options.readers && !tally.failed())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double elapsed = measureThenStop(measure, stop, readers);
    char summary[160];
    std::snprintf(summary, sizeof summary, "%d shells: %.1f MiB of output, %.2f MiB/s", options.terminals,
                  double(tally.bytes) / kMiB, double(tally.bytes) / kMiB / elapsed);
    return summary;
}

// A local server that writes as fast as its reader takes it, to every connection.
class FirehoseServer {
public:
    FirehoseServer()
        : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // The port stays 0, so the kernel picks a free one at bind(), and getsockname() reads back
        // which one it was.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener.get(), 8) != 0
            || ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen for the TCP stream");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const std::string chunk(64 * 1024, 'x');
            for (;;) {
                UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!connection)
                    return;
                // send() blocks while the socket buffers are full, so the reader sets the pace.
                // MSG_NOSIGNAL makes a closed connection a failed send, which ends this loop,
                // where SIGPIPE would kill the process.
                while (::send(connection.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) { }
            }
        });
    }
    ~FirehoseServer()
    {
        ::shutdown(m_listener.get(), SHUT_RDWR);
        // shutdown() wakes a blocked accept4(). A connection still being served ends only when its
        // reader goes away, so mixed() joins its phones before the server is destroyed.
        m_thread.join();
    }

    std::uint16_t port() const { return m_port; }

private:
    UniqueFd m_listener;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// Two agents, git and a TCP stream each get a thread and a connection of their own. Unlike
// terminals(), this doesn't wait for the phones to get going, so the measured time may include
// their connecting and first requests.
std::string mixed(std::uint16_t port, const std::string& repository, Tally& tally, const std::function<void()>& measure)
{
    std::atomic<bool> stop = false;
    std::atomic<std::uint64_t> agentRuns = 0, agentEvents = 0, gitOperations = 0, tcpBytes = 0;
    std::vector<std::thread> phones;
    for (int a = 0; a < 2; ++a) {
        phones.push_back(busyPhone(tally, "agent " + std::to_string(a), [&, a] {
            Phone phone(port, "AGENT-" + std::to_string(a));
            const std::string session = "A" + std::to_string(a);
            // The first run starts the session and later ones send a follow-up to it. `stop` is
            // read between runs, so a run under way is read to its end before the thread finishes.
            for (int run = 0; !stop; ++run) {
                if (run == 0)
                    phone.send("agent", "agent_start",
                               R"({"session_id":")" + session
                                   + R"(","prompt":"Fix the parser","backend":"claude","mode":"agent"})");
                else
                    phone.send("agent", "agent_send",
                               R"({"session_id":")" + session + R"(","text":"Again","mode":"agent"})");
                // Reads until the run reports completed or failed; other messages are passed over.
                // A failed run goes into the tally, yet the loop carries on and counts it among
                // the runs.
                for (;;) {
                    auto [type, record] = phone.next();
                    if (type == "agent_event") {
                        ++agentEvents;
                    } else if (type == "agent_status"
                               && (record.find(R"("status":"completed")") != std::string::npos
                                   || record.find(R"("status":"failed")") != std::string::npos)) {
                        if (record.find(R"("status":"failed")") != std::string::npos)
                            tally.fail("an agent run failed");
                        break;
                    }
                }
                ++agentRuns;
            }
        }));
    }
    phones.push_back(busyPhone(tally, "git", [&] {
        Phone phone(port, "GIT");
        while (!stop) {
            phone.send("git", "git_status", R"({"working_directory":")" + repository + R"("})");
            if (phone.awaitRecord("git_status_response").find(R"("error")") != std::string::npos)
                tally.fail("git_status failed");
            phone.send("git", "git_diff",
                       R"({"path":"big.txt","staged":false,"working_directory":")" + repository + R"("})");
            phone.awaitRecord("git_diff_response");
            gitOperations += 2;
        }
    }));
    FirehoseServer firehose;
    phones.push_back(busyPhone(tally, "tcp stream", [&] {
        Phone phone(port, "PORTS");
        phone.send("port", "port_tcp_connect", R"({"stream_id":"S1","port":)" + std::to_string(firehose.port()) + "}");
        // A close from the host is an error here, since the server doesn't stop writing by itself.
        // The phone ends the stream after the loop, once `stop` is set.
        while (!stop) {
            const auto [type, size] = phone.nextUndecoded();
            if (type == "port_tcp_data")
                tcpBytes += size;
            else if (type == "port_tcp_close")
                throw std::runtime_error("the TCP stream closed");
        }
        phone.send("port", "port_tcp_close", R"({"stream_id":"S1"})");
    }));
    const double elapsed = measureThenStop(measure, stop, phones);
    char summary[200];
    std::snprintf(
        summary, sizeof summary, "agents %llu runs, %llu events; git %llu requests; TCP stream %.1f MiB (%.1f MiB/s)",
        static_cast<unsigned long long>(agentRuns.load()), static_cast<unsigned long long>(agentEvents.load()),
        static_cast<unsigned long long>(gitOperations.load()), double(tcpBytes) / kMiB,
        double(tcpBytes) / kMiB / elapsed);
    return summary;
}

// ---------------------------------------------------------------------------------------

struct Row {
    std::string name;
    std::vector<double> echo, ping;
    double peakMiB = 0, endMiB = 0;
    std::size_t peakFds = 0, endFds = 0;
    // Busy share of the host's main thread (what every socket waits behind), and of all its
    // threads together, in percent of one core.
    double mainThreadPercent = 0, hostPercent = 0;
    std::string delivered;
    std::vector<std::string> errors;
};

void print(const Row& row)
{
    // max_element() of an empty vector returns end(), which must not be dereferenced, so a row
    // without samples prints 0.
    const auto max
        = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
    std::printf("%-10s %7.2f %7.2f %7.2f  %7.2f %7.2f %7.2f  %7.1f %7.1f  %5zu %5zu  %5.0f %5.0f  %6zu\n",
                row.name.c_str(), percentile(row.echo, 0.5), percentile(row.echo, 0.99), max(row.echo),
                percentile(row.ping, 0.5), percentile(row.ping, 0.99), max(row.ping), row.peakMiB, row.endMiB,
                row.peakFds, row.endFds, row.mainThreadPercent, row.hostPercent, row.errors.size());
    std::fflush(stdout);
}

// Nests three activities: the live phone pings while the workload runs, and the workload calls the
// typist in the middle of it. An empty `workload` leaves out the middle layer and gives the idle
// figures.
Row measure(const std::string& name, const HostProcess& host, Typist& typist, LivePhone& live,
            std::chrono::seconds duration, const Workload& workload)
{
    Row row;
    row.name = name;
    Tally tally;
    {
        FootprintSampler footprint(host.pid());
        // CPU counters and the clock bracket the same interval, with the workload's setup and
        // teardown in it. 30,000 ms of CPU in 20,000 ms make 150 %, so the figure for all threads
        // can pass 100.
        const double mainBefore = host.mainThreadCpuMs(), hostBefore = host.cpuMs();
        const auto start = Clock::now();
        if (workload) {
            row.ping = live.pingWhile(
                [&] { row.delivered = workload(tally, [&] { row.echo = typist.typeFor(duration); }); });
        } else {
            row.ping = live.pingWhile([&] { row.echo = typist.typeFor(duration); });
        }
        const double elapsedMs = seconds(Clock::now() - start) * 1e3;
        row.mainThreadPercent = (host.mainThreadCpuMs() - mainBefore) * 100 / elapsedMs;
        row.hostPercent = (host.cpuMs() - hostBefore) * 100 / elapsedMs;
        row.peakMiB = footprint.peakMiB();
        row.peakFds = footprint.peakDescriptors();
    }
    // Once the load has gone: shells closed, agents done, streams shut.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    row.endMiB = privateMiB(host.pid());
    row.endFds = descriptors(host.pid());
    // The lock isn't needed any more: the workload joined its phones before it returned.
    row.errors = std::move(tally.errors);
    return row;
}

// A repository of 2,000 small files with 50 changed, and "big.txt" (2,000 lines, 500 changed).
void generateRepository(const std::string& home)
{
    // 20 directories of 100 files make 2,000, and 5 times 10 of them get an extra line after the
    // commit. The address 0~4, a GNU sed extension, picks every fourth line of big.txt, 500 of
    // 2,000. `set -e` makes a failing command end the script with a status that is checked below.
    const std::string script = "set -e; export HOME='" + home
        + "' GIT_CONFIG_NOSYSTEM=1; mkdir -p \"$HOME/repo\"; cd \"$HOME/repo\"; git init -q -b main; "
          "for d in $(seq 0 19); do mkdir -p src/d$d; for f in $(seq 0 99); do "
          "printf 'content of a small file\\n' > src/d$d/f$f.txt; done; done; "
          "seq 1 2000 | sed 's/^/a line of the big file, number /' > big.txt; git add -A; "
          "git -c user.name=Bench -c user.email=bench@tovan.invalid commit -qm generated; "
          "for d in $(seq 0 4); do for f in $(seq 0 9); do echo changed >> src/d$d/f$f.txt; done; done; "
          "seq 1 2000 | sed '0~4s/^/changed /' | sed 's/^/a line of the big file, number /' > big.txt";
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("could not generate the repository");
}

int run(const Options& options, const HostProcess& host, const std::string& repository)
{
    std::printf("host pid %d on 127.0.0.1:%u; load average %s (%ld cores); %d s per workload\n", int(host.pid()),
                host.port(), loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN), options.seconds);
    std::fflush(stdout);
    // One typist and one live phone serve all four rows, so the rows differ in the load and not in
    // the connections.
    Typist typist(host.port());
    LivePhone live(host.port());
    const std::chrono::seconds duration(options.seconds);

    std::printf("\n%-10s %23s  %23s  %15s  %11s  %11s\n", "", "keystroke echo (ms)", "live phone ping (ms)",
                "private MiB", "descriptors", "host CPU %");
    std::printf("%-10s %7s %7s %7s  %7s %7s %7s  %7s %7s  %5s %5s  %5s %5s  %6s\n", "workload", "p50", "p99", "max",
                "p50", "p99", "max", "peak", "end", "peak", "end", "main", "all", "errors");
    std::vector<Row> rows;
    rows.push_back(measure("idle", host, typist, live, duration, {}));
    print(rows.back());
    rows.push_back(measure("terminals", host, typist, live, duration, [&](Tally& tally, const auto& measure) {
        return terminals(options, host.port(), tally, measure);
    }));
    print(rows.back());
    rows.push_back(measure("mixed", host, typist, live, duration, [&](Tally& tally, const auto& measure) {
        return mixed(host.port(), repository, tally, measure);
    }));
    print(rows.back());
    // Repeats the idle case for 5 s whatever --seconds says, to show whether echo and ping return
    // to their first figures after the loads.
    rows.push_back(measure("idle again", host, typist, live, std::chrono::seconds(5), {}));
    print(rows.back());

    std::printf("\n");
    for (const Row& row : rows) {
        if (!row.delivered.empty())
            std::printf("%-10s %s\n", row.name.c_str(), row.delivered.c_str());
        for (const std::string& error : row.errors)
            std::printf("%-10s error: %s\n", row.name.c_str(), error.c_str());
    }
    std::printf("host CPU: main = the host's main thread, all = every thread of the host (%% of one core)\n");
    std::printf("load average at the end %s\n", loadAverage().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    return guardedMain("tovan-load-bench", [&] {
        // Declared before `host`, so it is destroyed after it; the host works in this folder.
        const TemporaryFolder folder("tovan-load-bench");
        const std::filesystem::path& root = folder.path();
        writeFakeAgent(root, 1 << 20);
        const std::string home = (root / "home").string();
        generateRepository(home);
        // Shells as on a small server: the terminal sessions run /bin/sh.
        ::setenv("SHELL", "/bin/sh", 1);
        // Forks first: no Qt object exists in this process yet.
        const HostProcess host([&](UniqueFd portPipe) {
            tovan::PhoneServices::Options server;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            // The host's git and agents see the generated home in place of the user's, and
            // system-wide git settings stay out, as when the repository was made.
            environment.insert(QStringLiteral("HOME"), QString::fromStdString(home));
            environment.insert(QStringLiteral("GIT_CONFIG_NOSYSTEM"), QStringLiteral("1"));
            server.agentHost = { environment, QString::fromStdString((root / "system").string()) };
            server.homeDirectory = QString::fromStdString(home);
            server.git.environment = environment;
            return runBenchHost(std::move(portPipe), "tovan-load-bench-host", options.hostLogs,
                                { {}, std::move(server) });
        });
        return run(options, host, home + "/repo");
    });
}
