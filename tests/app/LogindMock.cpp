/*
 * Runs a private D-Bus daemon and a python3-dbusmock logind as child processes, then talks to them
 * over a connection of its own. The constructor goes step by step: the daemon must print its
 * address before the mock can be pointed at it, and the mock must own its service name before the
 * object counts as ready. A step that fails leaves the object not ready, with the reason kept as
 * text. The later queries and signals are blocking calls over that same connection.
 */
#include "LogindMock.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QTest>
#include <QUuid>

namespace tovan::test {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");

// Asks politely first and kills only after five seconds. A process that was never started counts
// as not running, so this also works after the constructor returned early.
void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

LogindMock::LogindMock()
{
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFileInfo::exists(QStringLiteral("/usr/lib/python3/dist-packages/dbusmock/templates/logind.py"))) {
        m_problem = QStringLiteral("python3-dbusmock is not installed");
        return;
    }
    m_address = QStringLiteral("unix:path=") + m_folder.filePath(QStringLiteral("system_bus_socket"));
    // With --nofork the daemon stays the process QProcess started, so stopping that process stops
    // the bus.
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--address=") + m_address,
                     QStringLiteral("--print-address") });
    // The wait also ends when the daemon exits, so a failed start is reported without using up the
    // ten seconds. The last check then tells a printed address from an exit.
    if (!m_daemon.waitForStarted(5000)
        || !QTest::qWaitFor([&] { return m_daemon.canReadLine() || m_daemon.state() != QProcess::Running; }, 10000)
        || !m_daemon.canReadLine()) {
        m_problem = QStringLiteral("dbus-daemon did not start");
        return;
    }
    // The daemon's own form of the address replaces the requested one; trimming drops the line
    // end.
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Set for the child only: the mock takes the private bus for the system bus, while the test
    // process keeps its own environment.
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_address);
    m_mock.setProcessEnvironment(environment);
    m_mock.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_mock.start(
        python,
        { QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"), QStringLiteral("logind") });

    // Qt keeps connections by name within a process, so a unique name stops two mocks from sharing
    // one.
    m_connectionName = QStringLiteral("logind-mock-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_bus = QDBusConnection::connectToBus(m_address, m_connectionName);
    // The wait ends on registration or on the mock's exit, so the name is checked once more to
    // tell which it was.
    m_ready = m_bus.isConnected()
        && QTest::qWaitFor(
                  [&] {
                      return m_bus.interface()->isServiceRegistered(kService).value()
                          || m_mock.state() == QProcess::NotRunning;
                  },
                  15000)
        && m_bus.interface()->isServiceRegistered(kService).value();
    if (!m_ready)
        m_problem = QStringLiteral("the logind mock did not appear on its bus");
}

LogindMock::~LogindMock()
{
    // Goes in reverse order of the start: connection, mock, then the bus both were using.
    QDBusConnection::disconnectFromBus(m_connectionName);
    stop(m_mock);
    stop(m_daemon);
}

QStringList LogindMock::inhibitors() const
{
    const QDBusMessage reply
        = m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("ListInhibitors")));
    QStringList result;
    // A failed call becomes a single "error: " entry, so a test that compares the list shows the
    // reason instead of an empty result.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return { QStringLiteral("error: ") + reply.errorMessage() };
    const auto argument = reply.arguments().front().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        argument.beginStructure();
        // All six fields must be read in this order to match the structure, though why, uid and
        // pid are then dropped.
        argument >> what >> who >> why >> mode >> uid >> pid;
        argument.endStructure();
        result << what + u'|' + who + u'|' + mode;
    }
    argument.endArray();
    return result;
}

void LogindMock::emitPrepareForSleep(bool sleeping) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                       QStringLiteral("EmitSignal"));
    // EmitSignal takes the interface, the signal name, the signature and a list of arguments; "b"
    // stands for the one boolean in that list.
    call << kManager << QStringLiteral("PrepareForSleep") << QStringLiteral("b")
         << QVariant::fromValue(QVariantList { sleeping });
    m_bus.call(call);
}

} // namespace tovan::test
