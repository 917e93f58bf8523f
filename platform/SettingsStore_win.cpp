/*
 * Keeps the relay port as a value under the current user's Params key in the registry.
 * SaveRelayPort and LoadRelayPort deal in REG_DWORD only; ReadStoredRelayPort copies whatever type
 * and bytes the value has, and RestoreRelayPort writes those bytes back with that type, or deletes
 * the value when none was read. Each call opens and closes its own key, and a write that fails
 * once the key is open becomes the Error the header names.
 */
#include "platform/SettingsStore.h"

#include <cstring>

#include <windows.h>

#include "platform/Error.h"

namespace vantrel::platform {

namespace {
const wchar_t* const KeyPath = L"Software\\Brennick\\Tallyway\\Params";
const wchar_t* const ValueName = L"OrderRelaytionPort";

[[noreturn]] void ThrowNotWritten() {
    throw Error(QStringLiteral("Failed to set data for '%1'").arg(QLatin1String(RelayPortValueName)));
}

QString TypeName(DWORD type) {
    switch (type) {
    case REG_DWORD:
        return QStringLiteral("REG_DWORD");
    case REG_QWORD:
        return QStringLiteral("REG_QWORD");
    case REG_SZ:
        return QStringLiteral("REG_SZ");
    case REG_EXPAND_SZ:
        return QStringLiteral("REG_EXPAND_SZ");
    case REG_BINARY:
        return QStringLiteral("REG_BINARY");
    default:
        return QStringLiteral("type %1").arg(type);
    }
}

// Any other type, or a REG_DWORD not four bytes long, is shown as spaced hex: bytes 1F 90 give "1f
// 90".
QString ShownValue(DWORD type, const QByteArray& bytes) {
    if (type == REG_DWORD && bytes.size() == sizeof(DWORD)) {
        DWORD value = 0;
        std::memcpy(&value, bytes.constData(), sizeof value);
        return QString::number(value);
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // String data is UTF-16, two bytes a character, so an odd last byte is dropped; the text
        // is cut at the first null, and with none indexOf gives -1, which left treats as keep it
        // whole.
        QString text(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
        return text.left(text.indexOf(QChar(0)));
    }
    return QString::fromLatin1(bytes.toHex(' '));
}
} // namespace

void SaveRelayPort(int value) {
    HKEY key = nullptr;
    // A key that cannot be opened or created is not reported; the port is then simply not published.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    // The client library reads a REG_DWORD; a string value would not be found.
    const DWORD data = static_cast<DWORD>(value);
    const LSTATUS status =
        RegSetValueExW(key, ValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        ThrowNotWritten();
}

int LoadRelayPort() {
    DWORD data = 0;
    DWORD size = sizeof data;
    // RRF_RT_REG_DWORD makes a value of any other type, such as a REG_SZ, fail here and read as
    // -1.
    if (RegGetValueW(HKEY_CURRENT_USER, KeyPath, ValueName, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
        ERROR_SUCCESS)
        return -1;
    return static_cast<int>(data);
}

StoredRelayPort ReadStoredRelayPort() {
    StoredRelayPort stored;
    stored.location = QStringLiteral("HKEY_CURRENT_USER\\") + QString::fromWCharArray(KeyPath);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return stored;
    DWORD type = 0;
    DWORD size = 0;
    // The first query asks only the size; the second fills a buffer of that size and may report
    // fewer bytes, hence the truncate. A value that grew in between fails the second query and
    // counts as absent.
    if (RegQueryValueExW(key, ValueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        QByteArray bytes(static_cast<qsizetype>(size), '\0');
        if (RegQueryValueExW(key, ValueName, nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size) ==
            ERROR_SUCCESS) {
            bytes.truncate(static_cast<qsizetype>(size));
            stored.present = true;
            stored.type = type;
            stored.form = TypeName(type);
            stored.shown = ShownValue(type, bytes);
            stored.data = bytes;
        }
    }
    RegCloseKey(key);
    return stored;
}

void RestoreRelayPort(const StoredRelayPort& stored) {
    HKEY key = nullptr;
    if (!stored.present) {
        // No key, no value: nothing to put back.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
            return;
        const LSTATUS status = RegDeleteValueW(key, ValueName);
        RegCloseKey(key);
        // ERROR_FILE_NOT_FOUND means the value was already gone, which is the state wanted.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            ThrowNotWritten();
        return;
    }
    if (RegCreateKeyExW(HKEY_CURRENT_USER, KeyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        ThrowNotWritten();
    const QByteArray bytes = stored.data.toByteArray();
    const LSTATUS status =
        RegSetValueExW(key, ValueName, 0, stored.type, reinterpret_cast<const BYTE*>(bytes.constData()),
                       static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        ThrowNotWritten();
}

} // namespace vantrel::platform
