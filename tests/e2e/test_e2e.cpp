#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "peer/PartnerProgram.h"
#include "peer/RelayPeer.h"
#include "platform/CodePage.h"
#include "tests/scenarios/WindowHarness.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/WizardDriver.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

constexpr auto Deadline = 15s;
// Entering the reconnection page reopens the listener after 2 to 6 s; the slow partner adds 6 s more.
constexpr auto ReconnectDeadline = 25s;

double Seconds(const QString& shown) {
    bool ok = false;
    const double value = QLocale().toDouble(shown, &ok);
    EXPECT_TRUE(ok) << shown.toStdString();
    return value;
}

// Ends the process if a walk hangs, so a lock-up shows as a failure instead of a stuck test run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!m_done && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(50ms);
            if (!m_done) {
                std::fputs("The window's thread locked up.\n", stderr);
                std::_Exit(EXIT_FAILURE);
            }
        }) {}
    ~Watchdog() {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// The window driven through its widgets, with the reference partner program on the other end of the
// link. Two addresses and two menus make every single order the first address with the first menu.
class EndToEnd : public ::testing::Test {
protected:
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

    test::WindowHarness harness{test::SampleDataJson(2, 2)};
    WizardDriver& driver = harness.driver;
    peer::PartnerBehaviour behaviour;
    std::unique_ptr<peer::PartnerProgram> partner;
    int newOrdersBefore = 0;
};

TEST_F(EndToEnd, WellBehavedPartnerPassesEveryPageAndTheResultIsSaved) {
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piIncompletedOrder));
    EXPECT_GE(partner->events().refused, 1);
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piReport));

    const QString reconnectTime = driver.reconnectFigure();
    EXPECT_EQ(driver.reportText(), test::ExpectedReport(reconnectTime));

    QTemporaryDir folder;
    harness.saveTarget = folder.filePath(QStringLiteral("result.dat"));
    harness.click("btnSaveResult");
    QFile saved(harness.saveTarget);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QString text = test::ExpectedResultLine(reconnectTime) + QStringLiteral("\r\n");
    const QByteArray expected = platform::AnsiCodePageIsUtf8()
                                    ? QByteArrayLiteral("\xEF\xBB\xBF") + text.toUtf8()
                                    : platform::ToCodeSet(text, platform::AnsiCodeSet());
    EXPECT_EQ(saved.readAll(), expected);
}

TEST_F(EndToEnd, PartnerThatAcceptsTheDuplicateIsHeldOnTheDuplicatePage) {
    behaviour.refuseDuplicates = false;
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piCheckDuplicatedOrder));

    const peer::PartnerEvents before = partner->events();
    ASSERT_TRUE(driver.clickPageStart());
    // Both copies accepted and completed. The window answers every completion with a done message,
    // besides the one of the callback check, so once they balance every reaction has run.
    ASSERT_TRUE(waitPartner([&](const auto& seen) {
        return seen.accepted == before.accepted + 2 && seen.completions == before.completions + 2 &&
               seen.doneMessages == seen.completions + 1;
    }));
    EXPECT_FALSE(driver.ticked("chkCDOProcessOrder"));
    EXPECT_FALSE(driver.ticked("chkCDODoneOrder")); // the second completion unticked it again
    EXPECT_FALSE(driver.nextEnabled());
}

TEST_F(EndToEnd, PartnerThatReconnectsAfterSixSecondsIsHeldOnTheReconnectPage) {
    behaviour.reconnectDelay = 6s;
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piCheckReconnect));
    ASSERT_NO_FATAL_FAILURE(awaitReconnection());

    EXPECT_FALSE(driver.nextEnabled());
    const double shown = Seconds(driver.reconnectFigure());
    EXPECT_GE(shown, 6.0);
    EXPECT_LT(shown, 6.5);
}

TEST_F(EndToEnd, PartnerThatNeverCompletesLeavesTheDoneBoxUnticked) {
    behaviour.completeOrders = false;
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piCheckNewOrder));

    ASSERT_TRUE(driver.clickPageStart());
    ASSERT_TRUE(driver.waitFor([&] { return driver.ticked("chkNONewOrder"); }, Deadline));
    // Twice as long as a well-behaved partner takes to complete.
    const auto goodCompletion = peer::PartnerBehaviour{}.completionDelay;
    EXPECT_FALSE(driver.waitFor([&] { return driver.ticked("chkNODoneOrder"); }, 2 * goodCompletion));
    EXPECT_FALSE(driver.nextEnabled());
    EXPECT_EQ(partner->events().completions, 0);
}

// Verdicts keep arriving while the callback check drops the connection: the close on the window's
// thread must neither wait for a connection that waits for the window nor lose the window.
TEST_F(EndToEnd, ListenerClosesWhileVerdictsArrive) {
    const Watchdog watchdog(60s);
    peer::RelayPeer client;
    QString orderNo;
    ASSERT_NO_FATAL_FAILURE(orderOnCallbackPage(client, orderNo));
    // Each verdict holds the window in a callback check of 400 ms that handles events meanwhile, so
    // the close falls due while one runs; a dozen keep it busy past the third tick.
    constexpr int Verdicts = 12;
    for (int i = 0; i < Verdicts; ++i)
        client.sendNewDeliveryVerdict(orderNo, true);

    ASSERT_TRUE(WaitFor([&] { return !harness.window().relayServer().isOpen(); }, 30s));
    EXPECT_TRUE(WaitFor([&] { return client.closedByServer(); }, Deadline));
    EXPECT_TRUE(driver.tickOperatorBoxes());
    EXPECT_TRUE(driver.nextEnabled());
}

// The operator closes the window while a callback check runs: the close waits for the check, which
// keeps its verdict's connection waiting, instead of waiting for that connection from inside the check.
TEST_F(EndToEnd, ClosingDuringTheCallbackCheckClosesOnceItReturned) {
    const Watchdog watchdog(60s);
    peer::RelayPeer client;
    QString orderNo;
    ASSERT_NO_FATAL_FAILURE(orderOnCallbackPage(client, orderNo));
    client.sendNewDeliveryVerdict(orderNo, true);
    // Falls due inside the check's first event pump, after its first pause.
    QTimer::singleShot(50ms, &harness.window(), &QWidget::close);

    EXPECT_TRUE(WaitFor([&] { return !harness.window().isVisible(); }, Deadline));
    EXPECT_FALSE(harness.window().relayServer().isOpen());
    EXPECT_TRUE(WaitFor([&] { return client.closedByServer(); }, Deadline));
}

} // namespace
} // namespace vantrel
