#include "server/OutputBudget.h"
#include "shared/ControlMessages.h"
#include "shared/WebSocketCodec.h"
#include "support/RawTlsPeer.h"
#include "support/ServerTest.h"

#include <QTest>

#include <malloc.h>

#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace tovan::test {
namespace {

// How the host judges a peer's reading, looked at every five seconds as the server does:
// behind for the whole deadline and taking less than a phone is kept at, or leaving the
// host's own queue above the bound, is overdue; a steady slow reader, a large reply and a
// round trip's worth in flight are not.
TEST(OutputBudgetTest, APeerIsOverdueOnlyWhenItStaysBehindAndTakesTooLittle)
{
    constexpr qint64 KiB = 1024, MiB = 1024 * KiB;
    struct Look {
        qint64 queued; // in the host
        qint64 owed;   // in the host and the kernel, unacknowledged
        qint64 acknowledgedPerSecond;
    };
    struct Case {
        const char* name;
        std::function<Look(int second)> at;
        int overdueAt; // first second judged overdue; -1 never within a minute
    };
    const Case cases[] = {
        { "reads a trickle while the kernel's buffers hold what it owes",
          [](int) {
              return Look { 0, 4 * MiB, 16 * KiB };
          },
          20 },
        { "asks without reading: the host's queue stays above the bound",
          [](int) {
              return Look { MiB + MiB / 2, 6 * MiB, 0 };
          },
          20 },
        { "reads steadily, if slower than output comes",
          [](int) {
              return Look { 64 * KiB, 4 * MiB, 200 * KiB };
          },
          -1 },
        { "a 60 MiB reply, read at 4 MiB a second",
          [](int second) {
              return Look { std::max<qint64>(0, 60 * MiB - second * 4 * MiB), 64 * MiB, 4 * MiB };
          },
          -1 },
        { "little output: a round trip's worth in flight at every look",
          [](int) {
              return Look { 0, 2 * KiB, 1 * KiB };
          },
          -1 },
        { "behind, caught up at 15 s, behind again from 20 s",
          [](int second) {
              return second == 15 ? Look { 0, 0, 0 } : Look { 0, 4 * MiB, 16 * KiB };
          },
          40 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputBudget budget({ .bound = MiB, .deadline = 20s, .slowestDrain = 64 * KiB, .behind = 64 * KiB });
        const auto start = OutputBudget::Clock::now();
        std::uint64_t acknowledged = 0;
        int overdueAt = -1;
        for (int second = 0; second <= 60 && overdueAt < 0; second += 5) {
            const Look look = c.at(second);
            if (budget.overdue(look.queued, look.owed, acknowledged, start + std::chrono::seconds(second)))
                overdueAt = second;
            acknowledged += std::uint64_t(look.acknowledgedPerSecond) * 5;
        }
        EXPECT_EQ(overdueAt, c.overdueAt);
    }
}

class SlowPeerTest : public ServerTest {
protected:
    void SetUp() override
    {
        WebSocketServer::Options options;
        options.pingInterval = 100ms;
        options.silenceTimeout = 1s;
        options.drainTimeout = 1s;
        startServer({}, options);
    }

    // A WebSocket peer over TLS 1.3 that reads nothing unless told to.
    std::unique_ptr<RawTlsPeer> webSocketPeer()
    {
        auto peer = RawTlsPeer::connect(*server->port(), RawTlsPeer::Version::tls13, 4096);
        if (!peer)
            return nullptr;
        const QByteArray key = websocket::newKey();
        if (!peer->sendApplicationData(websocket::upgradeRequest("/", "127.0.0.1", key)))
            return nullptr;
        const bool upgraded = QTest::qWaitFor(
            [&] { return peer->readAvailable() && peer->applicationData().contains("\r\n\r\n"); }, 5000);
        return upgraded ? std::move(peer) : nullptr;
    }

    static qint64 heapInUse() { return qint64(mallinfo2().uordblks); }
};

// A peer that asks (pings, "app_ping") and never reads the answers: the host stops
// reading from it once its answers wait, so its asking pins no memory; another phone is
// answered meanwhile, and the peer is closed once its output has not drained for the
// deadline.
TEST_F(SlowPeerTest, APeerThatAsksWithoutReadingPinsNothingAndIsClosed)
{
    struct Case {
        const char* name;
        QByteArray frame;
    };
    const Case cases[] = {
        { "WebSocket pings", websocket::clientFrame(websocket::Opcode::ping, "are you there") },
        { "app_ping envelopes",
          websocket::clientFrame(websocket::Opcode::text,
                                 *MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPing,
                                                                 AppPing { 18446744073709551615ull })) },
    };
    auto live = pairedPhone();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peer = webSocketPeer();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 2; }, 5000));
        const qint64 heapBefore = heapInUse();
        QByteArray batch;
        while (batch.size() < 64 * 1024)
            batch += c.frame;
        // Until the host stops reading (the kernel then takes no more from the peer), or
        // far more than the host may hold for it.
        qint64 sent = 0;
        QDeadlineTimer deadline(20000);
        while (sent < 256 * 1024 * 1024 && !deadline.hasExpired()) {
            if (!peer->sendApplicationData(batch))
                break;
            sent += batch.size();
            QCoreApplication::processEvents();
        }
        EXPECT_LT(heapInUse() - heapBefore, 32 * 1024 * 1024) << "after " << sent << " bytes of asking";

        live->send(MessageChannel::control, ControlType::appPing, AppPing { 7 });
        const auto pong = live->awaitRecord<AppPong>(ControlType::appPong);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->seq, 7u);
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 1; }, 10000))
            << "the peer that does not read is still connected";
        EXPECT_TRUE(live->isConnected());
    }
}

