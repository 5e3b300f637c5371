#include "platform/DescriptorBudget.h"
#include "platform/LogVerbosity.h"
#include "server/ConnectionAdmission.h"
#include "server/PairingCheckQueue.h"
#include "server/PairingGuessThrottle.h"
#include "shared/AgentMessages.h"
#include "shared/GitMessages.h"
#include "shared/PortMessages.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/ServerTest.h"
#include "support/UnpairedChurn.h"

#include <QDir>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using namespace std::chrono_literals;
using namespace tovan;
using test::TestPhoneClient;

namespace {

const QHostAddress kA(QStringLiteral("192.0.2.1"));
const QHostAddress kB(QStringLiteral("192.0.2.2"));

TEST(ConnectionAdmissionTest, TheOldestUnacceptedConnectionsMakeRoom)
{
    ConnectionLimits limits;
    limits.maxConnections = 6;
    limits.maxUnaccepted = 4;
    const ConnectionAdmission admission(limits);
    using C = ConnectionAdmission::Candidate;
    struct Case {
        const char* name;
        QHostAddress peer;
        std::vector<C> live;
        bool admit;
        std::vector<std::uint64_t> evict;
    };
    const Case cases[] = {
        { "room for everyone", kA, { { 1, kA, false, 10 }, { 2, kB, true, 20 } }, true, {} },
        { "one source may hold them all while nobody needs room",
          kA,
          { { 1, kA, false, 10 }, { 2, kA, false, 30 }, { 3, kA, false, 50 } },
          true,
          {} },
        { "the peer's own oldest goes",
          kA,
          { { 1, kA, false, 10 }, { 2, kA, false, 30 }, { 3, kA, false, 50 }, { 4, kA, false, 20 } },
          true,
          { 3 } },
        { "too many unaccepted: the oldest of the source holding the most goes",
          kA,
          { { 1, kB, false, 10 },
            { 2, kB, false, 40 },
            { 3, kA, false, 20 },
            { 4, QHostAddress(QStringLiteral("192.0.2.3")), false, 30 } },
          true,
          { 2 } },
        { "accepted phones are never evicted",
          kA,
          { { 1, kB, true, 90 },
            { 2, kB, true, 80 },
            { 3, kB, true, 70 },
            { 4, kB, true, 60 },
            { 5, kA, false, 5 },
            { 6, kB, true, 50 } },
          true,
          { 5 } },
        { "full of accepted phones: refused",
          kA,
          { { 1, kB, true, 1 },
            { 2, kB, true, 2 },
            { 3, kB, true, 3 },
            { 4, kB, true, 4 },
            { 5, kB, true, 5 },
            { 6, kB, true, 6 } },
          false,
          {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = admission.admit(c.peer, c.live);
        EXPECT_EQ(decision.admit, c.admit);
        EXPECT_EQ(decision.evict, c.evict);
    }
}

// Room is made where the unaccepted connections pile up, so that a flood from one place
// costs that place its own connections and a phone's handshake on its way keeps its spot.
TEST(ConnectionAdmissionTest, TheBusiestPrefixMakesRoom)
{
    ConnectionLimits limits;
    limits.maxConnections = 100;
    limits.maxUnaccepted = 4;
    const QHostAddress kC(QStringLiteral("192.0.2.3"));
    const QHostAddress kD(QStringLiteral("192.0.2.4"));
    const QHostAddress kV6a(QStringLiteral("2001:db8:0:1::a"));
    const QHostAddress kV6b(QStringLiteral("2001:db8:0:1:ffff::b"));
    const QHostAddress kV6other(QStringLiteral("2001:db8:0:2::a"));
    const QHostAddress kMappedA(QStringLiteral("::ffff:192.0.2.1"));
    using C = ConnectionAdmission::Candidate;
    struct Case {
        const char* name;
        QHostAddress peer;
        std::vector<C> live;
        std::vector<std::uint64_t> evict;
    };
    const Case cases[] = {
        { "a phone holding one, older than all, stays while another prefix holds three",
          kD,
          { { 1, kC, false, 90 }, { 2, kB, false, 10 }, { 3, kB, false, 20 }, { 4, kB, false, 30 } },
          { 4 } },
        { "a prefix holding two gives way to none holding one",
          kD,
          { { 1, kC, false, 90 }, { 2, kA, false, 80 }, { 3, kB, false, 10 }, { 4, kB, false, 20 } },
          { 4 } },
        { "an IPv6 /64 is one prefix",
          kV6a,
          { { 1, kV6b, false, 10 }, { 2, kV6a, false, 30 }, { 3, kV6other, false, 90 }, { 4, kV6b, false, 20 } },
          { 2 } },
        { "a mapped IPv4 address is that address",
          kMappedA,
          { { 1, kA, false, 10 }, { 2, kA, false, 30 }, { 3, kA, false, 20 }, { 4, kB, false, 90 } },
          { 2 } },
        { "within a prefix, one told it is not paired goes before an older one",
          kD,
          { { 1, kB, false, 90 }, { 2, kB, false, 10, true }, { 3, kC, false, 5 }, { 4, kA, false, 5 } },
          { 2 } },
        { "the newcomer's own prefix gives way when it holds the most",
          kB,
          { { 1, kB, false, 10 }, { 2, kB, false, 20 }, { 3, kC, false, 90 }, { 4, kA, false, 5 } },
          { 2 } },
        // A phone steps through TLS, the upgrade and its handshake within round trips; a
        // flooder's connection stops somewhere on the way.
        { "within a prefix, the one stalled longest goes before an older one still stepping",
          kD,
          { { 1, kB, false, 90, false, 2 }, { 2, kB, false, 40, false, 30 }, { 3, kC, false, 5 }, { 4, kA, false, 5 } },
          { 2 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ConnectionAdmission admission(limits);
        const auto decision = admission.admit(c.peer, c.live);
        EXPECT_TRUE(decision.admit);
        EXPECT_EQ(decision.evict, c.evict);
    }
}

// Where every prefix holds as many, the history of each decides.
TEST(ConnectionAdmissionTest, AmongEqualPrefixesHistoryDecides)
{
    ConnectionLimits limits;
    limits.maxUnaccepted = 2;
    const QHostAddress kC(QStringLiteral("192.0.2.3"));
    const auto now = ConnectionAdmission::Clock::now();
    using C = ConnectionAdmission::Candidate;
    // kA's connection is the oldest; without history it would go.
    const std::vector<C> live { { 1, kA, false, 90 }, { 2, kB, false, 10 } };
    {
        SCOPED_TRACE("no history: the oldest goes");
        const ConnectionAdmission admission(limits);
        EXPECT_EQ(admission.admit(kC, live, now).evict, std::vector<std::uint64_t> { 1 });
    }
    {
        SCOPED_TRACE("a phone was accepted from kA lately");
        ConnectionAdmission admission(limits);
        admission.noteAccepted(kA, now - 5min);
        EXPECT_EQ(admission.admit(kC, live, now).evict, std::vector<std::uint64_t> { 2 });
        // Long ago does not count.
        EXPECT_EQ(admission.admit(kC, live, now + ConnectionAdmission::kAcceptedMemory).evict,
                  std::vector<std::uint64_t> { 1 });
    }
    {
        SCOPED_TRACE("kB opened connections fast");
        ConnectionAdmission admission(limits);
        for (int i = 0; i < 10; ++i)
            admission.noteOpening(kB, now);
        EXPECT_EQ(admission.admit(kC, live, now).evict, std::vector<std::uint64_t> { 2 });
        // A minute later its openings say nothing any more.
        EXPECT_EQ(admission.admit(kC, live, now + 1min).evict, std::vector<std::uint64_t> { 1 });
    }
}

// However fast one source opens connections, a newcomer is let in while a connection that
// is not accepted can make room: its neighbours, even on its own address, may be phones.
// What the flood costs is its own connections.
TEST(ConnectionAdmissionTest, AFastOpenerIsNeverRefusedButPaysWithItsOwn)
{
    ConnectionLimits limits;
    limits.maxConnections = 80;
    limits.maxUnaccepted = 64;
    ConnectionAdmission admission(limits);
    const auto now = ConnectionAdmission::Clock::now();
    for (int i = 0; i < 10000; ++i)
        admission.noteOpening(kA, now);
    using C = ConnectionAdmission::Candidate;
    std::vector<C> live;
    // Ten phones accepted, one of them on kA; the flood holds every unaccepted place, and
    // a phone's handshake from kA is on its way (it stepped 1 ms ago).
    for (std::uint64_t id = 1; id <= 10; ++id)
        live.push_back({ id, id == 1 ? kA : kB, true, 1000 });
    for (std::uint64_t id = 11; id < 11 + 63; ++id)
        live.push_back({ id, kA, false, qint64(id), false, qint64(id) });
    live.push_back({ 99, kA, false, 500, false, 1 });
    for (const QHostAddress& newcomer : { kA, kB }) {
        SCOPED_TRACE(newcomer.toString().toStdString());
        const auto decision = admission.admit(newcomer, live, now);
        EXPECT_TRUE(decision.admit);
        ASSERT_EQ(decision.evict.size(), 1u);
        EXPECT_EQ(decision.evict[0], 73u) << "not the flood's most stalled connection";
    }
    // Only a host full of accepted phones refuses.
    std::vector<C> phones;
    for (std::uint64_t id = 1; id <= 80; ++id)
        phones.push_back({ id, kB, true, 1000 });
    EXPECT_FALSE(admission.admit(kA, phones, now).admit);
}

// On the host's own links every device of a home network shares one /64, and every
// link-local peer fe80::/64: there a source is one address, so a flooding neighbour uses up
// only its own openings. Beyond them an IPv6 source is still its /64.
TEST(SourceClassifierTest, DevicesOnTheHostsOwnLinksCountOnTheirOwn)
{
    const SourceClassifier sources({ { QHostAddress(QStringLiteral("2001:db8:1:2::")), 64 } });
    struct Case {
        const char* name;
        const char* flooder;
        const char* phone;
        bool apart;
    };
    const Case cases[] = {
        { "the host's own /64", "2001:db8:1:2::66", "2001:db8:1:2::a", true },
        { "link-local", "fe80::66", "fe80::a", true },
        { "one IPv4 subnet", "192.168.1.66", "192.168.1.10", true },
        { "a /64 beyond the host's links", "2001:db8:9:9::66", "2001:db8:9:9::a", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QHostAddress flooder { QString::fromLatin1(c.flooder) }, phone { QString::fromLatin1(c.phone) };
        EXPECT_EQ(sources.sourceOf(flooder) != sources.sourceOf(phone), c.apart);
        // The flooder holds every unaccepted place but one, the phone's, which waits longest
        // since its last step (for a person, say); the flooder opens one more.
        ConnectionLimits limits;
        limits.maxUnaccepted = 64;
        const ConnectionAdmission admission(limits, &sources);
        std::vector<ConnectionAdmission::Candidate> live;
        for (std::uint64_t id = 1; id <= 63; ++id)
            live.push_back({ id, flooder, false, 100, false, 10 });
        live.push_back({ 64, phone, false, 100, false, 5000 });
        const auto decision = admission.admit(flooder, live);
        ASSERT_EQ(decision.evict.size(), 1u);
        EXPECT_EQ(decision.evict[0] == 64, !c.apart) << "the phone paid for the flooder";
    }
}

TEST(PairingGuessThrottleTest, WrongCodesDoubleTheWaitOfTheirPrefixUpToTheBound)
{
    PairingGuessThrottle throttle({ 1000ms, 4000ms, 2 });
    const auto t0 = PairingGuessThrottle::Clock::now();
    const auto waitAt = [&](const QHostAddress& peer, std::chrono::milliseconds at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(throttle.waitFor(peer, t0 + at));
    };
    EXPECT_EQ(waitAt(kA, 0ms), 0ms);
    struct Step {
        std::chrono::milliseconds wrongAt;
        std::chrono::milliseconds wait;
    };
    for (const Step step :
         { Step { 0ms, 1000ms }, Step { 1000ms, 2000ms }, Step { 3000ms, 4000ms }, Step { 7000ms, 4000ms } }) {
        throttle.noteWrong(kA, t0 + step.wrongAt);
        EXPECT_EQ(waitAt(kA, step.wrongAt), step.wait) << step.wrongAt.count();
    }
    EXPECT_EQ(waitAt(kA, 8000ms), 3000ms);
    EXPECT_EQ(waitAt(kA, 11000ms), 0ms);
    EXPECT_EQ(waitAt(kB, 7000ms), 0ms) << "another address is not slowed down";

    const QHostAddress v6a(QStringLiteral("2001:db8:0:7::1")), v6b(QStringLiteral("2001:db8:0:7::2"));
    throttle.noteWrong(v6a, t0);
    EXPECT_EQ(waitAt(v6b, 0ms), 1000ms) << "one /64 is one place";

    // A right code forgets the wrong ones: the next wrong one waits the first delay.
    throttle.noteRight(kA);
    EXPECT_EQ(waitAt(kA, 7000ms), 0ms);
    throttle.noteWrong(kA, t0 + 7000ms);
    EXPECT_EQ(waitAt(kA, 7000ms), 1000ms);
}

// Checks are served in turns across sources at a bounded rate: a source that just arrived
// is checked within one round however many checks the others keep waiting, and one source
// can keep only so many waiting.
TEST(PairingCheckQueueTest, EverySourceGetsItsTurnAtTheRate)
{
    PairingCheckQueue queue({ .checksPerSecond = 50, .maxWaitingPerSource = 3 });
    std::vector<int> served;
    const auto now = PairingCheckQueue::Clock::now();
    std::vector<NetworkPrefix> guessers;
    for (int i = 0; i < 8; ++i)
        guessers.push_back(NetworkPrefix::of(QHostAddress(QStringLiteral("10.0.0.%1").arg(i + 1))));
    // The first check runs at once; the rest wait for their turns.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(queue.submit(guessers[i], now, [&served, i] {
                served.push_back(i);
                return true;
            }));
    EXPECT_FALSE(queue.submit(guessers[1], now, [] { return true; })) << "a fourth check of one source waits";
    EXPECT_EQ(served.size(), 1u);
    const NetworkPrefix person = NetworkPrefix::of(QHostAddress(QStringLiteral("10.0.0.99")));
    ASSERT_TRUE(queue.submit(person, now, [&served] {
        served.push_back(99);
        return true;
    }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return served.size() == 3 * 8 + 1; }, 5000));
    const auto personAt = std::find(served.begin(), served.end(), 99) - served.begin();
    EXPECT_LE(personAt, 1 + 8) << "the person waited more than one round";
    // Each guesser's checks were spread over the rounds, not served back to back.
    EXPECT_NE(served[1], served[2]);
}

TEST(ConnectionAdmissionTest, LimitsFitTheDescriptorBudget)
{
    EXPECT_EQ(ConnectionLimits::forDescriptorLimit(64).maxConnections, 16);
    EXPECT_EQ(ConnectionLimits::forDescriptorLimit(1024).maxConnections, 384);
    EXPECT_EQ(ConnectionLimits::forDescriptorLimit(1u << 20).maxConnections, 1024);
    const ConnectionLimits tight = ConnectionLimits::forDescriptorLimit(64);
    EXPECT_LE(tight.maxUnaccepted, tight.maxConnections / 2);
}

// An unpaired peer against the real server.
class ConnectionLimitsTest : public test::ServerTest {
protected:
    void SetUp() override { }

    void start(ConnectionLimits limits)
    {
        WebSocketServer::Options options;
        options.limits = limits;
        options.maxIncomingMessageSize = 64 * 1024;
        startServer({}, options);
    }

    static bool pingAnswered(TestPhoneClient& phone)
    {
        phone.send(MessageChannel::control, ControlType::appPing, AppPing { 7 });
        return phone.awaitRecord<AppPong>(ControlType::appPong, 5s).has_value();
    }

    static QByteArray pingOfSize(qsizetype size)
    {
        // A ping with padding the host ignores, as large as asked.
        QByteArray envelope
            = *MessageEncoding::encodeWrapped(MessageChannel::control, ControlType::appPing, AppPing { 1 });
        envelope.insert(1, "\"pad\":\"" + QByteArray(size - envelope.size() - 9, 'x') + "\",");
        return envelope;
    }
};

// Large messages are read off the main thread; they still keep their place among the
// small ones of the same phone.
TEST_F(ConnectionLimitsTest, LargeMessagesKeepTheirPlaceInArrivalOrder)
{
    startServer();
    auto phone = pairedPhone();
    const QByteArray padding(400 * 1024, 'x');
    for (std::uint64_t seq = 1; seq <= 9; ++seq) {
        if (seq % 3 == 0)
            phone->sendText(MessageEncoding::detail::wrap(MessageChannel::control, ControlType::appPing,
                                                          R"({"seq":)" + QByteArray::number(seq) + R"(,"padding":")"
                                                              + padding + R"("})"));
        else
            phone->send(MessageChannel::control, ControlType::appPing, AppPing { seq });
    }
    for (std::uint64_t seq = 1; seq <= 9; ++seq) {
        const auto pong = phone->awaitRecord<AppPong>(ControlType::appPong);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->seq, seq);
    }
}

