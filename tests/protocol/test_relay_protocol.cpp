#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QTime>

#include <gtest/gtest.h>

#include "Commons/Helpers.h"
#include "Commons/Json.h"
#include "Commons/PassPhrases.h"
#include "Commons/SealedCodec.h"
#include "peer/RelayPeer.h"
#include "platform/Error.h"
#include "relay/LinkObservation.h"
#include "relay/RelayProtocol.h"
#include "relay/RelayServer.h"
#include "tests/support/QtPathWatch.h"
#include "tests/support/Reactions.h"
#include "tests/support/TestSupport.h"

namespace vantrel::peer {
inline void PrintTo(OpenedWith kind, std::ostream* out) {
    const char* const names[] = {"SignKey", "HostPassPhrase", "EmptyPassPhrase", "Nothing"};
    *out << names[static_cast<int>(kind)];
}
} // namespace vantrel::peer

namespace vantrel {
namespace {

using peer::Incoming;
using peer::OpenedWith;
using namespace std::chrono_literals;

// Hexadecimal digits and hyphens, like the window's key, with letters so that case matters.
const QString AuthKey = QStringLiteral("3F2A9C-77B1-DEADBEEF");

using test::Reaction;
using Kind = test::Reaction::Kind;

// A listener on a port of the system's choice, the protocol with recording reactions that run on this
// thread while the test waits, and one connected peer.
class ProtocolTest : public ::testing::Test {
protected:
    ProtocolTest() {
        server.setPort(0);
        server.authKey().set(AuthKey);
        server.open();
        peer.connect(server.port());
    }
    ~ProtocolTest() override {
        peer.close();
        server.close();
    }

    // Waits while the window's thread (this one) runs the reactions handed to it.
    Incoming NextReply() {
        EXPECT_TRUE(test::WaitFor([&] { return peer.hasReply() || peer.closedByServer(); })) << "no reply";
        std::optional<Incoming> reply = peer.takeReply();
        EXPECT_TRUE(reply) << "the connection ended without a reply";
        return reply.value_or(Incoming{});
    }

    bool WaitForCalls(std::size_t count) {
        return test::WaitFor([&] { return reactions.count() >= count; });
    }

    bool WaitForServerClose() {
        return test::WaitFor([&] { return peer.closedByServer(); });
    }

    // The handshake that every test of a held sign key starts with; returns the sign key.
    QString Handshake() {
        const std::size_t before = reactions.count();
        peer.sendHandshake({AuthKey});
        const Incoming reply = NextReply();
        EXPECT_EQ(reply.rspCode(), QStringLiteral("200")) << reply.rspMsg().toStdString();
        EXPECT_TRUE(WaitForCalls(before + 1));
        return reply.dataText(u"signKey");
    }

    // Whatever reply a ping gets; every reaction of the requests before it has run by then.
    Incoming Ping() {
        peer.sendPing();
        return NextReply();
    }

    void SendSealed(const QString& text) { peer.sendText(text, peer.sendPassPhrase()); }

    static void ExpectRefusal(const Incoming& reply, const char* rspCode, const char* rspMsg) {
        EXPECT_EQ(reply.openedWith, OpenedWith::HostPassPhrase);
        EXPECT_EQ(reply.text, QStringLiteral(R"({"rspCode":"%1","rspMsg":"%2"})")
                                  .arg(QLatin1StringView(rspCode), QLatin1StringView(rspMsg)));
    }

    // The handshake's reply and what it left behind, once the time check passed or failed.
    void ExpectClockVerdict(const Incoming& reply, bool passes) {
        if (passes) {
            EXPECT_EQ(reply.rspCode(), QStringLiteral("200"));
            EXPECT_TRUE(WaitForCalls(1));
            EXPECT_TRUE(server.IsAuthenticated());
        } else {
            ExpectRefusal(reply, "401", "Unauthenticated");
            ExpectPingReply(Ping(), OpenedWith::EmptyPassPhrase);
            EXPECT_FALSE(server.IsAuthenticated());
            EXPECT_EQ(reactions.count(), 0u);
        }
    }

