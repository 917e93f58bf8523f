#include "platform/SettingsStore.h"

#include <windows.h>

#include "platform/Error.h"

namespace vantrel::platform {

namespace {
const wchar_t* const KeyPath = L"Software\\Brennick\\Tallyway\\Params";
const wchar_t* const ValueName = L"OrderRelaytionPort";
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
        throw Error(QStringLiteral("Failed to set data for '%1'").arg(QLatin1String(RelayPortValueName)));
}

int LoadRelayPort() {
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, KeyPath, ValueName, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
        ERROR_SUCCESS)
        return -1;
    return static_cast<int>(data);
}

} // namespace vantrel::platform
