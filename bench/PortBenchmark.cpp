// End-to-end port forwarding benchmark. TCP: a local server writes 1 GiB, which travels
// local socket → host → TLS WebSocket → a lean phone client as "port_tcp_data", beside
// the same bytes read straight from the local server ("direct loopback") in the same run.
// With an OpenSSH server installed, the same bytes also come through `ssh -L` (AES-GCM and
// ChaCha20) from a private sshd the bench starts on a loopback port with throwaway keys.
// HTTP: a 1 MiB response fetched through the host as "port_http_response" beside the
// same request made directly.
//
// The host runs in a child process forked before any Qt object exists, so its CPU time
// is read from /proc/<pid>/stat apart from the client's and the local server's. Prints
// figures; asserts nothing.
//
//   build/bin/tovan-port-bench                           # 1 GiB x 5 rounds, 30 HTTP requests per body
//   build/bin/tovan-port-bench --size 256M --rounds 1    # quick
//   build/bin/tovan-port-bench --cipher TLS_CHACHA20_POLY1305_SHA256
#include "BenchSupport.h"
#include "platform/HeapTuning.h"
#include "server/WebSocketServer.h"
#include "shared/CertificateUtilities.h"

#include <QCoreApplication>

#include <zlib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

using namespace tovan::bench;

// ---------------------------------------------------------------------------------------
// Options

enum class DecodeMode {
    // Both base64 levels of every message, and every byte compared: what a phone does.
    full,
    // The head and the last quads of each message (enough for the stream identifier and
    // the byte count); every 64th message is decoded and compared in full as a check.
    ends,
};

// Defaults for a full run, which parseOptions() changes. Sizes are in bytes: 1 << 30 is 1 GiB per
// path and round, 1 << 20 is 1 MiB per HTTP body.
struct Options {
    std::uint64_t sizeBytes = 1ull << 30;
    int rounds = kDefaultRounds;
    int httpRequests = 30;
    std::uint64_t httpBytes = 1ull << 20;
    DecodeMode decode = DecodeMode::ends;
    // The suite ssh -L is compared with by default (aes128-gcm).
    std::string cipher = "TLS_AES_128_GCM_SHA256";
    bool tcp = true;
    bool http = true;
    // ssh -L beside the host when an OpenSSH server is installed.
    bool ssh = true;
    bool hostLogs = false;
};

