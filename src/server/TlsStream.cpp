#include "TlsStream.h"

#include <QPointer>
#include <QTimer>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tovan {

namespace {

// The most plaintext one TLS record carries.
constexpr qsizetype kRecordSize = 16 * 1024;
// Records of one pass reach the kernel in calls of up to four.
constexpr qsizetype kBatchSize = 4 * (kRecordSize + 256);
// Plaintext read in one pass of the event loop; a large upload is read over several, so
// that every other phone, shell and stream gets its turn in between.
constexpr qint64 kReadBudget = 1024 * 1024;
// Output buffer kept between bursts; a larger one is given back once idle.
constexpr qsizetype kKeptOutputCapacity = 16 * 1024;
// Ciphertext that OpenSSL made while reading (its answers: alerts, key updates) and the
// kernel did not take yet: past this, reading waits until the kernel takes it, so a peer
// that asks and never reads the answers pins nothing.
constexpr qsizetype kBacklogWhileReading = 16 * 1024;
// Key updates a peer may ask for: a phone asks for one after billions of records, if
// ever; each costs two key derivations and a record, far more than reading its bytes.
constexpr double kKeyUpdateBurst = 16;
constexpr double kKeyUpdatesPerSecond = 0.25;

// The first error OpenSSL queued on this thread, or `fallback`; clears the queue, which
// other TLS code on the thread reads too.
QString takeOpenSslError(const char* fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return QString::fromLatin1(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return QString::fromLatin1(text);
}

TlsSocketBioState& stateOf(BIO* bio)
{
    return *static_cast<TlsSocketBioState*>(BIO_get_data(bio));
}

// Hands records to the kernel, behind the backlog; what it leaves joins the backlog.
// False when the socket failed.
bool sendRecords(TlsSocketBioState& state, QByteArrayView records)
{
    ssize_t n = 0;
    if (state.backlog.isEmpty()) {
        n = ::send(state.descriptor, records.data(), std::size_t(records.size()),
                   MSG_NOSIGNAL | (state.moreFollows ? MSG_MORE : 0));
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                state.writeError = errno;
                return false;
            }
            n = 0;
        }
        state.sent += std::uint64_t(n);
    }
    if (n < records.size())
        state.backlog.append(records.sliced(n));
    return true;
}

// Takes every record whole (see TlsSocketBioState): one that more follow at once waits in
// the batch (up to kBatchSize) to go with them; what the kernel leaves waits in the
// backlog, behind what waits there already. A write fails only when the socket does.
int socketBioWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    TlsSocketBioState& state = stateOf(bio);
    if (state.writeError != 0 || state.misbehaviour)
        return -1;
    if (state.moreFollows && state.backlog.isEmpty() && state.batch.size() + size <= kBatchSize) {
        state.batch.append(data, size);
        return size;
    }
    bool sent = false;
    if (state.batch.isEmpty()) {
        sent = sendRecords(state, QByteArrayView(data, size));
    } else {
        state.batch.append(data, size);
        sent = sendRecords(state, state.batch);
        state.batch.clear();
    }
    return sent ? size : -1;
}

// A batch that no record followed after all.
void sendBatch(TlsSocketBioState& state)
{
    if (state.batch.isEmpty())
        return;
    state.moreFollows = false;
    sendRecords(state, state.batch);
    state.batch.clear();
}

int socketBioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    TlsSocketBioState& state = stateOf(bio);
    const ssize_t n = ::recv(state.descriptor, data, std::size_t(size), 0);
    state.drained = n < size;
    if (n > 0)
        return int(n);
    if (n == 0) {
        state.endOfStream = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        BIO_set_retry_read(bio);
    return -1;
}

long socketBioControl(BIO* bio, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_FLUSH:
        return 1; // nothing is buffered here
    case BIO_CTRL_EOF:
        return stateOf(bio).endOfStream ? 1 : 0;
    default:
        return 0;
    }
}

int socketBioCreate(BIO* bio)
{
    BIO_set_init(bio, 0);
    return 1;
}

