#include "terminal/PTYManager.h"
#include "support/LogCapture.h"
#include "support/RecordingTransport.h"
#include "terminal/PTYSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

using namespace std::chrono_literals;

// Failure messages show terminal output as text with escapes, not byte by byte.
static void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toPercentEncoding(" !\"#$&'()*+,/:;<=>?@[]^`{|}~").toStdString() << '"';
}

namespace tovan {
namespace {

using test::RecordingTransport;

constexpr int kShellTimeoutMs = 20000;

// Sets an environment variable for the lifetime of a test and puts the old value back.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<QByteArray>& value)
        : m_name(name)
        , m_wasSet(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (m_wasSet)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* m_name;
    bool m_wasSet;
    QByteArray m_old;
};

// The parent process of `pid` and its state letter, from /proc; nothing once it is gone.
std::optional<std::pair<pid_t, char>> processStatus(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // "pid (command) state ppid ...": the command may hold spaces and parentheses.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2 || fields[0].isEmpty())
        return std::nullopt;
    return std::pair { static_cast<pid_t>(fields[1].toInt()), fields[0][0] };
}

// Reaped, or never ours: a child that exited and was not reaped is still listed as a zombie.
bool reaped(pid_t pid)
{
    const auto status = processStatus(pid);
    return !status || status->first != ::getpid();
}

// Children of this process, or only those that exited and were not reaped.
bool hasChildren(bool zombiesOnly = false)
{
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool isPid = false;
        const pid_t pid = static_cast<pid_t>(entry.toInt(&isPid));
        if (!isPid)
            continue;
        const auto status = processStatus(pid);
        if (status && status->first == ::getpid() && (!zombiesOnly || status->second == 'Z'))
            return true;
    }
    return false;
}

struct EndNotice {
    TransportPtr connection;
    QString sessionId;
};

class PTYManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        // Leaves the login shells with empty start-up files and a known shell.
        homeVariable.emplace("HOME", home.path().toUtf8());
        shellVariable.emplace("SHELL", QByteArray("/bin/bash"));
    }

    void TearDown() override
    {
        manager.reset();
        // Every shell this test started is gone and reaped before its home is removed.
        EXPECT_TRUE(QTest::qWaitFor([] { return !hasChildren(); }, kShellTimeoutMs));
    }

    std::shared_ptr<RecordingTransport> newTransport() { return std::make_shared<RecordingTransport>(); }

    SessionEndedCallback recordEnd()
    {
        return [this](const TransportPtr& connection, const QString& id) { ended.push_back({ connection, id }); };
    }

    // Asks for a session; the outcome arrives later, from the event loop.
    std::shared_ptr<std::optional<Result<void>>> startSession(const QString& id, const TransportPtr& connection,
                                                              const QString& clientID = QStringLiteral("A"),
                                                              const std::optional<QString>& workingDirectory
                                                              = std::nullopt)
    {
        auto outcome = std::make_shared<std::optional<Result<void>>>();
        manager->createSession(id, workingDirectory, connection, clientID, recordEnd(),
                               [outcome](Result<void> created) { *outcome = std::move(created); });
        return outcome;
    }

    static Result<void> awaitOutcome(const std::shared_ptr<std::optional<Result<void>>>& outcome)
    {
        (void)QTest::qWaitFor([&] { return outcome->has_value(); }, kShellTimeoutMs);
        return outcome->value_or(Error { QStringLiteral("no outcome in time") });
    }

    void create(const QString& id, const TransportPtr& connection, const QString& clientID = QStringLiteral("A"),
                const std::optional<QString>& workingDirectory = std::nullopt)
    {
        const auto created = awaitOutcome(startSession(id, connection, clientID, workingDirectory));
        ASSERT_TRUE(created) << created.error().toStdString();
        ASSERT_TRUE(manager->hasSession(id));
    }

    // Runs `echo` in the shell so that `expression` is expanded, and returns the expansion.
    // The tag is split in the typed line, so the terminal's echo of that line never matches.
    std::optional<QByteArray> ask(const QString& id, const RecordingTransport& transport, const QByteArray& tag,
                                  const QByteArray& expression)
    {
        manager->writeInput(id, "echo \"" + tag.left(1) + "\"\"" + tag.mid(1) + "=[" + expression + "]]\"\n");
        const QByteArray open = tag + "=[";
        std::optional<QByteArray> answer;
        (void)QTest::qWaitFor(
            [&] {
                const QByteArray output = transport.output(id);
                const qsizetype start = output.indexOf(open);
                const qsizetype end = start < 0 ? -1 : output.indexOf("]]", start);
                if (end >= 0)
                    answer = output.mid(start + open.size(), end - start - open.size());
                return answer.has_value();
            },
            kShellTimeoutMs);
        return answer;
    }

    pid_t shellPid(const QString& id, const RecordingTransport& transport)
    {
        const auto pid = ask(id, transport, "PID", "$$");
        return pid ? static_cast<pid_t>(pid->toInt()) : -1;
    }

    static bool waitForOutput(const RecordingTransport& transport, const QByteArray& needle, const QString& id = {})
    {
        return QTest::qWaitFor([&] { return transport.output(id).contains(needle); }, kShellTimeoutMs);
    }

    QString inHome(const QString& name) const { return home.path() + QLatin1Char('/') + name; }

    QTemporaryDir home;
    std::optional<ScopedEnvironment> homeVariable;
    std::optional<ScopedEnvironment> shellVariable;
    std::vector<EndNotice> ended;
    std::unique_ptr<PTYManager> manager = std::make_unique<PTYManager>();
};

