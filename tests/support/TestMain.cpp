#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <cstdio>

// Every test runs with a Qt event loop available on the main thread.
int main(int argc, char** argv)
{
    // The shells the tests open read their start-up files from HOME. The developer's own
    // (a ~/.bashrc that waits on a tool) must not decide a test, and a test that ends a
    // shell halfway through its start-up must not leave that tool in a bad state.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot make a temporary home: %s\n", qPrintable(home.errorString()));
        return 1;
    }
    qputenv("HOME", home.path().toUtf8());

    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    const int status = RUN_ALL_TESTS();
    // Pool threads end here, releasing their per-thread library state before leak checks.
    QThreadPool::globalInstance()->waitForDone();
    return status;
}
