#include <QApplication>

#include <gtest/gtest.h>

#include "tests/support/QtQueueForTsan.h"
#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
    vantrel::test::IsolateUserSettings();
    vantrel::test::ShowQtsQueuesToThreadSanitizer();
    // Also the only way to choose the platform under Wine, which does not hand QT_* variables over.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
