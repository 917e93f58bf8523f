#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <linux/capability.h>
#include <locale.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "Commons/Json.h"
#include "peer/RelayPeer.h"
#include "platform/CodePage.h"
#include "VantrelDeliveryMain/LinkEvent.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WindowHarness.h"
#include "VantrelDeliveryMain/Verdicts.h"
#include "VantrelDeliveryMain/WizardDriver.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::SampleMenuTitle;
using test::SampleOrderNo;
using test::WaitFor;

constexpr auto Deadline = 10s;
const QString OutOfRange = QStringLiteral("List index out of bounds (0)");

std::unique_ptr<commons::JsonValue> RiderStatus(const QString& orderNo, const QString& state) {
    return commons::ParseJson(QStringLiteral(R"({"requestCode":"RC_RIDER_STATUS","orderNo":"%1",)"
                                             R"("deliveryStatus":"%2","riderKey":"R","riderName":"N"})")
                                  .arg(orderNo, state));
}

#ifndef _WIN32
// Folder permissions apply to this thread while it lives. Root passes them by CAP_DAC_OVERRIDE (and
// CAP_DAC_READ_SEARCH); capabilities belong to each thread, so dropping them from this thread's
// effective set leaves the connection threads and the rest of the test alone, and they come back after.
class FolderPermissionsHold {
public:
    FolderPermissionsHold() {
        if (geteuid() != 0)
            return;
        if (syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        m_dropped = syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~FolderPermissionsHold() {
        if (m_dropped)
            syscall(SYS_capset, &m_header, m_saved);
    }
    FolderPermissionsHold(const FolderPermissionsHold&) = delete;
    FolderPermissionsHold& operator=(const FolderPermissionsHold&) = delete;

    bool active() const { return geteuid() != 0 || m_dropped; }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
};
#endif

// The window over the given sample data, a signed-in client that receives its pushes, and the
// tick counter under the test's control. Client events are delivered as the connection threads
// deliver them: by calling the reactions on the window's thread.
class Scenario {
public:
    Scenario(int addresses, int menus)
        : harness(test::SampleDataJson(addresses, menus)) {
        // Handshakes read the counter on their connection's thread; the counter then moves on by
        // `movesAfterHandshake`, as it would while the reaction waits for the window's thread.
        window().setTickSource([this, windowThread = std::this_thread::get_id()] {
            return std::this_thread::get_id() == windowThread ? now.load()
                                                              : now.fetch_add(movesAfterHandshake);
        });
        client.connect();
        client.sendHandshake(peer::HandshakeRequest{driver.authKey(), std::nullopt});
        EXPECT_EQ(awaitReply().value_or(peer::Incoming{}).rspCode(), QStringLiteral("200"));
    }

    // Handles the window's events meanwhile: the connection waits for the window to run its reactions.
    std::optional<peer::Incoming> awaitReply() {
        EXPECT_TRUE(WaitFor([this] { return client.hasReply(); }, Deadline));
        return client.takeReply();
    }

    TfrmVantrelDeliveryMain& window() { return harness.window(); }

    // The pushes that reached the client so far; a ping answered after them shows nothing is pending.
    std::vector<peer::Incoming> drainPushes() {
        client.sendPing();
        EXPECT_TRUE(awaitReply().has_value());
        std::vector<peer::Incoming> pushes;
        while (auto push = client.takePush())
            pushes.push_back(std::move(*push));
        return pushes;
    }

    void pressStart(const char* button) { harness.widget<QAbstractButton>(button)->click(); }

    // Passes each page on the way as a well-behaved client would, and shows `target`. The `skipped`
    // page is left through a Next enabled by hand, as if something other than its rule had enabled it.
    void walkTo(TPageIndex target, std::optional<TPageIndex> skipped = std::nullopt) {
        harness.click("btnStart");
        while (window().currentPage() < target) {
            if (window().currentPage() == skipped)
                harness.widget<QPushButton>("btnNext")->setEnabled(true);
            else
                pass(window().currentPage());
            ASSERT_TRUE(driver.nextEnabled()) << static_cast<int>(window().currentPage());
            harness.click("btnNext");
        }
        drainPushes();
    }

    void verdictAndCompletion(bool status) {
        const QString orderNo = harness.orders().constLast();
        window().SetNewDeliveryStatus(orderNo, status);
        window().SetOrderCompleted(orderNo);
    }

    void pass(TPageIndex page) {
        switch (page) {
        case TPageIndex::piInitService:
            window().SetConnected(true);
            break;
        case TPageIndex::piCheckCallback:
            EXPECT_TRUE(driver.tickOperatorBoxes());
            break;
        case TPageIndex::piCheckReconnect:
            window().SetConnected(true); // the listener reopens 2 s after entry at the earliest
            break;
        case TPageIndex::piCheckNewOrder:
            harness.click("sBitBtn1");
            verdictAndCompletion(true);
            break;
        case TPageIndex::piCheckDuplicatedOrder:
            harness.click("sBitBtn2");
            verdictAndCompletion(false);
            break;
        case TPageIndex::piIncompletedOrder:
            harness.click("sBitBtn3");
            verdictAndCompletion(true);
            break;
        case TPageIndex::piCheckDoubleTabbed: {
            harness.click("btnCDTStartTest");
            const QStringList orders = harness.orders();
            for (const QString& orderNo : orders)
                window().SetNewDeliveryStatus(orderNo, true);
            for (const QString& orderNo : orders)
                window().SetOrderCompleted(orderNo);
            break;
        }
        case TPageIndex::piUpdateDeliveryStatus:
            for (const char* state : {"DS_RIDER_ASSIGNED", "DS_PICKUP_COMPLETED", "DS_DELIVERY_COMPLETED"})
                window().SetDeliveryStatus(*RiderStatus(SampleOrderNo(0), QString::fromLatin1(state)));
            break;
        case TPageIndex::piFinalizeService:
            window().SetConnected(false);
            break;
        default:
            break;
        }
    }

    std::atomic<std::uint32_t> now = 0;
    std::atomic<std::uint32_t> movesAfterHandshake = 0;
    test::WindowHarness harness;
    WizardDriver& driver = harness.driver;
    peer::RelayPeer client;
};

// --- The order draw and the start buttons ---------------------------------------------------------

struct DrawCase {
    int addresses;
    int menus;
    std::set<QString> singleOrders;              // order numbers a single order may carry
    std::set<QString> titles;                    // menu titles any order may carry
    std::set<std::pair<QString, QString>> pairs; // the consecutive-orders test's two numbers
};

class OrderDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(OrderDraw, NeverTakesTheLastEntryAndTheConsecutiveOrdersAreNeighbours) {
    const DrawCase& c = GetParam();
    Scenario scenario(c.addresses, c.menus);
    constexpr int Presses = 20;
    for (int i = 0; i < Presses; ++i)
        scenario.pressStart("sBitBtn1");
    for (const QString& orderNo : scenario.harness.orders())
        EXPECT_TRUE(c.singleOrders.contains(orderNo)) << orderNo.toStdString();

    for (int i = 0; i < Presses; ++i) {
        scenario.pressStart("btnCDTStartTest");
        const QStringList orders = scenario.harness.orders();
        EXPECT_TRUE(c.pairs.contains({orders.at(orders.size() - 2), orders.constLast()}));
    }
    const auto pushes = scenario.drainPushes();
    ASSERT_EQ(pushes.size(), 3u * Presses);
    QStringList pushedOrderNos;
    for (const auto& push : pushes) {
        EXPECT_EQ(push.code(), QStringLiteral("CT_NEW_DELIVERY"));
        EXPECT_TRUE(c.titles.contains(push.dataText(u"title"))) << push.dataText(u"title").toStdString();
        pushedOrderNos << push.dataText(u"orderNo");
    }
    // What the window's driver reports as pushed is what went out, in order.
    EXPECT_EQ(scenario.driver.pushedOrders(), pushedOrderNos);
    EXPECT_TRUE(scenario.harness.errors.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    SampleSizes, OrderDraw,
    ::testing::Values(
        DrawCase{1, 1, {SampleOrderNo(0)}, {SampleMenuTitle(0)}, {{SampleOrderNo(0), SampleOrderNo(0)}}},
        DrawCase{2, 2, {SampleOrderNo(0)}, {SampleMenuTitle(0)}, {{SampleOrderNo(0), SampleOrderNo(1)}}},
        DrawCase{3,
                 3,
                 {SampleOrderNo(0), SampleOrderNo(1)},
                 {SampleMenuTitle(0), SampleMenuTitle(1)},
                 {{SampleOrderNo(0), SampleOrderNo(1)}, {SampleOrderNo(1), SampleOrderNo(2)}}}),
    [](const ::testing::TestParamInfo<DrawCase>& info) {
        return std::to_string(info.param.addresses) + "Addresses" + std::to_string(info.param.menus) +
               "Menus";
    });

struct StartButtonCase {
    const char* button;
    qsizetype pushes;
    qsizetype listed;
    bool roadOmitted;
};

TEST(StartButtons, EachPushesAndRecordsItsOrders) {
    const StartButtonCase cases[] = {
        {"btnCTest", 1, 0, false}, {"sBitBtn1", 1, 1, false},        {"sBitBtn2", 2, 1, false},
        {"sBitBtn3", 1, 1, true},  {"btnCDTStartTest", 2, 2, false}, {"sBitBtn4", 1, 0, false},
    };
    Scenario scenario(1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        const qsizetype listedBefore = scenario.harness.orders().size();
        const qsizetype pushedBefore = scenario.driver.pushedOrders().size();
        scenario.pressStart(c.button);
        const auto pushes = scenario.drainPushes();
        ASSERT_EQ(static_cast<qsizetype>(pushes.size()), c.pushes);
        EXPECT_EQ(scenario.harness.orders().size() - listedBefore, c.listed);
        EXPECT_EQ(scenario.driver.pushedOrders().mid(pushedBefore), QStringList(c.pushes, SampleOrderNo(0)));
        for (const auto& push : pushes) {
            EXPECT_EQ(push.dataText(u"orderNo"), SampleOrderNo(0));
            EXPECT_EQ(push.dataText(u"roadNameAddress").isEmpty(), c.roadOmitted);
            // Copies carry the same message; each line is sealed afresh.
            EXPECT_EQ(push.text, pushes.front().text);
        }
        if (pushes.size() == 2) {
            EXPECT_NE(pushes.front().line, pushes.back().line);
        }
    }
    EXPECT_TRUE(scenario.harness.errors.isEmpty());
}

TEST(StartButtons, EmptySampleListsReportTheOutOfRangeErrorAndPushNothing) {
    const std::pair<int, int> samples[] = {{0, 2}, {2, 0}};
    for (const auto& [addresses, menus] : samples) {
        SCOPED_TRACE(addresses);
        Scenario scenario(addresses, menus);
        for (const char* button :
             {"btnCTest", "sBitBtn1", "sBitBtn2", "sBitBtn3", "btnCDTStartTest", "sBitBtn4"}) {
            SCOPED_TRACE(button);
            scenario.harness.errors.clear();
            scenario.pressStart(button);
            EXPECT_EQ(scenario.harness.errors, QStringList{OutOfRange});
            EXPECT_TRUE(scenario.harness.orders().isEmpty());
            EXPECT_TRUE(scenario.driver.pushedOrders().isEmpty());
            EXPECT_TRUE(scenario.drainPushes().empty());
        }
    }
}

// --- Reactions to client events -------------------------------------------------------------------

TEST(Reactions, InitServiceFollowsTheConnection) {
    Scenario scenario(2, 2);
    scenario.walkTo(TPageIndex::piInitService);
    scenario.window().SetConnected(true);
    EXPECT_TRUE(scenario.driver.ticked("chkISConnected"));
    EXPECT_TRUE(scenario.driver.nextEnabled());
    scenario.window().SetConnected(false);
    EXPECT_FALSE(scenario.driver.ticked("chkISConnected"));
    EXPECT_FALSE(scenario.driver.nextEnabled());
}

// Two presses list the number twice; one completion (in other letters' case) removes one entry, and
// the other keeps the consecutive-orders page from finishing until it is completed too.
TEST(Reactions, OrdersStayListedUntilEachIsCompleted) {
    Scenario scenario(2, 2);
    auto& window = scenario.window();
    scenario.walkTo(TPageIndex::piCheckNewOrder);
    const QString first = SampleOrderNo(0);
    scenario.harness.click("sBitBtn1");
    scenario.harness.click("sBitBtn1");
    EXPECT_EQ(scenario.harness.orders(), (QStringList{first, first}));

    window.SetNewDeliveryStatus(QStringLiteral("X999"), true);
    EXPECT_FALSE(scenario.driver.ticked("chkNONewOrder"));
    window.SetNewDeliveryStatus(first, false); // the verdict itself is not looked at here
    EXPECT_TRUE(scenario.driver.ticked("chkNONewOrder"));
    window.SetOrderCompleted(first.toLower());
    EXPECT_TRUE(scenario.driver.ticked("chkNODoneOrder"));
    EXPECT_EQ(scenario.harness.orders(), QStringList{first});
    auto pushes = scenario.drainPushes();
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(pushes.back().code(), QStringLiteral("CT_DONE_DELIVERY"));
    EXPECT_EQ(pushes.back().dataText(u"orderNo"), first.toLower());
    EXPECT_EQ(pushes.back().dataText(u"orderStatus"), QStringLiteral("2"));

    scenario.harness.click("btnNext");
    for (TPageIndex page : {TPageIndex::piCheckDuplicatedOrder, TPageIndex::piIncompletedOrder}) {
        scenario.pass(page);
        scenario.harness.click("btnNext");
    }
    // Each of those pages completed its number once; one entry is still left over from page 4.
    ASSERT_EQ(scenario.harness.orders(), QStringList{first});
    scenario.harness.click("btnCDTStartTest");
    for (const QString& orderNo : {first, SampleOrderNo(1)})
        window.SetNewDeliveryStatus(orderNo, true);
    EXPECT_TRUE(scenario.driver.ticked("chkCDTProcessOrder"));
    for (const QString& orderNo : {first, SampleOrderNo(1)})
        window.SetOrderCompleted(orderNo);
    EXPECT_FALSE(scenario.driver.ticked("chkCDTDoneOrder"));
    window.SetOrderCompleted(first);
    EXPECT_TRUE(scenario.driver.ticked("chkCDTDoneOrder"));
    EXPECT_TRUE(scenario.driver.nextEnabled());
}

TEST(Reactions, DuplicatedOrderWantsTheRefusalAndOneCompletion) {
    Scenario scenario(2, 2);
    auto& window = scenario.window();
    scenario.walkTo(TPageIndex::piCheckDuplicatedOrder);
    scenario.harness.click("sBitBtn2");
    const QString orderNo = SampleOrderNo(0);
    ASSERT_EQ(scenario.harness.orders(), QStringList{orderNo});

    window.SetNewDeliveryStatus(orderNo, true);
    EXPECT_FALSE(scenario.driver.ticked("chkCDOProcessOrder"));
    window.SetNewDeliveryStatus(orderNo, false);
    EXPECT_TRUE(scenario.driver.ticked("chkCDOProcessOrder"));
    window.SetOrderCompleted(orderNo);
    EXPECT_TRUE(scenario.driver.ticked("chkCDODoneOrder"));
    EXPECT_TRUE(scenario.driver.nextEnabled());
    window.SetOrderCompleted(orderNo);
    EXPECT_FALSE(scenario.driver.ticked("chkCDODoneOrder"));
    EXPECT_FALSE(scenario.driver.nextEnabled());
    const auto pushes = scenario.drainPushes();
    ASSERT_EQ(pushes.size(), 4u); // two copies, two done messages
    EXPECT_EQ(pushes.back().code(), QStringLiteral("CT_DONE_DELIVERY"));
}

TEST(Reactions, ConsecutiveOrdersCountListedVerdicts) {
    Scenario scenario(3, 3);
    auto& window = scenario.window();
    scenario.walkTo(TPageIndex::piCheckDoubleTabbed);
    scenario.harness.click("btnCDTStartTest");
    const QStringList orders = scenario.harness.orders();
    ASSERT_EQ(orders.size(), 2);

    struct Step {
        QString orderNo;
        bool processTicked;
    };
    const Step steps[] = {
        {QStringLiteral("X999"), false}, // not listed: the count stays 2
        {orders.at(0), false},           // 1
        {orders.at(1), true},            // 0
        {orders.at(0), true},            // -1: no box changes
    };
    for (const auto& step : steps) {
        window.SetNewDeliveryStatus(step.orderNo, true);
        EXPECT_EQ(scenario.driver.ticked("chkCDTProcessOrder"), step.processTicked)
            << step.orderNo.toStdString();
    }
}

TEST(Reactions, DeliveryStatesTickTheirBoxesFromAnyPage) {
    Scenario scenario(2, 2);
    auto& window = scenario.window();
    scenario.walkTo(TPageIndex::piCheckNewOrder);
    const QString orderNo = QStringLiteral("D-17");

    window.SetDeliveryStatus(*RiderStatus(orderNo, QStringLiteral("DS_UNKNOWN")));
    window.SetDeliveryStatus(*RiderStatus(orderNo, QString()));
    for (const char* box : {"chkRiderAssigned", "chkPickupCompleted", "chkDeliveryCompleted"})
        EXPECT_FALSE(scenario.driver.ticked(box));
    EXPECT_TRUE(scenario.drainPushes().empty());

    const std::pair<const char*, const char*> states[] = {
        {"ds_rider_assigned", "chkRiderAssigned"},
        {"Ds_Pickup_Completed", "chkPickupCompleted"},
        {"DS_DELIVERY_COMPLETED", "chkDeliveryCompleted"},
    };
    for (const auto& [state, box] : states) {
        window.SetDeliveryStatus(*RiderStatus(orderNo, QString::fromLatin1(state)));
        EXPECT_TRUE(scenario.driver.ticked(box)) << state;
    }
    const auto pushes = scenario.drainPushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes.front().code(), QStringLiteral("CT_DONE_DELIVERY"));
    EXPECT_EQ(pushes.front().dataText(u"orderNo"), orderNo);
    EXPECT_EQ(window.currentPage(), TPageIndex::piCheckNewOrder);
    EXPECT_FALSE(scenario.driver.nextEnabled());
}

TEST(Reactions, CompletionsPushTheDoneMessageOnEveryPage) {
    Scenario scenario(2, 2);
    scenario.window().SetOrderCompleted(QStringLiteral("S-1")); // the start page
    scenario.walkTo(TPageIndex::piFinalizeService);
    scenario.window().SetOrderCompleted(QStringLiteral("F-1"));
    scenario.window().SetConnected(true);
    EXPECT_FALSE(scenario.driver.ticked("chkFSDone"));
    scenario.window().SetConnected(false);
    EXPECT_TRUE(scenario.driver.ticked("chkFSDone"));

    const auto pushes = scenario.drainPushes();
    ASSERT_EQ(pushes.size(), 1u); // the start page's went out before the walk's pushes were drained
    EXPECT_EQ(pushes.front().dataText(u"orderNo"), QStringLiteral("F-1"));
}

// The pages that push orders and wait for their answers take only the orders this run pushed; on the
// others a stranger's verdict or completion is no fault. (The callback page, whose verdict starts the
// callback check, and the reconnection page, which drops the link, are left out.)
TEST(Reactions, OrdersThisRunNeverPushedAreFaultsOnlyWhereOrdersAreAwaited) {
    const std::set<TPageIndex> orderPages = {TPageIndex::piCheckNewOrder, TPageIndex::piCheckDuplicatedOrder,
                                             TPageIndex::piIncompletedOrder, TPageIndex::piCheckDoubleTabbed};
    Scenario scenario(2, 2);
    auto& window = scenario.window();
    scenario.harness.click("btnStart");
    for (const TPageIndex page :
         {TPageIndex::piInitService, TPageIndex::piCheckNewOrder, TPageIndex::piCheckDuplicatedOrder,
          TPageIndex::piIncompletedOrder, TPageIndex::piCheckDoubleTabbed, TPageIndex::piUpdateDeliveryStatus,
          TPageIndex::piFinalizeService}) {
        SCOPED_TRACE(PageNumber(page));
        window.skipToPage(page);
        const bool checked = orderPages.contains(page);
        window.SetNewDeliveryStatus(QStringLiteral("X-1"), true);
        EXPECT_EQ(window.progress(page).mismatch,
                  checked ? std::optional(Mismatch::UnlistedVerdict) : std::nullopt);
        window.SetOrderCompleted(QStringLiteral("X-2"));
        EXPECT_EQ(window.progress(page).mismatch,
                  checked ? std::optional(Mismatch::UnlistedCompletion) : std::nullopt);
    }
}

// The signed-in partner ending its connection is a fault on every page but the finalisation page,
// which waits for exactly that.
TEST(Reactions, PartnerLeavingIsAFaultButWhereTheServiceEnds) {
    for (const auto& [page, mismatch] :
         {std::pair{TPageIndex::piInitService, std::optional(Mismatch::PartnerLeft)},
          std::pair{TPageIndex::piCheckNewOrder, std::optional(Mismatch::PartnerLeft)},
          std::pair{TPageIndex::piFinalizeService, std::optional<Mismatch>()}}) {
        SCOPED_TRACE(PageNumber(page));
        Scenario scenario(2, 2);
        auto& window = scenario.window();
        scenario.harness.click("btnStart");
        window.skipToPage(page);
        scenario.client.close();
        // Making the log's rows runs the window's look at them on this thread.
        ASSERT_TRUE(WaitFor(
            [&] {
                window.linkLog().flush();
                const auto rows = window.linkLog().events();
                return std::ranges::any_of(rows, [](const LinkEvent& row) {
                    return row.kind == relay::LinkEventKind::Disconnected;
                });
            },
            Deadline));
        EXPECT_EQ(window.progress(page).mismatch, mismatch);
    }
}

// --- The reconnection measurement -----------------------------------------------------------------

class ReconnectPage : public ::testing::Test {
protected:
    // The listener is closed as the callback check leaves it; the page reopens it with the tick
    // counter at `Start`, just below the wrap of the 32-bit counter.
    void SetUp() override {
        scenario.walkTo(TPageIndex::piCheckCallback);
        scenario.pass(TPageIndex::piCheckCallback);
        scenario.window().relayServer().close();
        scenario.now = Start;
        scenario.harness.click("btnNext");
        ASSERT_TRUE(WaitFor([&] { return scenario.window().relayServer().isOpen(); }, Deadline));
        clock = scenario.harness.widget<QTimer>("tmCheckReconnected");
        ASSERT_TRUE(clock->isActive());
    }

    void TearDown() override { QLocale::setDefault(initialLocale); }

    static constexpr std::uint32_t Start = 0xFFFFFF00u;
    const QLocale initialLocale;
    Scenario scenario{2, 2};
    QTimer* clock = nullptr;
};

TEST_F(ReconnectPage, ClockShowsSecondsWithTwoRoundedDecimals) {
    struct Case {
        std::uint32_t elapsed;
        QLocale locale;
        const char* shown;
    };
    const Case cases[] = {
        {4, QLocale::c(), "0.00"},
        {5, QLocale::c(), "0.01"},
        {994, QLocale::c(), "0.99"},
        {995, QLocale::c(), "1.00"},
        {61234, QLocale::c(), "61.23"},
        {0xFFFFFFFFu, QLocale::c(), "4294967.30"},
        {1234, QLocale(QLocale::German), "1,23"},
        {1234567, QLocale(QLocale::German), "1234,57"}, // no digit grouping
    };
    for (const auto& c : cases) {
        QLocale::setDefault(c.locale);
        scenario.now = Start + c.elapsed;
        EXPECT_TRUE(
            WaitFor([&] { return scenario.driver.reconnectFigure() == QLatin1String(c.shown); }, Deadline))
            << c.shown << " shown as " << scenario.driver.reconnectFigure().toStdString();
    }
}

// The time is the client's handshake's own reading, not the clock's last tick nor the moment the
// reaction runs: the counter jumps 10 s right after the handshake's reading.
TEST_F(ReconnectPage, HandshakeBelowFiveSecondsEnablesNext) {
    struct Case {
        std::uint32_t elapsed;
        bool next;
        const char* shown;
    };
    const Case cases[] = {
        {4999, true, "5.00"},
        {5000, false, "5.00"},
        {40, true, "0.04"},
        {6012, false, "6.01"},
    };
    scenario.movesAfterHandshake = 10000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        scenario.now = Start + c.elapsed;
        peer::RelayPeer client;
        client.connect();
        client.sendHandshake(peer::HandshakeRequest{scenario.driver.authKey(), std::nullopt});
        // The reply is written before the reaction is handed over, so it comes without this thread's help.
        EXPECT_EQ(client.waitReply(Deadline).value_or(peer::Incoming{}).rspCode(), QStringLiteral("200"));
        ASSERT_TRUE(WaitFor([&] { return !clock->isActive(); }, Deadline));
        EXPECT_EQ(scenario.driver.nextEnabled(), c.next);
        EXPECT_EQ(scenario.driver.reconnectFigure(), QLatin1String(c.shown));
        // A dropped client restarts the clock from the same reopening.
        client.close();
        EXPECT_TRUE(WaitFor([&] { return clock->isActive(); }, Deadline));
    }
}

// The port was taken while the listener was closed: each tick reports the failure and tries again,
// and the reopening that succeeds is the one the time counts from.
TEST(ReconnectRetry, FailedReopeningIsReportedAndRetriedAtTheNextTick) {
    Scenario scenario(2, 2);
    auto& server = scenario.window().relayServer();
    scenario.walkTo(TPageIndex::piCheckCallback);
    scenario.pass(TPageIndex::piCheckCallback);
    server.close();
    relay::QtUiPoster nowhere(nullptr); // nobody connects to the squatter
    auto squatter = std::make_unique<relay::RelayServer>(nowhere);
    squatter->setPort(server.port());
    ASSERT_NO_THROW(squatter->open());
    scenario.harness.click("btnNext");
    auto* closeTimer = scenario.harness.widget<QTimer>("tmCloseConnection");

    ASSERT_TRUE(WaitFor([&] { return !scenario.harness.errors.isEmpty(); }, Deadline));
    EXPECT_EQ(scenario.harness.errors.front(),
              QStringLiteral("Could not bind socket. Address and port are already in use."));
    EXPECT_TRUE(closeTimer->isActive());
    EXPECT_FALSE(server.isOpen());
    // The page says why the partner cannot come back, not that it stays away.
    const QString failed = QStringLiteral("리스너를 포트 %1에서 다시 열지 못해").arg(server.port());
    EXPECT_TRUE(scenario.window().verdictLine(TPageIndex::piCheckReconnect).startsWith(failed))
        << scenario.window().verdictLine(TPageIndex::piCheckReconnect).toStdString();

    constexpr std::uint32_t Retry = 70000;
    scenario.now = Retry;
    squatter.reset();
    ASSERT_TRUE(WaitFor([&] { return server.isOpen(); }, Deadline));
    EXPECT_FALSE(closeTimer->isActive());
    EXPECT_FALSE(scenario.window().verdictLine(TPageIndex::piCheckReconnect).startsWith(failed));
    scenario.now = Retry + 1234;
    EXPECT_TRUE(
        WaitFor([&] { return scenario.driver.reconnectFigure() == QStringLiteral("1.23"); }, Deadline));
}

// --- The report and the result file ---------------------------------------------------------------

class ReportPage : public ::testing::Test {
protected:
    void walk(std::uint32_t reconnectMs) {
        scenario.now = reconnectMs; // the reopening, 2 s after entry at the earliest, has not come yet
        scenario.walkTo(TPageIndex::piReport);
        ASSERT_EQ(scenario.window().currentPage(), TPageIndex::piReport);
    }

