/*
 * A TLS client that works close to the record layer, so that a test can send records of a chosen
 * type and look at each one the host sends. OpenSSL does the handshake in connect(). For TLS 1.2
 * the keys are then derived a second time here, and records are sealed, opened and numbered by
 * this code directly on the socket; from then on the SSL object must not carry traffic, as its
 * counters would disagree. For TLS 1.3 OpenSSL keeps the record layer. Waiting loops run Qt
 * events, so a host in the same thread can make progress.
 */
#include "RawTlsPeer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tovan::test {

namespace {

// The header is type (1), version (2) and length (2). A sealed record adds 8 + 16 bytes to its
// plaintext: 100 bytes become a fragment of 124 and a record of 129.
constexpr std::size_t kHeader = 5;
constexpr std::size_t kExplicitNonce = 8;
constexpr std::size_t kTag = 16;

// Writes the lowest `bytes` bytes of the value, most significant first: 0x0102 in two bytes gives
// 01 02. Higher bytes are dropped.
void putBigEndian(unsigned char* out, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[i] = static_cast<unsigned char>(value & 0xff);
}

// AES-128-GCM as TLS 1.2 uses it: the nonce is the salt, then the explicit part; the
// additional data is sequence, type, version and plaintext length.
bool seal(const unsigned char* key, const unsigned char* salt, std::uint64_t sequence, std::uint8_t type,
          QByteArrayView plaintext, QByteArray& record)
{
    unsigned char nonce[12];
    std::memcpy(nonce, salt, 4);
    // The sequence number doubles as the explicit nonce. GCM must not see a nonce twice under one
    // key, and the number changes with each record sent.
    putBigEndian(nonce + 4, sequence, 8);
    unsigned char aad[13];
    putBigEndian(aad, sequence, 8);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    putBigEndian(aad + 11, std::uint64_t(plaintext.size()), 2);

    const std::size_t fragment = kExplicitNonce + std::size_t(plaintext.size()) + kTag;
    record.resize(qsizetype(kHeader + fragment));
    auto* out = reinterpret_cast<unsigned char*>(record.data());
    out[0] = type;
    out[1] = 3;
    out[2] = 3;
    // The header carries the length of the whole fragment, whereas the additional data above holds
    // that of the plaintext alone.
    putBigEndian(out + 3, fragment, 2);
    std::memcpy(out + kHeader, nonce + 4, kExplicitNonce);

    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // GCM needs this order: additional data first (no output buffer), then the plaintext, and the
    // tag only after the final call. It lands directly behind the ciphertext.
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nonce) == 1
        && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, sizeof aad) == 1
        && EVP_EncryptUpdate(ctx.get(), out + kHeader + kExplicitNonce, &n,
                             reinterpret_cast<const unsigned char*>(plaintext.data()), int(plaintext.size()))
        == 1
        && EVP_EncryptFinal_ex(ctx.get(), out + kHeader + kExplicitNonce + plaintext.size(), &n) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTag),
                               out + kHeader + kExplicitNonce + plaintext.size())
        == 1;
}

// The inverse of seal(). The nonce comes from the record, but the sequence number in the
// additional data is our own count, so a lost, repeated or reordered record fails the tag check.
bool open(const unsigned char* key, const unsigned char* salt, std::uint64_t sequence, std::uint8_t type,
          const unsigned char* fragment, std::size_t size, QByteArray& plaintext)
{
    // Without this check the unsigned subtraction below would wrap around. Exactly 24 bytes is
    // allowed and gives an empty plaintext.
    if (size < kExplicitNonce + kTag)
        return false;
    const std::size_t length = size - kExplicitNonce - kTag;
    unsigned char nonce[12];
    std::memcpy(nonce, salt, 4);
    std::memcpy(nonce + 4, fragment, kExplicitNonce);
    unsigned char aad[13];
    putBigEndian(aad, sequence, 8);
    aad[8] = type;
    aad[9] = 3;
    aad[10] = 3;
    putBigEndian(aad + 11, length, 2);
    plaintext.resize(qsizetype(length));
    unsigned char tag[kTag];
    std::memcpy(tag, fragment + kExplicitNonce + length, kTag);
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    // The final call is what compares the tag. Until it succeeds the plaintext is unverified, and
    // on failure it must not be used.
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key, nonce) == 1
        && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, sizeof aad) == 1
        && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &n,
                             fragment + kExplicitNonce, int(length))
        == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1
        && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plaintext.data()) + length, &n) == 1;
}

} // namespace

