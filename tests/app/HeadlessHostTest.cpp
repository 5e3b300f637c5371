/*
 * Starts the built server program as a child process and checks it from outside: by its output,
 * exit codes, signals, files and the answers a phone client gets. HeadlessHost runs one copy and
 * gathers its output; Command::run does the same for a command that ends by itself, and
 * pairWithCode plays the phone's side of a pairing. HOME is what ties copies together: a command
 * finds the running host because it is given the same home. Tests wait for the listening line
 * before they connect. The desktop tests use the same wrapper offscreen.
 */
#include "pairing/TrustStore.h"
#include "platform/Settings.h"
#include "shared/ControlMessages.h"
#include "support/FakeRelay.h"
#include "support/TestPhoneClient.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace tovan;
using namespace std::chrono_literals;

namespace {

// The real program, started the way a user starts it, in its own empty home or in the
// home of another run (to talk to that one).
class HeadlessHost {
public:
    // The caller's variables lie over the inherited ones, and HOME and the two XDG folders are
    // settled last, so neither can lead the program to other configuration or data folders. With
    // an empty home the run uses its own temporary one. The call returns without waiting for the
    // program; a test has to wait for output or exit.
    explicit HeadlessHost(const QStringList& arguments, const QString& home = QString(),
                          const std::map<QString, QString>& environment = {}, std::function<void()> inChild = {})
    {
        // Runs in the child between fork and exec, so limits set there hit the program and not the
        // test process. It must be given before start().
        if (inChild)
            m_process.setChildProcessModifier(inChild);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : environment)
            env.insert(name, value);
        env.insert(QStringLiteral("HOME"), home.isEmpty() ? m_home.path() : home);
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(TOVAN_SERVER_BINARY), arguments);
    }
    // A failed ASSERT leaves a test early with its programs still running. They are killed here,
    // and the wait lets the child end before its home is removed.
    ~HeadlessHost()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }
    // Always the run's own temporary folder, even if another home was passed in; a test that
    // shares a home has to keep that path itself.
    QString home() const { return m_home.path(); }
    bool waitForOutput(const QString& text)
    {
        return QTest::qWaitFor([&] { return allOutput().contains(text); }, 15000);
    }
    // Reading drains the process's buffers, so the text is added to m_output and each call returns
    // everything so far. Errors come before normal output within one read, so the order between
    // the two streams is not kept.
    QString allOutput()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardError() + m_process.readAllStandardOutput());
        return m_output;
    }
    // The port from the "listening on port N" line, once the host says it.
    quint16 waitForListeningPort()
    {
        // A line ending in "port 40123" returns 40123. The match is assigned inside the wait and
        // read after it; if the line does not come in 15 seconds the result is 0, which callers
        // take as failure.
        static const QRegularExpression listening(QStringLiteral("TovanServer listening on port (\\d+)"));
        QRegularExpressionMatch match;
        if (!QTest::qWaitFor([&] { return (match = listening.match(allOutput())).hasMatch(); }, 15000))
            return 0;
        return quint16(match.captured(1).toUInt());
    }
    // Polls with the event loop running, which is what delivers the end of the process; a hung
    // program gives false after 15 seconds.
    bool waitForExit()
    {
        return QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 15000);
    }

private:
    // Declared before m_process, so it is destroyed after it.
    QTemporaryDir m_home;
    QProcess m_process;
    QString m_output;
};

TEST(HeadlessHostTest, ListensAnswersPingAndStopsCleanlyOnSignals)
{
    for (int signalNumber : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signalNumber);
        // Port 0 lets the system pick a free port, so runs side by side do not collide.
        HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") });
        const quint16 port = host.waitForListeningPort();
        ASSERT_NE(port, 0) << host.allOutput().toStdString();

        test::TestPhoneClient phone;
        ASSERT_TRUE(phone.connectTo(port));
        phone.send(MessageChannel::control, ControlType::appPing, AppPing { 42 });
        const auto pong = phone.awaitRecord<AppPong>(ControlType::appPong);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->seq, 42u);

        ::kill(pid_t(host.process().processId()), signalNumber);
        ASSERT_TRUE(host.waitForExit());
        // A signal the program did not catch would show as CrashExit, so this and status 0 prove
        // an orderly shutdown.
        EXPECT_EQ(host.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(host.process().exitCode(), 0);
        EXPECT_TRUE(phone.waitForDisconnected());
    }
}

