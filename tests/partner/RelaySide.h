#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <QObject>
#include <QString>

#include "Commons/Helpers.h"
#include "relay/LinkEvent.h"
#include "relay/RelayProtocol.h"
#include "relay/RelayServer.h"
#include "VantrelDeliveryMain/DeliveryMessages.h"

namespace vantrel::test {

// One reaction of the server's side to what the partner sent.
struct Reaction {
    enum class Kind { Connected, Disconnected, Verdict, Completion, DeliveryState };
    Kind kind;
    QString orderNo{};
    bool status = false;    // Verdict
    QString state{};        // DeliveryState: the deliveryStatus text
    std::uint32_t tick = 0; // Connected: the handshake's tick reading
};

// The relay server's side of the link in this process: a listener on a port of the system's choice,
// the protocol with every reaction recorded on this thread (the window's stand-in, while a test waits)
// and the link log's rows. The authentication key is fixed; pushes are the window's own messages.
class RelaySide final : public relay::RelayReactions, public relay::LinkObserver {
public:
    static QString authKey() {
        return QStringLiteral("Zm9yLXRoZS1wYXJ0bmVyLXRlc3RzLW9ubHktbm90LWEtcmVhbC1rZXk=");
    }

    RelaySide() {
        m_server.setPort(0);
        m_server.authKey().set(authKey());
        m_server.setLinkObserver(this);
        m_server.open();
    }
    ~RelaySide() override { m_server.close(); }
    RelaySide(const RelaySide&) = delete;
    RelaySide& operator=(const RelaySide&) = delete;

    std::uint16_t port() const { return m_server.port(); }
    relay::RelayServer& server() { return m_server; }

    // A new order as the window pushes it; false when nobody was signed in to get it.
    bool pushOrder(const QString& orderNo) {
        const TMenu menu{QStringLiteral("Menu 1"), 1, 10000, 0};
        const TAddress address{orderNo,
                               QStringLiteral("37.501"),
                               QStringLiteral("127.031"),
                               QStringLiteral("Yeoksam-dong 1"),
                               QStringLiteral("Teheran-ro 1"),
                               QStringLiteral("1F")};
        return m_server.BroadcastMessage(MakeNewDeliveryMessage(menu, address, false)) > 0;
    }

    std::vector<Reaction> reactions() const {
        std::lock_guard lock(m_mutex);
        return m_reactions;
    }

    int count(Reaction::Kind kind, const QString& orderNo = {}) const {
        std::lock_guard lock(m_mutex);
        int n = 0;
        for (const Reaction& reaction : m_reactions)
            n += reaction.kind == kind && (orderNo.isEmpty() || reaction.orderNo == orderNo);
        return n;
    }

    std::vector<relay::LinkEvent> rows() const {
        std::lock_guard lock(m_mutex);
        std::vector<relay::LinkEvent> rows;
        for (const relay::LinkObservation& observation : m_observations)
            rows.push_back(relay::DescribeLink(observation));
        return rows;
    }

    // The link's rows of one kind.
    std::vector<relay::LinkEvent> rows(relay::LinkEventKind kind) const {
        std::vector<relay::LinkEvent> found;
        for (const relay::LinkEvent& row : rows())
            if (row.kind == kind)
                found.push_back(row);
        return found;
    }

    // RelayReactions, run on this thread.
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
                .state = commons::GetPairText(request.find(u"deliveryStatus"))});
    }

    // LinkObserver, called on any thread.
    void observe(relay::LinkObservation observation) override {
        std::lock_guard lock(m_mutex);
        m_observations.push_back(std::move(observation));
    }

private:
    void record(Reaction reaction) {
        std::lock_guard lock(m_mutex);
        m_reactions.push_back(std::move(reaction));
    }

    mutable std::mutex m_mutex;
    std::vector<Reaction> m_reactions;
    std::vector<relay::LinkObservation> m_observations;
    QObject m_context; // this thread stands in for the window's
    relay::QtUiPoster m_poster{&m_context};
    relay::RelayServer m_server{m_poster};
    relay::RelayProtocol m_protocol{m_server, *this};
};

} // namespace vantrel::test
