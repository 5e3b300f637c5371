/*
 * Checks the program's stored preferences, its autostart entry and its update check. The settings
 * and autostart tests write into temporary folders and then read the files back by other means,
 * through plain QSettings or as text, so the stored format is pinned as well as the round trip.
 * The update tests construct a checker with version 0.1.0 and count its signals, first without a
 * feed and then against a server on 127.0.0.1.
 */
#include "platform/AppSettings.h"
#include "platform/AutostartEntry.h"
#include "platform/UpdateChecker.h"
#include "platform/XdgDirectories.h"
#include "support/LocalServers.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tovan;

namespace {

TEST(AppSettingsTest, DefaultsAndStoredKeys)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("settings.ini"));
    AppSettings settings { Settings(path) };
    EXPECT_FALSE(settings.keepAwake());
    EXPECT_FALSE(settings.launchAtLogin());
    // Unlike the two booleans, which read false when unset, this one is nullopt until it is
    // stored, so "never answered" differs from "answered no".
    EXPECT_EQ(settings.setupCompleted(), std::nullopt);
    EXPECT_TRUE(settings.updateFeedURL().isEmpty());

    settings.setKeepAwake(true);
    settings.setLaunchAtLogin(true);
    // Stores false on purpose: code that treated false like a missing key would still return
    // nullopt below.
    settings.setSetupCompleted(false);
    EXPECT_EQ(settings.setupCompleted(), std::optional<bool>(false));

    // The keys other tools and older files know.
    const QSettings raw(path, QSettings::IniFormat);
    EXPECT_TRUE(raw.value(QStringLiteral("dev.tovan.keepAwake")).toBool());
    EXPECT_TRUE(raw.value(QStringLiteral("dev.tovan.launchAtLogin")).toBool());
    EXPECT_TRUE(raw.contains(QStringLiteral("dev.tovan.server.setupCompleted")));
}

TEST(AutostartEntryTest, WrittenWithItsProgramAndRemoved)
{
    QTemporaryDir home;
    XdgDirectories directories;
    // The entry's path is derived from configHome. Nothing in the test creates that folder or its
    // autostart subfolder, so registering has to cope with both missing.
    directories.configHome = home.filePath(QStringLiteral("config"));
    const AutostartEntry entry(AutostartEntry::defaultFilePath(directories), QStringLiteral("/opt/tovan/tovan-server"));
    EXPECT_EQ(entry.filePath(), directories.configHome + QStringLiteral("/autostart/dev.tovan.server.desktop"));
    EXPECT_FALSE(entry.isRegistered());
    EXPECT_TRUE(entry.unregisterEntry()) << "nothing to remove is not an error";

    ASSERT_TRUE(entry.registerEntry());
    ASSERT_TRUE(entry.isRegistered());
    QFile file(entry.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    // The line breaks around each pattern pin a whole line, so a longer key or a trailing addition
    // would not match.
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"/opt/tovan/tovan-server\"\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nIcon=dev.tovan.server\n"))) << "the installed icon's name";
    file.close();
    // As the desktop's own tools read it.
    if (const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
        !validate.isEmpty()) {
        // Without the tool installed this step is passed over and the text checks above stand
        // alone.
        QProcess check;
        check.start(validate, { entry.filePath() });
        // Fatal, because the exit code means nothing while the process has not finished.
        ASSERT_TRUE(check.waitForFinished(10000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardOutput().toStdString();
    }

    ASSERT_TRUE(entry.registerEntry()) << "registering twice replaces the entry";
    ASSERT_TRUE(entry.unregisterEntry());
    EXPECT_FALSE(entry.isRegistered());
}

// A path goes through two layers of escaping. Quoting puts a backslash before a quote, backtick,
// dollar sign or backslash, and the desktop file's string format then doubles each backslash. So
// $HOME becomes \$HOME and then \\$HOME, and a single backslash ends up as four. A space needs no
// escape inside the quotes.
TEST(AutostartEntryTest, ProgramPathsAreQuotedSoTheSessionRunsExactlyThem)
{
    struct Case {
        const char* program;
        const char* exec;
    };
    const Case cases[] = {
        { "/usr/bin/tovan-server", R"("/usr/bin/tovan-server")" },
        { "/home/a b/tovan-server", R"("/home/a b/tovan-server")" },
        { "/tmp/$HOME/`id`/\"x\"", R"("/tmp/\\$HOME/\\`id\\`/\\"x\\"")" },
        { "/tmp/back\\slash", R"("/tmp/back\\\\slash")" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // As a std::string, the result is compared with the const char* by content and not by
        // address.
        EXPECT_EQ(AutostartEntry::quotedExec(QString::fromUtf8(c.program)).toStdString(), c.exec);
    }
}

TEST(UpdateCheckerTest, WithoutAFeedDoesNothingAndSaysSo)
{
    UpdateChecker checker({}, QVersionNumber(0, 1, 0));
    EXPECT_FALSE(checker.isConfigured());
    QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
    checker.setAutomaticallyChecksForUpdates(true);
    checker.startUpdater();
    checker.checkForUpdatesInBackground();
    // Automatic and background checks stay silent without a feed; an explicit check answers once.
    // No event loop runs in between, so that answer has to be emitted before checkForUpdates
    // returns.
    EXPECT_EQ(finished.count(), 0);
    checker.checkForUpdates();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).value<UpdateChecker::CheckOutcome>(), UpdateChecker::CheckOutcome::notConfigured);
}