std::unique_ptr<RawTlsPeer> RawTlsPeer::connect(quint16 port, Version version, int receiveBuffer, const char* source)
{
    std::unique_ptr<RawTlsPeer> peer(new RawTlsPeer);
    peer->m_version = version;
    peer->m_socket = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = peer->m_socket.get();
    // Has to come before connect(), because TCP settles its window scaling during the connection
    // handshake.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source) {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1
            || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return nullptr;
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This connect may block: the kernel completes it from the listen queue without the host's
    // event loop. The TLS handshake does need that loop, so the socket turns non-blocking right
    // after.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return nullptr;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    peer->m_context.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = peer->m_context.get();
    const int protocol = version == Version::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx, protocol);
    SSL_CTX_set_max_proto_version(ctx, protocol);
    // The one suite that seal(), open() and the key derivation are written for: AES-128-GCM with a
    // SHA-256 PRF.
    if (version == Version::tls12)
        SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    peer->m_ssl.reset(SSL_new(ctx));
    SSL_set_fd(peer->m_ssl.get(), fd);
    // Allows a write to succeed with only part of the data taken, and a retry to pass a different
    // buffer. That is why sendApplicationData() compares the count.
    SSL_set_mode(peer->m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    const QDeadlineTimer deadline(10000);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so leftovers of earlier calls must
        // be gone before each attempt.
        ERR_clear_error();
        const int ret = SSL_connect(peer->m_ssl.get());
        if (ret == 1)
            break;
        const int error = SSL_get_error(peer->m_ssl.get(), ret);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || deadline.hasExpired())
            return nullptr;
        // Gives a host in this thread up to 5 ms to answer before the next attempt; the whole
        // handshake has ten seconds.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (version == Version::tls12 && !peer->deriveTls12Keys())
        return nullptr;
    return peer;
}

RawTlsPeer::~RawTlsPeer() = default;

// Repeats the TLS 1.2 key expansion from the session's master secret and the two randoms, giving
// the same keys that OpenSSL and the host use. Needs a finished handshake.
bool RawTlsPeer::deriveTls12Keys()
{
    unsigned char master[48];
    const std::size_t masterSize = SSL_SESSION_get_master_key(SSL_get_session(m_ssl.get()), master, sizeof master);
    unsigned char clientRandom[32], serverRandom[32];
    SSL_get_client_random(m_ssl.get(), clientRandom, sizeof clientRandom);
    SSL_get_server_random(m_ssl.get(), serverRandom, sizeof serverRandom);

    OpenSslPtr<EVP_KDF, EVP_KDF_free> kdf(EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr));
    OpenSslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    if (!kctx)
        return false;
    char digest[] = "SHA256";
    char label[] = "key expansion";
    // The seed parameters are joined in the order given. Key expansion takes the server's random
    // before the client's, the reverse of the master secret's derivation; swapping them gives keys
    // that open nothing.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterSize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label, std::strlen(label)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, serverRandom, sizeof serverRandom),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, clientRandom, sizeof clientRandom),
        OSSL_PARAM_construct_end(),
    };
    // Two 16-byte keys and two 4-byte salts make 40 bytes, client before server each time. GCM
    // authenticates by itself, so there are no MAC keys in the block.
    unsigned char block[40];
    if (EVP_KDF_derive(kctx.get(), block, sizeof block, params) != 1)
        return false;
    std::memcpy(m_clientKey, block, 16);
    std::memcpy(m_serverKey, block + 16, 16);
    std::memcpy(m_clientSalt, block + 32, 4);
    std::memcpy(m_serverSalt, block + 36, 4);
    return true;
}