    QByteArray save(const QString& target) {
        scenario.harness.saveTarget = target;
        scenario.harness.click("btnSaveResult");
        QFile file(target);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    static QByteArray WithEnv(const char* name, const QByteArray& value,
                              const std::function<QByteArray()>& run) {
        const QByteArray old = qgetenv(name);
        qputenv(name, value);
        const QByteArray result = run();
        if (old.isNull())
            qunsetenv(name);
        else
            qputenv(name, old);
        return result;
    }

    Scenario scenario{2, 2};
    QTemporaryDir folder;
};

TEST(Report, ShowsNineLinesWithTheReconnectionTime) {
    for (const auto& [ms, shown] : {std::pair{0u, "0.00"}, std::pair{1234u, "1.23"}}) {
        SCOPED_TRACE(shown);
        Scenario fresh(2, 2);
        fresh.now = ms;
        fresh.walkTo(TPageIndex::piReport);
        EXPECT_EQ(fresh.driver.reportText(), test::ExpectedReport(QString::fromLatin1(shown)));
        EXPECT_FALSE(fresh.harness.widget<QPushButton>("btnNext")->isVisible());
    }
}

// A page left without its rule (Next enabled by anything else) makes the run unfit for a result: the
// report names the page instead of the results, and the save refuses before asking for a file name.
TEST(Report, IsRefusedWhenAPageWasNotPassedThroughItsRule) {
    const std::pair<TPageIndex, const char*> cases[] = {
        {TPageIndex::piInitService, "Service 초기화"},
        {TPageIndex::piCheckReconnect, "재접속 확인"},
        {TPageIndex::piUpdateDeliveryStatus, "배달정보 갱신"},
        {TPageIndex::piFinalizeService, "Finalize Service"},
    };
    for (const auto& [skipped, title] : cases) {
        SCOPED_TRACE(title);
        Scenario scenario(2, 2);
        scenario.walkTo(TPageIndex::piReport, skipped);
        ASSERT_EQ(scenario.window().currentPage(), TPageIndex::piReport);
        const QString report = scenario.driver.reportText();
        EXPECT_FALSE(report.contains(QStringLiteral("성공"))) << report.toStdString();
        EXPECT_TRUE(report.contains(QString::fromUtf8(title))) << report.toStdString();

        QTemporaryDir folder;
        scenario.harness.saveTarget = folder.filePath(QStringLiteral("result.dat"));
        scenario.harness.click("btnSaveResult");
        ASSERT_EQ(scenario.harness.errors.size(), 1);
        EXPECT_TRUE(scenario.harness.errors.front().contains(QString::fromUtf8(title)))
            << scenario.harness.errors.front().toStdString();
        EXPECT_TRUE(scenario.harness.proposals.isEmpty());
        EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }
}

// The pages passed count for one run only: after "다시시작" a page skipped in the second run is not
// covered by having passed it in the first.
TEST(Report, RestartForgetsThePagesPassedBefore) {
    Scenario scenario(2, 2);
    scenario.walkTo(TPageIndex::piReport);
    ASSERT_EQ(scenario.driver.reportText(), test::ExpectedReport("0.00"));

    scenario.harness.click("btnGotoFirst");
    scenario.walkTo(TPageIndex::piReport, TPageIndex::piCheckNewOrder);
    EXPECT_NE(scenario.driver.reportText().toStdString(), test::ExpectedReport("0.00").toStdString());
    QTemporaryDir folder;
    scenario.harness.saveTarget = folder.filePath(QStringLiteral("result.dat"));
    scenario.harness.click("btnSaveResult");
    EXPECT_EQ(scenario.harness.errors.size(), 1);
    EXPECT_FALSE(QFile::exists(scenario.harness.saveTarget));
}

#ifdef _WIN32
// The code page is the system's and fixed for the process, so the expected bytes follow it. The run
// under a Korean locale (see CMakeLists.txt) names the code page it must have found.
TEST_F(ReportPage, ResultFileIsOneLineInTheAnsiCodePage) {
    ASSERT_NO_FATAL_FAILURE(walk(1234));
    const QString line = test::ExpectedResultLine(QStringLiteral("1.23")) + QStringLiteral("\r\n");
    const QByteArray codeSet = platform::AnsiCodeSet();
    if (const QByteArray expected = qgetenv("VANTREL_EXPECTED_ANSI_CODE_SET"); !expected.isEmpty()) {
        ASSERT_EQ(codeSet, expected);
    }

    const QByteArray written = save(folder.filePath(QStringLiteral("result.dat")));
    if (codeSet == "CP949") { // "성공" in CP949, and no default characters
        EXPECT_EQ(written, platform::ToCodeSet(line, codeSet));
        EXPECT_FALSE(written.startsWith("\xEF\xBB\xBF"));
        EXPECT_TRUE(written.contains(QByteArray::fromHex("bcbab0f8")) && !written.contains('?'));
    } else { // UTF-8, or a code page without Hangul (1252 on a Western system): UTF-8 with its mark
        EXPECT_EQ(written, QByteArrayLiteral("\xEF\xBB\xBF") + line.toUtf8());
    }
    EXPECT_TRUE(scenario.harness.errors.isEmpty()) << scenario.harness.errors.join(u'\n').toStdString();
}
#else
TEST_F(ReportPage, ResultFileIsOneLineInTheAnsiCodePage) {
    ASSERT_NO_FATAL_FAILURE(walk(1234));
    const QString line = test::ExpectedResultLine(QStringLiteral("1.23")) + QStringLiteral("\r\n");
    const QString path = folder.filePath(QStringLiteral("result.dat"));

    // UTF-8 as the code page: the mark first, Hangul as it is.
    EXPECT_EQ(WithEnv("LC_ALL", "C.UTF-8", [&] { return save(path); }),
              QByteArrayLiteral("\xEF\xBB\xBF") + line.toUtf8());
    // A code set without Hangul (ASCII): UTF-8 with its mark as well, never question marks.
    EXPECT_EQ(WithEnv("LC_ALL", "C", [&] { return save(path); }),
              QByteArrayLiteral("\xEF\xBB\xBF") + line.toUtf8());
    EXPECT_TRUE(scenario.harness.errors.isEmpty()) << scenario.harness.errors.join(u'\n').toStdString();
}

// Code sets as a Windows code page has them: one with Hangul keeps its own bytes and no mark, one
// without (as 1252 on a Western system) gives UTF-8 with its mark. scripts/dev.sh makes the locales.
struct ResultLocale {
    const char* locale;
    bool holdsHangul;
};

void PrintTo(const ResultLocale& c, std::ostream* out) {
    *out << c.locale;
}

class ResultFileInLocale : public ReportPage, public testing::WithParamInterface<ResultLocale> {};

TEST_P(ResultFileInLocale, KeepsTheCodeSetOnlyWhereItHoldsTheLine) {
    const char* name = GetParam().locale;
    if (locale_t made = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr)))
        freelocale(made);
    else
        GTEST_SKIP() << "the locale " << name << " is not installed (scripts/dev.sh makes it)";
    ASSERT_NO_FATAL_FAILURE(walk(1234));
    const QString line = test::ExpectedResultLine(QStringLiteral("1.23")) + QStringLiteral("\r\n");