int socketBioDestroy(BIO*)
{
    return 1; // the stream owns the descriptor
}

// A peer that asks to renegotiate was refused once (one warning alert); asking again is
// only an attack, so nothing more is written to it and the stream ends.
void infoCallback(const SSL* ssl, int where, int value)
{
    if ((where & SSL_CB_WRITE_ALERT) == 0 || (value & 0xff) != SSL_AD_NO_RENEGOTIATION)
        return;
    TlsSocketBioState& state = stateOf(SSL_get_wbio(ssl));
    if (!state.misbehaviour)
        state.misbehaviour = "the peer asked to renegotiate";
}

// Key updates beyond a small allowance end the connection before OpenSSL answers them.
void messageCallback(int writeP, int, int contentType, const void* buf, std::size_t len, SSL* ssl, void*)
{
    if (writeP || contentType != SSL3_RT_HANDSHAKE || len == 0
        || static_cast<const unsigned char*>(buf)[0] != SSL3_MT_KEY_UPDATE)
        return;
    TlsSocketBioState& state = stateOf(SSL_get_wbio(ssl));
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - state.keyUpdateRefilled).count();
    state.keyUpdateAllowance = std::min(kKeyUpdateBurst, state.keyUpdateAllowance + elapsed * kKeyUpdatesPerSecond);
    state.keyUpdateRefilled = now;
    if (state.keyUpdateAllowance >= 1.0)
        state.keyUpdateAllowance -= 1.0;
    else if (!state.misbehaviour)
        state.misbehaviour = "the peer floods key updates";
}

} // namespace

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::create(const TlsIdentity& identity)
{
    ERR_clear_error();
    OpenSslPtr<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_server_method()));
    if (!context)
        return Error { takeOpenSslError("cannot create a TLS context") };
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // TLS 1.2 only with forward secrecy and an AEAD cipher (TLS 1.3 has nothing else).
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1)
        return Error { takeOpenSslError("no usable TLS 1.2 cipher") };
    // The host's preference decides: AES-128-GCM (the suite every TLS 1.3 peer has) first.
    // OpenSSL's own order puts AES-256 first, whose four extra rounds cost every byte a
    // phone receives about a quarter more for no protection a phone needs.
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256")
        != 1)
        return Error { takeOpenSslError("no usable TLS 1.3 cipher suite") };
    // Key exchange on the two cheapest groups, which every TLS 1.3 peer has (RFC 8446
    // requires P-256): a stranger must not pick P-384 or P-521 to make each of its
    // handshakes cost the host twenty times as much, whatever the system's own preference
    // (which may put P-384 first).
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256") != 1)
        return Error { takeOpenSslError("no usable key exchange group") };
    // A phone that just closes TCP is done, not broken. Renegotiation would let a peer
    // make a write wait for a read; no phone asks for it. Nothing is resumed: every
    // connection proves the host's certificate anew.
    SSL_CTX_set_options(ctx,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF
                            | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // Idle connections hold no record buffers. A write never waits inside OpenSSL (the
    // socket BIO takes every record whole), so no write is ever retried.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_info_callback(ctx, infoCallback);
    SSL_CTX_set_msg_callback(ctx, messageCallback);
    // Several small records (keystrokes) in one read from the kernel.
    SSL_CTX_set_read_ahead(ctx, 1);
    // Phones are not asked for a certificate: whether a phone is known is the
    // handshake's business, not the TLS layer's.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

    const QByteArray der = identity.certificate.toDer();
    const auto* derBytes = reinterpret_cast<const unsigned char*>(der.constData());
    OpenSslPtr<X509, X509_free> certificate(d2i_X509(nullptr, &derBytes, long(der.size())));
    const QByteArray pem = identity.privateKey.toPem();
    OpenSslPtr<BIO, BIO_free> pemBio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(pemBio ? PEM_read_bio_PrivateKey(pemBio.get(), nullptr, nullptr, nullptr)
                                                   : nullptr);
    if (!certificate || !key || SSL_CTX_use_certificate(ctx, certificate.get()) != 1
        || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
        return Error { takeOpenSslError("TLS identity not usable") };

    OpenSslPtr<BIO_METHOD, BIO_meth_free> method(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovan socket"));
    if (!method || BIO_meth_set_write(method.get(), socketBioWrite) != 1
        || BIO_meth_set_read(method.get(), socketBioRead) != 1 || BIO_meth_set_ctrl(method.get(), socketBioControl) != 1
        || BIO_meth_set_create(method.get(), socketBioCreate) != 1
        || BIO_meth_set_destroy(method.get(), socketBioDestroy) != 1)
        return Error { takeOpenSslError("cannot create the socket BIO") };
    return std::shared_ptr<const TlsServerContext>(new TlsServerContext(std::move(context), std::move(method)));
}

TlsStream::TlsStream(UniqueFd socket, QHostAddress peer, std::shared_ptr<const TlsServerContext> context,
                     QObject* parent)
    : QObject(parent)
    , m_socket(std::move(socket))
    , m_context(std::move(context))
    , m_readable(m_socket.get(), QSocketNotifier::Read)
    , m_writable(m_socket.get(), QSocketNotifier::Write)
    , m_peerAddress(std::move(peer))
{
    m_bioState.descriptor = m_socket.get();
    m_bioState.keyUpdateAllowance = kKeyUpdateBurst;
    m_bioState.keyUpdateRefilled = std::chrono::steady_clock::now();
    m_writable.setEnabled(false);
    m_readable.setEnabled(false);
    connect(&m_readable, &QSocketNotifier::activated, this, &TlsStream::onReadable);
    connect(&m_writable, &QSocketNotifier::activated, this, &TlsStream::onWritable);
    m_flushSoon.setSingleShot(true);
    m_flushSoon.setInterval(0);
    connect(&m_flushSoon, &QTimer::timeout, this, &TlsStream::flush);
    m_flushHeld.setSingleShot(true);
    m_flushHeld.setTimerType(Qt::PreciseTimer);
    connect(&m_flushHeld, &QTimer::timeout, this, [this] { writeQueued(); });
    m_handshakeDeadline.setSingleShot(true);
    connect(&m_handshakeDeadline, &QTimer::timeout, this, [this] {
        if (m_state == State::handshaking)
            failHandshake(QStringLiteral("TLS handshake timed out"));
    });
    ERR_clear_error();
    m_ssl.reset(SSL_new(m_context->get()));
    BIO* bio = m_ssl ? BIO_new(m_context->socketMethod()) : nullptr;
    if (!bio) {
        m_ssl.reset();
        ERR_clear_error();
        return;
    }
    BIO_set_data(bio, &m_bioState);
    BIO_set_init(bio, 1);
    SSL_set_bio(m_ssl.get(), bio, bio); // the SSL object owns the BIO now
    SSL_set_accept_state(m_ssl.get());
}

TlsStream::~TlsStream() = default;

void TlsStream::startServerHandshake(std::chrono::milliseconds timeout)
{
    if (m_state != State::handshaking)
        return;
    if (!m_ssl) {
        failHandshake(QStringLiteral("cannot create a TLS session"));
        return;
    }
    m_handshakeDeadline.start(timeout);
    m_readable.setEnabled(true);
    continueHandshake();
}

void TlsStream::continueHandshake()
{
    if (!sendBacklog()) {
        if (m_bioState.writeError != 0) {
            failHandshake(QString::fromLocal8Bit(std::strerror(m_bioState.writeError)));
            return;
        }
        m_writable.setEnabled(true);
        return;
    }
    ERR_clear_error();
    const int ret = SSL_do_handshake(m_ssl.get());
    QString error;
    const Outcome outcome = outcomeOf(ret, error);
    if (!m_handshakeBegun && !SSL_in_before(m_ssl.get())) {
        m_handshakeBegun = true;
        const QPointer<TlsStream> alive(this);
        Q_EMIT handshakeBegun();
        if (!alive)
            return;
    }
    // What the handshake wrote and the kernel did not take.
    m_writable.setEnabled(!m_bioState.backlog.isEmpty());
    switch (outcome) {
    case Outcome::done:
        break;
    case Outcome::wantRead:
    case Outcome::wantWrite:
        return;
    case Outcome::closedByPeer:
        failHandshake(QStringLiteral("the peer closed during the TLS handshake"));
        return;
    case Outcome::failed:
        failHandshake(error);
        return;
    }
    m_state = State::encrypted;
    m_handshakeDeadline.stop();
    m_kernelFull = !m_bioState.backlog.isEmpty();
    updateWriteInterest();
    noteCiphertextWritten();
    const QPointer<TlsStream> alive(this);
    Q_EMIT encrypted();
    // What arrived with the handshake's last flight (a request sent at once).
    if (alive && m_state == State::encrypted)
        readRecords();
}

void TlsStream::failHandshake(const QString& why)
{
    m_errorString = why;
    abort();
    Q_EMIT handshakeFailed(why);
}

void TlsStream::onReadable()
{
    m_readScheduled = false;
    switch (m_state) {
    case State::handshaking:
        continueHandshake();
        return;
    case State::encrypted:
    case State::closing:
        if (m_writeWaitsForReadable) {
            writeQueued();
            if (m_state == State::closed)
                return;
        }
        if (m_closeAlertSent)
            dropUntilPeerCloses();
        else
            readRecords();
        return;
    case State::closed:
        return;
    }
}

void TlsStream::onWritable()
{
    switch (m_state) {
    case State::handshaking:
        continueHandshake();
        return;
    case State::encrypted:
    case State::closing:
        if (m_readWaitsForWritable && sendBacklog()) {
            m_readWaitsForWritable = false;
            updateReadInterest();
            readRecords();
            if (m_state == State::closed)
                return;
        }
        writeQueued();
        return;
    case State::closed:
        return;
    }
}

void TlsStream::readRecords()
{
    const QPointer<TlsStream> alive(this);
    readSome();
    // What OpenSSL answered while reading (a key update) leaves now, not with the next write.
    if (alive && m_state != State::closed && !m_bioState.backlog.isEmpty() && !m_kernelFull)
        writeQueued();
}

void TlsStream::readSome()
{
    const QPointer<TlsStream> alive(this);
    char buffer[kRecordSize];
    qint64 budget = kReadBudget;
    while ((m_state == State::encrypted || (m_state == State::closing && !m_closeAlertSent)) && !m_readingPaused) {
        if (budget <= 0) {
            // What OpenSSL already holds raises no notifier: come back for it.
            if (SSL_has_pending(m_ssl.get()) && !m_readScheduled) {
                m_readScheduled = true;
                QMetaObject::invokeMethod(this, &TlsStream::onReadable, Qt::QueuedConnection);
            }
            return;
        }
        // Answers OpenSSL made while reading wait for the kernel: read on once it took them.
        if (m_bioState.backlog.size() > kBacklogWhileReading && !sendBacklog()) {
            m_readWaitsForWritable = true;
            updateReadInterest();
            m_kernelFull = true;
            updateWriteInterest();
            return;
        }
        ERR_clear_error();
        std::size_t n = 0;
        const int ret = SSL_read_ex(m_ssl.get(), buffer, sizeof buffer, &n);
        if (endIfPeerMisbehaved())
            return;
        if (ret == 1) {
            budget -= qint64(n);
            m_heardSincePartialRecord = true;
            // While closing, what the peer still sends is read only to see it close.
            if (m_state == State::encrypted) {
                Q_EMIT received(QByteArrayView(buffer, qsizetype(n)));
                if (!alive)
                    return;
            }
            // A keystroke is one small record: no second read to learn there is no more.
            if (m_bioState.drained && m_ssl && !SSL_has_pending(m_ssl.get()))
                return;
            continue;
        }
        QString error;
        const Outcome outcome = outcomeOf(ret, error);
        switch (outcome) {
        case Outcome::done:
        case Outcome::wantRead:
            return;
        case Outcome::wantWrite:
            if (m_writeFailed || m_bioState.writeError != 0) {
                end(m_writeError);
                return;
            }
            m_readWaitsForWritable = true;
            updateWriteInterest();
            return;
        case Outcome::closedByPeer:
            // The peer's close alert is answered with ours, after what is queued in the
            // kernel's hands already; a write that failed on the way was the peer going, too.
            if (m_bioState.writeError == 0 && !m_closeAlertSent && SSL_shutdown(m_ssl.get()) >= 0) {
                m_closeAlertSent = true;
                sendBacklog();
                if (m_bioState.backlog.isEmpty())
                    ::shutdown(m_socket.get(), SHUT_WR);
            }
            ERR_clear_error();
            end({});
            return;
        case Outcome::failed:
            end(error);
            return;
        }
    }
}

void TlsStream::setReadingPaused(bool paused)
{
    if (m_readingPaused == paused)
        return;
    m_readingPaused = paused;
    updateReadInterest();
    // What OpenSSL or the kernel holds already raises no new notification by itself.
    if (!paused && m_state != State::closed && !m_readScheduled) {
        m_readScheduled = true;
        QMetaObject::invokeMethod(this, &TlsStream::onReadable, Qt::QueuedConnection);
    }
}

void TlsStream::updateReadInterest()
{
    if (m_state == State::closed || m_state == State::handshaking)
        return;
    const bool wanted = !m_readWaitsForWritable && (!m_readingPaused || m_closeAlertSent);
    if (m_readable.isEnabled() != wanted)
        m_readable.setEnabled(wanted);
}

void TlsStream::dropUntilPeerCloses()
{
    char buffer[kRecordSize];
    for (qint64 budget = kReadBudget; budget > 0 && m_state == State::closing;) {
        const ssize_t n = ::recv(m_socket.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            budget -= n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        end(n == 0 ? QString() : QString::fromLocal8Bit(std::strerror(errno)));
    }
}

void TlsStream::write(const char* data, qsizetype size)
{
    if (m_state != State::encrypted || size <= 0 || m_writeFailed)
        return;
    m_out.append(data, size);
    appended();
}

char* TlsStream::appendRoom(qsizetype size)
{
    if (m_state != State::encrypted || m_writeFailed)
        return nullptr;
    const qsizetype end = m_out.size();
    m_out.resize(end + size);
    return m_out.data() + end;
}

void TlsStream::appended()
{
    // Once a whole record is queued it leaves now, and the rest with it unless the rest is
    // held; less than a record waits for flush() or the next pass of the event loop.
    if (m_out.size() >= kRecordSize)
        writeQueued(holdsPartialRecord() ? Rest::keep : Rest::send);
    else if (!m_out.isEmpty() && !m_kernelFull && !m_flushSoon.isActive())
        m_flushSoon.start();
}

// An answer to what the phone just sent goes at once; output that only follows output (a
// scrolling log, a stream) waits up to kCoalesce for more to fill its last record.
bool TlsStream::holdsPartialRecord() const
{
    return m_state == State::encrypted && !m_heardSincePartialRecord && m_lastPartialRecord.isValid()
        && std::chrono::nanoseconds(m_lastPartialRecord.nsecsElapsed()) < m_coalesce;
}

void TlsStream::flush()
{
    if (m_state != State::encrypted && m_state != State::closing)
        return;
    writeQueued(holdsPartialRecord() ? Rest::keep : Rest::send);
}

void TlsStream::writeQueued(Rest rest)
{
    const bool largeWrite = m_out.size() >= 2 * kRecordSize;
    m_writeWaitsForReadable = false;
    // What was encrypted before goes first; nothing more is encrypted until it has.
    m_kernelFull = !sendBacklog();
    while (!m_kernelFull && !m_out.isEmpty() && m_state != State::closed && !m_writeFailed) {
        const qsizetype chunk = std::min(m_out.size(), kRecordSize);
        if (rest == Rest::keep && chunk < kRecordSize) {
            if (!m_flushHeld.isActive())
                m_flushHeld.start(std::chrono::ceil<std::chrono::milliseconds>(m_coalesce));
            break;
        }
        // Records of one pass fill whole segments; the last one pushes them all out. A kept
        // rest leaves within kCoalesce and pushes what waits with it, unless a large write
        // (a forwarded stream's read, a reply) is sending: its records go as they are made.
        const qsizetype after = m_out.size() - chunk;
        m_bioState.moreFollows = after > 0 && !(rest == Rest::keep && largeWrite && after < kRecordSize);
        ERR_clear_error();
        std::size_t n = 0;
        const int ret = SSL_write_ex(m_ssl.get(), m_out.constData(), std::size_t(chunk), &n);
        m_bioState.moreFollows = false;
        if (endIfPeerMisbehaved())
            return;
        if (ret == 1) {
            if (n < std::size_t(kRecordSize)) {
                m_lastPartialRecord.start();
                m_heardSincePartialRecord = false;
            }
            // Taking bytes off the front moves no other byte.
            m_out.remove(0, qsizetype(n));
            // The kernel left part of that record: the next waits for it.
            m_kernelFull = !m_bioState.backlog.isEmpty();
            continue;
        }
        QString error;
        const Outcome outcome = outcomeOf(ret, error);
        if (outcome == Outcome::wantRead) {
            m_writeWaitsForReadable = true;
            break;
        }
        if (outcome == Outcome::wantWrite && m_bioState.writeError == 0) {
            m_kernelFull = true;
            break;
        }
        // The peer is gone, but what it sent before it went still counts: the connection
        // ends when reading comes to the end of it.
        m_writeFailed = true;
        m_writeError
            = m_bioState.writeError != 0 ? QString::fromLocal8Bit(std::strerror(m_bioState.writeError)) : error;
        m_out = QByteArray();
        m_bioState.backlog = QByteArray();
        if (m_state == State::closing)
            end(m_writeError);
        break;
    }
    // Records held for a record that, in the end, did not follow.
    sendBatch(m_bioState);
    m_kernelFull = m_kernelFull || !m_bioState.backlog.isEmpty();
    if (m_bioState.writeError != 0 && !m_writeFailed) {
        m_writeFailed = true;
        m_writeError = QString::fromLocal8Bit(std::strerror(m_bioState.writeError));
        m_out = QByteArray();
        m_bioState.backlog = QByteArray();
    }
    if (m_state == State::closing && m_out.isEmpty() && !m_closeAlertSent)
        sendCloseAlert();
    if (m_state == State::closed)
        return;
    if (m_closeAlertSent)
        finishClosing();
    if (m_state == State::closed)
        return;
    if (m_out.isEmpty()) {
        m_flushSoon.stop();
        m_flushHeld.stop();
    }
    updateWriteInterest();
    noteCiphertextWritten();
}

bool TlsStream::sendBacklog()
{
    QByteArray& backlog = m_bioState.backlog;
    qsizetype taken = 0;
    while (taken < backlog.size()) {
        const ssize_t n
            = ::send(m_socket.get(), backlog.constData() + taken, std::size_t(backlog.size() - taken), MSG_NOSIGNAL);
        if (n > 0) {
            taken += qsizetype(n);
            m_bioState.sent += std::uint64_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            m_bioState.writeError = errno;
            backlog = QByteArray();
            return false;
        }
        break;
    }
    if (taken == backlog.size()) {
        // The backlog is the rest of a record or a few answers: give its memory back.
        backlog = QByteArray();
        return true;
    }
    backlog.remove(0, taken);
    return false;
}

bool TlsStream::endIfPeerMisbehaved()
{
    if (!m_bioState.misbehaviour)
        return false;
    ERR_clear_error();
    end(QString::fromLatin1(m_bioState.misbehaviour));
    return true;
}

void TlsStream::sendCloseAlert()
{
    if (m_writeFailed) {
        end(m_writeError);
        return;
    }
    ERR_clear_error();
    const int ret = SSL_shutdown(m_ssl.get());
    ERR_clear_error();
    if (ret < 0 || m_bioState.writeError != 0) {
        end({});
        return;
    }
    m_closeAlertSent = true;
    finishClosing();
}

void TlsStream::finishClosing()
{
    if (m_finSent || !sendBacklog()) {
        if (m_bioState.writeError != 0)
            end({});
        return;
    }
    m_finSent = true;
    m_kernelFull = false;
    ::shutdown(m_socket.get(), SHUT_WR);
    // The peer may have closed already, and reading tells.
    dropUntilPeerCloses();
}

void TlsStream::updateWriteInterest()
{
    if (m_state == State::closed)
        return;
    // While handshaking, the handshake decides on its own.
    if (m_state == State::handshaking)
        return;
    const bool wanted = !m_writeFailed && ((m_kernelFull && !m_finSent) || m_readWaitsForWritable);
    if (m_writable.isEnabled() != wanted)
        m_writable.setEnabled(wanted);
}

void TlsStream::disconnectFromHost()
{
    if (m_state == State::handshaking) {
        abort();
        return;
    }
    if (m_state != State::encrypted)
        return;
    m_state = State::closing;
    writeQueued();
}

void TlsStream::abort()
{
    if (m_state == State::closed)
        return;
    m_state = State::closed;
    m_readable.setEnabled(false);
    m_writable.setEnabled(false);
    m_flushSoon.stop();
    m_flushHeld.stop();
    m_handshakeDeadline.stop();
    m_ssl.reset();
    m_socket.reset();
    m_out = QByteArray();
    m_bioState.backlog = QByteArray();
}

void TlsStream::reset()
{
    if (m_socket) {
        const linger now { 1, 0 };
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    abort();
}

void TlsStream::end(const QString& error)
{
    if (m_state == State::closed)
        return;
    const bool wasEncrypted = m_state != State::handshaking;
    m_errorString = error;
    abort();
    if (wasEncrypted)
        Q_EMIT disconnected();
}

std::uint64_t TlsStream::ciphertextWritten() const
{
    return m_bioState.sent;
}

void TlsStream::noteCiphertextWritten()
{
    const std::uint64_t total = ciphertextWritten();
    if (total <= m_ciphertextReported)
        return;
    const auto delta = qint64(total - m_ciphertextReported);
    m_ciphertextReported = total;
    Q_EMIT bytesWritten(delta);
}

void TlsStream::releaseIdleMemory()
{
    if (m_out.isEmpty() && m_out.capacity() > kKeptOutputCapacity)
        m_out = QByteArray();
}

TlsStream::Outcome TlsStream::outcomeOf(int ret, QString& error) const
{
    const int savedErrno = errno;
    switch (SSL_get_error(m_ssl.get(), ret)) {
    case SSL_ERROR_NONE:
        return Outcome::done;
    case SSL_ERROR_WANT_READ:
        return Outcome::wantRead;
    case SSL_ERROR_WANT_WRITE:
        return Outcome::wantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Outcome::closedByPeer;
    case SSL_ERROR_SYSCALL:
        // A phone that is gone resets the connection as often as it closes it.
        if (ERR_peek_error() == 0
            && (savedErrno == 0 || savedErrno == ECONNRESET || savedErrno == EPIPE || m_bioState.endOfStream)) {
            ERR_clear_error();
            return Outcome::closedByPeer;
        }
        error = ERR_peek_error() != 0 ? takeOpenSslError("TLS failure")
                                      : QString::fromLocal8Bit(std::strerror(savedErrno));
        return Outcome::failed;
    default:
        error = takeOpenSslError("TLS failure");
        return Outcome::failed;
    }
}

} // namespace tovan
