#include "platform/Adapters.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <winsock2.h>
#include <iphlpapi.h>

namespace vantrel::platform {

AdapterSnapshot ReadAdapters() {
    AdapterSnapshot snapshot;
    DWORD count = 0;
    if (GetNumberOfInterfaces(&count) != NO_ERROR || count == 0)
        return snapshot;
    snapshot.interfaceCount = static_cast<int>(count);

    // Room for one record per interface, as the walk expects; a list that does not fit leaves the
    // table empty, which the walk reads as a zero-filled first record.
    std::vector<IP_ADAPTER_INFO> table(count);
    ULONG size = static_cast<ULONG>(table.size() * sizeof(IP_ADAPTER_INFO));
    if (GetAdaptersInfo(table.data(), &size) != ERROR_SUCCESS)
        return snapshot;
    for (const IP_ADAPTER_INFO* info = table.data(); info; info = info->Next) {
        AdapterRecord record;
        record.firstIpAddress = QString::fromLatin1(info->IpAddressList.IpAddress.String);
        std::memcpy(record.hardwareAddress.data(), info->Address,
                    std::min<std::size_t>(info->AddressLength, record.hardwareAddress.size()));
        snapshot.adapters.push_back(record);
    }
    return snapshot;
}

} // namespace vantrel::platform