// A peer that pings as fast as it can is answered as RFC 6455 allows: one pong stands for
// every ping received before it, at most one goes per short interval, and the peer is not
// read meanwhile, so its pinging costs the host next to nothing. The last pong answers the
// last ping.
TEST_F(SlowPeerTest, PingsFasterThanThePongIntervalAreAnsweredByOnePongForTheLatest)
{
    const auto peer = webSocketPeer();
    ASSERT_TRUE(peer);
    const qsizetype head = peer->applicationData().indexOf("\r\n\r\n") + 4;
    // The payloads of the pongs (unmasked server frames) among what the host sent.
    const auto pongs = [&] {
        std::vector<QByteArray> found;
        const QByteArray data = peer->applicationData().mid(head);
        for (qsizetype at = 0; at + 2 <= data.size();) {
            const auto opcode = std::uint8_t(data[at]) & 0x0f;
            const qsizetype size = std::uint8_t(data[at + 1]) & 0x7f;
            if (size >= 126 || at + 2 + size > data.size())
                break;
            if (opcode == 0xA)
                found.push_back(data.mid(at + 2, size));
            at += 2 + size;
        }
        return found;
    };
    QByteArray batch;
    constexpr int kPings = 500;
    for (int i = 0; i < kPings; ++i)
        batch += websocket::clientFrame(websocket::Opcode::ping, "ping-" + QByteArray::number(i));
    ASSERT_TRUE(peer->sendApplicationData(batch));
    const QByteArray last = "ping-" + QByteArray::number(kPings - 1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            peer->readAvailable();
            const auto answered = pongs();
            return !answered.empty() && answered.back() == last;
        },
        5000));
    EXPECT_LT(pongs().size(), 10u) << "a pong for every ping";
    EXPECT_EQ(pongs().front(), "ping-0") << "the first ping waited";
}

// The host did not run for a while (stopped, then continued): an idle phone is asked
// whether it is still there instead of being closed for a silence that was the host's.
TEST_F(SlowPeerTest, AHostThatDidNotRunAsksBeforeItCloses)
{
    auto phone = pairedPhone();
    phone->send(MessageChannel::control, ControlType::appPing, AppPing { 1 });
    ASSERT_TRUE(phone->awaitRecord<AppPong>(ControlType::appPong));
    // Nothing of the host runs for three times the silence timeout: the stimulus itself.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(QTest::qWaitFor([&] { return !phone->isConnected(); }, 1500)) << "closed for the host's silence";
    phone->send(MessageChannel::control, ControlType::appPing, AppPing { 2 });
    const auto pong = phone->awaitRecord<AppPong>(ControlType::appPong);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->seq, 2u);
}

} // namespace
} // namespace tovan::test
