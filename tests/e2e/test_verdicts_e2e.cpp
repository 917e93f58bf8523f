/*
 * Drives the window through each way a partner or a stray program can go wrong, and checks what
 * the operator is shown for each, together with a few runs that pass or that test the reports.
 * VerdictsEndToEnd opens the link log in SetUp and records, on every verdictChanged signal, the
 * page's verdict line along with the log strip's labels as they stood at that moment. Each
 * FaultCases row plants a fault in the partner's behaviour or uses its own client, brings its page
 * to the verdict through `act`, and gives the expected line and a check of the link log rows from
 * the page's first row on. The parameterized test polls until a recorded snapshot matches the
 * row's page, mismatch and line. It then checks the strip, the page's own verdict label, the pages
 * passed before, and the rows.
 */
#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTime>

#include <gtest/gtest.h>

#include "Commons/PassPhrases.h"
#include "peer/PartnerFaults.h"
#include "peer/PartnerProgram.h"
#include "peer/RelayPeer.h"
#include "VantrelDeliveryMain/LinkEvent.h"
#include "tests/e2e/EndToEnd.h"
#include "tests/support/TestSupport.h"
#include "VantrelDeliveryMain/EvidenceReport.h"
#include "VantrelDeliveryMain/LinkLogWindow.h"
#include "VantrelDeliveryMain/Verdicts.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using relay::LinkDirection;
using relay::LinkEventKind;
using Rows = std::deque<LinkEvent>;

// Four times the shared Deadline; every wait in this file uses it, except walkTo's own and the 30
// s waits of the plain client's sign-in.
constexpr auto VerdictDeadline = 60s;

// What the operator was shown when a page's verdict line changed: the line, and the link log's strip.
struct Shown {
    // The page named in the verdictChanged signal, which need not be the page the wizard shows.
    TPageIndex page;
    QString line;
    // The page's mismatch at that moment; nullopt when the line is a pass or a waiting line rather
    // than a refusal.
    std::optional<Mismatch> mismatch;
    // The strip's labels are read at signal time, so the test can compare what was beside the
    // wizard with the line that was just set.
    QString step;
    QString passedPages;
    QString stripVerdict;
};

// Lists the pages before `pagesBefore`, from 1 to pagesBefore minus 1, joined by spaces; with 1
// there are none, and the "없음" word takes their place. For example, 4 gives "통과한 단계: 1 2 3".
QString PassedPagesText(int pagesBefore) {
    QStringList pages;
    for (int page = 1; page < pagesBefore; ++page)
        pages << QString::number(page);
    return QStringLiteral("통과한 단계: %1").arg(pages.isEmpty() ? QStringLiteral("없음") : pages.join(u' '));
}

// One text line per row: connection, direction, kind, code and summary, each converted to
// std::string; Dump relies on the trailing newline to put each row on its own line.
std::ostream& operator<<(std::ostream& out, const LinkEvent& row) {
    return out << ConnectionText(row.connection).toStdString() << ' '
               << DirectionName(row.direction).toStdString() << ' ' << KindName(row.kind).toStdString() << ' '
               << row.code.toStdString() << ": " << row.summary.toStdString() << '\n';
}

// The whole log as text; it is attached to a fault case's failure message so that the rows can be
// read without a debugger.
std::string Dump(const Rows& rows) {
    std::ostringstream out;
    for (const LinkEvent& row : rows)
        out << row;
    return out.str();
}

// A message row that came from the partner and carries the given request code; rows sent to the
// partner, or rows that are not messages, never match.
bool IsRequest(const LinkEvent& row, const char* code) {
    return row.kind == LinkEventKind::Message && row.direction == LinkDirection::FromPartner &&
           row.code == QLatin1StringView(code);
}

// The window with the link log opened by its key, every verdict line it shows recorded with the strip
// as it stood, and the reference partner program or a plain client on the other end.
class VerdictsEndToEnd : public test::EndToEnd {
public:
    // The window must be active before the Ctrl+L key click, or the shortcut may not reach it and
    // no link log opens.
    void SetUp() override {
        window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
        QTest::keyClick(&window(), Qt::Key_L, Qt::ControlModifier);
        ASSERT_NE(window().linkLogWindow(), nullptr);
        ASSERT_TRUE(window().linkLogWindow()->isVisible());
        // Nothing has started yet, so the strip's step label must show its before-start text.
        EXPECT_EQ(strip("lbStep"), QStringLiteral("시작 전"));
        // The window is the connection's context, so the slot is dropped with the window. It runs
        // on the window's thread, in the order the signals are emitted, so `shown` is a timeline
        // of every verdict change, repeats included.
        QObject::connect(
            &window(), &TfrmVantrelDeliveryMain::verdictChanged, &window(), [this](TPageIndex page) {
                shown.push_back({page, window().verdictLine(page), window().progress(page).mismatch,
                                 strip("lbStep"), strip("lbPassedPages"), strip("lbVerdict")});
            });
    }

    TfrmVantrelDeliveryMain& window() { return harness.window(); }
    // Text of a QLabel found by object name; used for the link log strip's labels lbStep,
    // lbPassedPages and lbVerdict.
    QString strip(const char* label) { return harness.widget<QLabel>(label)->text(); }

    // Every row so far, described.
    Rows rows() {
        // Flushes the log before copying its events, and each call returns a new copy; polling
        // loops therefore call rows() on every round to see later rows.
        window().linkLog().flush();
        return window().linkLog().events();
    }

    // Walks to `page` with the partner program behaving as `behaviour` says; on the service page, starts
    // it there. The page's own rows begin at pageFirstRow.
    void reach(TPageIndex page) {
        // walkTo stops once `page` is shown, so the page's rows begin at the row count taken right
        // after it.
        ASSERT_NO_FATAL_FAILURE(walkTo(page));
        // Taken before pageShown, so that on the service page the partner's connection and
        // handshake rows fall inside the page's range.
        pageFirstRow = rows().size();
        if (page == TPageIndex::piInitService)
            pageShown(page);
    }

    void reachAndStart(TPageIndex page) {
        ASSERT_NO_FATAL_FAILURE(reach(page));
        ASSERT_TRUE(driver.clickPageStart());
    }

    // Without a partner program: shows `page` unpassed, as the unattended run of some pages does.
    void skipTo(TPageIndex page) {
        // Start is pressed only while the start page is shown; skipToPage is then called from a
        // page after it.
        if (driver.currentPage() == TPageIndex::piStartTest) {
            ASSERT_TRUE(driver.clickStart());
        }
        // Shows the page without passing the ones before it, which is why the cases that use
        // skipTo set `walked` to false.
        window().skipToPage(page);
        pageFirstRow = rows().size();
    }

