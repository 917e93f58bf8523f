#pragma once

#include <cstdint>

#include <QByteArrayView>
#include <QString>

#include "VantrelDeliveryMain/PageIndex.h"

namespace vantrel::partnertool {

// The pages of a headless run that need the partner to act, by their number in the event stream.
inline constexpr int DeliveryStatesPage = PageNumber(TPageIndex::piUpdateDeliveryStatus);
inline constexpr int FinalisationPage = PageNumber(TPageIndex::piFinalizeService);

// What one line of a headless run's event stream asks of the partner.
struct StreamStep {
    enum class Kind {
        None,         // nothing: an event the partner does not act on, or a blank line
        Unreadable,   // no JSON object with an "event" text, or a runStarted without a usable port
        Start,        // runStarted: connect to `port`
        ReportStates, // an order pushed on the delivery-state page: report its states (`orderNo`)
        Finalize,     // the finalisation page started: end the service
        End,          // runEnded: the run's `exitCode`
    };
    Kind kind = Kind::None;
    std::uint16_t port = 0;
    QString orderNo{};
    int exitCode = 0;
};

// Reads one line (its LF or CR LF may be there). Unknown events and fields are ignored, as the stream
// may grow.
StreamStep ReadEventLine(QByteArrayView line);

} // namespace vantrel::partnertool
