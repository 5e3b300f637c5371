// A phone that resumes a session is sent a replay; a fresh terminal that receives it must
// show what one that received every byte shows. Streams run through a real shell on a real
// pseudo-terminal, and both sides are libvterm's screen, not the host's model.
#include "ReferenceTerminal.h"
#include "TerminalStreams.h"
#include "support/RecordingTransport.h"
#include "terminal/PTYManager.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovan {
namespace {

using test::RecordingTransport;
using test::ReferenceTerminal;
using namespace test::streams;

constexpr int kTimeoutMs = 60000;

// 10 MiB of seq. libvterm scrolls its screen with memmove, which AddressSanitizer replaces
// with a slow one of its own, so there the stream is cut to what still takes seconds.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSeqLines = 250000;
#else
constexpr int kSeqLines = 1400000;
#endif

struct ReplayCase {
    std::string name {};
    std::function<QByteArray()> stream {}; // printed by cat; or
    QByteArray command {};                 // run as it is, printing `commandEnd` last
    QByteArray commandEnd {};
    QByteArray probe {}; // what the program prints next, after the resume
    std::optional<std::pair<int, int>> resizeTo {};
    bool holdModels = false;
    // Checked with pyte too, a second emulator (without an alternate screen).
    bool pyte = false;
};

void PrintTo(const ReplayCase& c, std::ostream* os)
{
    *os << c.name;
}

// Keeps output as the bytes it carries, with no envelope to encode and decode again: these
// streams run to megabytes.
class OutputRecorder : public RecordingTransport {
public:
    void sendData(const DataEnvelope&, QByteArrayView data) override
    {
        chunks.push_back(TerminalOutputPayload { QString(), data.toByteArray() });
    }
};

// ONLCR: the terminal turns every line feed a program writes into CR LF.
QByteArray asTerminalPrints(QByteArray bytes)
{
    return bytes.replace("\n", "\r\n");
}

// What pyte shows after `bytes`, described by pyte_state.py.
QString pyteState(const QTemporaryDir& dir, int cols, int rows, const QByteArray& bytes)
{
    const QString path = dir.filePath(QStringLiteral("pyte-input"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QStringLiteral("cannot write ") + path;
    file.close();
    QProcess python;
    python.start(
        QStringLiteral("/usr/bin/python3"),
        { QStringLiteral(QT_TESTCASE_SOURCEDIR "/pyte_state.py"), QString::number(cols), QString::number(rows), path });
    if (!python.waitForFinished(kTimeoutMs) || python.exitCode() != 0)
        return QStringLiteral("pyte_state.py failed: ") + QString::fromUtf8(python.readAllStandardError());
    return QString::fromUtf8(python.readAllStandardOutput());
}

// A terminal manager in a home of its own, and sessions of a phone "A".
class TerminalSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        qputenv("HOME", home.path().toUtf8());
        qputenv("SHELL", "/bin/bash");
    }

    std::shared_ptr<RecordingTransport> create(const QString& id)
    {
        auto transport = std::make_shared<OutputRecorder>();
        std::optional<Result<void>> outcome;
        manager->createSession(id, std::nullopt, transport, QStringLiteral("A"), {},
                               [&](Result<void> created) { outcome = std::move(created); });
        EXPECT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, kTimeoutMs));
        EXPECT_TRUE(outcome && *outcome);
        return transport;
    }

    QTemporaryDir home;
    std::unique_ptr<PTYManager> manager = std::make_unique<PTYManager>();
};

class TerminalReplayTest : public TerminalSessionTest, public ::testing::WithParamInterface<ReplayCase> { };

