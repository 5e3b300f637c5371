// The model on its own: whatever way the output is cut into reads, and wherever a phone
// comes back in the middle of it, the replay plus what follows shows what every byte shows.
#include "terminal/TerminalModel.h"
#include "ReferenceTerminal.h"
#include "TerminalStreams.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tovan {
namespace {

using test::ReferenceTerminal;
using namespace test::streams;

struct StreamCase {
    std::string name;
    std::function<QByteArray()> stream;
};

void PrintTo(const StreamCase& c, std::ostream* os)
{
    *os << c.name;
}

class TerminalModelStreamTest : public ::testing::TestWithParam<StreamCase> { };

// Split UTF-8 characters and sequences across reads change nothing.
TEST_P(TerminalModelStreamTest, ReadsOfAnySizeMakeTheSameModel)
{
    const QByteArray stream = GetParam().stream();
    TerminalModel whole(80, 24);
    whole.feed(stream);
    for (const qsizetype size : { 1, 2, 3, 7, 4093 }) {
        TerminalModel pieces(80, 24);
        for (qsizetype i = 0; i < stream.size(); i += size)
            pieces.feed(QByteArrayView(stream).sliced(i, std::min(size, stream.size() - i)));
        EXPECT_EQ(pieces.repaint(), whole.repaint()) << "reads of " << size << " bytes";
        EXPECT_EQ(pieces.unfinished(), whole.unfinished());
    }
}

// A phone that comes back at any byte, even inside a sequence or a character, gets the
// repaint and the unfinished bytes, then the rest as it comes.
TEST_P(TerminalModelStreamTest, ReplayAtAnyPointThenTheRestShowsWhatEveryByteShows)
{
    const QByteArray stream = GetParam().stream();
    ReferenceTerminal everything(80, 24);
    everything.feed(stream);
    const QString expected = everything.state();
    // Some cuts near each other, so that they land inside sequences, and spread over all.
    const qsizetype step = std::max<qsizetype>(1, stream.size() / 40);
    for (qsizetype cut = 1; cut < stream.size(); cut += step) {
        for (const qsizetype at : { cut, cut + 1, cut + 2 }) {
            if (at >= stream.size())
                continue;
            TerminalModel model(80, 24);
            model.feed(QByteArrayView(stream).first(at));
            ReferenceTerminal resumed(80, 24);
            resumed.feed(model.repaint() + model.unfinished() + stream.sliced(at));
            ASSERT_EQ(resumed.state().toStdString(), expected.toStdString()) << "resumed at byte " << at;
        }
    }
}

// What the repaint leaves out the model does not keep either: a model fed a repaint paints
// the same repaint, so a phone resumed twice in a row sees nothing move.
TEST_P(TerminalModelStreamTest, ARepaintRepaintsItself)
{
    TerminalModel model(80, 24);
    model.feed(GetParam().stream());
    const QByteArray repaint = model.repaint();
    TerminalModel fresh(80, 24);
    fresh.feed(repaint);
    EXPECT_EQ(fresh.repaint().toStdString(), repaint.toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TerminalModelStreamTest,
    ::testing::Values(
        StreamCase { "coloured_utf8_wide", [] { return colouredText(300); } },
        StreamCase { "full_screen_program", fullScreenProgram },
        StreamCase { "normal_screen_after_the_program", afterFullScreenProgram }, StreamCase { "modes", pasteAndMouse },
        StreamCase { "dec_line_drawing", lineDrawing }, StreamCase { "saved_cursor", savedCursor },
        StreamCase { "pending_wrap_after_a_wide_character", pendingWrapInTheMiddle },
        StreamCase { "tab_stops_insert_origin", tabsInsertOrigin }, StreamCase { "editor_scrolling", editorScrolling },
        StreamCase { "title_split_in_two",
                     [] { return normalLines(3) + "\x1b]2;a title long enough to be cut\x07" + "after"; } }),
    [](const auto& paramInfo) { return paramInfo.param.name; });

// After bytes were lost the model starts again at the next line: what a line stream puts
// on the screen afterwards comes out whole.
TEST(TerminalModelTest, LostBytesAreSkippedUpToTheNextLine)
{
    TerminalModel model(80, 24);
    model.feed("before\r\n\x1b[31mred and then cut ");
    model.resynchronize();
    model.feed("8;5;1m garbage of a sequence\r\nline one\r\nline two\r\n");
    EXPECT_EQ(model.rowText(1).trimmed(), QStringLiteral("red and then cut"));
    EXPECT_EQ(model.rowText(2).trimmed(), QStringLiteral("line one"));
    EXPECT_EQ(model.rowText(3).trimmed(), QStringLiteral("line two"));
    EXPECT_TRUE(model.unfinished().isEmpty());
}

// A flood of plain lines handed over at once is mostly skipped: the screen and the cursor
// come out as if every line had been fed, the history holds the newest of them.
TEST(TerminalModelTest, ASkippedFloodOfLinesLeavesTheSameScreen)
{
    const QByteArray before = "\x1b[31mred prompt\x1b[0m$ make\r\n";
    QByteArray flood;
    for (int i = 0; i < 40000; ++i)
        flood += "build line " + QByteArray::number(i) + " with some text after it\r\n";
    flood += "\x1b[1;32mdone\x1b[0m $ ";

    TerminalModel everything(80, 24);
    everything.feed(before + flood);
    TerminalModel skipping(80, 24);
    skipping.feed(before);
    const qsizetype skip = skipping.skippable(flood);
    ASSERT_GT(skip, flood.size() / 2);
    skipping.skip();
    skipping.feed(QByteArrayView(flood).sliced(skip));

    ReferenceTerminal all(80, 24);
    all.feed(everything.repaint());
    ReferenceTerminal skipped(80, 24);
    skipped.feed(skipping.repaint());
    EXPECT_EQ(skipped.state().toStdString(), all.state().toStdString());
    const QStringList& kept = skipped.history();
    ASSERT_GE(kept.size(), 1000);
    EXPECT_EQ(kept, all.history().mid(all.history().size() - kept.size()));

    // Nothing is skipped where rows stay in place or a sequence is open.
    for (const QByteArray& state : { QByteArray("\x1b[?1049h"), QByteArray("\x1b[2;20r"), QByteArray("\x1b[3") }) {
        TerminalModel model(80, 24);
        model.feed(state);
        EXPECT_EQ(model.skippable(flood), 0) << state.toStdString();
    }
}

// Scrolled-off lines are kept only while they fit the repaint's budget, so a session that
// printed for days holds no more than that.
TEST(TerminalModelTest, HistoryStaysWithinTheRepaintBudget)
{
    TerminalModel model(200, 50);
    QByteArray lines;
    for (int i = 0; i < 20000; ++i)
        lines += "a line of build output, number " + QByteArray::number(i) + "\r\n";
    model.feed(lines);
    const QByteArray repaint = model.repaint();
    EXPECT_LE(repaint.size(), TerminalModel::kHistoryBudget);
    EXPECT_GT(repaint.size(), TerminalModel::kHistoryBudget - 200);
    EXPECT_TRUE(repaint.contains("number 19999\r\n"));
    EXPECT_LE(model.historyLines() * 34, TerminalModel::kHistoryBudget);
    EXPECT_LT(model.memoryBytes(), 1024 * 1024);
}

} // namespace
} // namespace tovan
