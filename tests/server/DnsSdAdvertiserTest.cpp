#include "server/DnsSdAdvertiser.h"
#include "support/LogCapture.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tovan;
using namespace std::chrono_literals;

namespace {

const QString kServiceType = QStringLiteral("_tovan._tcp");
// Upper limit for a single wait. A wait ends as soon as its condition holds, so a large value
// costs time only when something is missing.
constexpr int kAnswerMs = 15000;

bool servicesRequired()
{
    // Only the exact value "1" counts; unset or anything else lets the tests skip.
    return qEnvironmentVariable("TOVAN_REQUIRE_AVAHI") == u"1";
}

// A test that cannot have its service fails where CI promises the service, and skips elsewhere.
#define TOVAN_NEED_SERVICE(reason)                                                                                     \
    do {                                                                                                               \
        if (servicesRequired())                                                                                        \
            FAIL() << (reason) << " (TOVAN_REQUIRE_AVAHI=1)";                                                          \
        GTEST_SKIP() << (reason)                                                                                       \
                     << " (start it with scripts/start-test-services.sh; TOVAN_REQUIRE_AVAHI=1 "                       \
                        "makes this a failure)";                                                                       \
    } while (0)

// Unique per process and test, because ctest runs test processes side by side on one daemon;
// within the 63 bytes a DNS label may have.
QString uniqueServiceName(const QString& suffix = {})
{
    QString test = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Names of parameterized tests contain a slash between the test and its parameter label.
    test.replace(u'/', u'-');
    const QString prefix = QStringLiteral("Tovan %1 ").arg(QCoreApplication::applicationPid());
    // What is left for the test name. With process id 12345 the prefix "Tovan 12345 " takes 12
    // characters and a suffix " A" takes 2, which leaves 49.
    const qsizetype room = 63 - prefix.size() - suffix.size();
    // A name that is too long gives up 9 characters for a space and 8 hexadecimal digits of its
    // hash. With room for 49 that is 40 + 1 + 8, and two long names with the same beginning still
    // differ.
    if (test.size() > room)
        test = test.left(room - 9) + u' ' + QString::number(qHash(test), 16).rightJustified(8, u'0').right(8);
    return prefix + test + suffix;
}

std::string toStd(const QString& text)
{
    return text.toStdString();
}

// ---- avahi-browse ------------------------------------------------------------------------

struct BrowsedService {
    std::string name;
    std::string host;
    int port = 0;
    // An entry without an equals sign is kept with an empty value; of two entries with the same
    // key the later one wins.
    std::map<std::string, std::string> txt;
};

// avahi-browse writes a name with "\DDD" (decimal) and "\c" escapes.
QString unescapeName(const QString& escaped)
{
    // Works on bytes, because an escape stands for one byte and not for one character: "\195\164"
    // is two bytes that only together decode to one letter.
    const QByteArray in = escaped.toUtf8();
    QByteArray out;
    for (qsizetype i = 0; i < in.size(); ++i) {
        // The three-digit form has to be tried first, or the branch below would take "\032" for an
        // escaped "0" followed by "32".
        if (in[i] == '\\' && i + 3 < in.size() && std::isdigit(uchar(in[i + 1])) && std::isdigit(uchar(in[i + 2]))
            && std::isdigit(uchar(in[i + 3]))) {
            // Read as decimal in spite of a leading zero: "032" gives 32, a space.
            out += char(in.mid(i + 1, 3).toInt());
            // Skips the digits; the loop's own step then moves past the last of them.
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            out += in[++i];
        } else {
            out += in[i];
        }
    }
    return QString::fromUtf8(out);
}

std::map<std::string, std::string> parseTxt(const QString& field)
{
    std::map<std::string, std::string> txt;
    // Matches one quoted entry at a time. A backslash takes the next character with it, so an
    // escaped quote does not end the entry, and the escapes stay in the captured text.
    static const QRegularExpression item(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
    for (auto it = item.globalMatch(field); it.hasNext();) {
        const QString entry = it.next().captured(1);
        // Only the first equals sign separates, so a value may contain more of them.
        const qsizetype equals = entry.indexOf(u'=');
        // Without an equals sign the index is -1, for which left() returns the whole entry; that
        // becomes the key.
        txt[toStd(entry.left(equals))] = equals < 0 ? std::string() : toStd(entry.mid(equals + 1));
    }
    return txt;
}

// One `avahi-browse -r -t -p` run: the services resolved and not removed again by its end.
std::optional<std::vector<BrowsedService>> browseOnce()
{
    QProcess process;
    process.start(QStringLiteral("avahi-browse"),
                  { QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("-p"), kServiceType });
    // Waits in the event loop instead of blocking on the process, because the advertiser being
    // browsed for lives in this thread and has to go on handling its bus traffic meanwhile.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, kAnswerMs)
        || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;

    // A service is reported once for each interface and protocol it is seen on, so several results
    // may carry the same name.
    std::map<QString, BrowsedService> services; // by interface;protocol;name
    for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split(u'\n')) {
        const QStringList fields = line.split(u';');
        // Also drops the empty piece after the last line break.
        if (fields.size() < 4)
            continue;
        const QString key = fields[1] + u';' + fields[2] + u';' + fields[3];
        if (fields[0] == u"-") {
            // A service that went away during the run must not count, even if it was resolved
            // before.
            services.erase(key);
        } else if (fields[0] == u"=" && fields.size() >= 10) {
            // The TXT column is the last one and may itself contain semicolons, which the split
            // above cut apart; joining everything from column 9 on restores it.
            services[key] = BrowsedService { toStd(unescapeName(fields[3])), toStd(fields[6]), fields[8].toInt(),
                                             parseTxt(fields.mid(9).join(u';')) };
        }
    }
    std::vector<BrowsedService> result;
    for (auto& [key, service] : services)
        result.push_back(std::move(service));
    return result;
}

// Browses until the services named `name` satisfy `done`, or the deadline passes; returns
// what the last browse saw of them.
std::vector<BrowsedService> browseUntil(const QString& name,
                                        const std::function<bool(const std::vector<BrowsedService>&)>& done)
{
    // Checked only between runs, so there is at least one browse, and the last one may go beyond
    // the 20 seconds by as long as it takes.
    const QDeadlineTimer deadline(20000);
    std::vector<BrowsedService> named;
    do {
        named.clear();
        if (const auto all = browseOnce())
            for (const auto& service : *all)
                if (service.name == toStd(name))
                    named.push_back(service);
        if (done(named))
            break;
    } while (!deadline.hasExpired());
    return named;
}

// As the condition for browseUntil this waits for a service to appear; its counterpart below waits
// for it to disappear.
bool nonEmpty(const std::vector<BrowsedService>& services)
{
    return !services.empty();
}

bool empty(const std::vector<BrowsedService>& services)
{
    return services.empty();
}

// ---- a dbus-daemon of the test's own -------------------------------------------------------

class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    ~PrivateBus()
    {
        // True as well when the daemon was never started, as on the early exits of start().
        if (m_process.state() == QProcess::NotRunning)
            return;
        // Asks the daemon to end first and kills it only after five seconds without effect.
        m_process.terminate();
        if (!QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, 5000))
            m_process.kill();
    }

    // The bus address, or absent with `error` set.
    std::optional<QString> start(std::string& error)
    {
        // Looked up beforehand so that a missing program is reported as such and not as a failed
        // start.
        if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty()) {
            error = "dbus-daemon is not installed";
            return std::nullopt;
        }
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!m_dir.isValid() || !config.open(QIODevice::WriteOnly)) {
            error = "cannot write the bus configuration";
            return std::nullopt;
        }
        config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                         .arg(m_dir.path())
                         .toUtf8());
        config.close();

        // Without forking, the daemon stays the child process that the destructor can end. The
        // printed address is how the test learns where to connect.
        m_process.start(QStringLiteral("dbus-daemon"),
                        { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                          QStringLiteral("--print-address") });
        // Ends on a first line or on the daemon's exit, whichever comes first. The second look at
        // canReadLine() tells the two apart, and a line written just before an exit still counts.
        if (!QTest::qWaitFor([&] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                             kAnswerMs)
            || !m_process.canReadLine()) {
            error = "dbus-daemon did not start: " + toStd(QString::fromUtf8(m_process.readAllStandardError()));
            return std::nullopt;
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

private:
    // Declared before the process and therefore destroyed after it: the directory with the socket
    // and configuration outlives the daemon that uses it.
    QTemporaryDir m_dir { QDir::tempPath() + QStringLiteral("/tovan-bus-XXXXXX") };
    QProcess m_process;
};