TEST(UpdateCheckerTest, WithoutAFeedThePlaceOfTheProgramSaysHowItIsUpdated)
{
    struct Case {
        const char* path;
        InstalledFrom from;
    };
    // The last path begins with the letters "/usr" but does not lie in the folder /usr, so a plain
    // text prefix without the slash would wrongly call it a package.
    const Case cases[] = {
        { "/usr/bin/tovan-server", InstalledFrom::package },
        { "/home/ada/src/tovan/build/bin/tovan-server", InstalledFrom::source },
        { "/home/ada/.local/bin/tovan-server", InstalledFrom::source },
        { "/usr-local-copy/tovan-server", InstalledFrom::source },
    };
    for (const Case& c : cases)
        EXPECT_EQ(installedFrom(QString::fromUtf8(c.path)), c.from) << c.path;
}

TEST(UpdateCheckerTest, ReadsTheFeedAndTellsNewerVersionsOnly)
{
    using Outcome = UpdateChecker::CheckOutcome;
    struct Case {
        const char* feed;
        Outcome outcome;
    };
    // Measured against 0.1.0: 0.2.0 is newer, while the equal 0.1.0 and the older 0.0.9 both count
    // as up to date. Valid JSON without a version is as unreadable as text that is no JSON.
    const Case cases[] = {
        { R"({"version": "0.2.0", "url": "https://example.org/tovan"})", Outcome::updateAvailable },
        { R"({"version": "0.1.0"})", Outcome::upToDate },
        { R"({"version": "0.0.9"})", Outcome::upToDate },
        { R"({"url": "https://example.org/tovan"})", Outcome::unreadable },
        { "not json", Outcome::unreadable },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.feed);
        // Server, checker and spies are made anew for each case, so the signal counts start at
        // zero.
        test::LocalHttpServer feed;
        feed.setHandler([&](const test::LocalHttpServer::Request&) {
            return test::LocalHttpServer::response(200, QByteArray(c.feed));
        });
        UpdateChecker checker(QUrl(QStringLiteral("http://127.0.0.1:%1/feed.json").arg(feed.port())),
                              QVersionNumber(0, 1, 0));
        // Both spies are attached before the check starts, so no signal can be missed.
        QSignalSpy finished(&checker, &UpdateChecker::checkFinished);
        QSignalSpy found(&checker, &UpdateChecker::updateFound);
        checker.checkForUpdates();
        // The answer arrives through the event loop, which wait() runs. It is fatal on a timeout
        // because at(0) below needs a recorded signal.
        ASSERT_TRUE(finished.wait(10000));
        EXPECT_EQ(finished.at(0).at(0).value<Outcome>(), c.outcome);
        // The second argument carries text exactly when the outcome is unreadable; both sides of
        // the comparison are booleans.
        EXPECT_EQ(finished.at(0).at(1).toString().isEmpty(), c.outcome != Outcome::unreadable);
        const bool updateAvailable = c.outcome == Outcome::updateAvailable;
        EXPECT_EQ(found.count(), updateAvailable ? 1 : 0);
        if (updateAvailable) {
            EXPECT_EQ(checker.availableVersion(), QStringLiteral("0.2.0"));
            EXPECT_EQ(checker.availableVersionURL(), QUrl(QStringLiteral("https://example.org/tovan")));
        }
    }
}

} // namespace