    static void ExpectPingReply(const Incoming& reply, OpenedWith sealedWith) {
        EXPECT_EQ(reply.openedWith, sealedWith) << reply.line.toStdString();
        EXPECT_EQ(reply.rspCode(), QStringLiteral("200"));
        EXPECT_EQ(reply.rspMsg(), QStringLiteral("OK"));
        EXPECT_EQ(reply.code(), QStringLiteral("CT_PING_REPLY"));
        const QString utc = reply.dataText(u"utc");
        EXPECT_EQ(utc.size(), 20);
        EXPECT_LE(std::abs(commons::UtcTextToLocal(utc).secsTo(QDateTime::currentDateTimeUtc())), 60);
    }

    test::RecordingReactions reactions;
    QObject context; // this thread stands in for the window's
    relay::QtUiPoster poster{&context};
    relay::RelayServer server{poster};
    relay::RelayProtocol protocol{server, reactions};
    peer::RelayPeer peer;
};

TEST(RelayCodes, TextMappingsFoldOnlyAsciiLetters) {
    using relay::TDeliveryStatus;
    using relay::TRequestCode;
    struct Case {
        const char16_t* text;
        std::optional<TRequestCode> code;
    };
    const Case cases[] = {
        {u"RC_INIT_RELAY", TRequestCode::RC_INIT_RELAY},
        {u"rc_rtn_new_delivery", TRequestCode::RC_RTN_NEW_DELIVERY},
        {u"Rc_Set_Order_Completed", TRequestCode::RC_SET_ORDER_COMPLETED},
        {u"RC_RIDER_STATUS", TRequestCode::RC_RIDER_STATUS},
        {u"rc_ping", TRequestCode::RC_PING},
        {u"", std::nullopt},
        {u"RC_PING ", std::nullopt},
        {u"RC_PIN", std::nullopt},
        {u"rc_p\u0131ng", std::nullopt}, // dotless i upper-cases to I outside ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        EXPECT_EQ(relay::TextToRequestCode(QString::fromUtf16(c.text)), c.code);
    }
    EXPECT_EQ(relay::TextToDeliveryStatus(u"ds_pickup_completed"), TDeliveryStatus::DS_PICKUP_COMPLETED);
    EXPECT_EQ(relay::TextToDeliveryStatus(u"DS_DELIVERY_COMPLETED"), TDeliveryStatus::DS_DELIVERY_COMPLETED);
    EXPECT_EQ(relay::TextToDeliveryStatus(u"DS_RIDER_ASSIGNED"), TDeliveryStatus::DS_RIDER_ASSIGNED);
    EXPECT_EQ(relay::TextToDeliveryStatus(u"CT_PING_REPLY"), std::nullopt);
    EXPECT_EQ(relay::CodeTypeToText(relay::TCodeType::CT_NEW_DELIVERY), QStringLiteral("CT_NEW_DELIVERY"));
    EXPECT_EQ(relay::CodeTypeToText(relay::TCodeType::CT_DONE_DELIVERY), QStringLiteral("CT_DONE_DELIVERY"));
    EXPECT_EQ(relay::CodeTypeToText(relay::TCodeType::CT_PING_REPLY), QStringLiteral("CT_PING_REPLY"));
}

TEST(RelayCodes, StatusTextToBoolRefusesLookAlikes) {
    EXPECT_TRUE(relay::StatusTextToBool(QStringLiteral("TRUE")));
    EXPECT_FALSE(relay::StatusTextToBool(QStringLiteral("fAlSe")));
    EXPECT_FALSE(relay::StatusTextToBool(QStringLiteral("0.0")));
    EXPECT_TRUE(relay::StatusTextToBool(QStringLiteral("0.5")));
    try {
        relay::StatusTextToBool(QStringLiteral("fal\u017Fe")); // long s upper-cases to S outside ASCII
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), QStringLiteral("'fal\u017Fe' is not a valid boolean value"));
    }
}