// Prints to stdout when help was asked for (status 0) and to stderr after a mistake. It never
// returns, so callers need no branch of their own after it.
[[noreturn]] void usage(const char* program, int status)
{
    std::fprintf(status == 0 ? stdout : stderr,
                 "usage: %s [--size N[K|M|G]] [--rounds N] [--http-requests N] [--http-size N[K|M]]\n"
                 "          [--decode full|ends] [--cipher TLS13_SUITE] [--no-tcp] [--no-http] [--no-ssh]\n"
                 "          [--host-logs]\n"
                 "A local server's bytes forwarded through the host to a lean phone client, beside the\n"
                 "same bytes read directly and, with an OpenSSH server installed, through ssh -L\n"
                 "(aes128-gcm, chacha20) in the same round; then HTTP GETs through the host beside\n"
                 "direct ones. Ends with the median of the per-round ratios and their spread.\n"
                 "  --size           bytes the local TCP server writes per round and path (default 1G)\n"
                 "  --rounds         TCP rounds, each with its own baselines; paths alternate order (default %d)\n"
                 "  --http-requests  GETs per body and path, direct and through the host in turn (default 30)\n"
                 "  --http-size      bytes of each HTTP body (default 1M)\n"
                 "  --cipher         TLS 1.3 suite of the phone connection (default TLS_AES_128_GCM_SHA256)\n"
                 "  --decode         client work per port_tcp_data: full = both base64 levels and a byte check,\n"
                 "                   ends = only what the count needs, every 64th message in full (default)\n"
                 "  --no-tcp, --no-http  leave that part out\n"
                 "  --no-ssh         no ssh -L paths even when OpenSSH is installed\n"
                 "  --host-logs      let the host log to stderr\n",
                 program, kDefaultRounds);
    std::exit(status);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns the argument after the current one and moves `i` on to it; a flag at the end of
        // the line without its value ends in usage().
        const auto next = [&]() -> std::string_view {
            if (i + 1 >= argc)
                usage(argv[0], 2);
            return argv[++i];
        };
        const auto count = [&] {
            const auto value = parsePositiveCount(next());
            if (!value)
                usage(argv[0], 2);
            return *value;
        };
        if (arg == "--size") {
            const auto size = parseSize(next());
            if (!size || *size == 0)
                usage(argv[0], 2);
            options.sizeBytes = *size;
        } else if (arg == "--http-size") {
            const auto size = parseSize(next());
            // The limit is 256 MiB. Server and client hold HTTP bodies whole in memory, while the
            // TCP bytes of --size are streamed.
            if (!size || *size == 0 || *size > (256ull << 20))
                usage(argv[0], 2);
            options.httpBytes = *size;
        } else if (arg == "--rounds") {
            options.rounds = count();
        } else if (arg == "--http-requests") {
            options.httpRequests = count();
        } else if (arg == "--decode") {
            const auto mode = next();
            if (mode != "full" && mode != "ends")
                usage(argv[0], 2);
            options.decode = mode == "full" ? DecodeMode::full : DecodeMode::ends;
        } else if (arg == "--cipher") {
            options.cipher = std::string(next());
        } else if (arg == "--no-tcp") {
            options.tcp = false;
        } else if (arg == "--no-http") {
            options.http = false;
        } else if (arg == "--no-ssh") {
            options.ssh = false;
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
// Local servers: blocking sockets on their own threads, as cheap as a server can be.

UniqueFd listenLoopback(std::uint16_t& port)
{
    // The address asks for port 0, the kernel picks a free one, and getsockname() reads it back
    // into `port`. The conditions run left to right, so each call is made only if the one before
    // succeeded.
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(socket.get(), 16) != 0
        || ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
    port = ntohs(address.sin_port);
    return socket;
}

UniqueFd connectPlain(std::uint16_t port)
{
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
    return socket;
}

void writeAll(int fd, std::string_view data)
{
    // send() may take part of the data, so the rest is offered again until nothing is left. It
    // blocks while the reader is slow. A signal that interrupts it is no failure, and the call is
    // repeated.
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // the reader went away; the run reports the shortfall
        data.remove_prefix(std::size_t(n));
    }
}

// Serves each connection in turn on a thread; `serve` gets the connected socket.
class LocalServer {
public:
    explicit LocalServer(std::function<void(int fd)> serve)
        : m_listener(listenLoopback(m_port))
        , m_serve(std::move(serve))
        , m_thread([this] { run(); })
    {
    }

    ~LocalServer()
    {
        // The flag is set before shutdown() wakes accept4(), so run() doesn't wait for another
        // connection. A call of `m_serve` in progress is waited for; with writeAll() it ends when
        // its reader has taken the data or gone.
        m_stopping = true;
        ::shutdown(m_listener.get(), SHUT_RDWR);
        m_thread.join();
    }

    std::uint16_t port() const { return m_port; }

private:
    void run()
    {
        while (!m_stopping) {
            UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Runs on the one server thread, so a second client waits in the listen queue until
            // the first is done. The connection closes at the end of each pass, and that is the
            // end of stream a plain reader waits for.
            m_serve(connection.get());
        }
    }

    // Must stay ahead of `m_listener`: its initialiser would otherwise run after listenLoopback()
    // and set the port back to 0.
    std::uint16_t m_port = 0;
    UniqueFd m_listener;
    std::function<void(int)> m_serve;
    std::atomic<bool> m_stopping { false };
    // Last, so that the listener, the function and the flag exist before run() uses them on the
    // new thread.
    std::thread m_thread;
};

// The bytes the TCP source writes: a random mebibyte over and over, so any offset's
// expected byte is known and no two nearby chunks look alike.
class Pattern {
public:
    static constexpr std::size_t kSize = 1 << 20;

    Pattern()
        : m_bytes(kSize)
    {
        // A fixed seed gives the same bytes in each run of the bench.
        std::mt19937 random(20240611);
        for (auto& b : m_bytes)
            b = char(random());
    }

    std::string_view block() const { return { m_bytes.data(), m_bytes.size() }; }
    bool matches(std::uint64_t offset, std::string_view data) const
    {
        // Compares piecewise because the data may run over the end of the block. For offset
        // 1,048,570 and 10 bytes, the first pass compares 6 bytes at position 1,048,570 and the
        // second 4 bytes at position 0.
        while (!data.empty()) {
            const std::size_t at = offset % kSize;
            const std::size_t n = std::min(data.size(), kSize - at);
            if (std::memcmp(m_bytes.data() + at, data.data(), n) != 0)
                return false;
            data.remove_prefix(n);
            offset += n;
        }
        return true;
    }

private:
    std::vector<char> m_bytes;
};

// ---------------------------------------------------------------------------------------
// port_tcp_data records: {"stream_id":"…","data":"<base64 of the bytes>"}

class TcpDataDecoder {
public:
    static constexpr std::uint64_t kCheckEvery = 64;

    // Builds the exact text a record of this stream starts with, which both ways of decoding
    // check. The pattern is kept by reference and must outlive the decoder. One decoder serves one
    // stream, since the prefix holds its identifier.
    TcpDataDecoder(DecodeMode mode, std::string streamId, const Pattern& pattern)
        : m_mode(mode)
        , m_prefix(R"({"stream_id":")" + streamId + R"(","data":")")
        , m_pattern(pattern)
    {
    }

    // The number of data bytes in `payload` (still base64), checked against the pattern
    // at `offset` when decoded in full.
    std::size_t decode(std::string_view payload, std::uint64_t offset)
    {
        // In ends mode the counter goes up with each message, so numbers 64, 128 and so on are
        // decoded in full. In full mode the first test already decides and the counter stays
        // untouched.
        if (m_mode == DecodeMode::full || ++m_count % kCheckEvery == 0)
            return decodeFull(payload, offset);
        return decodeEnds(payload);
    }

private:
    // Undoes both base64 levels: the payload gives the JSON record, and the text between the known
    // prefix and the closing quote and brace gives the data. A mismatch throws, so the returned
    // count stands for bytes that have been compared.
    std::size_t decodeFull(std::string_view payload, std::uint64_t offset)
    {
        if (payload.size() % 4 != 0)
            throw std::runtime_error("port_tcp_data: payload is not base64");
        // The buffers are members so that their memory is reused from message to message.
        m_record.resize(b64::decodedSize(payload));
        if (!b64::decode(payload, m_record.data()))
            throw std::runtime_error("port_tcp_data: payload is not base64");
        const std::string_view record(m_record.data(), m_record.size());
        if (!record.starts_with(m_prefix) || !record.ends_with(R"("})"))
            throw std::runtime_error("port_tcp_data: unexpected record " + std::string(record.substr(0, 80)));
        const std::string_view data = record.substr(m_prefix.size(), record.size() - m_prefix.size() - 2);
        m_data.resize(b64::decodedSize(data));
        if (data.size() % 4 != 0 || !b64::decode(data, m_data.data()))
            throw std::runtime_error("port_tcp_data: data is not base64");
        if (!m_pattern.matches(offset, std::string_view(m_data.data(), m_data.size())))
            throw std::runtime_error("port_tcp_data: bytes differ from what the local server wrote");
        return m_data.size();
    }

    // The record's head says whose data it is; its size and the padding of its last
    // quads say how many bytes it holds.
    std::size_t decodeEnds(std::string_view payload)
    {
        // Base64 turns 3 bytes into 4 characters, so the prefix is rounded up to whole groups. A
        // 36-character stream identifier makes a prefix of 60 bytes: 62 / 3 * 4 = 80 characters,
        // which decode to just those 60 bytes.
        const std::size_t headChars = (m_prefix.size() + 2) / 3 * 4;
        // The last 8 characters are decoded apart from the head, so the payload must hold both.
        if (payload.size() % 4 != 0 || payload.size() < headChars + 8)
            throw std::runtime_error("port_tcp_data: payload too short");
        char head[256];
        if (headChars > sizeof head || !b64::decode(payload.substr(0, headChars), head)
            || std::string_view(head, m_prefix.size()) != m_prefix)
            throw std::runtime_error("port_tcp_data: unexpected record head");
        // Two groups of 4 characters hold at most 6 bytes. With padding in the payload 4 or 5 are
        // left, still enough for the closing quote and brace and the two characters before them.
        char tail[6];
        const std::string_view tailText = payload.substr(payload.size() - 8);
        if (!b64::decode(tailText, tail))
            throw std::runtime_error("port_tcp_data: payload is not base64");
        const std::string_view recordTail(tail, b64::decodedSize(tailText));
        if (!recordTail.ends_with(R"("})"))
            throw std::runtime_error("port_tcp_data: unexpected record end");
        // Take 100 data bytes behind a 60-byte prefix: they need 136 base64 characters, two of
        // them padding, and the record has 60 + 136 + 2 = 198 bytes. Taking prefix and ending away
        // leaves 136, and 136 / 4 * 3 - 2 is 100 again.
        const std::size_t recordSize = b64::decodedSize(payload);
        const std::size_t dataChars = recordSize - m_prefix.size() - 2;
        const std::string_view dataEnd = recordTail.substr(0, recordTail.size() - 2);
        const std::size_t padding = dataEnd.ends_with("==") ? 2 : dataEnd.ends_with('=') ? 1 : 0;
        return dataChars / 4 * 3 - padding;
    }

    const DecodeMode m_mode;
    const std::string m_prefix;
    const Pattern& m_pattern;
    std::uint64_t m_count = 0;
    std::vector<char> m_record, m_data;
};

// ---------------------------------------------------------------------------------------
// The phone side of the protocol, as far as ports go.

class PhoneClient {
public:
    // The connection is ready for messages once the WebSocket upgrade is through; runBenchmark()
    // then calls handshake() before it asks for a port.
    PhoneClient(std::uint16_t port, const std::string& cipher)
        : m_socket(TlsClientStream::connect(port, cipher))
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
        // Other messages may come before the answer and are passed over. A refusal throws, which
        // ends the benchmark before anything is measured.
        for (;;) {
            const Envelope envelope = nextEnvelope();
            if (envelope.type == "handshake_response") {
                if (record(envelope).find(R"("accepted":true)") == std::string::npos)
                    throw std::runtime_error("handshake not accepted");
                return;
            }
        }
    }

    struct Received {
        std::uint64_t bytes = 0;
        std::uint64_t messages = 0;
    };

    // Opens a TCP stream to `port` and reads it until the host reports its end.
    Received readTcpStream(std::uint16_t port, const std::string& streamId, TcpDataDecoder& decoder)
    {
        send("port", "port_tcp_connect", R"({"stream_id":")" + streamId + R"(","port":)" + std::to_string(port) + "}");
        Received received;
        for (;;) {
            const Envelope envelope = nextEnvelope();
            if (envelope.type == "port_tcp_data") {
                // The bytes received so far are the position of this chunk in the source's output,
                // so messages must arrive in order and without gaps. A lost chunk shows as a
                // mismatch in the next full decode, unless its length is a multiple of the 1 MiB
                // pattern.
                received.bytes += decoder.decode(envelope.payload, received.bytes);
                ++received.messages;
            } else if (envelope.type == "port_tcp_close") {
                const std::string close = record(envelope);
                // The identifier differs per round, so a late close of an earlier stream doesn't
                // end this one.
                if (close.find(streamId) == std::string::npos)
                    continue;
                if (close.find(R"("error")") != std::string::npos)
                    throw std::runtime_error("the TCP stream failed: " + close);
                return received;
            }
        }
    }

    // One GET through the host; the body as the phone reassembles it (chunks joined,
    // inflated when the host compressed it).
    std::string httpGet(std::uint16_t port, const std::string& requestId, const std::string& path)
    {
        send("port", "port_http_request",
             R"({"request_id":")" + requestId + R"(","port":)" + std::to_string(port) + R"(,"method":"GET","path":")"
                 + path + R"(","headers":{}})");
        std::vector<std::string> chunks;
        bool compressed = false;
        // The real count is unknown until the first piece of the answer arrives; 1 makes the loop
        // start and is then replaced. Messages of other types or for other requests are skipped
        // without being counted.
        std::size_t total = 1;
        for (std::size_t received = 0; received < total;) {
            const Envelope envelope = nextEnvelope();
            if (envelope.type != "port_http_response")
                continue;
            const std::string response = record(envelope);
            if (stringField(response, "request_id") != requestId)
                continue;
            if (numberField(response, "status_code") != 200u)
                throw std::runtime_error("HTTP through the host failed: " + response.substr(0, 200));
            // A response without these fields counts as piece 0 of 1.
            const std::size_t index = numberField(response, "chunk_index").value_or(0);
            total = numberField(response, "total_chunks").value_or(1);
            if (index == 0)
                compressed = response.find(R"("X-Tovan-Encoding":"zlib")") != std::string::npos;
            const auto body = stringField(response, "body");
            if (!body || body->size() % 4 != 0)
                throw std::runtime_error("port_http_response without a body");
            // Pieces are stored by their index, so their order of arrival doesn't matter. As long
            // as the total stays the same, resize() leaves the pieces already stored alone.
            chunks.resize(total);
            chunks[index].resize(b64::decodedSize(*body));
            b64::decode(*body, chunks[index].data());
            ++received;
        }
        // Joined in index order before inflating, because the compression covers the body as a
        // whole and not its single pieces.
        std::string body;
        for (const auto& chunk : chunks)
            body += chunk;
        return compressed ? inflateRaw(body) : body;
    }

