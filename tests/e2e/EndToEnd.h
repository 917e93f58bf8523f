#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QLocale>
#include <QTimer>

#include <gtest/gtest.h>

#include "peer/PartnerProgram.h"
#include "peer/RelayPeer.h"
#include "tests/support/WindowHarness.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/WizardDriver.h"

namespace vantrel::test {

using namespace std::chrono_literals;

inline constexpr auto Deadline = 15s;
// Entering the reconnection page reopens the listener after 2 to 6 s; the slow partner adds 6 s more.
inline constexpr auto ReconnectDeadline = 25s;

inline double Seconds(const QString& shown) {
    bool ok = false;
    const double value = QLocale().toDouble(shown, &ok);
    EXPECT_TRUE(ok) << shown.toStdString();
    return value;
}

// The window driven through its widgets, with the reference partner program on the other end of the
// link. Two addresses and two menus make every single order the first address with the first menu.
// Public, so that the case tables of the suites built on it can drive it.
class EndToEnd : public ::testing::Test {
public:
    void TearDown() override {
        EXPECT_TRUE(harness.errors.isEmpty()) << harness.errors.join(u'\n').toStdString();
    }

    bool waitPartner(const std::function<bool(const peer::PartnerEvents&)>& condition,
                     std::chrono::milliseconds deadline = Deadline) {
        return driver.waitFor([&] { return condition(partner->events()); }, deadline);
    }

    // Walks on until `page` is shown, the partner program started as `behaviour` says on the way.
    void walkTo(TPageIndex page) {
        const WizardDriver::PartnerSteps steps{
            .pageShown =
                [this](TPageIndex shown) {
                    pageShown(shown);
                    return !HasFatalFailure();
                },
            .ordersPushed =
                [this](TPageIndex shown, const QStringList& orderNos) {
                    ordersPushed(shown, orderNos);
                    return !HasFatalFailure();
                },
        };
        ASSERT_TRUE(driver.walk(steps, Deadline, page))
            << "stopped on page " << static_cast<int>(driver.currentPage());
    }

    void pageShown(TPageIndex page) {
        switch (page) {
        case TPageIndex::piInitService:
            behaviour.authKey = driver.authKey();
            partner = std::make_unique<peer::PartnerProgram>(behaviour);
            partner->start();
            break;
        case TPageIndex::piCheckReconnect:
            checkReconnection();
            break;
        case TPageIndex::piUpdateDeliveryStatus:
            newOrdersBefore = partner->events().newOrders;
            break;
        case TPageIndex::piFinalizeService:
            partner->finalizeService();
            break;
        default:
            break;
        }
    }

    void ordersPushed(TPageIndex page, const QStringList& orderNos) {
        switch (page) {
        case TPageIndex::piCheckCallback:
            operatorWatchesTheCallbacks();
            break;
        case TPageIndex::piUpdateDeliveryStatus:
            ASSERT_TRUE(waitPartner([&](const auto& seen) { return seen.newOrders > newOrdersBefore; }));
            ASSERT_EQ(orderNos, QStringList{partner->events().lastOrderNo});
            partner->reportDeliveryStates(orderNos.constLast());
            break;
        default:
            break;
        }
    }

    // The operator ticks each box after seeing the partner's callback run.
    void operatorWatchesTheCallbacks() {
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.newOrders >= 1; }));
        harness.click("chkCOnNewDeliveryFunc");
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.doneMessages >= 1; }));
        harness.click("chkCOnStatusChangedProc");
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.disconnections >= 1; }));
        harness.click("chkCOnDisconnectedProc");
        EXPECT_FALSE(harness.window().relayServer().isOpen());
    }

    // Waits for the partner's second handshake and the window's verdict on it.
    void awaitReconnection() {
        EXPECT_EQ(driver.reconnectFigure(), QStringLiteral("0.00"));
        EXPECT_FALSE(driver.nextEnabled());
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.handshakes >= 2; }, ReconnectDeadline));
        auto* clock = harness.widget<QTimer>("tmCheckReconnected");
        ASSERT_TRUE(driver.waitFor([&] { return !clock->isActive(); }, Deadline));
    }

    void checkReconnection() {
        awaitReconnection();
        ASSERT_TRUE(driver.waitFor([&] { return driver.nextEnabled(); }, Deadline));
        const double shown = Seconds(driver.reconnectFigure());
        const double measured = std::chrono::duration<double>(*partner->events().lastReconnect).count();
        EXPECT_LT(shown, 5.0);
        // The window counts from the reopening, the partner from its first successful connect to the
        // reply: the window's figure exceeds the partner's only by the partner's wait to poll again,
        // while a partner woken late measures more. Counting from the drop would add 2 s or more.
        EXPECT_LE(shown, measured + 1.0) << "measured " << measured;
    }

    // A plain client signs in and is taken to the callback page, where the test's order reaches it.
    void orderOnCallbackPage(peer::RelayPeer& client, QString& orderNo) {
        ASSERT_TRUE(driver.clickStart());
        client.connect();
        client.sendHandshake(peer::HandshakeRequest{driver.authKey(), std::nullopt});
        ASSERT_TRUE(driver.waitFor([&] { return client.hasReply(); }, Deadline));
        ASSERT_TRUE(driver.passPage({}, Deadline));

        ASSERT_TRUE(driver.clickPageStart());
        ASSERT_TRUE(driver.waitFor([&] { return client.hasPush(); }, Deadline));
        const std::optional<peer::Incoming> order = client.takePush();
        ASSERT_TRUE(order.has_value());
        orderNo = order->dataText(u"orderNo");
    }

    WindowHarness harness{SampleDataJson(2, 2)};
    WizardDriver& driver = harness.driver;
    peer::PartnerBehaviour behaviour;
    std::unique_ptr<peer::PartnerProgram> partner;
    int newOrdersBefore = 0;
};

} // namespace vantrel::test