    // A plain client signs in on the service page.
    void signInPlainClient() {
        // The client connects only after Start, when the window listens on driver.port().
        ASSERT_TRUE(driver.clickStart());
        client.connect(driver.port());
        client.sendHandshake(peer::HandshakeRequest{driver.authKey(), std::nullopt});
        // Waits on the window's own tick rather than on the client, because the tick is what the
        // following pages depend on.
        ASSERT_TRUE(driver.waitFor([&] { return driver.ticked(QStringLiteral("chkISConnected")); }, 30s));
        // The box ticks once the window saw the handshake, which may be before the client's own
        // reader has filed the reply.
        const std::optional<peer::Incoming> reply = client.waitReply(30s);
        ASSERT_TRUE(reply);
        // A refused handshake would also bring a reply; only code "200" counts as signed in here.
        ASSERT_EQ(reply->rspCode(), QStringLiteral("200"));
    }

    // The first order the current page pushed.
    QString pushed() { return window().progress(window().currentPage()).pushed.value(0); }

    // Another program on the relay port, as a port scanner or a second copy of the partner program
    // would be: it connects and leaves without a word.
    void strayConnectsAndLeaves() {
        // Waiting for the server's connection count to rise before closing makes sure the server
        // accepted the stray, so its disconnection is logged as an ended connection.
        const int before = window().relayServer().connectionCount();
        stray.connect(driver.port());
        ASSERT_TRUE(driver.waitFor([&] { return window().relayServer().connectionCount() > before; },
                                   VerdictDeadline));
        stray.close();
    }

    // ...or it sends what is no request: a line sealed under a pass phrase of its own, which opens to
    // noise and is refused, and a line of plain text, which cannot be opened and ends the connection.
    void straySendsGarbage() {
        // The first line is sealed under a phrase the window does not use; the window answers it
        // with a refusal and keeps the connection open. The second line is not sealed at all, and
        // the connection is ended.
        stray.connect(driver.port());
        stray.sendText(QStringLiteral(R"({"hello":"relay"})"), QStringLiteral("a pass phrase of its own"));
        const std::optional<peer::Incoming> refused = stray.waitReply(VerdictDeadline);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->rspMsg(), QStringLiteral("Unauthenticated"));
        stray.sendLine("GET / HTTP/1.1");
        ASSERT_TRUE(stray.waitClosedByServer(VerdictDeadline));
    }

    // The ended connection on the page that never signed in, as the log names it.
    QString strayName() {
        // Searches only the current page's rows for the first connection that ended without
        // signing in; an empty string until that row exists.
        const Rows all = rows();
        const auto ended = std::find_if(
            all.begin() + static_cast<std::ptrdiff_t>(pageFirstRow), all.end(),
            [](const LinkEvent& row) { return row.kind == LinkEventKind::Disconnected && !row.signedIn; });
        return ended == all.end() ? QString() : ConnectionText(ended->connection);
    }

    // Matches page, mismatch and line all at once, and returns the first recorded snapshot that
    // does. The pointer points into `shown`.
    const Shown* findShown(TPageIndex page, std::optional<Mismatch> mismatch, const QString& line) const {
        const auto found = std::ranges::find_if(shown, [&](const Shown& seen) {
            return seen.page == page && seen.mismatch == mismatch && seen.line == line;
        });
        return found == shown.end() ? nullptr : &*found;
    }

    // Filled by the SetUp slot, in signal order.
    std::vector<Shown> shown;
    // Index in rows() where the page under test begins; the act functions and skipTo reset it
    // whenever a page starts.
    std::size_t pageFirstRow = 0;
    // The plain client, used by the cases that sign in by hand instead of running the partner
    // program.
    peer::RelayPeer client;
    // A second program on the relay port that never signs in.
    peer::RelayPeer stray;
};

// One fault and what the operator must be shown for it.
struct FaultCase {
    // Also the gtest parameter name and the printed case name, so it must stay a valid test name.
    const char* name;
    TPageIndex page; // where the verdict shows
    // nullopt for the cases that use the plain client or the stray, or that run with no partner at
    // all; the partner then keeps its default behaviour.
    std::optional<peer::PartnerFault> fault;
    // When true, every page before `page` must have passed with no mismatch, and the strip must
    // list them as passed.
    bool walked; // the pages before `page` were passed on the way
    // Brings the page to the point where its verdict shows.
    void (*act)(VerdictsEndToEnd& run);
    // nullopt means the page only waits: its verdict line is a waiting text, and lbPageVerdict
    // stays hidden.
    std::optional<Mismatch> mismatch;
    // Called again on every poll, since its arguments (the pushed order, the stray's name, the
    // reconnection figure, the first refusal) may only exist later.
    QString (*line)(VerdictsEndToEnd& run);
    // The link log's rows that tell the partner what happened: all of them, the page's from `page` on.
    void (*checkRows)(VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page);
};

// Lets gtest print a case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& out, const FaultCase& faultCase) {
    return out << faultCase.name;
}

// The page's ended connections: the stray's alone, never signed in, and it took the sign key with it.
void ExpectOnlyTheStrayEnded(VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page,
                             relay::LinkEnd end) {
    // Collects every ended connection from the page's first row on; there must be exactly one.
    std::vector<LinkEvent> ended;
    std::copy_if(page, rows.end(), std::back_inserter(ended),
                 [](const LinkEvent& row) { return row.kind == LinkEventKind::Disconnected; });
    ASSERT_EQ(ended.size(), 1u);
    // It must be the same connection that strayName finds, that is, the first ended connection on
    // the page that never signed in.
    EXPECT_EQ(ConnectionText(ended.front().connection), run.strayName());
    EXPECT_FALSE(ended.front().signedIn);
    EXPECT_TRUE(ended.front().signKeyForgotten);
    EXPECT_EQ(ended.front().end, end);
    // Always checks piCheckNewOrder, the page where both stray cases run.
    EXPECT_EQ(run.window().progress(TPageIndex::piCheckNewOrder).mismatch, Mismatch::StrayConnection);
}

