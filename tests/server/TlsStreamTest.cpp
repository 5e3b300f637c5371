#include "server/TlsStream.h"
#include "server/TlsListener.h"
#include "shared/OpenSslPtr.h"
#include "shared/UniqueFd.h"
#include "support/RawTlsPeer.h"
#include "support/TestIdentity.h"

#include <openssl/ssl.h>

#include <QPointer>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using namespace tovan;

namespace {

// Bytes that differ from position to position, so that a lost, repeated or moved piece
// shows as a mismatch.
QByteArray pattern(qsizetype offset, qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((offset + i) * 7 + (offset + i) / 251);
    return bytes;
}

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto context = TlsServerContext::create(test::testIdentity().identity);
        ASSERT_TRUE(context) << context.error().toStdString();
        listener = std::make_unique<TlsListener>(*context);
        QObject::connect(listener.get(), &TlsListener::tcpAccepted, listener.get(), [this](TlsStream* accepted) {
            stream = accepted;
            QObject::connect(accepted, &TlsStream::received, listener.get(),
                             [this](QByteArrayView bytes) { received.append(bytes); });
            QObject::connect(accepted, &TlsStream::handshakeFailed, listener.get(),
                             [this](const QString& why) { handshakeError = why; });
            QObject::connect(accepted, &TlsStream::disconnected, listener.get(), [this] { ++disconnects; });
            accepted->startServerHandshake(handshakeTimeout);
        });
        ASSERT_TRUE(listener->listen(QHostAddress::LocalHost, 0));
    }

    // A TLS client, and the server's stream for it, both encrypted.
    void connectClient()
    {
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener->serverPort());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return client.isEncrypted() && stream && stream->state() == TlsStream::State::encrypted; }, 5000));
    }

    std::chrono::milliseconds handshakeTimeout = 5s;
    std::unique_ptr<TlsListener> listener;
    QPointer<TlsStream> stream;
    QByteArray received;
    QString handshakeError;
    int disconnects = 0;
    QSslSocket client;
};

// The kernel stops taking output while the phone does not read: what the stream queues
// meanwhile, in pieces of every size, reaches the phone whole and in order once it reads.
TEST_F(TlsStreamTest, OutputQueuedWhileThePeerDoesNotReadArrivesIntact)
{
    connectClient();
    client.setReadBufferSize(16 * 1024);
    const int small = 4096;
    ::setsockopt(stream->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    qint64 drained = 0;
    QObject::connect(stream, &TlsStream::bytesWritten, listener.get(), [&](qint64 n) { drained += n; });

    qsizetype written = 0;
    const auto writeSome = [&](qsizetype total) {
        for (qsizetype size = 1; total > 0; size = size * 3 % 40009 + 1) {
            const qsizetype n = std::min(size, total);
            stream->write(pattern(written, n));
            written += n;
            total -= n;
        }
    };
    // Until the kernel is full and the stream holds a queue of its own; then more, so the
    // queue moves while a record inside OpenSSL waits for the kernel.
    while (stream->bytesToWrite() < 512 * 1024 && written < 64 * 1024 * 1024)
        writeSome(64 * 1024);
    ASSERT_GE(stream->bytesToWrite(), 512 * 1024) << "the kernel never pushed back";
    writeSome(1024 * 1024);
    stream->flush();

    client.setReadBufferSize(0);
    QByteArray arrived;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            arrived += client.readAll();
            return arrived.size() >= written;
        },
        20000))
        << arrived.size() << " of " << written;
    EXPECT_EQ(arrived.size(), written);
    EXPECT_TRUE(arrived == pattern(0, written)) << "the bytes arrived changed";
    EXPECT_EQ(stream->bytesToWrite(), 0);
    EXPECT_GT(drained, written) << "ciphertext is larger than what it carries";
}

