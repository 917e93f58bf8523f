#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <QString>

namespace vantrel::platform {

// One record of the system's IPv4 adapter list.
struct AdapterRecord {
    QString firstIpAddress; // text of the first entry of the adapter's IP list, "0.0.0.0" when it has none
    std::array<std::uint8_t, 6> hardwareAddress{};
};

struct AdapterSnapshot {
    int interfaceCount = 0;              // every interface, loopback included
    std::vector<AdapterRecord> adapters; // in the system's listing order, loopback left out
};

// Reads this machine's interfaces as the MAC walk sees them.
AdapterSnapshot ReadAdapters();

} // namespace vantrel::platform
