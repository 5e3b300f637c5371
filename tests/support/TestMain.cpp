#include <QCoreApplication>

#include <gtest/gtest.h>

// Every test runs with a Qt event loop available on the main thread.
int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
