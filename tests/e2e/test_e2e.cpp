#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <QCryptographicHash>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "peer/PartnerProgram.h"
#include "peer/RelayPeer.h"
#include "platform/CodePage.h"
#include "tests/e2e/EndToEnd.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "VantrelDeliveryMain/Verdicts.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::Deadline;
using test::EndToEnd;
using test::Seconds;
using test::WaitFor;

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
    const QByteArray expected = test::ExpectedResultBytes(text);
    EXPECT_EQ(saved.readAll(), expected);
    // The evidence report names the file by the digest of what was written.
    EXPECT_EQ(harness.window().evidenceRun().resultSha256,
              QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex()));
}

TEST_F(EndToEnd, PartnerThatAcceptsTheDuplicateIsHeldOnTheDuplicatePage) {
    behaviour.refuseDuplicates = false;
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piCheckDuplicatedOrder));
    // The partner counts a completion only once it has sent it, so the walk can get here before the
    // last page's completion is counted; it would then pass for one of the copies below, all orders
    // carrying the same number. Once every accepted order is completed and answered, none is on its
    // way.
    ASSERT_TRUE(waitPartner([](const auto& seen) {
        return seen.completions == seen.accepted && seen.doneMessages == seen.completions + 1;
    }));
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

// The operator sees why on the page itself, and reaches the log with one click on the line.
TEST_F(EndToEnd, FailingPageSaysWhyUnderItsBoxesAndItsLinkOpensTheLinkLog) {
    behaviour.refuseDuplicates = false;
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piCheckDuplicatedOrder));
    auto* line = harness.widget<QLabel>("lbPageVerdict");
    EXPECT_FALSE(line->isVisible()) << "no mismatch yet";

    ASSERT_TRUE(driver.clickPageStart());
    ASSERT_TRUE(driver.waitFor(
        [&] { return harness.window().progress(TPageIndex::piCheckDuplicatedOrder).mismatch.has_value(); },
        Deadline));
    const QString verdict = harness.window().verdictLine(TPageIndex::piCheckDuplicatedOrder);
    EXPECT_EQ(harness.window().progress(TPageIndex::piCheckDuplicatedOrder).mismatch,
              Mismatch::DuplicateAccepted);
    ASSERT_TRUE(line->isVisible());
    EXPECT_EQ(line->toolTip(), verdict);
    EXPECT_TRUE(line->text().contains(QStringLiteral("연결 로그 보기 (Ctrl+L)")));
    // In the page's empty area: under the last box, above the buttons, inside the fixed window.
    const QRect placed(line->mapTo(&harness.window(), QPoint()), line->size());
    const auto* lastBox = harness.widget<QWidget>("chkCDODoneOrder");
    EXPECT_GT(placed.top(), lastBox->mapTo(&harness.window(), QPoint()).y() + lastBox->height() - 1);
    EXPECT_LT(placed.bottom(), harness.widget<QWidget>("btnNext")->mapTo(&harness.window(), QPoint()).y());
    EXPECT_TRUE(harness.window().rect().contains(placed));
    EXPECT_EQ(harness.window().size(), QSize(661, 466));

    ASSERT_EQ(harness.window().linkLogWindow(), nullptr);
    const QFontMetrics metrics(line->font());
    QTest::mouseClick(line, Qt::LeftButton, {},
                      QPoint(line->contentsRect().left() +
                                 metrics.horizontalAdvance(QStringLiteral("연결 로그 보기 (Ctrl+L)")) / 2,
                             line->height() / 2));
    ASSERT_NE(harness.window().linkLogWindow(), nullptr);
    EXPECT_TRUE(harness.window().linkLogWindow()->isVisible());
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
    const test::Watchdog watchdog(60s, "The window's thread locked up.");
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
    const test::Watchdog watchdog(60s, "The window's thread locked up.");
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