    const QByteArray written = WithEnv("LC_ALL", name, [&] {
        EXPECT_FALSE(platform::AnsiCodePageIsUtf8());
        return save(folder.filePath(QStringLiteral("result.dat")));
    });
    if (GetParam().holdsHangul) { // "성공" in EUC-KR, which CP949 extends
        EXPECT_EQ(written, platform::ToCodeSet(line, "EUC-KR"));
        EXPECT_TRUE(written.contains(QByteArray::fromHex("bcbab0f8")) && !written.contains('?'));
    } else {
        EXPECT_EQ(written, QByteArrayLiteral("\xEF\xBB\xBF") + line.toUtf8());
    }
    EXPECT_TRUE(scenario.harness.errors.isEmpty()) << scenario.harness.errors.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(ReportPage, ResultFileInLocale,
                         testing::Values(ResultLocale{"de_DE.ISO-8859-1", false},
                                         ResultLocale{"ko_KR.EUC-KR", true}),
                         [](const testing::TestParamInfo<ResultLocale>& info) {
                             return info.param.holdsHangul ? std::string("Korean") : std::string("Western");
                         });
#endif

TEST_F(ReportPage, SaveProposesTheLastNameAndCancelWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(walk(0));
    const QString proposed = QDir::current().absoluteFilePath(QStringLiteral("TestResult.dat"));
    const bool existedBefore = QFile::exists(proposed);
    scenario.harness.saveTarget.clear();
    scenario.harness.click("btnSaveResult");
    EXPECT_EQ(scenario.harness.proposals, QStringList{proposed});
    EXPECT_EQ(QFile::exists(proposed), existedBefore);

    const QString chosen = folder.filePath(QStringLiteral("mine.dat"));
    EXPECT_FALSE(save(chosen).isEmpty());
    scenario.harness.saveTarget.clear();
    scenario.harness.click("btnSaveResult");
    EXPECT_EQ(scenario.harness.proposals.constLast(), chosen);
    EXPECT_TRUE(scenario.harness.errors.isEmpty());
}

// The window's own save dialog, driven by keys: its one file type reads "Test Result", and a name typed
// without an extension is saved with ".dat".
TEST_F(ReportPage, SaveDialogOffersTestResultsAndAddsTheirExtension) {
    ASSERT_NO_FATAL_FAILURE(walk(0));
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    const auto restore =
        qScopeGuard([] { QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs, false); });
    scenario.window().setSaveFileChooser({});