// Seals and sends one record under the next sequence number, with whatever content type the caller
// names. Only for TLS 1.2, where the keys are known.
bool RawTlsPeer::sendRecord(std::uint8_t contentType, QByteArrayView plaintext)
{
    QByteArray record;
    if (!seal(m_clientKey, m_clientSalt, m_clientSequence, contentType, plaintext, record))
        return false;
    // A record that has begun goes out whole, so that the stream stays well formed.
    const ssize_t n = ::send(m_socket.get(), record.constData(), std::size_t(record.size()), MSG_NOSIGNAL);
    // Nothing has left yet, for instance because the socket buffer is full. The sequence number
    // stays unused, so the next call can take it.
    if (n < 0)
        return false;
    qsizetype sent = n;
    if (sent == 0)
        return false;
    // From here a full buffer is waited out for up to five seconds. Running events lets a host in
    // this thread read and so make room.
    const QDeadlineTimer deadline(5000);
    while (sent < record.size() && !deadline.hasExpired()) {
        const ssize_t more
            = ::send(m_socket.get(), record.constData() + sent, std::size_t(record.size() - sent), MSG_NOSIGNAL);
        if (more > 0)
            sent += more;
        else if (more < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    ++m_clientSequence;
    return sent == record.size();
}

// SSL_key_update only schedules the message; the handshake call sends it. The "requested" form
// asks the host to renew its sending keys too. OpenSSL refuses this for TLS 1.2, so the result is
// then false.
bool RawTlsPeer::sendKeyUpdate()
{
    ERR_clear_error();
    if (SSL_key_update(m_ssl.get(), SSL_KEY_UPDATE_REQUESTED) != 1)
        return false;
    return SSL_do_handshake(m_ssl.get()) == 1;
}

bool RawTlsPeer::sendApplicationData(QByteArrayView plaintext)
{
    // Content type 23 is application data.
    if (m_version == Version::tls12)
        return sendRecord(23, plaintext);
    ERR_clear_error();
    std::size_t written = 0;
    return SSL_write_ex(m_ssl.get(), plaintext.data(), std::size_t(plaintext.size()), &written) == 1
        && written == std::size_t(plaintext.size());
}

// Takes what has arrived without waiting. True also covers "nothing new" and a closed connection,
// which shows in m_closedByHost. False means a broken stream, and it stays false, since m_error is
// never cleared here.
bool RawTlsPeer::readAvailable()
{
    if (!m_error.isEmpty())
        return false;
    if (m_version == Version::tls13) {
        // 16384 bytes is the largest plaintext of one record. OpenSSL handles key updates and
        // session tickets inside the read, so m_records gets application data alone.
        char buffer[16384];
        for (;;) {
            ERR_clear_error();
            std::size_t n = 0;
            const int ret = SSL_read_ex(m_ssl.get(), buffer, sizeof buffer, &n);
            if (ret == 1) {
                m_records.push_back({ 23, QByteArray(buffer, qsizetype(n)) });
                continue;
            }
            const int error = SSL_get_error(m_ssl.get(), ret);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
                return true;
            // The host ended the session properly with close_notify, unlike the cut-off connection
            // handled below.
            if (error == SSL_ERROR_ZERO_RETURN) {
                m_closeNotify = true;
                m_closedByHost = true;
                return true;
            }
            // Peeking leaves the entry in the queue, so the message built below can still fetch
            // it.
            const unsigned long reason = ERR_peek_error();
            if ((error == SSL_ERROR_SYSCALL && reason == 0)
                || ERR_GET_REASON(reason) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                // Cut off, with or without part of a last record.
                ERR_clear_error();
                m_closedByHost = true;
                return true;
            }
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            m_error = QString::fromLatin1(text);
            return false;
        }
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(m_socket.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            m_bytesRead += std::uint64_t(n);
            m_unopened.append(buffer, n);
            continue;
        }
        // Both an orderly end and an error such as a reset count as closed by the host. Bytes
        // received before that are still opened below.
        if (n == 0)
            m_closedByHost = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            m_closedByHost = true;
        break;
    }
    return openRecords();
}

// Opens the complete records in m_unopened in order and keeps an incomplete rest for the next
// call. The error returns leave the buffer as it is, which does no harm because readAvailable()
// then refuses to go on.
bool RawTlsPeer::openRecords()
{
    qsizetype at = 0;
    while (m_unopened.size() - at >= qsizetype(kHeader)) {
        const auto* head = reinterpret_cast<const unsigned char*>(m_unopened.constData() + at);
        // Length bytes 01 18 mean 280: a record of 285 bytes with the header, holding 256 bytes of
        // plaintext.
        const std::size_t length = std::size_t(head[3]) << 8 | head[4];
        // Valid types run from 20 (change cipher spec) to 23, and 18432 is the largest fragment
        // TLS 1.2 permits. If an earlier record was shorter than it announced, the next header is
        // read from the wrong place and most likely fails here.
        if ((head[0] < 20 || head[0] > 23) || head[1] != 3 || head[2] != 3 || length > 16384 + 2048) {
            m_error = QStringLiteral("record %1 has no valid header: the one before it was cut").arg(m_serverSequence);
            return false;
        }
        if (std::size_t(m_unopened.size() - at) < kHeader + length)
            break;
        Record record { head[0], {} };
        if (!open(m_serverKey, m_serverSalt, m_serverSequence, head[0], head + kHeader, length, record.plaintext)) {
            m_error = QStringLiteral("record %1 (%2 bytes) does not open").arg(m_serverSequence).arg(length);
            return false;
        }
        // Type 21 is an alert, made of a level and a description; description 0 is close_notify.
        if (record.contentType == 21 && record.plaintext.size() == 2 && record.plaintext[1] == 0)
            m_closeNotify = true;
        m_records.push_back(std::move(record));
        ++m_serverSequence;
        at += qsizetype(kHeader + length);
    }
    // The opened records are removed in one go after the loop, as `head` points into this buffer
    // while it runs.
    m_unopened.remove(0, at);
    // Cut off with part of a last record: an abort, not a broken stream.
    m_endedInsideRecord = m_closedByHost && !m_unopened.isEmpty();
    return true;
}

QByteArray RawTlsPeer::applicationData() const
{
    QByteArray data;
    // Alerts and other record types are skipped, so the result is the host's byte stream
    // regardless of how it was split into records.
    for (const Record& record : m_records)
        if (record.contentType == 23)
            data += record.plaintext;
    return data;
}

} // namespace tovan::test