// A partner's library builds its handshake on a thread of its own. The program's name comes from the
// system there, not from Qt's unlocked cache of it, and it is the name Qt gives on its own thread.
TEST(HandshakeName, IsTheProgramsFileNameOnAnyThreadWithoutAskingQt) {
    QString named;
    std::thread partner([&] { named = peer::HandshakeRequest(AuthKey).exeFileName; });
    partner.join();
    EXPECT_EQ(named, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    if (const std::optional<int> calls = test::ApplicationPathCallsOffTheMainThread()) {
        EXPECT_EQ(*calls, 0) << "asked Qt for the program's path off its thread";
    }
}

TEST_F(ProtocolTest, HandshakeIssuesSignKeyUnderHostPassPhraseAndPingIsAnsweredUnderIt) {
    peer.sendHandshake({AuthKey});
    const Incoming reply = NextReply();
    EXPECT_EQ(reply.openedWith, OpenedWith::HostPassPhrase);
    const QString signKey = reply.dataText(u"signKey");
    EXPECT_TRUE(QRegularExpression(
                    QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"))
                    .match(signKey)
                    .hasMatch())
        << "a 38-character GUID text";
    EXPECT_EQ(reply.text,
              QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"signKey":"%1"}})").arg(signKey));
    EXPECT_EQ(server.signKey().get(), signKey);

    ExpectPingReply(Ping(), OpenedWith::SignKey);
    EXPECT_EQ(peer.signKey(), signKey);
}

// reply written -> tick read -> reaction run, and the reaction gets that very reading.
TEST_F(ProtocolTest, HandshakeTickIsReadAfterTheReplyAndHandedToSetConnected) {
    constexpr std::uint32_t HandshakeTick = 0xFFFFFFF0u; // close to the counter's wrap
    std::optional<Incoming> replyAtTick;
    std::size_t reactionsAtTick = 0;
    // Blocking here holds the server's connection thread at its reading: had it not written the reply
    // before, the reply could not arrive now.
    protocol.setTickSource([&] {
        replyAtTick = peer.waitReply(5s);
        reactionsAtTick = reactions.count();
        return HandshakeTick;
    });
    peer.sendHandshake({AuthKey});
    ASSERT_TRUE(WaitForCalls(1));
    ASSERT_TRUE(replyAtTick);
    EXPECT_EQ(replyAtTick->rspCode(), QStringLiteral("200"));
    EXPECT_EQ(reactionsAtTick, 0u);
    const Reaction call = reactions.reactions().front();
    EXPECT_EQ(call.kind, Kind::Connected);
    EXPECT_EQ(call.tick, HandshakeTick);
}

// Orders are pushed once the key is announced, not once it is held: between the two the reply carrying
// the key is still to be written, and a push written then reaches the client ahead of its key. Seen at
// the moment each accepted reply is logged, just before it goes out, for a first handshake and a renewal.
TEST_F(ProtocolTest, SignKeyIsAnnouncedOnlyOnceItsReplyIsWritten) {
    struct AtEachAcceptance final : relay::LinkObserver {
        explicit AtEachAcceptance(const relay::RelayServer& server)
            : server(server) {}
        void observe(relay::LinkObservation observation) override {
            if (observation.direction != relay::LinkDirection::ToPartner ||
                !observation.text.contains(QStringLiteral("signKey")))
                return;
            std::lock_guard lock(mutex);
            seen.push_back({server.IsAuthenticated(), server.signKeyAnnounced()});
        }
        const relay::RelayServer& server;
        std::mutex mutex;
        std::vector<std::pair<bool, bool>> seen; // held, announced
    } observer(server);
    server.setLinkObserver(&observer);

    EXPECT_FALSE(server.signKeyAnnounced());
    Handshake();
    EXPECT_TRUE(server.signKeyAnnounced());
    Handshake();
    EXPECT_TRUE(server.signKeyAnnounced());
    {
        std::lock_guard lock(observer.mutex);
        EXPECT_EQ(observer.seen, (std::vector<std::pair<bool, bool>>{{true, false}, {true, false}}));
    }

    // Any connection's end forgets the key, and with it the announcement.
    peer::RelayPeer other;
    other.connect(server.port());
    other.close();
    EXPECT_TRUE(test::WaitFor([&] { return !server.IsAuthenticated(); }));
    EXPECT_FALSE(server.signKeyAnnounced());

    server.close(); // before the observer goes
    server.setLinkObserver(nullptr);
}

// POSIX zone rules: no daylight saving, and the United States' and central Europe's rules of 2024.
constexpr const char* Seoul = "KST-9";
constexpr const char* NewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* Berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

struct ClockCase {
    const char* name;
    QTime now;             // the server's local clock, on 2024-01-15
    qint64 clientOffsetMs; // the client's stamp is now + this; always a whole second
    int clientDayOffset;   // and this many days
    bool sendUtc;          // false: "utc" is the empty text, read as midnight
    bool passes;
};

