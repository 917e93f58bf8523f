/*
 * Turns each raw link observation (a line, a connection opening or ending, a listener change, a
 * refused handshake) into a LinkEvent row for the operator's view and the saved logs. DescribeLink
 * copies the observation's plain fields, builds one Masker from the observation's keys and the
 * run's known secrets, then sends the event by kind to DescribeMessage, DescribeEnd or
 * DescribeRefusal. Those fill the code, order number, summary, detail, fault and JSON. At the end
 * DescribeLink passes every text field through the same Masker, so the helpers may write unmasked
 * values. The name tables give each enumeration value, by its position, an operator text and a log
 * name, read through the *Text and *Name functions.
 */
#include "VantrelDeliveryMain/LinkEvent.h"

#include <array>
#include <memory>
#include <utility>

#include "Commons/Helpers.h"
#include "Commons/Json.h"
#include "relay/HandOff.h"
#include "relay/RelayProtocol.h"
#include "VantrelDeliveryMain/Verdicts.h"

namespace vantrel {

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
using relay::RequestNeedsSignKey;
using relay::StatusTextToBool;
using relay::TCodeType;
using relay::TDeliveryStatus;
using relay::TextToDeliveryStatus;
using relay::TextToRequestCode;
using relay::TRequestCode;

namespace {

// One row per enumeration value, in its order: the operator's text, then the saved logs' name.
struct Names {
    const char16_t* text;
    const char* name;
};

// Row indexes this table by the enum's underlying value, so the rows must keep the enumeration's
// order; a value past the end makes at() throw std::out_of_range.
constexpr std::array<Names, 3> DirectionNames = {{
    {u"→ 파트너", "toPartner"},
    {u"← 파트너", "fromPartner"},
    {u"이벤트", "event"},
}};

// Row 0 is empty in both columns, so the value at index 0 shows as an empty string on screen and
// in the logs.
constexpr std::array<Names, 4> PassPhraseNames = {{
    {u"", ""},
    {u"호스트", "host"},
    {u"서명 키", "signKey"},
    {u"빈 문구", "empty"},
}};

// Log names only, with no operator text; KindName reads it directly with the same bounds-checked
// at().
constexpr std::array<const char*, 6> KindNames = {"message",        "connected",      "disconnected",
                                                  "listenerClosed", "listenerOpened", "handshakeRefused"};

// FaultText of these rows also becomes the summary of faulted rows in this file, and DescribeEnd
// appends it in brackets.
constexpr std::array<Names, 9> FaultNames = {{
    {u"", ""},
    {u"줄이 16384바이트를 넘음", "tooLong"},
    {u"봉인 형식이 잘못된 줄", "malformedSealedLine"},
    {u"JSON이 아님 (다른 암호 문구로 봉인되었을 수 있음)", "notJson"},
    {u"JSON 객체가 아님", "notJsonObject"},
    {u"필요한 항목이 없음", "missingPair"},
    {u"값을 읽을 수 없음", "invalidValue"},
    {u"알 수 없는 요청 코드", "unknownRequestCode"},
    {u"서명 키 없이 보낸 요청", "noSignKey"},
}};

constexpr std::array<Names, 6> EndNames = {{
    {u"", ""},
    {u"파트너가 연결을 끊음", "partner"},
    {u"리스너를 닫아 연결을 끊음", "listener"},
    {u"잘못된 줄 때문에 연결을 끊음", "line"},
    {u"파트너에게 보내지 못해 연결을 끊음", "writeFailed"},
    {u"요청을 처리하지 못해 연결을 끊음", "failure"},
}};

// Log names only, read by RefusalName; index 0 gives an empty name.
constexpr std::array<const char*, 3> RefusalNames = {"", "clock", "unknownKey"};

// N is deduced, so one helper serves tables of any length.
template <std::size_t N, typename Enum> const Names& Row(const std::array<Names, N>& table, Enum value) {
    return table.at(static_cast<std::size_t>(value));
}

QString Text(const Names& row) {
    return QString::fromUtf16(row.text);
}

QString Name(const char* name) {
    return QString::fromLatin1(name);
}

// keyVerdict gives one of these two answers in place of a request's key, so the key itself never
// reaches a row.
const QString KeyMatches = QStringLiteral("일치");
const QString KeyDiffers = QStringLiteral("불일치");

// Callers treat an empty result as absent (see Require), so an absent pair and an empty string
// read the same.
QString PairText(const commons::JsonValue& object, QStringView name) {
    return commons::GetPairText(object.find(name));
}

// Masks by value too: a partner may echo a key in any field, and a row must not show it there either.
// What is left is made one safe line, so no output downstream has to mend it.
class Masker {
public:
    // Two secret sets: m_moment holds this observation's sign and auth keys, and m_run is the
    // run's shared set, which may be null and is then skipped.
    explicit Masker(const LinkObservation& observation)
        : m_authKey(observation.authKey)
        , m_run(observation.secrets) {
        m_moment.addSignKey(observation.signKey);
        m_moment.addAuthKey(observation.authKey);
    }