private:
    static std::optional<std::size_t> numberField(std::string_view json, std::string_view key)
    {
        // A plain text search, not a JSON parser: it takes the first occurrence of the quoted key
        // with its colon and the digits after it. For "chunk_index":3, it returns 3, as
        // from_chars() stops at the comma. A missing key gives nullopt; a value that doesn't start
        // with a digit gives 0.
        const std::string pattern = "\"" + std::string(key) + "\":";
        const auto at = json.find(pattern);
        if (at == std::string_view::npos)
            return std::nullopt;
        std::size_t value = 0;
        const char* begin = json.data() + at + pattern.size();
        std::from_chars(begin, json.data() + json.size(), value);
        return value;
    }

    static std::string inflateRaw(const std::string& compressed)
    {
        z_stream stream {};
        // Negative window bits tell zlib that the data is raw deflate without the zlib header and
        // checksum; 15 allows the largest window, 32 KiB.
        if (inflateInit2(&stream, -15) != Z_OK)
            throw std::runtime_error("inflateInit2");
        std::string out;
        char buffer[256 * 1024];
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        stream.avail_in = uInt(compressed.size());
        int status = Z_OK;
        // Each pass moves up to 256 KiB into `out`. The stream's end gives Z_STREAM_END; input
        // that is cut short or damaged gives an error status, which also leaves the loop and
        // throws below, after inflateEnd() has freed zlib's state.
        while (status == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = inflate(&stream, Z_NO_FLUSH);
            out.append(buffer, sizeof buffer - stream.avail_out);
        }
        inflateEnd(&stream);
        if (status != Z_STREAM_END)
            throw std::runtime_error("the compressed body does not inflate");
        return out;
    }

    void send(std::string_view channel, std::string_view type, const std::string& recordJson)
    {
        // Channel and type are pasted in as they are, so they must hold no quotes or backslashes.
        // The record may, since it travels as base64.
        std::string envelope;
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

    static std::string record(const Envelope& envelope)
    {
        std::string json(b64::decodedSize(envelope.payload), '\0');
        if (envelope.payload.size() % 4 != 0 || !b64::decode(envelope.payload, json.data()))
            throw std::runtime_error("bad payload in " + std::string(envelope.type));
        return json;
    }

    WebSocketClient m_socket;
};