// ---- a stand-in for the Avahi daemon on a private bus --------------------------------------

// Answers the calls the advertiser makes and, after each Commit, reports the next scripted
// entry-group state (established when none is left).
class FakeAvahi : public QDBusVirtualObject {
public:
    ~FakeAvahi() override
    {
        if (!m_bus)
            return;
        m_bus->unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        // Qt keeps a connection open as long as a QDBusConnection object refers to it, so the own
        // handle is dropped before the connection is closed by name.
        m_bus.reset();
        QDBusConnection::disconnectFromBus(m_connectionName);
    }

    bool attach(const QString& address)
    {
        // Qt keeps connections per process under their names; a fresh UUID prevents picking up one
        // that another test opened.
        m_connectionName = QStringLiteral("fake-avahi-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_bus = QDBusConnection::connectToBus(address, m_connectionName);
        // The object is registered before the service name is taken, so a client that reacts to
        // the name appearing finds somebody who answers. SubPath makes this one object answer for
        // the entry-group paths below "/" too.
        return m_bus->isConnected() && m_bus->registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath)
            && m_bus->registerService(QStringLiteral("org.freedesktop.Avahi"));
    }

    // Gives up only the name while connection and object stay, which to others on the bus looks
    // like the daemon exiting. Needs attach() first, as does rejoinBus().
    void leaveBus() { m_bus->unregisterService(QStringLiteral("org.freedesktop.Avahi")); }
    void rejoinBus() { m_bus->registerService(QStringLiteral("org.freedesktop.Avahi")); }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Calls are told apart by member name alone; interface and path are not checked. For a
        // member not listed here the result is false, and Qt then answers with an error.
        const QString member = message.member();
        QVariantList answer;
        if (member == u"GetHostName") {
            answer << QStringLiteral("fakehost");
        } else if (member == u"EntryGroupNew") {
            // Groups are numbered from 1, so the first is /Client1/EntryGroup1, and tests can tell
            // by the path which publication a call belonged to.
            answer << QVariant::fromValue(QDBusObjectPath(QStringLiteral("/Client1/EntryGroup%1").arg(++m_groups)));
        } else if (member == u"AddService") {
            // Kept in the order of the call's arguments, which the tests read by index: the name
            // is at 3, the port at 7 and the TXT record at 8.
            addedServices.push_back(message.arguments());
        } else if (member == u"Free") {
            freedGroups.push_back(message.path());
        } else if (member == u"GetAlternativeServiceName") {
            // Simply appends to the name it is given: "Box" becomes "Box #2".
            answer << message.arguments().value(0).toString() + QStringLiteral(" #2");
        } else if (member == u"Reset") {
            resets.push_back(message.path());
        } else if (member != u"Commit") {
            return false;
        }
        // The reply goes out before any signal, so the caller sees its Commit return before the
        // group changes state.
        connection.send(message.createReply(answer));

