/*
 * Tests DescribeLink, which turns a LinkObservation into a LinkEvent row with a code, a one-line
 * summary, a masked copy of the JSON and a LineFault, and also tests the MaskSignKey and
 * PrettyJson helpers. Message, Request and ToPartner build observations that share a time,
 * connection 2, line length 120 and both keys, so each table case varies only the text, the
 * direction and the pass phrase. ExpectNoSecret runs on every message result. The disconnection
 * and clock tests fill only the observation fields their kind reads, such as failure,
 * listenerClosing, endedHere, refusal, clientUtc and serverTime.
 */
#include <exception>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <gtest/gtest.h>

#include "Commons/Helpers.h"
#include "platform/Error.h"
#include "relay/HandOff.h"
#include "Commons/Json.h"
#include "VantrelDeliveryMain/LinkEvent.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using commons::MaskSignKey;
using commons::PrettyJson;
using relay::ConnectionEnded;
using relay::HandOffCancelled;
using relay::HandshakeRefusal;
using relay::LineError;
using relay::LineFault;
using relay::LinkDirection;
using relay::LinkEnd;
using relay::LinkEventKind;
using relay::LinkObservation;
using relay::LinkPassPhrase;

// Sign key in braced form; the cases expect every copy of it in a row to be masked down to
// "…9E87".
const QString SignKey = QStringLiteral("{0F8E2C7A-5B1D-4E39-A6C4-3D2B1A0F9E87}");
// Authentication key that a partner sends in the handshake; the cases expect rows to show only
// whether it matched, or a placeholder, and never the key itself.
const QString AuthKey = QStringLiteral("ZmFxDC4dgZAeEIjqbR3ck4YqvLsbGRaeltrgqT7cYXKcc9PhJTUdOfH2LCT4");

// The fixed connection (2) and line length (120) are checked to come through unchanged on every
// message case.
LinkObservation Message(LinkDirection direction, LinkPassPhrase passPhrase, const QString& text) {
    LinkObservation observation;
    observation.utcMs = 1'700'000'000'000;
    observation.connection = 2;
    observation.direction = direction;
    observation.passPhrase = passPhrase;
    observation.text = text;
    observation.lineLength = 120;
    observation.signKey = SignKey;
    observation.authKey = AuthKey;
    return observation;
}

// Partner requests default to the sign-key pass phrase; the handshake cases pass Host, and a
// non-handshake request under Host is expected to yield LineFault::NoSignKey.
LinkObservation Request(const QString& text, LinkPassPhrase passPhrase = LinkPassPhrase::SignKey) {
    return Message(LinkDirection::FromPartner, passPhrase, text);
}

// Lines sent to the partner; responses to the handshake pass Host, and pushes that follow it use
// the default sign-key phrase.
LinkObservation ToPartner(const QString& text, LinkPassPhrase passPhrase = LinkPassPhrase::SignKey) {
    return Message(LinkDirection::ToPartner, passPhrase, text);
}

// No row may carry a key in full, in any field.
void ExpectNoSecret(const LinkEvent& event) {
    // A 30-character slice of the sign key, with its opening brace skipped, and the first 20
    // characters of the auth key are long enough that a short masked tail such as "…9E87" never
    // matches, while any fuller leak does.
    for (const QString& field : {event.code, event.orderNo, event.summary, event.json, event.detail}) {
        EXPECT_FALSE(field.contains(SignKey.mid(1, 30))) << field.toStdString();
        EXPECT_FALSE(field.contains(AuthKey.left(20))) << field.toStdString();
    }
}