// ---------------------------------------------------------------------------------------
// The host, in a child process

int runHost(UniqueFd portPipe, const Options& options)
{
    return runBenchHost(std::move(portPipe), "tovan-port-bench-host", options.hostLogs);
}

// Peak and current private memory of the host, in KiB.
std::string hostMemory(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The question marks stay if the process is gone or a field is missing. VmHWM is the peak
    // resident size and VmRSS the current one, both printed with the unit from the file, such as
    // "51200 kB".
    std::string line, peak = "?", now = "?";
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:"))
            peak = line.substr(6);
        if (line.starts_with("VmRSS:"))
            now = line.substr(6);
    }
    const auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        return s;
    };
    return "RSS " + trim(now) + ", peak RSS " + trim(peak);
}

// ---------------------------------------------------------------------------------------
// TCP forwarding

struct Throughput {
    std::uint64_t bytes = 0;
    std::uint64_t messages = 0;
    double seconds = 0;
    // Stays 0 where no host is in the path, and printRun() then leaves the figure out.
    double hostCpuMs = 0;
    double clientCpuMs = 0;

    // 1,024 MiB in 2 s are 512 MiB/s, and 2,048 ms of host CPU for them are 2 ms/MiB. The figures
    // rest on the bytes received, not on the size asked for.
    double mibPerSecond() const { return double(bytes) / kMiB / seconds; }
    double hostMsPerMiB() const { return hostCpuMs / (double(bytes) / kMiB); }
    double clientMsPerMiB() const { return clientCpuMs / (double(bytes) / kMiB); }
};