        if (member == u"Commit") {
            // One scripted outcome is used up per Commit. With a single entry in the script the
            // first Commit gets it and the second is established.
            const auto [state, error] = outcomes.empty() ? Outcome { 2, QString() } : outcomes.front();
            if (!outcomes.empty())
                outcomes.erase(outcomes.begin());
            // Sent ahead of the outcome on every Commit, so the advertiser has to pass over a
            // state that decides nothing yet.
            emitState(connection, message.path(), 1, {});
            emitState(connection, message.path(), state, error);
        }
        return true;
    }

    struct Outcome {
        // The number and the text become the two arguments of the StateChanged signal.
        int state;
        QString error;
    };
    // To be filled before the advertiser starts, since entries are taken from the front as Commits
    // arrive.
    std::vector<Outcome> outcomes;
    std::vector<QVariantList> addedServices;
    std::vector<QString> freedGroups;
    std::vector<QString> resets;

private:
    // The signal comes from the path of the group that was committed, which lets a client tell a
    // current group from one it has given up.
    static void emitState(const QDBusConnection& connection, const QString& path, int state, const QString& error)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.Avahi.EntryGroup"),
                                                         QStringLiteral("StateChanged"));
        signal << state << error;
        connection.send(signal);
    }

    QString m_connectionName;
    // Empty until attach(), because a QDBusConnection cannot be made without naming a connection.
    std::optional<QDBusConnection> m_bus;
    int m_groups = 0;
};

// ---- fixtures ------------------------------------------------------------------------------

class DnsSdTestBase : public ::testing::Test {
protected:
    // Opens the same file anew on each call, so a test reads what the advertiser has stored there
    // and not a copy of its own.
    Settings settings() const { return Settings(m_dir.filePath(QStringLiteral("settings.ini"))); }

    std::unique_ptr<DnsSdAdvertiser> makeAdvertiser(const QString& name, DnsSdAdvertiser::Options options = {})
    {
        return std::make_unique<DnsSdAdvertiser>(kServiceType, name, QStringLiteral("local."), settings(),
                                                 std::move(options));
    }

    // Starts and waits until Avahi reports the service established.
    static ::testing::AssertionResult publish(DnsSdAdvertiser& advertiser, int port)
    {
        // Watches before start() is called, so the signal cannot be missed however early it comes.
        QSignalSpy published(&advertiser, &DnsSdAdvertiser::published);
        advertiser.start(port);
        // Waits only for success. Failures on the way are left to the advertiser's retries, which
        // is what the test of a failed group relies on.
        if (!QTest::qWaitFor([&] { return !published.isEmpty(); }, kAnswerMs))
            return ::testing::AssertionFailure() << "not published: " << toStd(advertiser.problem());
        return ::testing::AssertionSuccess();
    }

    QTemporaryDir m_dir;
    test::LogCapture logs;
};

