// End-to-end git and listing benchmark: "git_status", "git_diff" and "fs_list_directory"
// answered by the host over TLS WebSocket, beside the same git command (or `ls`) run
// directly, in the same run, on a generated repository of 100,000 files with 1,000
// changed and a folder of 100,000 entries.
//
// The host runs in a child process forked before any Qt object exists, so that its own
// CPU time (its threads, not the git processes it waits for) can be read from
// /proc/<pid>/stat apart from the client's. Each round times both sides, in alternating
// order; the medians of the per-round ratios are reported. Prints figures; asserts nothing.
//
//   build/bin/tovan-git-bench                                   # the full workload
//   build/bin/tovan-git-bench --files 20000 --changed 200 --entries 20000 --rounds 3
#include "BenchSupport.h"
#include "shared/FilesystemMessages.h"
#include "shared/GitMessages.h"
#include "shared/MessageEncoding.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using namespace tovan::bench;

struct Options {
    int files = 100000;
    int changed = 1000;
    int entries = 100000;
    int rounds = kDefaultRounds;
    // Timings of each side per round.
    int timings = 5;
    // Empty: every workload.
    std::string only;
    bool hostLogs = false;
};

[[noreturn]] void usage(const char* program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--files N] [--changed N] [--entries N] [--rounds N] [--timings N]\n"
                 "          [--only status|diff|listing] [--host-logs]\n"
                 "git status, git diff and a directory listing through the host, beside the same git\n"
                 "command (or ls) run directly in the same round, on a generated repository. Ends with\n"
                 "the median of the per-round ratios and their spread.\n"
                 "  --files      files in the generated repository (default 100000)\n"
                 "  --changed    of which changed in the working tree (default 1000)\n"
                 "  --entries    entries of the listed folder (default 100000)\n"
                 "  --rounds     rounds, each with its own baseline (default %d)\n"
                 "  --timings    timings of each side per round, in turn; a round's ratio is that of\n"
                 "               their medians (default 5)\n"
                 "  --only       one workload\n"
                 "  --host-logs  let the host log to stderr\n",
                 program, kDefaultRounds);
    std::exit(status);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto number = [&]() {
            if (i + 1 >= argc)
                usage(argv[0], 2);
            const auto value = parsePositiveCount(argv[++i]);
            if (!value)
                usage(argv[0], 2);
            return *value;
        };
        if (argument == "--files")
            options.files = number();
        else if (argument == "--changed")
            options.changed = number();
        else if (argument == "--entries")
            options.entries = number();
        else if (argument == "--rounds")
            options.rounds = number();
        else if (argument == "--timings")
            options.timings = number();
        else if (argument == "--only" && i + 1 < argc) {
            options.only = argv[++i];
            if (options.only != "status" && options.only != "diff" && options.only != "listing")
                usage(argv[0], 2);
        } else if (argument == "--host-logs")
            options.hostLogs = true;
        else if (argument == "--help" || argument == "-h")
            usage(argv[0], 0);
        else
            usage(argv[0], 2);
    }
    options.changed = std::min(options.changed, options.files);
    return options;
}

// CPU time of the whole host (its threads that have ended included) and of its main thread
// alone, in milliseconds to the nanosecond: a diff takes far less than a clock tick.
double hostCpuMs(pid_t pid)
{
    clockid_t clock;
    timespec time {};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &time) != 0)
        throw std::runtime_error("cannot read the host's CPU time");
    return double(time.tv_sec) * 1e3 + double(time.tv_nsec) / 1e6;
}

double mainThreadCpuMs(pid_t pid)
{
    // The first field: nanoseconds on a CPU.
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    unsigned long long nanoseconds = 0;
    if (!(file >> nanoseconds))
        throw std::runtime_error("cannot read the host's main thread's CPU time");
    return double(nanoseconds) / 1e6;
}

// git's environment for the generated repository, both for the host and for the direct
// runs: a home of its own and no system configuration.
QProcessEnvironment gitEnvironment(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"HOME"_s, home);
    environment.insert(u"GIT_CONFIG_NOSYSTEM"_s, u"1"_s);
    environment.insert(u"GIT_AUTHOR_NAME"_s, u"Bench"_s);
    environment.insert(u"GIT_AUTHOR_EMAIL"_s, u"bench@tovan.invalid"_s);
    environment.insert(u"GIT_COMMITTER_NAME"_s, u"Bench"_s);
    environment.insert(u"GIT_COMMITTER_EMAIL"_s, u"bench@tovan.invalid"_s);
    environment.insert(u"GIT_TERMINAL_PROMPT"_s, u"0"_s);
    return environment;
}

// ---------------------------------------------------------------------------------------
// The phone: the benches' lean client, which sends at once and reads the reply's type
// without decoding the rest, so that what is timed is the host's.

class GitPhone {
public:
    explicit GitPhone(std::uint16_t port)
        : m_phone(port)
    {
    }

