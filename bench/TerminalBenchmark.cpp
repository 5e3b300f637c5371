// End-to-end terminal benchmark: a shell's output travels PTY → host → TLS WebSocket → a
// lean client, and is compared with the same command read straight from a pseudo-terminal
// master ("raw PTY") in the same run. Also times one keystroke's round trip both ways.
//
// The host runs in a child process forked before any Qt object exists, so its CPU time can
// be read from /proc/<pid>/stat apart from the client's and the shell's. The client is a
// blocking socket with OpenSSL and a minimal WebSocket reader, so that it costs less than
// the host it measures. Prints figures; asserts nothing.
//
//   build/bin/tovan-terminal-bench                        # 100 MiB, 5 rounds, echo
//   build/bin/tovan-terminal-bench --size 10M --rounds 1  # quick
//   build/bin/tovan-terminal-bench --only W2 --no-echo  # the figure that counts
#include "BenchSupport.h"
#include "platform/HeapTuning.h"
#include "server/WebSocketServer.h"
#include "shared/CertificateUtilities.h"
#include "shared/PairingStoreProtocol.h"
#include "shared/UniqueFd.h"

#include <QCoreApplication>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tovan::bench;

// ---------------------------------------------------------------------------------------
// Options

enum class DecodeMode {
    // Both base64 levels of every chunk: what a phone does.
    full,
    // Only the first and last few quads of each chunk (enough for the session identifier,
    // the byte count and the end marker); every 64th chunk is decoded fully as a check.
    ends,
};

struct Options {
    std::uint64_t sizeBytes = 100ull * 1024 * 1024;
    int rounds = kDefaultRounds;
    int echoWarmup = 50;
    int echoSamples = 2000;
    DecodeMode decode = DecodeMode::ends;
    // /bin/sh both for the session's shell and for the raw PTY's `sh -c`, so both sides
    // run the pipeline under the same shell.
    std::string shell = "/bin/sh";
    bool throughput = true;
    std::string onlyWorkload; // empty: W1 and W2
    bool echo = true;
    // ssh -tt beside the host when an OpenSSH server is installed.
    bool ssh = true;
    bool hostLogs = false;
};

[[noreturn]] void usage(const char* program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--size N[K|M|G]] [--rounds N] [--decode full|ends] [--shell PATH]\n"
                 "          [--only W1|W2] [--echo-samples N] [--echo-warmup N] [--no-echo] [--no-throughput]\n"
                 "          [--no-ssh] [--host-logs]\n"
                 "Shell output through the host to a lean phone client, beside the same command read\n"
                 "straight from a pseudo-terminal (raw PTY) and, with an OpenSSH server installed,\n"
                 "through ssh -tt (aes128-gcm) in the same round; keystroke echo beside raw PTY.\n"
                 "Ends with the median of the per-round ratios and their spread.\n"
                 "  --size          bytes of zeros fed to base64 in W1/W2 (default 100M; K/M/G are powers of 1024)\n"
                 "  --rounds        rounds, each with its own baseline; sides alternate order (default %d)\n"
                 "  --decode        client work per terminal_output: full = both base64 levels,\n"
                 "                  ends = only what the count and end marker need (default)\n"
                 "  --shell         shell of the session and of the raw PTY (default /bin/sh)\n"
                 "  --only          one workload: W1 (line writes) or W2 (block writes)\n"
                 "  --echo-samples  timed keystrokes per round and side (default 2000)\n"
                 "  --echo-warmup   keystrokes before those, not timed (default 50)\n"
                 "  --no-echo, --no-throughput  leave that part out\n"
                 "  --no-ssh        no ssh -tt path even when OpenSSH is installed\n"
                 "  --host-logs     let the host log to stderr\n",
                 program, kDefaultRounds);
    std::exit(status);
}