Throughput directTcp(std::uint16_t sourcePort)
{
    Throughput result;
    // The clock and the CPU counter start before the connect, so setting up the connection is part
    // of the figure, as it is for the stream through the host.
    const double cpu0 = threadCpuMs();
    const auto start = Clock::now();
    const UniqueFd socket = connectPlain(sourcePort);
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream and a failed read both stop here, and a shortfall shows in `bytes`. What
        // counts as a message on this path is one recv() call.
        if (n <= 0)
            break;
        result.bytes += std::uint64_t(n);
        ++result.messages;
    }
    result.seconds = seconds(Clock::now() - start);
    result.clientCpuMs = threadCpuMs() - cpu0;
    return result;
}

Throughput hostTcp(PhoneClient& client, const HostProcess& host, std::uint16_t sourcePort, const Options& options,
                   const Pattern& pattern, int round)
{
    // A new identifier per round, 36 characters long: that of round 3 ends in "000000000003".
    char streamId[40];
    std::snprintf(streamId, sizeof streamId, "6F9619FF-8B86-D011-B42D-%012X", unsigned(round));
    TcpDataDecoder decoder(options.decode, streamId, pattern);
    Throughput result;
    // The host's CPU is read first and last, so the bench's own reading of it falls outside both
    // the client's CPU time and the clock.
    const double host0 = host.cpuMs();
    const double client0 = threadCpuMs();
    const auto start = Clock::now();
    const auto received = client.readTcpStream(sourcePort, streamId, decoder);
    result.seconds = seconds(Clock::now() - start);
    result.clientCpuMs = threadCpuMs() - client0;
    result.hostCpuMs = host.cpuMs() - host0;
    result.bytes = received.bytes;
    result.messages = received.messages;
    return result;
}

