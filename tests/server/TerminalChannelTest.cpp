#include "server/WebSocketServer.h"
#include "shared/ControlMessages.h"
#include "shared/TerminalMessages.h"
#include "shared/WebSocketCodec.h"
#include "support/BlockingWebSocket.h"
#include "support/ServerTest.h"
#include "support/TcpProxy.h"
#include "support/UnpairedChurn.h"
#include "terminal/PTYManager.h"

#include <QFile>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace tovan;
using test::TestPhoneClient;

namespace {

const QString kPhone = test::ServerTest::kPairedPhone;

// Terminal sessions driven over real TLS by a paired test phone, on real shells.
class TerminalChannelTest : public test::ServerTest {
protected:
    void SetUp() override
    {
        pair(QStringLiteral("PHONE-B"));
        PhoneServices::Options serviceOptions;
        serviceOptions.onSessionCountsChanged = [this](int, int terminals) { terminalCounts.push_back(terminals); };
        startServer({}, {}, serviceOptions);
    }

    void TearDown() override
    {
        // Shells must not outlive the test.
        for (const QString& sessionId : services->ptyManager().sessionIds(kPhone))
            services->ptyManager().closeSession(sessionId);
    }

    static std::optional<TerminalCreateResponse> create(TestPhoneClient& phone, const QString& sessionId)
    {
        phone.send(MessageChannel::terminal, TerminalType::create, TerminalCreate { sessionId, std::nullopt });
        return phone.awaitRecord<TerminalCreateResponse>(TerminalType::createResponse, 10s);
    }

    static void type(TestPhoneClient& phone, const QString& sessionId, const QByteArray& text)
    {
        phone.send(MessageChannel::terminal, TerminalType::input, TerminalInputPayload { sessionId, text });
    }

    // Collects terminal output of a session until it contains `needle`.
    static bool awaitOutput(TestPhoneClient& phone, const QString& sessionId, const QByteArray& needle,
                            QByteArray* collected = nullptr, std::chrono::milliseconds deadline = 10s)
    {
        QByteArray output;
        const bool found = QTest::qWaitFor(
            [&] {
                while (auto message = phone.awaitMessage(TerminalType::output, 0ms)) {
                    const auto record = MessageEncoding::decode<TerminalOutputPayload>(message->payload);
                    if (record && record->sessionId == sessionId)
                        output += record->data;
                }
                return output.contains(needle);
            },
            int(deadline.count()));
        if (collected)
            *collected = output;
        return found;
    }

    std::vector<int> terminalCounts;
};

TEST_F(TerminalChannelTest, UnpairedConnectionReachesNoTerminal)
{
    struct Case {
        const char* name;
        std::optional<QString> clientID; // absent: no handshake at all
    };
    const Case cases[] = { { "no handshake", std::nullopt }, { "handshake not accepted", QStringLiteral("STRANGER") } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPhoneClient phone;
        ASSERT_TRUE(phone.connectTo(*server->port()));
        if (c.clientID) {
            phone.send(MessageChannel::control, ControlType::handshakeRequest,
                       HandshakeRequest { QStringLiteral("0.1.0"), c.clientID });
            ASSERT_FALSE(phone.awaitRecord<HandshakeResponse>(ControlType::handshakeResponse)->accepted);
        }
        phone.send(MessageChannel::terminal, TerminalType::create,
                   TerminalCreate { QStringLiteral("sneaky"), std::nullopt });
        phone.send(MessageChannel::control, ControlType::appPing, AppPing { 1 });
        ASSERT_TRUE(phone.awaitRecord<AppPong>(ControlType::appPong));
        EXPECT_TRUE(phone.inbox().empty());
        EXPECT_FALSE(services->ptyManager().hasSession(QStringLiteral("sneaky")));
    }
}

TEST_F(TerminalChannelTest, MessagesWaitForAHandshakeBeingDecided)
{
    TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(*server->port()));
    store->holdLookups(true);
    phone.send(MessageChannel::control, ControlType::handshakeRequest,
               HandshakeRequest { QStringLiteral("0.1.0"), kPhone });
    phone.send(MessageChannel::terminal, TerminalType::create,
               TerminalCreate { QStringLiteral("early"), std::nullopt });
    phone.send(MessageChannel::control, ControlType::appPing, AppPing { 1 });
    // Control messages are still answered meanwhile; the terminal message waits.
    ASSERT_TRUE(phone.awaitRecord<AppPong>(ControlType::appPong));
    EXPECT_FALSE(services->ptyManager().hasSession(QStringLiteral("early")));

