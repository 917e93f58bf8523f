/*
 * Windows versions: the system tick counter, a display that is always present, and binary standard
 * input and output.
 */
#include "platform/SystemServices.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace vantrel::platform {

std::uint32_t TickCount() {
    return GetTickCount();
}

bool HasDisplay() {
    return true;
}

void UseBinaryStandardStreams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

} // namespace vantrel::platform
