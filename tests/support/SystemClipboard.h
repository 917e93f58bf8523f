#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace vantrel::test {

// Fills the system's clipboard as the program the user copied from would: with Unicode text, with
// ANSI text only (which the system also offers as Unicode), or with neither, which leaves it empty.
// False when the clipboard cannot be had. Windows only: elsewhere the clipboard belongs to a display
// server, which the tests do not start.
bool FillSystemClipboard(const std::optional<QString>& unicode, const std::optional<QByteArray>& ansi);

} // namespace vantrel::test