int parseCount(const char* program, std::string_view text)
{
    const auto value = parsePositiveCount(text);
    if (!value)
        usage(program, 2);
    return *value;
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto next = [&]() -> std::string_view {
            if (i + 1 >= argc)
                usage(argv[0], 2);
            return argv[++i];
        };
        if (arg == "--size") {
            const auto size = parseSize(next());
            if (!size || *size == 0)
                usage(argv[0], 2);
            options.sizeBytes = *size;
        } else if (arg == "--rounds") {
            options.rounds = parseCount(argv[0], next());
        } else if (arg == "--echo-samples") {
            options.echoSamples = parseCount(argv[0], next());
        } else if (arg == "--echo-warmup") {
            options.echoWarmup = parseCount(argv[0], next());
        } else if (arg == "--decode") {
            const auto mode = next();
            if (mode != "full" && mode != "ends")
                usage(argv[0], 2);
            options.decode = mode == "full" ? DecodeMode::full : DecodeMode::ends;
        } else if (arg == "--shell") {
            options.shell = std::string(next());
        } else if (arg == "--only") {
            options.onlyWorkload = std::string(next());
            if (options.onlyWorkload != "W1" && options.onlyWorkload != "W2")
                usage(argv[0], 2);
        } else if (arg == "--no-echo") {
            options.echo = false;
        } else if (arg == "--no-ssh") {
            options.ssh = false;
        } else if (arg == "--no-throughput") {
            options.throughput = false;
        } else if (arg == "--host-logs") {
            options.hostLogs = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(argv[0], 0);
        } else {
            usage(argv[0], 2);
        }
    }
    return options;
}

// ---------------------------------------------------------------------------------------
// terminal_output records: {"session_id":"…","data":"<base64 of the terminal bytes>"}

struct OutputChunk {
    std::string_view sessionId;
    std::size_t dataBytes = 0;
    // The chunk's last bytes (all of a short chunk): where an end marker shows up.
    std::string_view tail;
    // True when `tail` is the whole chunk, so it continues the previous tail seamlessly.
    bool whole = false;
};

class OutputDecoder {
public:
    static constexpr std::size_t kTailBytes = 96; // a multiple of 3: whole base64 quads
    static constexpr std::uint64_t kCheckEvery = 64;

    explicit OutputDecoder(DecodeMode mode)
        : m_mode(mode)
    {
    }

    // False when `payload` is not a terminal_output record this client understands.
    bool decode(std::string_view payload, OutputChunk& chunk)
    {
        if (m_mode == DecodeMode::full)
            return decodeFull(payload, chunk);
        if (++m_count % kCheckEvery == 0)
            return checkedEnds(payload, chunk);
        return decodeEnds(payload, chunk) || decodeFull(payload, chunk);
    }

private:
    // The cheap path must agree with the full one, or its byte counts mean nothing.
    bool checkedEnds(std::string_view payload, OutputChunk& chunk)
    {
        OutputChunk cheap;
        if (!decodeEnds(payload, cheap))
            return decodeFull(payload, chunk);
        m_checkTail.assign(cheap.tail);
        if (!decodeFull(payload, chunk))
            return false;
        // The cheap tail stops at a quad boundary, so it may be a byte or two shorter.
        if (chunk.dataBytes != cheap.dataBytes || !chunk.tail.ends_with(m_checkTail)
            || m_checkTail.size() + 2 < chunk.tail.size())
            throw std::runtime_error("partial decode disagrees with full decode");
        return true;
    }

    bool decodeFull(std::string_view payload, OutputChunk& chunk)
    {
        if (payload.size() % 4 != 0)
            return false;
        m_record.resize(b64::decodedSize(payload));
        if (!b64::decode(payload, m_record.data()))
            return false;
        const std::string_view record(m_record.data(), m_record.size());
        const auto sessionId = stringField(record, "session_id");
        const auto data = stringField(record, "data");
        if (!sessionId || !data || data->size() % 4 != 0)
            return false;
        m_data.resize(b64::decodedSize(*data));
        if (!b64::decode(*data, m_data.data()))
            return false;
        chunk.sessionId = *sessionId;
        chunk.dataBytes = m_data.size();
        const std::size_t tail = std::min(m_data.size(), kTailBytes);
        chunk.tail = std::string_view(m_data.data() + m_data.size() - tail, tail);
        chunk.whole = tail == m_data.size();
        return true;
    }

