/*
 * Checks how a requested path is resolved against a home directory, what is refused, and how the
 * entries of a listing are named, ordered and encoded. The fixture builds a small tree in a
 * temporary directory, and most tests read it through a helper that turns a listing into records.
 * The later tests fill a folder with raw byte names and compare the listing with an expectation
 * computed separately with Qt's own string functions. These comparisons cover both the records and
 * the encoded reply, in several locales.
 */
#include "git/DirectoryListing.h"
#include "shared/MessageEncoding.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

using namespace Qt::StringLiterals;
using namespace tovan;

namespace {

// The listing as records, which the expectations are written in.
Result<std::vector<FsEntry>> listDirectory(const QString& requestedPath, const QString& homeDirectory,
                                           const QLocale& locale = QLocale())
{
    // Tests that need the listing itself, not just its records, call read directly.
    auto listing = ListedDirectory::read(requestedPath, homeDirectory, locale);
    if (!listing)
        return Error { listing.error() };
    return listing->entries();
}

// A home directory "ann" beside a folder "anna", and a folder outside both.
class DirectoryListingTest : public ::testing::Test {
protected:
    // The folder "anna" has the path of "ann" as a string prefix, so a check that compares
    // prefixes without a separator would let it through. The dotted file and folder are there to
    // be left out of listings.
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        QDir(root.path()).mkpath(u"ann/projects/tovan"_s);
        QDir(root.path()).mkpath(u"anna/private"_s);
        QDir(root.path()).mkpath(u"elsewhere/inside"_s);
        touch(u"ann/readme.txt"_s);
        touch(u"ann/.hidden"_s);
        QDir(root.path()).mkpath(u"ann/.config"_s);
    }

    // Creates an empty file. A failed assertion leaves only this helper, not the calling test,
    // though it still marks the test as failed.
    void touch(const QString& relative)
    {
        QFile file(root.filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    static std::vector<QString> names(const std::vector<FsEntry>& entries)
    {
        std::vector<QString> result;
        for (const auto& entry : entries)
            result.push_back(entry.name);
        return result;
    }

    QString home() const { return root.filePath(u"ann"_s); }

    QTemporaryDir root;
};

TEST_F(DirectoryListingTest, HomeForms)
{
    struct Case {
        QString request;
        QString listed; // relative to home
    };
    // The expected directories are in normalised form: "~/projects/./tovan/.." must give entries
    // under home + "/projects", and the doubled and trailing slashes of the last case must not
    // show up in entry paths.
    const Case cases[] = {
        { u""_s, u""_s },
        { u"~"_s, u""_s },
        { u"~/"_s, u""_s },
        { u"~/projects"_s, u"/projects"_s },
        { u"~/projects/./tovan/.."_s, u"/projects"_s },
        { u"~ann/projects"_s, u""_s }, // another user's form names this home
        { home() + u"//projects/"_s, u"/projects"_s },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        const auto entries = listDirectory(c.request, home());
        ASSERT_TRUE(entries) << entries.error().toStdString();
        // For the cases that list home itself the relative part is empty, so an entry path is
        // home, one slash and the name.
        const QString directory = home() + c.listed;
        for (const auto& entry : *entries)
            EXPECT_EQ(entry.path, directory + u'/' + entry.name);
        // Home also holds ".hidden" and ".config", and their absence here is the check that dotted
        // names are skipped.
        const auto expected
            = c.listed.isEmpty() ? std::vector { u"projects"_s, u"readme.txt"_s } : std::vector { u"tovan"_s };
        EXPECT_EQ(names(*entries), expected);
    }
}

TEST_F(DirectoryListingTest, RefusalsAndErrors)
{
    const QString denied = u"Access denied: path must be under home directory"_s;
    struct Case {
        QString request;
        QString error;
    };
    // The refusal is judged on the path with its dots resolved, before existence matters. In the
    // last case "missing/.." and "projects/.." cancel out and the remaining ".." leads to "anna"
    // beside home, so the answer is the denial and not "Path not found".
    const Case cases[] = {
        { u"~/.."_s, denied },
        { u"~/../anna"_s, denied },
        // Beside home, with home's name as its prefix.
        { root.filePath(u"anna"_s), denied },
        { root.filePath(u"ann/../anna/private"_s), denied },
        { u"/"_s, denied },
        { u"~/readme.txt"_s, u"Not a directory"_s },
        { u"~/missing"_s, u"Path not found"_s },
        { u"~/missing/../projects/../../anna"_s, denied },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.toStdString());
        const auto entries = listDirectory(c.request, home());
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error(), c.error);
    }
}

