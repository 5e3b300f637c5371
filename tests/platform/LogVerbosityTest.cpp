/*
 * Checks that the verbose switch turns the program's own debug lines on and off while info and
 * warnings stay on.
 */
#include "platform/LogVerbosity.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

namespace {

TEST(LogVerbosityTest, DebugLinesOnlyWhenAskedFor)
{
    QLoggingCategory host("WebSocket");
    QLoggingCategory qt("qt.network.ssl");
    struct Case {
        bool verbose;
        bool hostDebug;
    };
    // Ends with false again to show that debug lines also go off after having been on.
    for (const Case c : { Case { false, false }, Case { true, true }, Case { false, false } }) {
        SCOPED_TRACE(c.verbose ? "verbose" : "default");
        tovan::applyLogVerbosity(c.verbose);
        EXPECT_EQ(host.isDebugEnabled(), c.hostDebug);
        EXPECT_TRUE(host.isInfoEnabled());
        EXPECT_TRUE(host.isWarningEnabled());
        // Qt's own chatter stays off either way.
        EXPECT_FALSE(qt.isDebugEnabled());
    }
    // Filter rules hold for the whole process and would otherwise leak into later tests.
    QLoggingCategory::setFilterRules(QString());
}

} // namespace