    // Decodes the record's first quads (up to where the data starts) and its last ones
    // (the data's end): the byte count follows from the lengths. Falls back (returns
    // false) for a record whose head does not fit, such as a very long session identifier.
    bool decodeEnds(std::string_view payload, OutputChunk& chunk)
    {
        constexpr std::string_view recordHead = R"({"session_id":")";
        constexpr std::string_view dataKey = R"(","data":")";
        constexpr std::string_view recordEnd = R"("})";
        if (payload.size() % 4 != 0 || payload.size() < 8)
            return false;
        const std::size_t recordSize = b64::decodedSize(payload);

        const std::string_view headText = payload.substr(0, std::min<std::size_t>(payload.size(), 128));
        if (!b64::decode(headText, m_head.data()))
            return false;
        const std::string_view head(m_head.data(), b64::decodedSize(headText));
        if (!head.starts_with(recordHead))
            return false;
        const auto idEnd = head.find(dataKey, recordHead.size());
        if (idEnd == std::string_view::npos)
            return false;
        const std::size_t dataStart = idEnd + dataKey.size();
        if (recordSize < dataStart + recordEnd.size())
            return false;
        const std::size_t dataChars = recordSize - dataStart - recordEnd.size();
        if (dataChars % 4 != 0)
            return false;

        // The last kTailBytes of data are the last tailChars characters of the record's
        // data string; decode the outer quads that hold them.
        const std::size_t tailChars = std::min(dataChars, kTailBytes / 3 * 4);
        const std::size_t tailStart = dataStart + dataChars - tailChars; // offset in the record
        const std::size_t firstQuad = tailStart / 3;
        const std::string_view tailText = payload.substr(firstQuad * 4);
        m_tailRecord.resize(b64::decodedSize(tailText));
        if (!b64::decode(tailText, m_tailRecord.data()))
            return false;
        const std::string_view recordTail(m_tailRecord.data(), m_tailRecord.size());
        if (!recordTail.ends_with(recordEnd))
            return false;
        const std::string_view dataTail = recordTail.substr(tailStart - firstQuad * 3, tailChars);
        if (!b64::decode(dataTail, m_tailData.data()))
            return false;

        const std::size_t tailBytes = b64::decodedSize(dataTail);
        const std::size_t dataBytes = dataChars / 4 * 3 - b64::padding(dataTail);
        m_sessionId.assign(head.substr(recordHead.size(), idEnd - recordHead.size()));
        chunk.sessionId = m_sessionId;
        chunk.dataBytes = dataBytes;
        chunk.tail = std::string_view(m_tailData.data(), tailBytes);
        chunk.whole = tailBytes == dataBytes;
        return true;
    }

    const DecodeMode m_mode;
    std::uint64_t m_count = 0;
    std::vector<char> m_record, m_data, m_tailRecord;
    std::array<char, 96> m_head {};
    std::array<char, kTailBytes> m_tailData {};
    std::string m_sessionId, m_checkTail;
};

// Finds an end marker in a stream seen only through each chunk's tail. The marker is the
// last thing a command prints (give or take a prompt), so it lies in the last tails.
class MarkerWatch {
public:
    explicit MarkerWatch(std::string marker)
        : m_marker(std::move(marker))
    {
    }

    bool feed(const OutputChunk& chunk)
    {
        if (!chunk.whole)
            m_window.clear(); // bytes are missing between the old window and this tail
        m_window.append(chunk.tail);
        if (m_window.find(m_marker) != std::string::npos)
            return true;
        if (m_window.size() > 2 * OutputDecoder::kTailBytes)
            m_window.erase(0, m_window.size() - OutputDecoder::kTailBytes);
        return false;
    }

private:
    const std::string m_marker;
    std::string m_window;
};

// ---------------------------------------------------------------------------------------
// The phone side of the protocol, as far as terminals go.

class PhoneClient {
public:
    PhoneClient(std::uint16_t port, DecodeMode mode)
        : m_socket(TlsClientStream::connect(port))
        , m_decoder(mode)
    {
        m_socket.upgrade(port);
    }

    std::string tlsDescription() const
    {
        return m_socket.stream().protocolVersion() + " " + m_socket.stream().cipher();
    }

    void handshake()
    {
        send("control", "handshake_request", R"({"version":"0.1.0","client_id":"bench"})");
        if (awaitRecord("handshake_response").find(R"("accepted":true)") == std::string::npos)
            throw std::runtime_error("handshake not accepted");
    }

    void createSession(const std::string& sessionId)
    {
        send("terminal", "terminal_create", R"({"session_id":")" + sessionId + R"("})");
        const std::string reply = awaitRecord("terminal_create_response");
        if (reply.find(R"("success":true)") == std::string::npos)
            throw std::runtime_error("terminal_create failed: " + reply);
    }

