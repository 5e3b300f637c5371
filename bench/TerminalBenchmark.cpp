// End-to-end terminal benchmark: a shell's output travels PTY → host → TLS WebSocket → a
// lean client, and is compared with the same command read straight from a pseudo-terminal
// master ("raw PTY") in the same run. Also times one keystroke's round trip both ways.
//
// The host runs in a child process forked before any Qt object exists, so its CPU time can
// be read from /proc/<pid>/stat apart from the client's and the shell's. The client is a
// blocking socket with OpenSSL and a minimal WebSocket reader, so that it costs less than
// the host it measures. Prints figures; asserts nothing.
//
//   build/bin/tovan-terminal-bench                      # 100 MiB, 3 runs, echo
//   build/bin/tovan-terminal-bench --size 10M --runs 1  # quick
//   build/bin/tovan-terminal-bench --only W2 --no-echo  # the figure that counts
#include "platform/HeapTuning.h"
#include "server/WebSocketServer.h"
#include "shared/CertificateUtilities.h"
#include "shared/PairingStoreProtocol.h"
#include "shared/UniqueFd.h"

#include <QCoreApplication>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

using tovan::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;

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
    int runs = 3;
    int echoWarmup = 50;
    int echoSamples = 2000;
    DecodeMode decode = DecodeMode::ends;
    // /bin/sh both for the session's shell and for the raw PTY's `sh -c`, so both sides
    // run the pipeline under the same shell.
    std::string shell = "/bin/sh";
    bool throughput = true;
    std::string onlyWorkload; // empty: W1 and W2
    bool echo = true;
    bool hostLogs = false;
};

[[noreturn]] void usage(const char* program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--size N[K|M|G]] [--runs N] [--decode full|ends] [--shell PATH]\n"
                 "          [--only W1|W2] [--echo-samples N] [--echo-warmup N] [--no-echo] [--no-throughput]\n"
                 "          [--host-logs]\n"
                 "  --size    bytes of zeros fed to base64 in W1/W2 (default 100M; K/M/G are powers of 1024)\n"
                 "  --runs    runs of each throughput workload, medians reported (default 3)\n"
                 "  --decode  client work per terminal_output: full = both base64 levels,\n"
                 "            ends = only what the count and end marker need (default)\n",
                 program);
    std::exit(status);
}

std::optional<std::uint64_t> parseSize(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    const std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
    if (suffix.empty())
        return value;
    if (suffix == "K" || suffix == "k")
        return value << 10;
    if (suffix == "M")
        return value << 20;
    if (suffix == "G")
        return value << 30;
    return std::nullopt;
}

