#pragma once

// What the end-to-end benchmarks share: a host forked before any Qt object exists (so its
// CPU time can be read apart), and a lean phone client (a blocking socket, OpenSSL and a
// minimal WebSocket reader) that costs less than the host it measures.

#include "host/PhoneServices.h"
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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovan::bench {

using tovan::UniqueFd;
using Clock = std::chrono::steady_clock;

inline constexpr double kMiB = 1024.0 * 1024.0;

// Sizes such as 100M or 1G (K/M/G are powers of 1024).
inline std::optional<std::uint64_t> parseSize(std::string_view text)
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

// ---------------------------------------------------------------------------------------
// CPU time and small statistics

// CPU time of the calling thread: the client and the raw PTY reader each run on the main
// thread of this process, so this excludes the shell and the host.
inline double threadCpuMs()
{
    rusage usage {};
    ::getrusage(RUSAGE_THREAD, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// utime + stime from a /proc stat file (clock ticks, usually 10 ms): of every thread of a
// process (its own work, not that of children it waits for), or of one thread.
inline double cpuMsFromStat(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    // The command name is in parentheses and may contain spaces: count fields after it.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        throw std::runtime_error("cannot read " + path);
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

inline double processCpuMs(pid_t pid)
{
    return cpuMsFromStat("/proc/" + std::to_string(pid) + "/stat");
}

inline double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Nearest rank: the smallest sample with at least `fraction` of all samples at or below it.
inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto rank = static_cast<std::size_t>(std::ceil(fraction * double(values.size())));
    rank = std::clamp<std::size_t>(rank, 1, values.size());
    return values[rank - 1];
}

// ---------------------------------------------------------------------------------------
// Rounds: every figure is measured beside its own baseline in each round, and the median of
// the per-round ratios decides, printed with their spread. On a shared machine one run
// decides nothing, and a median of rates taken over different rounds mixes their loads.

inline constexpr int kDefaultRounds = 5;

// A count such as `--rounds 5`: a positive whole number of at most a million.
inline std::optional<int> parsePositiveCount(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value <= 0 || value > 1'000'000)
        return std::nullopt;
    return value;
}

// `--help` or `-h`: prints `text` (a printf format whose one %s is the program) and ends the
// program successfully.
inline void exitOnHelp(std::string_view argument, const char* program, const char* text)
{
    if (argument != "--help" && argument != "-h")
        return;
    std::printf(text, program);
    std::exit(0);
}

// Runs the sides of each round in order on odd rounds and in reverse on even ones, so that a
// load rising or falling during the bench favours no side; `roundDone`, when given, follows
// each round (where its ratios are taken). Each gets the round, counted from 1.
inline void alternateRounds(int rounds, const std::vector<std::function<void(int round)>>& sides,
                            const std::function<void(int round)>& roundDone = {})
{
    for (int round = 1; round <= rounds; ++round) {
        if (round % 2 == 1)
            for (const auto& side : sides)
                side(round);
        else
            for (auto side = sides.rbegin(); side != sides.rend(); ++side)
                (*side)(round);
        if (roundDone)
            roundDone(round);
    }
}

// One figure over the rounds: measured / baseline of the same round, once per round.
class RoundRatio {
public:
    explicit RoundRatio(std::string title, int decimals = 2)
        : m_title(std::move(title))
        , m_decimals(decimals)
    {
    }

    // A round whose baseline is zero or not a number measured nothing and is left out.
    void add(double measured, double baseline)
    {
        const double ratio = measured / baseline;
        if (baseline > 0 && std::isfinite(ratio))
            m_ratios.push_back(ratio);
    }

    const std::string& title() const { return m_title; }
    std::size_t rounds() const { return m_ratios.size(); }
    double medianRatio() const { return median(m_ratios); }
    double lowest() const { return m_ratios.empty() ? 0 : *std::min_element(m_ratios.begin(), m_ratios.end()); }
    double highest() const { return m_ratios.empty() ? 0 : *std::max_element(m_ratios.begin(), m_ratios.end()); }

    // "W2 terminal / raw PTY: median 1.03 [0.96–1.10] over 5 rounds"
    std::string line() const
    {
        if (m_ratios.empty())
            return m_title + ": not measured";
        char text[128];
        std::snprintf(text, sizeof text, ": median %.*f [%.*f–%.*f] over %zu round%s", m_decimals, medianRatio(),
                      m_decimals, lowest(), m_decimals, highest(), rounds(), rounds() == 1 ? "" : "s");
        return m_title + text;
    }

private:
    std::string m_title;
    int m_decimals;
    std::vector<double> m_ratios;
};

// A bench's figures, printed last, one line each, in the order they were first named.
class RoundReport {
public:
    // The figure of that title, added on first use.
    RoundRatio& figure(const std::string& title, int decimals = 2)
    {
        for (RoundRatio& ratio : m_figures)
            if (ratio.title() == title)
                return ratio;
        return m_figures.emplace_back(title, decimals);
    }

    void print() const
    {
        std::printf("\nMedians of per-round ratios (min–max in brackets)\n");
        for (const RoundRatio& ratio : m_figures)
            std::printf("%s\n", ratio.line().c_str());
        std::fflush(stdout);
    }

private:
    std::deque<RoundRatio> m_figures; // references handed out stay valid
};

inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---------------------------------------------------------------------------------------
// Base64 (standard alphabet, "=" padding): the client's only real per-byte work.

namespace b64 {

inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline constexpr std::array<std::int16_t, 256> kDecode = [] {
    std::array<std::int16_t, 256> table {};
    table.fill(-1);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int16_t>(i);
    return table;
}();

inline std::string encode(std::string_view input)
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

inline std::size_t padding(std::string_view text)
{
    if (text.empty() || text.back() != '=')
        return 0;
    return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

// Bytes that `text` decodes to; its length must be a multiple of four.
inline std::size_t decodedSize(std::string_view text)
{
    return text.size() / 4 * 3 - padding(text);
}

// Writes decodedSize(text) bytes to `out`. False when `text` is not valid base64.
inline bool decode(std::string_view text, char* out)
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
inline std::optional<std::string_view> stringField(std::string_view json, std::string_view key)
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

inline std::optional<Envelope> parseEnvelope(std::string_view message)
{
    // The host writes every envelope with its keys in this order and no escapes in the
    // channel, the type or the payload, so the hot path reads them in place instead of
    // scanning a message of several hundred kilobytes for each key.
    constexpr std::string_view channelKey = R"({"channel":")";
    constexpr std::string_view typeKey = R"(","type":")";
    constexpr std::string_view payloadKey = R"(","payload":")";
    constexpr std::string_view end = R"("})";
    if (message.starts_with(channelKey) && message.ends_with(end)) {
        const auto typeAt = message.find(typeKey, channelKey.size());
        const auto payloadAt = typeAt == std::string_view::npos ? typeAt : message.find(payloadKey, typeAt);
        if (payloadAt != std::string_view::npos && payloadAt < 128) {
            const auto typeStart = typeAt + typeKey.size();
            const auto payloadStart = payloadAt + payloadKey.size();
            return Envelope { message.substr(typeStart, payloadAt - typeStart),
                              message.substr(payloadStart, message.size() - payloadStart - end.size()) };
        }
    }
    const auto type = stringField(message, "type");
    const auto payload = stringField(message, "payload");
    if (!type || !payload)
        return std::nullopt;
    return Envelope { *type, *payload };
}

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

inline std::runtime_error tlsError(const std::string& what)
{
    char text[256] = "no OpenSSL error";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    return std::runtime_error(what + ": " + text);
}

class TlsClientStream {
public:
    // `tls13Ciphers`, when given, limits the TLS 1.3 cipher suites (OpenSSL's syntax).
    // `source`, when given, is the loopback address to connect from (127.0.0.0/8).
    // The socket, for a caller that must cut a blocked write short (shutdown()).
    int descriptor() const { return m_socket.get(); }

    static TlsClientStream connect(std::uint16_t port, const std::string& tls13Ciphers = {},
                                   const char* source = nullptr)
    {
        TlsClientStream stream;
        stream.m_socket = connectLoopback(port, source);
        stream.m_context.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX* context = stream.m_context.get();
        if (!context || !SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION))
            throw tlsError("SSL_CTX_new");
        // The host's certificate is self-signed; who it is does not matter here.
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        // Pull whatever the kernel has in one read instead of one read per record header.
        SSL_CTX_set_read_ahead(context, 1);
        if (!tls13Ciphers.empty() && !SSL_CTX_set_ciphersuites(context, tls13Ciphers.c_str()))
            throw tlsError("SSL_CTX_set_ciphersuites");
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

    // A plain TCP connection to the host, no TLS.
    static UniqueFd connectLoopback(std::uint16_t port, const char* source = nullptr)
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
        if (source) {
            sockaddr_in local {};
            local.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &local.sin_addr) != 1
                || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error("bind " + std::string(source) + ": " + std::strerror(errno));
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        return socket;
    }

private:
    TlsClientStream() = default;

    // Destroyed in reverse order: the SSL object before its context and its socket.
    UniqueFd m_socket;
    SslContextPtr m_context;
    SslPtr m_ssl;
};

