#include "platform/Console.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <io.h>

#include <windows.h>

namespace vantrel::platform {

namespace {

// A handle the caller passed on (a file or a pipe) is kept; only missing ones go to the console.
bool Redirected(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

void UseParentConsole() {
    const bool output = Redirected(STD_OUTPUT_HANDLE);
    const bool error = Redirected(STD_ERROR_HANDLE);
    if ((output && error) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    FILE* stream = nullptr;
    if (!output)
        freopen_s(&stream, "CONOUT$", "w", stdout);
    if (!error)
        freopen_s(&stream, "CONOUT$", "w", stderr);
}

// A write to a pipe without a reader fails with an error here; there is no signal to ignore.
void IgnoreBrokenPipes() {}

// A pipe's read returns what is there, and 0 once its writer closed it; a console's, a line.
qint64 ReadStandardInput(char* buffer, qint64 size) {
    return _read(0, buffer, static_cast<unsigned>(std::min<qint64>(size, INT_MAX)));
}

} // namespace vantrel::platform
