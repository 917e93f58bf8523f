#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <QObject>
#include <QString>

#include "VantrelDeliveryMain/LinkEvent.h"
#include "relay/RelayProtocol.h"
#include "relay/RelayServer.h"
#include "tests/support/Reactions.h"
#include "VantrelDeliveryMain/DeliveryMessages.h"

namespace vantrel::test {

// The relay server's side of the link in this process: a listener on a port of the system's choice,
// the protocol with every reaction recorded on this thread (the window's stand-in, while a test waits)
// and the link log's rows. The authentication key is fixed; pushes are the window's own messages.
class RelaySide final : public relay::LinkObserver {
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

    std::vector<Reaction> reactions() const { return m_reactions.reactions(); }

    int count(Reaction::Kind kind, const QString& orderNo = {}) const {
        return m_reactions.count(kind, orderNo);
    }

    std::vector<LinkEvent> rows() const {
        std::lock_guard lock(m_mutex);
        std::vector<LinkEvent> rows;
        for (const relay::LinkObservation& observation : m_observations)
            rows.push_back(DescribeLink(observation));
        return rows;
    }

    // The link's rows of one kind.
    std::vector<LinkEvent> rows(relay::LinkEventKind kind) const {
        std::vector<LinkEvent> found;
        for (const LinkEvent& row : rows())
            if (row.kind == kind)
                found.push_back(row);
        return found;
    }

    // LinkObserver, called on any thread.
    void observe(relay::LinkObservation observation) override {
        std::lock_guard lock(m_mutex);
        m_observations.push_back(std::move(observation));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<relay::LinkObservation> m_observations;
    RecordingReactions m_reactions; // run on this thread
    QObject m_context;              // this thread stands in for the window's
    relay::QtUiPoster m_poster{&m_context};
    relay::RelayServer m_server{m_poster};
    relay::RelayProtocol m_protocol{m_server, m_reactions};
};

} // namespace vantrel::test