    void sendInput(const std::string& sessionId, std::string_view bytes)
    {
        send("terminal", "terminal_input",
             R"({"session_id":")" + sessionId + R"(","data":")" + b64::encode(bytes) + R"("})");
    }

    struct Received {
        std::uint64_t bytes = 0;
        std::uint64_t messages = 0;
    };

    // Reads the session's output until `marker` has appeared in it; counts the data bytes
    // received (marker included) and the messages that carried them.
    Received readUntil(const std::string& sessionId, const std::string& marker)
    {
        MarkerWatch watch(marker);
        Received received;
        for (;;) {
            const OutputChunk chunk = nextOutput(sessionId);
            received.bytes += chunk.dataBytes;
            ++received.messages;
            if (watch.feed(chunk))
                return received;
        }
    }

    // Waits for output of the session that ends with `byte` (an echoed keystroke).
    void awaitByte(const std::string& sessionId, char byte)
    {
        for (;;) {
            const OutputChunk chunk = nextOutput(sessionId);
            if (!chunk.tail.empty() && chunk.tail.back() == byte)
                return;
        }
    }

private:
    void send(std::string_view channel, std::string_view type, const std::string& recordJson)
    {
        std::string envelope;
        envelope.reserve(64 + recordJson.size() * 4 / 3);
        envelope.append(R"({"channel":")").append(channel).append(R"(","type":")").append(type);
        envelope.append(R"(","payload":")").append(b64::encode(recordJson)).append(R"("})");
        m_socket.sendText(envelope);
    }

    Envelope nextEnvelope()
    {
        const std::string_view message = m_socket.nextMessage();
        const auto envelope = parseEnvelope(message);
        if (!envelope)
            throw std::runtime_error("not an envelope: " + std::string(message.substr(0, 200)));
        return *envelope;
    }

    // The record of the next message of `type`; messages of other types are skipped.
    std::string awaitRecord(std::string_view type)
    {
        for (;;) {
            const Envelope envelope = nextEnvelope();
            if (envelope.type != type)
                continue;
            std::string record(b64::decodedSize(envelope.payload), '\0');
            if (envelope.payload.size() % 4 != 0 || !b64::decode(envelope.payload, record.data()))
                throw std::runtime_error("bad payload in " + std::string(type));
            return record;
        }
    }

    OutputChunk nextOutput(const std::string& sessionId)
    {
        for (;;) {
            const Envelope envelope = nextEnvelope();
            if (envelope.type != "terminal_output")
                continue;
            OutputChunk chunk;
            if (!m_decoder.decode(envelope.payload, chunk))
                throw std::runtime_error("malformed terminal_output");
            if (chunk.sessionId == sessionId)
                return chunk;
        }
    }

    WebSocketClient m_socket;
    OutputDecoder m_decoder;
};

// ---------------------------------------------------------------------------------------
// The host, in a child process

// Runs the host until it is killed; reports its port (0 on failure) through `portPipe`.
int runHost(UniqueFd portPipe, const Options& options)
{
    ::setenv("SHELL", options.shell.c_str(), 1);
    return runBenchHost(std::move(portPipe), "tovan-terminal-bench-host", options.hostLogs);
}

// ---------------------------------------------------------------------------------------
// Raw PTY baseline: `shell -c command` on a fresh pseudo-terminal, read from its master.

class PtyProcess {
public:
    PtyProcess(const std::string& shell, const std::string& command)
    {
        // The size the host gives its sessions, and the kernel's default line discipline.
        winsize size {};
        size.ws_row = 24;
        size.ws_col = 80;
        int master = -1;
        m_pid = ::forkpty(&master, nullptr, nullptr, &size);
        if (m_pid < 0)
            throw std::runtime_error("forkpty: " + std::string(std::strerror(errno)));
        if (m_pid == 0) {
            ::execl(shell.c_str(), shell.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_master.reset(master);
    }

    ~PtyProcess()
    {
        m_master.reset(); // hangs the terminal up: whatever still runs gets SIGHUP
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
        }
    }

    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;

    int master() const { return m_master.get(); }

    // One read as a terminal host would make: 0 at end of output (Linux reports the slave
    // side's hang-up as EIO).
    std::size_t readSome(char* buffer, std::size_t capacity)
    {
        for (;;) {
            const ssize_t n = ::read(m_master.get(), buffer, capacity);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno == EIO)
                return 0;
            if (errno != EINTR)
                throw std::runtime_error("read from PTY master: " + std::string(std::strerror(errno)));
        }
    }

