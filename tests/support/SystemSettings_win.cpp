/*
 * Redirects HKEY_CURRENT_USER for this process to a fresh key under the real user hive, named by
 * process id and tick count so parallel processes differ, and deletes that key at exit.
 */
#include "tests/support/SystemSettings.h"

#include <cstdlib>
#include <string>

#include <windows.h>

namespace vantrel::test {

namespace {

std::wstring& IsolatedKeyPath() {
    static std::wstring path;
    return path;
}

void DeleteIsolatedKey() {
    // The override is lifted first, so the path below is found in the real hive again rather than
    // inside the isolated key itself.
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, IsolatedKeyPath().c_str());
}

} // namespace

// HKEY_CURRENT_USER becomes a key of this process's own for the rest of the run.
void IsolateSystemSettings() {
    IsolatedKeyPath() = L"Software\\VantrelDeliveryTests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64());
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, IsolatedKeyPath().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        std::abort();
    if (RegOverridePredefKey(HKEY_CURRENT_USER, key) != ERROR_SUCCESS)
        std::abort();
    RegCloseKey(key);
    std::atexit(DeleteIsolatedKey);
}

} // namespace vantrel::test
