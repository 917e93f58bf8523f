/*
 * Runs a scripted partner on its own thread: it connects to the relay's port, authenticates,
 * answers new-order pushes with verdicts, and later completes the orders it holds or reports their
 * delivery states. run alternates connectAndAuthenticate and serve until stopped. serve waits for
 * a push no longer than the next due completion, then handles it, sends wanted states and sends
 * due completions. The held orders, due completions, wanted states, counters and current peer are
 * shared with callers on other threads under m_mutex, and writes to the connection happen outside
 * it. The destructor and finalizeService stop the program, wake sleepers through m_wake and close
 * the current peer.
 */
#include "peer/PartnerProgram.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QDateTime>

#include "Commons/Helpers.h"
#include "Commons/PassPhrases.h"
#include "peer/RelayPeer.h"
#include "platform/Error.h"

namespace vantrel::peer {

namespace {

using Clock = std::chrono::steady_clock;

// A handshake without a reply within this time counts as refused, with "no reply" as its reason.
constexpr std::chrono::seconds HandshakeReplyDeadline{5};
// How long the program waits for a push before it looks at its own timetable and stop requests.
constexpr std::chrono::milliseconds IdleWait{50};

// Each reported order gets these three states, sent in this order.
const QString DeliveryStates[] = {
    QStringLiteral("DS_RIDER_ASSIGNED"),
    QStringLiteral("DS_PICKUP_COMPLETED"),
    QStringLiteral("DS_DELIVERY_COMPLETED"),
};

// A key made the way the tool makes its authentication keys, so it looks right and is wrong.
QString FreshAuthKey(const QString& given) {
    // An empty key, or one equal to the given key, is replaced by the given key plus "0", so the
    // handshake key always differs from the given one: "ABC" becomes "ABC0".
    const QString key = commons::MakeAuthKey();
    return key.isEmpty() || key == given ? given + QStringLiteral("0") : key;
}

} // namespace

// The handshake key is chosen once here and reused for every reconnection.
PartnerProgram::PartnerProgram(PartnerBehaviour behaviour)
    : m_behaviour(std::move(behaviour))
    , m_handshakeKey(m_behaviour.useGivenKey ? m_behaviour.authKey : FreshAuthKey(m_behaviour.authKey)) {}

PartnerProgram::~PartnerProgram() {
    // The stop flag is set and the peer taken under the lock, then sleepers are woken and the peer
    // is closed outside it, before the worker is joined.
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

// Throws Error when no authenticated peer is current. The order leaves the held set and the due
// completions, so the worker will not also complete it. The states are written on the caller's
// thread.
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
    sendDeliveryStates(*peer, orderNo);
}

// Only records the wish; the worker sends the states once the order is held. handlePush schedules
// no completion for an order in m_statesWanted.
void PartnerProgram::reportDeliveryStatesWhenHeld(const QString& orderNo) {
    {
        std::lock_guard lock(m_mutex);
        m_statesWanted.insert(orderNo);
        // Held already: its completion is replaced by the states, which the program's thread sends.
        std::erase_if(m_dueCompletions, [&](const auto& due) { return due.second == orderNo; });
    }
}

void PartnerProgram::finalizeService() {
    std::shared_ptr<RelayPeer> peer;
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        // `first` is true only on the first call, so the Finalized notice goes out once. Clearing
        // m_peer makes later reportDeliveryStates calls throw.
        first = !m_finalized;
        m_finalized = true;
        peer = std::exchange(m_peer, nullptr);
    }
    m_wake.notify_all();
    if (peer)
        peer->close();
    if (first)
        notify({.kind = PartnerNoticeKind::Finalized});
}

PartnerEvents PartnerProgram::events() const {
    // Returns a copy taken under the lock, so all counters come from one moment.
    std::lock_guard lock(m_mutex);
    return m_events;
}

void PartnerProgram::run() {
    // A dropped session loops back to reconnect. The loop ends when connectAndAuthenticate returns
    // null because the program was stopped, or when serve reports Finished.
    while (const std::shared_ptr<RelayPeer> peer = connectAndAuthenticate()) {
        if (serve(*peer) == SessionEnd::Finished)
            return;
    }
}

