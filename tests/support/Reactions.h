#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <QString>

#include "Commons/Helpers.h"
#include "Commons/Json.h"
#include "relay/RelayProtocol.h"

namespace vantrel::test {

// For tests of the link itself: every client event is taken and dropped.
class NoReactions final : public relay::RelayReactions {
public:
    void SetConnected(bool) override {}
    void SetConnectedAt(std::uint32_t) override {}
    void SetNewDeliveryStatus(const QString&, bool) override {}
    void SetOrderCompleted(const QString&) override {}
    void SetDeliveryStatus(const commons::JsonValue&) override {}
};

// One reaction the protocol handed to the window's side.
struct Reaction {
    enum class Kind { Connected, Disconnected, Verdict, Completion, DeliveryState };
    Kind kind;
    QString orderNo{};
    bool status = false;      // Verdict
    QString state{};          // DeliveryState: the deliveryStatus text
    QString request{};        // DeliveryState: the whole request, in message form
    std::uint32_t tick = 0;   // Connected by a handshake: the tick counter's reading
    std::thread::id thread{}; // the thread the reaction ran on
};

// Records every reaction with the thread it ran on. A handshake's SetConnectedAt is recorded as the
// Connected that it is, so sequences read the same. `before`, when set, runs inside the reaction
// first: a test makes it throw, or looks at the peer at that moment.
class RecordingReactions final : public relay::RelayReactions {
public:
    void SetConnected(bool connected) override {
        record({connected ? Reaction::Kind::Connected : Reaction::Kind::Disconnected});
    }
    void SetConnectedAt(std::uint32_t handshakeTick) override {
        record({.kind = Reaction::Kind::Connected, .tick = handshakeTick});
    }
    void SetNewDeliveryStatus(const QString& orderNo, bool status) override {
        record({.kind = Reaction::Kind::Verdict, .orderNo = orderNo, .status = status});
    }
    void SetOrderCompleted(const QString& orderNo) override {
        record({.kind = Reaction::Kind::Completion, .orderNo = orderNo});
    }
    void SetDeliveryStatus(const commons::JsonValue& request) override {
        record({.kind = Reaction::Kind::DeliveryState,
                .orderNo = commons::GetPairText(request.find(u"orderNo")),
                .state = commons::GetPairText(request.find(u"deliveryStatus")),
                .request = commons::WriteMessageForm(request)});
    }

    std::vector<Reaction> reactions() const {
        std::lock_guard lock(m_mutex);
        return m_reactions;
    }

    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_reactions.size();
    }

    // The reactions of one kind, for one order when `orderNo` is given.
    int count(Reaction::Kind kind, const QString& orderNo = {}) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const Reaction& reaction : m_reactions)
            n += reaction.kind == kind && (orderNo.isEmpty() || reaction.orderNo == orderNo);
        return n;
    }

    std::function<void(const Reaction&)> before;

private:
    void record(Reaction reaction) {
        reaction.thread = std::this_thread::get_id();
        if (before)
            before(reaction);
        std::lock_guard lock(m_mutex);
        m_reactions.push_back(std::move(reaction));
    }

    mutable std::mutex m_mutex;
    std::vector<Reaction> m_reactions;
};

} // namespace vantrel::test
