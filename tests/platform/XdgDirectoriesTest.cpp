/*
 * Checks how the data, config and runtime folders are worked out from environment variables. Each
 * test hands fromEnvironment a small made-up environment and compares the resulting paths as text,
 * so no folder needs to exist.
 */
#include "platform/XdgDirectories.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// Starts from an empty environment, so HOME and the XDG variables of whoever runs the tests have
// no influence.
QProcessEnvironment environmentWith(std::initializer_list<std::pair<const char*, const char*>> variables)
{
    QProcessEnvironment environment;
    for (const auto& [name, value] : variables)
        environment.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    return environment;
}

TEST(XdgDirectoriesTest, FallsBackToTheStandardFoldersUnderHome)
{
    const auto directories = XdgDirectories::fromEnvironment(environmentWith({ { "HOME", "/home/someone" } }));
    EXPECT_EQ(directories.dataHome, QStringLiteral("/home/someone/.local/share"));
    EXPECT_EQ(directories.configHome, QStringLiteral("/home/someone/.config"));
    // The runtime folder has no fallback under HOME: it stays empty, and applicationRuntimeDir
    // then gives the data folder.
    EXPECT_TRUE(directories.runtimeDir.isEmpty());
    EXPECT_EQ(directories.applicationDataDir(), QStringLiteral("/home/someone/.local/share/tovan"));
    EXPECT_EQ(directories.applicationConfigDir(), QStringLiteral("/home/someone/.config/tovan"));
    EXPECT_EQ(directories.applicationRuntimeDir(), directories.applicationDataDir());
}

TEST(XdgDirectoriesTest, UsesAbsoluteXdgVariables)
{
    // The trailing slash in "/data/" must not double, so the result is "/data/tovan".
    const auto directories = XdgDirectories::fromEnvironment(environmentWith({
        { "HOME", "/home/someone" },
        { "XDG_DATA_HOME", "/data/" },
        { "XDG_CONFIG_HOME", "/config" },
        { "XDG_RUNTIME_DIR", "/run/user/1000" },
    }));
    EXPECT_EQ(directories.applicationDataDir(), QStringLiteral("/data/tovan"));
    EXPECT_EQ(directories.applicationConfigDir(), QStringLiteral("/config/tovan"));
    EXPECT_EQ(directories.runtimeDir, QStringLiteral("/run/user/1000"));
    EXPECT_EQ(directories.applicationRuntimeDir(), QStringLiteral("/run/user/1000/tovan"));
}

TEST(XdgDirectoriesTest, IgnoresRelativeXdgVariables)
{
    // A relative path would depend on the folder the program was started in. Such values count as
    // unset, which gives the same folders as HOME alone.
    const auto directories = XdgDirectories::fromEnvironment(environmentWith({
        { "HOME", "/home/someone" },
        { "XDG_DATA_HOME", "data" },
        { "XDG_CONFIG_HOME", "./config" },
        { "XDG_RUNTIME_DIR", "run" },
    }));
    EXPECT_EQ(directories.dataHome, QStringLiteral("/home/someone/.local/share"));
    EXPECT_EQ(directories.configHome, QStringLiteral("/home/someone/.config"));
    EXPECT_TRUE(directories.runtimeDir.isEmpty());
}

} // namespace
} // namespace tovan