// A phone closed for what it sent learns why from the close frame's code.
TEST_F(ConnectionLimitsTest, BadInputClosesWithAFittingCode)
{
    start(ConnectionLimits {});
    struct Case {
        const char* name;
        std::vector<QByteArray> messages;
        QWebSocketProtocol::CloseCode code;
    };
    const Case cases[] = {
        { "larger than the limit", { pingOfSize(64 * 1024 + 1) }, QWebSocketProtocol::CloseCodeTooMuchData },
        { "three messages that are no envelope",
          { "not json", "{}", R"({"channel":"nowhere"})" },
          QWebSocketProtocol::CloseCodeWrongDatatype },
        { "an empty message", { QByteArray() }, QWebSocketProtocol::CloseCodeNormal },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto phone = pairedPhone();
        for (const QByteArray& message : c.messages)
            phone->sendText(message);
        ASSERT_TRUE(phone->waitForDisconnected());
        EXPECT_EQ(phone->socket().closeCode(), c.code);
        EXPECT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 5000));
    }
}

TEST_F(ConnectionLimitsTest, BeforeAcceptanceOnlySmallMessagesAreTaken)
{
    ConnectionLimits limits;
    start(limits);
    const qsizetype cap = qsizetype(limits.maxUnacceptedMessageSize);
    struct Case {
        const char* name;
        bool accepted;
        qsizetype size;
        bool kept;
    };
    const Case cases[] = {
        { "unaccepted, at the cap", false, cap, true },
        { "unaccepted, one byte over", false, cap + 1, false },
        { "accepted, four times the cap", true, 4 * cap, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto phone = c.accepted ? pairedPhone() : connectPhone();
        phone->sendText(pingOfSize(c.size));
        if (c.kept) {
            EXPECT_TRUE(phone->awaitRecord<AppPong>(ControlType::appPong, 5s));
            EXPECT_TRUE(phone->isConnected());
        } else {
            EXPECT_TRUE(phone->waitForDisconnected());
        }
    }
}

TEST_F(ConnectionLimitsTest, UnacceptedConnectionsLiveLongerOnlyWhileACodeIsOnDisplay)
{
    ConnectionLimits limits;
    limits.unacceptedLifetime = 400ms;
    limits.unacceptedLifetimeWhilePairing = 1500ms;
    start(limits);
    auto accepted = pairedPhone();

    auto stranger = connectPhone();
    EXPECT_TRUE(stranger->waitForDisconnected(5s));

    handler.offeringCode = true;
    auto typing = connectPhone();
    EXPECT_FALSE(typing->waitForDisconnected(1000ms)) << "closed while a person may be typing the code";
    EXPECT_TRUE(typing->waitForDisconnected(5s));
    EXPECT_TRUE(accepted->isConnected());
    EXPECT_TRUE(pingAnswered(*accepted));
}

TEST_F(ConnectionLimitsTest, AFloodOfUnacceptedConnectionsKeepsNoPhoneOut)
{
    ConnectionLimits limits;
    limits.maxConnections = 8;
    limits.maxUnaccepted = 4;
    start(limits);
    auto accepted = pairedPhone();

    std::vector<std::unique_ptr<TestPhoneClient>> flood;
    for (int i = 0; i < 6; ++i)
        flood.push_back(connectPhone());
    // The oldest two made room for the last two.
    EXPECT_TRUE(flood[0]->waitForDisconnected());
    EXPECT_TRUE(flood[1]->waitForDisconnected());
    EXPECT_TRUE(flood[5]->isConnected());
    EXPECT_TRUE(pingAnswered(*flood[5]));

    auto fresh = pairedPhone();
    EXPECT_TRUE(pingAnswered(*fresh));
    EXPECT_TRUE(pingAnswered(*accepted));
    EXPECT_LE(server->connectedCount(), limits.maxConnections);
}

// Strangers on the local network open WebSockets as fast as they can and send made-up
// handshakes, from one address and from many, while a paired phone from another address
// reconnects all the time, taking its time before each handshake: the phone gets in every
// time, and a new phone can pair meanwhile.
TEST_F(ConnectionLimitsTest, ChurningStrangersKeepNoReconnectingPhoneOut)
{
    start(ConnectionLimits {});
    struct Case {
        const char* name;
        std::vector<QString> sources;
    };
    const Case cases[] = {
        { "from one address", { QStringLiteral("127.0.0.2") } },
        { "from many addresses", test::UnpairedChurn::loopbackSources(1, 200) },
    };
    std::mt19937 random(25);
    int newcomer = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::UnpairedChurn churn(*server->port(), c.sources);
        ASSERT_TRUE(QTest::qWaitFor([&] { return churn.opened() + churn.refused() >= 100; }, 20000));
        for (int i = 0; i < 10; ++i) {
            auto phone = connectPhone();
            // What a phone on Wi-Fi takes between its upgrade and its handshake.
            QTest::qWait(std::uniform_int_distribution(50, 300)(random));
            const auto response = handshake(*phone, QStringLiteral("0.1.0"), kPairedPhone);
            ASSERT_TRUE(response && response->accepted) << "reconnect " << i;
            EXPECT_TRUE(pingAnswered(*phone));
            phone->close();
            QTest::qWait(100);
        }

        handler.offeringCode = true;
        const QString deviceID = QStringLiteral("NEW-PHONE-%1").arg(++newcomer);
        auto pairing = connectPhone();
        const auto response = handshake(*pairing, QStringLiteral("0.1.0"), deviceID);
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->accepted);
        pairing->send(MessageChannel::control, ControlType::pairingRequest, PairingRequest { kPairingCode, deviceID });
        const auto paired = pairing->awaitRecord<PairingResponse>(ControlType::pairingResponse);
        ASSERT_TRUE(paired && paired->success);
        pairing->send(MessageChannel::control, ControlType::pairingCertificateExchange,
                      PairingCertificateExchange { QByteArrayLiteral("phone certificate") });
        EXPECT_TRUE(pairing->awaitRecord<PairingComplete>(ControlType::pairingComplete));
        EXPECT_TRUE(store->certificates().contains(deviceID));
        handler.offeringCode = false;
        EXPECT_GT(churn.opened(), 0);
    }
}

