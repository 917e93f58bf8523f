/*
 * Tick counter, display check and stream setup for POSIX systems.
 */
#include "platform/SystemServices.h"

#include <ctime>

#include <QtGlobal>

namespace vantrel::platform {

std::uint32_t TickCount() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds are built in 64 bits, then cut to the low 32 bits, which gives the wrap at
    // 2^32.
    const auto ms =
        static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

bool HasDisplay() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void UseBinaryStandardStreams() {
    // POSIX streams never translate line ends.
}

} // namespace vantrel::platform
