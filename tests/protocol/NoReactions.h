#pragma once

#include "relay/RelayProtocol.h"

namespace vantrel::test {

// For tests of the link itself: every client event is taken and dropped.
class NoReactions final : public relay::RelayReactions {
public:
    void SetConnected(bool) override {}
    void SetConnectedAt(std::uint32_t) override {}
    void SetNewDeliveryStatus(const QString&, bool) override {}
    void SetOrderCompleted(const QString&) override {}
    void SetDeliveryStatus(const commons::JsonValue&) override {}
};

} // namespace vantrel::test
