#pragma once

#include <span>

#include <QStringView>

namespace vantrel::peer {

struct PartnerBehaviour;

// The known faults the reference partner program can be given, one at a time.
enum class PartnerFault {
    AcceptDuplicate,
    SlowReconnect,
    NeverComplete,
    WrongKey,
    ClockOff,
    UnknownOrder,
    BadStatus,
    LongLine,
};

struct PartnerFaultInfo {
    PartnerFault fault;
    const char* name;        // as the command line names it
    const char* explanation; // one line: what the program does wrong
    void (*plant)(PartnerBehaviour& behaviour);
};

// Every fault, in the order of PartnerFault.
std::span<const PartnerFaultInfo> PartnerFaults();

// The fault of that name (exact, lower case); null for none.
const PartnerFaultInfo* FindPartnerFault(QStringView name);

// Turns `behaviour` into a partner with `fault`; the switches the fault does not need keep their values.
void PlantFault(PartnerBehaviour& behaviour, PartnerFault fault);

} // namespace vantrel::peer