    store->holdLookups(false);
    ASSERT_TRUE(phone.awaitRecord<TerminalCreateResponse>(TerminalType::createResponse, 10s));
    EXPECT_TRUE(services->ptyManager().hasSession(QStringLiteral("early")));
    services->ptyManager().closeSession(QStringLiteral("early"));
}

TEST_F(TerminalChannelTest, SessionListComesOncePerConnectionBeforeTheFirstAnswer)
{
    auto phone = pairedPhone();
    phone->send(MessageChannel::terminal, "terminal_no_such_type", TerminalClose { QStringLiteral("x") });
    phone->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { QStringLiteral("unknown") });
    const auto resumed = phone->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse);
    ASSERT_TRUE(resumed);
    EXPECT_FALSE(resumed->success);
    EXPECT_EQ(resumed->error, QStringLiteral("Session not found"));
    ASSERT_EQ(phone->receivedCount(), 3); // handshake response, the list, the resume answer
    EXPECT_TRUE(phone->awaitRecord<TerminalSessionsList>(TerminalType::sessionsList, 0ms));
}

TEST_F(TerminalChannelTest, ShellRunsDetachesAndResumesWithWhatItMissed)
{
    auto phone = pairedPhone();
    const auto created = create(*phone, QStringLiteral("s1"));
    ASSERT_TRUE(created && created->success) << (created && created->error ? created->error->toStdString() : "");
    EXPECT_EQ(terminalCounts.back(), 1);
    const auto duplicate = create(*phone, QStringLiteral("s1"));
    ASSERT_TRUE(duplicate);
    EXPECT_FALSE(duplicate->success);
    EXPECT_EQ(duplicate->error, QStringLiteral("Session already exists"));

    type(*phone, QStringLiteral("s1"), "echo hello-$((40+2))\n");
    ASSERT_TRUE(awaitOutput(*phone, QStringLiteral("s1"), "hello-42"));

    // Output produced while no phone is attached goes to the scrollback: the shell waits
    // for a file the test creates once the phone is gone, then prints and leaves a mark.
    QTemporaryDir markers;
    const QString go = markers.filePath(QStringLiteral("go"));
    const QString done = markers.filePath(QStringLiteral("done"));
    type(*phone, QStringLiteral("s1"),
         QStringLiteral("while [ ! -e '%1' ]; do sleep 0.02; done; echo while-away-$((6*7)); touch '%2'\n")
             .arg(go, done)
             .toUtf8());
    phone->close();
    ASSERT_TRUE(phone->waitForDisconnected());
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 5000));
    QFile(go).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(done); }, 10000));

    // A new connection of the same phone sees its session, another phone does not.
    auto other = pairedPhone(QStringLiteral("PHONE-B"));
    other->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { QStringLiteral("nope") });
    const auto otherList = other->awaitRecord<TerminalSessionsList>(TerminalType::sessionsList);
    ASSERT_TRUE(otherList);
    EXPECT_TRUE(otherList->sessionIds.empty());

    auto again = pairedPhone();
    again->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { QStringLiteral("s1") });
    const auto list = again->awaitRecord<TerminalSessionsList>(TerminalType::sessionsList);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->sessionIds, std::vector<QString> { QStringLiteral("s1") });
    const auto resumed = again->awaitMessage(TerminalType::createResponse);
    ASSERT_TRUE(resumed);
    QByteArray replay;
    ASSERT_TRUE(awaitOutput(*again, QStringLiteral("s1"), "while-away-42", &replay));
    // The answer came before the replayed output.
    EXPECT_FALSE(again->awaitMessage(TerminalType::createResponse, 0ms));

    // A second resume is shown the same screen, now repainted from the session's model.
    again->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { QStringLiteral("s1") });
    ASSERT_TRUE(again->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse)->success);
    QByteArray repaint;
    EXPECT_TRUE(awaitOutput(*again, QStringLiteral("s1"), "while-away-42", &repaint));
    const qsizetype reset = repaint.indexOf("\x1b"
                                            "c"); // the shell's next prompt may come first
    EXPECT_GE(reset, 0) << "not a repaint";
    EXPECT_GT(repaint.indexOf("while-away-42", reset), reset);

    // The shell's own exit is announced on the transport that resumed it.
    type(*again, QStringLiteral("s1"), "exit\n");
    const auto ended = again->awaitRecord<TerminalSessionEnded>(TerminalType::sessionEnded, 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->sessionId, QStringLiteral("s1"));
    EXPECT_EQ(terminalCounts.back(), 0);
}

