#include "peer/PartnerProgram.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "peer/RelayPeer.h"
#include "platform/Error.h"

namespace vantrel::peer {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds HandshakeReplyDeadline{5};
// How long the program waits for a push before it looks at its own timetable and stop requests.
constexpr std::chrono::milliseconds IdleWait{50};

const QString DeliveryStates[] = {
    QStringLiteral("DS_RIDER_ASSIGNED"),
    QStringLiteral("DS_PICKUP_COMPLETED"),
    QStringLiteral("DS_DELIVERY_COMPLETED"),
};

} // namespace

PartnerProgram::PartnerProgram(PartnerBehaviour behaviour)
    : m_behaviour(std::move(behaviour)) {}

PartnerProgram::~PartnerProgram() {
    std::shared_ptr<RelayPeer> peer;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        peer = m_peer;
    }
    m_wake.notify_all();
    if (peer)
        peer->close();
    if (m_worker.joinable())
        m_worker.join();
}

void PartnerProgram::start() {
    m_worker = std::thread([this] { run(); });
}

void PartnerProgram::reportDeliveryStates(const QString& orderNo) {
    std::shared_ptr<RelayPeer> peer;
    {
        std::lock_guard lock(m_mutex);
        peer = m_peer;
        if (!peer)
            throw Error(QStringLiteral("The partner program is not connected."));
        // Delivery completed completes the order; no separate completion follows.
        m_held.erase(orderNo);
        std::erase_if(m_dueCompletions, [&](const auto& due) { return due.second == orderNo; });
    }
    for (const QString& state : DeliveryStates)
        peer->sendRiderStatus(
            RiderStatus{orderNo, state, QStringLiteral("R-0001"), QStringLiteral("Rider"), 15});
}

void PartnerProgram::finalizeService() {
    std::shared_ptr<RelayPeer> peer;
    {
        std::lock_guard lock(m_mutex);
        m_finalized = true;
        peer = std::exchange(m_peer, nullptr);
    }
    m_wake.notify_all();
    if (peer)
        peer->close();
}

PartnerEvents PartnerProgram::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

void PartnerProgram::run() {
    while (const std::shared_ptr<RelayPeer> peer = connectAndAuthenticate()) {
        if (serve(*peer) == SessionEnd::Finished)
            return;
    }
}

// Tries the port until it answers and the handshake is accepted; null once stopped.
std::shared_ptr<RelayPeer> PartnerProgram::connectAndAuthenticate() {
    while (true) {
        auto peer = std::make_shared<RelayPeer>();
        try {
            peer->connect(m_behaviour.port);
        } catch (const Error&) {
            if (!sleepUnlessStopped(m_behaviour.pollInterval))
                return nullptr;
            continue;
        }
        const auto answered = Clock::now();
        if (!sleepUnlessStopped(m_behaviour.reconnectDelay))
            return nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (stopped())
                return nullptr;
            m_peer = peer;
        }
        std::optional<Incoming> reply;
        try {
            peer->sendHandshake(HandshakeRequest{m_behaviour.authKey, std::nullopt});
            reply = peer->waitReply(HandshakeReplyDeadline);
        } catch (const Error&) {
            // The server ended the connection before answering: try again.
        }
        {
            std::lock_guard lock(m_mutex);
            if (reply && reply->rspCode() == u"200") {
                ++m_events.handshakes;
                m_events.lastReconnect =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - answered);
                return peer;
            }
            m_events.lastRefusal = reply ? reply->rspMsg() : QStringLiteral("no reply");
            if (m_peer == peer)
                m_peer.reset();
        }
        peer->close();
        if (!sleepUnlessStopped(m_behaviour.pollInterval))
            return nullptr;
    }
}

PartnerProgram::SessionEnd PartnerProgram::serve(RelayPeer& peer) {
    while (true) {
        const std::optional<Incoming> push = peer.waitPush(untilNextCompletion());
        {
            std::lock_guard lock(m_mutex);
            if (stopped())
                return SessionEnd::Finished;
        }
        try {
            if (push)
                handlePush(peer, *push);
            completeDueOrders(peer);
        } catch (const Error&) {
            // A write failed because the server is ending the connection; the check below sees it.
        }
        if (!push && peer.closedByServer()) {
            std::lock_guard lock(m_mutex);
            ++m_events.disconnections;
            m_peer.reset();
            return SessionEnd::Dropped;
        }
    }
}

void PartnerProgram::handlePush(RelayPeer& peer, const Incoming& push) {
    const QString orderNo = push.dataText(u"orderNo");
    if (push.code() == u"CT_DONE_DELIVERY") {
        std::lock_guard lock(m_mutex);
        ++m_events.doneMessages;
        return;
    }
    bool accept = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_events.newOrders;
        m_events.lastOrderNo = orderNo;
        accept = !(m_held.contains(orderNo) && m_behaviour.refuseDuplicates);
        if (accept) {
            m_held.insert(orderNo);
            if (m_behaviour.completeOrders)
                m_dueCompletions.emplace(Clock::now() + m_behaviour.completionDelay, orderNo);
        }
    }
    peer.sendNewDeliveryVerdict(orderNo, accept);
    std::lock_guard lock(m_mutex);
    ++(accept ? m_events.accepted : m_events.refused);
}

void PartnerProgram::completeDueOrders(RelayPeer& peer) {
    std::vector<QString> due;
    {
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        while (!m_dueCompletions.empty() && m_dueCompletions.begin()->first <= now) {
            due.push_back(m_dueCompletions.begin()->second);
            m_held.erase(due.back());
            m_dueCompletions.erase(m_dueCompletions.begin());
        }
    }
    for (const QString& orderNo : due) {
        peer.sendOrderCompleted(orderNo);
        std::lock_guard lock(m_mutex);
        ++m_events.completions;
    }
}

std::chrono::milliseconds PartnerProgram::untilNextCompletion() const {
    std::lock_guard lock(m_mutex);
    if (m_dueCompletions.empty())
        return IdleWait;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(m_dueCompletions.begin()->first - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), IdleWait);
}

// False when stopped, at once or during the pause.
bool PartnerProgram::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    return !m_wake.wait_for(lock, duration, [this] { return stopped(); });
}

bool PartnerProgram::stopped() const {
    return m_stopping || m_finalized;
}

} // namespace vantrel::peer