// ---------------------------------------------------------------------------------------
// A minimal RFC 6455 client: masked frames out, unmasked frames in.

class WebSocketClient {
public:
    explicit WebSocketClient(TlsClientStream stream)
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
    int descriptor() const { return m_stream.descriptor(); }
    void sendPing(std::string_view payload) { sendFrame(0x9, payload); }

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

    const TlsClientStream& stream() const { return m_stream; }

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

    TlsClientStream m_stream;
    std::vector<char> m_in;
    std::size_t m_begin = 0, m_end = 0;
    std::string m_fragments;
    std::string m_out;
    std::uint32_t m_maskState = 0x9E3779B9u;
};

// ---------------------------------------------------------------------------------------
// A lean phone: handshakes as a paired phone, sends records, reads replies in order.

class Phone {
public:
    explicit Phone(std::uint16_t port, std::string_view clientId = "bench")
        : m_socket(TlsClientStream::connect(port))
    {
        m_socket.upgrade(port);
        send("control", "handshake_request", R"({"version":"0.1.0","client_id":")" + std::string(clientId) + R"("})");
        if (awaitRecord("handshake_response").find(R"("accepted":true)") == std::string::npos)
            throw std::runtime_error("handshake not accepted");
    }

    void send(std::string_view channel, std::string_view type, const std::string& recordJson)
    {
        std::string envelope;
        envelope.append(R"({"channel":")").append(channel).append(R"(","type":")").append(type);
        envelope.append(R"(","payload":")").append(b64::encode(recordJson)).append(R"("})");
        m_socket.sendText(envelope);
    }

    // The next message: its type, and its record decoded.
    std::pair<std::string, std::string> next()
    {
        const std::string_view message = m_socket.nextMessage();
        const auto envelope = parseEnvelope(message);
        if (!envelope || envelope->payload.size() % 4 != 0)
            throw std::runtime_error("not an envelope: " + std::string(message.substr(0, 200)));
        std::string record(b64::decodedSize(envelope->payload), '\0');
        if (!b64::decode(envelope->payload, record.data()))
            throw std::runtime_error("bad payload");
        return { std::string(envelope->type), std::move(record) };
    }

    // The next message's type and its size on the wire, undecoded (for draining).
    std::pair<std::string, std::size_t> nextUndecoded()
    {
        const std::string_view message = m_socket.nextMessage();
        const auto envelope = parseEnvelope(message);
        if (!envelope)
            throw std::runtime_error("not an envelope: " + std::string(message.substr(0, 200)));
        return { std::string(envelope->type), message.size() };
    }

    std::string awaitRecord(std::string_view type)
    {
        for (;;) {
            auto [got, record] = next();
            if (got == type)
                return record;
        }
    }

    // Waits for terminal output whose last byte is `byte`.
    void awaitEcho(char byte)
    {
        for (;;) {
            auto [type, record] = next();
            if (type != "terminal_output")
                continue;
            const auto data = stringField(record, "data");
            if (!data || data->empty() || data->size() % 4 != 0)
                continue;
            std::string bytes(b64::decodedSize(*data), '\0');
            if (b64::decode(*data, bytes.data()) && !bytes.empty() && bytes.back() == byte)
                return;
        }
    }

    void awaitOutput(std::string_view marker)
    {
        std::string seen;
        for (;;) {
            auto [type, record] = next();
            if (type != "terminal_output")
                continue;
            const auto data = stringField(record, "data");
            if (!data || data->size() % 4 != 0)
                continue;
            std::string bytes(b64::decodedSize(*data), '\0');
            if (b64::decode(*data, bytes.data()))
                seen += bytes;
            if (seen.find(marker) != std::string::npos)
                return;
        }
    }