TEST_F(TerminalChannelTest, ResizeIsSeenAndCloseSendsNoEndNotice)
{
    auto phone = pairedPhone();
    ASSERT_TRUE(create(*phone, QStringLiteral("s2"))->success);
    phone->send(MessageChannel::terminal, TerminalType::resize, TerminalResize { QStringLiteral("s2"), 120, 40 });
    type(*phone, QStringLiteral("s2"), "echo size=$(stty size)\n");
    ASSERT_TRUE(awaitOutput(*phone, QStringLiteral("s2"), "size=40 120"));

    phone->send(MessageChannel::terminal, TerminalType::close, TerminalClose { QStringLiteral("s2") });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !services->ptyManager().hasSession(QStringLiteral("s2")); }, 5000));
    EXPECT_EQ(terminalCounts.back(), 0);
    EXPECT_FALSE(phone->awaitMessage(TerminalType::sessionEnded, 500ms));
}

// A phone that types a command and closes at once (the app sent to the background) has
// still typed it: the command runs, and the next connection finds its output.
TEST_F(TerminalChannelTest, InputSentJustBeforeTheCloseStillRuns)
{
    auto phone = pairedPhone();
    ASSERT_TRUE(create(*phone, QStringLiteral("s3"))->success);
    type(*phone, QStringLiteral("s3"), "echo first-$((1+1))\n");
    ASSERT_TRUE(awaitOutput(*phone, QStringLiteral("s3"), "first-2"));
    type(*phone, QStringLiteral("s3"), "echo last-$((2+2))\n");
    phone->close();
    ASSERT_TRUE(phone->waitForDisconnected());

    auto again = pairedPhone();
    again->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { QStringLiteral("s3") });
    ASSERT_TRUE(again->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse)->success);
    EXPECT_TRUE(awaitOutput(*again, QStringLiteral("s3"), "last-4"));
}

// ---- phones on real networks ----------------------------------------------------------------

class DeadPhoneTest : public TerminalChannelTest {
protected:
    void SetUp() override
    {
        WebSocketServer::Options options;
        options.pingInterval = 100ms;
        options.silenceTimeout = silenceTimeout();
        options.drainTimeout = drainTimeout();
        WebSocketServer::Collaborators collaborators;
        startServer(collaborators, options);
    }

    virtual std::chrono::milliseconds silenceTimeout() const { return 1s; }
    virtual std::chrono::milliseconds drainTimeout() const { return 1s; }

    std::unique_ptr<TestPhoneClient> pairedPhoneThrough(quint16 port)
    {
        auto phone = std::make_unique<TestPhoneClient>();
        EXPECT_TRUE(phone->connectTo(port));
        const auto response = handshake(*phone, QStringLiteral("0.1.0"), kPhone);
        EXPECT_TRUE(response && response->accepted);
        return phone;
    }

    static qint64 readCounter(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLongLong() : 0;
    }
};