TEST_P(TerminalReplayTest, FreshTerminalShowsWhatOneFedEveryByteShows)
{
    const ReplayCase& c = GetParam();
    const QString id = QStringLiteral("s1");
    const auto first = create(id);
    // A phone that reconnects at once: from now on nothing is raw from the start.
    const auto second = std::make_shared<OutputRecorder>();
    ASSERT_TRUE(manager->resumeSession(id, second));
    if (c.holdModels)
        manager->holdTerminalModels(true);

    QByteArray command = c.command;
    QByteArray end = c.commandEnd;
    if (c.stream) {
        const QByteArray stream = c.stream();
        QFile file(home.filePath(QStringLiteral("stream")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(stream);
        file.close();
        command = "cat \"$HOME/stream\"";
        end = asTerminalPrints(stream.right(48));
    }
    // Nothing after the stream: the shell gives way to a program that prints nothing.
    manager->writeInput(id, command + "; exec sleep 600\n");
    // The last chunks are enough to see the end (and cheap to look at again and again).
    const auto tail = [&] {
        QByteArray last;
        for (auto chunk = second->chunks.rbegin(); chunk != second->chunks.rend() && last.size() < end.size(); ++chunk)
            last.prepend(chunk->data);
        return last;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return tail().endsWith(end); }, kTimeoutMs)) << tail().toStdString();

    const std::size_t beforeResize = second->chunks.size();
    if (c.resizeTo)
        manager->resize(id, c.resizeTo->first, c.resizeTo->second);

    const auto phone = std::make_shared<RecordingTransport>();
    const auto replay = manager->resumeSession(id, phone);
    ASSERT_TRUE(replay);
    ASSERT_EQ(replay->size(), 1u);
    const auto again = manager->resumeSession(id, std::make_shared<RecordingTransport>());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *replay) << "a second phone gets another repaint";

    const int cols = c.resizeTo ? c.resizeTo->first : 80;
    const int rows = c.resizeTo ? c.resizeTo->second : 24;
    ReferenceTerminal fedEverything(80, 24);
    QByteArray before = first->output();
    for (std::size_t i = 0; i < beforeResize; ++i)
        before += second->chunks[i].data;
    fedEverything.feed(before);
    if (c.resizeTo) {
        fedEverything.resize(cols, rows);
        QByteArray after;
        for (std::size_t i = beforeResize; i < second->chunks.size(); ++i)
            after += second->chunks[i].data;
        fedEverything.feed(after);
    }
    ReferenceTerminal fedReplay(cols, rows);
    fedReplay.feed(replay->front());

    EXPECT_EQ(fedReplay.state().toStdString(), fedEverything.state().toStdString());
    // The replay's history is the newest of what scrolled off.
    const QStringList& shown = fedReplay.history();
    const QStringList& all = fedEverything.history();
    ASSERT_LE(shown.size(), all.size());
    EXPECT_EQ(shown, all.mid(all.size() - shown.size()));
    EXPECT_GE(shown.size(), std::min<qsizetype>(all.size(), 100));

    if (!c.probe.isEmpty()) {
        fedEverything.feed(c.probe);
        fedReplay.feed(c.probe);
        EXPECT_EQ(fedReplay.state().toStdString(), fedEverything.state().toStdString()) << "after the probe";
    }

    if (c.pyte) {
        const QString everyByte = pyteState(home, cols, rows, before + c.probe);
        ASSERT_TRUE(everyByte.contains(QLatin1String("cursor"))) << everyByte.toStdString();
        EXPECT_EQ(pyteState(home, cols, rows, replay->front() + c.probe).toStdString(), everyByte.toStdString());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TerminalReplayTest,
    ::testing::Values(
        ReplayCase { .name = "seq",
                     .command = "seq 1 " + QByteArray::number(kSeqLines) + " | cat",
                     .commandEnd = "\r\n" + QByteArray::number(kSeqLines) + "\r\n" },
        ReplayCase { .name = "coloured_utf8_wide", .stream = [] { return colouredText(); }, .pyte = true },
        ReplayCase { .name = "full_screen_program", .stream = fullScreenProgram, .probe = "\x1b[?1049l" },
        ReplayCase { .name = "normal_screen_after_the_program", .stream = afterFullScreenProgram },
        ReplayCase { .name = "bracketed_paste_mouse_focus_newline", .stream = pasteAndMouse, .pyte = true },
        // pyte draws no DEC line drawing in UTF-8.
        ReplayCase { .name = "dec_line_drawing", .stream = lineDrawing, .probe = "qqx\x0fqqx" },
        ReplayCase { .name = "saved_cursor",
                     .stream = savedCursor,
                     .probe = "\x1b"
                              "8X",
                     .pyte = true },
        ReplayCase { .name = "pending_wrap_at_the_bottom", .stream = pendingWrapAtBottom, .probe = "Z", .pyte = true },
        ReplayCase { .name = "pending_wrap_after_a_wide_character",
                     .stream = pendingWrapInTheMiddle,
                     .probe = "R",
                     .pyte = true },
        ReplayCase { .name = "tab_stops_insert_origin",
                     .stream = tabsInsertOrigin,
                     .probe = "\x1b[1;1H\tT\tU\r\n",
                     .pyte = true },
        ReplayCase { .name = "editor_scrolling", .stream = editorScrolling },
        ReplayCase { .name = "resize_between_output_and_resume",
                     .stream = statusLine,
                     .probe = "more",
                     .resizeTo = std::pair { 100, 30 } },
        ReplayCase { .name = "flood_beyond_the_backlog",
                     .command = "seq 1 450000 | cat",
                     .commandEnd = "\r\n450000\r\n",
                     .holdModels = true }),
    [](const auto& paramInfo) { return paramInfo.param.name; });