// Each row is one instance of FaultyPartner.ShowsWhyOnTheRightPageAndInTheLinkLog.
const FaultCase FaultCases[] = {
    {
        .name = "AcceptDuplicate",
        .page = TPageIndex::piCheckDuplicatedOrder,
        .fault = peer::PartnerFault::AcceptDuplicate,
        .walked = true,
        .act = [](VerdictsEndToEnd& run) { run.reachAndStart(TPageIndex::piCheckDuplicatedOrder); },
        .mismatch = Mismatch::DuplicateAccepted,
        .line =
            [](VerdictsEndToEnd& run) { return MismatchText(Mismatch::DuplicateAccepted, {run.pushed()}); },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // The window pushes the same order twice on this page; the planted fault makes the
                // partner accept both.
                const QString order = run.pushed();
                // Counts only accepting verdicts for the pushed order whose JSON holds status true
                // and whose summary names the order; both copies give 2.
                const auto accepted = std::count_if(page, rows.end(), [&](const LinkEvent& row) {
                    return IsRequest(row, "RC_RTN_NEW_DELIVERY") && row.orderNo == order &&
                           row.json.contains(QStringLiteral(R"("status":true)")) &&
                           row.summary == QStringLiteral("주문 %1: 접수(true)").arg(order);
                });
                EXPECT_EQ(accepted, 2);
            },
    },
    {
        .name = "UnknownOrder",
        .page = TPageIndex::piCheckNewOrder,
        .fault = peer::PartnerFault::UnknownOrder,
        .walked = true,
        .act = [](VerdictsEndToEnd& run) { run.reachAndStart(TPageIndex::piCheckNewOrder); },
        .mismatch = Mismatch::UnlistedVerdict,
        .line =
            [](VerdictsEndToEnd& run) {
                // The expected line names the order the partner answered (the pushed number with
                // "-X" appended) and the one that was pushed.
                return MismatchText(Mismatch::UnlistedVerdict,
                                    {run.pushed() + QStringLiteral("-X"), run.pushed()});
            },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                const auto verdictFor = [](const QString& order) {
                    return [order](const LinkEvent& row) {
                        return IsRequest(row, "RC_RTN_NEW_DELIVERY") && row.orderNo == order;
                    };
                };
                // The partner answered only for the altered number, so exactly one verdict row
                // carries it and none carries the real order.
                EXPECT_EQ(std::count_if(page, rows.end(), verdictFor(run.pushed() + QStringLiteral("-X"))),
                          1);
                EXPECT_EQ(std::count_if(page, rows.end(), verdictFor(run.pushed())), 0);
            },
    },
    {
        .name = "SlowReconnect",
        .page = TPageIndex::piCheckReconnect,
        .fault = peer::PartnerFault::SlowReconnect,
        .walked = true,
        .act =
            [](VerdictsEndToEnd& run) {
                // awaitReconnection only waits for the second handshake and the stopped clock.
                // checkReconnection also requires Next to be enabled and a figure under 5 s, which
                // this slow partner fails.
                ASSERT_NO_FATAL_FAILURE(run.reach(TPageIndex::piCheckReconnect));
                run.awaitReconnection();
            },
        .mismatch = Mismatch::LateReconnect,
        .line =
            [](VerdictsEndToEnd& run) {
                // The line quotes the figure shown on the page, read afresh on each poll.
                return MismatchText(Mismatch::LateReconnect, {run.driver.reconnectFigure()});
            },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator) {
                // At least the 5 s that checkReconnection takes as the limit.
                EXPECT_GE(test::Seconds(run.driver.reconnectFigure()), 5.0);
                // Index of the last row that matches, counted from the front, or -1 if none does.
                // For 10 rows with the last match at index 7, `found` is rbegin()+2, rend()-found
                // is 8, and the result is 7.
                const auto lastIndex = [&](auto&& is) {
                    const auto found = std::find_if(rows.rbegin(), rows.rend(), is);
                    return found == rows.rend() ? -1 : static_cast<int>(rows.rend() - found) - 1;
                };
                // Searches the whole log, not only from the page's first row, so the listener's
                // close must be logged somewhere; the last close, open and handshake must then
                // come in that order.
                const int closed =
                    lastIndex([](const LinkEvent& row) { return row.kind == LinkEventKind::ListenerClosed; });
                const int opened =
                    lastIndex([](const LinkEvent& row) { return row.kind == LinkEventKind::ListenerOpened; });
                const int handshake =
                    lastIndex([](const LinkEvent& row) { return IsRequest(row, "RC_INIT_RELAY"); });
                // A missing close gives -1 and fails here; a missing open or handshake gives -1
                // and breaks the order checks below.
                EXPECT_LE(0, closed);
                EXPECT_LT(closed, opened);
                EXPECT_LT(opened, handshake);
                // The reopening row names the port the driver reports.
                EXPECT_EQ(rows.at(opened).summary,
                          QStringLiteral("리스너 열림 (포트 %1)").arg(run.driver.port()));
                EXPECT_EQ(rows.at(handshake).summary, QStringLiteral("핸드셰이크 요청: 인증 키 일치"));
            },
    },
    {
        .name = "ClockOff",
        .page = TPageIndex::piInitService,
        .fault = peer::PartnerFault::ClockOff,
        .walked = true,
        .act = [](VerdictsEndToEnd& run) { run.reach(TPageIndex::piInitService); },
        .mismatch = Mismatch::HandshakeClock,
        .line =
            [](VerdictsEndToEnd& run) {
                // The figure of the first refusal: the next ones may differ in the last digit.
                const Rows rows = run.rows();
                // Searches the whole log, because the first refusal's offset is the one the line
                // quotes.
                const auto refused =
                    std::ranges::find(rows, LinkEventKind::HandshakeRefused, &LinkEvent::kind);
                // An empty line matches no snapshot, so the poll keeps going until the refusal row
                // and its offset are both logged.
                if (refused == rows.end() || !refused->clockOffsetMs)
                    return QString();
                return MismatchText(Mismatch::HandshakeClock, ClockOffsetArgs(*refused->clockOffsetMs));
            },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // Only the page's rows, so the refusal must come from this run's handshake.
                const auto refused =
                    std::ranges::find(page, rows.end(), LinkEventKind::HandshakeRefused, &LinkEvent::kind);
                ASSERT_NE(refused, rows.end());
                EXPECT_EQ(refused->refusal, relay::HandshakeRefusal::Clock);
                ASSERT_TRUE(refused->clockOffsetMs.has_value());
                // The stamp holds whole seconds.
                EXPECT_GE(*refused->clockOffsetMs, 8000);
                EXPECT_LE(*refused->clockOffsetMs, 11000);
                // The partner never had a handshake accepted.
                EXPECT_EQ(run.partner->events().handshakes, 0);
                // The refusal's row may come before the partner has read the refusal.
                EXPECT_TRUE(run.driver.waitFor([&] { return !run.partner->events().lastRefusal.isEmpty(); },
                                               VerdictDeadline));
                EXPECT_EQ(run.partner->events().lastRefusal, QStringLiteral("Unauthenticated"));
            },
    },
    {
        .name = "WrongKey",
        .page = TPageIndex::piInitService,
        .fault = peer::PartnerFault::WrongKey,
        .walked = true,
        .act = [](VerdictsEndToEnd& run) { run.reach(TPageIndex::piInitService); },
        .mismatch = Mismatch::HandshakeKey,
        .line = [](VerdictsEndToEnd&) { return MismatchText(Mismatch::HandshakeKey); },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // The refusal must be of the unknown-key kind, and the handshake request row that
                // led to it is looked for between the page's first row and the refusal.
                const auto refused =
                    std::ranges::find(page, rows.end(), LinkEventKind::HandshakeRefused, &LinkEvent::kind);
                ASSERT_NE(refused, rows.end());
                EXPECT_EQ(refused->refusal, relay::HandshakeRefusal::UnknownKey);
                const auto request = std::find_if(
                    page, refused, [](const LinkEvent& row) { return IsRequest(row, "RC_INIT_RELAY"); });
                ASSERT_NE(request, refused);
                EXPECT_EQ(request->summary, QStringLiteral("핸드셰이크 요청: 인증 키 불일치"));
                // The refusal's row may come before the partner has read the refusal.
                EXPECT_TRUE(run.driver.waitFor([&] { return !run.partner->events().lastRefusal.isEmpty(); },
                                               VerdictDeadline));
                // The partner's last refusal text must be the unknown-key text.
                EXPECT_EQ(run.partner->events().lastRefusal, QStringLiteral("Unknown Sign Key"));
            },
    },
    {
        .name = "HandshakeWithoutStamp",
        .page = TPageIndex::piInitService,
        .fault = std::nullopt,
        .walked = true,
        .act =
            [](VerdictsEndToEnd& run) {
                // Without a stamp the partner's time of day is midnight, which passes within 5 s of it.
                constexpr int Margin = 15'000;
                // Milliseconds since local midnight; with the 15 000 ms margin the case is skipped
                // from 86 385 000 ms on and below 15 000 ms.
                const int now = QTime::currentTime().msecsSinceStartOfDay();
                if (now < Margin || now > 24 * 3600 * 1000 - Margin)
                    GTEST_SKIP() << "too close to midnight, where a handshake without a stamp passes";
                // pageFirstRow is set after Start and before the client connects, so the page's
                // rows begin with this client.
                ASSERT_TRUE(run.driver.clickStart());
                run.pageFirstRow = run.rows().size();
                run.client.connect(run.driver.port());
                // Sends the auth key without a usable stamp; no partner program runs in this case.
                run.client.sendHandshake(peer::HandshakeRequest{run.driver.authKey(), QString()});
            },
        .mismatch = Mismatch::HandshakeStamp,
        .line = [](VerdictsEndToEnd&) { return MismatchText(Mismatch::HandshakeStamp); },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                const auto refused =
                    std::ranges::find(page, rows.end(), LinkEventKind::HandshakeRefused, &LinkEvent::kind);
                ASSERT_NE(refused, rows.end());
                EXPECT_EQ(refused->refusal, relay::HandshakeRefusal::Clock);
                // With no stamp there is no offset to record; the summary gives the reason in its
                // place.
                EXPECT_FALSE(refused->clockOffsetMs.has_value());
                EXPECT_EQ(refused->summary,
                          QStringLiteral("핸드셰이크 거절: utc가 없어 자정으로 간주한 시각이 맞지 않음"));
                // The client must also get the refusal itself, not only the log row.
                const std::optional<peer::Incoming> reply = run.client.waitReply(VerdictDeadline);
                ASSERT_TRUE(reply.has_value());
                EXPECT_EQ(reply->rspMsg(), QStringLiteral("Unauthenticated"));
            },
    },
    {
        .name = "LongLine",
        .page = TPageIndex::piCheckCallback,
        .fault = peer::PartnerFault::LongLine,
        .walked = true,
        .act = [](VerdictsEndToEnd& run) { run.reachAndStart(TPageIndex::piCheckCallback); },
        .mismatch = Mismatch::LineEnded,
        .line =
            [](VerdictsEndToEnd&) {
                // The line states the 16384-byte limit, so it changes along with that limit.
                return MismatchText(Mismatch::LineEnded, {QStringLiteral("줄이 16384바이트를 넘음")});
            },
        .checkRows =
            [](VerdictsEndToEnd&, const Rows& rows, Rows::const_iterator page) {
                // The first ended connection on the page must have been ended by the line, because
                // it was too long.
                const auto ended = std::find_if(page, rows.end(), [](const LinkEvent& row) {
                    return row.kind == LinkEventKind::Disconnected;
                });
                ASSERT_NE(ended, rows.end());
                EXPECT_EQ(ended->end, relay::LinkEnd::Line);
                EXPECT_EQ(ended->fault, relay::LineFault::TooLong);
                // The overlong line is never logged as a verdict request.
                EXPECT_EQ(
                    std::count_if(page, rows.end(),
                                  [](const LinkEvent& row) { return IsRequest(row, "RC_RTN_NEW_DELIVERY"); }),
                    0);
            },
    },
    {
        .name = "BadStatus",
        .page = TPageIndex::piCheckCallback,
        .fault = peer::PartnerFault::BadStatus,
        .walked = true,
        .act = [](VerdictsEndToEnd& run) { run.reachAndStart(TPageIndex::piCheckCallback); },
        .mismatch = Mismatch::LineEnded,
        .line =
            [](VerdictsEndToEnd& run) {
                // The line quotes the pushed order and the status value it could not read.
                return MismatchText(
                    Mismatch::LineEnded,
                    {QStringLiteral("값을 읽을 수 없음 (주문 %1: status 'yes'는 참/거짓 값이 아님)")
                         .arg(run.pushed())});
            },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // The first verdict request on the page carries the invalid-value fault and the
                // pushed order.
                const auto verdict = std::find_if(page, rows.end(), [](const LinkEvent& row) {
                    return IsRequest(row, "RC_RTN_NEW_DELIVERY");
                });
                ASSERT_NE(verdict, rows.end());
                EXPECT_EQ(verdict->fault, relay::LineFault::InvalidValue);
                EXPECT_EQ(verdict->orderNo, run.pushed());
                // Searches from the verdict on, for the ending of the same connection, with the
                // same fault.
                const auto ended = std::find_if(verdict, rows.end(), [&](const LinkEvent& row) {
                    return row.kind == LinkEventKind::Disconnected && row.connection == verdict->connection;
                });
                ASSERT_NE(ended, rows.end());
                EXPECT_EQ(ended->end, relay::LinkEnd::Line);
                EXPECT_EQ(ended->fault, relay::LineFault::InvalidValue);
            },
    },
    {
        .name = "NeverComplete",
        .page = TPageIndex::piCheckNewOrder,
        .fault = peer::PartnerFault::NeverComplete,
        .walked = true,
        .act =
            [](VerdictsEndToEnd& run) {
                // The new-order box ticks once the order is accepted; a well-behaved partner would
                // complete it after completionDelay.
                ASSERT_NO_FATAL_FAILURE(run.reachAndStart(TPageIndex::piCheckNewOrder));
                ASSERT_TRUE(run.driver.waitFor(
                    [&] { return run.driver.ticked(QStringLiteral("chkNONewOrder")); }, VerdictDeadline));
                // Twice as long as a well-behaved partner takes to complete.
                const auto goodCompletion = peer::PartnerBehaviour{}.completionDelay;
                // Expected to time out: over twice that delay, neither the done box ticks nor a
                // mismatch is recorded.
                EXPECT_FALSE(run.driver.waitFor(
                    [&] {
                        return run.driver.ticked(QStringLiteral("chkNODoneOrder")) ||
                               run.window().progress(TPageIndex::piCheckNewOrder).mismatch;
                    },
                    2 * goodCompletion));
            },
        .mismatch = std::nullopt,
        .line =
            [](VerdictsEndToEnd& run) {
                // With no mismatch, the page shows this waiting line, naming the pushed order.
                return QStringLiteral("파트너의 신규주문 응답과 완료처리를 기다리는 중: %1")
                    .arg(run.pushed());
            },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // Answered (refused, in fact: the order the callback page pushed is still held) and
                // never completed.
                EXPECT_EQ(std::count_if(page, rows.end(),
                                        [&](const LinkEvent& row) {
                                            // Exactly one well-formed verdict for the order, and
                                            // no completion request on the page.
                                            return IsRequest(row, "RC_RTN_NEW_DELIVERY") &&
                                                   row.orderNo == run.pushed() &&
                                                   row.fault == relay::LineFault::None;
                                        }),
                          1);
                EXPECT_EQ(std::count_if(
                              page, rows.end(),
                              [](const LinkEvent& row) { return IsRequest(row, "RC_SET_ORDER_COMPLETED"); }),
                          0);
            },
    },
    {
        .name = "DeliveryStateOfNoneOfTheThree",
        .page = TPageIndex::piUpdateDeliveryStatus,
        .fault = std::nullopt,
        .walked = false,
        .act =
            [](VerdictsEndToEnd& run) {
                // Signs in a plain client first; skipTo alone would leave the window with no
                // partner to push to.
                ASSERT_NO_FATAL_FAILURE(run.signInPlainClient());
                ASSERT_NO_FATAL_FAILURE(run.skipTo(TPageIndex::piUpdateDeliveryStatus));
                ASSERT_TRUE(run.driver.clickPageStart());
                ASSERT_TRUE(run.driver.waitFor([&] { return run.client.hasPush(); }, VerdictDeadline));
                // The order the client received must be the one the page says it pushed.
                const QString order = run.client.takePush()->dataText(u"orderNo");
                ASSERT_EQ(order, run.pushed());
                // Reports a delivery state the window does not know, for the pushed order.
                run.client.sendRiderStatus(peer::RiderStatus{order, QStringLiteral("DS_ON_THE_MOON"),
                                                             QStringLiteral("R-0001"),
                                                             QStringLiteral("Rider"), 15});
            },
        .mismatch = Mismatch::BadDeliveryState,
        .line =
            [](VerdictsEndToEnd& run) {
                return MismatchText(Mismatch::BadDeliveryState,
                                    {QStringLiteral("DS_ON_THE_MOON"), run.pushed()});
            },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // The rider-status row carries the invalid-value fault, and its summary quotes the
                // unknown state.
                const auto state = std::find_if(
                    page, rows.end(), [](const LinkEvent& row) { return IsRequest(row, "RC_RIDER_STATUS"); });
                ASSERT_NE(state, rows.end());
                EXPECT_EQ(state->fault, relay::LineFault::InvalidValue);
                EXPECT_EQ(state->summary,
                          QStringLiteral("주문 %1: 알 수 없는 배달 상태 'DS_ON_THE_MOON'").arg(run.pushed()));
                // The state is the partner's mistake to see, not a reason to end the link.
                EXPECT_EQ(std::count_if(
                              page, rows.end(),
                              [](const LinkEvent& row) { return row.kind == LinkEventKind::Disconnected; }),
                          0);
                // The client's own side must not see the connection closed either.
                EXPECT_FALSE(run.client.closedByServer());
            },
    },
    {
        // The partner stays signed in on its own connection; nothing it did is its fault.
        .name = "StrayConnectsAndLeaves",
        .page = TPageIndex::piCheckNewOrder,
        .fault = std::nullopt,
        .walked = true,
        .act =
            [](VerdictsEndToEnd& run) {
                // The partner program has signed in before the stray arrives, so the stray is a
                // second connection.
                ASSERT_NO_FATAL_FAILURE(run.reach(TPageIndex::piCheckNewOrder));
                ASSERT_TRUE(run.window().relayServer().IsAuthenticated());
                ASSERT_NO_FATAL_FAILURE(run.strayConnectsAndLeaves());
            },
        .mismatch = Mismatch::StrayConnection,
        .line =
            [](VerdictsEndToEnd& run) { return MismatchText(Mismatch::StrayConnection, {run.strayName()}); },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // The stray closed its connection itself, so the end is the partner side.
                ExpectOnlyTheStrayEnded(run, rows, page, relay::LinkEnd::Partner);
                // The partner's connection is still there and still signed in.
                EXPECT_EQ(run.window().relayServer().signedInConnectionCount(), 1);
            },
    },
    {
        .name = "StraySendsGarbage",
        .page = TPageIndex::piCheckNewOrder,
        .fault = std::nullopt,
        .walked = true,
        .act =
            [](VerdictsEndToEnd& run) {
                // Same start as the case above, with the stray speaking before it is ended.
                ASSERT_NO_FATAL_FAILURE(run.reach(TPageIndex::piCheckNewOrder));
                ASSERT_TRUE(run.window().relayServer().IsAuthenticated());
                ASSERT_NO_FATAL_FAILURE(run.straySendsGarbage());
            },
        .mismatch = Mismatch::StrayConnection,
        .line =
            [](VerdictsEndToEnd& run) { return MismatchText(Mismatch::StrayConnection, {run.strayName()}); },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // Here the window ended the stray, because of its plain-text line.
                ExpectOnlyTheStrayEnded(run, rows, page, relay::LinkEnd::Line);
                QList<relay::LineFault> faults;
                // Collects the faults of every row the stray sent, in order: the sealed line
                // opened to noise (not JSON), then the plain line that could not be opened.
                for (auto row = page; row != rows.end(); ++row) {
                    if (row->direction == LinkDirection::FromPartner &&
                        ConnectionText(row->connection) == run.strayName())
                        faults << row->fault;
                }
                EXPECT_EQ(faults, (QList<relay::LineFault>{relay::LineFault::NotJson,
                                                           relay::LineFault::MalformedSealedLine}));
            },
    },
    {
        // The partner's sign key went with another connection, but its own connection is still the
        // partner's: what it sends there is its own.
        .name = "PartnersOwnLineAfterAStray",
        .page = TPageIndex::piCheckNewOrder,
        .fault = std::nullopt,
        .walked = false,
        .act =
            [](VerdictsEndToEnd& run) {
                // Signs in a plain client, skips to the new-order page, and lets the stray come
                // and go.
                ASSERT_NO_FATAL_FAILURE(run.signInPlainClient());
                ASSERT_NO_FATAL_FAILURE(run.skipTo(TPageIndex::piCheckNewOrder));
                ASSERT_NO_FATAL_FAILURE(run.strayConnectsAndLeaves());
                // The stray mismatch must be recorded first; the client's line that follows must
                // then replace it with a line-ended verdict.
                ASSERT_TRUE(run.driver.waitFor(
                    [&] {
                        return run.window().progress(TPageIndex::piCheckNewOrder).mismatch ==
                               Mismatch::StrayConnection;
                    },
                    VerdictDeadline))
                    << run.window().verdictLine(TPageIndex::piCheckNewOrder).toStdString();
                run.client.sendLine("QUJD"); // too short to hold salt and IV
            },
        .mismatch = Mismatch::LineEnded,
        .line =
            [](VerdictsEndToEnd&) {
                // The line names the fault text of a malformed sealed line.
                return MismatchText(Mismatch::LineEnded, {FaultText(relay::LineFault::MalformedSealedLine)});
            },
        .checkRows =
            [](VerdictsEndToEnd& run, const Rows& rows, Rows::const_iterator page) {
                // The connection that ended is the signed-in one, not the stray's, and it keeps
                // its sign key.
                const auto own = std::find_if(page, rows.end(), [](const LinkEvent& row) {
                    return row.kind == LinkEventKind::Disconnected && row.signedIn;
                });
                ASSERT_NE(own, rows.end());
                EXPECT_EQ(own->end, relay::LinkEnd::Line);
                EXPECT_FALSE(own->signKeyForgotten);
                EXPECT_NE(ConnectionText(own->connection), run.strayName());
            },
    },
    {
        // Before anyone signed in, the only one talking may be the partner, whose handshake line
        // could not be opened.
        .name = "UnopenableLineBeforeAnyoneSignedIn",
        .page = TPageIndex::piInitService,
        .fault = std::nullopt,
        .walked = true,
        .act =
            [](VerdictsEndToEnd& run) {
                // No partner program; pageFirstRow starts at this client's connection.
                ASSERT_TRUE(run.driver.clickStart());
                run.pageFirstRow = run.rows().size();
                run.client.connect(run.driver.port());
                // Sent before any handshake, so the window sees a line it cannot open from someone
                // who is not signed in.
                run.client.sendLine("QUJD");
            },
        .mismatch = Mismatch::LineEnded,
        .line =
            [](VerdictsEndToEnd&) {
                return MismatchText(Mismatch::LineEnded, {FaultText(relay::LineFault::MalformedSealedLine)});
            },
        .checkRows =
            [](VerdictsEndToEnd&, const Rows& rows, Rows::const_iterator page) {
                // The first ended connection on the page had not signed in and had no sign key to
                // forget.
                const auto ended =
                    std::ranges::find(page, rows.end(), LinkEventKind::Disconnected, &LinkEvent::kind);
                ASSERT_NE(ended, rows.end());
                EXPECT_FALSE(ended->signedIn);
                EXPECT_FALSE(ended->signKeyForgotten);
            },
    },
    {
        .name = "StartPressedWithNoPartner",
        .page = TPageIndex::piCheckNewOrder,
        .fault = std::nullopt,
        .walked = false,
        .act =
            [](VerdictsEndToEnd& run) {
                // No one has signed in; starting the page must be refused before anything is sent.
                ASSERT_NO_FATAL_FAILURE(run.skipTo(TPageIndex::piCheckNewOrder));
                ASSERT_TRUE(run.driver.clickPageStart());
            },
        .mismatch = Mismatch::NoPartner,
        .line = [](VerdictsEndToEnd&) { return MismatchText(Mismatch::NoPartner); },
        .checkRows =
            [](VerdictsEndToEnd&, const Rows& rows, Rows::const_iterator page) {
                // Not a single row went to the partner on this page.
                EXPECT_EQ(std::count_if(
                              page, rows.end(),
                              [](const LinkEvent& row) { return row.direction == LinkDirection::ToPartner; }),
                          0);
            },
    },
};

