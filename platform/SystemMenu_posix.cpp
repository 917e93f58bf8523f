/*
 * Stands in on systems without a system menu: nothing is appended and no message chooses an entry.
 */
#include "platform/SystemMenu.h"

namespace vantrel::platform {

bool AppendSystemMenuEntries(quintptr, const QStringList&) {
    return false;
}

std::optional<int> ChosenSystemMenuEntry(const QByteArray&, const void*) {
    return std::nullopt;
}

} // namespace vantrel::platform