TEST_F(PTYManagerTest, ShellRunsTypedCommandsAndSendsTheirOutput)
{
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);

    manager->writeInput(QStringLiteral("s1"), "echo hello\n");
    // The command's output is a line of its own; the echo of the typed line is not.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QByteArray output = transport->output();
            return output.contains("\nhello\r\n") || output.contains("\rhello\r\n");
        },
        kShellTimeoutMs));

    EXPECT_EQ(transport->undecodable, 0);
    for (const auto& chunk : transport->chunks) {
        EXPECT_EQ(chunk.sessionId, QStringLiteral("s1"));
        EXPECT_GT(chunk.data.size(), 0);
        EXPECT_LE(chunk.data.size(), PTYSession::kReadSize);
    }
}

// A paste larger than the terminal takes at once arrives whole and in order.
TEST_F(PTYManagerTest, LargeInputArrivesWholeAndInOrder)
{
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);
    const QString file = inHome(QStringLiteral("pasted"));
    ASSERT_TRUE(manager->writeInput(QStringLiteral("s1"), "stty -echo; cat > '" + QFile::encodeName(file) + "'\n"));
    QByteArray pasted;
    for (int line = 0; pasted.size() < 1024 * 1024; ++line)
        pasted += QByteArray::number(line).rightJustified(99, '.') + '\n';
    ASSERT_TRUE(manager->writeInput(QStringLiteral("s1"), pasted.first(pasted.size() / 2)));
    ASSERT_TRUE(manager->writeInput(QStringLiteral("s1"), pasted.sliced(pasted.size() / 2)));
    ASSERT_TRUE(manager->writeInput(QStringLiteral("s1"), "\x04"));
    QByteArray arrived;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QFile f(file);
            arrived = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            return arrived.size() >= pasted.size();
        },
        kShellTimeoutMs * 3));
    EXPECT_EQ(arrived.size(), pasted.size());
    EXPECT_TRUE(arrived == pasted);
}

// A shell that reads nothing (a program that ignores its input) holds a bounded amount;
// more is refused as a whole, never cut.
TEST_F(PTYManagerTest, InputBeyondWhatTheShellHoldsIsRefused)
{
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);
    ASSERT_TRUE(manager->writeInput(QStringLiteral("s1"), "exec sleep 600\n"));
    const QByteArray chunk(PTYSession::kMaxPendingInput / 2, 'x');
    EXPECT_TRUE(manager->writeInput(QStringLiteral("s1"), chunk));
    test::LogCapture logs;
    EXPECT_FALSE(manager->writeInput(QStringLiteral("s1"), chunk + chunk));
    EXPECT_TRUE(logs.contains("PTY", "Terminal input of"));
    EXPECT_TRUE(manager->writeInput(QStringLiteral("s1"), "y"));
    EXPECT_FALSE(manager->writeInput(QStringLiteral("unknown"), "y"));
}