// Tries the port until it answers and the handshake is accepted; null once stopped.
std::shared_ptr<RelayPeer> PartnerProgram::connectAndAuthenticate() {
    // The Waiting notice goes out once per run of failed connects and is allowed again after a
    // success.
    bool waitingTold = false;
    while (true) {
        auto peer = std::make_shared<RelayPeer>();
        try {
            peer->connect(m_behaviour.port);
        } catch (const Error& error) {
            if (!std::exchange(waitingTold, true))
                notify({.kind = PartnerNoticeKind::Waiting, .detail = error.message()});
            if (!sleepUnlessStopped(m_behaviour.pollInterval))
                return nullptr;
            continue;
        }
        waitingTold = false;
        // Taken as soon as connect succeeds, so lastReconnect covers reconnectDelay plus the
        // handshake round trip: with slow-reconnect it is at least 6 s.
        const auto answered = Clock::now();
        notify({.kind = PartnerNoticeKind::Connected, .port = peer->port()});
        bool afterDrop = false;
        {
            std::lock_guard lock(m_mutex);
            // After the first drop, every later connection waits reconnectDelay; the very first
            // one does not.
            afterDrop = m_events.disconnections > 0;
        }
        if (afterDrop && !sleepUnlessStopped(m_behaviour.reconnectDelay))
            return nullptr;
        {
            std::lock_guard lock(m_mutex);
            // Checking the stop flag under the same lock that stores m_peer means either the
            // destructor sees this peer and closes it, or this thread sees the stop.
            if (stopped())
                return nullptr;
            m_peer = peer;
        }
        std::optional<Incoming> reply;
        try {
            // clockOffset is added to the UTC time, so clock-off stamps 10 s ahead.
            const QDateTime stamped =
                QDateTime::currentDateTimeUtc().addSecs(m_behaviour.clockOffset.count());
            peer->sendHandshake(HandshakeRequest{m_handshakeKey, commons::LocalToUtcText(stamped)});
            reply = peer->waitReply(HandshakeReplyDeadline);
        } catch (const Error&) {
            // The server ended the connection before answering: try again.
        }
        PartnerNotice notice;
        {
            std::lock_guard lock(m_mutex);
            // Only rspCode "200" counts as accepted; any other code, or no reply, is a refusal.
            // m_peer is cleared only if it is still this peer, since finalizeService may already
            // have taken it.
            if (reply && reply->rspCode() == u"200") {
                ++m_events.handshakes;
                m_events.lastReconnect =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - answered);
                notice.kind =
                    afterDrop ? PartnerNoticeKind::Reconnected : PartnerNoticeKind::HandshakeAccepted;
                notice.elapsed = *m_events.lastReconnect;
            } else {
                m_events.lastRefusal = reply ? reply->rspMsg() : QStringLiteral("no reply");
                notice.kind = PartnerNoticeKind::HandshakeRefused;
                notice.detail = m_events.lastRefusal;
                if (m_peer == peer)
                    m_peer.reset();
            }
        }
        notify(notice);
        if (notice.kind != PartnerNoticeKind::HandshakeRefused)
            return peer;
        peer->close();
        // After a real refusal the program waits refusalRetryDelay; when no reply came it waits
        // pollInterval.
        if (!sleepUnlessStopped(reply ? m_behaviour.refusalRetryDelay : m_behaviour.pollInterval))
            return nullptr;
    }
}

PartnerProgram::SessionEnd PartnerProgram::serve(RelayPeer& peer) {
    while (true) {
        // The wait is bounded by untilNextCompletion, so completions go out on time even when no
        // push arrives.
        const std::optional<Incoming> push = peer.waitPush(untilNextCompletion());
        {
            std::lock_guard lock(m_mutex);
            if (stopped())
                return SessionEnd::Finished;
        }
        try {
            if (push)
                handlePush(peer, *push);
            reportWantedStates(peer);
            completeDueOrders(peer);
        } catch (const Error&) {
            // A write failed because the server is ending the connection; the check below sees it.
        }
        // A drop is noticed only when no push arrived, so a push that was read is handled first.
        if (!push && peer.closedByServer()) {
            {
                std::lock_guard lock(m_mutex);
                ++m_events.disconnections;
                m_peer.reset();
            }
            notify({.kind = PartnerNoticeKind::Dropped});
            return SessionEnd::Dropped;
        }
    }
}

void PartnerProgram::handlePush(RelayPeer& peer, const Incoming& push) {
    const QString orderNo = push.dataText(u"orderNo");
    // Every push other than CT_DONE_DELIVERY is treated as a new order.
    if (push.code() == u"CT_DONE_DELIVERY") {
        {
            std::lock_guard lock(m_mutex);
            ++m_events.doneMessages;
        }
        notify({.kind = PartnerNoticeKind::DoneReceived, .orderNo = orderNo});
        return;
    }
    bool accept = false;
    bool longLine = false;
    {
        std::lock_guard lock(m_mutex);
        ++m_events.newOrders;
        m_events.lastOrderNo = orderNo;
        // The exchange on m_longLineSent makes the long line replace only the first verdict. That
        // order is neither accepted nor held.
        longLine = m_behaviour.longLineBytes > 0 && !std::exchange(m_longLineSent, true);
        // A copy of an order still held is refused only when refuseDuplicates is set: B1 held,
        // then B1 pushed again, gives false.
        accept = !longLine && !(m_held.contains(orderNo) && m_behaviour.refuseDuplicates);
        if (accept) {
            m_held.insert(orderNo);
            // The completion is due completionDelay from now, unless states were asked for, which
            // replace it.
            if (m_behaviour.completeOrders && !m_statesWanted.contains(orderNo))
                m_dueCompletions.emplace(Clock::now() + m_behaviour.completionDelay, orderNo);
        }
    }
    notify({.kind = PartnerNoticeKind::OrderReceived, .orderNo = orderNo});
    if (longLine) {
        // With the long-line fault this is 16,385 bytes of 'A' followed by the LF.
        QByteArray line(m_behaviour.longLineBytes, 'A');
        line.append('\n');
        peer.sendBytes(line);
        notify({.kind = PartnerNoticeKind::LongLineSent, .bytes = m_behaviour.longLineBytes});
        return;
    }
    sendVerdict(peer, orderNo, accept);
}

