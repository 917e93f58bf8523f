#include "platform/Clipboard.h"

#include <cwchar>

#include <QtGlobal>

#include <windows.h>

namespace vantrel::platform {

namespace {

// Another program (a clipboard manager, the one that just copied) may hold the clipboard open for a
// moment.
bool OpenClipboardSoon() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (OpenClipboard(nullptr))
            return true;
        Sleep(25);
    }
    return false;
}

struct ClipboardCloser {
    ~ClipboardCloser() { CloseClipboard(); }
};

struct GlobalUnlocker {
    HGLOBAL memory;
    ~GlobalUnlocker() { GlobalUnlock(memory); }
};

// With the system's reason for the call that just failed.
ClipboardRead Failed() {
    return {ClipboardRead::Status::failed, {}, qt_error_string(static_cast<int>(GetLastError()))};
}

} // namespace

std::unique_ptr<QCoreApplication> MakeCommandLineApplication(int& argc, char** argv, bool) {
    return std::make_unique<QCoreApplication>(argc, argv);
}

ClipboardRead ReadClipboard() {
    if (!OpenClipboardSoon())
        return Failed();
    const ClipboardCloser closer{};
    // Text copied as ANSI text only is offered as CF_UNICODETEXT too, converted by the system.
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT))
        return {ClipboardRead::Status::read, {}, {}};
    const HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data)
        return Failed();
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (!text)
        return Failed();
    const GlobalUnlocker unlocker{data};
    // The text should end at its terminator, but whoever put it there may not have written one.
    const std::size_t length = wcsnlen(text, GlobalSize(data) / sizeof(wchar_t));
    return {ClipboardRead::Status::read, QString::fromWCharArray(text, static_cast<qsizetype>(length)), {}};
}

} // namespace vantrel::platform