// Against the avahi-daemon on the system bus.
class DnsSdAvahiTest : public DnsSdTestBase {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The macro leaves the function it stands in, so it has to be used in SetUp() itself;
        // returning from a helper would not skip the test.
        if (QStandardPaths::findExecutable(QStringLiteral("avahi-browse")).isEmpty())
            TOVAN_NEED_SERVICE("avahi-browse is not installed");
        if (const std::string why = avahiUnreachable(); !why.empty())
            TOVAN_NEED_SERVICE(why);
    }

    // Returns the reason as text, empty when Avahi is there, and leaves the decision to skip or
    // fail to SetUp().
    static std::string avahiUnreachable()
    {
        const QString name = QStringLiteral("dnssd-test-probe");
        std::string why;
        {
            // The inner block ends the life of the connection object and the pending call before
            // the connection is closed by name below.
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
            if (!bus.isConnected()) {
                why = "no system D-Bus: " + toStd(bus.lastError().message());
            } else {
                // Asks the bus itself whether the name has an owner. Calling Avahi directly could
                // make the bus start it, and the probe would change what it measures.
                QDBusMessage call = QDBusMessage::createMethodCall(
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                    QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
                call << QStringLiteral("org.freedesktop.Avahi");
                QDBusPendingCall pending = bus.asyncCall(call);
                const bool answered = QTest::qWaitFor([&] { return pending.isFinished(); }, kAnswerMs);
                // No answer in time and an error reply without a usable value both count as Avahi
                // being absent.
                const QVariantList answer = answered ? pending.reply().arguments() : QVariantList {};
                if (answer.isEmpty() || !answer.first().toBool())
                    why = "avahi-daemon is not on the system bus";
            }
        }
        QDBusConnection::disconnectFromBus(name);
        return why;
    }
};

// Against a private bus, with the fake daemon when a test attaches it.
class DnsSdPrivateBusTest : public DnsSdTestBase {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        std::string error;
        if (const auto address = m_bus.start(error))
            m_address = *address;
        else
            TOVAN_NEED_SERVICE("no private D-Bus daemon: " + error);
    }

    // Kept out of SetUp() because some tests need a bus on which Avahi is missing, at least at
    // first.
    void attachFakeAvahi() { ASSERT_TRUE(m_fake.attach(m_address)); }

    std::unique_ptr<DnsSdAdvertiser> makeAdvertiserOnPrivateBus(const QString& name)
    {
        DnsSdAdvertiser::Options options;
        options.busAddress = m_address;
        return makeAdvertiser(name, std::move(options));
    }

    PrivateBus m_bus;
    QString m_address;
    FakeAvahi m_fake;
};

const QRegularExpression kUpperCaseUuid(
    QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));

// ---- the real daemon ------------------------------------------------------------------------