TEST_F(PTYManagerTest, DuplicateIdentifierIsRefusedAndLeavesTheLiveSessionAlone)
{
    const auto first = newTransport();
    const auto second = newTransport();
    create(QStringLiteral("s1"), first);

    const auto created = awaitOutcome(startSession(QStringLiteral("s1"), second, QStringLiteral("B")));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), QStringLiteral("Session already exists"));

    EXPECT_EQ(manager->sessionCount(), 1);
    EXPECT_EQ(manager->sessionIds(QStringLiteral("A")), QStringList { QStringLiteral("s1") });
    EXPECT_EQ(ask(QStringLiteral("s1"), *first, "ALIVE", "$((6*7))"), QByteArray("42"));
    EXPECT_TRUE(second->chunks.empty());
}

struct DirectoryCase {
    std::string name;
    std::function<std::optional<QString>(const QString& home)> requested;
    std::function<QString(const QString& home)> expected; // empty: the host's current directory
};

void PrintTo(const DirectoryCase& c, std::ostream* os)
{
    *os << c.name;
}

class PTYManagerDirectoryTest : public PTYManagerTest, public ::testing::WithParamInterface<DirectoryCase> { };

TEST_P(PTYManagerDirectoryTest, ShellStartsInTheRequestedDirectoryOrTheHosts)
{
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("x")));
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("dir")));
    QFile file(inHome(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport, QStringLiteral("A"), GetParam().requested(home.path()));

    const QString expected = GetParam().expected(home.path());
    const QString wanted = QFileInfo(expected.isEmpty() ? QDir::currentPath() : expected).canonicalFilePath();
    EXPECT_EQ(ask(QStringLiteral("s1"), *transport, "CWD", "$(pwd -P)"), wanted.toUtf8());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PTYManagerDirectoryTest,
    ::testing::Values(
        DirectoryCase { "absent", [](const QString&) { return std::nullopt; },
                        [](const QString&) { return QString(); } },
        DirectoryCase { "empty", [](const QString&) { return QString(); }, [](const QString&) { return QString(); } },
        DirectoryCase { "missing", [](const QString& home) { return home + QStringLiteral("/missing"); },
                        [](const QString&) { return QString(); } },
        DirectoryCase { "regular_file", [](const QString& home) { return home + QStringLiteral("/file"); },
                        [](const QString&) { return QString(); } },
        DirectoryCase { "directory", [](const QString& home) { return home + QStringLiteral("/dir"); },
                        [](const QString& home) { return home + QStringLiteral("/dir"); } },
        DirectoryCase { "tilde_slash", [](const QString&) { return QStringLiteral("~/x"); },
                        [](const QString& home) { return home + QStringLiteral("/x"); } },
        DirectoryCase { "tilde_alone", [](const QString&) { return QStringLiteral("~"); },
                        [](const QString& home) { return home; } }),
    [](const auto& paramInfo) { return paramInfo.param.name; });

struct ShellCase {
    std::string name;
    std::function<std::optional<QByteArray>(const QString& home)> shellVariable;
    std::function<QString(const QString& home)> expected;
};

void PrintTo(const ShellCase& c, std::ostream* os)
{
    *os << c.name;
}

// Without a usable $SHELL: the user's login shell from the password database, else /bin/sh.
QString loginShellOrSh()
{
    const passwd* user = ::getpwuid(::getuid());
    const QString login = user && user->pw_shell ? QFile::decodeName(user->pw_shell) : QString();
    return !login.isEmpty() && QFileInfo::exists(login) ? login : QStringLiteral("/bin/sh");
}

class PTYManagerShellTest : public PTYManagerTest, public ::testing::WithParamInterface<ShellCase> { };

