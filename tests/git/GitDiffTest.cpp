/*
 * Checks how git's diff output becomes a GitDiffFile, both through GitManager::diff on a scratch
 * repository and by giving handwritten text to GitDiffParser. The repository tests commit a first
 * state, change the index or the working tree and then diff one path, so a step out of order
 * changes what git reports. Expected lines are built with line() and compared as whole values,
 * which means that a wrong type, text or number in one of them fails the test. The parser tests
 * need no repository and add input that git would hardly write, such as a header without ranges.
 */
#include "GitTestSupport.h"
#include "git/GitDiffParser.h"
#include "git/GitManager.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace tovan;
using test::TestRepository;

namespace {

using Type = GitDiffLineType;
// Not 0, because 0 is a number the tests expect: the line that closes a new file's diff has old
// number 0.
constexpr std::int64_t none = -1;

// One expected line; `none` for an absent number.
GitDiffLine line(Type type, const char* content, std::int64_t oldNumber, std::int64_t newNumber)
{
    const auto number = [](std::int64_t n) { return n == none ? std::nullopt : std::optional<std::int64_t>(n); };
    return GitDiffLine { type, QString::fromUtf8(content), number(oldNumber), number(newNumber) };
}

class GitDiffTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(repo.isValid()); }

    TestRepository repo;
    // Declared after repo, whose options it takes: members are initialised in the order of their
    // declaration.
    GitManager git { repo.options() };
};

