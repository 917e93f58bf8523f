// The verdict lines' texts: what was expected and what came, with the partner's own values in place.

#include <QSet>

#include <gtest/gtest.h>

#include "VantrelDeliveryMain/Verdicts.h"

using namespace vantrel;

namespace {

TEST(Verdicts, ValuesFromThePartnerStayAsTheyCame) {
    // An order number is the partner's text: a "%2" in it must not pull in the next value.
    const QString text =
        MismatchText(Mismatch::UnlistedVerdict, {QStringLiteral("B%2X"), QStringLiteral("B1, B2")});
    EXPECT_EQ(text.toStdString(),
              "보내지 않은 주문 B%2X에 대한 응답이 왔습니다. 이 단계에서 기다리는 주문: B1, B2");
    EXPECT_EQ(
        MismatchText(Mismatch::BadDeliveryState, {QStringLiteral("yes"), QStringLiteral("B7")}).toStdString(),
        "알 수 없는 배송 상태 \"yes\"이(가) 왔습니다(주문 B7). DS_RIDER_ASSIGNED, DS_PICKUP_COMPLETED, "
        "DS_DELIVERY_COMPLETED 중 하나여야 합니다.");
    EXPECT_EQ(MismatchText(Mismatch::LateReconnect, {QStringLiteral("6.02")}).toStdString(),
              "재접속에 6.02초가 걸렸습니다. 연결이 끊긴 뒤 5초 안에 다시 접속해야 합니다.");
}

// A clock behind reads as behind, not as a negative figure.
TEST(Verdicts, ClockOffsetSaysAheadOrBehind) {
    EXPECT_EQ(
        MismatchText(Mismatch::HandshakeClock, ClockOffsetArgs(-10400)).toStdString(),
        "접속이 거부되었습니다: 파트너 컴퓨터의 시각이 이 컴퓨터보다 10.4초 늦습니다. 5초 이내여야 합니다.");
    EXPECT_EQ(ClockOffsetArgs(9650), (QStringList{QStringLiteral("9.7"), QStringLiteral("빠릅니다")}));
}

TEST(Verdicts, EveryMismatchHasItsOwnNameAndNoUnfilledSlot) {
    const QStringList many{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    QSet<QString> names;
    for (int i = 0; i <= static_cast<int>(Mismatch::StrayConnection); ++i) {
        const auto mismatch = static_cast<Mismatch>(i);
        names.insert(MismatchName(mismatch));
        EXPECT_FALSE(MismatchText(mismatch, many).contains(u'%')) << MismatchName(mismatch).toStdString();
    }
    EXPECT_EQ(names.size(), static_cast<int>(Mismatch::StrayConnection) + 1);
}

TEST(Verdicts, OrderListNamesEachOrNone) {
    EXPECT_EQ(OrderListText({}).toStdString(), "(없음)");
    EXPECT_EQ(OrderListText({QStringLiteral("B1"), QStringLiteral("B2")}).toStdString(), "B1, B2");
}

} // namespace
