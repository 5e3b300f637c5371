/*
 * Checks how Settings keeps strings and booleans in an INI file. Values are written through one
 * handle and read through a second one on the same path, or the file is written by hand or by
 * QSettings, so a value remembered in memory cannot hide a wrong file. The rest covers values that
 * QSettings would parse as something other than a string, and several threads writing at once.
 */
#include "platform/Settings.h"
#include "platform/XdgDirectories.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovan {
namespace {

class SettingsTest : public ::testing::Test {
protected:
    // Must stay ahead of settings: members are initialised in this order, and the path of settings
    // is built from this folder.
    QTemporaryDir home;
    Settings settings { home.filePath(QStringLiteral("config/tovan/settings.ini")) };

    // A second handle on the same file plays another part of the program.
    Settings reopened() const { return Settings(settings.filePath()); }
};

TEST_F(SettingsTest, DefaultFileLivesInTheConfigFolder)
{
    XdgDirectories directories;
    directories.configHome = QStringLiteral("/home/someone/.config");
    EXPECT_EQ(Settings::defaultFilePath(directories), QStringLiteral("/home/someone/.config/tovan/settings.ini"));
}

TEST_F(SettingsTest, StoresKeysBehindTheSharedPrefix)
{
    // Callers pass the key with its leading dot, and ".keepAwake" lies in the file as
    // "dev.tovan.keepAwake". Comparing the full key list also shows that nothing else was written.
    settings.setString(u".keepAwake", QStringLiteral("yes"));

    QSettings raw(settings.filePath(), QSettings::IniFormat);
    EXPECT_EQ(raw.allKeys(), QStringList { QStringLiteral("dev.tovan.keepAwake") });
    EXPECT_EQ(raw.value(QStringLiteral("dev.tovan.keepAwake")).toString(), QStringLiteral("yes"));
}

TEST_F(SettingsTest, StringsRoundTrip)
{
    // Each text could come back changed. The null string must read as present and not as nullopt,
    // "@ByteArray(x)" looks like QSettings' own type notation, "a, b" is a list when left
    // unquoted, and a line break would end the entry.
    for (const QString& text : { QString(), QStringLiteral("plain"), QStringLiteral("@ByteArray(x)"),
                                 QStringLiteral("a, b"), QStringLiteral("ünïcödé …"), QStringLiteral("line\nbreak") }) {
        settings.setString(u".text", text);
        EXPECT_EQ(reopened().string(u".text"), std::optional(text)) << text.toStdString();
    }
}

TEST_F(SettingsTest, BooleansDefaultToFalse)
{
    EXPECT_FALSE(settings.boolean(u".flag"));
    settings.setBoolean(u".flag", true);
    EXPECT_TRUE(reopened().boolean(u".flag"));
    settings.setBoolean(u".flag", false);
    EXPECT_FALSE(reopened().boolean(u".flag"));
    // Storing false keeps the key, so an explicit no can be told from a missing key.
    EXPECT_TRUE(reopened().contains(u".flag"));
}

TEST_F(SettingsTest, MissingKeysAndOtherKindsReadAsAbsent)
{
    EXPECT_FALSE(settings.string(u".missing"));
    EXPECT_FALSE(settings.boolean(u".missing"));
    // The temporary QSettings is destroyed at the end of this statement, which writes the file
    // before the next line opens it.
    QSettings(settings.filePath(), QSettings::IniFormat)
        .setValue(QStringLiteral("dev.tovan.list"), QStringList { QStringLiteral("a"), QStringLiteral("b") });
    EXPECT_FALSE(reopened().string(u".list"));
}

// What another process finds in the file, not what this one cached while writing it.
TEST_F(SettingsTest, ReadsValuesAsTheyLieInTheFile)
{
    // QFile does not create parent folders, and no store through Settings has made this one yet.
    QDir().mkpath(QFileInfo(settings.filePath()).absolutePath());
    QFile file(settings.filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // QSettings reads keys under [General] as keys without a group. Unquoted, "a, b" parses as a
    // list, "@Invalid()" as an empty variant and "@ByteArray(xyz)" as bytes. None of the three is
    // a string, so they read as absent.
    file.write("[General]\n"
               "dev.tovan.one=only\n"
               "dev.tovan.none=@Invalid()\n"
               "dev.tovan.two=a, b\n"
               "dev.tovan.blob=@ByteArray(xyz)\n"
               "dev.tovan.flag=true\n");
    file.close();

    EXPECT_EQ(settings.string(u".one"), std::optional(QStringLiteral("only")));
    EXPECT_FALSE(settings.string(u".none"));
    EXPECT_FALSE(settings.string(u".two"));
    EXPECT_FALSE(settings.string(u".blob"));
    EXPECT_TRUE(settings.boolean(u".flag"));
}

TEST_F(SettingsTest, RemoveDeletesTheKey)
{
    settings.setString(u".blob", QStringLiteral("bytes"));
    settings.setString(u".other", QStringLiteral("kept"));
    settings.remove(u".blob");
    EXPECT_FALSE(reopened().contains(u".blob"));
    EXPECT_FALSE(reopened().string(u".blob"));
    EXPECT_EQ(reopened().string(u".other"), std::optional(QStringLiteral("kept")));
}

// Each thread writes ten keys of its own through its own handle. If two handles read the file,
// changed it and wrote it back without regard for each other, one would wipe out the other's keys.
TEST_F(SettingsTest, WritesFromSeveralThreadsAllLand)
{
    constexpr int kThreads = 8;
    constexpr int kWritesPerThread = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            Settings own = reopened();
            for (int i = 0; i < kWritesPerThread; ++i) {
                const QString key = QStringLiteral(".thread%1.key%2").arg(t).arg(i);
                own.setString(key, key);
                EXPECT_EQ(own.string(key), std::optional(key));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    QSettings raw(settings.filePath(), QSettings::IniFormat);
    // 8 threads with 10 keys each make 80; a lost write shows as a smaller count.
    EXPECT_EQ(raw.allKeys().size(), kThreads * kWritesPerThread);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kWritesPerThread; ++i) {
            const QString key = QStringLiteral(".thread%1.key%2").arg(t).arg(i);
            // This handle wrote none of the keys, so it has to pick them up from the file.
            EXPECT_EQ(settings.string(key), std::optional(key));
        }
}

} // namespace
} // namespace tovan