// A phone that stops reading without closing (Wi-Fi lost, app suspended), or reads only a
// trickle, must not hold a running program back: its connection is closed, the shell goes
// on into its scrollback, and a new connection resumes it.
TEST_F(DeadPhoneTest, APhoneThatStopsReadingIsClosedAndItsShellGoesOn)
{
    struct Case {
        const char* name;
        std::function<void(test::TcpProxy&)> network;
    };
    const Case cases[] = {
        { "stops reading", [](test::TcpProxy& network) { network.freeze(); } },
        { "reads a trickle", [](test::TcpProxy& network) { network.throttle(1024, 100ms); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TcpProxy network(*server->port());
        auto phone = pairedPhoneThrough(network.port());
        const QString id = QStringLiteral("busy-%1").arg(int(&c - cases));
        ASSERT_TRUE(create(*phone, id)->success);
        QTemporaryDir dir;
        const QString counter = dir.filePath(QStringLiteral("counter"));
        // Builtins only: the loop runs as fast as the terminal lets it, even on a busy machine.
        type(*phone, id,
             QByteArrayLiteral("i=0; while :; do i=$((i+1)); echo $i > ") + QFile::encodeName(counter)
                 + QByteArrayLiteral("; printf '%04000d\\n' 0; done\n"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return readCounter(counter) > 10; }, 10000));

        c.network(network);
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 30000));
        const qint64 atClose = readCounter(counter);
        EXPECT_TRUE(QTest::qWaitFor([&] { return readCounter(counter) > atClose + 100; }, 30000))
            << "the shell stopped when its phone did";

        // Another connection stops the loop and resumes: it gets the scrollback, never more.
        auto again = pairedPhone();
        type(*again, id, QByteArrayLiteral("\x03"));
        type(*again, id, QByteArrayLiteral("echo EN''D-MARK\n"));
        again->send(MessageChannel::terminal, TerminalType::resume, TerminalResume { id });
        const auto resumed = again->awaitRecord<TerminalCreateResponse>(TerminalType::createResponse);
        ASSERT_TRUE(resumed && resumed->success);
        QByteArray replayed;
        ASSERT_TRUE(awaitOutput(*again, id, QByteArrayLiteral("END-MARK"), &replayed));
        // The scrollback, and at most a few lines the loop wrote before the interrupt took hold.
        EXPECT_LE(replayed.size(), 64 * 1024 + 16 * 1024);
        EXPECT_TRUE(again->isConnected());
        EXPECT_GE(server->connectedCount(), 1);
        services->ptyManager().closeSession(id);
        again->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 5000));
    }
}

// Without a proxy between, a phone that reads its socket at 16 KiB a second keeps the
// kernel's buffers full while the host's own queue empties and fills again, and its TCP
// acknowledges a window's worth every few seconds: a deadline longer than that gap sees it
// take something all the time, but too little.
class TricklePhoneTest : public DeadPhoneTest {
protected:
    std::chrono::milliseconds drainTimeout() const override { return 12s; }
};

// Such a phone is closed all the same, and its shell goes on.
TEST_F(TricklePhoneTest, APhoneThatReadsATrickleStraightFromItsSocketIsClosed)
{
    QTemporaryDir dir;
    const QString counter = dir.filePath(QStringLiteral("counter"));
    const QString id = QStringLiteral("trickle");
    const quint16 port = *server->port();
    std::atomic<bool> accepted = false, done = false, stop = false;
    std::thread phone([&] {
        test::BlockingWebSocket socket(test::UnpairedChurn::connectLoopback(QStringLiteral("127.0.0.1"), port));
        accepted = socket.connectAsPhone(kPhone).value_or(false);
        if (!accepted)
            return;
        socket.sendText(*MessageEncoding::encodeWrapped(MessageChannel::terminal, TerminalType::create,
                                                        TerminalCreate { id, std::nullopt }));
        socket.sendText(*MessageEncoding::encodeWrapped(
            MessageChannel::terminal, TerminalType::input,
            TerminalInputPayload { id,
                                   QByteArrayLiteral("i=0; while :; do i=$((i+1)); echo $i > ")
                                       + QFile::encodeName(counter)
                                       + QByteArrayLiteral("; printf '%04000d\\n' 0; done\n") }));
        while (!stop) {
            const auto message = socket.nextMessage();
            if (!message)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(message->size() * 1000000 / (16 * 1024)));
        }
        done = true;
    });
    const auto finish = qScopeGuard([&] {
        stop = true;
        phone.join();
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return accepted || done; }, 10000));
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 1; }, 5000));
    // What the phone still finds in its socket buffer, it reads after the host let go.
    EXPECT_TRUE(QTest::qWaitFor([&] { return server->connectedCount() == 0; }, 30000))
        << "a phone reading a trickle was kept";
    const qint64 atClose = readCounter(counter);
    EXPECT_TRUE(QTest::qWaitFor([&] { return readCounter(counter) > atClose + 100; }, 30000))
        << "the shell stopped when its phone did";
}

