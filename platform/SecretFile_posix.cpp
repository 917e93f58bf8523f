#include "platform/SecretFile.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace vantrel::platform {

namespace {

const QString NotRegular = QStringLiteral("not a regular file");

// The descriptor is closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes now, for a caller that must know whether the last write reached the file.
    bool close() { return ::close(std::exchange(m_fd, -1)) == 0; }

private:
    int m_fd;
};

SecretFileRead Failed(const QString& reason) {
    SecretFileRead failed;
    failed.status = SecretFileRead::Status::failed;
    failed.reason = reason;
    return failed;
}

bool WriteAll(int fd, QByteArrayView bytes) {
    while (!bytes.isEmpty()) {
        const ssize_t written = ::write(fd, bytes.data(), static_cast<size_t>(bytes.size()));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes = bytes.sliced(written);
    }
    return true;
}

} // namespace

SecretFileRead ReadSecretFile(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat found {};
    if (::stat(name.constData(), &found) != 0)
        return errno == ENOENT ? SecretFileRead{} : Failed(qt_error_string(errno));
    if (!S_ISREG(found.st_mode))
        return Failed(NotRegular);
    // Non-blocking: had the path become a FIFO since, opening it for reading would wait for a writer.
    Descriptor file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return errno == ENOENT ? SecretFileRead{} : Failed(qt_error_string(errno));
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        return Failed(qt_error_string(errno));
    if (!S_ISREG(opened.st_mode))
        return Failed(NotRegular);

    SecretFileRead result;
    result.status = SecretFileRead::Status::read;
    result.othersMayAccess = (opened.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0;
    // One byte past the limit tells a file at the limit from a longer one.
    char buffer[SecretFileLimit + 1];
    qsizetype size = 0;
    while (size < qsizetype(sizeof buffer)) {
        const ssize_t got = ::read(file.get(), buffer + size, sizeof buffer - static_cast<size_t>(size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Failed(qt_error_string(errno));
        if (got == 0)
            break;
        size += got;
    }
    if (size > SecretFileLimit)
        return Failed(QStringLiteral("longer than %1 bytes").arg(SecretFileLimit));
    result.bytes = QByteArray(buffer, size);
    return result;
}

bool CreateSecretFile(const QString& path, QByteArrayView bytes, QString& reason) {
    const QByteArray name = QFile::encodeName(path);
    // The mode is the file's from its creation: no moment in which another user could open it.
    // O_EXCL also refuses a link planted at the path, which would lead the key elsewhere.
    Descriptor file(
        ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (file.get() < 0) {
        reason = qt_error_string(errno);
        return false;
    }
    if (WriteAll(file.get(), bytes) && file.close())
        return true;
    reason = qt_error_string(errno);
    ::unlink(name.constData());
    return false;
}

QString ExposedSecretFileWarning(const QString& path) {
    return QStringLiteral(
               "warning: other users may read or change %1; make it its owner's only: chmod 600 %1")
        .arg(path);
}

} // namespace vantrel::platform