TEST(HeadlessHostTest, CommandLineInformationAndErrors)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        const char* expectedOutput;
    };
    // 70000 is above 65535, the highest port, and ends with status 2; an option the parser does
    // not know ends with 1. Information requests end with 0.
    const Case cases[] = {
        { { QStringLiteral("--version") }, 0, "tovan-server 0.1.0" },
        { { QStringLiteral("--help") }, 0, "--headless" },
        { { QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("70000") }, 2, "invalid port" },
        { { QStringLiteral("--no-such-option") }, 1, "Unknown option" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(u' ').toStdString());
        HeadlessHost host(c.arguments);
        ASSERT_TRUE(host.waitForExit());
        EXPECT_EQ(host.process().exitCode(), c.exitCode);
        EXPECT_TRUE(host.allOutput().contains(QString::fromUtf8(c.expectedOutput))) << host.allOutput().toStdString();
    }
}

TEST(HeadlessHostTest, PortInUseIsReportedWithFailureStatus)
{
    HeadlessHost first({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") });
    const quint16 port = first.waitForListeningPort();
    ASSERT_NE(port, 0);
    // This copy has a home of its own, so it is not refused as a second instance; the taken port
    // is what stops it.
    HeadlessHost second({ QStringLiteral("--headless"), QStringLiteral("--port"), QString::number(port) });
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process().exitCode(), 1);
    EXPECT_TRUE(second.allOutput().contains(QStringLiteral("Could not start the server")))
        << second.allOutput().toStdString();
}

// The commands a user runs next to the host: the same program, talking to it.
struct Command {
    // Runs a command to its end and returns what it printed on both streams. EXPECT is used since
    // ASSERT cannot leave a function that returns a value; exitCode is filled in when given.
    static QString run(const QString& home, const QStringList& arguments, int* exitCode = nullptr)
    {
        HeadlessHost command(arguments, home);
        EXPECT_TRUE(command.waitForExit());
        if (exitCode)
            *exitCode = command.process().exitCode();
        return command.allOutput();
    }
};

// Returns true after the whole exchange, false when the host refuses the code, and nullopt when an
// answer fails to come. A right code is only the first half: the certificate follows, and success
// counts once the host reports completion. After a refusal no certificate is sent, and the phone
// can ask again.
std::optional<bool> pairWithCode(test::TestPhoneClient& phone, const QString& code)
{
    phone.send(MessageChannel::control, ControlType::pairingRequest,
               PairingRequest { code, QStringLiteral("PHONE-CLI-1") });
    const auto response = phone.awaitRecord<PairingResponse>(ControlType::pairingResponse);
    if (!response)
        return std::nullopt;
    if (response->success) {
        phone.send(MessageChannel::control, ControlType::pairingCertificateExchange,
                   PairingCertificateExchange { "phone-cert" });
        if (!phone.awaitRecord<PairingComplete>(ControlType::pairingComplete))
            return std::nullopt;
    }
    return response->success;
}

TEST(HeadlessHostTest, SecondInstanceForTheSameUserRefusesToStart)
{
    HeadlessHost first({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") });
    ASSERT_NE(first.waitForListeningPort(), 0);
    // The home is the first host's but the port is free to choose, so the refusal comes from the
    // shared home and not from a port in use.
    HeadlessHost second({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") }, first.home());
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process().exitCode(), 1);
    const QString output = second.allOutput();
    EXPECT_TRUE(output.contains(QStringLiteral("Tovan is already running"))) << output.toStdString();
    // The refusal has to come before the program announces its start.
    EXPECT_FALSE(output.contains(QStringLiteral("Starting TovanServer"))) << output.toStdString();
}

TEST(HeadlessHostTest, TheSameCertificateIsPresentedAfterEveryRestart)
{
    QTemporaryDir home;
    QByteArray first;
    for (int launch = 0; launch < 3; ++launch) {
        SCOPED_TRACE(launch);
        HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") }, home.path());
        const quint16 port = host.waitForListeningPort();
        ASSERT_NE(port, 0) << host.allOutput().toStdString();
        test::TestPhoneClient phone;
        ASSERT_TRUE(phone.connectTo(port));
        // Read from the TLS session, so this is what a phone sees and not what the store holds.
        const QByteArray certificate = phone.socket().sslConfiguration().peerCertificate().toDer();
        ASSERT_FALSE(certificate.isEmpty());
        if (launch == 0)
            first = certificate;
        // The first launch compares the certificate with itself; launches 1 and 2 are the real
        // checks.
        EXPECT_EQ(certificate, first);
        ::kill(pid_t(host.process().processId()), SIGTERM);
        // The old host must be gone before the next one starts, or that one is refused as a second
        // instance.
        ASSERT_TRUE(host.waitForExit());
    }
    // The database is the one file left after the last stop, with no second file beside it.
    EXPECT_EQ(QDir(home.filePath(QStringLiteral(".local/share/tovan"))).entryList(QDir::Files),
              QStringList { QStringLiteral("trust.sqlite3") });
}

// A store the host cannot use stops it with one line that names the file, and the file
// is left for the user: a fresh identity over it would unpair every phone silently.
TEST(HeadlessHostTest, UnusableTrustStoreStopsTheHostAndIsLeftAlone)
{
    struct Case {
        const char* name;
        QByteArray content; // written as the store file; empty: a file where the folder goes
        const char* reason;
    };
    const Case cases[] = {
        { "not a database", QByteArray(8192, 'x'), "is not a readable database" },
        { "a file where the data folder goes", QByteArray(), "is not a folder" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        const QString folder = home.filePath(QStringLiteral(".local/share/tovan"));
        // Empty content puts a file at ".local/share/tovan" itself, where a folder is needed;
        // otherwise the folder exists and its trust.sqlite3 is filled with 8192 bytes of x.
        const QString blocked = c.content.isEmpty() ? folder : folder + QStringLiteral("/trust.sqlite3");
        QDir().mkpath(QFileInfo(blocked).absolutePath());
        QFile::setPermissions(QFileInfo(blocked).absolutePath(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile file(blocked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(c.content);
        file.close();

        HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") }, home.path());
        ASSERT_TRUE(host.waitForExit());
        EXPECT_EQ(host.process().exitCode(), 1);
        const QString output = host.allOutput().trimmed();
        EXPECT_TRUE(output.contains(QLatin1String(c.reason))) << output.toStdString();
        EXPECT_TRUE(output.contains(folder)) << output.toStdString();
        // The output was trimmed, so no newline in it means one line.
        EXPECT_EQ(output.count(u'\n'), 0) << output.toStdString();
        EXPECT_FALSE(output.contains(QStringLiteral("Generating"))) << output.toStdString();
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), c.content);
    }
}

TEST(HeadlessHostTest, PairStatusDevicesAndUnpairAgainstTheRunningHost)
{
    HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") });
    const quint16 port = host.waitForListeningPort();
    ASSERT_NE(port, 0);

    HeadlessHost pair({ QStringLiteral("pair") }, host.home());
    // The test relies on the code being printed before this line.
    ASSERT_TRUE(pair.waitForOutput(QStringLiteral("Waiting for a phone"))) << pair.allOutput().toStdString();
    static const QRegularExpression codeLine(QStringLiteral("Pairing code: (\\d{6})"));
    // Without a match captured(1) is empty, and the size check below stops the test.
    const QString code = codeLine.match(pair.allOutput()).captured(1);
    ASSERT_EQ(code.size(), 6) << pair.allOutput().toStdString();
    EXPECT_TRUE(
        pair.allOutput().contains(QStringLiteral("tovan://pair?code=%1&host=localhost&port=%2").arg(code).arg(port)));
    EXPECT_TRUE(pair.allOutput().contains(QStringLiteral("▀")));

    test::TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(port));
    EXPECT_EQ(pairWithCode(phone, code), true);
    // `pair` ends by itself once the phone has finished its exchange.
    ASSERT_TRUE(pair.waitForExit());
    EXPECT_EQ(pair.process().exitCode(), 0);
    EXPECT_TRUE(pair.allOutput().contains(QStringLiteral("\nPaired\n")));
    // The phone connects again as a paired phone does, with a handshake naming itself.
    test::TestPhoneClient again;
    ASSERT_TRUE(again.connectTo(port));
    again.send(MessageChannel::control, ControlType::handshakeRequest,
               HandshakeRequest { QStringLiteral("0.1.0"), QStringLiteral("PHONE-CLI-1") });
    const auto handshake = again.awaitRecord<HandshakeResponse>(ControlType::handshakeResponse);
    ASSERT_TRUE(handshake && handshake->accepted);

    int exitCode = -1;
    const QString status = Command::run(host.home(), { QStringLiteral("status") }, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(status.contains(QStringLiteral("Status: listening"))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("DNS-SD: "))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("Port: %1").arg(port)));
    // Both phone and again are connected at this moment; the status command is not counted.
    EXPECT_TRUE(status.contains(QStringLiteral("Connected: 2")));
    again.close();
    // Identifiers are cut to eight characters in the log: "PHONE-CLI-1" becomes "PHONE-CL…".
    // Waiting here makes sure the departure is logged before the lines are counted below.
    ASSERT_TRUE(host.waitForOutput(QStringLiteral("WebSocket info: The phone PHONE-CL… at 127.0.0.1 left")))
        << host.allOutput().toStdString();
    // An exact match: a log line or warning on either stream would fail it.
    EXPECT_EQ(Command::run(host.home(), { QStringLiteral("devices") }), QStringLiteral("PHONE-CLI-1\n"));

    const QString unpaired
        = Command::run(host.home(), { QStringLiteral("unpair"), QStringLiteral("PHONE-CLI-1") }, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(unpaired.contains(QStringLiteral("Unpaired PHONE-CLI-1")));
    // Unpairing also ends the connection the phone still had open.
    EXPECT_TRUE(phone.waitForDisconnected());
    EXPECT_EQ(Command::run(host.home(), { QStringLiteral("devices") }), QStringLiteral("No paired devices\n"));
    // The second attempt has nothing left to remove and must report failure.
    Command::run(host.home(), { QStringLiteral("unpair"), QStringLiteral("PHONE-CLI-1") }, &exitCode);
    EXPECT_EQ(exitCode, 1);

    // A person reading the log sees each phone arrive, pair, leave and be unpaired, one
    // line each at the info level, by its identifier's first characters and its address.
    const QString log = host.allOutput();
    // Counting to exactly 1 catches a line that is missing as well as one that is logged twice.
    for (const char* line :
         { "WebSocket info: Paired a new phone PHONE-CL… at 127.0.0.1\n",
           "WebSocket info: A paired phone PHONE-CL… at 127.0.0.1 connected\n",
           "WebSocket info: The phone PHONE-CL… at 127.0.0.1 left\n", "Pairing info: Unpaired phone PHONE-CL…\n" })
        EXPECT_EQ(log.count(QString::fromUtf8(line)), 1) << line << "\n" << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("receiveMessage"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("PHONE-CLI-1"))) << "identifiers only shortened";
}

// Most servers and containers have no Avahi daemon: the host says so once, says how to
// pair, and its status tells the truth.
TEST(HeadlessHostTest, WithoutAvahiTheHostSaysSoOnceAndItsStatusTellsTheTruth)
{
    // The folder is real but holds no socket, so connecting to the system bus fails.
    QTemporaryDir nowhere;
    HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") }, QString(),
                      { { QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                          QStringLiteral("unix:path=") + nowhere.filePath(QStringLiteral("no-bus")) } });
    const quint16 port = host.waitForListeningPort();
    ASSERT_NE(port, 0) << host.allOutput().toStdString();
    ASSERT_TRUE(host.waitForOutput(QStringLiteral("DNS-SD: not published"))) << host.allOutput().toStdString();
    EXPECT_TRUE(host.allOutput().contains(QStringLiteral("run `tovan-server pair`"))) << host.allOutput().toStdString();

    int exitCode = -1;
    const QString status = Command::run(host.home(), { QStringLiteral("status") }, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(status.contains(QStringLiteral("Status: listening"))) << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("DNS-SD: not published: there is no system D-Bus")))
        << status.toStdString();
    EXPECT_FALSE(status.contains(QStringLiteral("advertising"))) << status.toStdString();
    const QString output = host.allOutput();
    // Counted after the status command, so asking for the status must not log the notice again.
    EXPECT_EQ(output.count(QStringLiteral("DNS-SD: not published")), 1) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("critical"))) << output.toStdString();
}

