#include "tests/support/SystemSettings.h"

namespace vantrel::test {

void IsolateSystemSettings() {
    // The per-user settings are files under XDG_CONFIG_HOME, which IsolateUserSettings already moved.
}

} // namespace vantrel::test