private:
    WebSocketClient m_socket;
};

// A phone that pings the host from its own thread while a load runs; the round trips it
// saw, in milliseconds.
class LivePhone {
public:
    explicit LivePhone(std::uint16_t port)
        : m_phone(port, "LIVE")
    {
    }

    // Pings until `load` returns (and at least a quarter of `count` times), or, with no
    // load, `count` times.
    std::vector<double> pingWhile(const std::function<void()>& load, int count = 200)
    {
        std::vector<double> trips;
        std::atomic<bool> done = false;
        std::thread pinger([&] {
            for (std::uint64_t seq = 1; !done || trips.size() < std::size_t(count / 4); ++seq) {
                const auto sent = Clock::now();
                m_phone.send("control", "app_ping", "{\"seq\":" + std::to_string(seq) + "}");
                m_phone.awaitRecord("app_pong");
                trips.push_back(seconds(Clock::now() - sent) * 1e3);
                if (!load && int(trips.size()) >= count)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        if (load)
            load();
        done = true;
        pinger.join();
        return trips;
    }

private:
    Phone m_phone;
};

// ---------------------------------------------------------------------------------------
// The host's footprint

// Private memory (what the host itself holds, not shared library pages), in MiB.
inline double privateMiB(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double kib = 0;
    while (file >> key) {
        std::string value, unit;
        file >> value >> unit;
        if (key == "Private_Clean:" || key == "Private_Dirty:")
            kib += std::stod(value);
    }
    return kib / 1024.0;
}

inline std::size_t descriptors(pid_t pid)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Samples the host's private memory and descriptors every 100 ms on a thread of its own,
// keeping the peaks, from construction until destruction.
class FootprintSampler {
public:
    explicit FootprintSampler(pid_t pid)
        : m_pid(pid)
        , m_thread([this] {
            while (!m_stop) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        })
    {
    }
    ~FootprintSampler()
    {
        m_stop = true;
        m_thread.join();
    }

    double peakMiB() const { return m_peakMiB; }
    std::size_t peakDescriptors() const { return m_peakDescriptors; }

private:
    void sample()
    {
        m_peakMiB = std::max<double>(m_peakMiB, privateMiB(m_pid));
        m_peakDescriptors = std::max<std::size_t>(m_peakDescriptors, descriptors(m_pid));
    }

    const pid_t m_pid;
    std::atomic<double> m_peakMiB = 0;
    std::atomic<std::size_t> m_peakDescriptors = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

// A folder under /tmp made for this run and removed with everything in it at the end.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& prefix)
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
        m_path = pattern;
    }
    ~TemporaryFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// ---------------------------------------------------------------------------------------
// OpenSSH beside the host, when openssh-server is installed: a private sshd on a loopback
// port with throwaway keys and a configuration of its own, and the small process helpers it
// needs.

inline constexpr const char* kSshd = "/usr/sbin/sshd";

// Descriptors a spawned program gets as its standard input and output; -1 keeps this
// process's input, or sends the output to /dev/null.
struct SpawnStreams {
    int input = -1;
    int output = -1;
};

// Starts `argv` (looked up in PATH) with its standard error to /dev/null unless `logs`; the
// child's pid.
inline pid_t spawn(const std::vector<std::string>& argv, bool logs = false, SpawnStreams streams = {})
{
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.input >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.input, 0);
    if (streams.output >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.output, 1);
    else if (!logs)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!logs)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error(argv[0] + ": " + std::strerror(error));
    return pid;
}

inline void runToEnd(const std::vector<std::string>& argv)
{
    const pid_t pid = spawn(argv);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
}

inline void stopProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

// A loopback port nothing listens on at the moment of asking.
inline std::uint16_t freeLoopbackPort()
{
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
    return ntohs(address.sin_port);
}

template <typename Condition>
void waitFor(Condition condition, const char* what)
{
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (Clock::now() > deadline)
            throw std::runtime_error(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// CPU of `root` and every live process below it whose command name starts with
// `namePrefix` (all of them when it is empty), from /proc.
inline double treeCpuMs(pid_t root, std::string_view namePrefix = {})
{
    struct Process {
        pid_t parent = 0;
        bool named = false;
    };
    std::map<pid_t, Process> processes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        Process process;
        fields >> state >> process.parent;
        process.named = std::string_view(line).substr(open + 1, close - open - 1).starts_with(namePrefix);
        processes[std::stoi(name)] = process;
    }
    double total = 0;
    for (const auto& [pid, process] : processes) {
        if (!process.named)
            continue;
        for (pid_t p = pid; p > 1; p = processes.count(p) ? processes[p].parent : 0)
            if (p == root) {
                total += processCpuMs(pid);
                break;
            }
    }
    return total;
}

class PrivateSshd {
public:
    static bool installed() { return ::access(kSshd, X_OK) == 0 && ::access("/usr/bin/ssh", X_OK) == 0; }

    PrivateSshd()
        : m_folder("tovan-bench-ssh")
        , m_port(freeLoopbackPort())
    {
        const auto& dir = m_folder.path();
        runToEnd({ "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string() });
        runToEnd({ "ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "client_key").string() });
        std::filesystem::copy_file(dir / "client_key.pub", dir / "authorized_keys");
        std::ofstream(dir / "sshd_config") << "Port " << m_port << "\nListenAddress 127.0.0.1\n"
                                           << "HostKey " << (dir / "host_key").string() << "\n"
                                           << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
                                           << "PidFile none\nStrictModes no\nUsePAM no\n"
                                           << "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                           << "KbdInteractiveAuthentication no\nAllowTcpForwarding local\n"
                                           << "Compression no\nPrintMotd no\nPrintLastLog no\n"
                                           << "Ciphers aes128-gcm@openssh.com,chacha20-poly1305@openssh.com\n";
        // Where sshd separates its privileges when it runs as root.
        if (::geteuid() == 0)
            std::filesystem::create_directories("/run/sshd");
        m_pid = spawn({ kSshd, "-D", "-e", "-f", (dir / "sshd_config").string() });
        waitFor(
            [this] {
                try {
                    TlsClientStream::connectLoopback(m_port);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            "sshd to listen");
    }
    ~PrivateSshd() { stopProcess(m_pid); }

    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    const std::filesystem::path& folder() const { return m_folder.path(); }
    // sshd and the processes it forks for its connections; not the shells and commands those run.
    double cpuMs() const { return treeCpuMs(m_pid, "sshd"); }

    // The start of an ssh command line that logs in to this sshd with `cipher` and nothing
    // read from the user's own configuration; options and the destination follow.
    std::vector<std::string> sshCommand(const std::string& cipher) const
    {
        const passwd* user = ::getpwuid(::getuid());
        return { "ssh",
                 "-F",
                 "/dev/null",
                 "-i",
                 (folder() / "client_key").string(),
                 "-o",
                 "IdentitiesOnly=yes",
                 "-o",
                 "BatchMode=yes",
                 "-o",
                 "StrictHostKeyChecking=no",
                 "-o",
                 "UserKnownHostsFile=/dev/null",
                 "-o",
                 "LogLevel=ERROR",
                 "-o",
                 "Compression=no",
                 "-c",
                 cipher,
                 "-p",
                 std::to_string(m_port),
                 "-l",
                 user ? user->pw_name : "root" };
    }

private:
    TemporaryFolder m_folder;
    std::uint16_t m_port;
    pid_t m_pid = 0;
};

// A benchmark program's body: a peer the host cuts off mid-write makes a write fail instead
// of ending the program through SIGPIPE, and a failure is printed under the program's name.
template <typename Body>
int guardedMain(const char* program, Body&& body)
{
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program, error.what());
        return 1;
    }
}

// ---------------------------------------------------------------------------------------
// The fake agent: a home folder whose `claude` prints a prepared file of stream-json lines
// (assistant text and tool calls, alternating, about 200 bytes each).

struct FakeAgentHome {
    std::filesystem::path root;
    std::uint64_t events = 0;
};

inline FakeAgentHome writeFakeAgent(const std::filesystem::path& root, std::uint64_t bytes)
{
    namespace fs = std::filesystem;
    FakeAgentHome home { root };
    fs::create_directories(root / "home/.local/bin");
    fs::create_directories(root / "system");
    {
        std::ofstream events(root / "home/events.jsonl");
        std::uint64_t written = 0;
        for (std::uint64_t i = 0; written < bytes; ++i) {
            std::string line;
            if (i % 2 == 0)
                line = R"({"type":"assistant","message":{"content":[{"type":"text","text":"Step )" + std::to_string(i)
                    + R"(: reading the parser and its tests before changing the number reader."}]},"session_id":"bench"})";
            else
                line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t)" + std::to_string(i)
                    + R"(","name":"Read","input":{"file_path":"/home/dev/src/tally/src/lexer/numbers.rs"}}]},"session_id":"bench"})";
            line += '\n';
            events << line;
            written += line.size();
            ++home.events;
        }
        // The line the real program ends a run with: without it the run counts as failed.
        events << R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1,"num_turns":1,)"
                  R"("result":"Done.","session_id":"bench"})"
               << '\n';
        ++home.events;
    }
    const fs::path program = root / "home/.local/bin/claude";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nexec cat \"$HOME/events.jsonl\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    return home;
}