void PartnerProgram::sendVerdict(RelayPeer& peer, const QString& orderNo, bool accept) {
    const QString answered = answeredOrderNo(orderNo);
    QString status;
    // Without booleanStatus the verdict carries the string "yes". The notice shows it in quotes to
    // mark it as a JSON string.
    if (m_behaviour.booleanStatus) {
        peer.sendNewDeliveryVerdict(answered, accept);
        status = accept ? QStringLiteral("true") : QStringLiteral("false");
    } else {
        status = QStringLiteral("yes");
        peer.sendNewDeliveryVerdict(answered, status);
        status = u'"' + status + u'"';
    }
    {
        std::lock_guard lock(m_mutex);
        // Counted by `accept` even when the status was sent as "yes".
        ++(accept ? m_events.accepted : m_events.refused);
    }
    notify({.kind = PartnerNoticeKind::VerdictSent, .orderNo = answered, .detail = status});
}

void PartnerProgram::completeDueOrders(RelayPeer& peer) {
    std::vector<QString> due;
    {
        std::lock_guard lock(m_mutex);
        const auto now = Clock::now();
        // m_dueCompletions is ordered by due time, so every entry whose time has passed is at the
        // front. Each one leaves the held set, and the sends happen after the lock is released.
        while (!m_dueCompletions.empty() && m_dueCompletions.begin()->first <= now) {
            due.push_back(m_dueCompletions.begin()->second);
            m_held.erase(due.back());
            m_dueCompletions.erase(m_dueCompletions.begin());
        }
    }
    for (const QString& orderNo : due) {
        const QString answered = answeredOrderNo(orderNo);
        peer.sendOrderCompleted(answered);
        {
            std::lock_guard lock(m_mutex);
            ++m_events.completions;
        }
        notify({.kind = PartnerNoticeKind::CompletionSent, .orderNo = answered});
    }
}

void PartnerProgram::reportWantedStates(RelayPeer& peer) {
    std::vector<QString> due;
    {
        std::lock_guard lock(m_mutex);
        for (auto wanted = m_statesWanted.begin(); wanted != m_statesWanted.end();) {
            // Only orders held now are reported, and they leave the held set. Wanted orders not
            // yet held stay for a later pass.
            if (m_held.erase(*wanted) > 0) {
                due.push_back(*wanted);
                wanted = m_statesWanted.erase(wanted);
            } else {
                ++wanted;
            }
        }
    }
    for (const QString& orderNo : due)
        sendDeliveryStates(peer, orderNo);
}

void PartnerProgram::sendDeliveryStates(RelayPeer& peer, const QString& orderNo) {
    const QString answered = answeredOrderNo(orderNo);
    // Each state goes out as its own rider status with the same fixed rider fields.
    for (const QString& state : DeliveryStates)
        peer.sendRiderStatus(
            RiderStatus{answered, state, QStringLiteral("R-0001"), QStringLiteral("Rider"), 15});
    notify({.kind = PartnerNoticeKind::StatesReported, .orderNo = answered});
}

QString PartnerProgram::answeredOrderNo(const QString& orderNo) const {
    // The suffix goes on every outgoing order number: with "-X", B1 is answered as B1-X; an empty
    // suffix leaves it unchanged.
    return orderNo + m_behaviour.answeredOrderSuffix;
}

void PartnerProgram::notify(PartnerNotice notice) const {
    // Runs on whichever thread notifies: the worker, or a caller of finalizeService or
    // reportDeliveryStates.
    if (m_behaviour.onNotice)
        m_behaviour.onNotice(notice);
}

std::chrono::milliseconds PartnerProgram::untilNextCompletion() const {
    std::lock_guard lock(m_mutex);
    if (m_dueCompletions.empty())
        return IdleWait;
    // Completion due in 20.3 ms gives 21 ms after rounding up; an overdue one gives 0; none, or
    // one more than 50 ms away, gives IdleWait.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(m_dueCompletions.begin()->first - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), IdleWait);
}

// False when stopped, at once or during the pause.
bool PartnerProgram::sleepUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_mutex);
    // wait_for with a predicate returns the predicate's value, true once stopped, which is negated
    // here. Spurious wakeups are absorbed by the predicate.
    return !m_wake.wait_for(lock, duration, [this] { return stopped(); });
}

bool PartnerProgram::stopped() const {
    // A finalized program counts as stopped just as a destroyed one does.
    return m_stopping || m_finalized;
}

} // namespace vantrel::peer