// The VerdictsEndToEnd fixture, with one FaultCase as its parameter.
class FaultyPartner : public VerdictsEndToEnd, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultyPartner, ShowsWhyOnTheRightPageAndInTheLinkLog) {
    const FaultCase& fault = GetParam();
    // Plants the fault in `behaviour` before act, since the partner program is built from it when
    // the service page is shown.
    if (fault.fault)
        peer::PlantFault(behaviour, *fault.fault);
    // act may skip the test (the midnight check), so the skip is tested before anything else.
    ASSERT_NO_FATAL_FAILURE(fault.act(*this));
    if (IsSkipped())
        return;

    // The poll rebuilds the expected line on every round and looks it up among the recorded
    // snapshots; `seen` keeps the match for the checks below.
    const Shown* seen = nullptr;
    const bool showed = driver.waitFor(
        [&] {
            const QString line = fault.line(*this);
            seen = findShown(fault.page, fault.mismatch, line);
            return seen != nullptr;
        },
        VerdictDeadline);
    // On a timeout, shows the line expected and the one the page shows now.
    ASSERT_TRUE(showed) << "expected: " << fault.line(*this).toStdString()
                        << "\nnow: " << window().verdictLine(fault.page).toStdString();
    // As the operator saw it beside the wizard at that moment.
    EXPECT_EQ(seen->stripVerdict, seen->line);
    // The step label is the page number, "/ 9", and the page's title.
    EXPECT_EQ(
        seen->step,
        QStringLiteral("%1 / 9 %2").arg(static_cast<int>(fault.page)).arg(driver.pageTitle(fault.page)));
    // A walked case has passed every page before its own; the others show none.
    EXPECT_EQ(seen->passedPages, PassedPagesText(fault.walked ? static_cast<int>(fault.page) : 1));
    // ...and now, the strip following the page it shows.
    EXPECT_EQ(driver.currentPage(), fault.page);
    EXPECT_EQ(strip("lbVerdict"), window().verdictLine(fault.page));
    // ...and on the page itself, under its boxes, when it saw what it does not accept.
    const auto* pageLine = harness.widget<QLabel>("lbPageVerdict");
    // The page's own label is shown only for a mismatch, with the full verdict as its tooltip; a
    // waiting line leaves it hidden and its tooltip empty.
    EXPECT_EQ(pageLine->isVisible(), fault.mismatch.has_value());
    EXPECT_EQ(pageLine->toolTip(), fault.mismatch ? window().verdictLine(fault.page) : QString());
    EXPECT_EQ(strip("lbStep"), window().stepText());
    // No case may let the operator go on.
    EXPECT_FALSE(driver.nextEnabled());