void PrintTo(const ClockCase& c, std::ostream* out) {
    *out << c.name;
}

class ClockWindowTest : public ProtocolTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockWindowTest, TimeOfDayWithinFiveSecondsPasses) {
    const ClockCase& c = GetParam();
    const test::ScopedTimeZone zone(Seoul);
    const QDateTime now(QDate(2024, 1, 15), c.now);
    protocol.setClock([now] { return now; });
    const QDateTime client = now.addMSecs(c.clientOffsetMs).addDays(c.clientDayOffset);
    ASSERT_TRUE(!c.sendUtc || client.time().msec() == 0) << "a stamp holds whole seconds only";

    peer.sendHandshake({AuthKey, c.sendUtc ? commons::LocalToUtcText(client) : QString()});
    ExpectClockVerdict(NextReply(), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, ClockWindowTest,
    ::testing::Values(ClockCase{"same_second", QTime(12, 0), 0, 0, true, true},
                      ClockCase{"behind_5000ms", QTime(12, 0, 5), -5000, 0, true, true},
                      ClockCase{"behind_5001ms", QTime(12, 0, 5, 1), -5001, 0, true, false},
                      ClockCase{"ahead_5000ms", QTime(11, 59, 55), 5000, 0, true, true},
                      ClockCase{"ahead_5001ms", QTime(11, 59, 54, 999), 5001, 0, true, false},
                      ClockCase{"yesterday_same_time", QTime(12, 0), 0, -1, true, true},
                      ClockCase{"an_hour_off", QTime(12, 0), 3600 * 1000, 0, true, false},
                      ClockCase{"after_midnight_inside", QTime(23, 59, 58), 5000, 0, true, true},
                      ClockCase{"after_midnight_outside", QTime(23, 59, 58), 6000, 0, true, false},
                      ClockCase{"before_midnight_inside", QTime(0, 0, 2), -5000, 0, true, true},
                      ClockCase{"before_midnight_outside", QTime(0, 0, 2), -6000, 0, true, false},
                      ClockCase{"no_utc_near_midnight", QTime(23, 59, 56), 0, 0, false, true},
                      ClockCase{"no_utc_just_after_midnight", QTime(0, 0, 5), 0, 0, false, true},
                      ClockCase{"no_utc_5001ms_before_midnight", QTime(23, 59, 54, 999), 0, 0, false, false},
                      ClockCase{"no_utc_at_noon", QTime(12, 0), 0, 0, false, false}),
    [](const ::testing::TestParamInfo<ClockCase>& info) { return std::string(info.param.name); });

// On the real clock, with TZ naming a zone that need not be the system's own (one of these is not): the
// time now and the stamp's local time follow the same zone rules, so a partner whose clock is right gets
// in, whether it stamps the time itself or the peer does.
class RealClockTest : public ProtocolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealClockTest, PartnerOnTimePassesWhateverZoneTzNames) {
    const test::ScopedTimeZone zone(GetParam());
    peer.sendHandshake({AuthKey, QDateTime::currentDateTimeUtc().toString(Qt::ISODate)});
    ExpectClockVerdict(NextReply(), true);
    Handshake();
}

INSTANTIATE_TEST_SUITE_P(Handshake, RealClockTest, ::testing::Values(Seoul, NewYork),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param == Seoul ? "Seoul" : "NewYork");
                         });

// The server's clock reads 2 s before the local clock changes. Only the time of day counts, so a
// client a whole number of hours off fails although the local clock's jump puts it within 5 s of
// the server's wall-clock time.
struct ClockChangeCase {
    const char* name;
    const char* zone;
    QDateTime change;      // the moment the local clock jumps
    qint64 clientOffsetMs; // the client's clock is the server's + this
    bool passes;
};

void PrintTo(const ClockChangeCase& c, std::ostream* out) {
    *out << c.name;
}

class ClockChangeTest : public ProtocolTest, public ::testing::WithParamInterface<ClockChangeCase> {};