// ---------------------------------------------------------------------------------------
// ssh -L beside the host: one ssh client per cipher forwarding a local port to the source
// through the benches' private sshd.

// One ssh client forwarding a local port to `target` through the private sshd.
class SshForward {
public:
    SshForward(const PrivateSshd& sshd, std::uint16_t target, std::string cipher)
        : m_cipher(std::move(cipher))
        , m_port(freeLoopbackPort())
    {
        // ssh touches this file through LocalCommand; its name carries the cipher so that two
        // forwards sharing the folder don't mistake each other's file. ExitOnForwardFailure makes
        // ssh give up when it can't listen on the port, instead of staying connected without the
        // forward.
        const std::filesystem::path ready = sshd.folder() / ("ready-" + m_cipher);
        std::vector<std::string> command = sshd.sshCommand(m_cipher);
        for (const std::string& argument :
             { std::string("-N"), std::string("-T"), std::string("-o"), std::string("ExitOnForwardFailure=yes"),
               std::string("-o"), std::string("PermitLocalCommand=yes"), std::string("-o"),
               "LocalCommand=touch " + ready.string(), std::string("-L"),
               std::to_string(m_port) + ":127.0.0.1:" + std::to_string(target), std::string("127.0.0.1") })
            command.push_back(argument);
        m_pid = spawn(command);
        // ssh runs its local command once connected, after it set up its forwards.
        waitFor([&] { return std::filesystem::exists(ready); }, "ssh to connect");
    }
    ~SshForward() { stopProcess(m_pid); }

    const std::string& cipher() const { return m_cipher; }
    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }

private:
    std::string m_cipher;
    std::uint16_t m_port;
    pid_t m_pid = 0;
};

// Reads the source through one forward; "host" CPU is that of ssh and sshd together.
Throughput sshTcp(const PrivateSshd& sshd, const SshForward& forward)
{
    // The forwarding work is split between the ssh client and sshd, so their CPU times are summed
    // before and after. The reading itself is directTcp(), with the forward's port in place of the
    // source's.
    const double cpu0 = sshd.cpuMs() + processCpuMs(forward.pid());
    Throughput result = directTcp(forward.port());
    result.hostCpuMs = sshd.cpuMs() + processCpuMs(forward.pid()) - cpu0;
    return result;
}

void printRun(const char* path, int round, const Throughput& t)
{
    std::printf("  %-13s round %d: %7.1f MiB in %6.2f s = %7.1f MiB/s, %6.0f B/message", path, round,
                double(t.bytes) / kMiB, t.seconds, t.mibPerSecond(), double(t.bytes) / double(t.messages));
    if (t.hostCpuMs > 0)
        std::printf(", host %5.2f ms/MiB", t.hostMsPerMiB());
    std::printf(", client %5.2f ms/MiB\n", t.clientMsPerMiB());
    std::fflush(stdout);
}

