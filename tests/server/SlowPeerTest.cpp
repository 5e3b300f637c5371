#include "shared/ControlMessages.h"
#include "shared/WebSocketCodec.h"
#include "support/RawTlsPeer.h"
#include "support/ServerTest.h"

#include <QTest>

#include <malloc.h>

#include <thread>

using namespace std::chrono_literals;

namespace tovan::test {
namespace {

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
