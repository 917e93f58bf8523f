/*
 * Tests the POSIX settings store for the relay port: SaveRelayPort writes Tallyway.conf in a
 * Brennick folder under the isolated config home, LoadRelayPort reads it back, and
 * ReadStoredRelayPort with RestoreRelayPort captures and puts back whatever was stored. The
 * fixture clears that folder before and after each test, so no test sees another's file. Failures
 * are made by putting a plain file where the folder goes or a folder where the file goes.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "platform/SettingsStore.h"
#include "tests/support/TestSupport.h"

using namespace vantrel;
using namespace vantrel::platform;

namespace {

QString storeFolder() {
    return test::IsolatedConfigHome() + QStringLiteral("/Brennick");
}

QString storeFile() {
    return storeFolder() + QStringLiteral("/Tallyway.conf");
}

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { cleanUp(); }
    void TearDown() override { cleanUp(); }
    // Both removals are needed: QFile::remove takes a plain file left at the folder's path, and
    // removeRecursively takes a real folder.
    static void cleanUp() {
        QFile::remove(storeFolder());
        QDir(storeFolder()).removeRecursively();
    }
};

} // namespace

// The client library parses this file itself, so its path, group and key are part of the contract.
TEST_F(SettingsStoreTest, WritesThePortWhereTheClientLibraryLooks) {
    SaveRelayPort(8021);
    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(content.contains(QStringLiteral("[Params]\nOrderRelaytionPort=8021\n")))
        << content.toStdString();
    EXPECT_EQ(LoadRelayPort(), 8021);

    // A second save replaces the stored value rather than adding a second one.
    SaveRelayPort(8020);
    EXPECT_EQ(LoadRelayPort(), 8020);
}

TEST_F(SettingsStoreTest, NothingStoredReadsAsMinusOne) {
    EXPECT_EQ(LoadRelayPort(), -1);
}

TEST_F(SettingsStoreTest, AFolderThatCannotBeCreatedIsNotReported) {
    ASSERT_TRUE(QDir().mkpath(test::IsolatedConfigHome()));
    QFile blocker(storeFolder()); // a plain file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The save neither throws nor stores anything, so the load finds nothing and gives -1.
    EXPECT_NO_THROW(SaveRelayPort(8022));
    EXPECT_EQ(LoadRelayPort(), -1);
}

TEST_F(SettingsStoreTest, AValueThatCannotBeWrittenRaises) {
    ASSERT_TRUE(QDir().mkpath(storeFile())); // a folder where the file should be
    try {
        SaveRelayPort(8023);
        FAIL() << "expected an error";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("Failed to set data for 'OrderRelaytionPort'"));
    }
}

// What another program left, a text the client library could not read included, is put back as it was.
TEST_F(SettingsStoreTest, PutsBackWhatWasThereOrNothing) {
    ASSERT_TRUE(QDir().mkpath(storeFolder()));
    {
        QFile file(storeFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The text is not a bare number, yet it is still reported as present and shown as written.
        file.write("[Params]\nOrderRelaytionPort=port 8024\n");
    }
    const StoredRelayPort before = ReadStoredRelayPort();
    ASSERT_TRUE(before.present);
    EXPECT_EQ(before.shown, QStringLiteral("port 8024"));
    EXPECT_TRUE(before.location.startsWith(storeFile())) << before.location.toStdString();
    SaveRelayPort(8020);
    RestoreRelayPort(before);
    QFile file(storeFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains("OrderRelaytionPort=port 8024\n"));

    // An empty StoredRelayPort has present false, so restoring it removes the value and the load
    // then gives -1.
    RestoreRelayPort(StoredRelayPort{});
    EXPECT_FALSE(ReadStoredRelayPort().present);
    EXPECT_EQ(LoadRelayPort(), -1);
}