// Much more than one pass of the event loop reads: all of it arrives, in order, though
// OpenSSL may hold the rest when a pass ends.
TEST_F(TlsStreamTest, ALargeUploadArrivesWholeAndInOrder)
{
    connectClient();
    const QByteArray upload = pattern(0, 8 * 1024 * 1024 + 123);
    client.write(upload);
    ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() >= upload.size(); }, 20000))
        << received.size() << " of " << upload.size();
    EXPECT_TRUE(received == upload);
}

// Ending in good order: what was queued arrives before the end, and the stream reports
// its end once the phone has closed its side too.
TEST_F(TlsStreamTest, DisconnectFromHostDeliversWhatIsQueuedFirst)
{
    connectClient();
    const QByteArray last = pattern(5, 100 * 1024 + 7);
    stream->write(last);
    stream->disconnectFromHost();
    EXPECT_EQ(stream->state(), TlsStream::State::closing);
    QByteArray arrived;
    QObject::connect(&client, &QSslSocket::disconnected, listener.get(), [&] { arrived += client.readAll(); });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            arrived += client.readAll();
            return client.state() == QAbstractSocket::UnconnectedState;
        },
        5000));
    EXPECT_TRUE(arrived == last) << arrived.size() << " of " << last.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return disconnects == 1; }, 5000));
    EXPECT_TRUE(stream->errorString().isEmpty()) << stream->errorString().toStdString();
    EXPECT_EQ(stream->state(), TlsStream::State::closed);
}

// However the phone goes, the stream ends once, also while the host keeps writing to it,
// and what the phone sent before it went is delivered. Going away is no error; breaking
// the protocol is.
TEST_F(TlsStreamTest, ThePeerGoingEndsTheStreamOnce)
{
    enum class Ending { closeAlertAndFin, reset, brokenRecord };
    struct Case {
        const char* name;
        Ending ending;
        bool error;
    };
    const Case cases[] = {
        { "close alert and FIN", Ending::closeAlertAndFin, false },
        { "reset", Ending::reset, false },
        { "a broken record", Ending::brokenRecord, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        disconnects = 0;
        connectClient();
        client.write("last words");
        ASSERT_TRUE(client.waitForBytesWritten(5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return received == "last words"; }, 5000));
        const int fd = int(client.socketDescriptor());
        switch (c.ending) {
        case Ending::closeAlertAndFin:
            client.disconnectFromHost();
            break;
        case Ending::reset: {
            const linger reset { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            client.abort();
            break;
        }
        case Ending::brokenRecord:
            // An application-data record whose contents fail authentication.
            ::send(fd,
                   "\x17\x03\x03\x00\x20"
                   "0123456789abcdef0123456789abcdef",
                   37, MSG_NOSIGNAL);
            break;
        }
        // The host keeps writing meanwhile.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (stream->state() == TlsStream::State::encrypted) {
                    stream->write(pattern(0, 64 * 1024));
                    stream->flush();
                }
                return disconnects >= 1;
            },
            5000));
        EXPECT_EQ(disconnects, 1);
        EXPECT_EQ(!stream->errorString().isEmpty(), c.error) << stream->errorString().toStdString();
        EXPECT_EQ(stream->state(), TlsStream::State::closed);
        client.abort();
    }
}