TEST_F(DnsSdAvahiTest, StartPublishesOnceWithNamePortAndTxtRecord)
{
    const QString name = uniqueServiceName();
    auto advertiser = makeAdvertiser(name);
    // Connected before the first start(), so the counts at the end cover the whole life of the
    // advertiser.
    QSignalSpy advertisingChanges(advertiser.get(), &DnsSdAdvertiser::isAdvertisingChanged);
    QSignalSpy portChanges(advertiser.get(), &DnsSdAdvertiser::portChanged);
    QSignalSpy failures(advertiser.get(), &DnsSdAdvertiser::publishFailed);

    ASSERT_TRUE(publish(*advertiser, 8765));
    advertiser->start(8766); // ignored while advertising
    EXPECT_TRUE(advertiser->isAdvertising());
    EXPECT_EQ(advertiser->port(), 8765);
    EXPECT_EQ(advertiser->portNumber(), 8765);
    EXPECT_TRUE(logs.contains(QStringLiteral("DnsSd"), QStringLiteral("DNS-SD: published \"") + name));
    EXPECT_TRUE(advertiser->isPublished());
    EXPECT_EQ(advertiser->publishedName(), name);

    const auto services = browseUntil(name, nonEmpty);
    ASSERT_FALSE(services.empty()) << "avahi-browse does not show " << toStd(name);
    const QString instance = settings().string(DnsSdAdvertiser::instanceIdentifierKey).value_or(QString());
    EXPECT_TRUE(kUpperCaseUuid.match(instance).hasMatch()) << toStd(instance);
    // There may be one entry for each interface and protocol, and they must all carry the same
    // record.
    for (const auto& service : services) {
        EXPECT_EQ(service.port, 8765);
        // The browser's host column is Avahi's host name in the local domain.
        const std::map<std::string, std::string> expected {
            { "version", "0.1.0" }, { "hostname", service.host }, { "port", "8765" }, { "instance", toStd(instance) }
        };
        // Comparing whole maps also fails on a key that should not be there.
        EXPECT_EQ(service.txt, expected);
    }
    // One change each, although start() was called twice: the ignored call must not announce
    // anything.
    EXPECT_EQ(advertisingChanges.size(), 1);
    EXPECT_EQ(portChanges.size(), 1);
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(DnsSdAvahiTest, StopUnpublishes)
{
    const QString name = uniqueServiceName();
    auto advertiser = makeAdvertiser(name);
    ASSERT_TRUE(publish(*advertiser, 8765));
    // The service has to be seen once; otherwise its absence at the end would prove nothing about
    // stop().
    ASSERT_FALSE(browseUntil(name, nonEmpty).empty());

    advertiser->stop();
    EXPECT_FALSE(advertiser->isAdvertising());
    EXPECT_FALSE(advertiser->isPublished());
    // After a stop, port() has no value, while portNumber() expresses the same state as 0.
    EXPECT_EQ(advertiser->port(), std::nullopt);
    EXPECT_EQ(advertiser->portNumber(), 0);
    EXPECT_TRUE(browseUntil(name, empty).empty()) << toStd(name) << " is still published";
}

TEST_F(DnsSdAvahiTest, InstanceIdentifierIsStableAndNewAfterKeyRemoval)
{
    // Each launch is a new advertiser on the same settings file, gone before the next one.
    const auto launch = [&](const QString& suffix) -> std::string {
        // A different suffix per launch keeps the browse from finding a record left over from the
        // launch before.
        const QString name = uniqueServiceName(suffix);
        const auto advertiser = makeAdvertiser(name);
        EXPECT_TRUE(publish(*advertiser, 8765));
        const auto services = browseUntil(name, nonEmpty);
        // Not finding the service gives an empty string, which the UUID checks on the first and
        // third launch then reject.
        return services.empty() ? std::string() : services.front().txt.at("instance");
    };

    const std::string first = launch(QStringLiteral(" A"));
    ASSERT_TRUE(kUpperCaseUuid.match(QString::fromStdString(first)).hasMatch()) << first;
    EXPECT_EQ(launch(QStringLiteral(" B")), first);

    // With the key gone, the next launch has to make up an identifier and store it, as the last
    // check confirms.
    Settings(settings()).remove(DnsSdAdvertiser::instanceIdentifierKey);
    const std::string renewed = launch(QStringLiteral(" C"));
    EXPECT_TRUE(kUpperCaseUuid.match(QString::fromStdString(renewed)).hasMatch()) << renewed;
    EXPECT_NE(renewed, first);
    EXPECT_EQ(settings().string(DnsSdAdvertiser::instanceIdentifierKey), QString::fromStdString(renewed));
}

struct HostNameCase {
    const char* label;
    // Empty stands for a machine without a host name.
    const char* localHostName;
    const char* txtHostName;
    // GoogleTest finds this by argument lookup and prints the label instead of the bytes of the
    // struct.
    friend void PrintTo(const HostNameCase& c, std::ostream* os) { *os << c.label; }
};

class DnsSdHostNameTest : public DnsSdAvahiTest, public ::testing::WithParamInterface<HostNameCase> { };

TEST_P(DnsSdHostNameTest, TxtHostNameIsTheLocalHostNameInTheLocalDomain)
{
    const QString name = uniqueServiceName();
    DnsSdAdvertiser::Options options;
    // The option is a function, not a string. The lambda owns its copy of the name, so it stays
    // valid after being moved into the advertiser.
    options.localHostName = [host = QString::fromUtf8(GetParam().localHostName)] { return host; };
    auto advertiser = makeAdvertiser(name, std::move(options));
    ASSERT_TRUE(publish(*advertiser, 8765));

    const auto services = browseUntil(name, nonEmpty);
    ASSERT_FALSE(services.empty());
    for (const auto& service : services)
        EXPECT_EQ(service.txt.at("hostname"), GetParam().txtHostName);
}

// The empty first argument means no prefix in front of the suite name. The label becomes the end
// of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, DnsSdHostNameTest,
                         ::testing::Values(HostNameCase { "NoHostName", "", "tovan-server.local" },
                                           HostNameCase { "HostName", "build-box", "build-box.local" }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---- names taken on the network --------------------------------------------------------------

// Two hosts with one name (cloned images, two laptops called "ubuntu"): the second is
// published under the next free name, with the same TXT record.
TEST_F(DnsSdAvahiTest, ATakenNameIsReplacedByTheNextFreeOne)
{
    // Two advertisers in one process stand for the two hosts. Their ports, 8765 and 8766, show
    // whose record a browse returned.
    const QString name = uniqueServiceName();
    auto first = makeAdvertiser(name);
    // Must be established before the second one starts, or it would be open which of them keeps
    // the plain name.
    ASSERT_TRUE(publish(*first, 8765));
    auto second = makeAdvertiser(name);
    ASSERT_TRUE(publish(*second, 8766));
    EXPECT_EQ(first->publishedName(), name);
    EXPECT_EQ(second->publishedName(), name + QStringLiteral(" #2"));
    EXPECT_TRUE(second->problem().isEmpty());

    const auto renamed = browseUntil(second->publishedName(), nonEmpty);
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(renamed.front().port, 8766);
    EXPECT_EQ(renamed.front().txt.at("port"), "8766");
    EXPECT_EQ(renamed.front().txt.at("version"), "0.1.0");
}

TEST_F(DnsSdPrivateBusTest, ACollisionReportedByTheGroupPublishesUnderTheNextName)
{
    attachFakeAvahi();
    // Only the first Commit collides. The script is empty by the second one, which is therefore
    // established.
    m_fake.outcomes.push_back({ 3, QStringLiteral("Local name collision") });
    const QString name = uniqueServiceName();
    auto advertiser = makeAdvertiserOnPrivateBus(name);
    ASSERT_TRUE(publish(*advertiser, 8765));
    EXPECT_EQ(advertiser->publishedName(), name + QStringLiteral(" #2"));
    ASSERT_EQ(m_fake.addedServices.size(), 2u);
    EXPECT_EQ(m_fake.addedServices.back()[3].toString(), name + QStringLiteral(" #2"));
    // The list of byte arrays arrives as a QDBusArgument and has to be decoded before it can be
    // compared.
    EXPECT_EQ(qdbus_cast<QList<QByteArray>>(m_fake.addedServices.back()[8]),
              qdbus_cast<QList<QByteArray>>(m_fake.addedServices.front()[8])); // same TXT
    // One reset and no freed group: after a collision the same entry group is emptied and filled
    // again under the new name.
    EXPECT_EQ(m_fake.resets.size(), 1u);
    EXPECT_TRUE(m_fake.freedGroups.empty());
}

// ---- no daemon --------------------------------------------------------------------------------

enum class MissingDaemon { nothingListening, busWithoutAvahi };

// Serves both as the end of the test name and as the printed parameter.
const char* label(MissingDaemon missing)
{
    return missing == MissingDaemon::busWithoutAvahi ? "BusWithoutAvahi" : "NothingListening";
}

void PrintTo(MissingDaemon missing, std::ostream* os)
{
    *os << label(missing);
}

class DnsSdNoDaemonTest : public DnsSdPrivateBusTest, public ::testing::WithParamInterface<MissingDaemon> { };

// Said once, tried again with growing waits, never reported as published.
TEST_P(DnsSdNoDaemonTest, MissingDaemonIsSaidOnceAndTriedAgainWithGrowingWaits)
{
    DnsSdAdvertiser::Options options;
    // Two ways to have no daemon: a bus on which nobody owns Avahi's name, or an address with no
    // socket behind it, so that even the connection fails.
    options.busAddress = GetParam() == MissingDaemon::busWithoutAvahi
        ? m_address
        : QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("nothing-listens-here"));
    // The wait doubles from 20 ms until it reaches the limit of 80 ms.
    options.firstRetryDelay = 20ms;
    options.longestRetryDelay = 80ms;
    auto advertiser = makeAdvertiser(uniqueServiceName(), std::move(options));
    QSignalSpy failures(advertiser.get(), &DnsSdAdvertiser::publishFailed);

    advertiser->start(8765);
    // Reported later, so the owner sees its own start() finish before any failure.
    EXPECT_TRUE(failures.isEmpty());
    // Started while no failure has been reported yet, so the measured time includes all four waits
    // between the five failures.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures.size() >= 5; }, kAnswerMs));
    // Waits of 20, 40, 80 and 80 ms at least lie between the first and the fifth try.
    EXPECT_GE(clock.elapsed(), 20 + 40 + 80 + 80);

    // Advertising is what the owner asked for and stays true through the failures; published is
    // what Avahi has confirmed. The port goes with the request and is kept as well.
    EXPECT_TRUE(advertiser->isAdvertising());
    EXPECT_FALSE(advertiser->isPublished());
    EXPECT_EQ(advertiser->port(), 8765);
    const QString problem = advertiser->problem();
    EXPECT_TRUE(problem == QStringLiteral("the Avahi daemon is not running")
                || problem.startsWith(u"there is no system D-Bus"))
        << toStd(problem);
    // Five or more failures for the same reason leave a single log line.
    EXPECT_EQ(logs.lines().filter(QStringLiteral("DNS-SD: not published")).size(), 1)
        << toStd(logs.lines().join(u'\n'));

    advertiser->stop();
    const qsizetype tries = failures.size();
    // 300 ms would hold at least three more tries at the longest wait of 80 ms, so silence shows
    // that stop() cancelled the retry.
    EXPECT_FALSE(QTest::qWaitFor([&] { return failures.size() > tries; }, 300));
    EXPECT_TRUE(advertiser->problem().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(, DnsSdNoDaemonTest,
                         ::testing::Values(MissingDaemon::nothingListening, MissingDaemon::busWithoutAvahi),
                         [](const auto& paramInfo) { return std::string(label(paramInfo.param)); });

// A daemon that starts after the host is used at once, not at the next (long) retry.
TEST_F(DnsSdPrivateBusTest, ADaemonThatAppearsLaterIsPublishedToAtOnce)
{
    DnsSdAdvertiser::Options options;
    options.busAddress = m_address;
    // Far longer than the test waits, so a publication within the limit cannot come from the retry
    // timer and must follow from the name appearing on the bus.
    options.firstRetryDelay = 1h;
    auto advertiser = makeAdvertiser(uniqueServiceName(), std::move(options));
    QSignalSpy failures(advertiser.get(), &DnsSdAdvertiser::publishFailed);
    QSignalSpy published(advertiser.get(), &DnsSdAdvertiser::published);
    advertiser->start(8765);
    ASSERT_TRUE(failures.wait(kAnswerMs));
    EXPECT_EQ(advertiser->problem(), QStringLiteral("the Avahi daemon is not running"));

    attachFakeAvahi();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !published.isEmpty(); }, kAnswerMs));
    EXPECT_TRUE(advertiser->isPublished());
    EXPECT_TRUE(advertiser->problem().isEmpty());
}