TEST_P(ClockChangeTest, OnlyTheTimeOfDayCounts) {
#ifdef _WIN32
    GTEST_SKIP()
        << "the Windows C runtime reads TZ without its change rules, so these zones cannot be set up";
#endif
    const ClockChangeCase& c = GetParam();
    const test::ScopedTimeZone zone(c.zone);
    const QDateTime now = c.change.addMSecs(-2000).toLocalTime();
    protocol.setClock([now] { return now; });

    peer.sendHandshake({AuthKey, commons::LocalToUtcText(now.addMSecs(c.clientOffsetMs))});
    ExpectClockVerdict(NextReply(), c.passes);
}

// 02:00 daylight time falls back to 01:00, and 02:00 standard time springs forward to 03:00.
const QDateTime FallBack(QDate(2024, 11, 3), QTime(6, 0), Qt::UTC);
const QDateTime SpringForward(QDate(2024, 3, 31), QTime(1, 0), Qt::UTC);
constexpr qint64 Hour = 3600 * 1000;

INSTANTIATE_TEST_SUITE_P(
    Handshake, ClockChangeTest,
    ::testing::Values(ClockChangeCase{"fall_back_same_time", NewYork, FallBack, 0, true},
                      ClockChangeCase{"fall_back_4s_behind", NewYork, FallBack, -4000, true},
                      ClockChangeCase{"fall_back_an_hour_behind", NewYork, FallBack, -Hour, false},
                      ClockChangeCase{"fall_back_3h_behind", NewYork, FallBack, -3 * Hour, false},
                      ClockChangeCase{"fall_back_3h_ahead", NewYork, FallBack, 3 * Hour, false},
                      ClockChangeCase{"fall_back_12h_behind", NewYork, FallBack, -12 * Hour, false},
                      ClockChangeCase{"spring_forward_same_time", Berlin, SpringForward, 0, true},
                      ClockChangeCase{"spring_forward_23h_behind", Berlin, SpringForward, -23 * Hour, false}),
    [](const ::testing::TestParamInfo<ClockChangeCase>& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, KeyMustMatchTheAuthenticationKeyExactly) {
    struct Case {
        const char* name;
        QString authKey;
        QString key;
    };
    const Case cases[] = {
        {"differs in case", AuthKey, AuthKey.toLower()},
        {"trailing space", AuthKey, AuthKey + u' '},
        {"empty", AuthKey, QString()},
        {"no key made yet", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.authKey().set(c.authKey);
        peer.sendHandshake({c.key});
        ExpectRefusal(NextReply(), "401", "Unknown Sign Key");
    }
    EXPECT_FALSE(server.IsAuthenticated());
    EXPECT_EQ(reactions.count(), 0u);
}

TEST_F(ProtocolTest, SecondHandshakeUnderTheSignKeyRenewsIt) {
    const QString first = Handshake();
    const QString second = Handshake(); // the peer seals it under `first`
    EXPECT_NE(second, first);
    EXPECT_EQ(server.signKey().get(), second);
    ExpectPingReply(Ping(), OpenedWith::SignKey);

    // Another client, still on the host pass phrase, opens to garbage while a key is held.
    auto request = commons::JsonValue::MakeObject();
    request->addPair(QStringLiteral("requestCode"), QStringLiteral("RC_INIT_RELAY"));
    request->addPair(QStringLiteral("utc"), commons::LocalToUtcText(QDateTime::currentDateTimeUtc()));
    request->addPair(QStringLiteral("key"), AuthKey);
    peer.sendJson(*request, commons::HostPassPhrase());
    ExpectRefusal(NextReply(), "401", "Unauthenticated");
    EXPECT_EQ(server.signKey().get(), second);
}

TEST_F(ProtocolTest, PingIsServedWithoutSignKeyUnderTheEmptyPassPhrase) {
    ExpectPingReply(Ping(), OpenedWith::EmptyPassPhrase);
    SendSealed(QStringLiteral(R"({"requestCode":"rc_ping"})"));
    ExpectPingReply(NextReply(), OpenedWith::EmptyPassPhrase);
}

TEST_F(ProtocolTest, UnknownOrMissingRequestCodeIsBadRequestUnderHostPassPhrase) {
    const QString requests[] = {
        QStringLiteral(R"({"requestCode":"RC_UNKNOWN"})"), QStringLiteral(R"({})"),
        QStringLiteral(R"({"requestCode":""})"),           QStringLiteral(R"({"requestCode":null})"),
        QStringLiteral(R"({"RequestCode":"RC_PING"})"),
    };
    for (bool withSignKey : {false, true}) {
        if (withSignKey)
            Handshake();
        for (const QString& request : requests) {
            SCOPED_TRACE(request.toStdString() + (withSignKey ? " with a sign key" : ""));
            SendSealed(request);
            ExpectRefusal(NextReply(), "500", "Bad Request");
        }
    }
}

TEST_F(ProtocolTest, LinesThatDoNotOpenToJsonAreUnauthenticated) {
    peer.sendLine("");
    ExpectRefusal(NextReply(), "401", "Unauthenticated");
    peer.sendText(QStringLiteral(R"({"requestCode":"RC_PING"})"), QStringLiteral("not the pass phrase"));
    ExpectRefusal(NextReply(), "401", "Unauthenticated");
}

TEST_F(ProtocolTest, JsonThatIsNotAnObjectGetsNoReply) {
    for (const QString& text :
         {QStringLiteral("[1,2]"), QStringLiteral(R"("RC_PING")"), QStringLiteral("5")}) {
        SCOPED_TRACE(text.toStdString());
        SendSealed(text);
        // The ping's reply comes first: nothing was written for the request before it.
        ExpectPingReply(Ping(), OpenedWith::EmptyPassPhrase);
    }
}

TEST_F(ProtocolTest, MalformedSealedLineEndsTheConnection) {
    peer.sendLine("QUJD"); // three payload bytes: no salt, IV or ciphertext
    EXPECT_TRUE(WaitForServerClose());
    EXPECT_FALSE(peer.hasReply());
}

TEST_F(ProtocolTest, RequestsNeedingTheSignKeyAreRefusedWithoutOne) {
    const QString requests[] = {
        QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"A-1","status":true})"),
        QStringLiteral(R"({"requestCode":"RC_SET_ORDER_COMPLETED","orderNo":"A-1"})"),
        QStringLiteral(
            R"({"requestCode":"RC_RIDER_STATUS","orderNo":"A-1","deliveryStatus":"DS_RIDER_ASSIGNED"})"),
        // Refused before "status" is read, so an unreadable one does not end the connection.
        QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"A-1","status":"yes"})"),
    };
    for (const QString& request : requests) {
        SCOPED_TRACE(request.toStdString());
        SendSealed(request);
        ExpectRefusal(NextReply(), "401", "Unauthenticated");
    }
    ExpectPingReply(Ping(), OpenedWith::EmptyPassPhrase);
    EXPECT_EQ(reactions.count(), 0u);
}