// Strangers come and go by the thousand: by default, each costs the log at most one line.
TEST_F(ConnectionLimitsTest, AStrangerThatComesAndGoesCostsAtMostOneLogLine)
{
    start(ConnectionLimits {});
    applyLogVerbosity(false);
    {
        test::LogCapture logs;
        auto stranger = connectPhone();
        const auto response = handshake(*stranger, QStringLiteral("0.1.0"), QStringLiteral("STRANGER"));
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->accepted);
        stranger->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 5000));
        QStringList hostLines = logs.lines();
        hostLines.removeIf([](const QString& line) { return line.startsWith(u"qt."); });
        EXPECT_LE(hostLines.size(), 1) << hostLines.join(u'\n').toStdString();
    }
    QLoggingCategory::setFilterRules(QString());
}

// A paired phone opens TCP streams until the host says no more; the host keeps its reserve,
// so a new phone still connects and is answered.
TEST_F(ConnectionLimitsTest, StreamsUpToTheDescriptorBudgetLeaveRoomForANewPhone)
{
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlimit tight { rlim_t(DescriptorBudget::openDescriptors() + 120), saved.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto restore = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &saved); });
    PhoneServices::Options options;
    options.descriptors = DescriptorBudget::forProcess(40);
    startServer({}, {}, options);
    test::LocalTcpServer local;
    auto phone = pairedPhone();

    std::optional<PortTcpClose> refused;
    for (int i = 0; i < 200 && !refused; ++i) {
        const QString id = QStringLiteral("tcp-%1").arg(i);
        phone->send(MessageChannel::port, PortType::tcpConnect, PortTcpConnect { id, local.port() });
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (local.clientCount() > std::size_t(i))
                    return true;
                for (const auto& message : phone->inbox())
                    if (message.type == QLatin1String(PortType::tcpClose.data(), qsizetype(PortType::tcpClose.size())))
                        if (auto close = MessageEncoding::decode<PortTcpClose>(message.payload))
                            refused = *close;
                return refused.has_value();
            },
            5000));
    }
    ASSERT_TRUE(refused) << "no stream was refused";
    EXPECT_GT(local.clientCount(), 10u);
    ASSERT_TRUE(refused->error);
    EXPECT_TRUE(refused->error->startsWith(QStringLiteral("Too many open files on the host")))
        << refused->error->toStdString();

    auto fresh = pairedPhone();
    EXPECT_TRUE(pingAnswered(*fresh));
    EXPECT_TRUE(pingAnswered(*phone));
}