// Small pieces of output in a row (a scrolling log) share records instead of waking the
// phone for each; the first after a quiet spell, and an answer to what the phone sent,
// leave at once. Loopback delivers synchronously, so "at once" is "before flush() returns".
TEST_F(TlsStreamTest, OutputInARowSharesRecordsButAnAnswerLeavesAtOnce)
{
    connectClient();
    // Long enough that nothing here depends on how fast the machine runs.
    stream->setCoalescing(300ms);
    // Each record carries 22 bytes beside its plaintext in TLS 1.3.
    const auto recordsSince = [&](std::uint64_t ciphertextBefore, qsizetype plaintext) {
        return (qsizetype(stream->ciphertextWritten() - ciphertextBefore) - plaintext) / 22;
    };
    const auto writeAndFlush = [&](qsizetype offset, qsizetype size) {
        stream->write(pattern(offset, size));
        stream->flush();
    };

    std::uint64_t before = stream->ciphertextWritten();
    writeAndFlush(0, 100);
    EXPECT_EQ(recordsSince(before, 100), 1) << "the first piece after a quiet spell waited";

    before = stream->ciphertextWritten();
    for (int i = 1; i <= 200; ++i)
        writeAndFlush(i * 100, 100);
    // The 20,000 bytes fill one whole record, which leaves at once; the rest waits.
    EXPECT_EQ(recordsSince(before, 16 * 1024), 1) << "pieces right after another left on their own";
    QByteArray arrived;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            arrived += client.readAll();
            return arrived.size() >= 201 * 100;
        },
        5000));
    EXPECT_TRUE(arrived == pattern(0, 201 * 100));
    EXPECT_EQ(recordsSince(before, 200 * 100), 2) << "the rest did not leave as one record";

    // Right after a piece, the phone asks: the answer does not wait.
    writeAndFlush(201 * 100, 100);
    client.write("question");
    ASSERT_TRUE(QTest::qWaitFor([&] { return received == "question"; }, 5000));
    before = stream->ciphertextWritten();
    writeAndFlush(202 * 100, 100);
    EXPECT_GT(stream->ciphertextWritten(), before) << "the answer waited";
}

TEST_F(TlsStreamTest, WhatIsNotATlsHandshakeFailsIt)
{
    handshakeTimeout = 300ms;
    struct Case {
        const char* name;
        QByteArray sent;
        const char* why;
    };
    const Case cases[] = {
        { "plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "" },
        { "nothing at all", {}, "timed out" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handshakeError.clear();
        QTcpSocket plain;
        plain.connectToHost(QHostAddress::LocalHost, listener->serverPort());
        ASSERT_TRUE(plain.waitForConnected(5000));
        plain.write(c.sent);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !handshakeError.isEmpty(); }, 5000));
        EXPECT_TRUE(handshakeError.contains(QLatin1String(c.why))) << handshakeError.toStdString();
        EXPECT_EQ(stream->state(), TlsStream::State::closed);
        EXPECT_EQ(disconnects, 0) << "a stream that never was encrypted does not report an end";
        // The host closed the descriptor.
        EXPECT_TRUE(QTest::qWaitFor([&] { return plain.state() == QAbstractSocket::UnconnectedState; }, 5000));
    }
}

// Records OpenSSL makes on its own while reading (refusals, key updates) and records the
// host writes share one way out. While the kernel is full, neither may cut the other or be
// made and lost: the peer opens every record it receives in sequence, and the application
// data in them is exactly what the host wrote, up to where the connection ended.
TEST_F(TlsStreamTest, RecordsMadeWhileReadingNeverCutRecordsWaitingForTheKernel)
{
    enum class Attack { renegotiationRequests, keyUpdates };
    struct Case {
        const char* name;
        test::RawTlsPeer::Version version;
        Attack attack;
        int count;
        // The host ends the connection over it, in good order: every record that arrives
        // opens, and what the application data holds is what was written, up to the end.
        bool ends;
    };
    const Case cases[] = {
        { "TLS 1.2 renegotiation requests", test::RawTlsPeer::Version::tls12, Attack::renegotiationRequests, 2000,
          true },
        { "TLS 1.3 key updates a phone may ask for", test::RawTlsPeer::Version::tls13, Attack::keyUpdates, 10, false },
        { "a TLS 1.3 key update flood", test::RawTlsPeer::Version::tls13, Attack::keyUpdates, 2000, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disconnects = 0;
        stream = nullptr;
        const auto peer = test::RawTlsPeer::connect(listener->serverPort(), c.version, 4096);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(QTest::qWaitFor([&] { return stream && stream->state() == TlsStream::State::encrypted; }, 5000));
        const int small = 4096;
        ::setsockopt(stream->descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

        qsizetype written = 0;
        const auto writeSome = [&](qsizetype size) {
            if (stream && stream->state() == TlsStream::State::encrypted) {
                stream->write(pattern(written, size));
                written += size;
                stream->flush();
            }
        };
        // The kernel full, a record inside OpenSSL half taken by it.
        while (stream->bytesToWrite() < 64 * 1024 && written < 16 * 1024 * 1024)
            writeSome(1000 + written % 7000);
        ASSERT_GE(stream->bytesToWrite(), 64 * 1024) << "the kernel never pushed back";

        // The attack, while the peer reads nothing and the host keeps writing.
        for (int i = 0; i < c.count && disconnects == 0; ++i) {
            const bool sent
                = c.attack == Attack::renegotiationRequests ? peer->sendRenegotiationRequest() : peer->sendKeyUpdate();
            if (!sent)
                break;
            if (i % 50 == 0)
                writeSome(333);
            QCoreApplication::processEvents();
        }
        writeSome(5000);

        // Now the peer reads everything.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (!peer->readAvailable())
                    return true;
                return peer->closedByHost()
                    || (disconnects == 0 && stream && stream->bytesToWrite() == 0
                        && peer->applicationData().size() >= written);
            },
            20000))
            << peer->applicationData().size() << " of " << written;
        EXPECT_TRUE(peer->error().isEmpty()) << peer->error().toStdString();
        const QByteArray arrived = peer->applicationData();
        EXPECT_TRUE(arrived == pattern(0, arrived.size())) << "the bytes arrived changed";
        EXPECT_EQ(disconnects, c.ends ? 1 : 0) << (stream ? stream->errorString().toStdString() : "");
        if (!c.ends) {
            EXPECT_EQ(arrived.size(), written);
            EXPECT_FALSE(peer->closedByHost());
        }
        if (stream)
            stream->abort();
    }
}

