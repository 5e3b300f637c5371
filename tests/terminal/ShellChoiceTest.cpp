// Which program a phone's terminal runs: the user's own shell, found the way a login finds it.

#include "terminal/ShellLauncher.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>
#include <unistd.h>

namespace tovan {
namespace {

// Runs chooseShell() over a table of sources, with real files in a temporary home, and checks the
// order of fallback: the variable, then the login shell, then /bin/sh.
TEST(ShellChoiceTest, ShellVariableThenPasswordDatabaseThenBinSh)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir(home.path()).mkdir(QStringLiteral("bin")));
    // The files are empty and are given no execute permission, so the cases depend on a path
    // naming a file, not on it being runnable.
    for (const char* name : { "bin/fish", "login-zsh" }) {
        QFile file(home.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString fish = home.filePath(QStringLiteral("bin/fish"));
    const QString loginShell = home.filePath(QStringLiteral("login-zsh"));
    const QString missing = home.filePath(QStringLiteral("no-such-shell"));

    // For both optionals, std::nullopt means there is no value at all, while an empty QString is a
    // variable that is set to nothing. The table has a row for each.
    struct Case {
        const char* name;
        std::optional<QString> shellVariable;
        std::optional<QString> loginShell;
        QString expected;
    };
    const Case cases[] = {
        { "$SHELL names a shell", fish, loginShell, fish },
        { "$SHELL under ~", QStringLiteral("~/bin/fish"), loginShell, fish },
        { "$SHELL names nothing: the login shell", missing, loginShell, loginShell },
        { "$SHELL empty: the login shell", QString(), loginShell, loginShell },
        { "$SHELL unset: the login shell", std::nullopt, loginShell, loginShell },
        { "$SHELL unset, no login shell named", std::nullopt, std::nullopt, QStringLiteral("/bin/sh") },
        { "neither names a file", missing, missing, QStringLiteral("/bin/sh") },
        { "the other platform's default is not assumed", std::nullopt, missing, QStringLiteral("/bin/sh") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The home is passed along because "~/bin/fish" must resolve against it, giving the same
        // path as fish.
        const ShellSources sources { c.shellVariable, home.path(), c.loginShell };
        EXPECT_EQ(chooseShell(sources), std::optional<QString>(c.expected));
    }
}

// What the environment and the system's password database say, as `getent` reads them.
TEST(ShellChoiceTest, SourcesComeFromTheGivenEnvironmentAndThePasswordDatabase)
{
    QProcess getent;
    getent.start(QStringLiteral("getent"), { QStringLiteral("passwd"), QString::number(::getuid()) });
    ASSERT_TRUE(getent.waitForFinished(10000));
    // A passwd entry has seven fields, with the home at index 5 and the shell at index 6. Trimming
    // removes the newline that would otherwise stick to the shell. Without an entry the split
    // yields a single part, and the size check stops the test before those indexes are read.
    const QStringList entry = QString::fromLocal8Bit(getent.readAllStandardOutput()).trimmed().split(u':');
    ASSERT_EQ(entry.size(), 7) << "getent passwd found no entry for this user";

    QProcessEnvironment environment;
    environment.insert(QStringLiteral("SHELL"), QStringLiteral("/usr/bin/fish"));
    environment.insert(QStringLiteral("HOME"), QStringLiteral("/home/elsewhere"));
    // HOME takes precedence over the home in the database, but the login shell still comes from
    // the database even though SHELL is set.
    ShellSources sources = ShellSources::of(environment, ::getuid());
    EXPECT_EQ(sources.shellVariable, std::optional<QString>(QStringLiteral("/usr/bin/fish")));
    EXPECT_EQ(sources.home, QStringLiteral("/home/elsewhere"));
    // An empty shell field has to arrive as no login shell, not as an empty path.
    EXPECT_EQ(sources.loginShell, entry[6].isEmpty() ? std::nullopt : std::optional<QString>(entry[6]));

    // Nothing set: no $SHELL, and the home the password database names.
    sources = ShellSources::of(QProcessEnvironment(), ::getuid());
    EXPECT_EQ(sources.shellVariable, std::nullopt);
    EXPECT_EQ(sources.home, entry[5]);
}

} // namespace
} // namespace tovan