// Out of descriptors, the host neither spins nor aborts: it keeps its phones, stops
// accepting for a moment, and takes new ones again once the flood is gone.
TEST(HeadlessHostTest, RunningOutOfDescriptorsNeitherStopsNorSpinsTheHost)
{
#ifdef TOVAN_SANITIZED_BUILD
    // UndefinedBehaviorSanitizer proves a vtable readable through a pipe, which it cannot
    // open when no descriptor is left: every virtual call would be reported as a bad type.
    GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer's vtable check";
#endif
    HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") }, QString(), {},
                      [] {
                          // Sets the soft and the hard limit, in the child alone. With 22
                          // descriptors the host cannot hold the 40 connections opened below.
                          const rlimit tight { 22, 22 };
                          ::setrlimit(RLIMIT_NOFILE, &tight);
                      });
    const quint16 port = host.waitForListeningPort();
    ASSERT_NE(port, 0) << host.allOutput().toStdString();
    // A paired phone: unaccepted connections are the ones a flood may push out.
    HeadlessHost pair({ QStringLiteral("pair") }, host.home());
    ASSERT_TRUE(pair.waitForOutput(QStringLiteral("Waiting for a phone"))) << pair.allOutput().toStdString();
    static const QRegularExpression codeLine(QStringLiteral("Pairing code: (\\d{6})"));
    test::TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(port));
    ASSERT_TRUE(pairWithCode(phone, codeLine.match(pair.allOutput()).captured(1)));
    // Once `pair` has ended, its connection to the host no longer takes up a descriptor.
    ASSERT_TRUE(pair.waitForExit());

    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    // The kernel completes connections into the listening queue before the host accepts them, so
    // the 40 sockets can be connected while the host is out of descriptors.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(flood.begin(), flood.end(),
                               [](const auto& s) { return s->state() == QAbstractSocket::ConnectedState; });
        },
        10000));
    // The paired phone was accepted before the flood and must be answered during it.
    phone.send(MessageChannel::control, ControlType::appPing, AppPing { 5 });
    EXPECT_TRUE(phone.awaitRecord<AppPong>(ControlType::appPong, 10s)) << "a connected phone stalled\n"
                                                                       << host.allOutput().toStdString();
    // Destroying the sockets closes them, which lets the host free its descriptors.
    flood.clear();

    test::TestPhoneClient later;
    // The host may still be pausing its accepts, so short attempts of 2 seconds are repeated for
    // up to 30.
    ASSERT_TRUE(QTest::qWaitFor([&] { return later.connectTo(port, 2s); }, 30000)) << host.allOutput().toStdString();
    later.send(MessageChannel::control, ControlType::appPing, AppPing { 6 });
    EXPECT_TRUE(later.awaitRecord<AppPong>(ControlType::appPong));
    EXPECT_EQ(host.process().state(), QProcess::Running);
}