    // Masks this observation's keys first, then the run's secrets.
    QString scrub(QString text) const {
        text = m_moment.mask(std::move(text));
        return m_run ? m_run->mask(std::move(text)) : text;
    }

    // Masking runs before escaping, so a key is matched in its raw form.
    QString safe(const QString& text) const { return commons::EscapeUnsafeCharacters(scrub(text)); }

    // An empty stored auth key never matches. For example, no stored key and an empty request key
    // give KeyDiffers, not KeyMatches.
    QString keyVerdict(const QString& key) const {
        return !m_authKey.isEmpty() && key == m_authKey ? KeyMatches : KeyDiffers;
    }

    // A copy of `value` fit to show: every "signKey" as its last digits, a request's "key" as whether it
    // matched, and any key found elsewhere masked in place. Nesting is bounded by the reader (512).
    std::unique_ptr<commons::JsonValue> copy(const commons::JsonValue& value, bool isRequest,
                                             int depth = 0) const {
        using Kind = commons::JsonValue::Kind;
        // Scalars are rebuilt one by one; a number keeps its text, so its digits are not
        // reformatted.
        switch (value.kind()) {
        case Kind::Null:
            return commons::JsonValue::MakeNull();
        case Kind::False:
        case Kind::True:
            return commons::JsonValue::MakeBool(value.kind() == Kind::True);
        case Kind::Number:
            return commons::JsonValue::MakeNumberText(value.text());
        case Kind::String:
            // Strings at any depth are scrubbed, so a key echoed as a value is masked.
            return commons::JsonValue::MakeString(scrub(value.text()));
        case Kind::Array: {
            auto array = commons::JsonValue::MakeArray();
            for (const auto& element : value.elements())
                array->append(copy(*element, isRequest, depth + 1));
            return array;
        }
        // Objects leave the switch and are built below.
        case Kind::Object:
            break;
        }
        auto object = commons::JsonValue::MakeObject();
        for (const commons::JsonPair& pair : value.pairs()) {
            // The shown name is scrubbed, but the rules below test the raw name.
            const QString name = scrub(pair.name);
            // A string "signKey" at any depth becomes its masked form. A "key" at the top level of
            // a request becomes the match verdict. Anything else is copied recursively with depth
            // + 1, which is what keeps the "key" rule to the top level.
            if (pair.name == u"signKey" && pair.value->kind() == Kind::String)
                object->addPair(name, commons::MaskSignKey(pair.value->text()));
            else if (isRequest && depth == 0 && pair.name == u"key")
                object->addPair(name, keyVerdict(commons::GetPairText(&pair)));
            else
                object->addPair(name, copy(*pair.value, isRequest, depth + 1));
        }
        return object;
    }

private:
    QString m_authKey;
    commons::KnownSecrets m_moment;
    std::shared_ptr<const commons::KnownSecrets> m_run;
};

// An empty number still gives a readable text: "" becomes "주문 (번호 없음)".
QString OrderText(const QString& orderNo) {
    return QStringLiteral("주문 %1").arg(orderNo.isEmpty() ? QStringLiteral("(번호 없음)") : orderNo);
}

// Replaces any summary written so far with the fault's own.
void Fault(LinkEvent& event, LineFault fault, const QString& summary) {
    event.fault = fault;
    event.summary = summary;
}

// A pair the request cannot do without; false (and the row says so) when it is absent or empty.
bool Require(LinkEvent& event, const commons::JsonValue& request, QStringView name, QString& value) {
    value = PairText(request, name);
    if (!value.isEmpty())
        return true;
    Fault(event, LineFault::MissingPair, QStringLiteral("%1 없음").arg(name));
    return false;
}

void DescribeRequest(LinkEvent& event, const commons::JsonValue& request, const Masker& masker,
                     LinkPassPhrase openedUnder) {
    // The code text is stored before any check, so a row with an unknown code still shows what was
    // sent.
    const QString codeText = PairText(request, u"requestCode");
    event.code = codeText;
    if (codeText.isEmpty()) {
        Fault(event, LineFault::UnknownRequestCode, QStringLiteral("requestCode 없음"));
        return;
    }
    const std::optional<TRequestCode> code = TextToRequestCode(codeText);
    if (!code) {
        Fault(event, LineFault::UnknownRequestCode,
              QStringLiteral("알 수 없는 요청 코드 '%1'").arg(codeText));
        return;
    }
    // Read before the sign-key check, so a refused request still shows its order.
    event.orderNo = PairText(request, u"orderNo");
    // A request that needs the sign key is faulted when its line was opened under any other pass
    // phrase.
    if (RequestNeedsSignKey(*code) && openedUnder != LinkPassPhrase::SignKey) {
        Fault(event, LineFault::NoSignKey, FaultText(LineFault::NoSignKey));
        return;
    }
    QString value;
    switch (*code) {
    // The handshake row is written even without a key; then keyVerdict reports a mismatch, and the
    // notes are appended.
    case TRequestCode::RC_INIT_RELAY: {
        const bool hasKey = Require(event, request, u"key", value);
        event.summary = QStringLiteral("핸드셰이크 요청: 인증 키 %1").arg(masker.keyVerdict(value));
        if (!hasKey)
            event.summary += QStringLiteral(" (key 없음)");
        if (PairText(request, u"utc").isEmpty())
            event.summary += QStringLiteral(", utc 없음");
        return;
    }
    case TRequestCode::RC_RTN_NEW_DELIVERY: {
        // A missing orderNo is recorded as MissingPair without ending the row; OrderText then
        // shows the number as absent.
        Require(event, request, u"orderNo", value);
        if (!Require(event, request, u"status", value))
            return;
        try {
            // StatusTextToBool throws Error for text that is not a true/false value; that case
            // becomes InvalidValue.
            const bool accepted = StatusTextToBool(value);
            event.summary = QStringLiteral("%1: %2").arg(OrderText(event.orderNo),
                                                         accepted ? QStringLiteral("접수(true)")
                                                                  : QStringLiteral("거절(false)"));
        } catch (const Error&) {
            Fault(event, LineFault::InvalidValue,
                  QStringLiteral("%1: status '%2'는 참/거짓 값이 아님").arg(OrderText(event.orderNo), value));
        }
        return;
    }
    case TRequestCode::RC_SET_ORDER_COMPLETED:
        if (Require(event, request, u"orderNo", value))
            event.summary = QStringLiteral("%1: 완료 처리").arg(OrderText(event.orderNo));
        return;
    case TRequestCode::RC_RIDER_STATUS: {
        Require(event, request, u"orderNo", value);
        if (!Require(event, request, u"deliveryStatus", value))
            return;
        // Only a recognised delivery state gets a summary; any other text is an InvalidValue fault
        // that quotes the value.
        if (!TextToDeliveryStatus(value)) {
            Fault(event, LineFault::InvalidValue,
                  QStringLiteral("%1: 알 수 없는 배달 상태 '%2'").arg(OrderText(event.orderNo), value));
            return;
        }
        event.summary = QStringLiteral("%1: 배달 상태 %2").arg(OrderText(event.orderNo), value);
        return;
    }
    case TRequestCode::RC_PING:
        event.summary = QStringLiteral("핑");
        return;
    }
}

void DescribeServerMessage(LinkEvent& event, const commons::JsonValue& message) {
    // The code starts as rspCode and rspMsg joined by one space; a recognised data "code" replaces
    // it below.
    const QString rsp = PairText(message, u"rspCode") + u' ' + PairText(message, u"rspMsg");
    event.code = rsp;
    const commons::JsonPair* dataPair = message.find(u"data");
    const commons::JsonValue* data = nullptr;
    // A data object that carries "signKey" is read as the accepted handshake, before any "code" is
    // looked at.
    if (dataPair && commons::TryGetJsonObject(dataPair->value.get(), data)) {
        if (const commons::JsonPair* signKey = data->find(u"signKey")) {
            event.summary = QStringLiteral("핸드셰이크 수락: 서명 키 %1")
                                .arg(commons::MaskSignKey(signKey->value->text()));
            return;
        }
        const QString code = PairText(*data, u"code");
        event.orderNo = PairText(*data, u"orderNo");
        if (code == CodeTypeToText(TCodeType::CT_NEW_DELIVERY)) {
            event.code = code;
            event.summary = QStringLiteral("신규 주문 %1").arg(event.orderNo);
            if (PairText(*data, u"roadNameAddress").isEmpty())
                event.summary += QStringLiteral(" (도로명 주소 없음)");
            return;
        }
        if (code == CodeTypeToText(TCodeType::CT_DONE_DELIVERY)) {
            event.code = code;
            event.summary = QStringLiteral("%1: 완료 통지").arg(OrderText(event.orderNo));
            return;
        }
        if (code == CodeTypeToText(TCodeType::CT_PING_REPLY)) {
            event.code = code;
            event.summary = QStringLiteral("핑 응답");
            return;
        }
    }
    // With no recognised data, three known rspMsg texts get a refusal summary; anything else shows
    // the raw code text, which is masked later.
    const QString rspMsg = PairText(message, u"rspMsg");
    if (rspMsg == u"Unauthenticated")
        event.summary = QStringLiteral("거절: 인증되지 않음");
    else if (rspMsg == u"Unknown Sign Key")
        event.summary = QStringLiteral("거절: 알 수 없는 인증 키");
    else if (rspMsg == u"Bad Request")
        event.summary = QStringLiteral("거절: 잘못된 요청");
    else
        event.summary = rsp;
}

void DescribeMessage(LinkEvent& event, const LinkObservation& observation, const Masker& masker) {
    // A line that could not be unsealed has no text to show, so it is faulted before any parsing.
    if (observation.fault == LineFault::MalformedSealedLine) {
        Fault(event, LineFault::MalformedSealedLine, FaultText(LineFault::MalformedSealedLine));
        return;
    }
    // Text that is not JSON is what a wrong pass phrase opens to: noise, never shown. The empty text
    // is no JSON either (as for the request handling, which asks IsValidJson).
    const auto parsed = observation.text.isEmpty() ? nullptr : commons::ParseJson(observation.text);
    if (!parsed) {
        Fault(event, LineFault::NotJson, FaultText(LineFault::NotJson));
        return;
    }
    // Only lines from the partner are requests; that choice decides both the key rule in copy()
    // and which describer runs.
    const bool isRequest = observation.direction == LinkDirection::FromPartner;
    // Raw control characters stay only inside strings, where their escapes read back the same.
    event.json = commons::EscapeUnsafeCharacters(commons::WriteFileForm(*masker.copy(*parsed, isRequest)));
    if (!parsed->isObject()) {
        Fault(event, LineFault::NotJsonObject, FaultText(LineFault::NotJsonObject));
        return;
    }
    try {
        if (isRequest)
            DescribeRequest(event, *parsed, masker, observation.passPhrase);
        else
            DescribeServerMessage(event, *parsed);
    } catch (const Error& error) {
        // A number that GetPairText cannot read; the request fails the same way.
        Fault(event, LineFault::InvalidValue, FaultText(LineFault::InvalidValue));
        // The error message goes to detail, so the summary stays the fixed fault text.
        event.detail = error.message();
    }
}

// Checks run in a fixed order: a closing listener comes before a failed write, which comes before
// a stored failure; with none of these the partner is taken to have ended it.
void DescribeEnd(LinkEvent& event, const LinkObservation& observation) {
    event.signedIn = observation.signedIn;
    // Set whenever the observation still held a sign key at the end.
    event.signKeyForgotten = !observation.signKey.isEmpty();
    if (observation.listenerClosing) {
        event.end = LinkEnd::Listener;
    } else if (observation.endedHere) {
        event.end = LinkEnd::WriteFailed;
    } else if (observation.failure) {
        try {
            // Rethrowing sorts the stored exception by type. The first matching handler wins, so
            // the specific ones stay ahead of Error and std::exception.
            std::rethrow_exception(observation.failure);
        } catch (const LineError& error) {
            event.end = LinkEnd::Line;
            event.fault = error.fault();
            event.detail = error.message();
        } catch (const ConnectionEnded&) {
            event.end = LinkEnd::Partner;
        } catch (const HandOffCancelled&) {
            event.end = LinkEnd::Listener;
        } catch (const Error& error) {
            event.end = LinkEnd::Failure;
            event.detail = error.message();
        } catch (const std::exception& error) {
            event.end = LinkEnd::Failure;
            event.detail = QString::fromLocal8Bit(error.what());
        } catch (...) {
            event.end = LinkEnd::Failure;
        }
    } else {
        event.end = LinkEnd::Partner;
    }
    // A fault's text wins over the detail. A LineError with fault TooLong, for example, gives "연결
    // 끊김: 잘못된 줄 때문에 연결을 끊음 (줄이 16384바이트를 넘음)".
    event.summary = QStringLiteral("연결 끊김: %1").arg(EndText(event.end));
    if (event.fault != LineFault::None)
        event.summary += QStringLiteral(" (%1)").arg(FaultText(event.fault));
    else if (!event.detail.isEmpty())
        event.summary += QStringLiteral(" (%1)").arg(event.detail);
}

// Any refusal other than UnknownKey is described as a clock mismatch.
void DescribeRefusal(LinkEvent& event, const LinkObservation& observation) {
    if (observation.refusal == HandshakeRefusal::UnknownKey) {
        event.summary = QStringLiteral("핸드셰이크 거절: 알 수 없는 인증 키");
        return;
    }
    if (observation.clientUtc.isEmpty()) {
        event.summary = QStringLiteral("핸드셰이크 거절: utc가 없어 자정으로 간주한 시각이 맞지 않음");
        return;
    }
    try {
        // msecsTo is positive when the partner's time is later: server 12:00:00.000 and partner
        // 12:00:05.000 give 5000. An unreadable utc text throws Error, caught below.
        const qint64 offset = observation.serverTime.msecsTo(commons::UtcTextToLocal(observation.clientUtc));
        event.clockOffsetMs = offset;
        // The first two strings fill the seconds and the words that follow them in the summary.
        const QStringList clock = ClockOffsetArgs(offset, ClockOffsetForm::note);
        event.summary = QStringLiteral("핸드셰이크 거절: 파트너의 시계가 %1초 %2").arg(clock[0], clock[1]);
    } catch (const Error&) {
        event.summary = QStringLiteral("핸드셰이크 거절: 시각을 읽을 수 없음");
    }
}

} // namespace

// Fields that do not depend on the kind are copied first, so every row keeps its time, connection,
// direction and pass phrase.
LinkEvent DescribeLink(const LinkObservation& observation) {
    LinkEvent event;
    event.utcMs = observation.utcMs;
    event.connection = observation.connection;
    event.direction = observation.direction;
    event.passPhrase = observation.passPhrase;
    event.kind = observation.kind;
    event.lineLength = observation.lineLength;
    event.refusal = observation.refusal;
    // One Masker serves the whole row: copy() in DescribeMessage and the final pass below.
    const Masker masker(observation);
    switch (observation.kind) {
    case LinkEventKind::Message:
        DescribeMessage(event, observation, masker);
        break;
    case LinkEventKind::Connected:
        event.summary = QStringLiteral("연결됨");
        break;
    case LinkEventKind::Disconnected:
        DescribeEnd(event, observation);
        break;
    case LinkEventKind::ListenerClosed:
        event.summary = QStringLiteral("리스너 닫힘");
        break;
    case LinkEventKind::ListenerOpened:
        event.summary = QStringLiteral("리스너 열림 (포트 %1)").arg(observation.port);
        break;
    case LinkEventKind::HandshakeRefused:
        DescribeRefusal(event, observation);
        break;
    }
    // Every text field is masked and escaped here, whatever the kind wrote, so the helpers above
    // need not mask.
    event.code = masker.safe(event.code);
    event.orderNo = masker.safe(event.orderNo);
    event.summary = masker.safe(event.summary);
    event.detail = masker.safe(event.detail);
    return event;
}

// Shows the local time of day to the millisecond, without the date.
QString LinkTimeText(qint64 utcMs) {
    return QDateTime::fromMSecsSinceEpoch(utcMs).toString(u"hh:mm:ss.zzz");
}

QString DirectionText(LinkDirection direction) {
    return Text(Row(DirectionNames, direction));
}

QString DirectionName(LinkDirection direction) {
    return Name(Row(DirectionNames, direction).name);
}

QString PassPhraseText(LinkPassPhrase passPhrase) {
    return Text(Row(PassPhraseNames, passPhrase));
}

QString PassPhraseName(LinkPassPhrase passPhrase) {
    return Name(Row(PassPhraseNames, passPhrase).name);
}

QString KindName(LinkEventKind kind) {
    return Name(KindNames.at(static_cast<std::size_t>(kind)));
}

QString FaultText(LineFault fault) {
    return Text(Row(FaultNames, fault));
}

QString FaultName(LineFault fault) {
    return Name(Row(FaultNames, fault).name);
}

QString EndText(LinkEnd end) {
    return Text(Row(EndNames, end));
}

QString EndName(LinkEnd end) {
    return Name(Row(EndNames, end).name);
}

QString RefusalName(HandshakeRefusal refusal) {
    return Name(RefusalNames.at(static_cast<std::size_t>(refusal)));
}

// Zero or a negative number gives an empty text; 3 gives "#3".
QString ConnectionText(int connection) {
    return connection > 0 ? QStringLiteral("#%1").arg(connection) : QString();
}

} // namespace vantrel
