#include "server/ConnectionAdmission.h"
#include "support/ServerTest.h"

#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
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
    limits.maxUnacceptedPerAddress = 2;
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
        { "the peer's own oldest goes",
          kA,
          { { 1, kA, false, 10 }, { 2, kA, false, 30 }, { 3, kB, false, 50 } },
          true,
          { 2 } },
        { "too many unaccepted: the oldest of anyone goes",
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

TEST(ConnectionAdmissionTest, LimitsFitTheDescriptorBudget)
{
    EXPECT_EQ(ConnectionLimits::forDescriptorLimit(64).maxConnections, 16);
    EXPECT_EQ(ConnectionLimits::forDescriptorLimit(1024).maxConnections, 384);
    EXPECT_EQ(ConnectionLimits::forDescriptorLimit(1u << 20).maxConnections, 1024);
    const ConnectionLimits tight = ConnectionLimits::forDescriptorLimit(64);
    EXPECT_LE(tight.maxUnaccepted, tight.maxConnections / 2);
    EXPECT_LE(tight.maxUnacceptedPerAddress, tight.maxUnaccepted);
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
    limits.maxUnacceptedPerAddress = 4;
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