    if (fault.walked) {
        // Pages are numbered from 1, and the loop covers each page before the faulty one.
        for (int page = 1; page < static_cast<int>(fault.page); ++page) {
            const auto passed = static_cast<TPageIndex>(page);
            EXPECT_TRUE(window().pagePassed(passed)) << page;
            EXPECT_EQ(window().verdictLine(passed), LeftPassedVerdict) << page;
            EXPECT_FALSE(window().progress(passed).mismatch.has_value()) << page;
        }
    }

    // Gives checkRows the whole log, plus an iterator to the page's first row.
    const Rows all = rows();
    fault.checkRows(*this, all, all.begin() + static_cast<std::ptrdiff_t>(pageFirstRow));
    // Any failure so far, not only one from checkRows, adds the full log to the output.
    if (HasFailure())
        ADD_FAILURE() << "link log:\n" << Dump(all);
}

// Names each instance after its case; gtest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(VerdictsEndToEnd, FaultyPartner, ::testing::ValuesIn(FaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The longest verdicts still fit the fixed window on one line: cut, with the whole in the tooltip.
TEST_F(VerdictsEndToEnd, LongVerdictIsCutToOneLineUnderTheBoxes) {
    // A plain client with the new-order page started, so a verdict can be sent straight away.
    ASSERT_NO_FATAL_FAILURE(signInPlainClient());
    ASSERT_NO_FATAL_FAILURE(skipTo(TPageIndex::piCheckNewOrder));
    ASSERT_TRUE(driver.clickPageStart());
    ASSERT_TRUE(client.waitPush(VerdictDeadline));
    // 6003 characters; the end of the line must not show on the label, only in its tooltip.
    const QString orderNo = QString(6000, u'W') + QStringLiteral("END");
    // A verdict for an order the page never pushed, which records an unlisted-verdict mismatch
    // quoting the long number.
    client.sendNewDeliveryVerdict(orderNo, true);
    ASSERT_TRUE(driver.waitFor(
        [&] { return window().progress(TPageIndex::piCheckNewOrder).mismatch == Mismatch::UnlistedVerdict; },
        VerdictDeadline));

    auto* line = harness.widget<QLabel>("lbPageVerdict");
    ASSERT_TRUE(line->isVisible());
    EXPECT_TRUE(line->toolTip().contains(orderNo));
    EXPECT_FALSE(line->text().contains(QStringLiteral("END")));
    // Up to two font lines of height is allowed, so one wrapped line would already fail.
    EXPECT_LE(line->height(), 2 * QFontMetrics(line->font()).height()) << "one line, never wrapped";
    const QRect placed(line->mapTo(&window(), QPoint()), line->size());
    EXPECT_TRUE(window().rect().contains(placed));
    // The label may not overlap the Next or first-page buttons.
    for (const char* button : {"btnNext", "btnGotoFirst"}) {
        const auto* widget = harness.widget<QWidget>(button);
        EXPECT_FALSE(placed.intersects(QRect(widget->mapTo(&window(), QPoint()), widget->size()))) << button;
    }
    // The long text must not grow the fixed-size window.
    EXPECT_EQ(window().size(), QSize(661, 466));
}

