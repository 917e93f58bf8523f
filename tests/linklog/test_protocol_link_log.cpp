/*
 * Checks that a relay server reports each line, refusal, listener change and end of a session to
 * its link observer, in order, with the right facts and no secret in any row. RecordingObserver
 * keeps the raw observations under a mutex, since the relay may call it from another thread, and
 * turns them into LinkEvent rows through DescribeLink only when a test reads them. Facts reduces a
 * row to one short line, so a whole session can be compared against a single expected list. Each
 * test drives a RelayPeer against the fixture's listener, waits until enough rows have arrived,
 * then reads them once.
 */
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>

#include <gtest/gtest.h>

#include "Commons/Helpers.h"
#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "peer/RelayPeer.h"
#include "VantrelDeliveryMain/LinkEvent.h"
#include "relay/RelayProtocol.h"
#include "relay/RelayServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/Reactions.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// The key the server is set to and every handshake sends; ExpectNoSecret checks that its first 24
// characters appear in no row.
const QString AuthKey = QStringLiteral("T2xjRBF0bVzfJ6Y9NEGmgt28pDPqzSdags1to6enugRbOUptzOMasVYoOGZ=");

using test::NoReactions;

// Stores observations as they come and describes them only on reading, so each events() call
// describes every stored observation again, while count() stays cheap enough to poll.
class RecordingObserver final : public relay::LinkObserver {
public:
    // The lock keeps this push from racing with events() or count() called by the test thread.
    void observe(relay::LinkObservation observation) override {
        std::lock_guard lock(m_mutex);
        m_observations.push_back(std::move(observation));
    }

    // The result is a snapshot: rows observed after the lock is released are not in it.
    std::vector<LinkEvent> events() const {
        std::lock_guard lock(m_mutex);
        std::vector<LinkEvent> described;
        for (const relay::LinkObservation& observation : m_observations)
            described.push_back(DescribeLink(observation));
        return described;
    }

    std::size_t count() const {
        std::lock_guard lock(m_mutex);
        return m_observations.size();
    }

private:
    // Mutable so that the const readers can still lock it.
    mutable std::mutex m_mutex;
    std::vector<relay::LinkObservation> m_observations;
};

// The facts of a row that tell whether the right thing was logged at the right place, on one line.
QString Facts(const LinkEvent& event) {
    // For a message the direction follows the connection number, otherwise the kind; for example
    // "1 fromPartner host RC_INIT_RELAY" is a line from the partner on connection 1, under the
    // host pass phrase, with code RC_INIT_RELAY.
    QString facts = QStringLiteral("%1 %2")
                        .arg(event.connection)
                        .arg(event.kind == relay::LinkEventKind::Message ? DirectionName(event.direction)
                                                                         : KindName(event.kind));
    for (const QString& part : {PassPhraseName(event.passPhrase), event.code, FaultName(event.fault),
                                EndName(event.end), RefusalName(event.refusal)}) {
        // Names that do not apply come back empty and are skipped, so "0 listenerOpened" stays two
        // words with no trailing spaces.
        if (!part.isEmpty())
            facts += u' ' + part;
    }
    return facts;
}

QStringList FactsOf(const std::vector<LinkEvent>& events) {
    QStringList facts;
    for (const LinkEvent& event : events)
        facts << Facts(event);
    return facts;
}

// A listener on a port of the system's choice with the protocol, and its link observed. This thread
// stands in for the window's.
class LinkLogTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port; the observer is set before open(), and every
    // expected list starts with the listener's own row on connection 0.
    LinkLogTest() {
        server.setPort(0);
        server.authKey().set(AuthKey);
        server.setLinkObserver(&observer);
        server.open();
    }
    ~LinkLogTest() override { server.close(); }

    // Waits for at least the count, so extra rows do not fail here; the exact comparisons that
    // follow catch them.
    void WaitForRows(std::size_t count) {
        EXPECT_TRUE(test::WaitFor([&] { return observer.count() >= count; })) << observer.count() << " rows";
    }

    // Sends the fixture's key, expects a 200 reply and returns the sign key the peer holds
    // afterwards; EXPECT rather than ASSERT lets the test go on after a failed handshake.
    QString Handshake(peer::RelayPeer& peer) {
        peer.sendHandshake({AuthKey});
        const std::optional<peer::Incoming> reply = peer.waitReply(10s);
        EXPECT_TRUE(reply && reply->rspCode() == u"200");
        return peer.signKey();
    }

    // No row holds a key, a pass phrase or a sign key in full.
    void ExpectNoSecret(const std::vector<LinkEvent>& events, const QString& signKey) {
        // Characters 1 to 30 of the sign key stand for its full form while its masked form may
        // still appear; pass phrases that are not set come back empty.
        const QStringList secrets{signKey.mid(1, 30), AuthKey.left(24), commons::HostPassPhrase(),
                                  commons::RelayPhrasePrefix(), commons::AuthKeyPhrase()};
        for (const LinkEvent& event : events) {
            for (const QString& field :
                 {event.code, event.orderNo, event.summary, event.json, event.detail}) {
                for (const QString& secret : secrets) {
                    // An empty secret is skipped because every string contains the empty string,
                    // which would fail every field, as with the empty sign key of the refusal
                    // test.
                    if (!secret.isEmpty()) {
                        EXPECT_FALSE(field.contains(secret)) << field.toStdString();
                    }
                }
            }
        }
    }

    NoReactions reactions;
    RecordingObserver observer;
    QObject context;
    relay::QtUiPoster poster{&context};
    relay::RelayServer server{poster};
    relay::RelayProtocol protocol{server, reactions};
};