    // Reads until `marker` has appeared; returns false at end of output.
    bool readUntil(std::string_view marker)
    {
        std::string seen;
        char buffer[4096];
        while (seen.find(marker) == std::string::npos) {
            const std::size_t n = readSome(buffer, sizeof buffer);
            if (n == 0)
                return false;
            seen.append(buffer, n);
        }
        return true;
    }

private:
    UniqueFd m_master;
    pid_t m_pid = -1;
};

// ---------------------------------------------------------------------------------------
// Workloads

struct Workload {
    const char* name;
    std::string command;
};

std::vector<Workload> workloads(const Options& options)
{
    // W1: base64 writes each 77-byte line on its own. W2: cat turns them into block writes.
    const std::string source = "head -c " + std::to_string(options.sizeBytes) + " /dev/zero | base64 -w 76";
    std::vector<Workload> list { { "W1", source }, { "W2", source + " | cat" } };
    std::erase_if(list,
                  [&](const Workload& w) { return !options.onlyWorkload.empty() && w.name != options.onlyWorkload; });
    return list;
}

struct Throughput {
    std::uint64_t bytes = 0;
    std::uint64_t reads = 0; // PTY reads, or terminal_output messages (one per host read)
    double seconds = 0;
    double serverCpuMs = 0; // the host, or the raw PTY reader
    double clientCpuMs = 0; // the WebSocket client; 0 for raw PTY

    double mibPerSecond() const { return double(bytes) / kMiB / seconds; }
    double serverMsPerMiB() const { return serverCpuMs / (double(bytes) / kMiB); }
    double clientMsPerMiB() const { return clientCpuMs / (double(bytes) / kMiB); }
};

Throughput rawThroughput(const Options& options, const Workload& workload)
{
    Throughput result;
    const double cpu0 = threadCpuMs();
    const auto start = Clock::now();
    PtyProcess pty(options.shell, workload.command);
    char buffer[4096];
    while (const std::size_t n = pty.readSome(buffer, sizeof buffer)) {
        result.bytes += n;
        ++result.reads;
    }
    result.seconds = seconds(Clock::now() - start);
    result.serverCpuMs = threadCpuMs() - cpu0;
    return result;
}

// The session's shell is quiet (no echo, empty prompt), so what arrives after the command
// is typed is its output, then the marker.
Throughput terminalThroughput(PhoneClient& client, const HostProcess& host, const std::string& sessionId,
                              const Workload& workload, int sequence)
{
    const std::string tag = "DONE_" + std::to_string(sequence) + "__";
    Throughput result;
    const double host0 = host.cpuMs();
    const double client0 = threadCpuMs();
    const auto start = Clock::now();
    // The quotes keep the typed line from containing the marker, should it be echoed.
    client.sendInput(sessionId, workload.command + "; echo __TOVAN_\"\"" + tag + "\n");
    const auto received = client.readUntil(sessionId, "__TOVAN_" + tag);
    result.bytes = received.bytes;
    result.reads = received.messages;
    result.seconds = seconds(Clock::now() - start);
    result.clientCpuMs = threadCpuMs() - client0;
    result.serverCpuMs = host.cpuMs() - host0;
    return result;
}

void quietShell(PhoneClient& client, const std::string& sessionId)
{
    client.sendInput(sessionId, "stty -echo; PS1=''; PS2=''; echo __TOVAN_\"\"READY__\n");
    client.readUntil(sessionId, "__TOVAN_READY__");
}

// ---------------------------------------------------------------------------------------
// ssh -tt: a shell on a terminal of the private sshd, typed into and read the way the
// terminal session is. What sshd does with the same output, beside the host.

class SshTerminal {
public:
    static constexpr const char* kCipher = "aes128-gcm@openssh.com";