// ---- entry-group failures, through the stand-in daemon -------------------------------------

TEST_F(DnsSdPrivateBusTest, AFailedGroupIsFreedAndPublishedAgain)
{
    attachFakeAvahi();
    // Fails the first Commit only. The text has to reappear in the reported problem.
    m_fake.outcomes.push_back({ 4, QStringLiteral("Not permitted") });
    const QString name = uniqueServiceName();
    DnsSdAdvertiser::Options options;
    options.busAddress = m_address;
    options.firstRetryDelay = 10ms;
    auto advertiser = makeAdvertiser(name, std::move(options));
    QSignalSpy failures(advertiser.get(), &DnsSdAdvertiser::publishFailed);

    // Succeeds in spite of the failure, since publish() waits on through the retry after 10 ms.
    ASSERT_TRUE(publish(*advertiser, 8765));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures.first().first().toString(), QStringLiteral("Avahi reported a failure: Not permitted"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_fake.freedGroups.size() == 1; }, kAnswerMs));
    EXPECT_TRUE(advertiser->isPublished());
    ASSERT_EQ(m_fake.addedServices.size(), 2u);
    const QVariantList& args = m_fake.addedServices.back();
    // Makes the reads by index below valid; they follow the argument order of AddService.
    ASSERT_EQ(args.size(), 9);
    EXPECT_EQ(args[0].toInt(), -1);
    EXPECT_EQ(args[1].toInt(), -1);
    EXPECT_EQ(args[2].toUInt(), 0u);
    EXPECT_EQ(args[3].toString(), name);
    EXPECT_EQ(args[4].toString(), kServiceType);
    EXPECT_EQ(args[5].toString(), QString()); // Avahi's default domain, "local"
    EXPECT_EQ(args[6].toString(), QString()); // the daemon's own host
    EXPECT_EQ(args[7].toUInt(), 8765u);
    const auto txt = qdbus_cast<QList<QByteArray>>(args[8]);
    const QString instance = settings().string(DnsSdAdvertiser::instanceIdentifierKey).value_or(QString());
    EXPECT_EQ(txt,
              (QList<QByteArray> { "version=0.1.0", "hostname=fakehost.local", "port=8765",
                                   "instance=" + instance.toUtf8() }));
}

