/*
 * Checks the delivery message builders against hand-written JSON: a new-delivery message built
 * from one sample menu and address, with and without its road-name address, and a done-delivery
 * message, escaping included.
 */
#include <QString>

#include <gtest/gtest.h>

#include "VantrelDeliveryMain/DeliveryMessages.h"

namespace vantrel {
namespace {

TAddress SampleAddress() {
    TAddress address;
    address.OrderNo = QStringLiteral("20240115-0001");
    address.Latitude = QStringLiteral("37.5665");
    address.Longitude = QStringLiteral("126.9780");
    address.AddressJibun = QStringLiteral("서울 중구 태평로1가 31");
    address.AddressRoad = QStringLiteral("서울 중구 세종대로 110");
    address.AddressDetail = QStringLiteral("3층 / 301호");
    return address;
}

// Quantity, amount and payment type are numbers, so they appear unquoted in the expected tail.
TMenu SampleMenu() {
    TMenu menu;
    menu.Title = QStringLiteral("짜장면");
    menu.Quantity = 2;
    menu.Amount = 14000;
    menu.PaymentType = 1;
    return menu;
}

// The expected texts are written out by hand, escapes included, so a fault in the JSON writer that the
// message builder relies on shows here too.
const char* const ExpectedHead = R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_NEW_DELIVERY",)"
                                 R"("orderNo":"20240115-0001","roadNameAddress":")";
const char* const ExpectedRoad = R"(\uC11C\uC6B8 \uC911\uAD6C \uC138\uC885\uB300\uB85C 110)";
const char* const ExpectedTail =
    R"(","address":"\uC11C\uC6B8 \uC911\uAD6C \uD0DC\uD3C9\uB85C1\uAC00 31","addressDetail":"3\uCE35 \/ 301\uD638",)"
    R"("phoneNo":"05068279997","latitude":"37.5665","longitude":"126.9780","title":"\uC9DC\uC7A5\uBA74",)"
    R"("quantity":2,"amount":14000,"paymentType":1,)"
    R"("memo":"Memo\uB294 \uC5B8\uC81C\uB098 \uD14C\uC2A4\uD2B8 \uBB38\uAD6C\uAC00 \uCD9C\uB825\uB429\uB2C8\uB2E4."}})";

TEST(DeliveryMessages, NewDeliveryHoldsEveryPairInOrderAsAscii) {
    struct Case {
        const char* name;
        bool omitRoad;
        const char* road;
    };
    // With omitRoad the roadNameAddress value is empty but the key stays: the head ends in its
    // opening quote and the tail begins with the closing one.
    const Case cases[] = {{"with road", false, ExpectedRoad}, {"road omitted", true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString message = MakeNewDeliveryMessage(SampleMenu(), SampleAddress(), c.omitRoad);
        EXPECT_EQ(message, QLatin1StringView(ExpectedHead) + QLatin1StringView(c.road) +
                               QLatin1StringView(ExpectedTail));
        for (const QChar ch : message)
            ASSERT_LT(ch.unicode(), 0x80) << "not ASCII";
    }
}

// The slash in "A/7" must come out escaped as \/, and orderStatus is written as the number 2.
TEST(DeliveryMessages, DoneDeliveryText) {
    EXPECT_EQ(
        MakeDoneDeliveryMessage(QStringLiteral("A/7")),
        QStringLiteral(R"({"rspCode":"200","rspMsg":"OK","data":{"code":"CT_DONE_DELIVERY","orderNo":"A\/7",)"
                       R"("orderStatus":2}})"));
}

} // namespace
} // namespace vantrel