    // Sends the request and waits for the reply; the reply's size in bytes.
    template <class Record>
    std::size_t request(std::string_view channel, std::string_view type, const Record& record,
                        std::string_view replyType)
    {
        const auto json = tovan::MessageEncoding::encode(record);
        if (!json)
            throw std::runtime_error("cannot encode " + std::string(type));
        m_phone.send(channel, type, json->toStdString());
        for (;;) {
            const auto [got, size] = m_phone.nextUndecoded();
            if (got == replyType)
                return size;
        }
    }

private:
    Phone m_phone;
};

// ---------------------------------------------------------------------------------------
// The workload on disk

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write " + path.toStdString());
    file.write(content);
}

// Runs a program to completion; its standard output. Throws when it fails.
QByteArray runProgram(const QString& program, const QStringList& arguments, const QString& directory,
                      const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(directory);
    process.setProcessEnvironment(environment);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " " + arguments.join(u' ').toStdString() + ": "
                                 + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}

QByteArray lines(int count, const char* prefix)
{
    QByteArray text;
    for (int i = 1; i <= count; ++i)
        text += prefix + QByteArray::number(i) + '\n';
    return text;
}

// `files` files in folders of 100, committed; `changed` of them changed afterwards, one of
// them "big.txt" (2,000 lines, 500 changed), the file the diff asks for.
void generateRepository(const QString& repo, const Options& options, const QProcessEnvironment& environment)
{
    QDir().mkpath(repo);
    const auto git
        = [&](const QStringList& arguments) { return runProgram(u"/usr/bin/git"_s, arguments, repo, environment); };
    git({ u"init"_s, u"-q"_s, u"-b"_s, u"main"_s });
    const int regular = options.files - 1;
    for (int i = 0; i < regular; ++i) {
        const QString folder = repo + u"/src/d%1"_s.arg(i / 100, 4, 10, QLatin1Char('0'));
        if (i % 100 == 0)
            QDir().mkpath(folder);
        writeFile(folder + u"/f%1.txt"_s.arg(i, 6, 10, QLatin1Char('0')), lines(5, "content of a small file, line "));
    }
    writeFile(repo + u"/big.txt"_s, lines(2000, "a line of the big file, number "));
    std::fprintf(stderr, "  git add of %d files...\n", options.files);
    git({ u"add"_s, u"-A"_s });
    git({ u"commit"_s, u"-q"_s, u"-m"_s, u"generated"_s });

    const int step = std::max(1, regular / std::max(1, options.changed - 1));
    int changed = 0;
    for (int i = 0; i < regular && changed < options.changed - 1; i += step, ++changed) {
        const QString file
            = repo + u"/src/d%1/f%2.txt"_s.arg(i / 100, 4, 10, QLatin1Char('0')).arg(i, 6, 10, QLatin1Char('0'));
        writeFile(file, lines(5, "content of a small file, line ") + "one more line\n");
    }
    QByteArray big;
    for (int i = 1; i <= 2000; ++i)
        big += (i % 4 == 0 ? QByteArray("a changed line, number ") : QByteArray("a line of the big file, number "))
            + QByteArray::number(i) + '\n';
    writeFile(repo + u"/big.txt"_s, big);
}

// `entries` entries, one in ten a folder.
void generateFolder(const QString& folder, int entries)
{
    QDir().mkpath(folder);
    for (int i = 0; i < entries; ++i) {
        const QString name = folder + (i % 10 == 0 ? u"/Folder %1"_s : u"/file-%1.txt"_s).arg(i);
        if (i % 10 == 0)
            QDir().mkdir(name);
        else
            writeFile(name, QByteArray());
    }
}

// ---------------------------------------------------------------------------------------
// Measurement

struct Figures {
    const char* workload;
    double directMs;
    double hostMs;
    double hostCpuMs;
    double mainThreadCpuMs;
    std::size_t replyBytes;
};