// Git and agent runs ask the same budget as terminals and streams: with only the reserve
// left, each is refused in its own reply and the phone stays connected.
TEST_F(ConnectionLimitsTest, GitAndAgentRunsAreRefusedWhenOnlyTheReserveIsLeft)
{
    PhoneServices::Options options;
    options.descriptors = std::make_shared<const DescriptorBudget>(0, 0);
    startServer({}, {}, options);
    auto phone = pairedPhone();
    const auto refusedForDescriptors
        = [](const QString& text) { return text.contains(QStringLiteral("Too many open files on the host")); };

    phone->send(MessageChannel::git, GitType::status, GitStatusRequest { QDir::tempPath() });
    const auto status = phone->awaitRecord<GitStatusResponse>(GitType::statusResponse);
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->error);
    EXPECT_TRUE(refusedForDescriptors(*status->error)) << status->error->toStdString();

    AgentStartRequest start;
    start.sessionId = QStringLiteral("agent-1");
    start.prompt = QStringLiteral("hello");
    phone->send(MessageChannel::agent, AgentType::start, start);
    const auto event = phone->awaitRecord<AgentEvent>(AgentType::event);
    ASSERT_TRUE(event);
    const auto* error = std::get_if<ErrorPayload>(&event->event.value);
    ASSERT_TRUE(error);
    EXPECT_TRUE(refusedForDescriptors(error->message)) << error->message.toStdString();
    EXPECT_TRUE(pingAnswered(*phone));
}

// Connections that never start TLS must not fill a queue that keeps phones out.
TEST_F(ConnectionLimitsTest, ConnectionsThatNeverStartTlsKeepNoPhoneOut)
{
    ConnectionLimits limits;
    limits.tlsHandshakeTimeout = 2s;
    start(limits);
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 40; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, *server->port());
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(silent.begin(), silent.end(),
                               [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
        },
        5000));
    auto phone = pairedPhone();
    EXPECT_TRUE(pingAnswered(*phone));
}

} // namespace
