/*
 * Non-GUI test entry: settings isolation and the sanitizer hook run before QCoreApplication
 * exists, then Google Test runs.
 */
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "tests/support/QtQueueForTsan.h"
#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
    vantrel::test::IsolateUserSettings();
    vantrel::test::ShowQtsQueuesToThreadSanitizer();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
