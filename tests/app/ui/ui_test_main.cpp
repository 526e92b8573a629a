#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Widget tests run in-process on Qt's offscreen platform, in a fixed time zone so that clock texts
// do not depend on the machine.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("TZ", "Asia/Ho_Chi_Minh", 1);
    tzset();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