TEST_F(LinkLogTest, EveryLineOfASessionGetsItsRowInOrder) {
    peer::RelayPeer peer;
    peer.connect(server.port());
    const QString signKey = Handshake(peer);
    ASSERT_TRUE(test::WaitFor([&] { return server.IsAuthenticated(); }));
    // The broadcast reports reaching one connection, the single signed-in peer.
    EXPECT_EQ(server.BroadcastMessage(QStringLiteral(
                  R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY","orderNo":"B7"}})")),
              1);
    ASSERT_TRUE(peer.waitPush(10s));
    peer.sendNewDeliveryVerdict(QStringLiteral("B7"), true);
    peer.sendPing();
    // The verdict's reaction runs on this thread while it waits.
    ASSERT_TRUE(test::WaitFor([&] { return peer.hasReply(); }));
    peer.takeReply();
    // An unknown request code sealed with the sign key; its row is flagged unknownRequestCode and
    // the reply is 500 under the host phrase.
    peer.sendText(QStringLiteral(R"({"requestCode":"RC_FOO"})"), signKey);
    ASSERT_TRUE(peer.waitReply(10s));
    peer.sendLine("QUJD"); // too short to hold salt and IV
    // The server drops the connection after the malformed line, which becomes the end reason of
    // the last row.
    ASSERT_TRUE(peer.waitClosedByServer(10s));
    // The listener and connection rows plus ten line and end rows of this session.
    WaitForRows(12);

    const std::vector<LinkEvent> events = observer.events();
    const QStringList expected{
        QStringLiteral("0 listenerOpened"),
        QStringLiteral("1 connected"),
        QStringLiteral("1 fromPartner host RC_INIT_RELAY"),
        QStringLiteral("1 toPartner host 200 OK"),
        QStringLiteral("1 toPartner signKey CT_NEW_DELIVERY"),
        QStringLiteral("1 fromPartner signKey RC_RTN_NEW_DELIVERY"),
        QStringLiteral("1 fromPartner signKey RC_PING"),
        QStringLiteral("1 toPartner signKey CT_PING_REPLY"),
        QStringLiteral("1 fromPartner signKey RC_FOO unknownRequestCode"),
        QStringLiteral("1 toPartner host 500 Bad Request"),
        QStringLiteral("1 fromPartner signKey malformedSealedLine"),
        QStringLiteral("1 disconnected malformedSealedLine line"),
    };
    EXPECT_EQ(FactsOf(events), expected);
    // Asserted before rows 2, 3 and 5 are indexed below.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(expected.size()));
    EXPECT_EQ(events[2].summary, QStringLiteral("핸드셰이크 요청: 인증 키 일치"));
    // The accepted handshake shows only the masked sign key.
    EXPECT_EQ(events[3].summary, QStringLiteral("핸드셰이크 수락: 서명 키 ") + commons::MaskSignKey(signKey));
    EXPECT_EQ(events[5].summary, QStringLiteral("주문 B7: 접수(true)"));
    // Every line row, in either direction, records how long its sealed line was.
    for (const LinkEvent& event : events) {
        if (event.kind == relay::LinkEventKind::Message) {
            EXPECT_GT(event.lineLength, 0) << Facts(event).toStdString();
        }
    }
    ExpectNoSecret(events, signKey);
}

TEST_F(LinkLogTest, RefusedHandshakesAndOverlongLinesSayWhy) {
    // Noon today gives the protocol a fixed clock, so the clock offset of the first handshake is
    // exactly known.
    const QDateTime now(QDate::currentDate(), QTime(12, 0));
    protocol.setClock([now] { return now; });
    peer::RelayPeer peer;
    peer.connect(server.port());
    // Dated 10 s ahead of that clock: refused as clock, with clockOffsetMs 10000 and "10.0초 빠름" in
    // its summary.
    peer.sendHandshake({AuthKey, commons::LocalToUtcText(now.addSecs(10))});
    ASSERT_TRUE(peer.waitReply(10s));
    // On time but with the key lowercased: the request row says the key does not match and the
    // refusal is unknownKey.
    peer.sendHandshake({AuthKey.toLower(), commons::LocalToUtcText(now)});
    ASSERT_TRUE(peer.waitReply(10s));
    // One byte over MaxLineLength, so the server ends the connection with tooLong.
    peer.sendLine(QByteArray(relay::MaxLineLength + 1, 'A'));
    ASSERT_TRUE(peer.waitClosedByServer(10s));
    WaitForRows(9);

    const std::vector<LinkEvent> events = observer.events();
    EXPECT_EQ(FactsOf(events), (QStringList{
                                   QStringLiteral("0 listenerOpened"),
                                   QStringLiteral("1 connected"),
                                   QStringLiteral("1 fromPartner host RC_INIT_RELAY"),
                                   QStringLiteral("1 handshakeRefused clock"),
                                   QStringLiteral("1 toPartner host 401 Unauthenticated"),
                                   QStringLiteral("1 fromPartner host RC_INIT_RELAY"),
                                   QStringLiteral("1 handshakeRefused unknownKey"),
                                   QStringLiteral("1 toPartner host 401 Unknown Sign Key"),
                                   QStringLiteral("1 disconnected tooLong line"),
                               }));
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[3].clockOffsetMs, 10000);
    EXPECT_EQ(events[3].summary, QStringLiteral("핸드셰이크 거절: 파트너의 시계가 10.0초 빠름"));
    EXPECT_EQ(events[5].summary, QStringLiteral("핸드셰이크 요청: 인증 키 불일치"));
    ExpectNoSecret(events, QString());
}

