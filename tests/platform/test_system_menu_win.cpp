#include <windows.h>

#include <gtest/gtest.h>

#include "platform/SystemMenu.h"

using namespace vantrel::platform;

namespace {

// A plain top-level window of the system's, with the system menu a title bar gives it.
class NativeWindow {
public:
    NativeWindow()
        : m_handle(CreateWindowExW(0, L"STATIC", L"system menu test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                   nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)) {}
    ~NativeWindow() {
        if (m_handle)
            DestroyWindow(m_handle);
    }
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;
    HWND handle() const { return m_handle; }

private:
    HWND m_handle;
};

QString MenuText(HMENU menu, int position) {
    wchar_t text[128] = {};
    const int length = GetMenuStringW(menu, static_cast<UINT>(position), text, 128, MF_BYPOSITION);
    return QString::fromWCharArray(text, length);
}

} // namespace

// The entries land at the menu's end after a separator, and choosing one comes back as its place in
// the list; the system's own commands and other messages are not ours.
TEST(SystemMenu, EntriesAreAppendedAndTheirChoiceIsRecognised) {
    const NativeWindow window;
    ASSERT_TRUE(window.handle());
    const QStringList texts{QStringLiteral("연결 로그 (Ctrl+L)"), QStringLiteral("자체 점검")};
    ASSERT_TRUE(AppendSystemMenuEntries(reinterpret_cast<quintptr>(window.handle()), texts));

    HMENU menu = GetSystemMenu(window.handle(), FALSE);
    const int count = GetMenuItemCount(menu);
    ASSERT_GE(count, 3);
    EXPECT_EQ(GetMenuState(menu, static_cast<UINT>(count - 3), MF_BYPOSITION) & MF_SEPARATOR,
              static_cast<UINT>(MF_SEPARATOR));
    EXPECT_EQ(MenuText(menu, count - 2), texts[0]);
    EXPECT_EQ(MenuText(menu, count - 1), texts[1]);

    MSG chosen{};
    chosen.hwnd = window.handle();
    chosen.message = WM_SYSCOMMAND;
    for (int entry = 0; entry < 2; ++entry) {
        chosen.wParam = GetMenuItemID(menu, count - 2 + entry);
        EXPECT_EQ(ChosenSystemMenuEntry("windows_generic_MSG", &chosen), entry);
        chosen.wParam |= 0x3; // the system's own use of the low bits does not change the choice
        EXPECT_EQ(ChosenSystemMenuEntry("windows_generic_MSG", &chosen), entry);
    }
    chosen.wParam = SC_CLOSE;
    EXPECT_EQ(ChosenSystemMenuEntry("windows_generic_MSG", &chosen), std::nullopt);
    chosen.wParam = GetMenuItemID(menu, count - 1);
    EXPECT_EQ(ChosenSystemMenuEntry("windows_dispatcher_MSG", &chosen), std::nullopt);
    chosen.message = WM_COMMAND;
    EXPECT_EQ(ChosenSystemMenuEntry("windows_generic_MSG", &chosen), std::nullopt);
}

TEST(SystemMenu, AWindowWithoutANativeHandleGetsNone) {
    EXPECT_FALSE(AppendSystemMenuEntries(0, {QStringLiteral("자체 점검")}));
}