TEST_F(DirectoryListingTest, UnreadableDirectoryGivesTheSystemsReason)
{
    // Permission bits do not stop root from reading a directory, so the expected error could not
    // occur.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    const QString locked = home() + u"/locked"_s;
    ASSERT_TRUE(QDir().mkdir(locked));
    // Without the read permission the directory still exists and is found, but its names cannot be
    // read.
    QFile::setPermissions(locked, QFileDevice::WriteOwner);
    const auto entries = listDirectory(u"~/locked"_s, home());
    // Restored before the assertions, since a failing one returns at once and would leave a folder
    // that the temporary directory's clean-up cannot read.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), u"Permission denied"_s);
}

TEST_F(DirectoryListingTest, DirectoriesFirstThenNamesIgnoringCase)
{
    struct Case {
        const char* locale;
        std::vector<QString> files;
        std::vector<QString> directories;
        std::vector<QString> expected;
    };
    // Plain code unit order would fail these cases: it puts "Zulu.txt" before "beta.txt", and both
    // "écrit.txt" and "Österreich" after everything ASCII. With collation "Ö" sorts with "o", so
    // "oben" precedes "Österreich" because "b" comes before "s".
    const Case cases[] = {
        { "C", { u"b"_s, u"A"_s }, { u"z"_s }, { u"z"_s, u"A"_s, u"b"_s } },
        { "en_US", { u"b"_s, u"A"_s }, { u"z"_s }, { u"z"_s, u"A"_s, u"b"_s } },
        { "en_US",
          { u"beta.txt"_s, u"Alpha.txt"_s, u"écrit.txt"_s, u"Zulu.txt"_s },
          { u"src"_s, u"Build"_s, u"docs"_s },
          { u"Build"_s, u"docs"_s, u"src"_s, u"Alpha.txt"_s, u"beta.txt"_s, u"écrit.txt"_s, u"Zulu.txt"_s } },
        { "de_DE", { u"Österreich"_s, u"Zeit"_s, u"oben"_s }, {}, { u"oben"_s, u"Österreich"_s, u"Zeit"_s } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        // A new folder under home for each case keeps the files of one case out of the next and
        // stays within the permitted area.
        QTemporaryDir folder(home() + u"/order-XXXXXX"_s);
        for (const auto& name : c.files) {
            QFile file(folder.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        for (const auto& name : c.directories)
            ASSERT_TRUE(QDir(folder.path()).mkdir(name));
        const auto entries = listDirectory(folder.path(), home(), QLocale(QString::fromLatin1(c.locale)));
        ASSERT_TRUE(entries) << entries.error().toStdString();
        EXPECT_EQ(names(*entries), c.expected);
        // Order alone would not reveal a wrong flag, so each entry is compared with the list it
        // was created from.
        for (const auto& entry : *entries)
            EXPECT_EQ(entry.isDirectory,
                      std::find(c.directories.begin(), c.directories.end(), entry.name) != c.directories.end())
                << entry.name.toStdString();
    }
}

// Names as the file system holds them, bytes that are not UTF-8 included: a folder of
// them under home, files and directories.
class RawNames {
public:
    explicit RawNames(const QString& parent)
        : m_folder(parent + u"/raw-XXXXXX"_s)
    {
    }

    // Creates the entry with system calls on the raw bytes, because a QString cannot carry a name
    // that is not valid UTF-8 through unchanged. The name must not be empty, as its first
    // character decides whether it counts as hidden.
    void add(const std::string& name, bool directory)
    {
        const std::string path = QFile::encodeName(m_folder.path()).toStdString() + '/' + name;
        if (directory)
            EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << name;
        else
            EXPECT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0) << name;
        if (name.front() != '.')
            m_listed.push_back({ QFile::decodeName(QByteArray::fromStdString(name)), directory });
    }

    QString path() const { return m_folder.path(); }
    // What the listing shows: every name as Qt decodes it, hidden ones left out.
    const std::vector<std::pair<QString, bool>>& listed() const { return m_listed; }

private:
    QTemporaryDir m_folder;
    // Holds the decoded name and whether it is a directory. Different byte names may decode to the
    // same string, so equal names can occur here, which is why the tests compare whole lists and
    // not sets.
    std::vector<std::pair<QString, bool>> m_listed;
};

// Names where a shortcut could go wrong: around the eighth and sixteenth byte, prefixes of
// each other, case, the characters between the upper- and the lower-case letters, and
// names that are not ASCII (Unicode case folding, characters above the surrogates'
// range, bytes that are not UTF-8, a byte order mark).
std::vector<std::string> awkwardNames()
{
    // Some literals are split in two because a hexadecimal escape takes in every hex digit that
    // follows: without the split, the "c" of "control" or the "b" of "bom" would become part of
    // the escape. The two longest names have 203 bytes, which fits the usual limit of 255 for a
    // file name.
    return {
        "abc",
        "ABC_",
        "Abc-",
        "abcdefgh",
        "ABCDEFGH",
        "abcdefgh_",
        "abcdefghI",
        "abcdefghijklmnop",
        "abcdefghijklmnoP",
        "abcdefghijklmnopq",
        "abcdefghijklmnop_",
        "abcdefghijklmnopQrstuvwxyz0123456789",
        "abcdefghijklmnopqrstuvwxyz0123456789",
        "abcdefghijklmnopqrstuvwxyz-a-tail",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZ-b-tail",
        "A_b",
        "Aab",
        "a[b",
        "a@b",
        "a`b",
        "a{b",
        "a~b",
        "Z",
        "z",
        "_",
        "@",
        "[x",
        "0",
        "9 lives",
        "with \"quotes\"",
        "back\\slash",
        "tab\there",
        "line\nbreak",
        "\x01"
        "control",
        "del\x7f",
        "caf\xc3\xa9",
        "CAF\xc3\x89",
        "stra\xc3\x9f"
        "e",
        "\xc5\xbfong s",
        "\xe2\x84\xaa"
        "elvin",
        "\xef\xbc\xa1 fullwidth",
        "\xf0\x9f\x98\x80 smile",
        "\xe6\x97\xa5\xe6\x9c\xac",
        "latin1 \xe9t\xe9",
        "\xff",
        "\xc3",
        "over\xc0\xaflong",
        "surrogate \xed\xa0\x80",
        "\xef\xbb\xbf"
        "bom",
        ".hidden",
        std::string(200, 'n') + "ame",
        std::string(200, 'N') + "AME",
    };
}

// The reply is written from the bytes the directory gave, not from records: it must be the
// one the records would write, for every kind of name.
TEST_F(DirectoryListingTest, ReplyIsTheOneItsRecordsWrite)
{
    RawNames folder(home());
    const auto names = awkwardNames();
    // Every third name becomes a directory, beginning with the first, so both kinds occur among
    // the awkward names.
    for (std::size_t i = 0; i < names.size(); ++i)
        folder.add(names[i], i % 3 == 0);

    for (const char* locale : { "C", "en_US" }) {
        SCOPED_TRACE(locale);
        // The same folder is read once per locale, as the order of the entries, and with it the
        // encoded reply, depends on the locale.
        const auto listing = ListedDirectory::read(folder.path(), home(), QLocale(QString::fromLatin1(locale)));
        ASSERT_TRUE(listing) << listing.error().toStdString();
        const std::vector<FsEntry> records = listing->entries();
        // One listing feeds both encodings: once directly and once through its records. Escaping,
        // decoding of invalid bytes and order must therefore agree byte for byte, or the final
        // comparison fails.
        const auto fromBytes = MessageEncoding::encode(ListedDirectoryResponse { *listing });
        const auto fromRecords = MessageEncoding::encode(FsListDirectoryResponse { records });
        ASSERT_TRUE(fromBytes && fromRecords);
        EXPECT_EQ(*fromBytes, *fromRecords);

        std::vector<std::pair<QString, bool>> found;
        for (const FsEntry& entry : records) {
            EXPECT_EQ(entry.path, folder.path() + u'/' + entry.name);
            found.push_back({ entry.name, entry.isDirectory });
        }
        // Sorting both sides makes this a check of content only: no name lost, added or given the
        // wrong kind. The order has its own test below.
        auto expected = folder.listed();
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }
}

// Directories first, then Qt's case-insensitive order of the names (case folding in the C
// locale, the locale's collation elsewhere), then the names' code units.
TEST_F(DirectoryListingTest, OrderIsQtsCaseInsensitiveOrder)
{
    RawNames folder(home());
    // The set keeps out duplicates. Creating the same directory twice would fail, and a file
    // created twice would be expected twice but listed once.
    std::set<std::string> names;
    for (const auto& name : awkwardNames())
        names.insert(name);
    // And many that differ only late, or only in case, in a few characters.
    std::mt19937 random(11);
    const std::string alphabet = "aAbBzZ_-.0 @[`{~";
    // Counts distinct names, so random repeats simply lead to another round.
    while (names.size() < 600) {
        // About half the names share a 14-character prefix, so that they differ only from the
        // fifteenth character on. The alphabet has letters in both cases and characters that sort
        // around them, but no slash, which a file name cannot contain.
        std::string name = random() % 2 ? "common-prefix-" : "";
        const std::size_t length = 1 + random() % 20;
        for (std::size_t i = 0; i < length; ++i)
            name += alphabet[random() % alphabet.size()];
        // These two exist in every directory and cannot be created. Other names with a leading dot
        // are kept: they are created but must not be listed.
        if (name != "." && name != "..")
            names.insert(name);
    }
    std::size_t i = 0;
    // The set hands the names out in byte order, and each fifth becomes a directory, which spreads
    // both kinds over the whole range.
    for (const auto& name : names)
        folder.add(name, i++ % 5 == 0);

    for (const char* localeName : { "C", "en_US", "de_DE" }) {
        SCOPED_TRACE(localeName);
        const QLocale locale(QString::fromLatin1(localeName));
        QCollator collator(locale);
        // Must be set before any sort key is made, since the keys carry the collator's settings.
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        auto expected = folder.listed();
        // A directory precedes a file whatever the names are. Between two of the same kind the
        // folded or collated name decides.
        std::sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
            if (a.second != b.second)
                return a.second;
            const int byKey = locale.language() == QLocale::C
                ? a.first.toCaseFolded().compare(b.first.toCaseFolded())
                : collator.sortKey(a.first).compare(collator.sortKey(b.first));
            // Names that differ only in case can have equal keys, and without this second step
            // their order would be open. In the C locale "Z" and "z" both fold to "z", so the code
            // units decide and "Z" (0x5A) comes first.
            return byKey != 0 ? byKey < 0 : a.first < b.first;
        });
        const auto entries = listDirectory(folder.path(), home(), locale);
        ASSERT_TRUE(entries) << entries.error().toStdString();
        std::vector<std::pair<QString, bool>> found;
        for (const FsEntry& entry : *entries)
            found.push_back({ entry.name, entry.isDirectory });
        // The loop below indexes both lists with one counter, so the sizes have to match first.
        ASSERT_EQ(found.size(), expected.size());
        // Comparing one entry at a time names the first misplaced entry, where comparing whole
        // lists would print hundreds.
        for (std::size_t at = 0; at < found.size(); ++at)
            ASSERT_EQ(found[at], expected[at]) << "at " << at << ": " << found[at].first.toStdString() << " where "
                                               << expected[at].first.toStdString() << " belongs";
    }
}