TEST_F(LinkLogTest, ClosingTheListenerAndThePartnerClosingAreToldApart) {
    {
        peer::RelayPeer dropped;
        dropped.connect(server.port());
        // Both rows must be in before the listener closes, so the connection exists to be dropped
        // by it.
        WaitForRows(2);
        server.close();
        // Reopening adds a second listenerOpened row; the next connection is numbered 2, not 1
        // again.
        server.open();
        EXPECT_TRUE(dropped.waitClosedByServer(10s));
    }
    peer::RelayPeer leaving;
    leaving.connect(server.port());
    // Four rows from the dropped connection's block plus the reopened listener and the new
    // connection.
    WaitForRows(6);
    leaving.close();
    WaitForRows(7);

    const std::vector<LinkEvent> events = observer.events();
    EXPECT_EQ(FactsOf(events), (QStringList{
                                   QStringLiteral("0 listenerOpened"),
                                   QStringLiteral("1 connected"),
                                   QStringLiteral("0 listenerClosed"),
                                   QStringLiteral("1 disconnected listener"),
                                   QStringLiteral("0 listenerOpened"),
                                   QStringLiteral("2 connected"),
                                   QStringLiteral("2 disconnected partner"),
                               }));
    ASSERT_EQ(events.size(), 7u);
    // Row 4 is the reopened listener, whose summary names the port it now listens on.
    EXPECT_EQ(events[4].summary, QStringLiteral("리스너 열림 (포트 %1)").arg(server.port()));
}

// Only the partner's own connection signed in. Another program on the port that leaves still takes the
// sign key with it, and its end says so; one that leaves after it takes none.
TEST_F(LinkLogTest, AnEndSaysWhetherItsConnectionSignedInAndTookTheSignKey) {
    peer::RelayPeer partner;
    partner.connect(server.port());
    Handshake(partner);
    // The partner has to count as signed in before the strays arrive, so their ends can be told
    // from its own.
    ASSERT_TRUE(test::WaitFor([&] { return server.signedInConnectionCount() == 1; }));
    for (int visit = 0; visit < 2; ++visit) {
        peer::RelayPeer stray;
        stray.connect(server.port());
        // Both connections must be counted before the stray leaves, so its end belongs to a
        // connection of its own.
        ASSERT_TRUE(test::WaitFor([&] { return server.connectionCount() == 2; }));
        stray.close();
        ASSERT_TRUE(test::WaitFor([&] { return server.connectionCount() == 1; }));
        // The first stray's end already took the sign key, so from then on no connection is
        // authenticated.
        EXPECT_FALSE(server.IsAuthenticated());
        // The partner's connection is still the one that signed in, its key gone or not.
        EXPECT_EQ(server.signedInConnectionCount(), 1);
    }
    partner.close();
    ASSERT_TRUE(test::WaitFor([&] { return server.connectionCount() == 0; }));
    EXPECT_EQ(server.signedInConnectionCount(), 0);
    // Listener, partner connected, handshake and its reply, two strays in and out, and the
    // partner's end.
    WaitForRows(9);

    QStringList ends;
    // End rows in arrival order: both strays leave before the partner, and only the first stray
    // took the key.
    for (const LinkEvent& event : observer.events()) {
        if (event.kind == relay::LinkEventKind::Disconnected)
            ends << QStringLiteral("%1 %2 signedIn:%3 tookKey:%4")
                        .arg(event.connection)
                        .arg(EndName(event.end))
                        .arg(static_cast<int>(event.signedIn))
                        .arg(static_cast<int>(event.signKeyForgotten));
    }
    EXPECT_EQ(ends, (QStringList{QStringLiteral("2 partner signedIn:0 tookKey:1"),
                                 QStringLiteral("3 partner signedIn:0 tookKey:0"),
                                 QStringLiteral("1 partner signedIn:1 tookKey:0")}));
}

} // namespace
} // namespace vantrel