    QString dialogName;
    QStringList types;
    QPointer<QFileDialog> shown;
    const QString typed = folder.filePath(QStringLiteral("mine"));
    // Checks on the dialog every 10 ms while it runs: first reads it and types the name, then presses
    // Enter until it closes (the first Enter may only close the name's completion list).
    QTimer operatorAtTheDialog;
    operatorAtTheDialog.setInterval(10);
    QObject::connect(&operatorAtTheDialog, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        auto* name = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
        if (!name)
            return;
        if (dialog != shown) {
            shown = dialog;
            dialogName = dialog->objectName();
            const auto* typeList = dialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            for (int i = 0; typeList && i < typeList->count(); ++i)
                types << typeList->itemText(i);
            QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(name, typed);
        } else if (QWidget* completions = QApplication::activePopupWidget()) {
            QTest::keyClick(completions, Qt::Key_Escape);
        } else {
            QTest::keyClick(name, Qt::Key_Return);
        }
    });
    operatorAtTheDialog.start();
    // Whatever held the dialog open, it must not hold the test.
    QTimer::singleShot(30s, &operatorAtTheDialog, [&] {
        if (shown)
            shown->reject();
    });
    scenario.harness.click("btnSaveResult");

    EXPECT_EQ(dialogName, QStringLiteral("sdResult"));
    EXPECT_EQ(types.join(u'|').toStdString(), "Test Result");
    EXPECT_TRUE(QFile::exists(typed + QStringLiteral(".dat")));
    EXPECT_TRUE(scenario.harness.errors.isEmpty()) << scenario.harness.errors.join(u'\n').toStdString();
}

