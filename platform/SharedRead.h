#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace vantrel::platform {

// The whole content of the file at `path`, read while other programs may read the file but not write
// it, so an edit half saved by another program is never read. Windows opens the file sharing read
// access only; POSIX has no share modes, so there it is a plain read. Nothing when the file cannot be
// opened or read, with the system's reason in `reason`.
std::optional<QByteArray> ReadFileDenyingWrites(const QString& path, QString& reason);

} // namespace vantrel::platform