TEST_F(DnsSdPrivateBusTest, ADaemonThatLeavesAndComesBackIsPublishedToAgain)
{
    attachFakeAvahi();
    auto advertiser = makeAdvertiserOnPrivateBus(uniqueServiceName());
    QSignalSpy failures(advertiser.get(), &DnsSdAdvertiser::publishFailed);
    ASSERT_TRUE(publish(*advertiser, 8765));

    m_fake.leaveBus();
    // No call is in progress at this point, so the advertiser has to notice the loss by watching
    // the name.
    ASSERT_TRUE(failures.wait(kAnswerMs));
    EXPECT_EQ(failures.first().first().toString(), QStringLiteral("the Avahi daemon is not running"));
    EXPECT_FALSE(advertiser->isPublished());
    EXPECT_TRUE(advertiser->isAdvertising());

    // Created after the first publication, so it can only record the second one.
    QSignalSpy published(advertiser.get(), &DnsSdAdvertiser::published);
    m_fake.rejoinBus();
    ASSERT_TRUE(published.wait(kAnswerMs));
    EXPECT_TRUE(advertiser->isPublished());
}

TEST_F(DnsSdPrivateBusTest, StopWhilePublishingLeavesNothingOfTheOldPublication)
{
    attachFakeAvahi();
    auto advertiser = makeAdvertiserOnPrivateBus(uniqueServiceName());
    QSignalSpy published(advertiser.get(), &DnsSdAdvertiser::published);
    QSignalSpy failures(advertiser.get(), &DnsSdAdvertiser::publishFailed);

    advertiser->start(8765);
    // Stops the first attempt halfway: its group exists and has its service, but it has not been
    // reported as established.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_fake.addedServices.empty(); }, kAnswerMs));
    advertiser->stop(); // its Commit and state changes are still to come
    advertiser->start(8766);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !published.isEmpty(); }, kAnswerMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_fake.freedGroups.empty(); }, kAnswerMs));
    // The first group belongs to the stopped attempt. That it is the only one freed shows that the
    // restart made a group of its own and still holds it.
    EXPECT_EQ(m_fake.freedGroups, std::vector<QString> { QStringLiteral("/Client1/EntryGroup1") });
    ASSERT_EQ(m_fake.addedServices.size(), 2u);
    EXPECT_EQ(m_fake.addedServices.back()[7].toUInt(), 8766u);
    EXPECT_TRUE(advertiser->isAdvertising());
    EXPECT_EQ(advertiser->port(), 8766);
    // The first attempt must not be announced, neither as published nor as failed, even if its
    // signals arrive after the restart.
    EXPECT_EQ(published.size(), 1);
    EXPECT_TRUE(failures.isEmpty());
}

