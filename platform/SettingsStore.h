#pragma once

#include <QString>

namespace vantrel::platform {

// The per-user settings store where the partner's client library looks up the relay port:
// organisation "Brennick", application "Tallyway", group "Params", value "OrderRelaytionPort".
// Windows: HKEY_CURRENT_USER\Software\Brennick\Tallyway\Params as REG_DWORD.
// Linux: $XDG_CONFIG_HOME/Brennick/Tallyway.conf (default ~/.config), group [Params].
inline constexpr const char* RelayPortValueName = "OrderRelaytionPort";

// Writes the port, replacing any earlier value. A key (folder or file) that cannot be created is
// silently skipped; a value that cannot be written raises Error "Failed to set data for
// 'OrderRelaytionPort'".
void SaveRelayPort(int value);

// Reads the published port back; -1 when there is none. Used by the peer and the tests.
int LoadRelayPort();

} // namespace vantrel::platform