// The data folder's disk fills up while the code is on display: the phone with the right
// code is told that the host could not save its pairing, and `pair` ends saying why.
TEST(HeadlessHostTest, APairingThatCannotBeSavedEndsPairWithItsCause)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a small tmpfs of its own needs root";
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral(".local/share/tovan"));
    ASSERT_TRUE(QDir().mkpath(data));
    // 512k has to leave room for the host to start and store its identity, yet is quickly filled.
    if (::mount("tmpfs", QFile::encodeName(data).constData(), "tmpfs", 0, "size=512k,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Runs after the host and `pair` are destroyed, as they are declared later, and before home
    // goes, whose folder cannot be removed while mounted. MNT_DETACH lets the unmount go through
    // even if something still has a file open there.
    const auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(data).constData(), MNT_DETACH); });

    HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") }, home.path());
    const quint16 port = host.waitForListeningPort();
    ASSERT_NE(port, 0) << host.allOutput().toStdString();
    HeadlessHost pair({ QStringLiteral("pair") }, home.path());
    ASSERT_TRUE(pair.waitForOutput(QStringLiteral("Waiting for a phone"))) << pair.allOutput().toStdString();
    static const QRegularExpression codeLine(QStringLiteral("Pairing code: (\\d{6})"));
    const QString code = codeLine.match(pair.allOutput()).captured(1);

    // Filled after the code is shown, because the host needs space to start.
    QFile filler(data + QStringLiteral("/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    // QFile buffers writes, so without the flush a write could succeed with no space behind it.
    // The loop ends at the first short write or failed flush.
    while (filler.write(block) == block.size() && filler.flush()) { }
    filler.close();

    test::TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(port));
    // Done by hand and not with pairWithCode, which would wait for a completion that does not come
    // here.
    phone.send(MessageChannel::control, ControlType::pairingRequest,
               PairingRequest { code, QStringLiteral("PHONE-FULL") });
    const auto accepted = phone.awaitRecord<PairingResponse>(ControlType::pairingResponse);
    // The code itself is right, so the first answer is a success; the failure comes with the
    // certificate, as a second PairingResponse.
    ASSERT_TRUE(accepted && accepted->success);
    phone.send(MessageChannel::control, ControlType::pairingCertificateExchange,
               PairingCertificateExchange { "phone-cert" });
    const auto failed = phone.awaitRecord<PairingResponse>(ControlType::pairingResponse);
    ASSERT_TRUE(failed) << host.allOutput().toStdString();
    EXPECT_FALSE(failed->success);
    EXPECT_TRUE(failed->errorMessage && failed->errorMessage->contains(QStringLiteral("could not save")));

    ASSERT_TRUE(pair.waitForExit());
    EXPECT_EQ(pair.process().exitCode(), 1);
    const QString output = pair.allOutput();
    EXPECT_TRUE(output.contains(QStringLiteral("Pairing failed"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("full"), Qt::CaseInsensitive)) << output.toStdString();
    EXPECT_EQ(host.process().state(), QProcess::Running);
}

TEST(HeadlessHostTest, InterruptedPairClearsTheCodeAndNoHostMeansAnError)
{
    HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") });
    const quint16 port = host.waitForListeningPort();
    ASSERT_NE(port, 0);
    HeadlessHost pair({ QStringLiteral("pair") }, host.home());
    ASSERT_TRUE(pair.waitForOutput(QStringLiteral("Waiting for a phone")));
    static const QRegularExpression codeLine(QStringLiteral("Pairing code: (\\d{6})"));
    const QString code = codeLine.match(pair.allOutput()).captured(1);

    ::kill(pid_t(pair.process().processId()), SIGINT);
    ASSERT_TRUE(pair.waitForExit());
    // 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(pair.process().exitCode(), 130);
    // The host learns of it when the command's socket closes.
    test::TestPhoneClient phone;
    ASSERT_TRUE(phone.connectTo(port));
    // The host may learn of the closed socket a moment late, so the request is repeated. nullopt
    // does not equal false, so a missing answer is not taken for a refusal.
    EXPECT_TRUE(QTest::qWaitFor([&] { return pairWithCode(phone, code) == false; }, 5000));

    int exitCode = -1;
    QTemporaryDir emptyHome;
    const QString output = Command::run(emptyHome.path(), { QStringLiteral("status") }, &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(output.contains(QStringLiteral("Tovan is not running"))) << output.toStdString();
}

TEST(HeadlessHostTest, RelaySettingsComeFromTheEnvironmentBeforeTheSettingsFile)
{
    test::FakeRelay relay;
    QTemporaryDir home;
    {
        // The store is opened in a scope of its own, so it is closed before the host opens the
        // same file.
        auto store = TrustStore::open(home.filePath(QStringLiteral(".local/share/tovan")));
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->storeClientCertificate(QStringLiteral("PHONE-R"), "certificate"));
        ASSERT_TRUE((*store)->storeRelayCredentials(QStringLiteral("PHONE-R"), QStringLiteral("PAIR-R"),
                                                    QStringLiteral("stored-relay-token")));
    }
    // The settings file names a registration endpoint where nothing listens; the
    // environment names the relay's, and wins.
    ASSERT_TRUE(QDir().mkpath(home.filePath(QStringLiteral(".config/tovan"))));
    Settings settings(home.filePath(QStringLiteral(".config/tovan/settings.ini")));
    settings.setString(u".relayIssuanceAPIKey", test::FakeRelay::kIssuanceKey);
    settings.setString(u".relayURL", relay.baseURL());
    // An address with no listener: a host that took it from the file would not reach the fake
    // relay.
    settings.setString(u".relayWSURL", QStringLiteral("wss://127.0.0.1:%1").arg(test::unusedLocalPort()));
    // Readable by group and others on purpose, mode 0644, so that the check below can see the host
    // take those rights away.
    QFile::setPermissions(settings.filePath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    HeadlessHost host({ QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") }, home.path(),
                      { { QStringLiteral("TOVAN_RELAY_WS_URL"), relay.webSocketURL() },
                        { QStringLiteral("TOVAN_RELAY_CA_FILE"), relay.authority().caFile } });
    // Reaching the relay with the stored token proves both that the environment's address was used
    // and that the credentials were read from the store.
    const auto* registration = relay.openRegistration(QStringLiteral("stored-relay-token"), 15s);
    ASSERT_TRUE(registration) << host.allOutput().toStdString();
    EXPECT_EQ(registration->path, QStringLiteral("/register"));
    EXPECT_TRUE(host.waitForOutput(QStringLiteral("Registered with relay successfully")));
    const QString output = host.allOutput();
    // The file holds the issuance key: the host made it the user's alone.
    EXPECT_EQ(QFile::permissions(settings.filePath()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_FALSE(output.contains(test::FakeRelay::kIssuanceKey));
    EXPECT_FALSE(output.contains(QStringLiteral("stored-relay-token")));
}

// A headless user learns from `status` whether phones away from home can reach the host.
TEST(HeadlessHostTest, StatusSaysWhatTheRelayRegistrationIsDoing)
{
    test::FakeRelay relay;
    // Only the base URL differs between the cases; the rest points at the fake relay.
    const auto relayEnvironment = [&](const QString& baseURL) {
        return std::map<QString, QString> { { QStringLiteral("TOVAN_RELAY_ISSUANCE_API_KEY"),
                                              test::FakeRelay::kIssuanceKey },
                                            { QStringLiteral("TOVAN_RELAY_URL"), baseURL },
                                            { QStringLiteral("TOVAN_RELAY_WS_URL"), relay.webSocketURL() },
                                            { QStringLiteral("TOVAN_RELAY_CA_FILE"), relay.authority().caFile } };
    };
    // Gives the text after "Relay: " on its own line, so "Relay: not configured" yields "not
    // configured". Without such a line the result is empty. Each call runs a whole `status`
    // command.
    const auto status = [](const QString& home) {
        static const QRegularExpression relayLine(QStringLiteral("^Relay: (.*)$"), QRegularExpression::MultilineOption);
        return relayLine.match(Command::run(home, { QStringLiteral("status") })).captured(1);
    };
    // Writes the store a host would have after pairing one phone with relay credentials. The store
    // closes when the lambda returns, before the host starts.
    const auto homeWithRelayToken = [](const QTemporaryDir& home) {
        auto store = TrustStore::open(home.filePath(QStringLiteral(".local/share/tovan")));
        return store && (*store)->storeClientCertificate(QStringLiteral("PHONE-R"), "certificate")
            && (*store)->storeRelayCredentials(QStringLiteral("PHONE-R"), QStringLiteral("PAIR-R"),
                                               QStringLiteral("stored-relay-token"));
    };
    const QStringList arguments { QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") };

    {
        SCOPED_TRACE("no issuance key");
        // Set to empty and not left out, because the key could be present in the environment the
        // tests inherit.
        HeadlessHost host(arguments, QString(), { { QStringLiteral("TOVAN_RELAY_ISSUANCE_API_KEY"), QString() } });
        ASSERT_NE(host.waitForListeningPort(), 0) << host.allOutput().toStdString();
        EXPECT_EQ(status(host.home()), QStringLiteral("not configured"));
    }
    {
        SCOPED_TRACE("a relay URL the host cannot use");
        // The bad URL does not keep the host from listening; it shows in the status, with the
        // variable's name and the value.
        HeadlessHost host(arguments, QString(), relayEnvironment(QStringLiteral("ftp://relay.example")));
        ASSERT_NE(host.waitForListeningPort(), 0) << host.allOutput().toStdString();
        EXPECT_EQ(status(host.home()),
                  QStringLiteral("not available: TOVAN_RELAY_URL must be a https:// URL: ftp://relay.example"));
    }
    {
        SCOPED_TRACE("registered, then refused");
        QTemporaryDir home;
        ASSERT_TRUE(homeWithRelayToken(home));
        HeadlessHost host(arguments, home.path(), relayEnvironment(relay.baseURL()));
        ASSERT_NE(host.waitForListeningPort(), 0) << host.allOutput().toStdString();
        auto* registration = relay.openRegistration(QStringLiteral("stored-relay-token"), 15s);
        ASSERT_TRUE(registration) << host.allOutput().toStdString();
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return status(home.path()) == QStringLiteral("registered for 1 phone"); }, 15000))
            << status(home.path()).toStdString();

        // The relay goes away and turns the host down when it comes back.
        relay.rejectNextRegistrations(1000);
        // The refusals are in place before the connection is dropped, so the host cannot register
        // again in between. Asking for 1000 of them keeps an early retry from succeeding while the
        // test is looking.
        relay.drop(*registration);
        QString text;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Kept outside the wait so that a failure prints the last status seen.
                text = status(home.path());
                return text.startsWith(QStringLiteral("registering 1 phone; last error: "));
            },
            15000))
            << text.toStdString();
    }
}

