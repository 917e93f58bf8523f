#include "platform/SystemServices.h"

#include <windows.h>

namespace vantrel::platform {

std::uint32_t TickCount() {
    return GetTickCount();
}

void DebugOutput(const QString& text) {
    OutputDebugStringW(reinterpret_cast<const wchar_t*>(text.utf16()));
}

} // namespace vantrel::platform
