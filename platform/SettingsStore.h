#pragma once

#include <cstdint>

#include <QString>
#include <QVariant>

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

// The published port exactly as the store holds it, so that whoever looks at it can put it back as it
// was, whatever form another program left it in.
struct StoredRelayPort {
    bool present = false;
    QString location;       // the registry key, or the settings file and its group
    QString form;           // "REG_DWORD", "REG_SZ", ...; Linux: "INI text"
    QString shown;          // the value, readable
    QVariant data;          // what RestoreRelayPort writes back
    std::uint32_t type = 0; // the registry's type (Windows)
};
StoredRelayPort ReadStoredRelayPort();

// Puts back what ReadStoredRelayPort gave: the same value in the same form, or no value when there
// was none. Throws Error "Failed to set data for 'OrderRelaytionPort'".
void RestoreRelayPort(const StoredRelayPort& stored);

} // namespace vantrel::platform
