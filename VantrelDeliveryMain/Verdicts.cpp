/*
 * Holds the operator-facing texts for every Mismatch in one table that is indexed by the enum's
 * integer value, so the enum order and the table order must match. MismatchName and MismatchText
 * both look up a row through EntryOf. MismatchText fills the row's %n slots from the caller's
 * arguments in a single left-to-right pass. ClockOffsetArgs and OrderListText build the arguments
 * that the HandshakeClock and unlisted-order texts expect.
 */
#include "VantrelDeliveryMain/Verdicts.h"

#include <array>
#include <cstdlib>

namespace vantrel {

namespace {

// One row per Mismatch. The mismatch field is not used for lookup; EntryOf uses it only to check
// that the row sits where its enum value points.
struct MismatchEntry {
    Mismatch mismatch;
    const char16_t* name;
    const char16_t* text;
};

// In the order of Mismatch.
constexpr std::array<MismatchEntry, 13> Mismatches{{
    {Mismatch::DuplicateAccepted, u"duplicateAccepted",
     u"중복 주문 %1을(를) 다시 수락(true)했습니다. 이미 받은 주문이므로 거부(false)로 응답해야 합니다."},
    {Mismatch::UnlistedVerdict, u"unlistedVerdict",
     u"보내지 않은 주문 %1에 대한 응답이 왔습니다. 이 단계에서 기다리는 주문: %2"},
    {Mismatch::UnlistedCompletion, u"unlistedCompletion",
     u"보내지 않은 주문 %1의 완료처리가 왔습니다. 이 단계에서 기다리는 주문: %2"},
    {Mismatch::LateReconnect, u"lateReconnect",
     u"재접속에 %1초가 걸렸습니다. 연결이 끊긴 뒤 5초 안에 다시 접속해야 합니다."},
    {Mismatch::BadDeliveryState, u"badDeliveryState",
     u"알 수 없는 배송 상태 \"%1\"이(가) 왔습니다(주문 %2). DS_RIDER_ASSIGNED, DS_PICKUP_COMPLETED, "
     u"DS_DELIVERY_COMPLETED 중 하나여야 합니다."},
    {Mismatch::HandshakeClock, u"handshakeClock",
     u"접속이 거부되었습니다: 파트너 컴퓨터의 시각이 이 컴퓨터보다 %1초 %2. 5초 이내여야 합니다."},
    {Mismatch::HandshakeKey, u"handshakeKey",
     u"접속이 거부되었습니다: 인증 키가 상단의 인증 키와 일치하지 않습니다."},
    {Mismatch::HandshakeStamp, u"handshakeStamp",
     u"접속이 거부되었습니다: 핸드셰이크에 utc 시각이 없습니다. 파트너 컴퓨터의 현재 시각을 UTC로 보내야 "
     u"합니다."},
    {Mismatch::NoPartner, u"noPartner",
     u"접속한 파트너가 없어 주문을 보내지 못했습니다. 파트너 프로그램을 접속시킨 뒤 「Test 시작」을 다시 "
     u"누르세요."},
    {Mismatch::LineEnded, u"lineEnded", u"파트너가 보낸 메시지 때문에 연결을 끊었습니다: %1"},
    {Mismatch::ReopenFailed, u"reopenFailed",
     u"리스너를 포트 %1에서 다시 열지 못해 파트너가 재접속할 수 없습니다: %2 다른 프로그램이 이 포트를 "
     u"쓰고 있는지 확인하세요. 1초마다 다시 시도합니다."},
    {Mismatch::PartnerLeft, u"partnerLeft",
     u"파트너가 연결을 끊었습니다. 이 단계에서는 연결을 유지해야 합니다."},
    {Mismatch::StrayConnection, u"strayConnection",
     u"인증하지 않은 다른 연결(%1)이 끊어져 서명 키가 지워졌습니다. 파트너의 잘못은 아니지만, 파트너가 다시 "
     u"인증해야 테스트를 계속할 수 있습니다."},
}};

// at() throws std::out_of_range for an index past the 13 rows. The assertion, which is active in
// debug builds only, catches a row whose position no longer matches the enum value.
const MismatchEntry& EntryOf(Mismatch mismatch) {
    const MismatchEntry& entry = Mismatches.at(static_cast<std::size_t>(mismatch));
    Q_ASSERT(entry.mismatch == mismatch);
    return entry;
}

} // namespace

const QString BeforeStartVerdict = QStringLiteral("「Test 시작」을 눌러 이 단계의 테스트를 시작하세요.");
const QString PassedVerdict = QStringLiteral("통과 조건을 만족했습니다. 「다음으로」를 눌러 진행하세요.");
const QString LeftPassedVerdict = QStringLiteral("통과했습니다.");

// The table's strings are null-terminated, so fromUtf16 reads up to the terminator.
QString MismatchName(Mismatch mismatch) {
    return QString::fromUtf16(EntryOf(mismatch).name);
}

// In one pass, so that an argument that itself holds "%2" (the partner chose it) stays as it came.
QString MismatchText(Mismatch mismatch, const QStringList& args) {
    const QString pattern = QString::fromUtf16(EntryOf(mismatch).text);
    QString text;
    // Only single-digit slots %1 to %9 are recognised, because just the one character after '%' is
    // read.
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        // At the last character there is no following digit, so -1 is used and a trailing '%' is
        // copied as it is.
        const qsizetype slot = i + 1 < pattern.size() ? pattern.at(i + 1).digitValue() : -1;
        // A '%' followed by 0, a non-digit, or a digit above args.size() is copied literally. For
        // example, with no args, "%1" stays "%1".
        if (pattern.at(i) == u'%' && slot >= 1 && slot <= args.size()) {
            text += args.at(slot - 1);
            // Skips the digit just consumed. The inserted argument is never rescanned, so text
            // inside it is not treated as a slot.
            ++i;
        } else {
            text += pattern.at(i);
        }
    }
    return text;
}

// Zero counts as ahead, because only a negative offset counts as behind. For example, -7400 ms
// gives {"7.4", "늦습니다"}, and 1200 ms in note form gives {"1.2", "빠름"}.
QStringList ClockOffsetArgs(qint64 offsetMs, ClockOffsetForm form) {
    const bool behind = offsetMs < 0;
    const bool sentence = form == ClockOffsetForm::sentence;
    return {QString::number(static_cast<double>(std::abs(offsetMs)) / 1000.0, 'f', 1),
            behind ? (sentence ? QStringLiteral("늦습니다") : QStringLiteral("늦음"))
                   : (sentence ? QStringLiteral("빠릅니다") : QStringLiteral("빠름"))};
}

// An empty list gives the placeholder instead of an empty string, so the %2 slot in the
// unlisted-order texts is never left blank.
QString OrderListText(const QStringList& orders) {
    return orders.isEmpty() ? QStringLiteral("(없음)") : orders.join(QStringLiteral(", "));
}

} // namespace vantrel
