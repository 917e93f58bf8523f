/*
 * Reads the whole file through QFile with no sharing restriction; a failed open or read leaves
 * QFile's error set, and that becomes `reason`.
 */
#include "platform/SharedRead.h"

#include <QFile>

namespace vantrel::platform {

std::optional<QByteArray> ReadFileDenyingWrites(const QString& path, QString& reason) {
    QFile file(path);
    QByteArray bytes;
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        reason = file.errorString();
        return std::nullopt;
    }
    return bytes;
}

} // namespace vantrel::platform
