#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace vantrel::platform {

// A secret kept in a file of its own (an authentication key) is short; a file that holds more is not
// one, and reading stops there, so a wrong path never fills the memory.
inline constexpr qsizetype SecretFileLimit = 4096;

// What reading a secret file found.
struct SecretFileRead {
    enum class Status {
        read,    // `bytes` holds the whole file
        missing, // nothing is at the path
        failed,  // `reason` says why, in a few words: not a regular file, too long, the system's reason
    };
    Status status = Status::missing;
    QByteArray bytes;
    bool othersMayAccess = false; // users other than its owner may read or change it
    QString reason;
};

// Reads the secret file at `path`. Only a regular file is read: a pipe, a device or a folder is
// refused before it is opened, and opening never waits, so a path swapped meanwhile cannot block
// the caller either. A file longer than SecretFileLimit is refused.
SecretFileRead ReadSecretFile(const QString& path);

// Creates the file `path`, which must not exist yet, readable and writable by the current user only
// from its first moment, and writes `bytes` into it. False, with the system's reason in `reason`,
// when it cannot; a file made but not written whole is removed, so it never blocks the next attempt.
bool CreateSecretFile(const QString& path, QByteArrayView bytes, QString& reason);

// The one line that tells the user a secret file is open to other users, and how to close it.
QString ExposedSecretFileWarning(const QString& path);

} // namespace vantrel::platform