// Real git output for each kind of change, numbered line by line. Every hunk that ends the
// output closes with an empty context line numbered one past its last lines.
TEST_F(GitDiffTest, LinesAreNumberedInBothVersions)
{
    repo.write(u"gone.txt"_s, "x\ny\n");
    repo.write(u"ten.txt"_s, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    repo.write(u"single.txt"_s, "one\n");
    repo.write(u"no-newline.txt"_s, "a");
    repo.write(u"dashes.sql"_s, "select 1;\n-- old note\nselect 2;\n");
    repo.commitAll(u"initial"_s);
    repo.write(u"new.txt"_s, "a\nb\nc\n");
    // Staged, since a plain git diff says nothing of a file the index does not know.
    repo.git({ u"add"_s, u"new.txt"_s });
    repo.git({ u"rm"_s, u"-q"_s, u"gone.txt"_s });
    repo.write(u"ten.txt"_s, "1\n2\n3\n4\nfive\nfive-b\n6\n7\n8\n9\n10\n");
    repo.write(u"single.txt"_s, "two\n");
    repo.write(u"no-newline.txt"_s, "b");
    repo.write(u"dashes.sql"_s, "select 1;\n++ new note\nselect 2;\n");

    struct Case {
        QString path;
        bool staged;
        // Empty for a new file, whose old side git calls /dev/null. The new side of a deleted file
        // is not treated alike: its newPath is the text /dev/null.
        std::optional<QString> oldPath;
        QString newPath;
        std::vector<std::int64_t> range; // oldStart, oldCount, newStart, newCount
        std::vector<GitDiffLine> lines;
    };
    const Case cases[] = {
        { u"new.txt"_s,
          true,
          std::nullopt,
          u"new.txt"_s,
          { 0, 0, 1, 3 },
          { line(Type::addition, "a", none, 1), line(Type::addition, "b", none, 2), line(Type::addition, "c", none, 3),
            line(Type::context, "", 0, 4) } },
        { u"gone.txt"_s,
          true,
          u"gone.txt"_s,
          u"/dev/null"_s,
          { 1, 2, 0, 0 },
          { line(Type::deletion, "x", 1, none), line(Type::deletion, "y", 2, none), line(Type::context, "", 3, 0) } },
        // One line replaced by two: the context after the change is one apart.
        { u"ten.txt"_s,
          false,
          u"ten.txt"_s,
          u"ten.txt"_s,
          { 2, 7, 2, 8 },
          { line(Type::context, "2", 2, 2), line(Type::context, "3", 3, 3), line(Type::context, "4", 4, 4),
            line(Type::deletion, "5", 5, none), line(Type::addition, "five", none, 5),
            line(Type::addition, "five-b", none, 6), line(Type::context, "6", 6, 7), line(Type::context, "7", 7, 8),
            line(Type::context, "8", 8, 9), line(Type::context, "", 9, 10) } },
        // "@@ -1 +1 @@": a range without a comma counts one line.
        { u"single.txt"_s,
          false,
          u"single.txt"_s,
          u"single.txt"_s,
          { 1, 1, 1, 1 },
          { line(Type::deletion, "one", 1, none), line(Type::addition, "two", none, 1),
            line(Type::context, "", 2, 2) } },
        // git's "\ No newline at end of file" notes number nothing.
        { u"no-newline.txt"_s,
          false,
          u"no-newline.txt"_s,
          u"no-newline.txt"_s,
          { 1, 1, 1, 1 },
          { line(Type::deletion, "a", 1, none), line(Type::addition, "b", none, 1), line(Type::context, "", 2, 2) } },
        // A removed "-- …" and an added "++ …" read "--- …" and "+++ …", as file names do:
        // inside a hunk they are its lines.
        { u"dashes.sql"_s,
          false,
          u"dashes.sql"_s,
          u"dashes.sql"_s,
          { 1, 3, 1, 3 },
          { line(Type::context, "select 1;", 1, 1), line(Type::deletion, "-- old note", 2, none),
            line(Type::addition, "++ new note", none, 2), line(Type::context, "select 2;", 3, 3),
            line(Type::context, "", 4, 4) } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const auto diff = git.diff(c.path, c.staged, repo.path());
        ASSERT_TRUE(diff) << diff.error().toStdString();
        EXPECT_FALSE(diff->isBinary);
        EXPECT_EQ(diff->oldPath, c.oldPath);
        EXPECT_EQ(diff->newPath, c.newPath);
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_EQ(diff->hunks.size(), 1u);
        const GitHunk& hunk = diff->hunks.front();
        EXPECT_TRUE(hunk.header.startsWith(u"@@ "));
        // The inner parentheses keep the macro from taking the commas between the braces as its
        // own.
        EXPECT_EQ((std::vector { hunk.oldStart, hunk.oldCount, hunk.newStart, hunk.newCount }), c.range);
        EXPECT_EQ(hunk.lines, c.lines);
    }
}

TEST_F(GitDiffTest, NamesAndFilesWithoutChanges)
{
    repo.write(u"with space.txt"_s, "a\n");
    repo.write(u"naïve.txt"_s, "a\n");
    repo.write(u"same.txt"_s, "a\n");
    repo.commitAll(u"initial"_s);
    repo.write(u"with space.txt"_s, "b\n");
    repo.write(u"naïve.txt"_s, "b\n");
    repo.write(u"untracked.txt"_s, "b\n");

    // git ends names with a space with a tab, and quotes names outside ASCII.
    for (const QString& path : { u"with space.txt"_s, u"naïve.txt"_s }) {
        SCOPED_TRACE(path.toStdString());
        const auto diff = git.diff(path, false, repo.path());
        ASSERT_TRUE(diff);
        EXPECT_EQ(diff->oldPath, path);
        EXPECT_EQ(diff->newPath, path);
        EXPECT_EQ(diff->hunks.size(), 1u);
    }
    for (const auto& [path, staged] : { std::pair { u"same.txt"_s, false }, std::pair { u"same.txt"_s, true },
                                        std::pair { u"untracked.txt"_s, false } }) {
        SCOPED_TRACE(path.toStdString());
        const auto diff = git.diff(path, staged, repo.path());
        ASSERT_TRUE(diff);
        // No changes is a success and not an error: the requested path is returned as newPath,
        // with no oldPath and no hunks.
        EXPECT_EQ(*diff, (GitDiffFile { std::nullopt, path, false, {} }));
    }
}

// Only git's own marker makes a file binary, not a text file that mentions the words.
TEST_F(GitDiffTest, BinaryOnlyByGitsOwnMarker)
{
    // The explicit length matters, since the data starts with a NUL byte, at which a plain C
    // string would end. That byte is also what makes git take the file as binary.
    repo.write(u"image.bin"_s, QByteArray("\x00\x01\x02", 3));
    repo.write(u"notes.txt"_s, "intro\n");
    repo.commitAll(u"initial"_s);
    repo.write(u"image.bin"_s, QByteArray("\x00\x03\x04", 3));
    repo.write(u"notes.txt"_s, "intro\nBinary files a/x and b/x differ\n");

    const auto binary = git.diff(u"image.bin"_s, false, repo.path());
    ASSERT_TRUE(binary);
    // git writes no --- and +++ lines for a binary file, so oldPath stays empty and newPath is the
    // path that was asked for.
    EXPECT_EQ(*binary, (GitDiffFile { std::nullopt, u"image.bin"_s, true, {} }));

    const auto text = git.diff(u"notes.txt"_s, false, repo.path());
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->isBinary);
    ASSERT_EQ(text->hunks.size(), 1u);
    EXPECT_EQ(text->hunks[0].lines[1], line(Type::addition, "Binary files a/x and b/x differ", none, 2));
}

TEST(GitDiffParserTest, HunkHeaders)
{
    struct Case {
        const char* header;
        std::vector<std::int64_t> expected; // oldStart, oldCount, newStart, newCount
    };
    // What a broken header falls back to: an unreadable start becomes 1 and an unreadable count 0,
    // so "-x,y" gives 1 and 0. "+z" has no comma and counts 1, like "+1". A range that is absent
    // altogether gives 1 and 0. In the third case the text after the closing @@ holds a comma and
    // must not disturb the numbers.
    const Case cases[] = {
        { "@@ -1 +1 @@", { 1, 1, 1, 1 } },
        { "@@ -0,0 +1,3 @@", { 0, 0, 1, 3 } },
        { "@@ -12,5 +14,6 @@ int main(int argc, char** argv)", { 12, 5, 14, 6 } },
        { "@@ -x,y +z @@", { 1, 0, 1, 1 } },
        { "@@", { 1, 0, 1, 0 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const GitHunk hunk = GitDiffParser::parseHunkHeader(QString::fromUtf8(c.header));
        EXPECT_EQ(hunk.header, QString::fromUtf8(c.header));
        EXPECT_EQ((std::vector { hunk.oldStart, hunk.oldCount, hunk.newStart, hunk.newCount }), c.expected);
    }
}

TEST(GitDiffParserTest, HeaderLinesAndTextBeforeTheFirstHunk)
{
    const QString output = u"diff --git a/old.txt b/new.txt\n"
                           "similarity index 50%\n"
                           "rename from old.txt\n"
                           "+not a line of any hunk\n"
                           "--- a/old.txt\n"
                           "+++ b/new.txt\n"
                           "@@ -1 +1 @@\n"
                           "-a\n"
                           "+b\n"_s;
    // The names from the --- and +++ lines win over the requested path. The line "+not a line of
    // any hunk" comes before the first @@ and must not be counted.
    const GitDiffFile file = GitDiffParser::parse(output, u"requested.txt"_s);
    EXPECT_EQ(file.oldPath, u"old.txt"_s);
    EXPECT_EQ(file.newPath, u"new.txt"_s);
    ASSERT_EQ(file.hunks.size(), 1u);
    EXPECT_EQ(file.hunks[0].lines,
              (std::vector { line(Type::deletion, "a", 1, none), line(Type::addition, "b", none, 1),
                             line(Type::context, "", 2, 2) }));

    EXPECT_EQ(GitDiffParser::parse(u""_s, u"p"_s), (GitDiffFile { std::nullopt, u"p"_s, false, {} }));
}

} // namespace