TEST_P(PTYManagerShellTest, RunsTheChosenShellAsALoginShell)
{
    ASSERT_TRUE(QFile::link(QStringLiteral("/bin/sh"), inHome(QStringLiteral("login-shell"))));
    const ScopedEnvironment shell("SHELL", GetParam().shellVariable(home.path()));

    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);

    // The shell sees its own path as $0 and "-l" as its only argument.
    EXPECT_EQ(ask(QStringLiteral("s1"), *transport, "SHELL", "$0"), GetParam().expected(home.path()).toUtf8());
    EXPECT_EQ(ask(QStringLiteral("s1"), *transport, "ARGS", "$(tr '\\0' ' ' < /proc/$$/cmdline)"),
              GetParam().expected(home.path()).toUtf8() + " -l ");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PTYManagerShellTest,
    ::testing::Values(ShellCase { "named_by_SHELL", [](const QString&) { return QByteArray("/bin/sh"); },
                                  [](const QString&) { return QStringLiteral("/bin/sh"); } },
                      ShellCase { "SHELL_with_tilde", [](const QString&) { return QByteArray("~/login-shell"); },
                                  [](const QString& home) { return home + QStringLiteral("/login-shell"); } },
                      ShellCase { "SHELL_names_a_missing_file",
                                  [](const QString&) { return QByteArray("/nonexistent/shell"); },
                                  [](const QString&) { return loginShellOrSh(); } },
                      ShellCase { "SHELL_unset", [](const QString&) { return std::nullopt; },
                                  [](const QString&) { return loginShellOrSh(); } }),
    [](const auto& paramInfo) { return paramInfo.param.name; });

TEST_F(PTYManagerTest, ShellThatCannotBeExecutedFailsTheCreation)
{
    QFile script(inHome(QStringLiteral("not-executable")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    const ScopedEnvironment shell("SHELL", script.fileName().toUtf8());

    const auto created = awaitOutcome(startSession(QStringLiteral("s1"), newTransport()));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), QStringLiteral("Process launch failed: Permission denied"));
    EXPECT_FALSE(manager->hasSession(QStringLiteral("s1")));
    EXPECT_TRUE(QTest::qWaitFor([] { return !hasChildren(true); }, kShellTimeoutMs));
}

TEST_F(PTYManagerTest, PseudoTerminalIsSetUpForAnInteractiveShell)
{
    // sh, because bash would take the terminal as its controlling terminal by itself.
    const ScopedEnvironment shell("SHELL", QByteArray("/bin/sh"));
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);
    const QString id = QStringLiteral("s1");

    const auto settings = ask(id, *transport, "STTY", "$(stty -a | tr '\\n' ' ')");
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->contains("erase = ^?;")) << settings->toStdString();
    const auto words = QString::fromUtf8(*settings).split(QRegularExpression(QStringLiteral("[\\s;]+")));
    for (const char* flag : { "icrnl", "ixon", "ixoff", "echo", "echoe", "echok", "isig", "icanon", "iexten" })
        EXPECT_TRUE(words.contains(QLatin1String(flag))) << flag << " is off: " << settings->toStdString();

    // The shell leads its own session, and the terminal is its controlling terminal.
    const auto stat = ask(id, *transport, "STAT", "$(cut -d' ' -f4-8 /proc/$$/stat)");
    ASSERT_TRUE(stat);
    const auto fields = stat->split(' '); // ppid, process group, session, tty, terminal's process group
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields[2], ask(id, *transport, "SELF", "$$"));
    EXPECT_NE(fields[3], "0");
    EXPECT_NE(fields[4], "-1");
}