int parseCount(const char* program, std::string_view text)
{
    const auto value = parseSize(text);
    if (!value || *value == 0 || *value > 1'000'000)
        usage(program, 2);
    return static_cast<int>(*value);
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
        } else if (arg == "--runs") {
            options.runs = parseCount(argv[0], next());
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
// CPU time and small statistics

// CPU time of the calling thread: the client and the raw PTY reader each run on the main
// thread of this process, so this excludes the shell and the host.
double threadCpuMs()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// utime + stime of every thread of `pid`, from /proc/<pid>/stat (clock ticks, usually 10 ms).
double processCpuMs(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    // The command name is in parentheses and may contain spaces: count fields after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return double(utime + stime) * 1e3 / double(::sysconf(_SC_CLK_TCK));
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank: the smallest sample with at least `fraction` of all samples at or below it.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(fraction * double(values.size())));
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------------------------------
// Base64 (standard alphabet, "=" padding): the client's only real per-byte work.

namespace b64 {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int16_t, 256> kDecode = [] {
    std::array<std::int16_t, 256> table {};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int16_t>(i);
    return table;
}();

std::string encode(std::string_view input)
{
    std::string out;
    out.reserve((input.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t i = 0;
    for (; i + 3 <= input.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        out += { kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63] };
    }
    if (const std::size_t rest = input.size() - i; rest > 0) {
        const std::uint32_t v = (std::uint32_t(in[i]) << 16) | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
        out += { kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], rest == 2 ? kAlphabet[(v >> 6) & 63] : '=', '=' };
    }
    return out;
}

std::size_t padding(std::string_view text)
{
    if (text.empty() || text.back() != '=')
        return 0;
    return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

// Bytes that `text` decodes to; its length must be a multiple of four.
std::size_t decodedSize(std::string_view text)
{
    return text.size() / 4 * 3 - padding(text);
}

// Writes decodedSize(text) bytes to `out`. False when `text` is not valid base64.
bool decode(std::string_view text, char* out)
{
    if (text.size() % 4 != 0)
        return false;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t pad = padding(text);
    const std::size_t quads = text.size() / 4;
    for (std::size_t q = 0; q < quads; ++q, in += 4) {
        const bool last = q + 1 == quads;
        const int c0 = kDecode[in[0]], c1 = kDecode[in[1]];
        const int c2 = last && pad == 2 ? 0 : kDecode[in[2]];
        const int c3 = last && pad >= 1 ? 0 : kDecode[in[3]];
        // Any -1 sets the sign bit: one test for all four characters.
        if ((c0 | c1 | c2 | c3) < 0)
            return false;
        const int v = (c0 << 18) | (c1 << 12) | (c2 << 6) | c3;
        const std::size_t keep = last ? 3 - pad : 3;
        const char bytes[3] = { char(v >> 16), char(v >> 8), char(v) };
        std::memcpy(out, bytes, keep);
        out += keep;
    }
    return true;
}

} // namespace b64

// ---------------------------------------------------------------------------------------
// Envelopes: {"channel":"…","type":"…","payload":"<base64 of the record's JSON>"}

struct Envelope {
    std::string_view type;
    std::string_view payload; // still base64
};

// The value of `"key":"…"` in flat JSON whose strings hold no escapes (identifiers,
// base64), which is all this client reads.
std::optional<std::string_view> stringField(std::string_view json, std::string_view key)
{
    std::string pattern;
    pattern.reserve(key.size() + 4);
    pattern.append("\"").append(key).append("\":\"");
    const auto start = json.find(pattern);
    if (start == std::string_view::npos)
        return std::nullopt;
    const auto begin = start + pattern.size();
    const auto end = json.find('"', begin);
    if (end == std::string_view::npos)
        return std::nullopt;
    return json.substr(begin, end - begin);
}

std::optional<Envelope> parseEnvelope(std::string_view message)
{
    // The host writes every terminal_output envelope with this exact head, so the hot
    // path costs two comparisons instead of a scan of several kilobytes.
    constexpr std::string_view outputHead = R"({"channel":"terminal","type":"terminal_output","payload":")";
    constexpr std::string_view end = R"("})";
    if (message.starts_with(outputHead) && message.ends_with(end))
        return Envelope { "terminal_output",
                          message.substr(outputHead.size(), message.size() - outputHead.size() - end.size()) };
    const auto type = stringField(message, "type");
    const auto payload = stringField(message, "payload");
    if (!type || !payload)
        return std::nullopt;
    return Envelope { *type, *payload };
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
// TLS over a blocking TCP socket

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::runtime_error tlsError(const std::string& what)
{
    char text[256] = "no OpenSSL error";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    return std::runtime_error(what + ": " + text);
}

