#include "shared/ControlMessages.h"
#include "support/TestPhoneClient.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

using namespace tovan;

namespace {

// The real program, started the way a user starts it, with its own empty home.
class HeadlessHost {
public:
    explicit HeadlessHost(const QStringList& arguments)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), m_home.path());
        env.remove(QStringLiteral("XDG_CONFIG_HOME"));
        env.remove(QStringLiteral("XDG_DATA_HOME"));
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(TOVAN_SERVER_BINARY), arguments);
    }
    ~HeadlessHost()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }
    QString allOutput()
    {
        m_output += QString::fromUtf8(m_process.readAllStandardError() + m_process.readAllStandardOutput());
        return m_output;
    }
    // The port from the "advertising on port N" line, once the host says it.
    quint16 waitForListeningPort()
    {
        static const QRegularExpression listening(QStringLiteral("TovanServer advertising on port (\\d+)"));
        QRegularExpressionMatch match;
        if (!QTest::qWaitFor([&] { return (match = listening.match(allOutput())).hasMatch(); }, 15000))
            return 0;
        return quint16(match.captured(1).toUInt());
    }
    bool waitForExit() { return QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 15000); }

private:
    QTemporaryDir m_home;
    QProcess m_process;
    QString m_output;
};

TEST(HeadlessHostTest, ListensAnswersPingAndStopsCleanlyOnSignals)
{
    for (int signalNumber : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signalNumber);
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
    const Case cases[] = {
        { { QStringLiteral("--version") }, 0, "tovan-server 0.1.0" },
        { { QStringLiteral("--help") }, 0, "--headless" },
        { { QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("70000") }, 2, "invalid port" },
        { { QStringLiteral("--no-such-option") }, 1, "Unknown option" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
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
    HeadlessHost second({ QStringLiteral("--headless"), QStringLiteral("--port"), QString::number(port) });
    ASSERT_TRUE(second.waitForExit());
    EXPECT_EQ(second.process().exitCode(), 1);
    EXPECT_TRUE(second.allOutput().contains(QStringLiteral("Could not start the server"))) << second.allOutput().toStdString();
}

} // namespace