TEST_F(PTYManagerTest, ShellInheritsNoDescriptorOfTheHost)
{
    // As a library might leave one: without close-on-exec.
    const int stray
        = ::open(QFile::encodeName(inHome(QStringLiteral("stray-descriptor"))).constData(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(stray, 0);
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);
    const QString id = QStringLiteral("s1");

    const auto found = ask(id, *transport, "LEAKS", "$(ls -l /proc/$$/fd | grep -c -e stray-descriptor -e ptmx)");
    ::close(stray);
    EXPECT_EQ(found, QByteArray("0"));
}

TEST_F(PTYManagerTest, ShellStartsWithDefaultSignalHandling)
{
    // As the host's signal watcher does: blocked for the whole process, and one ignored.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);
    ::signal(SIGPIPE, previousPipe);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    // A command the shell starts inherits what the shell itself was given.
    const auto masks = ask(QStringLiteral("s1"), *transport, "SIGNALS",
                           "$(grep -E '^Sig(Blk|Ign)' /proc/self/status | cut -f2 | tr '\\n' ' ')");
    ASSERT_TRUE(masks);
    const auto words = masks->split(' ');
    ASSERT_GE(words.size(), 2);
    EXPECT_EQ(words[0].toULongLong(nullptr, 16), 0u) << "blocked signals: " << words[0].toStdString();
    EXPECT_EQ(words[1].toULongLong(nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE is ignored";
}

TEST_F(PTYManagerTest, ResizeReachesTheShellAndOutOfRangeValuesAreIgnored)
{
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);
    const QString id = QStringLiteral("s1");
    EXPECT_EQ(ask(id, *transport, "START", "$(stty size)"), QByteArray("24 80"));

    manager->resize(id, -1, 10);
    manager->resize(id, 65536, 10);
    manager->resize(id, 100, 70000);
    manager->resize(QStringLiteral("unknown"), 100, 10);
    EXPECT_EQ(ask(id, *transport, "IGNORED", "$(stty size)"), QByteArray("24 80"));

    manager->resize(id, 120, 40);
    EXPECT_EQ(ask(id, *transport, "RESIZED", "$(stty size)"), QByteArray("40 120"));
    manager->resize(id, 65535, 0);
    EXPECT_EQ(ask(id, *transport, "EDGES", "$(stty size)"), QByteArray("0 65535"));
}

// The shell starts off the main thread. What the phone sends meanwhile is neither lost nor
// let in twice: typed input and the window size reach the shell once it runs, a second
// session of the same name is refused, and a close ends the shell as soon as it runs.
TEST_F(PTYManagerTest, WhatArrivesWhileTheShellStartsIsKeptForIt)
{
    const auto transport = newTransport();
    const QString id = QStringLiteral("s1");
    const auto outcome = startSession(id, transport);
    EXPECT_TRUE(manager->hasSession(id));
    EXPECT_TRUE(manager->writeInput(id, "echo \"T\"\"YPED=[$(stty size)]]\"\n"));
    manager->resize(id, 120, 40);
    const auto duplicate = startSession(id, newTransport(), QStringLiteral("B"));
    ASSERT_TRUE(duplicate->has_value());
    EXPECT_FALSE(**duplicate);

    ASSERT_TRUE(awaitOutcome(outcome));
    EXPECT_TRUE(waitForOutput(*transport, "TYPED=[40 120]]", id));

    const QString closed = QStringLiteral("s2");
    const auto closedOutcome = startSession(closed, newTransport());
    manager->closeSession(closed);
    EXPECT_TRUE(awaitOutcome(closedOutcome));
    EXPECT_FALSE(manager->hasSession(closed));
    EXPECT_EQ(manager->sessionIds(QStringLiteral("A")), QStringList { id });
}

TEST_F(PTYManagerTest, CloseEndsTheShellSilentlyAndReapsIt)
{
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport);
    const pid_t pid = shellPid(QStringLiteral("s1"), *transport);
    ASSERT_GT(pid, 0);

    manager->closeSession(QStringLiteral("unknown"));
    manager->closeSession(QStringLiteral("s1"));
    EXPECT_FALSE(manager->hasSession(QStringLiteral("s1")));
    EXPECT_EQ(manager->sessionCount(), 0);

    EXPECT_TRUE(QTest::qWaitFor([&] { return reaped(pid); }, kShellTimeoutMs));
    EXPECT_TRUE(ended.empty());
    manager->writeInput(QStringLiteral("s1"), "echo nobody\n");
    EXPECT_EQ(manager->resumeSession(QStringLiteral("s1"), transport), std::nullopt);
}

TEST_F(PTYManagerTest, ExitAnnouncesTheEndOnTheTransportAttachedLast)
{
    const auto first = newTransport();
    const auto resumed = newTransport();
    auto dropped = newTransport();
    create(QStringLiteral("resumed"), first);
    create(QStringLiteral("dropped"), dropped);
    const pid_t resumedPid = shellPid(QStringLiteral("resumed"), *first);
    const pid_t droppedPid = shellPid(QStringLiteral("dropped"), *dropped);

    ASSERT_TRUE(manager->resumeSession(QStringLiteral("resumed"), resumed));
    const auto chunksBefore = first->chunks.size();
    dropped.reset();
    manager->writeInput(QStringLiteral("resumed"), "exit\n");
    manager->writeInput(QStringLiteral("dropped"), "exit\n");

    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 2; }, kShellTimeoutMs));
    for (const auto& notice : ended) {
        if (notice.sessionId == QStringLiteral("resumed"))
            EXPECT_EQ(notice.connection, resumed);
        else
            EXPECT_EQ(notice.connection, nullptr) << "the transport no longer exists";
    }
    EXPECT_NE(ended[0].sessionId, ended[1].sessionId);
    EXPECT_EQ(first->chunks.size(), chunksBefore) << "output went to the old transport after the resume";
    EXPECT_EQ(manager->sessionCount(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reaped(resumedPid) && reaped(droppedPid); }, kShellTimeoutMs));
    EXPECT_EQ(ended.size(), 2u);
}