struct ProgramCase {
    std::string name;
    QByteArray program;     // run on a file of 300 lines at "$HOME/file"
    QByteArray shownWhenUp; // in its output once it has drawn its screen
    QByteArray quit;        // the keys that end it
};

void PrintTo(const ProgramCase& c, std::ostream* os)
{
    *os << c.name;
}

class TerminalProgramTest : public TerminalSessionTest, public ::testing::WithParamInterface<ProgramCase> { };

// A real pager or editor, idle on the alternate screen, never draws again by itself: the
// replay is all a phone gets. When it quits, the normal screen under it comes back.
TEST_P(TerminalProgramTest, ComesBackToTheScreenAndToTheShellAfterIt)
{
    const ProgramCase& c = GetParam();
    const QByteArray path = QByteArray("/usr/bin/") + c.program.left(c.program.indexOf(' '));
    if (!QFile::exists(QString::fromUtf8(path)))
        GTEST_SKIP() << path.toStdString() << " is not installed";
    QFile file(home.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (int i = 0; i < 300; ++i)
        file.write("line " + QByteArray::number(i) + " of a file, with some words after it\n");
    file.close();

    const QString id = QStringLiteral("s1");
    const auto first = create(id);
    const auto second = std::make_shared<RecordingTransport>();
    ASSERT_TRUE(manager->resumeSession(id, second));
    manager->writeInput(id, "export TERM=xterm-256color; " + c.program + " \"$HOME/file\"; echo \"AFTER\"\"-EXIT\"\n");
    // Drawn on the alternate screen (the typed line's echo comes before it).
    const auto up = [&] {
        const QByteArray output = second->output();
        const qsizetype alternate = output.indexOf("\x1b[?1049h");
        return alternate >= 0 && output.indexOf(c.shownWhenUp, alternate) > alternate;
    };
    ASSERT_TRUE(QTest::qWaitFor(up, kTimeoutMs)) << second->output().toStdString();

    const auto phone = std::make_shared<RecordingTransport>();
    const auto replay = manager->resumeSession(id, phone);
    ASSERT_TRUE(replay && replay->size() == 1u);
    ReferenceTerminal fedEverything(80, 24);
    fedEverything.feed(first->output() + second->output());
    ReferenceTerminal fedReplay(80, 24);
    fedReplay.feed(replay->front());
    EXPECT_EQ(fedReplay.state().toStdString(), fedEverything.state().toStdString());
    EXPECT_TRUE(fedReplay.state().contains(QLatin1String("alternate")));

    manager->writeInput(id, c.quit);
    ASSERT_TRUE(QTest::qWaitFor([&] { return phone->output().contains("AFTER-EXIT"); }, kTimeoutMs))
        << phone->output().toStdString();
    fedEverything.feed(phone->output());
    fedReplay.feed(phone->output());
    EXPECT_EQ(fedReplay.state().toStdString(), fedEverything.state().toStdString()) << "after it quit";
}

INSTANTIATE_TEST_SUITE_P(Programs, TerminalProgramTest,
                         ::testing::Values(ProgramCase { "less", "less -PsRE''ADY", "READY", "q" },
                                           ProgramCase { "vim", "vim -u NONE -N -i NONE -n", "300L", ":q\r" }),
                         [](const auto& paramInfo) { return paramInfo.param.name; });

} // namespace
} // namespace tovan
