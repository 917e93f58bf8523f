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

// What another program left, in a form the client library would not read, is put back in that form.
TEST_F(SettingsStoreTest, PutsBackAValueInTheFormItWasFound) {
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, ParamsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    const wchar_t text[] = L"8024";
    ASSERT_EQ(RegSetValueExW(key, PortValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
              ERROR_SUCCESS);
    RegCloseKey(key);

    const StoredRelayPort before = ReadStoredRelayPort();
    ASSERT_TRUE(before.present);
    EXPECT_EQ(before.form, QStringLiteral("REG_SZ"));
    EXPECT_EQ(before.shown, QStringLiteral("8024"));
    SaveRelayPort(8024);
    EXPECT_EQ(ReadStored()->type, DWORD{REG_DWORD});
    RestoreRelayPort(before);
    const StoredRelayPort after = ReadStoredRelayPort();
    EXPECT_EQ(after.form, QStringLiteral("REG_SZ"));
    EXPECT_EQ(after.data, before.data);

    RestoreRelayPort(StoredRelayPort{});
    EXPECT_FALSE(ReadStored().has_value());
}