void benchmarkTcp(PhoneClient& client, const HostProcess& host, const Options& options, RoundReport& report)
{
    const Pattern pattern;
    // Each connection gets `sizeBytes` bytes from the start of the pattern, the last block cut to
    // fit: 2,560,000 bytes go out as 1,048,576, 1,048,576 and 462,848. `left` goes down even when
    // the reader has gone, so the loop ends in that case too.
    LocalServer source([&](int fd) {
        std::uint64_t left = options.sizeBytes;
        while (left > 0) {
            const std::string_view block = pattern.block().substr(0, std::min<std::uint64_t>(left, Pattern::kSize));
            writeAll(fd, block);
            left -= block.size();
        }
    });
    std::printf("\nTCP forwarding: %.0f MiB from a local server per path and round, %d round(s), client decode: %s\n",
                double(options.sizeBytes) / kMiB, options.rounds,
                options.decode == DecodeMode::full ? "full (both base64 levels, bytes compared)"
                                                   : "ends (count; every 64th message in full)");
    // Declared before `forwards`, so the ssh clients are stopped before the sshd they talk to is
    // destroyed. `source` is older than both and outlives them.
    std::optional<PrivateSshd> sshd;
    std::vector<std::unique_ptr<SshForward>> forwards;
    if (options.ssh && PrivateSshd::installed()) {
        sshd.emplace();
        for (const char* cipher : { "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com" })
            forwards.push_back(std::make_unique<SshForward>(*sshd, source.port(), cipher));
    } else {
        std::printf("ssh -L not measured (%s)\n", options.ssh ? "no OpenSSH server installed" : "--no-ssh");
    }
    struct Path {
        explicit Path(std::string title)
            : name(std::move(title))
        {
        }
        std::string name;
        Throughput round; // this round's
        std::vector<double> rate, hostCpu, clientCpu;
        void add(const Throughput& t)
        {
            // The last round is kept whole for the ratios of that round; the lists feed the
            // medians in the closing table.
            round = t;
            rate.push_back(t.mibPerSecond());
            hostCpu.push_back(t.hostMsPerMiB());
            clientCpu.push_back(t.clientMsPerMiB());
        }
    };
    Path direct("direct loopback"), throughHost("through host");
    std::deque<Path> throughSsh;
    for (const auto& forward : forwards)
        throughSsh.emplace_back("ssh -L " + forward->cipher().substr(0, forward->cipher().find('@')));
    std::vector<std::function<void(int)>> sides;
    sides.push_back([&](int round) {
        const Throughput plain = directTcp(source.port());
        printRun("direct", round, plain);
        direct.add(plain);
    });
    sides.push_back([&](int round) {
        const Throughput forwarded = hostTcp(client, host, source.port(), options, pattern, round);
        printRun("through host", round, forwarded);
        // A shortfall is reported but doesn't stop the run; rate and CPU are then worked out from
        // the bytes that did arrive.
        if (forwarded.bytes != options.sizeBytes)
            std::printf("  warning: the phone received %llu bytes of %llu\n",
                        static_cast<unsigned long long>(forwarded.bytes),
                        static_cast<unsigned long long>(options.sizeBytes));
        throughHost.add(forwarded);
    });
    // `f` is copied because the loop variable is gone by the time the functions run.
    for (std::size_t f = 0; f < forwards.size(); ++f)
        sides.push_back([&, f](int round) {
            const Throughput tunnelled = sshTcp(*sshd, *forwards[f]);
            printRun(throughSsh[f].name.c_str(), round, tunnelled);
            throughSsh[f].add(tunnelled);
        });
    // CPU per MiB against ssh -L first: the figure forwarding is judged by.
    for (const Path& path : throughSsh)
        report.figure("TCP host CPU per MiB / " + path.name + "'s");
    // The last argument pairs the results of one round, so a change in the machine's load between
    // rounds weighs on both sides of a ratio. It reads `round` of each path and so depends on the
    // sides having run before it. 3 ms/MiB here against 2 for ssh -L make 1.5.
    alternateRounds(options.rounds, sides, [&](int) {
        const Throughput& ours = throughHost.round;
        for (const Path& path : throughSsh) {
            report.figure("TCP host CPU per MiB / " + path.name + "'s")
                .add(ours.hostMsPerMiB(), path.round.hostMsPerMiB());
            report.figure("TCP rate through host / " + path.name).add(ours.mibPerSecond(), path.round.mibPerSecond());
        }
        report.figure("TCP rate through host / direct loopback").add(ours.mibPerSecond(), direct.round.mibPerSecond());
    });
    std::printf("\nTCP forwarding (medians of each path's rounds; \"host\" CPU is ssh's and sshd's for ssh -L)\n"
                "%-24s %9s %18s %18s\n",
                "path", "MiB/s", "host CPU ms/MiB", "client CPU ms/MiB");
    // No host takes part in the direct path, hence the dash.
    std::printf("%-24s %9.1f %18s %18.2f\n", direct.name.c_str(), median(direct.rate), "-", median(direct.clientCpu));
    const auto row = [&](const Path& path) {
        std::printf("%-24s %9.1f %18.2f %18.2f\n", path.name.c_str(), median(path.rate), median(path.hostCpu),
                    median(path.clientCpu));
    };
    row(throughHost);
    for (const Path& path : throughSsh)
        row(path);
    std::printf("host after the runs: %s\n", hostMemory(host.pid()).c_str());
}

// ---------------------------------------------------------------------------------------
// HTTP forwarding

std::string textBody(std::size_t size)
{
    // Something like a development server's JavaScript bundle: compresses well.
    std::string body;
    for (int line = 0; body.size() < size; ++line)
        body += "export function component" + std::to_string(line) + "(props) { return render(props.items["
            + std::to_string(line % 97) + "], { key: 'item-" + std::to_string(line) + "' }); }\n";
    // The loop stops at the first line that reaches the size, and this cuts the surplus, if need
    // be in the middle of a line.
    body.resize(size);
    return body;
}

std::string randomBody(std::size_t size)
{
    std::string body(size, '\0');
    // Random bytes hardly compress, which makes this body the counterpart of textBody(). The fixed
    // seed repeats them in each run.
    std::mt19937 random(7);
    for (auto& c : body)
        c = char(random());
    return body;
}