class TlsStream {
public:
    static TlsStream connect(std::uint16_t port)
    {
        TlsStream stream;
        stream.m_socket = connectLoopback(port);
        stream.m_context.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX* context = stream.m_context.get();
        if (!context || !SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION))
            throw tlsError("SSL_CTX_new");
        // The host's certificate is self-signed; who it is does not matter here.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        // Pull whatever the kernel has in one read instead of one read per record header.
        SSL_CTX_set_read_ahead(context, 1);
        stream.m_ssl.reset(SSL_new(context));
        if (!stream.m_ssl || !SSL_set_fd(stream.m_ssl.get(), stream.m_socket.get()))
            throw tlsError("SSL_new");
        if (SSL_connect(stream.m_ssl.get()) != 1)
            throw tlsError("TLS handshake");
        return stream;
    }

    // Blocks until at least one byte arrives; throws on end of stream, error or timeout.
    std::size_t readSome(char* buffer, std::size_t capacity)
    {
        std::size_t read = 0;
        if (SSL_read_ex(m_ssl.get(), buffer, capacity, &read) != 1)
            throw tlsError("TLS read (connection closed or timed out)");
        return read;
    }

    void writeAll(std::string_view data)
    {
        while (!data.empty()) {
            std::size_t written = 0;
            if (SSL_write_ex(m_ssl.get(), data.data(), data.size(), &written) != 1)
                throw tlsError("TLS write");
            data.remove_prefix(written);
        }
    }

    std::string protocolVersion() const { return SSL_get_version(m_ssl.get()); }
    std::string cipher() const { return SSL_get_cipher_name(m_ssl.get()); }

private:
    TlsStream() = default;

    static UniqueFd connectLoopback(std::uint16_t port)
    {
        UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket)
            throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        // Keystrokes are single small writes: Nagle would hold them back.
        const int one = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A host that stops answering ends the benchmark instead of hanging it.
        const timeval timeout { 60, 0 };
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        return socket;
    }

    // Destroyed in reverse order: the SSL object before its context and its socket.
    UniqueFd m_socket;
    SslContextPtr m_context;
    SslPtr m_ssl;
};

// ---------------------------------------------------------------------------------------
// A minimal RFC 6455 client: masked frames out, unmasked frames in.

class WebSocketClient {
public:
    explicit WebSocketClient(TlsStream stream)
        : m_stream(std::move(stream))
        , m_in(256 * 1024)
    {
    }