// ---- names and identifiers --------------------------------------------------------------------

struct ComputerNameCase {
    const char* label;
    std::optional<const char*> machineInfo; // absent: no file
    const char* hostName;
    const char* expected;
    friend void PrintTo(const ComputerNameCase& c, std::ostream* os) { *os << c.label; }
};

// Needs no bus: the function under test is given the path of the file and the host name.
class DnsSdComputerNameTest : public ::testing::TestWithParam<ComputerNameCase> { };

TEST_P(DnsSdComputerNameTest, PrettyHostNameElseHostNameElseTovanServer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("machine-info"));
    if (GetParam().machineInfo) {
        // The file object ends with this block, which closes it and writes out its content before
        // computerName() reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*GetParam().machineInfo);
    }
    EXPECT_EQ(DnsSdAdvertiser::computerName(path, QString::fromUtf8(GetParam().hostName)),
              QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    , DnsSdComputerNameTest,
    ::testing::Values(
        ComputerNameCase { "DoubleQuoted", "PRETTY_HOSTNAME=\"Alice's Laptop\"\n", "alice-pc", "Alice's Laptop" },
        ComputerNameCase { "SingleQuoted", "PRETTY_HOSTNAME='Build \"Box\"'\n", "h", "Build \"Box\"" },
        ComputerNameCase { "Escapes", "PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\\\ there\"", "h", "Say \"hi\" \\ there" },
        ComputerNameCase { "AmongOtherKeys",
                           "# set by hostnamectl\nICON_NAME=computer\nPRETTY_HOSTNAME=Plain\nCHASSIS=laptop\n", "h",
                           "Plain" },
        ComputerNameCase { "EmptyPrettyName", "PRETTY_HOSTNAME=\"\"\n", "alice-pc", "alice-pc" },
        ComputerNameCase { "NoFile", std::nullopt, "alice-pc", "alice-pc" },
        ComputerNameCase { "NothingAtAll", std::nullopt, "", "Tovan Server" }),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

struct InstanceCase {
    const char* label;
    std::optional<const char*> stored; // absent: no key
    // False when a new identifier must be made, which covers an empty stored value as well as a
    // missing one.
    bool keepsStored;
    friend void PrintTo(const InstanceCase& c, std::ostream* os) { *os << c.label; }
};

class DnsSdInstanceIdentifierTest : public ::testing::TestWithParam<InstanceCase> { };

TEST_P(DnsSdInstanceIdentifierTest, StoredNonEmptyValueElseNewUpperCaseUuid)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Settings settings(dir.filePath(QStringLiteral("settings.ini")));
    if (GetParam().stored)
        settings.setString(DnsSdAdvertiser::instanceIdentifierKey, QString::fromUtf8(*GetParam().stored));

    const QString identifier = DnsSdAdvertiser::instanceIdentifier(settings);
    if (GetParam().keepsStored)
        EXPECT_EQ(identifier, QString::fromUtf8(*GetParam().stored));
    else
        EXPECT_TRUE(kUpperCaseUuid.match(identifier).hasMatch()) << toStd(identifier);
    // Asking for the identifier also stores it. Without that, a new one would be made on each
    // launch.
    EXPECT_EQ(settings.string(DnsSdAdvertiser::instanceIdentifierKey), identifier);
    // A second call returns the same value, so an identifier just made is treated like one that
    // was already there.
    EXPECT_EQ(DnsSdAdvertiser::instanceIdentifier(settings), identifier);
}

// "HOST-1" is not a UUID and is kept all the same: a stored value is only tested for being empty,
// not for its form.
INSTANTIATE_TEST_SUITE_P(, DnsSdInstanceIdentifierTest,
                         ::testing::Values(InstanceCase { "Missing", std::nullopt, false },
                                           InstanceCase { "Empty", "", false },
                                           InstanceCase { "Stored", "HOST-1", true }),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

} // namespace
