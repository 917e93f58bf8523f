#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <QString>

namespace vantrel::peer {

class RelayPeer;
struct Incoming;

// One thing the partner program did or saw.
enum class PartnerNoticeKind {
    Waiting,           // the port did not answer (`detail`: why); reported once until it does
    Connected,         // to `port`
    HandshakeAccepted, // the first accepted handshake; `elapsed` as for Reconnected
    Reconnected,       // accepted after a drop; `elapsed`: from the port answering to the reply
    HandshakeRefused,  // `detail`: the reply's rspMsg, or "no reply"
    OrderReceived,     // a new-delivery message for `orderNo`
    VerdictSent,       // for `orderNo` as sent; `detail`: the "status" value as written in the JSON
    LongLineSent,      // `bytes` before its LF
    CompletionSent,    // for `orderNo` as sent
    DoneReceived,      // a done-delivery message for `orderNo`
    Dropped,           // the server ended the connection
    StatesReported,    // the three delivery states for `orderNo` as sent
    Finalized,         // the service ended; the program does not come back
};

// The fields a kind does not name stay empty.
struct PartnerNotice {
    PartnerNoticeKind kind = PartnerNoticeKind::Waiting;
    QString orderNo{};
    QString detail{};
    std::uint16_t port = 0;
    std::chrono::microseconds elapsed{0};
    qsizetype bytes = 0;
};

// How the reference partner program behaves. The defaults are a partner that passes every step;
// each switch away from them is one fault a real partner program can have (see PartnerFaults.h).
struct PartnerBehaviour {
    QString authKey;              // the authentication key the operator copied from the tool's header
    std::uint16_t port = 0;       // 0: the published relay port, read afresh at every attempt
    bool refuseDuplicates = true; // false: accepts a second copy of an order it still holds
    bool completeOrders = true;   // false: never completes an order
    // A delivery takes time: an accepted order is completed this long after its verdict. It also lets
    // a second copy of the order arrive while the first is still held.
    std::chrono::milliseconds completionDelay{1500};
    // After a drop the port is tried every pollInterval; once it answers, the handshake follows after
    // reconnectDelay (0 for a partner that comes straight back).
    std::chrono::milliseconds pollInterval{5};
    std::chrono::milliseconds reconnectDelay{0};
    // After a refused handshake the next attempt waits this long, so a partner with a wrong key or
    // clock does not flood the link.
    std::chrono::milliseconds refusalRetryDelay{1000};
    bool useGivenKey = true;             // false: authenticates with a fresh key of its own instead
    std::chrono::seconds clockOffset{0}; // added to its clock for the handshake's time stamp
    // Not empty: answers (verdict, completion, delivery states) for each order under its number with
    // this appended, never under the number it was sent.
    QString answeredOrderSuffix;
    bool booleanStatus = true; // false: the verdict's "status" is the string "yes"
    // Above 0: in place of the verdict for the first order after its handshake, sends one line of this
    // many bytes before its LF; once per run.
    qsizetype longLineBytes = 0;
    // Told of every PartnerNotice: on the program's thread, and on the caller's thread for
    // reportDeliveryStates() and finalizeService(); never while the program holds its lock. Must be
    // safe to call from any thread.
    std::function<void(const PartnerNotice&)> onNotice;
};

// What the partner program saw and did, counted from its start.
struct PartnerEvents {
    int handshakes = 0;     // accepted handshakes
    int newOrders = 0;      // new-delivery messages received (the new-delivery callback)
    int doneMessages = 0;   // done-delivery messages received (the status-changed callback)
    int disconnections = 0; // connections the server ended (the disconnected callback)
    int accepted = 0;       // verdicts true sent
    int refused = 0;        // verdicts false sent
    int completions = 0;    // orders completed
    QString lastOrderNo;    // of the last new-delivery message
    // From the moment the port answered again to the accepted handshake's reply, by this program's
    // own clock; set by every handshake, the first included.
    std::optional<std::chrono::microseconds> lastReconnect;
    QString lastRefusal; // rspMsg of the last handshake the server refused
};

// A partner's order-management program on top of the relay client: connects to the relay port,
// authenticates with the given key, answers every pushed order, completes the orders it accepted,
// reports delivery states when asked and comes back after the server dropped it. Runs on a thread of
// its own; every member is safe to call from any thread.
class PartnerProgram {
public:
    explicit PartnerProgram(PartnerBehaviour behaviour);
    ~PartnerProgram(); // stops without waiting for anything the server does
    PartnerProgram(const PartnerProgram&) = delete;
    PartnerProgram& operator=(const PartnerProgram&) = delete;

    // Starts connecting (trying the port until it answers) and authenticating in the background.
    void start();

    // Reports rider assigned, pick-up completed and delivery completed for `orderNo`, in that order.
    // The last one completes the order, so no separate completion follows. Throws Error when not
    // connected or a write fails.
    void reportDeliveryStates(const QString& orderNo);

    // The same, on the program's own thread, for an order it holds: at once when it holds `orderNo`
    // (accepted, not completed yet), else as soon as the order arrives, which is then not completed.
    // Never blocks or throws.
    void reportDeliveryStatesWhenHeld(const QString& orderNo);

    // Ends the service: closes the connection and never comes back.
    void finalizeService();

    PartnerEvents events() const;

private:
    enum class SessionEnd { Dropped, Finished };

    void run();
    std::shared_ptr<RelayPeer> connectAndAuthenticate();
    SessionEnd serve(RelayPeer& peer);
    void handlePush(RelayPeer& peer, const Incoming& push);
    void sendVerdict(RelayPeer& peer, const QString& orderNo, bool accept);
    void completeDueOrders(RelayPeer& peer);
    void reportWantedStates(RelayPeer& peer);
    void sendDeliveryStates(RelayPeer& peer, const QString& orderNo);
    QString answeredOrderNo(const QString& orderNo) const;
    void notify(PartnerNotice notice) const;
    std::chrono::milliseconds untilNextCompletion() const;
    bool sleepUnlessStopped(std::chrono::milliseconds duration);
    bool stopped() const; // callers hold m_mutex

    const PartnerBehaviour m_behaviour;
    const QString m_handshakeKey; // the given key, or the fresh one of a partner that uses its own
    std::thread m_worker;

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_finalized = false;
    std::shared_ptr<RelayPeer> m_peer; // the current connection, if any
    bool m_longLineSent = false;
    std::set<QString> m_held;         // accepted orders not completed yet
    std::set<QString> m_statesWanted; // orders whose delivery states go out in place of a completion
    std::multimap<std::chrono::steady_clock::time_point, QString> m_dueCompletions;
    PartnerEvents m_events;
};

} // namespace vantrel::peer
