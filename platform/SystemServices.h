#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <QString>

namespace vantrel::platform {

// A new GUID as 38 characters: braces around 8-4-4-4-12 upper-case hexadecimal digits.
// Empty when the system cannot make one.
std::optional<QString> CreateGuidText();

// Milliseconds since an arbitrary start, wrapping at 2^32; differences are taken in unsigned arithmetic.
std::uint32_t TickCount();

// One diagnostic line through Qt's logging: standard error on Linux; on Windows the debugger's output
// (OutputDebugString) for the windowed program, which has no console. One route on both systems, so
// the tests see the lines through Qt's message handler there too.
void DebugOutput(const QString& text);

// Whether a graphical session is there for a GUI application to open on (the clipboard needs one):
// always on Windows; elsewhere when DISPLAY or WAYLAND_DISPLAY names one.
bool HasDisplay();

// Standard input and output carry bytes exactly as written; Windows would otherwise turn each LF into
// CR LF on the way out, which changes a sealed line piped into a file or another program.
void UseBinaryStandardStreams();

// Bytes from a cryptographic source (salt, IV, GUIDs). Draws are batched per thread, so small
// requests do not each pay for a call into the system's generator. Thread-safe.
void SecureRandomBytes(std::span<std::uint8_t> out);

// A uniform integer in 0 .. range - 1 for range >= 1, and 0 for range <= 0 (order draws, countdowns).
// A seeded standard generator behind a lock; not for secrets.
int RandomBelow(int range);

} // namespace vantrel::platform