TEST_F(PTYManagerTest, SessionsAreListedToTheirClientOnly)
{
    const auto transport = newTransport();
    create(QStringLiteral("s1"), transport, QStringLiteral("A"));
    create(QStringLiteral("s2"), transport, QStringLiteral("B"));
    create(QStringLiteral("s3"), transport, QStringLiteral("A"));
    create(QStringLiteral("s4"), transport, QString());

    const auto sorted = [this](const QString& client) {
        QStringList ids = manager->sessionIds(client);
        ids.sort();
        return ids;
    };
    EXPECT_EQ(sorted(QStringLiteral("A")), (QStringList { QStringLiteral("s1"), QStringLiteral("s3") }));
    EXPECT_EQ(sorted(QStringLiteral("B")), QStringList { QStringLiteral("s2") });
    EXPECT_EQ(sorted(QString()), QStringList { QStringLiteral("s4") });
    EXPECT_TRUE(sorted(QStringLiteral("C")).isEmpty());
    EXPECT_EQ(manager->sessionCount(), 4);

    manager->closeSession(QStringLiteral("s1"));
    EXPECT_EQ(sorted(QStringLiteral("A")), QStringList { QStringLiteral("s3") });
    EXPECT_EQ(manager->sessionCount(), 3);
    EXPECT_TRUE(manager->hasSession(QStringLiteral("s2")));
    EXPECT_FALSE(manager->hasSession(QStringLiteral("s1")));
}

TEST_F(PTYManagerTest, ResumeOfAnUnknownSessionFindsNothing)
{
    EXPECT_EQ(manager->resumeSession(QStringLiteral("missing"), newTransport()), std::nullopt);
}

// While all output since the start fits the scrollback and no phone resumed yet, the replay
// is those bytes, as they came; after that, a repaint of the screen.
TEST_F(PTYManagerTest, ReplayIsRawOnlyWhileItBeginsAtTheStart)
{
    const auto first = newTransport();
    create(QStringLiteral("s1"), first);
    ASSERT_EQ(ask(QStringLiteral("s1"), *first, "SUM", "$((6*7))"), QByteArray("42"));

    const auto second = newTransport();
    const auto raw = manager->resumeSession(QStringLiteral("s1"), second);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 1u);
    EXPECT_EQ(raw->front(), first->output());

    ASSERT_EQ(ask(QStringLiteral("s1"), *second, "PRODUCT", "$((6*8))"), QByteArray("48"));
    const auto repaint = manager->resumeSession(QStringLiteral("s1"), newTransport());
    ASSERT_TRUE(repaint);
    ASSERT_EQ(repaint->size(), 1u);
    EXPECT_TRUE(repaint->front().startsWith("\x1b"
                                            "c"));
    EXPECT_TRUE(repaint->front().contains("PRODUCT=[48]]"));
    EXPECT_TRUE(repaint->front().contains("SUM=[42]]"));
}

// "N\r\n" for first..last, as seq prints through a terminal.
QByteArray seqOutput(int first, int last)
{
    QByteArray out;
    for (int i = first; i <= last; ++i)
        out += QByteArray::number(i) + "\r\n";
    return out;
}

// The phone goes away, idle or while output is held back for it; the shell keeps
// printing far more than the pseudo-terminal can buffer.
class PTYManagerDetachedTest : public PTYManagerTest, public ::testing::WithParamInterface<bool> { };