Figures measure(const char* workload, const char* baseline, const Options& options, const HostProcess& host,
                RoundReport& report, const std::function<void()>& direct,
                const std::function<std::size_t()>& throughHost)
{
    // Warm both paths (page cache, index, the host's threads) before timing.
    direct();
    std::size_t replyBytes = throughHost();
    std::vector<double> directMs, hostMs; // every timing
    std::vector<double> roundDirect, roundHost;
    double hostCpu = 0;
    double mainThreadCpu = 0;
    RoundRatio& ratio = report.figure(std::string(workload) + " host / " + baseline, 3);
    const auto timeDirect = [&](int) {
        QElapsedTimer timer;
        timer.start();
        direct();
        roundDirect.push_back(double(timer.nsecsElapsed()) / 1e6);
    };
    const auto timeHost = [&](int) {
        const double cpuBefore = hostCpuMs(host.pid());
        const double mainThreadBefore = mainThreadCpuMs(host.pid());
        QElapsedTimer timer;
        timer.start();
        replyBytes = throughHost();
        roundHost.push_back(double(timer.nsecsElapsed()) / 1e6);
        hostCpu += hostCpuMs(host.pid()) - cpuBefore;
        mainThreadCpu += mainThreadCpuMs(host.pid()) - mainThreadBefore;
    };
    // A round is several timings of each side in turn (which goes first alternates); its
    // ratio is that of their medians.
    for (int round = 1; round <= options.rounds; ++round) {
        roundDirect.clear();
        roundHost.clear();
        alternateRounds(options.timings, { timeDirect, timeHost });
        const double d = median(roundDirect), h = median(roundHost);
        ratio.add(h, d);
        directMs.insert(directMs.end(), roundDirect.begin(), roundDirect.end());
        hostMs.insert(hostMs.end(), roundHost.begin(), roundHost.end());
        std::printf("  %-18s round %d: direct %8.2f ms, host %8.2f ms (medians of %d), ratio %.3f\n", workload, round,
                    d, h, options.timings, h / d);
        std::fflush(stdout);
    }
    const double requests = double(hostMs.size());
    return { workload, median(directMs), median(hostMs), hostCpu / requests, mainThreadCpu / requests, replyBytes };
}

int runBenchmark(const Options& options, const HostProcess& host, const QString& home)
{
    const QString repo = home + u"/repo"_s;
    const QString folder = home + u"/listing"_s;
    const QProcessEnvironment environment = gitEnvironment(home);

    std::fprintf(stderr, "Generating a repository of %d files (%d changed) and a folder of %d entries...\n",
                 options.files, options.changed, options.entries);
    if (options.only != "listing")
        generateRepository(repo, options, environment);
    if (options.only.empty() || options.only == "listing")
        generateFolder(folder, options.entries);

    GitPhone phone(host.port());
    const auto git = [&](const QStringList& arguments) {
        return [&, arguments] { runProgram(u"/usr/bin/git"_s, arguments, repo, environment); };
    };
    RoundReport report;
    std::vector<Figures> figures;
    const auto wanted = [&](const char* workload) { return options.only.empty() || options.only == workload; };
    if (wanted("status"))
        figures.push_back(measure("git_status", "git alone", options, host, report,
                                  git({ u"status"_s, u"--porcelain=v2"_s, u"--branch"_s, u"-uall"_s }), [&] {
                                      return phone.request("git", tovan::GitType::status,
                                                           tovan::GitStatusRequest { repo },
                                                           tovan::GitType::statusResponse);
                                  }));
    if (wanted("diff"))
        figures.push_back(measure("git_diff", "git alone", options, host, report,
                                  git({ u"diff"_s, u"--no-color"_s, u"-U3"_s, u"--"_s, u"big.txt"_s }), [&] {
                                      return phone.request("git", tovan::GitType::diff,
                                                           tovan::GitDiffRequest { u"big.txt"_s, false, repo },
                                                           tovan::GitType::diffResponse);
                                  }));
    if (wanted("listing"))
        figures.push_back(measure(
            "fs_list_directory", "ls -1 -p", options, host, report,
            [&] {
                runProgram(u"/bin/ls"_s, { u"-1"_s, u"-p"_s, u"--color=never"_s }, folder, environment);
            },
            [&] {
                return phone.request("filesystem", tovan::FilesystemType::listDirectory,
                                     tovan::FsListDirectory { folder }, tovan::FilesystemType::listDirectoryResponse);
            }));

    std::printf("\n%d files, %d changed; listing of %d entries; medians of each side's %d timings (ms)\n",
                options.files, options.changed, options.entries, options.rounds * options.timings);
    std::printf("%-18s %10s %10s %14s %14s %12s\n", "workload", "direct", "host", "host CPU/req", "main thread",
                "reply bytes");
    for (const auto& f : figures)
        std::printf("%-18s %10.2f %10.2f %14.2f %14.2f %12llu\n", f.workload, f.directMs, f.hostMs, f.hostCpuMs,
                    f.mainThreadCpuMs, static_cast<unsigned long long>(f.replyBytes));
    std::printf("direct: git (or ls -1 -p) run as a process and read to the end; host: request to reply over TLS\n"
                "WebSocket, git included; host CPU: the host's own threads per request, git's processes excluded\n"
                "(averaged); main thread: the part of it that terminals and other phones wait for.\n");
    report.print();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    return guardedMain("tovan-git-bench", [&] {
        const TemporaryFolder folder("tovan-git-bench");
        const std::string home = folder.path().string();
        const HostProcess host([&](UniqueFd portPipe) {
            tovan::PhoneServices::Options hostOptions;
            hostOptions.homeDirectory = QString::fromStdString(home);
            hostOptions.git.environment = gitEnvironment(hostOptions.homeDirectory);
            return runBenchHost(std::move(portPipe), "tovan-git-bench-host", options.hostLogs, { {}, hostOptions });
        });
        QCoreApplication app(argc, argv);
        return runBenchmark(options, host, QString::fromStdString(home));
    });
}