TEST_F(ReportPage, ExistingFileIsReplaced) {
    ASSERT_NO_FATAL_FAILURE(walk(0));
    const QString path = folder.filePath(QStringLiteral("result.dat"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(4096, 'x'));
    old.close();
    const QByteArray written = save(path);
    EXPECT_TRUE(written.endsWith("\"}\r\n"));
    EXPECT_LT(written.size(), 4096);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("result.dat")});
}

TEST_F(ReportPage, TargetThatCannotBeCreatedIsReported) {
    ASSERT_NO_FATAL_FAILURE(walk(0));
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("taken.dat")));
    const QString targets[] = {
        folder.filePath(QStringLiteral("missing/result.dat")), // a folder that does not exist
        folder.filePath(QStringLiteral("taken.dat")),          // a folder in the file's place
    };
    for (const QString& target : targets) {
        SCOPED_TRACE(target.toStdString());
        scenario.harness.errors.clear();
        scenario.harness.saveTarget = target;
        scenario.harness.click("btnSaveResult");
        ASSERT_EQ(scenario.harness.errors.size(), 1);
        const QString prefix =
            QStringLiteral("Cannot create file \"%1\". ").arg(QDir::toNativeSeparators(target));
        EXPECT_TRUE(scenario.harness.errors.front().startsWith(prefix))
            << scenario.harness.errors.front().toStdString();
        EXPECT_GT(scenario.harness.errors.front().size(), prefix.size()); // the system's reason follows
    }
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{});
    EXPECT_TRUE(QFileInfo(targets[1]).isDir());
}