TEST_P(PTYManagerDetachedTest, OutputWhileDetachedIsKeptAndReplayed)
{
    const bool congested = GetParam();
    manager->setCongestionRecheckInterval(10ms);
    auto gone = newTransport();
    if (congested)
        gone->pendingAfterSend = 64 * 1024;
    create(QStringLiteral("s1"), gone);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !gone->chunks.empty(); }, kShellTimeoutMs));
    gone.reset();

    // `touch` runs only after seq has written everything: the session kept reading.
    manager->writeInput(QStringLiteral("s1"), "seq 1 60000; touch \"$HOME/done\"\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(inHome(QStringLiteral("done"))); }, kShellTimeoutMs));

    const auto phone = newTransport();
    const auto replay = manager->resumeSession(QStringLiteral("s1"), phone);
    ASSERT_TRUE(replay);
    ASSERT_EQ(replay->size(), 1u);
    // More than the scrollback holds: a repaint from the model, with as much history as the
    // same budget takes.
    EXPECT_TRUE(replay->front().startsWith("\x1b"
                                           "c"));
    EXPECT_LE(replay->front().size(), 65536);
    const auto again = manager->resumeSession(QStringLiteral("s1"), phone);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_TRUE(again->front().startsWith("\x1b"
                                          "c"))
        << "a later phone is shown the screen too";

    // What was still in the pseudo-terminal arrives live, right after the replay.
    const QByteArray tail = seqOutput(56000, 60000);
    EXPECT_TRUE(QTest::qWaitFor([&] { return (replay->front() + phone->output()).contains(tail); }, kShellTimeoutMs));
}

INSTANTIATE_TEST_SUITE_P(Transport, PTYManagerDetachedTest, ::testing::Values(false, true),
                         [](const auto& paramInfo) { return std::string(paramInfo.param ? "congested" : "idle"); });

TEST_F(PTYManagerTest, CongestedTransportHoldsOutputBackWithoutLosingAByte)
{
    // Only the transport's notification may restart reading here.
    manager->setCongestionRecheckInterval(std::chrono::hours(1));
    const auto transport = newTransport();
    transport->pendingAfterSend = 64 * 1024;
    create(QStringLiteral("s1"), transport);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !transport->chunks.empty(); }, kShellTimeoutMs));

    const auto held = transport->chunks.size();
    manager->writeInput(QStringLiteral("s1"), "seq 1 20000; echo \"E\"\"ND\"\n");
    // Negative check: nothing may arrive while 64 KiB are pending.
    EXPECT_FALSE(QTest::qWaitFor([&] { return transport->chunks.size() > held; }, 300));

    // From now on the transport drains on the next turn of the event loop after each send.
    transport->drainsBySelf = true;
    transport->drain();
    ASSERT_TRUE(waitForOutput(*transport, "\nEND\r\n"));

    const QByteArray expected = seqOutput(1, 20000) + "END\r\n";
    EXPECT_TRUE(transport->output().contains(expected)) << "bytes were lost, repeated or reordered";
    EXPECT_EQ(transport->sendsWhileCongested, 0);
    for (const auto& chunk : transport->chunks)
        EXPECT_LE(chunk.data.size(), PTYSession::kReadSize);
}

TEST_F(PTYManagerTest, NoShellIsLeftAsAZombie)
{
    const auto transport = newTransport();
    create(QStringLiteral("exits"), transport);
    create(QStringLiteral("closed"), transport);
    create(QStringLiteral("outlived"), transport);
    const pid_t pids[]
        = { shellPid(QStringLiteral("exits"), *transport), shellPid(QStringLiteral("closed"), *transport),
            shellPid(QStringLiteral("outlived"), *transport) };

    manager->writeInput(QStringLiteral("exits"), "exit\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended.size() == 1; }, kShellTimeoutMs));
    manager->closeSession(QStringLiteral("closed"));
    manager.reset(); // closes "outlived" as closeSession does

    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return reaped(pids[0]) && reaped(pids[1]) && reaped(pids[2]) && !hasChildren(true); }, kShellTimeoutMs));
    EXPECT_EQ(ended.size(), 1u);
}

} // namespace
} // namespace tovan
