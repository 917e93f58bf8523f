#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// How the reference partner program behaves. The defaults are a partner that passes every step;
// each switch away from them is one fault a real partner program can have.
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

    // Ends the service: closes the connection and never comes back.
    void finalizeService();

    PartnerEvents events() const;

private:
    enum class SessionEnd { Dropped, Finished };

    void run();
    std::shared_ptr<RelayPeer> connectAndAuthenticate();
    SessionEnd serve(RelayPeer& peer);
    void handlePush(RelayPeer& peer, const Incoming& push);
    void completeDueOrders(RelayPeer& peer);
    std::chrono::milliseconds untilNextCompletion() const;
    bool sleepUnlessStopped(std::chrono::milliseconds duration);
    bool stopped() const; // callers hold m_mutex

    const PartnerBehaviour m_behaviour;
    std::thread m_worker;

    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_finalized = false;
    std::shared_ptr<RelayPeer> m_peer; // the current connection, if any
    std::set<QString> m_held;          // accepted orders not completed yet
    std::multimap<std::chrono::steady_clock::time_point, QString> m_dueCompletions;
    PartnerEvents m_events;
};

} // namespace vantrel::peer
