#include "platform/SecretFile.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <windows.h>

#include <sddl.h>

namespace vantrel::platform {

namespace {

const QString NotRegular = QStringLiteral("not a regular file");

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Empty, with the reason in GetLastError(), when the file cannot be opened or made.
Handle Open(HANDLE handle) {
    return Handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};

const wchar_t* Wide(const QString& path) {
    return reinterpret_cast<const wchar_t*>(path.utf16());
}

bool Missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// "D:P(A;;FA;;;<the current user>)": an access list with one entry, for the user who runs this, and
// protected, so nothing is inherited from the folder.
std::optional<std::wstring> CurrentUserOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::nullopt;
    const Handle tokenOwner(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::byte> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size))
        return std::nullopt;
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &sid))
        return std::nullopt;
    const std::unique_ptr<void, LocalFreer> sidOwner(sid);
    return L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
}

SecretFileRead Failed(const QString& reason) {
    SecretFileRead failed;
    failed.status = SecretFileRead::Status::failed;
    failed.reason = reason;
    return failed;
}

} // namespace

SecretFileRead ReadSecretFile(const QString& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return Missing(error) ? SecretFileRead{} : Failed(qt_error_string(static_cast<int>(error)));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Failed(NotRegular);
    // Opening a pipe or a device does not wait; reading one could, so its type is checked first.
    const Handle file = Open(CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        return Missing(error) ? SecretFileRead{} : Failed(qt_error_string(static_cast<int>(error)));
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return Failed(NotRegular);

    // Who may open it is the folder's business on Windows (a user's own folders are theirs alone);
    // reading its access list is left out on purpose.
    SecretFileRead result;
    result.status = SecretFileRead::Status::read;
    char buffer[SecretFileLimit + 1];
    DWORD size = 0;
    while (size < sizeof buffer) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer + size, static_cast<DWORD>(sizeof buffer - size), &got, nullptr))
            return Failed(qt_error_string(static_cast<int>(GetLastError())));
        if (got == 0)
            break;
        size += got;
    }
    if (size > SecretFileLimit)
        return Failed(QStringLiteral("longer than %1 bytes").arg(SecretFileLimit));
    result.bytes = QByteArray(buffer, static_cast<qsizetype>(size));
    return result;
}

bool CreateSecretFile(const QString& path, QByteArrayView bytes, QString& reason) {
    // The file is its creator's alone from its first moment, wherever it is made.
    const std::optional<std::wstring> access = CurrentUserOnly();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!access || !ConvertStringSecurityDescriptorToSecurityDescriptorW(access->c_str(), SDDL_REVISION_1,
                                                                         &descriptor, nullptr)) {
        reason = qt_error_string(static_cast<int>(GetLastError()));
        return false;
    }
    const std::unique_ptr<void, LocalFreer> descriptorOwner(descriptor);
    SECURITY_ATTRIBUTES security{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), descriptor, FALSE};
    Handle file = Open(
        CreateFileW(Wide(path), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        reason = qt_error_string(static_cast<int>(GetLastError()));
        return false;
    }
    DWORD written = 0;
    const bool whole =
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
        written == static_cast<DWORD>(bytes.size());
    const DWORD error = GetLastError();
    const bool closed = CloseHandle(file.release()) != 0;
    if (whole && closed)
        return true;
    reason = qt_error_string(static_cast<int>(whole ? GetLastError() : error));
    DeleteFileW(Wide(path));
    return false;
}

QString ExposedSecretFileWarning(const QString& path) {
    return QStringLiteral("warning: other users may read or change %1; make it its owner's only in its "
                          "security settings")
        .arg(path);
}

} // namespace vantrel::platform
