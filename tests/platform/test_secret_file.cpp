// Secret files: made for their owner alone, and read only when they are what they claim to be.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/SecretFile.h"

using namespace vantrel::platform;
using Status = SecretFileRead::Status;

namespace {

// Each test gets its own temporary folder, removed with the fixture, so "secret.key" inside it is
// absent when the test starts.
class SecretFile : public testing::Test {
protected:
    QTemporaryDir folder;
    // This initializer reads folder, so folder must stay declared above path.
    QString path = folder.filePath(QStringLiteral("secret.key"));
};

TEST_F(SecretFile, IsMadeOnceAndReadBack) {
    QString reason;
    ASSERT_TRUE(CreateSecretFile(path, "key\n", reason)) << reason.toStdString();
    const SecretFileRead read = ReadSecretFile(path);
    EXPECT_EQ(read.status, Status::read);
    EXPECT_EQ(read.bytes, QByteArray("key\n"));
    EXPECT_FALSE(read.othersMayAccess);

    // A file already there is never overwritten: another program may have put its own key there.
    EXPECT_FALSE(CreateSecretFile(path, "other\n", reason));
    // The refused call still fills in a reason, and the first file's bytes stay as they were.
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_EQ(ReadSecretFile(path).bytes, QByteArray("key\n"));
}

TEST_F(SecretFile, ReadsWhatIsThereUpToItsLimit) {
    // Writes owner-only files directly, without CreateSecretFile, so the size limit can be tried
    // on a file that already exists; Truncate lets the same path be rewritten.
    const auto write = [&](const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        file.write(bytes);
    };
    // A missing file and a path under a missing folder both report missing, not failed.
    EXPECT_EQ(ReadSecretFile(path).status, Status::missing);
    EXPECT_EQ(ReadSecretFile(folder.filePath(QStringLiteral("no/such/folder"))).status, Status::missing);

    // Exactly SecretFileLimit bytes are read whole, while one byte more fails with no bytes and a
    // reason that names the limit.
    write(QByteArray(SecretFileLimit, 'k'));
    EXPECT_EQ(ReadSecretFile(path).bytes.size(), SecretFileLimit);
    write(QByteArray(SecretFileLimit + 1, 'k'));
    const SecretFileRead tooLong = ReadSecretFile(path);
    EXPECT_EQ(tooLong.status, Status::failed);
    EXPECT_TRUE(tooLong.bytes.isEmpty());
    EXPECT_TRUE(tooLong.reason.contains(QString::number(SecretFileLimit))) << tooLong.reason.toStdString();

    // A folder at the path is refused with this exact reason.
    const SecretFileRead folderRead = ReadSecretFile(folder.path());
    EXPECT_EQ(folderRead.status, Status::failed);
    EXPECT_EQ(folderRead.reason, QStringLiteral("not a regular file"));
}

} // namespace