// Links are not followed before the check: one inside home may lead out of it.
TEST_F(DirectoryListingTest, LinkOutOfHomeIsListedAndCanBeEntered)
{
    // One link leads to a real folder outside home, the other to a target that does not exist.
    ASSERT_TRUE(QFile::link(root.filePath(u"elsewhere"_s), home() + u"/shortcut"_s));
    ASSERT_TRUE(QFile::link(root.filePath(u"nothing-there"_s), home() + u"/dangling"_s));
    const auto entries = listDirectory(u"~"_s, home());
    ASSERT_TRUE(entries);
    // A link to a directory counts as a directory and sorts among them. The dangling link is still
    // listed, but as a file, since there is no target to make it a directory.
    EXPECT_EQ(*entries,
              (std::vector<FsEntry> { { u"projects"_s, home() + u"/projects"_s, true },
                                      { u"shortcut"_s, home() + u"/shortcut"_s, true },
                                      { u"dangling"_s, home() + u"/dangling"_s, false },
                                      { u"readme.txt"_s, home() + u"/readme.txt"_s, false } }));

    const auto through = listDirectory(u"~/shortcut"_s, home());
    ASSERT_TRUE(through) << through.error().toStdString();
    // The entry's path keeps the link's name and does not turn into the path under "elsewhere", so
    // the phone can go on using it as a path under home.
    EXPECT_EQ(*through, (std::vector<FsEntry> { { u"inside"_s, home() + u"/shortcut/inside"_s, true } }));
}

} // namespace
