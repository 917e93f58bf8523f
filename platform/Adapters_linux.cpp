#include "platform/Adapters.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

namespace vantrel::platform {

namespace {

// Gathers what getifaddrs reports for one interface name over its several entries, one per
// address.
struct InterfaceInfo {
    bool loopback = false;
    QString firstIpv4;
    std::array<std::uint8_t, 6> hardware{};
};

} // namespace

// The adapter list is the non-loopback interfaces in the kernel's index order, as the system lists
// them; the interface count includes loopback, as the Windows interface count does.
AdapterSnapshot ReadAdapters() {
    AdapterSnapshot snapshot;
    std::unique_ptr<struct if_nameindex, decltype(&if_freenameindex)> names(if_nameindex(),
                                                                            &if_freenameindex);
    // Without an index list there is nothing to count, so the snapshot stays at zero interfaces
    // and no adapters.
    if (!names)
        return snapshot;

    std::map<QString, InterfaceInfo> byName;
    ifaddrs* list = nullptr;
    // A failed getifaddrs leaves the map empty, but every indexed interface is still counted and
    // listed, with no address.
    if (getifaddrs(&list) == 0) {
        std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, &freeifaddrs);
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
            InterfaceInfo& info = byName[QString::fromLocal8Bit(entry->ifa_name)];
            // OR-ed because an interface appears once per address, and any one entry flagged
            // IFF_LOOPBACK marks the whole interface.
            info.loopback = info.loopback || (entry->ifa_flags & IFF_LOOPBACK);
            if (!entry->ifa_addr)
                continue;
            // Only the first IPv4 entry of a name is kept; later aliases are passed over because
            // firstIpv4 is no longer empty.
            if (entry->ifa_addr->sa_family == AF_INET && info.firstIpv4.isEmpty()) {
                char text[INET_ADDRSTRLEN] = {};
                const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
                    info.firstIpv4 = QString::fromLatin1(text);
            } else if (entry->ifa_addr->sa_family == AF_PACKET) {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
                // The copy is capped at six bytes: a longer link address is cut, and a shorter
                // one, say 4 bytes, fills bytes 0 to 3 and leaves the rest zero.
                std::memcpy(info.hardware.data(), link->sll_addr,
                            std::min<std::size_t>(link->sll_halen, info.hardware.size()));
            }
        }
    }

    std::vector<const struct if_nameindex*> ordered;
    // The index list ends at an entry whose index is 0.
    for (const struct if_nameindex* item = names.get(); item->if_index != 0; ++item)
        ordered.push_back(item);
    std::sort(ordered.begin(), ordered.end(), [](const struct if_nameindex* a, const struct if_nameindex* b) {
        return a->if_index < b->if_index;
    });

    for (const struct if_nameindex* item : ordered) {
        ++snapshot.interfaceCount;
        const auto found = byName.find(QString::fromLocal8Bit(item->if_name));
        const InterfaceInfo info = found != byName.end() ? found->second : InterfaceInfo{};
        if (info.loopback)
            continue;
        AdapterRecord record;
        record.firstIpAddress = info.firstIpv4.isEmpty() ? QStringLiteral("0.0.0.0") : info.firstIpv4;
        record.hardwareAddress = info.hardware;
        snapshot.adapters.push_back(record);
    }
    return snapshot;
}

} // namespace vantrel::platform