    SshTerminal(const PrivateSshd& sshd, const std::string& shell)
        : m_sshd(sshd)
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
        const UniqueFd readEnd(input[0]), writeEnd(output[1]);
        m_input.reset(input[1]);
        m_output.reset(output[0]);
        std::vector<std::string> command = sshd.sshCommand(kCipher);
        for (const std::string& argument : { std::string("-tt"), std::string("127.0.0.1"), "exec " + shell })
            command.push_back(argument);
        m_pid = spawn(command, false, { readEnd.get(), writeEnd.get() });
        type("stty -echo; PS1=''; PS2=''; echo __TOVAN_\"\"READY__\n");
        readUntil("__TOVAN_READY__");
    }

    ~SshTerminal()
    {
        m_input.reset(); // end of input: the remote shell exits
        stopProcess(m_pid);
    }

    SshTerminal(const SshTerminal&) = delete;
    SshTerminal& operator=(const SshTerminal&) = delete;

    // "server" CPU is sshd's (the shell and the commands it runs excluded); "client", ssh's.
    Throughput run(const Workload& workload, int sequence)
    {
        const std::string tag = "DONE_" + std::to_string(sequence) + "__";
        Throughput result;
        const double server0 = m_sshd.cpuMs();
        const double client0 = processCpuMs(m_pid);
        const auto start = Clock::now();
        type(workload.command + "; echo __TOVAN_\"\"" + tag + "\n");
        result.bytes = readUntil("__TOVAN_" + tag);
        result.seconds = seconds(Clock::now() - start);
        result.serverCpuMs = m_sshd.cpuMs() - server0;
        result.clientCpuMs = processCpuMs(m_pid) - client0;
        return result;
    }

