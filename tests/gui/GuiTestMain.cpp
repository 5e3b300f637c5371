#include <QApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

// Windows need a QApplication; without a display they draw offscreen, so the tests run
// anywhere, CI included.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int status = RUN_ALL_TESTS();
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