// Behind the test proxy a ping reaches a slow phone only after the output the proxy has
// already taken in (and acknowledged to the host): seconds on a busy machine. That wait is
// the ping rule's; the drain rule keeps its one second.
class SlowPhoneTest : public DeadPhoneTest {
protected:
    std::chrono::milliseconds silenceTimeout() const override { return 10s; }
};

// A phone on a slow link is alive: it keeps its connection and loses no byte, however long
// its output waits in the host's queue.
TEST_F(SlowPhoneTest, APhoneThatReadsSlowlyLosesNothing)
{
    test::TcpProxy network(*server->port());
    auto phone = pairedPhoneThrough(network.port());
    const QString id = QStringLiteral("slow");
    ASSERT_TRUE(create(*phone, id)->success);
    network.throttle(16 * 1024, 50ms); // about 320 KB/s: seconds for the megabyte below
    type(*phone, id, QByteArrayLiteral("stty -echo; seq 1 150000; echo SEQ-DO''NE\n"));
    QByteArray output;
    ASSERT_TRUE(awaitOutput(*phone, id, QByteArrayLiteral("SEQ-DONE"), &output, 60s));
    EXPECT_TRUE(phone->isConnected());
    EXPECT_FALSE(network.hostClosed());

    const QList<QByteArray> lines = output.replace('\r', "").split('\n');
    // The shell may put terminal modes in front of "1": count from "2".
    const qsizetype first = lines.indexOf(QByteArrayLiteral("2")) - 1;
    ASSERT_GE(first, 0) << output.left(400).toStdString();
    EXPECT_TRUE(lines[first].endsWith('1'));
    for (int n = 2; n <= 150000; ++n)
        ASSERT_EQ(lines.value(first + n - 1), QByteArray::number(n)) << "line " << n;
    services->ptyManager().closeSession(id);
}

// A phone that sends its last messages and closes TCP at once, without a closing handshake:
// the host may learn it is gone (a reply fails to leave) while messages it sent are still
// to be read. Every message before the close counts.
TEST_F(TerminalChannelTest, MessagesJustBeforeAnAbruptCloseAreAllHandled)
{
    auto phone = pairedPhone();
    for (const QString& id : { QStringLiteral("a"), QStringLiteral("b") })
        ASSERT_TRUE(create(*phone, id).value_or(TerminalCreateResponse {}).success);

    QSslSocket raw;
    raw.setPeerVerifyMode(QSslSocket::VerifyNone);
    raw.connectToHostEncrypted(QStringLiteral("127.0.0.1"), *server->port());
    ASSERT_TRUE(QTest::qWaitFor([&] { return raw.isEncrypted(); }, 5000));
    const QByteArray key = websocket::newKey();
    raw.write(websocket::upgradeRequest("/", "127.0.0.1", key));
    QByteArray answer;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            answer += raw.readAll();
            return answer.contains("\r\n\r\n");
        },
        5000));
    const auto text = [](MessageChannel channel, std::string_view type, const auto& record) {
        return websocket::clientFrame(websocket::Opcode::text, *MessageEncoding::encodeWrapped(channel, type, record));
    };
    raw.write(text(MessageChannel::control, ControlType::handshakeRequest,
                   HandshakeRequest { QStringLiteral("0.1.0"), kPhone }));
    answer.clear();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            answer += raw.readAll();
            return answer.contains("handshake_response");
        },
        5000));
    // Each ping is answered, and the answer flushed, before the next message is read; the
    // phone is gone by then, so the second answer fails to leave and the host learns of the
    // close while the closes are still to be read.
    raw.write(text(MessageChannel::control, ControlType::appPing, AppPing { 1 })
              + text(MessageChannel::control, ControlType::appPing, AppPing { 2 })
              + text(MessageChannel::terminal, TerminalType::close, TerminalClose { QStringLiteral("a") })
              + text(MessageChannel::terminal, TerminalType::close, TerminalClose { QStringLiteral("b") }));
    raw.disconnectFromHost();

    EXPECT_TRUE(QTest::qWaitFor([&] { return services->ptyManager().sessionCount() == 0; }, 5000))
        << services->ptyManager().sessionCount() << " sessions left";
}

} // namespace
