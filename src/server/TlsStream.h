#pragma once

#include "shared/CertificateUtilities.h"
#include "shared/OpenSslPtr.h"
#include "shared/Result.h"
#include "shared/UniqueFd.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace tovan {

// The TLS settings every phone connection shares: the host's identity, TLS 1.2 or later,
// and in 1.2 only forward-secret AEAD ciphers. One context serves every connection, so a
// connection costs only its own session state.
class TlsServerContext {
public:
    static Result<std::shared_ptr<const TlsServerContext>> create(const TlsIdentity& identity);

    SSL_CTX* get() const { return m_context.get(); }
    // Reads and writes a socket without raising SIGPIPE when the peer is gone (OpenSSL's
    // own socket BIO would); its BIO's data is a TlsSocketBioState.
    const BIO_METHOD* socketMethod() const { return m_socketMethod.get(); }

private:
    TlsServerContext(OpenSslPtr<SSL_CTX, SSL_CTX_free> context, OpenSslPtr<BIO_METHOD, BIO_meth_free> socketMethod)
        : m_context(std::move(context))
        , m_socketMethod(std::move(socketMethod))
    {
    }

    OpenSslPtr<SSL_CTX, SSL_CTX_free> m_context;
    OpenSslPtr<BIO_METHOD, BIO_meth_free> m_socketMethod;
};

// What the socket BIO of one stream knows. Every record OpenSSL makes (the stream's own
// writes, and what it answers while reading: alerts, key updates) is taken whole: what
// the kernel does not take at once waits in `backlog`, in order, so that OpenSSL never
// holds a half-sent record of its own that a later record could overtake or overwrite.
struct TlsSocketBioState {
    int descriptor = -1;
    bool endOfStream = false;
    // The last read took everything the kernel had: reading again now would only be told
    // to wait.
    bool drained = false;
    // More records follow at once: the kernel may hold this one back to fill a segment.
    bool moreFollows = false;
    // Ciphertext made and not yet taken by the kernel.
    QByteArray backlog;
    // Records of one pass held back to reach the kernel with those that follow, in one
    // call: each call costs the kernel about as much as a record's bytes do.
    QByteArray batch;
    // Ciphertext handed to the kernel so far.
    std::uint64_t sent = 0;
    // Writing failed for good (the peer is gone): errno of the failure.
    int writeError = 0;
    // The peer broke the rules of the connection (why, for the log); nothing more is
    // written to it, and the stream ends once the read in progress returns.
    const char* misbehaviour = nullptr;
    // Key updates the peer may still ask for now, and when the allowance last grew.
    double keyUpdateAllowance = 0;
    std::chrono::steady_clock::time_point keyUpdateRefilled;
};

// The server side of one TLS connection, on an accepted TCP descriptor of its own. Records
// are read from and written to the socket itself: plaintext waits in one queue (or is
// written into it in place) and is encrypted from there, one record at a time and only
// while the kernel takes what was encrypted before, so at most about a record of
// ciphertext waits; an idle connection holds no record buffers (OpenSSL releases its own
// once they are empty), and what a pass of the event loop wrote can leave in that pass
// (flush). A peer that asks to renegotiate, or floods key updates, is disconnected.
// Lives on one thread, the one that created it.
class TlsStream : public QObject {
    Q_OBJECT

public:
    enum class State {
        handshaking,
        encrypted,
        // Sending what is queued, then the close alert; then reading what the peer still
        // sends, until it closes too.
        closing,
        closed,
    };

    // `peer`: where the socket connects from.
    TlsStream(UniqueFd socket, QHostAddress peer, std::shared_ptr<const TlsServerContext> context,
              QObject* parent = nullptr);
    ~TlsStream() override;

    // Answers the peer's handshake: encrypted() or handshakeFailed() follows, the latter
    // also when it is not done within `timeout`. Either may be emitted before this returns.
    void startServerHandshake(std::chrono::milliseconds timeout);

    State state() const { return m_state; }
    QHostAddress peerAddress() const { return m_peerAddress; }
    int descriptor() const { return m_socket.get(); }
    // Why the connection ended, when it ended by an error.
    QString errorString() const { return m_errorString; }
    // Queues plaintext. It leaves on the next pass of the event loop, or with flush(); a
    // whole record's worth leaves at once. Ignored unless encrypted.
    void write(const char* data, qsizetype size);
    void write(QByteArrayView data) { write(data.data(), data.size()); }
    // Room for `size` more bytes at the end of the queue, for the caller to fill before
    // anything else happens on this stream, then appended(); null unless encrypted.
    char* appendRoom(qsizetype size);
    void appended();
    // Encrypts and writes what is queued, as far as the kernel takes it now.
    void flush();
    // While paused nothing is read from the peer (its TCP window fills and it must wait);
    // output goes on. How a connection keeps a peer that does not read its answers from
    // asking for more.
    void setReadingPaused(bool paused);
    bool isReadingPaused() const { return m_readingPaused; }
    // The kernel takes no more output now: what is written waits in the host.
    bool isBehind() const { return m_kernelFull; }
    // While output keeps coming, partial records leave at most this often. A phone that
    // wakes for every few hundred bytes of a scrolling log spends its battery on wake-ups
    // and acknowledgements; a keystroke's echo after a quiet spell still leaves at once.
    static constexpr std::chrono::microseconds kCoalesce { 1000 };
    void setCoalescing(std::chrono::microseconds window) { m_coalesce = window; }
    // Output queued and not yet in the kernel's hands (plaintext, and ciphertext made).
    qint64 bytesToWrite() const { return m_out.size() + m_bioState.backlog.size(); }
    // Ciphertext handed to the kernel so far.
    std::uint64_t ciphertextWritten() const;
    // Gives back the output buffer's memory when nothing is queued. A streaming connection
    // keeps its buffer from one burst to the next; call this now and then, not per write.
    void releaseIdleMemory();

