#include "platform/SystemMenu.h"

#include <string>

#include <windows.h>

namespace vantrel::platform {

namespace {

// The system keeps the low four bits of a system command for itself, and its own commands start at
// 0xF000, so ours are multiples of 16 below that.
constexpr UINT_PTR FirstCommand = 0x1000;
constexpr UINT_PTR CommandStep = 0x10;
constexpr int MaxEntries = 64;

} // namespace

bool AppendSystemMenuEntries(quintptr window, const QStringList& texts) {
    const auto handle = reinterpret_cast<HWND>(window);
    if (!handle || !IsWindow(handle) || texts.size() > MaxEntries)
        return false;
    HMENU menu = GetSystemMenu(handle, FALSE);
    if (!menu || !AppendMenuW(menu, MF_SEPARATOR, 0, nullptr))
        return false;
    for (int i = 0; i < texts.size(); ++i) {
        const std::wstring text = texts[i].toStdWString();
        if (!AppendMenuW(menu, MF_STRING, FirstCommand + static_cast<UINT_PTR>(i) * CommandStep,
                         text.c_str()))
            return false;
    }
    return true;
}

std::optional<int> ChosenSystemMenuEntry(const QByteArray& eventType, const void* message) {
    if (eventType != "windows_generic_MSG" || !message)
        return std::nullopt;
    const auto* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_SYSCOMMAND)
        return std::nullopt;
    const UINT_PTR command = msg->wParam & ~(CommandStep - 1);
    if (command < FirstCommand || command >= FirstCommand + MaxEntries * CommandStep)
        return std::nullopt;
    return static_cast<int>((command - FirstCommand) / CommandStep);
}

} // namespace vantrel::platform