TEST(LinkEvent, MessagesAreSummarisedAndMasked) {
    struct Case {
        const char* name;
        LinkObservation observation;
        QString code;
        QString summary;
        QString json; // "" for none; "*" when not checked
        LineFault fault;
    };
    // %1 takes the key. The exact AuthKey matches and its lower-case form does not, so the key
    // comparison counts letter case.
    const QString handshake = QStringLiteral(
        R"({"requestCode":"RC_INIT_RELAY","utc":"2024-05-01T03:00:00Z","key":"%1","exeFileName":"Partner.exe"})");
    const Case cases[] = {
        {"handshake with the right key", Request(handshake.arg(AuthKey), LinkPassPhrase::Host),
         QStringLiteral("RC_INIT_RELAY"), QStringLiteral("핸드셰이크 요청: 인증 키 일치"),
         QStringLiteral(
             R"({"requestCode":"RC_INIT_RELAY","utc":"2024-05-01T03:00:00Z","key":"일치","exeFileName":"Partner.exe"})"),
         LineFault::None},
        {"handshake with another key", Request(handshake.arg(AuthKey.toLower()), LinkPassPhrase::Host),
         QStringLiteral("RC_INIT_RELAY"), QStringLiteral("핸드셰이크 요청: 인증 키 불일치"),
         QStringLiteral("*"), LineFault::None},
        {"handshake without key or utc",
         Request(QStringLiteral(R"({"requestCode":"RC_INIT_RELAY"})"), LinkPassPhrase::Host),
         QStringLiteral("RC_INIT_RELAY"),
         QStringLiteral("핸드셰이크 요청: 인증 키 불일치 (key 없음), utc 없음"), QStringLiteral("*"),
         LineFault::MissingPair},
        {"verdict accepted",
         Request(QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B2412","status":true})")),
         QStringLiteral("RC_RTN_NEW_DELIVERY"), QStringLiteral("주문 B2412: 접수(true)"),
         QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B2412","status":true})"),
         LineFault::None},
        {"verdict refused as a number",
         Request(QStringLiteral(R"({"requestCode":"rc_rtn_new_delivery","orderNo":"B2412","status":"0"})")),
         QStringLiteral("rc_rtn_new_delivery"), QStringLiteral("주문 B2412: 거절(false)"),
         QStringLiteral("*"), LineFault::None},
        {"verdict that is no Boolean",
         Request(QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B2412","status":"yes"})")),
         QStringLiteral("RC_RTN_NEW_DELIVERY"),
         QStringLiteral("주문 B2412: status 'yes'는 참/거짓 값이 아님"), QStringLiteral("*"),
         LineFault::InvalidValue},
        {"verdict without status",
         Request(QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B2412"})")),
         QStringLiteral("RC_RTN_NEW_DELIVERY"), QStringLiteral("status 없음"), QStringLiteral("*"),
         LineFault::MissingPair},
        {"verdict before the handshake",
         Request(QStringLiteral(R"({"requestCode":"RC_RTN_NEW_DELIVERY","orderNo":"B2412","status":true})"),
                 LinkPassPhrase::Host),
         QStringLiteral("RC_RTN_NEW_DELIVERY"), QStringLiteral("서명 키 없이 보낸 요청"), QStringLiteral("*"),
         LineFault::NoSignKey},
        {"completion",
         Request(QStringLiteral(R"({"requestCode":"RC_SET_ORDER_COMPLETED","orderNo":"B2412"})")),
         QStringLiteral("RC_SET_ORDER_COMPLETED"), QStringLiteral("주문 B2412: 완료 처리"),
         QStringLiteral("*"), LineFault::None},
        {"delivery state",
         Request(QStringLiteral(
             R"({"requestCode":"RC_RIDER_STATUS","orderNo":"B2412","deliveryStatus":"DS_PICKUP_COMPLETED"})")),
         QStringLiteral("RC_RIDER_STATUS"), QStringLiteral("주문 B2412: 배달 상태 DS_PICKUP_COMPLETED"),
         QStringLiteral("*"), LineFault::None},
        {"delivery state that names none",
         Request(
             QStringLiteral(R"({"requestCode":"RC_RIDER_STATUS","orderNo":"B2412","deliveryStatus":"yes"})")),
         QStringLiteral("RC_RIDER_STATUS"), QStringLiteral("주문 B2412: 알 수 없는 배달 상태 'yes'"),
         QStringLiteral("*"), LineFault::InvalidValue},
        {"unknown request code", Request(QStringLiteral(R"({"requestCode":"RC_FOO"})")),
         QStringLiteral("RC_FOO"), QStringLiteral("알 수 없는 요청 코드 'RC_FOO'"), QStringLiteral("*"),
         LineFault::UnknownRequestCode},
        {"no request code", Request(QStringLiteral(R"({"orderNo":"B2412"})")), QString(),
         QStringLiteral("requestCode 없음"), QStringLiteral(R"({"orderNo":"B2412"})"),
         LineFault::UnknownRequestCode},
        {"JSON that is no object", Request(QStringLiteral("[1,2]")), QString(),
         QStringLiteral("JSON 객체가 아님"), QStringLiteral("[1,2]"), LineFault::NotJsonObject},
        // What a wrong pass phrase opens to is noise and never shown, whatever it holds.
        {"not JSON", Request(QStringLiteral("\u0012x{") + AuthKey), QString(),
         QStringLiteral("JSON이 아님 (다른 암호 문구로 봉인되었을 수 있음)"), QString(), LineFault::NotJson},
        {"a key echoed in another field",
         Request(QStringLiteral(R"({"requestCode":"RC_SET_ORDER_COMPLETED","orderNo":"%1","memo":"%2"})")
                     .arg(SignKey, AuthKey)),
         QStringLiteral("RC_SET_ORDER_COMPLETED"), QStringLiteral("주문 …9E87: 완료 처리"),
         QStringLiteral(R"({"requestCode":"RC_SET_ORDER_COMPLETED","orderNo":"…9E87","memo":"«인증 키»"})"),
         LineFault::None},
        {"handshake accepted",
         ToPartner(QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"signKey":"%1"}})").arg(SignKey),
                   LinkPassPhrase::Host),
         QStringLiteral("200 OK"), QStringLiteral("핸드셰이크 수락: 서명 키 …9E87"),
         QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"signKey":"…9E87"}})"), LineFault::None},
        {"new order without road-name address",
         ToPartner(QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY",)"
                                  R"("orderNo":"B2412","roadNameAddress":"","memo":"Memo\uB294"}})")),
         QStringLiteral("CT_NEW_DELIVERY"), QStringLiteral("신규 주문 B2412 (도로명 주소 없음)"),
         QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY",)"
                        R"("orderNo":"B2412","roadNameAddress":"","memo":"Memo는"}})"),
         LineFault::None},
        {"done message",
         ToPartner(QStringLiteral(
             R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_DONE_DELIVERY","orderNo":"B2412","orderStatus":2}})")),
         QStringLiteral("CT_DONE_DELIVERY"), QStringLiteral("주문 B2412: 완료 통지"), QStringLiteral("*"),
         LineFault::None},
        {"refusal",
         ToPartner(QStringLiteral(R"({"rspCode":"401","rspMsg":"Unknown Sign Key"})"), LinkPassPhrase::Host),
         QStringLiteral("401 Unknown Sign Key"), QStringLiteral("거절: 알 수 없는 인증 키"),
         QStringLiteral("*"), LineFault::None},
    };
    // Each case checks that the fields copied from the observation survive unchanged and that the
    // derived code, summary and fault match.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkEvent event = DescribeLink(c.observation);
        EXPECT_EQ(event.kind, LinkEventKind::Message);
        EXPECT_EQ(event.direction, c.observation.direction);
        EXPECT_EQ(event.passPhrase, c.observation.passPhrase);
        EXPECT_EQ(event.connection, 2);
        EXPECT_EQ(event.lineLength, 120);
        EXPECT_EQ(event.code, c.code);
        EXPECT_EQ(event.summary, c.summary);
        // "*" skips the JSON check, while an empty expected string demands an empty json field, as
        // in the not-JSON case.
        if (c.json != u"*") {
            EXPECT_EQ(event.json, c.json);
        }
        EXPECT_EQ(event.fault, c.fault);
        // This also covers the noise case, whose text ends with the full auth key.
        ExpectNoSecret(event);
    }
}

