#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QString>

#include "Commons/Secrets.h"
#include "platform/Error.h"

namespace vantrel::relay {

// What the relay saw on the link, as it saw it: one observation per line or event, secrets and all.
// The relay observes; the window's link log describes, masks, shows and saves
// (VantrelDeliveryMain/LinkEvent.h).

// Which way a row went.
enum class LinkDirection : std::uint8_t { ToPartner, FromPartner, Event };

// The kind of pass phrase a line was sealed or opened under; the phrase itself is never kept.
enum class LinkPassPhrase : std::uint8_t { None, Host, SignKey, Empty };

enum class LinkEventKind : std::uint8_t {
    Message, // one sealed line to or from the partner
    Connected,
    Disconnected, // who ended it and why: LinkEvent::end, ::fault, ::detail
    ListenerClosed,
    ListenerOpened,
    HandshakeRefused, // LinkEvent::refusal
};

// What was wrong with a line from the partner.
enum class LineFault : std::uint8_t {
    None,
    TooLong,             // more bytes than a line may hold before its LF; ends the connection
    MalformedSealedLine, // too short to hold salt, IV and text; ends the connection
    NotJson,             // opened to no JSON: sealed under another pass phrase, or not sealed
    NotJsonObject,
    MissingPair,        // a pair the request needs is absent or empty
    InvalidValue,       // a pair's value cannot be read ("status" that is no Boolean, ...)
    UnknownRequestCode, // "requestCode" absent or naming no request
    NoSignKey,          // a request that needs the sign key, sent while none is held
};

// Who ended a connection.
enum class LinkEnd : std::uint8_t {
    None,
    Partner,     // the partner closed it, or it broke while its next line was awaited
    Listener,    // this side closed the listener
    Line,        // this side ended it for a faulty line (LinkEvent::fault)
    WriteFailed, // a line to the partner could not be written
    Failure,     // a request failed in another way (LinkEvent::detail)
};

enum class HandshakeRefusal : std::uint8_t { None, Clock, UnknownKey };

// An error that ends a connection because of what the partner sent.
class LineError : public Error {
public:
    LineError(LineFault fault, QString message)
        : Error(std::move(message))
        , m_fault(fault) {}
    LineFault fault() const noexcept { return m_fault; }

private:
    LineFault m_fault;
};

// The partner's end of the stream: it closed the connection (or this side shut it down).
class ConnectionEnded : public Error {
public:
    ConnectionEnded()
        : Error(QStringLiteral("The connection was closed.")) {}
};

// What the relay saw, as it saw it. It may hold secrets (the message text, the keys of the moment), so
// it goes nowhere but to the link log's DescribeLink, whose row may be shown and stored.
struct LinkObservation {
    qint64 utcMs = 0;   // milliseconds since the epoch
    int connection = 0; // the connection's number, from 1 in the order of acceptance; 0: the listener
    LinkEventKind kind = LinkEventKind::Message;
    LinkDirection direction = LinkDirection::Event;
    LinkPassPhrase passPhrase = LinkPassPhrase::None;
    QString text;                      // Message: the JSON text sent, or the text the line opened to
    qsizetype lineLength = -1;         // Message: the sealed line's bytes without CR LF
    LineFault fault = LineFault::None; // Message: MalformedSealedLine when the line could not be opened
    HandshakeRefusal refusal = HandshakeRefusal::None;
    QString clientUtc;            // HandshakeRefused: the request's "utc"
    QDateTime serverTime;         // HandshakeRefused: the local time it was checked against
    std::exception_ptr failure;   // Disconnected: what ended the connection's requests, if anything threw
    bool listenerClosing = false; // Disconnected: the listener was being closed
    bool endedHere = false;       // Disconnected: this side had already ended the connection
    bool signedIn = false;        // Disconnected: a handshake was accepted on this connection
    std::uint16_t port = 0;       // ListenerOpened, Connected: the listening port
    std::uint16_t peerPort = 0;   // Connected: the client's port, 0 when the system could not say
    QString signKey;              // the sign key of the moment, masked wherever it shows up
    QString authKey;              // the authentication key of the moment, likewise
    // Every key of the run so far: a partner may echo one that has since been replaced.
    std::shared_ptr<const commons::KnownSecrets> secrets;
};

// Sees every line and event of the link.
class LinkObserver {
public:
    virtual ~LinkObserver() = default;
    // Called on connection threads and the window's thread, at the same time too. Must return at once:
    // never wait for the window's thread, nor hold a lock across anything slow.
    virtual void observe(LinkObservation observation) = 0;
};

// Hands `make()`'s observation to `observer`. Without an observer nothing is built; with one, a failure
// of the log never reaches the link.
template <typename Make> void ReportLink(LinkObserver* observer, Make&& make) noexcept {
    if (!observer)
        return;
    try {
        observer->observe(make());
    } catch (...) {
        // A row lost is better than a connection lost.
    }
}

} // namespace vantrel::relay