// GET the path from a plain socket and read until the server closes; the body.
std::string directGet(std::uint16_t port, const std::string& path)
{
    const UniqueFd socket = connectPlain(port);
    // "Connection: close" makes the server's close mark the end of the body, so the loop reads
    // until recv() returns 0 and Content-Length isn't looked at.
    writeAll(socket.get(),
             "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    std::string response;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        response.append(buffer, std::size_t(n));
    }
    // The blank line ends the head; its four characters are skipped and the rest is the body.
    const auto headEnd = response.find("\r\n\r\n");
    if (!response.starts_with("HTTP/1.1 200") || headEnd == std::string::npos)
        throw std::runtime_error("direct GET failed");
    return response.substr(headEnd + 4);
}

void benchmarkHttp(PhoneClient& client, const HostProcess& host, const Options& options, RoundReport& report)
{
    // The order matches `names` and the choice the server makes from the path.
    const std::string bodies[] = { randomBody(options.httpBytes), textBody(options.httpBytes) };
    const char* names[] = { "random", "text" };
    LocalServer server([&](int fd) {
        std::string request;
        char buffer[4096];
        // The head may arrive in several reads; a GET has no body here, so the blank line
        // completes the request. A connection that ends earlier is dropped without an answer.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            request.append(buffer, std::size_t(n));
        }
        const std::string& body = request.starts_with("GET /text") ? bodies[1] : bodies[0];
        writeAll(fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                     + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
        writeAll(fd, body);
    });

    std::printf("\nHTTP GET of a %.0f KiB body, %d requests per body and path, one of each a round (median and p90)\n",
                double(options.httpBytes) / 1024, options.httpRequests);
    std::printf("%-8s %14s %14s %14s %14s %18s\n", "body", "direct ms", "p90", "host ms", "p90", "host CPU ms/request");
    // Counts across both bodies, so no two requests of a run share an identifier and httpGet() can
    // tell their answers apart.
    int sequence = 0;
    for (int b = 0; b < 2; ++b) {
        const std::string path = std::string("/") + names[b];
        std::vector<double> direct, forwarded;
        double hostCpu = 0;
        alternateRounds(options.httpRequests,
                        { [&](int) {
                             const auto start = Clock::now();
                             // The comparison with the expected body is inside the timed part for
                             // both paths, so it weighs on them alike.
                             if (directGet(server.port(), path) != bodies[b])
                                 throw std::runtime_error("direct GET returned another body");
                             direct.push_back(seconds(Clock::now() - start) * 1e3);
                         },
                          [&](int) {
                              // The host's CPU is read outside the clock. Single differences are
                              // coarse, so they are added up and divided by the number of requests
                              // at the end: 12 ticks of 10 ms over 30 requests make 4 ms each.
                              const double host0 = host.cpuMs();
                              const auto start = Clock::now();
                              if (client.httpGet(server.port(), "req-" + std::to_string(++sequence), path) != bodies[b])
                                  throw std::runtime_error("GET through the host returned another body");
                              forwarded.push_back(seconds(Clock::now() - start) * 1e3);
                              hostCpu += host.cpuMs() - host0;
                          } },
                        [&](int) {
                            // Reads back() of both lists, so it relies on both requests of the
                            // round having been timed before it runs.
                            report.figure("HTTP GET " + std::string(names[b]) + " through host / direct")
                                .add(forwarded.back(), direct.back());
                        });
        std::printf("%-8s %14.2f %14.2f %14.2f %14.2f %18.2f\n", names[b], median(direct), percentile(direct, 0.9),
                    median(forwarded), percentile(forwarded, 0.9), hostCpu / options.httpRequests);
    }
    std::printf("(\"text\" is compressed by the host and inflated by the client; host CPU is coarse: %ld ticks/s)\n",
                ::sysconf(_SC_CLK_TCK));
}

int runBenchmark(const Options& options, const HostProcess& host)
{
    // One connection and one handshake serve both the TCP and the HTTP part. Their ratios gather
    // in `report`, which is printed at the very end.
    PhoneClient client(host.port(), options.cipher);
    client.handshake();
    std::printf("host pid %d on 127.0.0.1:%u, %s\n", int(host.pid()), host.port(), client.tlsDescription().c_str());
    std::printf("load average at start: %s (%ld cores)\n", loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);
    RoundReport report;
    if (options.tcp)
        benchmarkTcp(client, host, options, report);
    if (options.http)
        benchmarkHttp(client, host, options, report);
    std::printf("\nload average at end: %s\n", loadAverage().c_str());
    report.print();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Parsed before the fork, so that child and parent see the same options and a wrong flag ends
    // the program before a host exists.
    const Options options = parseOptions(argc, argv);
    return guardedMain("tovan-port-bench", [&] {
        // Forks first: no Qt object or thread exists in this process yet.
        const HostProcess host([&](UniqueFd portPipe) { return runHost(std::move(portPipe), options); });
        return runBenchmark(options, host);
    });
}