// A sealed line that could not be opened carries no text; the fault set on the observation is kept
// as it is.
TEST(LinkEvent, AnUnopenableLineHasNoText) {
    LinkObservation observation = Request(QString());
    // The fault is set on the observation before the call, so DescribeLink only reports it and
    // produces no JSON.
    observation.fault = LineFault::MalformedSealedLine;
    const LinkEvent event = DescribeLink(observation);
    EXPECT_EQ(event.fault, LineFault::MalformedSealedLine);
    EXPECT_EQ(event.summary, QStringLiteral("봉인 형식이 잘못된 줄"));
    EXPECT_TRUE(event.json.isEmpty());
}

// The type of the stored exception together with the two flags picks the LinkEnd. A
// ConnectionEnded with no flag set means the partner closed, listenerClosing means the listener,
// and endedHere alone means a failed write. A HandOffCancelled counts as the listener closing even
// with both flags false.
TEST(LinkEvent, DisconnectionsSayWhoEndedThemAndWhy) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool listenerClosing;
        bool endedHere;
        LinkEnd end;
        LineFault fault;
        QString summary;
    };
    // Wraps each error so the observation can hold it as a std::exception_ptr, which DescribeLink
    // can rethrow and match by type.
    const auto failure = [](auto error) { return std::make_exception_ptr(error); };
    // A LineError's fault is carried into the event, and its summary describes the fault, not the
    // English message (for TooLong, the 16384-byte limit). A plain Error has its own text
    // appended, as in "(Socket error 32)".
    const Case cases[] = {
        {"partner closed", failure(ConnectionEnded()), false, false, LinkEnd::Partner, LineFault::None,
         QStringLiteral("연결 끊김: 파트너가 연결을 끊음")},
        {"listener closed", failure(ConnectionEnded()), true, true, LinkEnd::Listener, LineFault::None,
         QStringLiteral("연결 끊김: 리스너를 닫아 연결을 끊음")},
        {"waiting reaction cancelled", failure(HandOffCancelled()), false, false, LinkEnd::Listener,
         LineFault::None, QStringLiteral("연결 끊김: 리스너를 닫아 연결을 끊음")},
        {"write failed", failure(ConnectionEnded()), false, true, LinkEnd::WriteFailed, LineFault::None,
         QStringLiteral("연결 끊김: 파트너에게 보내지 못해 연결을 끊음")},
        {"line too long", failure(LineError(LineFault::TooLong, QStringLiteral("Max line length exceeded."))),
         false, false, LinkEnd::Line, LineFault::TooLong,
         QStringLiteral("연결 끊김: 잘못된 줄 때문에 연결을 끊음 (줄이 16384바이트를 넘음)")},
        {"status no Boolean",
         failure(LineError(LineFault::InvalidValue, QStringLiteral("'yes' is not a valid boolean value"))),
         false, false, LinkEnd::Line, LineFault::InvalidValue,
         QStringLiteral("연결 끊김: 잘못된 줄 때문에 연결을 끊음 (값을 읽을 수 없음)")},
        {"reaction failed", failure(Error(QStringLiteral("Socket error 32"))), false, false, LinkEnd::Failure,
         LineFault::None, QStringLiteral("연결 끊김: 요청을 처리하지 못해 연결을 끊음 (Socket error 32)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkObservation observation;
        observation.connection = 4;
        // Only the connection, kind, failure and flags are set; the time and text stay at their
        // defaults.
        observation.kind = LinkEventKind::Disconnected;
        observation.failure = c.failure;
        observation.listenerClosing = c.listenerClosing;
        observation.endedHere = c.endedHere;
        const LinkEvent event = DescribeLink(observation);
        EXPECT_EQ(event.end, c.end);
        EXPECT_EQ(event.fault, c.fault);
        EXPECT_EQ(event.summary, c.summary);
        // Disconnections are filed under the Event direction whatever the observation's default
        // direction is.
        EXPECT_EQ(event.direction, LinkDirection::Event);
        // ConnectionText prefixes the number with "#", so connection 4 shows as "#4".
        EXPECT_EQ(ConnectionText(event.connection), QStringLiteral("#4"));
    }
}

// The offset is the partner's utc minus the server time in ms: +10 s gives 10000 and reads as
// ahead by "10.0" seconds, and -7 s gives -7000 and is shown as 7.0 seconds behind, without its
// sign.
TEST(LinkEvent, ClockRefusalsShowTheOffset) {
    const QDateTime serverTime(QDate(2024, 5, 1), QTime(12, 0));
    struct Case {
        const char* name;
        QString clientUtc;
        std::optional<qint64> offsetMs;
        QString summary;
    };
    // With no utc the offset stays nullopt, and the summary says the missing time was taken as
    // midnight.
    const Case cases[] = {
        {"ahead", commons::LocalToUtcText(serverTime.addSecs(10)), 10000,
         QStringLiteral("핸드셰이크 거절: 파트너의 시계가 10.0초 빠름")},
        {"behind", commons::LocalToUtcText(serverTime.addSecs(-7)), -7000,
         QStringLiteral("핸드셰이크 거절: 파트너의 시계가 7.0초 늦음")},
        {"no utc", QString(), std::nullopt,
         QStringLiteral("핸드셰이크 거절: utc가 없어 자정으로 간주한 시각이 맞지 않음")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkObservation observation;
        observation.kind = LinkEventKind::HandshakeRefused;
        observation.refusal = HandshakeRefusal::Clock;
        observation.clientUtc = c.clientUtc;
        observation.serverTime = serverTime;
        const LinkEvent event = DescribeLink(observation);
        EXPECT_EQ(event.clockOffsetMs, c.offsetMs);
        EXPECT_EQ(event.summary, c.summary);
    }
    // An UnknownKey refusal needs no time fields at all.
    LinkObservation key;
    key.kind = LinkEventKind::HandshakeRefused;
    key.refusal = HandshakeRefusal::UnknownKey;
    EXPECT_EQ(DescribeLink(key).summary, QStringLiteral("핸드셰이크 거절: 알 수 없는 인증 키"));
}

// MaskSignKey drops braces and hyphens before keeping the tail: "{ab-c}" becomes "…abc".
// PrettyJson indents by two spaces, keeps empty containers as "{}" and "[]", and leaves non-ASCII
// characters unescaped.
TEST(LinkEvent, MaskingAndPrettyPrinting) {
    EXPECT_EQ(MaskSignKey(SignKey), QStringLiteral("…9E87"));
    EXPECT_EQ(MaskSignKey(QStringLiteral("{ab-c}")), QStringLiteral("…abc"));
    EXPECT_EQ(PrettyJson(QStringLiteral(R"({"a":[1,{"b":"는"}],"c":{},"d":[]})")),
              QStringLiteral("{\n  \"a\": [\n    1,\n    {\n      \"b\": \"는\"\n    }\n  ],\n"
                             "  \"c\": {},\n  \"d\": []\n}"));
}

} // namespace
} // namespace vantrel
