#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "relay/LinkObservation.h"

namespace vantrel {

// The link log's words for what the relay observed: one row per line or event, with every secret
// masked and the partner's text made safe to show, store and print.

// One row of the link log. Holds no secret: the sign key appears only as its last four hex digits,
// the authentication key only as whether it matched, pass phrases not at all.
struct LinkEvent {
    qint64 utcMs = 0;
    int connection = 0;
    relay::LinkDirection direction = relay::LinkDirection::Event;
    relay::LinkPassPhrase passPhrase = relay::LinkPassPhrase::None;
    relay::LinkEventKind kind = relay::LinkEventKind::Message;
    QString code;    // "requestCode", the data's "code", or "rspCode rspMsg"; empty for events
    QString orderNo; // the order the message is about, if any
    QString summary; // one line for the operator
    QString json;    // the message with its secrets masked, compact; empty when the line held no JSON
    qsizetype lineLength = -1;
    relay::LineFault fault = relay::LineFault::None;
    relay::LinkEnd end = relay::LinkEnd::None;
    relay::HandshakeRefusal refusal = relay::HandshakeRefusal::None;
    std::optional<qint64> clockOffsetMs; // HandshakeRefused for the clock: partner minus this side
    QString detail;                      // the error behind a Disconnected or a fault, masked
    // Disconnected: whether a handshake was accepted on the connection, and whether a sign key was held
    // when it ended, which its end forgot for every connection.
    bool signedIn = false;
    bool signKeyForgotten = false;

    QDateTime time() const { return QDateTime::fromMSecsSinceEpoch(utcMs).toUTC(); }
};

// Decodes an observation into a row: summary, masked JSON, faults, who ended a connection.
LinkEvent DescribeLink(const relay::LinkObservation& observation);

// Texts for the operator and stable names for saved logs; each enumeration has one table.
QString LinkTimeText(qint64 utcMs); // local hh:mm:ss.zzz
QString DirectionText(relay::LinkDirection direction);
QString DirectionName(relay::LinkDirection direction);
QString PassPhraseText(relay::LinkPassPhrase passPhrase);
QString PassPhraseName(relay::LinkPassPhrase passPhrase);
QString KindName(relay::LinkEventKind kind);
QString FaultText(relay::LineFault fault);
QString FaultName(relay::LineFault fault);
QString EndText(relay::LinkEnd end);
QString EndName(relay::LinkEnd end);
QString RefusalName(relay::HandshakeRefusal refusal);
QString ConnectionText(int connection); // "#3"; empty for the listener

} // namespace vantrel
