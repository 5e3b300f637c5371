/*
 * Checks that the program's folders and settings file are open to their owner alone. The helpers
 * set up a folder with an exact mode and read modes back from the file system, so the results are
 * judged by what stat reports and not by what the code under test returns. The cases cover missing
 * folders, folders open to others, folders owned by someone else, and a settings file that is
 * rewritten later.
 */
#include "platform/PrivateFolders.h"
#include "platform/Settings.h"
#include "platform/XdgDirectories.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tovan;

namespace {

// Keeps the permission bits together with setuid, setgid and sticky, so a stray special bit also
// fails a comparison with 0700. If stat fails, the zeroed struct gives mode 0 after the failure
// has been recorded.
mode_t modeOf(const QString& path)
{
    struct stat info { };
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

// The mode is set by a separate chmod because the one given at creation is cut down by the umask.
// Only the last folder gets it; parents made on the way keep their defaults.
void makeFolder(const QString& path, mode_t mode)
{
    QDir().mkpath(path);
    ::chmod(QFile::encodeName(path).constData(), mode);
}

TEST(PrivateFoldersTest, FoldersAreCreatedPrivateAndOpenOnesTightenedOrRefused)
{
    struct Case {
        const char* name;
        std::optional<mode_t> existing; // absent: missing
        WhenOpenToOthers whenOpen;
        bool accepted;
    };
    // The same 0755 folder is accepted or refused by whenOpen alone, and 0770 shows that access
    // for the group counts as open too.
    const Case cases[] = {
        { "missing", std::nullopt, WhenOpenToOthers::refuse, true },
        { "private", 0700, WhenOpenToOthers::refuse, true },
        { "open, tightened", 0755, WhenOpenToOthers::tighten, true },
        { "open, refused", 0755, WhenOpenToOthers::refuse, false },
        { "group-writable, refused", 0770, WhenOpenToOthers::refuse, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        // Nested, so that the missing case also has to create the parents a and b.
        const QString folder = root.filePath(QStringLiteral("a/b/tovan"));
        if (c.existing)
            makeFolder(folder, *c.existing);
        const auto ready = ensurePrivateFolder(folder, c.whenOpen);
        EXPECT_EQ(bool(ready), c.accepted) << (ready ? "" : ready.error().toStdString());
        if (c.accepted) {
            EXPECT_EQ(modeOf(folder), mode_t(0700));
        } else {
            EXPECT_TRUE(ready.error().contains(folder));
            EXPECT_TRUE(ready.error().contains(QStringLiteral("chmod 700")));
            // Every refused case names an existing mode, so the optional is set here.
            EXPECT_EQ(modeOf(folder), *c.existing); // left as it was
        }
    }
}

// In a shared runtime folder, another user may have made "tovan" first.
TEST(PrivateFoldersTest, AFolderOrFileOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("tovan"));
    makeFolder(folder, 0700);
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
    // Mode 0700 is already right and tightening is allowed, so only the owner can be the reason
    // for the refusal.
    const auto ready = ensurePrivateFolder(folder, WhenOpenToOthers::tighten);
    ASSERT_FALSE(ready);
    EXPECT_TRUE(ready.error().contains(QStringLiteral("belongs to another user"))) << ready.error().toStdString();

    const QString file = root.filePath(QStringLiteral("settings.ini"));
    QFile(file).open(QIODevice::WriteOnly);
    ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0);
    EXPECT_FALSE(ensurePrivateFile(file));
}

// The settings file once held paired device identifiers; whatever it holds now stays the
// user's, also after the settings code rewrites it.
TEST(PrivateFoldersTest, TheSettingsFileIsPrivateAndStaysSoWhenRewritten)
{
    QTemporaryDir home;
    XdgDirectories directories;
    directories.dataHome = home.filePath(QStringLiteral("data"));
    directories.configHome = home.filePath(QStringLiteral("config"));
    const QString settingsFile = Settings::defaultFilePath(directories);
    // The folder starts at 0755 and the file at 0644, so the private modes below must come from
    // preparePrivateFolders. The data folder does not exist yet and has to be created.
    makeFolder(directories.applicationConfigDir(), 0755);
    QFile existing(settingsFile);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("[General]\ndev.tovan.keepAwake=true\n");
    existing.close();
    ::chmod(QFile::encodeName(settingsFile).constData(), 0644);

    ASSERT_TRUE(preparePrivateFolders(directories));
    EXPECT_EQ(modeOf(directories.applicationConfigDir()), mode_t(0700));
    EXPECT_EQ(modeOf(directories.applicationDataDir()), mode_t(0700));
    EXPECT_EQ(modeOf(settingsFile), mode_t(0600));

    Settings(settingsFile).setString(u".serverInstanceID", QStringLiteral("X"));
    // Read again after a store, because a writer that replaces the file with a new one would lose
    // the mode set before.
    EXPECT_EQ(modeOf(settingsFile), mode_t(0600));
    // The value from the handwritten file has to survive both the change of mode and the rewrite.
    EXPECT_TRUE(Settings(settingsFile).boolean(u".keepAwake"));
}

} // namespace
