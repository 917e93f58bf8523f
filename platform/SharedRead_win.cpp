/*
 * Reads the whole file through a Windows handle that shares read access only, so no other program
 * can open the file for writing until the handle closes.
 */
#include "platform/SharedRead.h"

#include <windows.h>

namespace vantrel::platform {

std::optional<QByteArray> ReadFileDenyingWrites(const QString& path, QString& reason) {
    const HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ,
                                    FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        reason = qt_error_string(static_cast<int>(GetLastError()));
        return std::nullopt;
    }
    QByteArray bytes;
    char buffer[65536];
    DWORD read = 0;
    BOOL ok = FALSE;
    // Reads 64 KiB at a time until ReadFile fails or reports zero bytes, which means end of file.
    while ((ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr)) && read > 0)
        bytes.append(buffer, static_cast<qsizetype>(read));
    // Taken before CloseHandle, which may change the last error.
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        reason = qt_error_string(static_cast<int>(error));
        return std::nullopt;
    }
    return bytes;
}

} // namespace vantrel::platform