#ifdef _WIN32
TEST_F(ReportPage, ExistingFileInAReadOnlyFolderIsSavedOver) {
    GTEST_SKIP() << "needs a read-only folder, and Wine does not enforce folder permissions";
}

TEST_F(ReportPage, FailedWriteKeepsTheEarlierFile) {
    GTEST_SKIP() << "needs a file size limit (RLIMIT_FSIZE), which Windows does not have";
}
#else
// An earlier result in a folder where no new file can be made (a shared, read-only folder) is still
// saved over, as long as the file itself is writable; a new name in that folder cannot be created.
TEST_F(ReportPage, ExistingFileInAReadOnlyFolderIsSavedOver) {
    ASSERT_NO_FATAL_FAILURE(walk(1234));
    const QString path = folder.filePath(QStringLiteral("result.dat"));
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(4096, 'x'));
    old.close();

    const FolderPermissionsHold holds;
    if (!holds.active())
        GTEST_SKIP() << "running as root without the means to drop CAP_DAC_OVERRIDE: folder permissions "
                        "do not apply, so a read-only folder cannot be made";
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::ExeOwner));
    const auto restore = qScopeGuard([&] {
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    });

    const QByteArray written = WithEnv("LC_ALL", "C.UTF-8", [&] { return save(path); });
    EXPECT_TRUE(scenario.harness.errors.isEmpty()) << scenario.harness.errors.join(u'\n').toStdString();
    EXPECT_EQ(written,
              QByteArrayLiteral("\xEF\xBB\xBF") +
                  (test::ExpectedResultLine(QStringLiteral("1.23")) + QStringLiteral("\r\n")).toUtf8());

    scenario.harness.errors.clear();
    save(folder.filePath(QStringLiteral("new.dat")));
    ASSERT_EQ(scenario.harness.errors.size(), 1);
    EXPECT_TRUE(scenario.harness.errors.front().startsWith(QStringLiteral("Cannot create file")));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("result.dat")});
}

// A write that fails part-way (here: the file size limit) keeps the result saved before.
TEST_F(ReportPage, FailedWriteKeepsTheEarlierFile) {
    ASSERT_NO_FATAL_FAILURE(walk(0));
    const QString path = folder.filePath(QStringLiteral("result.dat"));
    const QByteArray earlier = QByteArrayLiteral("earlier result\r\n");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(earlier);
    old.close();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 32;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    scenario.harness.saveTarget = path;
    scenario.harness.click("btnSaveResult");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(scenario.harness.errors, QStringList{QStringLiteral("Stream write error")});
    QFile kept(path);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), earlier);
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QStringLiteral("result.dat")});
}
#endif

} // namespace
} // namespace vantrel
