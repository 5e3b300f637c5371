#include <QCoreApplication>
#include <QThreadPool>

#include <gtest/gtest.h>

// Every test runs with a Qt event loop available on the main thread.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    const int status = RUN_ALL_TESTS();
    // Pool threads end here, releasing their per-thread library state before leak checks.
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
