#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "peer/PartnerProgram.h"
#include "peer/RelayPeer.h"
#include "platform/CodePage.h"
#include "tests/scenarios/WindowHarness.h"
#include "tests/support/TestSupport.h"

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

    void startPartner(peer::PartnerBehaviour behaviour) {
        behaviour.authKey = harness.authKey();
        partner = std::make_unique<peer::PartnerProgram>(std::move(behaviour));
        partner->start();
    }

    bool waitPartner(const std::function<bool(const peer::PartnerEvents&)>& condition,
                     std::chrono::milliseconds deadline = Deadline) {
        return WaitFor([&] { return condition(partner->events()); }, deadline);
    }

    bool waitTicked(std::initializer_list<const char*> boxes) {
        return WaitFor(
            [&] {
                return std::all_of(boxes.begin(), boxes.end(),
                                   [&](const char* box) { return harness.ticked(box); });
            },
            Deadline);
    }

    void next() {
        ASSERT_TRUE(WaitFor([&] { return harness.nextEnabled(); }, Deadline));
        harness.click("btnNext");
    }

    void passInitService(peer::PartnerBehaviour behaviour) {
        harness.click("btnStart");
        startPartner(std::move(behaviour));
        ASSERT_TRUE(waitTicked({"chkISConnected"}));
        next();
    }

    // The operator ticks each box after seeing the partner's callback run.
    void passCallbackCheck() {
        harness.click("btnCTest");
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.newOrders >= 1; }));
        harness.click("chkCOnNewDeliveryFunc");
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.doneMessages >= 1; }));
        harness.click("chkCOnStatusChangedProc");
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.disconnections >= 1; }));
        harness.click("chkCOnDisconnectedProc");
        EXPECT_FALSE(harness.window().relayServer().isOpen());
        next();
    }

    // Waits for the partner's second handshake and the window's verdict on it.
    void awaitReconnection() {
        EXPECT_EQ(harness.countDown(), QStringLiteral("0.00"));
        EXPECT_FALSE(harness.nextEnabled());
        ASSERT_TRUE(waitPartner([](const auto& seen) { return seen.handshakes >= 2; }, ReconnectDeadline));
        auto* clock = harness.widget<QTimer>("tmCheckReconnected");
        ASSERT_TRUE(WaitFor([&] { return !clock->isActive(); }, Deadline));
    }

    void passReconnect() {
        awaitReconnection();
        ASSERT_TRUE(WaitFor([&] { return harness.nextEnabled(); }, Deadline));
        const double shown = Seconds(harness.countDown());
        const double measured = std::chrono::duration<double>(*partner->events().lastReconnect).count();
        EXPECT_LT(shown, 5.0);
        // The window counts from the reopening, the partner from its first successful connect to the
        // reply: the window's figure exceeds the partner's only by the partner's wait to poll again,
        // while a partner woken late measures more. Counting from the drop would add 2 s or more.
        EXPECT_LE(shown, measured + 1.0) << "measured " << measured;
        next();
    }

    void passOrderPage(const char* startButton, std::initializer_list<const char*> boxes) {
        harness.click(startButton);
        ASSERT_TRUE(waitTicked(boxes));
        next();
    }

    void passDeliveryStatus() {
        const int before = partner->events().newOrders;
        harness.click("sBitBtn4");
        ASSERT_TRUE(waitPartner([&](const auto& seen) { return seen.newOrders > before; }));
        partner->reportDeliveryStates(partner->events().lastOrderNo);
        ASSERT_TRUE(waitTicked({"chkRiderAssigned", "chkPickupCompleted", "chkDeliveryCompleted"}));
        next();
    }

    void passFinalizeService() {
        partner->finalizeService();
        ASSERT_TRUE(waitTicked({"chkFSDone"}));
        next();
    }

    // A plain client signs in and is taken to the callback page, where the test's order reaches it.
    void orderOnCallbackPage(peer::RelayPeer& client, QString& orderNo) {
        harness.click("btnStart");
        client.connect();
        client.sendHandshake(peer::HandshakeRequest{harness.authKey(), std::nullopt});
        ASSERT_TRUE(WaitFor([&] { return client.hasReply(); }, Deadline));
        ASSERT_TRUE(waitTicked({"chkISConnected"}));
        next();

        harness.click("btnCTest");
        ASSERT_TRUE(WaitFor([&] { return client.hasPush(); }, Deadline));
        const std::optional<peer::Incoming> order = client.takePush();
        ASSERT_TRUE(order.has_value());
        orderNo = order->dataText(u"orderNo");
    }

    test::WindowHarness harness{test::SampleDataJson(2, 2)};
    std::unique_ptr<peer::PartnerProgram> partner;
};

