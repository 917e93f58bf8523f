/*
 * Keeps one table of partner faults, each with its command-line name, a one-line explanation and a
 * function that changes one switch of a PartnerBehaviour. PartnerFaults hands out the whole table,
 * and FindPartnerFault looks a row up by name. PlantFault indexes the table directly by the enum
 * value, so a compile-time check requires the rows to follow the enum's order.
 */
#include "peer/PartnerFaults.h"

#include <array>
#include <chrono>

#include <QLatin1StringView>

#include "peer/PartnerProgram.h"

namespace vantrel::peer {

namespace {

using namespace std::chrono_literals;

// One byte more than the relay server reads before a line's LF.
constexpr qsizetype OverlongLineBytes = 16385;

// The lambdas capture nothing, so they convert to the plain function pointer `plant` and the table
// can be constexpr. Each one sets only the switch its fault needs.
constexpr std::array<PartnerFaultInfo, 8> Faults = {{
    {PartnerFault::AcceptDuplicate, "accept-duplicate",
     "answers true to a second copy of an order it still holds, where false is due",
     [](PartnerBehaviour& b) { b.refuseDuplicates = false; }},
    {PartnerFault::SlowReconnect, "slow-reconnect",
     "after the server dropped it, waits 6 s once the port answers before its handshake (5 s allowed)",
     [](PartnerBehaviour& b) { b.reconnectDelay = 6s; }},
    {PartnerFault::NeverComplete, "never-complete", "accepts every new order but never completes one",
     [](PartnerBehaviour& b) { b.completeOrders = false; }},
    {PartnerFault::WrongKey, "wrong-key",
     "authenticates with a fresh key of its own instead of the one given (refused: Unknown Sign Key)",
     [](PartnerBehaviour& b) { b.useGivenKey = false; }},
    {PartnerFault::ClockOff, "clock-off",
     "stamps its handshake 10 s ahead of its clock (refused: Unauthenticated, 5 s allowed)",
     [](PartnerBehaviour& b) { b.clockOffset = 10s; }},
    {PartnerFault::UnknownOrder, "unknown-order",
     "answers and completes each order under its number with \"-X\" appended, never under its own",
     [](PartnerBehaviour& b) { b.answeredOrderSuffix = QStringLiteral("-X"); }},
    {PartnerFault::BadStatus, "bad-status",
     "answers new orders with \"status\":\"yes\" instead of a Boolean (the server ends the connection)",
     [](PartnerBehaviour& b) { b.booleanStatus = false; }},
    {PartnerFault::LongLine, "long-line",
     "in place of its first verdict sends one line of 16385 bytes before its LF (16384 allowed)",
     [](PartnerBehaviour& b) { b.longLineBytes = OverlongLineBytes; }},
}};

// Row i must hold the fault whose value is i: LongLine has value 7, so it must be the eighth row.
constexpr bool InEnumOrder() {
    for (std::size_t i = 0; i < Faults.size(); ++i) {
        if (static_cast<std::size_t>(Faults[i].fault) != i)
            return false;
    }
    return true;
}
static_assert(InEnumOrder(), "PlantFault finds a fault's row by its value");

} // namespace

std::span<const PartnerFaultInfo> PartnerFaults() {
    return Faults;
}

// A linear search comparing the view with each name as Latin-1. The match is exact and
// case-sensitive, and null is returned when no name matches, an empty name included.
const PartnerFaultInfo* FindPartnerFault(QStringView name) {
    for (const PartnerFaultInfo& info : Faults) {
        if (name == QLatin1StringView(info.name))
            return &info;
    }
    return nullptr;
}

void PlantFault(PartnerBehaviour& behaviour, PartnerFault fault) {
    // at() throws std::out_of_range for a value outside the table instead of reading past it.
    Faults.at(static_cast<std::size_t>(fault)).plant(behaviour);
}

} // namespace vantrel::peer