private:
    void type(std::string_view line)
    {
        while (!line.empty()) {
            const ssize_t n = ::write(m_input.get(), line.data(), line.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("ssh -tt: cannot type into the session");
            line.remove_prefix(std::size_t(n));
        }
    }

    // Reads until `marker` has appeared; the bytes read, marker included.
    std::uint64_t readUntil(const std::string& marker)
    {
        std::vector<char> buffer(64 * 1024);
        std::string window;
        std::uint64_t bytes = 0;
        for (;;) {
            const ssize_t n = ::read(m_output.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("ssh -tt: the session ended");
            bytes += std::uint64_t(n);
            window.append(buffer.data(), std::size_t(n));
            if (window.find(marker) != std::string::npos)
                return bytes;
            if (window.size() > marker.size())
                window.erase(0, window.size() - marker.size());
        }
    }

    const PrivateSshd& m_sshd;
    UniqueFd m_input, m_output;
    pid_t m_pid = 0;
};

struct ThroughputSummary {
    std::vector<double> mibPerSecond, serverMsPerMiB, clientMsPerMiB;

    void add(const Throughput& t)
    {
        mibPerSecond.push_back(t.mibPerSecond());
        serverMsPerMiB.push_back(t.serverMsPerMiB());
        clientMsPerMiB.push_back(t.clientMsPerMiB());
    }
};

void printRun(const char* workload, const char* path, int round, const Throughput& t)
{
    std::printf("  %-3s %-9s round %d: %8.1f MiB in %6.2f s = %7.1f MiB/s, ", workload, path, round,
                double(t.bytes) / kMiB, t.seconds, t.mibPerSecond());
    if (t.reads > 0)
        std::printf("%5.0f B/read, ", double(t.bytes) / double(t.reads));
    std::printf("server %6.2f ms/MiB", t.serverMsPerMiB());
    if (t.clientCpuMs > 0)
        std::printf(", client %5.2f ms/MiB (%3.0f%% of a core)", t.clientMsPerMiB(), t.clientCpuMs / 10 / t.seconds);
    std::printf("\n");
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Keystroke echo

const std::string kEchoCommand = "stty raw -echo; exec cat";

struct Latency {
    double p50 = 0, p99 = 0, max = 0;
};

Latency summarize(const std::vector<double>& microseconds)
{
    return { percentile(microseconds, 0.50), percentile(microseconds, 0.99),
             *std::max_element(microseconds.begin(), microseconds.end()) };
}

// Cycles through letters so that a late echo of an earlier keystroke is not taken for this one.
char keystroke(int index)
{
    return char('a' + index % 26);
}

Latency rawEcho(const Options& options)
{
    PtyProcess pty(options.shell, "stty raw -echo; echo __TOVAN_READY__; exec cat");
    if (!pty.readUntil("__TOVAN_READY__"))
        throw std::runtime_error("raw PTY echo: cat did not start");
    std::vector<double> samples;
    char buffer[4096];
    for (int i = 0; i < options.echoWarmup + options.echoSamples; ++i) {
        const char byte = keystroke(i);
        const auto start = Clock::now();
        if (::write(pty.master(), &byte, 1) != 1)
            throw std::runtime_error("write to PTY master failed");
        for (std::size_t n = 0; n == 0 || buffer[n - 1] != byte;)
            if ((n = pty.readSome(buffer, sizeof buffer)) == 0)
                throw std::runtime_error("raw PTY echo: cat exited");
        if (i >= options.echoWarmup)
            samples.push_back(seconds(Clock::now() - start) * 1e6);
    }
    return summarize(samples);
}

// A session whose shell has become `cat` on a raw terminal: every byte typed comes back.
void startEchoSession(PhoneClient& client, const std::string& sessionId)
{
    client.createSession(sessionId);
    // Typed while the terminal still echoes: the quotes keep the echoed line from matching.
    client.sendInput(sessionId, "stty raw -echo; echo __TOVAN_\"\"READY__; " + kEchoCommand + "\n");
    client.readUntil(sessionId, "__TOVAN_READY__");
}

Latency terminalEcho(PhoneClient& client, const Options& options, const std::string& sessionId)
{
    std::vector<double> samples;
    for (int i = 0; i < options.echoWarmup + options.echoSamples; ++i) {
        const char byte = keystroke(i);
        const auto start = Clock::now();
        client.sendInput(sessionId, std::string_view(&byte, 1));
        client.awaitByte(sessionId, byte);
        if (i >= options.echoWarmup)
            samples.push_back(seconds(Clock::now() - start) * 1e6);
    }
    return summarize(samples);
}

void printEcho(const char* path, int round, const Latency& latency)
{
    std::printf("  echo %-9s round %d: p50 %5.0f µs, p99 %5.0f µs, max %6.0f µs\n", path, round, latency.p50,
                latency.p99, latency.max);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Report

void printThroughputTable(const std::vector<Workload>& list, const std::vector<ThroughputSummary>& raw,
                          const std::vector<ThroughputSummary>& terminal, const std::vector<ThroughputSummary>* overSsh)
{
    std::printf("\nTerminal output (medians of each path's rounds)\n");
    std::printf("%-4s %-10s %9s %18s %18s\n", "", "path", "MiB/s", "server CPU ms/MiB", "client CPU ms/MiB");
    for (std::size_t w = 0; w < list.size(); ++w) {
        std::printf("%-4s %-10s %9.1f %18.2f %18s\n", list[w].name, "raw PTY", median(raw[w].mibPerSecond),
                    median(raw[w].serverMsPerMiB), "-");
        std::printf("%-4s %-10s %9.1f %18.2f %18.2f\n", list[w].name, "terminal", median(terminal[w].mibPerSecond),
                    median(terminal[w].serverMsPerMiB), median(terminal[w].clientMsPerMiB));
        if (overSsh)
            std::printf("%-4s %-10s %9.1f %18.2f %18.2f\n", list[w].name, "ssh -tt", median((*overSsh)[w].mibPerSecond),
                        median((*overSsh)[w].serverMsPerMiB), median((*overSsh)[w].clientMsPerMiB));
    }
    std::printf("server CPU: the raw PTY's reader thread, the whole host process, or sshd's processes (not the\n"
                "shell's); client CPU: the lean phone, or ssh (/proc/<pid>/stat, %ld ticks/s)\n",
                ::sysconf(_SC_CLK_TCK));
}

int runBenchmark(const Options& options, const HostProcess& host)
{
    PhoneClient client(host.port(), options.decode);
    client.handshake();
    std::printf("host pid %d on 127.0.0.1:%u, %s, session shell %s, client decode: %s\n", int(host.pid()), host.port(),
                client.tlsDescription().c_str(), options.shell.c_str(),
                options.decode == DecodeMode::full ? "full (both base64 levels)" : "ends (count + marker)");
    std::printf("load average at start: %s (%ld cores)\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    RoundReport report;
    if (options.throughput) {
        const auto list = workloads(options);
        const std::string sessionId = "6F9619FF-8B86-D011-B42D-00C04FC96401"; // phone-sized identifier
        client.createSession(sessionId);
        quietShell(client, sessionId);
        std::printf("\n%.1f MiB of zeros per workload and round, %d round(s)\n", double(options.sizeBytes) / kMiB,
                    options.rounds);
        std::optional<PrivateSshd> sshd;
        std::optional<SshTerminal> ssh;
        if (options.ssh && PrivateSshd::installed()) {
            sshd.emplace();
            ssh.emplace(*sshd, options.shell);
        } else {
            std::printf("ssh -tt not measured (%s)\n", options.ssh ? "no OpenSSH server installed" : "--no-ssh");
        }
        std::vector<ThroughputSummary> raw(list.size()), terminal(list.size()), overSsh(list.size());
        std::vector<Throughput> rawRound(list.size()), terminalRound(list.size()), sshRound(list.size());
        std::vector<std::function<void(int)>> sides;
        int sequence = 0;
        for (std::size_t w = 0; w < list.size(); ++w) {
            sides.push_back([&, w](int round) {
                rawRound[w] = rawThroughput(options, list[w]);
                printRun(list[w].name, "raw PTY", round, rawRound[w]);
            });
            sides.push_back([&, w](int round) {
                terminalRound[w] = terminalThroughput(client, host, sessionId, list[w], ++sequence);
                printRun(list[w].name, "terminal", round, terminalRound[w]);
            });
            if (ssh)
                sides.push_back([&, w](int round) {
                    sshRound[w] = ssh->run(list[w], ++sequence);
                    printRun(list[w].name, "ssh -tt", round, sshRound[w]);
                });
        }
        // The figures terminal output is judged by first, in the order of the workloads.
        for (const Workload& workload : list)
            report.figure(std::string(workload.name) + " terminal / raw PTY");
        if (ssh)
            for (const Workload& workload : list)
                report.figure(std::string(workload.name) + " host CPU per MiB / sshd's");
        alternateRounds(options.rounds, sides, [&](int) {
            for (std::size_t w = 0; w < list.size(); ++w) {
                const Throughput& r = rawRound[w];
                const Throughput& t = terminalRound[w];
                // Only the end marker's line should differ; anything else means lost output.
                if (t.bytes > r.bytes + 64 || t.bytes + 64 < r.bytes)
                    std::printf("  warning: terminal delivered %llu bytes, raw PTY %llu\n",
                                static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(r.bytes));
                raw[w].add(r);
                terminal[w].add(t);
                const std::string name = list[w].name;
                report.figure(name + " terminal / raw PTY").add(t.mibPerSecond(), r.mibPerSecond());
                report.figure(name + " host CPU per MiB / raw PTY reader's")
                    .add(t.serverMsPerMiB(), r.serverMsPerMiB());
                if (ssh) {
                    const Throughput& o = sshRound[w];
                    overSsh[w].add(o);
                    report.figure(name + " host CPU per MiB / sshd's").add(t.serverMsPerMiB(), o.serverMsPerMiB());
                    report.figure(name + " terminal / ssh -tt").add(t.mibPerSecond(), o.mibPerSecond());
                }
            }
        });
        printThroughputTable(list, raw, terminal, ssh ? &overSsh : nullptr);
    }

    if (options.echo) {
        const std::string sessionId = "6F9619FF-8B86-D011-B42D-00C04FC96402";
        startEchoSession(client, sessionId);
        std::printf("\nKeystroke echo (`%s`), %d samples after %d warm-up per side and round\n", kEchoCommand.c_str(),
                    options.echoSamples, options.echoWarmup);
        Latency rawRound, terminalRound;
        alternateRounds(options.rounds,
                        { [&](int round) {
                             rawRound = rawEcho(options);
                             printEcho("raw PTY", round, rawRound);
                         },
                          [&](int round) {
                              terminalRound = terminalEcho(client, options, sessionId);
                              printEcho("terminal", round, terminalRound);
                          } },
                        [&](int) {
                            report.figure("echo p50 terminal / raw PTY").add(terminalRound.p50, rawRound.p50);
                            report.figure("echo p99 terminal / raw PTY").add(terminalRound.p99, rawRound.p99);
                        });
    }
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    report.print();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    return guardedMain("tovan-terminal-bench", [&] {
        // Forks first: no Qt object exists in this process yet.
        const HostProcess host([&](UniqueFd portPipe) { return runHost(std::move(portPipe), options); });
        return runBenchmark(options, host);
    });
}