// The desktop mode, shown nowhere (offscreen), with no bus of any kind to reach.
std::map<QString, QString> desktopEnvironment()
{
    // Laid over the inherited environment, so a real display or bus on the machine running the
    // tests is not used.
    const QString noBus = QStringLiteral("unix:path=/nonexistent/tovan-test-bus");
    return { { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen") },
             { QStringLiteral("DISPLAY"), QString() },
             { QStringLiteral("WAYLAND_DISPLAY"), QString() },
             { QStringLiteral("XDG_RUNTIME_DIR"), QString() },
             { QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), noBus },
             { QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), noBus } };
}

// Every file under a folder with its size, modification time and contents.
QStringList snapshot(const QString& folder)
{
    QStringList entries;
    // Hidden entries matter because the program's folders are under .config and .local, and System
    // takes in sockets and broken links too.
    QDirIterator files(folder, QDir::Files | QDir::Dirs | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo info(files.next());
        QString entry = info.filePath() + u' ' + QString::number(info.size()) + u' '
            + QString::number(info.lastModified().toMSecsSinceEpoch());
        // Opening something else, such as a socket, is avoided; it is recorded by path, size and
        // time. A file that cannot be read also stays listed, without its hash.
        if (info.isFile()) {
            QFile file(info.filePath());
            if (file.open(QIODevice::ReadOnly))
                entry += u' '
                    + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        }
        entries << entry;
    }
    // QDirIterator promises no order, and the lists are compared as text.
    entries.sort();
    return entries;
}

