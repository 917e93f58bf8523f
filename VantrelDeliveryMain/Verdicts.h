#pragma once

#include <QString>
#include <QStringList>

namespace vantrel {

// What a page saw that it does not accept. Each has one stable name (for saved reports and CI files)
// and one text for the operator, kept together in one table.
enum class Mismatch {
    DuplicateAccepted,  // a second copy of an order was accepted (true) where a refusal was due
    UnlistedVerdict,    // a verdict for an order number this run did not push, or no longer holds
    UnlistedCompletion, // a completion likewise
    LateReconnect,      // the partner came back, but after the limit
    BadDeliveryState,   // a delivery state that is none of the three
    HandshakeClock,     // a handshake refused: the partner's clock is too far off
    HandshakeKey,       // a handshake refused: not the authentication key shown in the header
    HandshakeStamp,     // a handshake refused: it carried no time, so its clock could not be compared
    NoPartner,          // a start button pressed while no partner was signed in: nothing went out
    LineEnded,          // the partner sent a line that ended its connection
    ReopenFailed,       // the listener could not take its port back (another program holds it)
    PartnerLeft,        // the partner closed the connection where it should have stayed
    StrayConnection,    // another connection, never signed in, ended and so forgot the shared sign key
};

// The stable name, as in "duplicateAccepted".
QString MismatchName(Mismatch mismatch);

// The operator's line: what was expected and what came. `args` fill the text's %1, %2... in order:
//   DuplicateAccepted: order;  UnlistedVerdict / UnlistedCompletion: order, the orders held;
//   LateReconnect: seconds;  BadDeliveryState: state, order;  HandshakeClock: ClockOffsetArgs;
//   LineEnded: what was wrong with the line;  StrayConnection: the connection ("#3");
//   ReopenFailed: port, the system's reason;
//   HandshakeKey, HandshakeStamp, NoPartner, PartnerLeft: none.
QString MismatchText(Mismatch mismatch, const QStringList& args = {});

// A page's line before its start button was pressed, once its rule holds, and once it was left
// through its rule.
extern const QString BeforeStartVerdict;
extern const QString PassedVerdict;
extern const QString LeftPassedVerdict;

// The seconds a partner's clock is off, and whether ahead or behind, for HandshakeClock's line.
// How far the partner's clock is off, in the operator's words, the one home of that wording: the
// seconds to one decimal, and which way, ending a sentence ("늦습니다") or as a note ("늦음").
enum class ClockOffsetForm { sentence, note };
QStringList ClockOffsetArgs(qint64 offsetMs, ClockOffsetForm form = ClockOffsetForm::sentence);

// Order numbers for a verdict line: "B1, B2", or "(없음)".
QString OrderListText(const QStringList& orders);

} // namespace vantrel
