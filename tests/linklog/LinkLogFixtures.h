#pragma once

#include <QString>

#include "VantrelDeliveryMain/LinkEvent.h"

namespace vantrel::test {

// 2023-11-14T22:13:20.000Z
inline constexpr qint64 FixtureUtcMs = 1'700'000'000'000;

// A line as the relay reports it, `offsetMs` after FixtureUtcMs.
inline relay::LinkObservation LineObservation(int connection, relay::LinkDirection direction,
                                              relay::LinkPassPhrase passPhrase, const QString& text,
                                              qint64 offsetMs = 0) {
    relay::LinkObservation observation;
    observation.utcMs = FixtureUtcMs + offsetMs;
    observation.connection = connection;
    observation.direction = direction;
    observation.passPhrase = passPhrase;
    observation.text = text;
    observation.lineLength = 4 * text.size();
    return observation;
}

// An event of the link (connected, listener closed...), `offsetMs` after FixtureUtcMs.
inline relay::LinkObservation EventObservation(int connection, relay::LinkEventKind kind,
                                               qint64 offsetMs = 0) {
    relay::LinkObservation observation;
    observation.utcMs = FixtureUtcMs + offsetMs;
    observation.connection = connection;
    observation.kind = kind;
    return observation;
}

} // namespace vantrel::test
