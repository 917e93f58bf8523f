#include "tests/support/SystemClipboard.h"

#include <cstring>

#include <windows.h>

namespace vantrel::test {

namespace {

// The clipboard keeps what is put there only for an owner: with none, SetClipboardData fails. A
// message-only window of the test process's own, kept for its life.
HWND Owner() {
    static const HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                               GetModuleHandleW(nullptr), nullptr);
    return window;
}

// The clipboard takes over the memory only when it accepts it.
bool Put(UINT format, const void* bytes, std::size_t size) {
    const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (!memory)
        return false;
    void* target = GlobalLock(memory);
    if (!target) {
        GlobalFree(memory);
        return false;
    }
    std::memcpy(target, bytes, size);
    GlobalUnlock(memory);
    if (SetClipboardData(format, memory))
        return true;
    GlobalFree(memory);
    return false;
}

} // namespace

bool FillSystemClipboard(const std::optional<QString>& unicode, const std::optional<QByteArray>& ansi) {
    if (!Owner())
        return false;
    bool open = false;
    for (int attempt = 0; attempt < 200 && !open; ++attempt) {
        open = OpenClipboard(Owner());
        if (!open)
            Sleep(25);
    }
    if (!open)
        return false;
    bool filled = EmptyClipboard();
    if (filled && unicode) // with its terminator
        filled = Put(CF_UNICODETEXT, unicode->utf16(), (static_cast<std::size_t>(unicode->size()) + 1) * 2);
    if (filled && ansi)
        filled = Put(CF_TEXT, ansi->constData(), static_cast<std::size_t>(ansi->size()) + 1);
    CloseClipboard();
    return filled;
}

} // namespace vantrel::test
