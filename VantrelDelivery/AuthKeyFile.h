#pragma once

#include <functional>

#include <QString>

namespace vantrel {

// The authentication key for an unattended run: read from `path` when a file is there (one valid
// key, else an error), else made afresh and written there readable by its owner only from the file's
// first moment. A path that is no regular file (a pipe, a device, a folder) is refused at once. A key
// file that other users may read or change is still used, and `warn` gets one line saying so.
// Throws Error.
QString ObtainKey(const QString& path, const std::function<void(const QString&)>& warn);

} // namespace vantrel