TEST_F(EndToEnd, WellBehavedPartnerPassesEveryPageAndTheResultIsSaved) {
    ASSERT_NO_FATAL_FAILURE(passInitService({}));
    ASSERT_NO_FATAL_FAILURE(passCallbackCheck());
    ASSERT_NO_FATAL_FAILURE(passReconnect());
    ASSERT_NO_FATAL_FAILURE(passOrderPage("sBitBtn1", {"chkNONewOrder", "chkNODoneOrder"}));
    ASSERT_NO_FATAL_FAILURE(passOrderPage("sBitBtn2", {"chkCDOProcessOrder", "chkCDODoneOrder"}));
    EXPECT_GE(partner->events().refused, 1);
    ASSERT_NO_FATAL_FAILURE(passOrderPage("sBitBtn3", {"chkIOProcessOrder", "chkIODoneOrder"}));
    ASSERT_NO_FATAL_FAILURE(passOrderPage("btnCDTStartTest", {"chkCDTProcessOrder", "chkCDTDoneOrder"}));
    ASSERT_NO_FATAL_FAILURE(passDeliveryStatus());
    ASSERT_NO_FATAL_FAILURE(passFinalizeService());

    ASSERT_EQ(harness.window().currentPage(), TPageIndex::piReport);
    const QString reconnectTime = harness.countDown();
    EXPECT_EQ(harness.widget<QLabel>("lbFinalResult")->text(), test::ExpectedReport(reconnectTime));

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
    peer::PartnerBehaviour faulty;
    faulty.refuseDuplicates = false;
    ASSERT_NO_FATAL_FAILURE(passInitService(faulty));
    ASSERT_NO_FATAL_FAILURE(passCallbackCheck());
    ASSERT_NO_FATAL_FAILURE(passReconnect());
    ASSERT_NO_FATAL_FAILURE(passOrderPage("sBitBtn1", {"chkNONewOrder", "chkNODoneOrder"}));

    const peer::PartnerEvents before = partner->events();
    harness.click("sBitBtn2");
    // Both copies accepted and completed. The window answers every completion with a done message,
    // besides the one of the callback check, so once they balance every reaction has run.
    ASSERT_TRUE(waitPartner([&](const auto& seen) {
        return seen.accepted == before.accepted + 2 && seen.completions == before.completions + 2 &&
               seen.doneMessages == seen.completions + 1;
    }));
    EXPECT_FALSE(harness.ticked("chkCDOProcessOrder"));
    EXPECT_FALSE(harness.ticked("chkCDODoneOrder")); // the second completion unticked it again
    EXPECT_FALSE(harness.nextEnabled());
}

TEST_F(EndToEnd, PartnerThatReconnectsAfterSixSecondsIsHeldOnTheReconnectPage) {
    peer::PartnerBehaviour slow;
    slow.reconnectDelay = 6s;
    ASSERT_NO_FATAL_FAILURE(passInitService(slow));
    ASSERT_NO_FATAL_FAILURE(passCallbackCheck());
    ASSERT_NO_FATAL_FAILURE(awaitReconnection());

    EXPECT_FALSE(harness.nextEnabled());
    const double shown = Seconds(harness.countDown());
    EXPECT_GE(shown, 6.0);
    EXPECT_LT(shown, 6.5);
}

TEST_F(EndToEnd, PartnerThatNeverCompletesLeavesTheDoneBoxUnticked) {
    peer::PartnerBehaviour faulty;
    faulty.completeOrders = false;
    ASSERT_NO_FATAL_FAILURE(passInitService(faulty));
    ASSERT_NO_FATAL_FAILURE(passCallbackCheck());
    ASSERT_NO_FATAL_FAILURE(passReconnect());

    harness.click("sBitBtn1");
    ASSERT_TRUE(waitTicked({"chkNONewOrder"}));
    // Twice as long as a well-behaved partner takes to complete.
    const auto goodCompletion = peer::PartnerBehaviour{}.completionDelay;
    EXPECT_FALSE(WaitFor([&] { return harness.ticked("chkNODoneOrder"); }, 2 * goodCompletion));
    EXPECT_FALSE(harness.nextEnabled());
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
    for (const char* box : {"chkCOnNewDeliveryFunc", "chkCOnStatusChangedProc", "chkCOnDisconnectedProc"})
        harness.click(box);
    EXPECT_TRUE(harness.nextEnabled());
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