    void upgrade(std::uint16_t port)
    {
        unsigned char nonce[16];
        if (RAND_bytes(nonce, sizeof nonce) != 1)
            throw tlsError("RAND_bytes");
        const std::string key = b64::encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
        m_stream.writeAll("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                          + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
                          + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        const std::string response = readHttpHead();
        if (response.find(" 101 ") == std::string::npos || response.find(expectedAccept(key)) == std::string::npos)
            throw std::runtime_error("WebSocket upgrade refused: " + response.substr(0, response.find('\r')));
    }

    void sendText(std::string_view text) { sendFrame(kText, text); }

    // The next text or binary message. Pings are answered, pongs skipped. The view is
    // valid until the next call.
    std::string_view nextMessage()
    {
        for (;;) {
            const Frame frame = nextFrame();
            switch (frame.opcode) {
            case kPing:
                sendFrame(kPong, frame.payload);
                continue;
            case kPong:
                continue;
            case kClose:
                throw std::runtime_error("the host closed the WebSocket");
            case kContinuation:
                m_fragments.append(frame.payload);
                if (frame.final)
                    return m_fragments;
                continue;
            default:
                if (frame.final)
                    return frame.payload;
                m_fragments.assign(frame.payload);
                continue;
            }
        }
    }

    const TlsStream& stream() const { return m_stream; }

private:
    static constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kClose = 0x8, kPing = 0x9, kPong = 0xA;

    struct Frame {
        std::uint8_t opcode = 0;
        bool final = true;
        std::string_view payload;
    };

    static std::string expectedAccept(const std::string& key)
    {
        const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        return b64::encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    }

    std::string readHttpHead()
    {
        for (;;) {
            const std::string_view buffered(m_in.data() + m_begin, m_end - m_begin);
            if (const auto end = buffered.find("\r\n\r\n"); end != std::string_view::npos) {
                m_begin += end + 4; // frames that follow at once stay buffered
                return std::string(buffered.substr(0, end));
            }
            if (m_end - m_begin > 16 * 1024)
                throw std::runtime_error("WebSocket upgrade: response head too long");
            fill(1);
        }
    }

    void sendFrame(std::uint8_t opcode, std::string_view payload)
    {
        m_out.clear();
        m_out.push_back(char(0x80 | opcode));
        const std::size_t size = payload.size();
        if (size < 126) {
            m_out.push_back(char(0x80 | size));
        } else if (size <= 0xFFFF) {
            m_out += { char(0x80 | 126), char(size >> 8), char(size) };
        } else {
            m_out.push_back(char(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8)
                m_out.push_back(char(std::uint64_t(size) >> shift));
        }
        // Client frames must be masked; the key only has to be unpredictable to proxies,
        // which loopback has none of, so a cheap generator will do.
        m_maskState ^= m_maskState << 13;
        m_maskState ^= m_maskState >> 17;
        m_maskState ^= m_maskState << 5;
        const char mask[4]
            = { char(m_maskState), char(m_maskState >> 8), char(m_maskState >> 16), char(m_maskState >> 24) };
        m_out.append(mask, 4);
        const std::size_t start = m_out.size();
        m_out.append(payload);
        for (std::size_t i = 0; i < size; ++i)
            m_out[start + i] = char(m_out[start + i] ^ mask[i % 4]);
        m_stream.writeAll(m_out);
    }

    Frame nextFrame()
    {
        fill(2);
        const auto* head = reinterpret_cast<const unsigned char*>(m_in.data() + m_begin);
        const bool masked = head[1] & 0x80;
        std::size_t headerSize = 2 + (masked ? 4 : 0);
        std::uint64_t size = head[1] & 0x7F;
        if (size >= 126) {
            const std::size_t lengthBytes = size == 126 ? 2 : 8;
            headerSize += lengthBytes;
            fill(headerSize);
            head = reinterpret_cast<const unsigned char*>(m_in.data() + m_begin);
            size = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i)
                size = (size << 8) | head[2 + i];
        }
        if (size > (1ull << 30))
            throw std::runtime_error("WebSocket frame too large");
        fill(headerSize + size);
        head = reinterpret_cast<const unsigned char*>(m_in.data() + m_begin);

        Frame frame;
        frame.opcode = head[0] & 0x0F;
        frame.final = head[0] & 0x80;
        char* payload = m_in.data() + m_begin + headerSize;
        if (masked) { // servers do not mask, but undoing it costs nothing when they do not
            const unsigned char* mask = head + headerSize - 4;
            for (std::uint64_t i = 0; i < size; ++i)
                payload[i] = char(payload[i] ^ mask[i % 4]);
        }
        frame.payload = std::string_view(payload, size);
        m_begin += headerSize + size;
        return frame;
    }

    // Makes at least `count` bytes available at m_begin, reading as much as arrives.
    void fill(std::size_t count)
    {
        if (m_end - m_begin >= count)
            return;
        // Compact once the free space after the data cannot take the rest of this frame
        // plus a full TLS record.
        if (m_in.size() - m_begin < count + 32 * 1024) {
            std::memmove(m_in.data(), m_in.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        if (m_in.size() < count + 32 * 1024)
            m_in.resize(count + 32 * 1024);
        while (m_end - m_begin < count)
            m_end += m_stream.readSome(m_in.data() + m_end, m_in.size() - m_end);
    }

    TlsStream m_stream;
    std::vector<char> m_in;
    std::size_t m_begin = 0, m_end = 0;
    std::string m_fragments;
    std::string m_out;
    std::uint32_t m_maskState = 0x9E3779B9u;
};

// ---------------------------------------------------------------------------------------
// The phone side of the protocol, as far as terminals go.

class PhoneClient {
public:
    PhoneClient(std::uint16_t port, DecodeMode mode)
        : m_socket(TlsStream::connect(port))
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

// Says every device is paired, so the benchmark needs no pairing.
class AlwaysPairedStore final : public tovan::PairingStoreProtocol {
public:
    std::optional<bool> pairingKnown(const QString&) override { return true; }
    tovan::Result<void> storeClientCertificate(const QString&, const QByteArray&) override { return {}; }
    // A token on file: the host does not try to issue one.
    std::optional<QString> storedRelayToken(const QString&) override { return QStringLiteral("bench"); }
};

// Runs the host until it is killed; reports its port (0 on failure) through `portPipe`.
int runHost(UniqueFd portPipe, const Options& options)
{
    ::setenv("SHELL", options.shell.c_str(), 1);
    if (!options.hostLogs)
        ::setenv("QT_LOGGING_RULES", "*.debug=false;*.info=false", 1);
    static int argc = 1;
    static char name[] = "tovan-terminal-bench-host";
    static char* argv[] = { name, nullptr };
    // Measure the heap settings the host ships with.
    tovan::tuneHeapForStreaming();
    QCoreApplication app(argc, argv);

    std::uint16_t port = 0;
    const auto reportPort = [&] {
        (void)!::write(portPipe.get(), &port, sizeof port);
        portPipe.reset();
    };
    const auto generated = tovan::CertificateUtilities::generateServerCertificate(QStringLiteral("tovan-bench"));
    auto identity = generated
        ? tovan::CertificateUtilities::createTlsIdentity(generated->certificateDER, generated->privateKeyPEM)
        : tovan::Result<tovan::TlsIdentity>(tovan::Error { generated.error() });
    if (!identity) {
        std::fprintf(stderr, "host: %s\n", qUtf8Printable(identity.error()));
        reportPort();
        return 1;
    }
    tovan::WebSocketServer::Collaborators collaborators;
    collaborators.pairingStore = std::make_shared<AlwaysPairedStore>();
    tovan::WebSocketServer server(std::move(*identity), generated->certificateDER, std::move(collaborators));
    if (const auto started = server.start(0); !started)
        std::fprintf(stderr, "host: %s\n", qUtf8Printable(started.error()));
    else
        port = server.port().value_or(0);
    reportPort();
    return port ? app.exec() : 1;
}

class HostProcess {
public:
    // Forks the host. Must run before this process creates any Qt object or thread.
    explicit HostProcess(const Options& options)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            readEnd.reset();
            // The host must not outlive the benchmark, even when it crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(1);
            ::_exit(runHost(std::move(writeEnd), options));
        }
        writeEnd.reset();
        if (::read(readEnd.get(), &m_port, sizeof m_port) != static_cast<ssize_t>(sizeof m_port) || m_port == 0)
            throw std::runtime_error("the host did not start");
    }

    ~HostProcess()
    {
        ::kill(m_pid, SIGTERM);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) { }
    }

    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    double cpuMs() const { return processCpuMs(m_pid); }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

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

struct ThroughputSummary {
    std::vector<double> mibPerSecond, serverMsPerMiB, clientMsPerMiB;

    void add(const Throughput& t)
    {
        mibPerSecond.push_back(t.mibPerSecond());
        serverMsPerMiB.push_back(t.serverMsPerMiB());
        clientMsPerMiB.push_back(t.clientMsPerMiB());
    }
};

void printRun(const char* workload, const char* path, int run, const Throughput& t)
{
    std::printf("  %-3s %-9s run %d: %8.1f MiB in %6.2f s = %7.1f MiB/s, %5.0f B/read, server %6.2f ms/MiB", workload,
                path, run, double(t.bytes) / kMiB, t.seconds, t.mibPerSecond(), double(t.bytes) / double(t.reads),
                t.serverMsPerMiB());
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

Latency terminalEcho(PhoneClient& client, const Options& options, const std::string& sessionId)
{
    client.createSession(sessionId);
    // Typed while the terminal still echoes: the quotes keep the echoed line from matching.
    client.sendInput(sessionId, "stty raw -echo; echo __TOVAN_\"\"READY__; " + kEchoCommand + "\n");
    client.readUntil(sessionId, "__TOVAN_READY__");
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

// ---------------------------------------------------------------------------------------
// Report

void printThroughputTable(const std::vector<Workload>& list, const std::vector<ThroughputSummary>& raw,
                          const std::vector<ThroughputSummary>& terminal)
{
    std::printf("\nTerminal output (medians)\n");
    std::printf("%-4s %-10s %9s %7s %18s %18s\n", "", "path", "MiB/s", "ratio", "server CPU ms/MiB",
                "client CPU ms/MiB");
    for (std::size_t w = 0; w < list.size(); ++w) {
        const double rawRate = median(raw[w].mibPerSecond);
        const double terminalRate = median(terminal[w].mibPerSecond);
        std::printf("%-4s %-10s %9.1f %7.2f %18.2f %18s\n", list[w].name, "raw PTY", rawRate, 1.0,
                    median(raw[w].serverMsPerMiB), "-");
        std::printf("%-4s %-10s %9.1f %7.2f %18.2f %18.2f\n", list[w].name, "terminal", terminalRate,
                    terminalRate / rawRate, median(terminal[w].serverMsPerMiB), median(terminal[w].clientMsPerMiB));
    }
    std::printf("server CPU: the raw PTY's reader thread, or the whole host process (/proc/<pid>/stat, %ld ticks/s)\n",
                ::sysconf(_SC_CLK_TCK));
}

void printEchoTable(const Latency& raw, const Latency& terminal)
{
    std::printf("\nKeystroke echo (`%s`)\n", kEchoCommand.c_str());
    std::printf("%-15s %9s %9s %9s\n", "path", "p50 µs", "p99 µs", "max µs");
    std::printf("%-15s %9.0f %9.0f %9.0f\n", "raw PTY", raw.p50, raw.p99, raw.max);
    std::printf("%-15s %9.0f %9.0f %9.0f\n", "terminal", terminal.p50, terminal.p99, terminal.max);
    std::printf("ratio p50 %.2f, p99 %.2f\n", terminal.p50 / raw.p50, terminal.p99 / raw.p99);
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

    if (options.throughput) {
        const auto list = workloads(options);
        const std::string sessionId = "6F9619FF-8B86-D011-B42D-00C04FC96401"; // phone-sized identifier
        client.createSession(sessionId);
        quietShell(client, sessionId);
        std::vector<ThroughputSummary> raw(list.size()), terminal(list.size());
        std::printf("\n%.1f MiB of zeros per run, %d run(s)\n", double(options.sizeBytes) / kMiB, options.runs);
        int sequence = 0;
        // Raw and terminal alternate, so a change of load hits both.
        for (int run = 1; run <= options.runs; ++run) {
            for (std::size_t w = 0; w < list.size(); ++w) {
                const Throughput r = rawThroughput(options, list[w]);
                printRun(list[w].name, "raw PTY", run, r);
                raw[w].add(r);
                const Throughput t = terminalThroughput(client, host, sessionId, list[w], ++sequence);
                printRun(list[w].name, "terminal", run, t);
                // Only the end marker's line should differ; anything else means lost output.
                if (t.bytes > r.bytes + 64 || t.bytes + 64 < r.bytes)
                    std::printf("  warning: terminal delivered %llu bytes, raw PTY %llu\n",
                                static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(r.bytes));
                terminal[w].add(t);
            }
        }
        printThroughputTable(list, raw, terminal);
    }

    if (options.echo) {
        const Latency raw = rawEcho(options);
        const Latency terminal = terminalEcho(client, options, "6F9619FF-8B86-D011-B42D-00C04FC96402");
        printEchoTable(raw, terminal);
        std::printf("(%d samples after %d warm-up)\n", options.echoSamples, options.echoWarmup);
    }
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    // A dead peer must not kill the client through SIGPIPE; errors are thrown instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const HostProcess host(options); // forks first: no Qt object exists in this process yet
        return runBenchmark(options, host);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovan-terminal-bench: %s\n", error.what());
        return 1;
    }
}