    // Ends the connection in good order: what is queued, then the close alert, then the
    // end of the TCP stream; whatever the peer still sends is dropped until it closes,
    // then disconnected(). Before the handshake completes it is abort().
    void disconnectFromHost();
    // Closes the connection at once. Emits nothing.
    void abort();
    // abort(), and the kernel drops what it still holds for the peer (a TCP reset): output
    // a peer that stopped reading or vanished did not take is not sent on for minutes.
    void reset();

Q_SIGNALS:
    // The peer's first handshake message was read: it speaks TLS. Once, before encrypted().
    void handshakeBegun();
    void encrypted();
    void handshakeFailed(const QString& why);
    // Plaintext as it arrives, in order. The receiver may abort or delete the stream from
    // here: nothing more is delivered then.
    void received(QByteArrayView plaintext);
    // Ciphertext reached the kernel: queued output drains.
    void bytesWritten(qint64 ciphertext);
    // The connection ended after it was encrypted: the peer closed, an error broke it
    // (errorString() says which), or a disconnectFromHost() finished. Emitted once.
    void disconnected();

private:
    void onReadable();
    void onWritable();
    void continueHandshake();
    void readRecords();
    void readSome();
    void dropUntilPeerCloses();
    // Rest::keep leaves a last record smaller than a whole one for later.
    enum class Rest { send, keep };
    void writeQueued(Rest rest = Rest::send);
    bool holdsPartialRecord() const;
    void sendCloseAlert();
    // Hands the ciphertext backlog to the kernel; false while some of it stays.
    bool sendBacklog();
    // The close alert went: the end of the TCP stream follows it once it left.
    void finishClosing();
    // Ends the stream when the peer broke the rules during the last OpenSSL call.
    bool endIfPeerMisbehaved();
    void updateWriteInterest();
    void updateReadInterest();
    // Ends the connection for good; `error` empty when nobody did anything wrong.
    void end(const QString& error);
    void failHandshake(const QString& why);
    void noteCiphertextWritten();
    // The OpenSSL result `ret` of a call, turned into what to wait for.
    enum class Outcome { done, wantRead, wantWrite, closedByPeer, failed };
    Outcome outcomeOf(int ret, QString& error) const;

    UniqueFd m_socket;
    const std::shared_ptr<const TlsServerContext> m_context;
    TlsSocketBioState m_bioState;
    OpenSslPtr<SSL, SSL_free> m_ssl;
    QSocketNotifier m_readable;
    // Armed only while the kernel takes no more: switching a notifier on and off wakes
    // the event loop's poll each time.
    QSocketNotifier m_writable;
    // Output smaller than a record leaves at the end of the pass that queued it, unless
    // flushed sooner.
    QTimer m_flushSoon;
    // A timer of the stream's own, gone with it: a single-shot timer given the stream as
    // context would wait out its interval after the stream was deleted, and a flood's
    // thousands a second would pile up in the event loop.
    QTimer m_handshakeDeadline;
    // Output that keeps coming leaves in partial records at most once per kCoalesce: the
    // first flush after a quiet spell goes at once, later ones wait for this timer.
    QTimer m_flushHeld;
    QElapsedTimer m_lastPartialRecord;
    // Plaintext arrived since that record left.
    bool m_heardSincePartialRecord = false;
    std::chrono::microseconds m_coalesce = kCoalesce;
    const QHostAddress m_peerAddress;
    State m_state = State::handshaking;
    QString m_errorString;
    // Plaintext to write.
    QByteArray m_out;
    std::uint64_t m_ciphertextReported = 0;
    // The kernel took no more output: the write notifier waits for room.
    bool m_kernelFull = false;
    bool m_handshakeBegun = false;
    // OpenSSL asked for the other direction: a read that waits until the socket can be
    // written, or a write that waits until it can be read.
    bool m_readWaitsForWritable = false;
    bool m_writeWaitsForReadable = false;
    // Writing failed (the peer is gone); reading goes on to the end of what it sent.
    bool m_writeFailed = false;
    QString m_writeError;
    bool m_closeAlertSent = false;
    bool m_finSent = false;
    bool m_readScheduled = false;
    bool m_readingPaused = false;
};

} // namespace tovan