// A partner that does everything right: every page passes on its own rule, none records a mismatch on
// the way, and the strip beside the wizard counts the passed pages one by one.
TEST_F(VerdictsEndToEnd, PassingRunRecordsNoMismatchAndCountsThePassedPages) {
    // walkTo stops once the finalize page is shown without running its handler, so pageShown is
    // called here to make the partner finalize while the page is still up.
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piFinalizeService));
    // An operator is slower than the driver: the partner's leaving reaches the log while the page is
    // still shown, where it is what the page waits for.
    pageShown(TPageIndex::piFinalizeService);
    // The page's box must tick and the log's last row must be the partner ending its connection.
    ASSERT_TRUE(driver.waitFor(
        [&] {
            const Rows all = rows();
            return driver.ticked(QStringLiteral("chkFSDone")) && !all.empty() &&
                   all.back().kind == LinkEventKind::Disconnected &&
                   all.back().end == relay::LinkEnd::Partner;
        },
        VerdictDeadline));
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piReport));

    // Every certified page must end passed, with no mismatch, and with the left-passed line.
    for (int page = 1; page <= CertifiedPageCount(); ++page) {
        const auto index = static_cast<TPageIndex>(page);
        EXPECT_TRUE(window().pagePassed(index)) << page;
        EXPECT_FALSE(window().progress(index).mismatch.has_value())
            << page << ": " << window().progress(index).mismatchText.toStdString();
        EXPECT_EQ(window().verdictLine(index), LeftPassedVerdict) << page;
        // Shown before Next was pressed, beside the wizard too.
        const Shown* passed = findShown(index, std::nullopt, PassedVerdict);
        ASSERT_NE(passed, nullptr) << page;
        EXPECT_EQ(passed->stripVerdict, PassedVerdict);
    }
    // Collapses runs of the same passed-pages text. With 3 certified pages, the result must read:
    // none, then 1, then 1 2, then 1 2 3, so each step adds exactly one page.
    QStringList counted;
    for (const Shown& seen : shown) {
        if (counted.isEmpty() || counted.constLast() != seen.passedPages)
            counted << seen.passedPages;
    }
    QStringList oneByOne;
    for (int page = 1; page <= CertifiedPageCount() + 1; ++page)
        oneByOne << PassedPagesText(page);
    EXPECT_EQ(counted, oneByOne);
    // The strip now shows the report step and the final message.
    EXPECT_EQ(strip("lbStep"), QStringLiteral("보고서"));
    EXPECT_EQ(strip("lbVerdict"),
              QStringLiteral("모든 단계를 통과했습니다. 「결과 저장하기」로 결과 파일을 저장하세요."));
}

