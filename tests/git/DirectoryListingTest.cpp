#include "git/DirectoryListing.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace tovan;

namespace {

// A home directory "ann" beside a folder "anna", and a folder outside both.
class DirectoryListingTest : public ::testing::Test {
protected:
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
        const QString directory = home() + c.listed;
        for (const auto& entry : *entries)
            EXPECT_EQ(entry.path, directory + u'/' + entry.name);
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
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every directory";
    const QString locked = home() + u"/locked"_s;
    ASSERT_TRUE(QDir().mkdir(locked));
    QFile::setPermissions(locked, QFileDevice::WriteOwner);
    const auto entries = listDirectory(u"~/locked"_s, home());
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
        for (const auto& entry : *entries)
            EXPECT_EQ(entry.isDirectory,
                      std::find(c.directories.begin(), c.directories.end(), entry.name) != c.directories.end())
                << entry.name.toStdString();
    }
}

// Links are not followed before the check: one inside home may lead out of it.
TEST_F(DirectoryListingTest, LinkOutOfHomeIsListedAndCanBeEntered)
{
    ASSERT_TRUE(QFile::link(root.filePath(u"elsewhere"_s), home() + u"/shortcut"_s));
    ASSERT_TRUE(QFile::link(root.filePath(u"nothing-there"_s), home() + u"/dangling"_s));
    const auto entries = listDirectory(u"~"_s, home());
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries,
              (std::vector<FsEntry> { { u"projects"_s, home() + u"/projects"_s, true },
                                      { u"shortcut"_s, home() + u"/shortcut"_s, true },
                                      { u"dangling"_s, home() + u"/dangling"_s, false },
                                      { u"readme.txt"_s, home() + u"/readme.txt"_s, false } }));

    const auto through = listDirectory(u"~/shortcut"_s, home());
    ASSERT_TRUE(through) << through.error().toStdString();
    EXPECT_EQ(*through, (std::vector<FsEntry> { { u"inside"_s, home() + u"/shortcut/inside"_s, true } }));
}

} // namespace