// A second launch, as from the applications menu, brings the running host's window
// forward and ends at once with success, touching nothing. A host without a window (one
// that runs headless) cannot be brought forward: the second copy says that Tovan is
// already running instead, and still touches nothing.
TEST(DesktopApplicationTest, ASecondLaunchBringsTheRunningWindowForwardAndLeavesEverythingAlone)
{
    struct Case {
        const char* name;
        QStringList firstArguments;
        const char* firstReady;
    };
    const Case cases[] = {
        { "desktop host running",
          { QStringLiteral("--port"), QStringLiteral("0") },
          "First run: the server starts once setup is finished" },
        { "headless host running",
          { QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("0") },
          "TovanServer listening on port" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool desktop = !c.firstArguments.contains(QStringLiteral("--headless"));
        HeadlessHost first(c.firstArguments, QString(), desktopEnvironment());
        ASSERT_TRUE(first.waitForOutput(QString::fromUtf8(c.firstReady))) << first.allOutput().toStdString();
        const QString settingsPath = first.home() + QStringLiteral("/.config/tovan/settings.ini");
        // Taken once the first copy is ready, so what it writes while starting is already
        // included.
        const QStringList before = snapshot(first.home());

        // Same home and environment as the first copy, so it meets that host.
        HeadlessHost second({ QStringLiteral("--port"), QStringLiteral("0") }, first.home(), desktopEnvironment());
        if (desktop) {
            ASSERT_TRUE(second.waitForExit()) << second.allOutput().toStdString();
            EXPECT_EQ(second.process().exitCode(), 0) << second.allOutput().toStdString();
            EXPECT_TRUE(first.waitForOutput(QStringLiteral("Another launch of Tovan asked for the window")))
                << first.allOutput().toStdString();
            EXPECT_FALSE(second.allOutput().contains(QStringLiteral("Tovan is already running\n")))
                << "no alert: " << second.allOutput().toStdString();
        } else {
            ASSERT_TRUE(second.waitForOutput(QStringLiteral("This Tovan runs without a window")))
                << second.allOutput().toStdString();
            ASSERT_TRUE(second.waitForOutput(QStringLiteral("App warning: Tovan is already running")))
                << second.allOutput().toStdString();
            // The alert waits for its Quit button; a signal ends it as it ends any run.
            EXPECT_EQ(second.process().state(), QProcess::Running);
            ::kill(pid_t(second.process().processId()), SIGTERM);
            ASSERT_TRUE(second.waitForExit());
            // Status 1 tells that this copy was refused, though it left by a signal.
            EXPECT_EQ(second.process().exitCode(), 1);
        }
        // Joined to text so that a mismatch prints readable entries. A rewrite with equal contents
        // would still show through its modification time.
        EXPECT_EQ(snapshot(first.home()).join(u'\n').toStdString(), before.join(u'\n').toStdString());
        EXPECT_EQ(first.process().state(), QProcess::Running);
        if (desktop) {
            // contains() asks whether the flag was written, not what it holds; a first run stores
            // false.
            EXPECT_TRUE(Settings(settingsPath).contains(u".server.setupCompleted"));
            EXPECT_FALSE(first.allOutput().contains(QStringLiteral("listening on port")))
                << "a first run waits for setup";
        }
    }
}

} // namespace

namespace {

// The desktop application with its windows: a signal ends it even while a window that
// would ask before quitting is on screen (no tray here, so the dashboard is).
TEST(DesktopApplicationTest, WithItsWindowsOnScreenASignalStillEndsIt)
{
    HeadlessHost app({ QStringLiteral("--port"), QStringLiteral("0") }, QString(), desktopEnvironment());
    // This log line tells that the first setup step is on screen; a signal sent earlier might not
    // meet an open window.
    ASSERT_TRUE(app.waitForOutput(QStringLiteral("server_setup_step_viewed step=welcome")))
        << app.allOutput().toStdString();
    ::kill(pid_t(app.process().processId()), SIGTERM);
    ASSERT_TRUE(app.waitForExit()) << app.allOutput().toStdString();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0);
}

} // namespace
