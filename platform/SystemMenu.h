#pragma once

#include <optional>

#include <QByteArray>
#include <QStringList>

namespace vantrel::platform {

// The window's system menu (on Windows, Alt+Space or a right click on the title bar): where a
// fixed-size tool window keeps its extra commands. Other systems have none, and nothing is added there.

// Appends a separator and one entry per text to the system menu of the native top-level window
// `window`. False where the system keeps no such menu for it: another system, or a window without a
// native handle (the offscreen platform).
bool AppendSystemMenuEntries(quintptr window, const QStringList& texts);

// Which appended entry a native message chose, counted from 0; none for any other message.
// `eventType` and `message` are as QWidget::nativeEvent receives them.
std::optional<int> ChosenSystemMenuEntry(const QByteArray& eventType, const void* message);

} // namespace vantrel::platform