// ---------------------------------------------------------------------------------------
// The host, in a child process

// Says every device is paired, so the benchmark needs no pairing; only devices whose
// identifier starts with "STRANGER" are not (the attackers of the churn benchmark).
class AlwaysPairedStore final : public tovan::PairingStoreProtocol {
public:
    std::optional<bool> pairingKnown(const QString& id) override { return !id.startsWith(QLatin1String("STRANGER")); }
    tovan::Result<void> storeClientCertificate(const QString&, const QByteArray&) override { return {}; }
    // A token on file: the host does not try to issue one.
    std::optional<QString> storedRelayToken(const QString&) override { return QStringLiteral("bench"); }
};

struct BenchHostOptions {
    tovan::WebSocketServer::Options server;
    // Their descriptor budget, when none is given, is the one of the server's limits.
    tovan::PhoneServices::Options services;
};

// Runs a host server with every phone service on a free port (every phone counts as
// paired) until it is killed; reports the port (0 on failure) through `portPipe`.
// `beforeExec`, when given, runs on the host's main thread just before its event loop
// starts (for probes of that loop, or what else feeds the server).
inline int runBenchHost(UniqueFd portPipe, const char* processName, bool hostLogs, BenchHostOptions options = {},
                        const std::function<void(tovan::WebSocketServer&)>& beforeExec = {})
{
    if (!hostLogs)
        ::setenv("QT_LOGGING_RULES", "*.debug=false;*.info=false", 1);
    static int argc = 1;
    static std::string name;
    name = processName;
    static char* argv[] = { name.data(), nullptr };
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
    if (!options.services.descriptors)
        options.services.descriptors = tovan::PhoneServices::descriptorBudget(options.server.limits);
    tovan::PhoneServices services(std::move(options.services));
    tovan::WebSocketServer::Collaborators collaborators;
    collaborators.pairingStore = std::make_shared<AlwaysPairedStore>();
    tovan::WebSocketServer server(std::move(*identity), generated->certificateDER, std::move(collaborators),
                                  std::move(options.server));
    services.attach(server);
    if (const auto started = server.start(0); !started)
        std::fprintf(stderr, "host: %s\n", qUtf8Printable(started.error()));
    else
        port = server.port().value_or(0);
    reportPort();
    if (port && beforeExec)
        beforeExec(server);
    return port ? app.exec() : 1;
}

class HostProcess {
public:
    // Forks the host, which runs `run` with the pipe it reports its port on. Must run
    // before this process creates any Qt object or thread.
    explicit HostProcess(const std::function<int(UniqueFd portPipe)>& run)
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
            ::_exit(run(std::move(writeEnd)));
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
    // The main thread alone: what terminals and other phones wait for.
    double mainThreadCpuMs() const
    {
        return cpuMsFromStat("/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(m_pid) + "/stat");
    }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

} // namespace tovan::bench
