/*
 * Feeds two backends recorded program output and compares the parsed events and session
 * identifiers with stored expectations. RecordedRun joins a fixture name with a factory for the
 * backend and the expected identifier, and kRuns hands its entries to both tests, so a new
 * recording means two fixture files and one entry there. The first test asks the backend directly,
 * line by line; the second goes through a stream reader, which keeps the session between lines.
 */
#include "AgentTestSupport.h"

#include "agents/AgentStreamRules.h"
#include "agents/ClaudeCodeBackend.h"
#include "agents/CursorCLIBackend.h"

#include <QFile>

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

using namespace Qt::StringLiterals;

// Whole recorded runs of both programs, line by line, against the events the phone must
// receive for each line (fixtures/<run>.jsonl and fixtures/<run>.events.jsonl).
namespace tovan {
namespace {

QList<QByteArray> fixtureLines(const QString& name)
{
    QFile file(QStringLiteral(TOVAN_AGENT_FIXTURES) + u'/' + name);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    // A file ending in a newline splits into one empty element too many: "a\nb\n" gives "a", "b"
    // and "", and the last is dropped. Empty lines further up stay, so both files keep their
    // numbering. A file that does not open yields an empty list.
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

struct RecordedRun {
    const char* name;
    std::function<std::unique_ptr<AgentBackend>()> backend;
    const char* sessionId;
};

class RecordedRunTest : public ::testing::TestWithParam<RecordedRun> { };

TEST_P(RecordedRunTest, EveryLineYieldsItsEvents)
{
    const RecordedRun& run = GetParam();
    const auto backend = run.backend();
    const QList<QByteArray> lines = fixtureLines(QString::fromLatin1(run.name) + u".jsonl"_s);
    const QList<QByteArray> expected = fixtureLines(QString::fromLatin1(run.name) + u".events.jsonl"_s);
    ASSERT_EQ(lines.size(), expected.size());
    // Two files that failed to open would have equal sizes, 0 and 0, so this floor is what stops
    // the test there.
    ASSERT_GT(lines.size(), 10);

    std::size_t eventCount = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i + 1));
        const auto events = backend->parseEvents(lines[i]);
        testing::expectEvents(events, std::string_view(expected[i].constData(), std::size_t(expected[i].size())));
        // The line goes through the same backend a second time, so parsing must not depend on
        // having seen it once already.
        EXPECT_EQ(backend->parseEvent(lines[i]), events.empty() ? std::nullopt : std::optional(events.front()));
        // Every line of a run names the program's session.
        EXPECT_EQ(backend->extractSessionId(lines[i]), QString::fromLatin1(run.sessionId));
        eventCount += events.size();
    }
    EXPECT_GT(eventCount, 10u);
}

// A run's reader names the session from the lines it reads for their events: the latest
// identifier wins, and a line that is no JSON object, or names none, changes nothing.
TEST_P(RecordedRunTest, RunReaderFollowsTheSessionIdentifier)
{
    // The backend is a temporary that dies with this statement, so the reader has to work without
    // it.
    const auto reader = GetParam().backend()->newStreamReader();
    EXPECT_EQ(reader->sessionId(), std::nullopt);
    const struct {
        QByteArray line;
        std::optional<QString> named;
    } steps[] = {
        { R"({"type":"system","subtype":"init","session_id":"first"})", u"first"_s },
        { R"({"type":"result","subtype":"success","session_id":"half)", u"first"_s },
        { R"({"type":"assistant","session_id":7})", u"first"_s },
        { R"({"type":"user","session_id":"second","message":{}})", u"second"_s },
        { R"(["session_id","third"])", u"second"_s },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.line.toStdString());
        reader->read(step.line);
        EXPECT_EQ(reader->sessionId(), step.named);
    }
    // The reader still holds "second" here, so the recording has to replace it.
    for (const QByteArray& line : fixtureLines(QString::fromLatin1(GetParam().name) + u".jsonl"_s))
        reader->read(line);
    EXPECT_EQ(reader->sessionId(), QString::fromLatin1(GetParam().sessionId));
}

const RecordedRun kRuns[] = {
    { "claude-run", [] { return std::make_unique<ClaudeCodeBackend>(AgentHostEnvironment {}); },
      "5f0a7c2e-3b41-4d8e-9a1f-2c6d8e4b7a10" },
    { "cursor-run", [] { return std::make_unique<CursorCLIBackend>(AgentHostEnvironment {}); },
      "b3c1e8f4-7a2d-4f60-8e19-5d4c3b2a1f00" },
};

INSTANTIATE_TEST_SUITE_P(Fixtures, RecordedRunTest, ::testing::ValuesIn(kRuns), [](const auto& paramInfo) {
    // Test names may hold letters, digits and underscores, so "claude-run" becomes "claude_run".
    std::string name = paramInfo.param.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

} // namespace
} // namespace tovan