// The run's reconnection time is told only once it was measured: neither the figure the page's clock
// starts from nor what it counts while nobody comes back is one.
TEST_F(VerdictsEndToEnd, ReconnectionTimeIsToldOnlyOnceMeasured) {
    // Empty while no reconnection time has been recorded.
    const auto told = [&] { return window().evidenceRun().reconnectSeconds; };
    ASSERT_TRUE(driver.clickStart());
    EXPECT_EQ(told(), QString());
    // No partner, so no one comes back after the drop, and the page's clock keeps counting.
    ASSERT_NO_FATAL_FAILURE(skipTo(TPageIndex::piCheckReconnect));
    // The listener reopens after 2 to 6 s, and the clock counts from then on.
    ASSERT_TRUE(
        driver.waitFor([&] { return driver.reconnectFigure() != QStringLiteral("0.00"); }, VerdictDeadline));
    EXPECT_EQ(told(), QString());
    // The evidence report built now states that the time was not measured.
    EXPECT_TRUE(
        BuildEvidenceReport(window().evidenceRun())->toPlainText().contains(QStringLiteral("측정하지 않음")));

    // The first handshake after the reopening gives the measured time, and it must equal the
    // figure shown.
    client.connect(driver.port());
    client.sendHandshake(peer::HandshakeRequest{driver.authKey(), std::nullopt});
    ASSERT_TRUE(driver.waitFor([&] { return !told().isEmpty(); }, VerdictDeadline));
    EXPECT_EQ(told(), driver.reconnectFigure());
    EXPECT_TRUE(driver.nextEnabled());
}

