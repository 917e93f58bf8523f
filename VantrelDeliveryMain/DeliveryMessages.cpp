/*
 * Builds the two JSON texts pushed to the partner's client: a new order from one sample menu and
 * address, and the completion of an order by its number. Both wrap their data in a 200 "OK"
 * envelope; the new order is written in message form so its non-ASCII text is escaped.
 */
#include "VantrelDeliveryMain/DeliveryMessages.h"

#include <memory>
#include <utility>

#include "Commons/Helpers.h"
#include "Commons/Json.h"
#include "relay/RelayProtocol.h"

namespace vantrel {

namespace {

// The same for every test order; the partner program shows them as they are.
const QString DeliveryPhoneNo = QStringLiteral("05068279997");
// Sent unchanged in every new-delivery message.
const QString DeliveryMemo = QStringLiteral("Memo는 언제나 테스트 문구가 출력됩니다.");

// "orderStatus" of a completed order.
constexpr qint64 OrderStatusDone = 2;

// Strings are added as they are; quantity, amount and payment type go in as JSON numbers.
// "roadNameAddress" is always present, as an empty string when `omitRoad` is set.
std::unique_ptr<commons::JsonValue> NewDeliveryData(const TMenu& menu, const TAddress& address,
                                                    bool omitRoad) {
    auto data = commons::JsonValue::MakeObject();
    data->addPair(QStringLiteral("code"), relay::CodeTypeToText(relay::TCodeType::CT_NEW_DELIVERY));
    data->addPair(QStringLiteral("orderNo"), address.OrderNo);
    // The key stays even when omitted, so the client sees an empty road address rather than a
    // missing field.
    data->addPair(QStringLiteral("roadNameAddress"), omitRoad ? QString() : address.AddressRoad);
    data->addPair(QStringLiteral("address"), address.AddressJibun);
    data->addPair(QStringLiteral("addressDetail"), address.AddressDetail);
    data->addPair(QStringLiteral("phoneNo"), DeliveryPhoneNo);
    data->addPair(QStringLiteral("latitude"), address.Latitude);
    data->addPair(QStringLiteral("longitude"), address.Longitude);
    data->addPair(QStringLiteral("title"), menu.Title);
    data->addPair(QStringLiteral("quantity"), commons::JsonValue::MakeNumber(menu.Quantity));
    data->addPair(QStringLiteral("amount"), commons::JsonValue::MakeNumber(menu.Amount));
    data->addPair(QStringLiteral("paymentType"), commons::JsonValue::MakeNumber(menu.PaymentType));
    data->addPair(QStringLiteral("memo"), DeliveryMemo);
    return data;
}

} // namespace

QString MakeNewDeliveryMessage(const TMenu& menu, const TAddress& address, bool omitRoad) {
    auto envelope = commons::JsonValue::MakeObject();
    // The response code here is the string "200", not a number.
    envelope->addPair(QStringLiteral("rspCode"), QStringLiteral("200"));
    envelope->addPair(QStringLiteral("rspMsg"), QStringLiteral("OK"));
    envelope->addPair(QStringLiteral("data"), NewDeliveryData(menu, address, omitRoad));
    // Message form, so the memo's Hangul travels as \u escapes on the ASCII-only link.
    return commons::WriteMessageForm(*envelope);
}

QString MakeDoneDeliveryMessage(const QString& orderNo) {
    auto data = commons::JsonValue::MakeObject();
    data->addPair(QStringLiteral("code"), relay::CodeTypeToText(relay::TCodeType::CT_DONE_DELIVERY));
    data->addPair(QStringLiteral("orderNo"), orderNo);
    data->addPair(QStringLiteral("orderStatus"), commons::JsonValue::MakeNumber(OrderStatusDone));
    // The completed order carries only its number and status 2; the envelope comes from the shared
    // response builder.
    return commons::MakeResponseJson(200, QStringLiteral("OK"), std::move(data));
}

} // namespace vantrel