TEST_F(ProtocolTest, ReactionsRunOnTheWindowThreadInOrderWithTheirArguments) {
    Handshake();
    peer.sendNewDeliveryVerdict(QStringLiteral("A-1"), true);
    peer.sendNewDeliveryVerdict(QStringLiteral("B-2"), false);
    peer.sendOrderCompleted(QStringLiteral("A-1"));
    peer.sendRiderStatus({QStringLiteral("A-1"), QStringLiteral("DS_PICKUP_COMPLETED"), QStringLiteral("R7"),
                          QStringLiteral("Kim"), 12});
    ExpectPingReply(Ping(), OpenedWith::SignKey);
    peer.close();
    ASSERT_TRUE(WaitForCalls(6));

    const std::vector<Reaction> calls = reactions.reactions();
    const QString riderRequest = QStringLiteral(
        R"({"requestCode":"RC_RIDER_STATUS","orderNo":"A-1","deliveryStatus":"DS_PICKUP_COMPLETED",)"
        R"("riderKey":"R7","riderName":"Kim","estimatedTimeOfArrival":12})");
    const Reaction expected[] = {
        {Kind::Connected},
        {.kind = Kind::Verdict, .orderNo = QStringLiteral("A-1"), .status = true},
        {.kind = Kind::Verdict, .orderNo = QStringLiteral("B-2"), .status = false},
        {.kind = Kind::Completion, .orderNo = QStringLiteral("A-1")},
        {.kind = Kind::DeliveryState,
         .orderNo = QStringLiteral("A-1"),
         .state = QStringLiteral("DS_PICKUP_COMPLETED"),
         .request = riderRequest},
        {Kind::Disconnected},
    };
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].kind, expected[i].kind);
        EXPECT_EQ(calls[i].orderNo, expected[i].orderNo);
        EXPECT_EQ(calls[i].status, expected[i].status);
        EXPECT_EQ(calls[i].state, expected[i].state);
        EXPECT_EQ(calls[i].request, expected[i].request);
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
    }
    EXPECT_FALSE(server.IsAuthenticated());
}