// A failed open is recorded as a failure, and the test goes on with whatever readAll gives.
QByteArray ReadAll(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// UTC time in year-month-day, a literal T, hours, minutes and seconds, then Z, as the saved report
// writes it.
QString UtcText(const QDateTime& time) {
    return time.toUTC().toString(u"yyyy-MM-dd'T'hh:mm:ss'Z'");
}

// The keys of a whole run, the sign keys caught at each handshake the partner saw accepted, against
// everything the link log and the evidence report show or write.
TEST_F(VerdictsEndToEnd, NoSecretReachesTheLinkLogOrTheReports) {
    // Filled from the partner's notice callback while the test's thread reads it, so a mutex
    // guards the list.
    struct SignKeys {
        std::mutex mutex;
        QStringList keys;
    };
    // Shared, so that the copy of the callback the partner keeps holds the list alive as well.
    const auto signKeys = std::make_shared<SignKeys>();
    // On each accepted or reconnected handshake, keeps the server's current sign key, once per
    // distinct non-empty value.
    behaviour.onNotice = [signKeys, server = &window().relayServer()](const peer::PartnerNotice& notice) {
        if (notice.kind != peer::PartnerNoticeKind::HandshakeAccepted &&
            notice.kind != peer::PartnerNoticeKind::Reconnected)
            return;
        const QString key = server->signKey().get();
        const std::lock_guard lock(signKeys->mutex);
        if (!key.isEmpty() && !signKeys->keys.contains(key))
            signKeys->keys << key;
    };
    // Read before the walk, while the key is still on the service page.
    const QString authKey = driver.authKey();
    ASSERT_NO_FATAL_FAILURE(walkTo(TPageIndex::piReport));

    // Besides the full auth key, two 16-character pieces of it (from index 0 and from index 20)
    // count as leaks, along with the phrases from commons.
    QStringList secrets{authKey,
                        authKey.left(16),
                        authKey.mid(20, 16),
                        commons::RelayPhrasePrefix(),
                        commons::RelayPhraseWord(),
                        commons::AuthKeyPhrase(),
                        commons::HostPassPhrase()};
    QStringList keys;
    {
        const std::lock_guard lock(signKeys->mutex);
        keys = signKeys->keys;
    }
    // At least two keys are needed: the first handshake's and the one after the drop.
    ASSERT_GE(keys.size(), 2) << "the first handshake and the one after the drop";
    for (const QString& key : keys) {
        ASSERT_EQ(key.size(), 38);
        // Each key must be 38 characters long; besides the whole key, 8 characters from index 1
        // and 8 from index 25 count as leaks.
        secrets << key << key.mid(1, 8) << key.mid(25, 8); // all but the last four digits
    }

    QTemporaryDir dir;
    // The report made by the window's own call, told when it is done.
    std::optional<QString> saved;
    // The callback gets an error text; an empty text means the save succeeded.
    window().saveEvidenceReport(dir.filePath(QStringLiteral("direct.pdf")),
                                [&](const QString& error) { saved = error; });
    ASSERT_TRUE(driver.waitFor([&] { return saved.has_value(); }, VerdictDeadline));
    EXPECT_EQ(*saved, QString());
    // ...and the one the operator saves from the link log's strip.
    window().setEvidenceFileChooser(
        [&](const QString&) { return dir.filePath(QStringLiteral("report.pdf")); });
    harness.click("btnSaveEvidence");
    const QString pdfPath = dir.filePath(QStringLiteral("report.pdf"));
    const QString htmlPath = dir.filePath(QStringLiteral("report.html"));
    ASSERT_TRUE(
        driver.waitFor([&] { return QFile::exists(pdfPath) && QFile::exists(htmlPath); }, VerdictDeadline));
    EXPECT_TRUE(harness.errors.isEmpty()) << harness.errors.join(u'\n').toStdString();
    // Both PDFs must start with the PDF file header.
    for (const char* pdf : {"direct.pdf", "report.pdf"})
        EXPECT_TRUE(ReadAll(dir.filePath(QString::fromLatin1(pdf))).startsWith("%PDF-")) << pdf;

    // Every field of every log row, plus the detail text built from it.
    QStringList outputs;
    const Rows all = rows();
    for (const LinkEvent& row : all)
        outputs << row.code << row.orderNo << row.summary << row.json << row.detail << LinkDetailText(row);
    QString chosenLog;
    // The chooser returns `chosenLog` as it stands at click time, so one chooser serves both
    // saves.
    window().linkLogWindow()->setSaveFileChooser([&](const QString&) { return chosenLog; });
    for (const char* name : {"log.jsonl", "log.txt"}) {
        chosenLog = dir.filePath(QString::fromLatin1(name));
        harness.click("btnSaveLog");
        outputs << QString::fromUtf8(ReadAll(chosenLog));
    }
    // The report as it would be built now, in HTML and as plain text, plus both saved HTML files.
    const auto report = BuildEvidenceReport(window().evidenceRun());
    outputs << report->toHtml() << report->toPlainText();
    const QString html = QString::fromUtf8(ReadAll(htmlPath));
    outputs << html << QString::fromUtf8(ReadAll(dir.filePath(QStringLiteral("direct.html"))));
    // Compared without regard to case; the first leak stops the test and prints the output that
    // holds it.
    for (const QString& output : outputs) {
        for (const QString& secret : secrets)
            ASSERT_FALSE(output.contains(secret, Qt::CaseInsensitive)) << output.toStdString();
    }

    // The saved report tells the run: the tool, the machine and the times, the link, each page, the
    // reconnection and the log, the keys shown as the log shows them.
    QTextDocument document;
    // The report is compared as plain text, so that markup does not split the expected parts.
    document.setHtml(html);
    const QString text = document.toPlainText();
    const EvidenceRun thisBuild = ThisBuildRun();
    // The first key appears only in masked form.
    QStringList expected{QStringLiteral("도구"),
                         QStringLiteral("버전"),
                         thisBuild.toolVersion,
                         QStringLiteral("빌드 (git 커밋)"),
                         thisBuild.buildCommit,
                         QStringLiteral("운영체제"),
                         QSysInfo::kernelVersion(),
                         QStringLiteral("보고서 작성 (현지 시각)"),
                         QStringLiteral("보고서 작성 (UTC)"),
                         QStringLiteral("127.0.0.1:%1").arg(driver.port()),
                         QStringLiteral("첫 핸드셰이크 완료"),
                         UtcText(*window().firstHandshake()),
                         QStringLiteral("재접속 시간"),
                         QStringLiteral("%1초").arg(driver.reconnectFigure()),
                         ReconnectMeasurement,
                         QStringLiteral("연결 로그"),
                         commons::MaskSignKey(keys.first())};
    // Each page gives its number and title, its start and pass times in UTC, and each event text
    // it recorded.
    for (int page = 1; page <= CertifiedPageCount(); ++page) {
        const auto index = static_cast<TPageIndex>(page);
        const PageProgress& course = window().progress(index);
        expected << QStringLiteral("%1. %2").arg(page).arg(driver.pageTitle(index))
                 << UtcText(*course.started) << UtcText(*course.passed);
        for (const EvidencePage::Event& event : course.events)
            expected << event.text;
    }
    for (const QString& part : expected)
        EXPECT_TRUE(text.contains(part)) << part.toStdString();
    // At least one left-passed line and one verdict heading per certified page.
    EXPECT_GE(text.count(LeftPassedVerdict), CertifiedPageCount());
    EXPECT_GE(text.count(QStringLiteral("판정")), CertifiedPageCount());
    // At least one local time followed by its UTC offset.
    EXPECT_TRUE(text.contains(
        QRegularExpression(QStringLiteral(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(UTC[+-]\d\d:\d\d\))"))))
        << text.left(3000).toStdString();
}

} // namespace
} // namespace vantrel
