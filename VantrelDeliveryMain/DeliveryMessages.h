#pragma once

#include <QString>

#include "VantrelDeliveryMain/SampleData.h"

namespace vantrel {

// The new-delivery message pushed to the client: envelope 200 "OK" with the order's data, in message
// form. `omitRoad` keeps "roadNameAddress" as an empty string.
QString MakeNewDeliveryMessage(const TMenu& menu, const TAddress& address, bool omitRoad);

// The done-delivery message: 200 "OK" with {"code":"CT_DONE_DELIVERY","orderNo":...,"orderStatus":2}.
QString MakeDoneDeliveryMessage(const QString& orderNo);

} // namespace vantrel
