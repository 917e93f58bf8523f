#include <optional>

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/SettingsStore.h"

using namespace vantrel::platform;

namespace {

const wchar_t* const ParamsKey = L"Software\\Brennick\\Tallyway\\Params";
const wchar_t* const PortValue = L"OrderRelaytionPort";

// The value's type and data as the registry holds them, read without the program's own code.
struct StoredValue {
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = 0;
};

std::optional<StoredValue> ReadStored() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ParamsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    StoredValue value;
    value.size = sizeof value.data;
    const LSTATUS status = RegQueryValueExW(key, PortValue, nullptr, &value.type,
                                            reinterpret_cast<BYTE*>(&value.data), &value.size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

void DeleteStored() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ParamsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    RegDeleteValueW(key, PortValue);
    RegCloseKey(key);
}

// The test process has a current-user hive of its own (see the test support), so nothing real is touched.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { DeleteStored(); }
};

} // namespace

// The client library reads a REG_DWORD under the current user's hive; a string would not be found.
TEST_F(SettingsStoreTest, WritesThePortAsADwordWhereTheClientLibraryLooks) {
    SaveRelayPort(8021);
    const std::optional<StoredValue> stored = ReadStored();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, DWORD{REG_DWORD});
    EXPECT_EQ(stored->size, DWORD{sizeof(DWORD)});
    EXPECT_EQ(stored->data, DWORD{8021});
    EXPECT_EQ(LoadRelayPort(), 8021);

    SaveRelayPort(8020);
    EXPECT_EQ(LoadRelayPort(), 8020);
}

TEST_F(SettingsStoreTest, NothingStoredReadsAsMinusOne) {
    EXPECT_EQ(LoadRelayPort(), -1);
}

// Both failure modes need a key the user may not write. Wine does not enforce registry access rights,
// so they cannot be made here; on Linux the same rules are tested with a file and a folder.
TEST_F(SettingsStoreTest, AKeyThatCannotBeCreatedIsNotReported) {
    GTEST_SKIP() << "needs registry access rights, which Wine does not enforce";
}

TEST_F(SettingsStoreTest, AValueThatCannotBeWrittenRaises) {
    GTEST_SKIP() << "needs registry access rights, which Wine does not enforce";
}