// A peer's close alert is answered with the host's own before the connection ends.
// The key exchange is X25519 or P-256, whatever the peer prefers or the system's default
// says: a peer may not make each handshake cost the host a P-384 or P-521 exchange.
TEST_F(TlsStreamTest, KeyExchangeIsOnTheCheapGroupsWhateverThePeerPrefers)
{
    struct Case {
        const char* peerGroups;
        int negotiated; // NID, or 0 when the handshake must fail
    };
    const Case cases[] = {
        { "P-521:P-384:P-256:X25519", NID_X25519 },
        { "P-384:P-256", NID_X9_62_prime256v1 },
        { "P-521:P-384", 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peerGroups);
        std::atomic<bool> done = false;
        int negotiated = -1;
        std::thread peer([&] {
            const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(listener->serverPort());
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const OpenSslPtr<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_client_method()));
            SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
            const OpenSslPtr<SSL, SSL_free> ssl(SSL_new(context.get()));
            if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                && SSL_set1_groups_list(ssl.get(), c.peerGroups) == 1 && SSL_set_fd(ssl.get(), socket.get()) == 1)
                negotiated = SSL_connect(ssl.get()) == 1 ? SSL_get_negotiated_group(ssl.get()) : 0;
            done = true;
        });
        const bool finished = QTest::qWaitFor([&] { return done.load(); }, 10000);
        peer.join();
        ASSERT_TRUE(finished);
        EXPECT_EQ(negotiated, c.negotiated);
    }
}

TEST_F(TlsStreamTest, AClosingPeerIsAnsweredWithACloseAlert)
{
    const auto peer = test::RawTlsPeer::connect(listener->serverPort(), test::RawTlsPeer::Version::tls12);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return stream && stream->state() == TlsStream::State::encrypted; }, 5000));
    stream->write(QByteArrayView("before the end"));
    stream->flush();
    ASSERT_TRUE(peer->sendRecord(21, QByteArrayView("\x01\x00", 2)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer->readAvailable() || peer->closedByHost(); }, 5000));
    EXPECT_TRUE(peer->error().isEmpty()) << peer->error().toStdString();
    EXPECT_EQ(peer->applicationData(), QByteArray("before the end"));
    EXPECT_TRUE(peer->closeNotifyReceived());
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(stream->errorString().isEmpty()) << stream->errorString().toStdString();
}

} // namespace