struct StatusCase {
    const char* name;
    const char* status;             // the "status" pair as written in the request, or "" for none
    std::optional<bool> handedOver; // none: the connection ends
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class StatusTest : public ProtocolTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTest, StatusIsReadAsBoolean) {
    const StatusCase& c = GetParam();
    Handshake();
    SendSealed(QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"A-1"%1})")
                   .arg(QLatin1StringView(c.status)));
    if (c.handedOver) {
        ASSERT_TRUE(WaitForCalls(2));
        EXPECT_EQ(reactions.reactions().back().kind, Kind::Verdict);
        EXPECT_EQ(reactions.reactions().back().status, *c.handedOver);
    } else {
        EXPECT_TRUE(WaitForServerClose());
        ASSERT_TRUE(WaitForCalls(2)); // the disconnection
        EXPECT_EQ(reactions.reactions().back().kind, Kind::Disconnected);
    }
}

INSTANTIATE_TEST_SUITE_P(Verdict, StatusTest,
                         ::testing::Values(StatusCase{"json_true", R"(,"status":true)", true},
                                           StatusCase{"word_True", R"(,"status":"True")", true},
                                           StatusCase{"number_1", R"(,"status":"1")", true},
                                           StatusCase{"number_minus_2", R"(,"status":"-2")", true},
                                           StatusCase{"number_0", R"(,"status":"0")", false},
                                           StatusCase{"json_false", R"(,"status":false)", false},
                                           StatusCase{"json_number_0", R"(,"status":0)", false},
                                           StatusCase{"word_yes", R"(,"status":"yes")", std::nullopt},
                                           StatusCase{"empty", R"(,"status":"")", std::nullopt},
                                           StatusCase{"absent", "", std::nullopt}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                             return std::string(info.param.name);
                         });

// The reactions of the handshake-verdict-completion-state sequence, each with the name of the call
// that hands it over; the parameter is the one that throws.
constexpr struct {
    Kind kind;
    const char* call;
} ReactionSequence[] = {{Kind::Connected, "SetConnected"},
                        {Kind::Verdict, "SetNewDeliveryStatus"},
                        {Kind::Completion, "SetOrderCompleted"},
                        {Kind::DeliveryState, "SetDeliveryStatus"}};

class FailingReactionTest : public ProtocolTest, public ::testing::WithParamInterface<int> {};

TEST_P(FailingReactionTest, ReactionThatThrowsEndsTheConnection) {
    const auto& sequence = ReactionSequence;
    const int failing = GetParam();
    reactions.before = [&](const Reaction& call) {
        if (call.kind == sequence[failing].kind)
            throw Error(QStringLiteral("broadcast failed"));
    };
    peer.sendHandshake({AuthKey});
    EXPECT_EQ(NextReply().rspCode(), QStringLiteral("200")); // from now on the peer holds the sign key
    if (failing > 0) {
        peer.sendNewDeliveryVerdict(QStringLiteral("A-1"), true);
        peer.sendOrderCompleted(QStringLiteral("A-1"));
        peer.sendRiderStatus({QStringLiteral("A-1"), QStringLiteral("DS_RIDER_ASSIGNED"), {}, {}, -1});
    }
    EXPECT_TRUE(WaitForServerClose());
    ASSERT_TRUE(WaitForCalls(static_cast<std::size_t>(failing) + 1));

    // The reactions before the failing one, then the disconnection; nothing after it was served.
    const std::vector<Reaction> calls = reactions.reactions();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(failing) + 1);
    for (int i = 0; i < failing; ++i)
        EXPECT_EQ(calls[i].kind, sequence[i].kind) << sequence[i].call;
    EXPECT_EQ(calls.back().kind, Kind::Disconnected);
}

INSTANTIATE_TEST_SUITE_P(Reaction, FailingReactionTest, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(ReactionSequence[info.param].call);
                         });

} // namespace
} // namespace vantrel
