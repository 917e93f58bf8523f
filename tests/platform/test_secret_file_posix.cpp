// What only POSIX has: permission bits, the umask, FIFOs and device files at a secret's path.

#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/SecretFile.h"

using namespace vantrel::platform;
using Status = SecretFileRead::Status;

namespace {

class SecretFilePosix : public testing::Test {
protected:
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("secret.key"));
    QByteArray name = QFile::encodeName(path);
};

// With no umask to narrow it, a file opened with the usual 0666 would be anyone's until changed.
TEST_F(SecretFilePosix, IsOwnerOnlyWhateverTheUmask) {
    const mode_t saved = ::umask(0);
    QString reason;
    const bool made = CreateSecretFile(path, "key\n", reason);
    ::umask(saved);
    ASSERT_TRUE(made) << reason.toStdString();
    struct stat status {};
    ASSERT_EQ(::stat(name.constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, mode_t(0600));
}

// A link planted at the path would lead the key into a file its planter can read.
TEST_F(SecretFilePosix, RefusesALinkAtThePath) {
    const QString target = folder.filePath(QStringLiteral("planted"));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), name.constData()), 0);
    QString reason;
    EXPECT_FALSE(CreateSecretFile(path, "key\n", reason));
    EXPECT_FALSE(QFile::exists(target));
}

TEST_F(SecretFilePosix, TellsWhenOthersMayReadOrChangeIt) {
    QString reason;
    ASSERT_TRUE(CreateSecretFile(path, "key\n", reason)) << reason.toStdString();
    const struct {
        mode_t mode;
        bool exposed;
    } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0620, true}, {0604, true}, {0602, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(name.constData(), c.mode), 0);
        const SecretFileRead read = ReadSecretFile(path);
        EXPECT_EQ(read.status, Status::read);
        EXPECT_EQ(read.othersMayAccess, c.exposed);
    }
    EXPECT_TRUE(ExposedSecretFileWarning(path).contains(QStringLiteral("chmod 600 ") + path));
}

// A FIFO would block the reader until some writer came, and a device could be endless; both are
// refused without a wait. The read runs apart so that a reader that did block fails the test.
TEST_F(SecretFilePosix, RefusesPipesAndDevicesWithoutWaiting) {
    ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
    for (const QString& special : {path, QStringLiteral("/dev/zero"), QStringLiteral("/dev/null")}) {
        SCOPED_TRACE(special.toStdString());
        auto read = std::async(std::launch::async, [special] { return ReadSecretFile(special); });
        if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            // Lets the blocked open return, so the test can end.
            ::close(::open(name.constData(), O_WRONLY | O_NONBLOCK));
            FAIL() << "the read waited";
        }
        const SecretFileRead result = read.get();
        EXPECT_EQ(result.status, Status::failed);
        EXPECT_EQ(result.reason, QStringLiteral("not a regular file"));
    }
}

} // namespace
