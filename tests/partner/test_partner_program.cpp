/*
 * Tests the reference partner program against the relay's server side running in this same
 * process. A parameterised suite takes each listed partner fault twice, once planted and once
 * absent, and runs it through a scenario. The scenario's drive step pushes orders or reopens the
 * listener until a common end is reached. Its shows predicate then checks the server's reactions
 * and link rows, and it must hold only when the fault is planted. A second fixture records the
 * partner's notices and checks their order across a drop and reconnect, and checks how asking for
 * delivery states replaces an order's completion.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QString>

#include <gtest/gtest.h>

#include "peer/PartnerFaults.h"
#include "peer/PartnerProgram.h"
#include "platform/SystemServices.h"
#include "tests/partner/RelaySide.h"
#include "tests/support/TestSupport.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using peer::PartnerFault;
using peer::PartnerNoticeKind;
using relay::LinkEventKind;
using test::Reaction;
using test::WaitFor;

// Generous: the slow partner alone takes 6 s to come back.
constexpr auto Deadline = 30s;
// The window's limit for coming back after the listener reopened.
constexpr std::uint32_t ReconnectLimitMs = 5000;

// Scenarios tell orders apart only by these numbers, which ride in the pushed messages and come
// back on reactions.
const QString Order1 = QStringLiteral("T001");
const QString Order2 = QStringLiteral("T002");

// The server's side and the reference partner program, with or without one fault.
class PartnerRun {
public:
    // The behaviour is filled in this order: the side's key and port, then the scenario's pacing,
    // then the fault. A planted fault therefore has the last word over anything tune set. Either
    // argument may be empty.
    PartnerRun(std::optional<PartnerFault> fault, void (*tune)(peer::PartnerBehaviour&)) {
        peer::PartnerBehaviour behaviour;
        behaviour.authKey = test::RelaySide::authKey();
        // side is declared before partner, so it is already constructed and listening when the
        // constructor body asks for its port.
        behaviour.port = side.port();
        if (tune)
            tune(behaviour);
        if (fault)
            peer::PlantFault(behaviour, *fault);
        partner = std::make_unique<peer::PartnerProgram>(std::move(behaviour));
        partner->start();
    }
    // Stops the partner while the server side is still open, the same order member destruction
    // would give, since partner is declared after side.
    ~PartnerRun() { partner.reset(); }

    // Returns false once Deadline passes, so a scenario that never reaches its end fails instead
    // of hanging.
    bool waitFor(const std::function<bool()>& condition) { return WaitFor(condition, Deadline); }
    bool waitSignedIn() {
        // The first Connected reaction the server side records means the partner is signed in.
        return waitFor([&] { return side.count(Reaction::Kind::Connected) >= 1; });
    }
    // The handshake was answered either way. A refusal's row may be written before the partner has
    // read the refusal, so both are awaited.
    bool waitHandshakeAnswered() {
        return waitFor([&] {
            return side.count(Reaction::Kind::Connected) >= 1 ||
                   (!side.rows(LinkEventKind::HandshakeRefused).empty() &&
                    !partner->events().lastRefusal.isEmpty());
        });
    }
    // The first order was answered, or its connection ended.
    bool waitVerdictOrEnd() {
        // A bad line can make the server end the connection before any verdict, so the end row
        // counts as an answer too.
        return waitFor([&] {
            return side.count(Reaction::Kind::Verdict) >= 1 ||
                   !side.rows(LinkEventKind::Disconnected).empty();
        });
    }
    // Some row of a connection the server ended for a line with `fault`.
    bool endedForLine(relay::LineFault fault) const {
        const auto ended = side.rows(LinkEventKind::Disconnected);
        return std::any_of(ended.begin(), ended.end(), [&](const LinkEvent& row) {
            // Only ends the server chose because of a line, and only for this fault, count here.
            return row.end == relay::LinkEnd::Line && row.fault == fault;
        });
    }
    std::optional<LinkEvent> refusal() const {
        const auto refused = side.rows(LinkEventKind::HandshakeRefused);
        // The first refusal row if there is one. Scenarios need it to compare the refusal's kind
        // and clock offset.
        return refused.empty() ? std::nullopt : std::optional(refused.front());
    }

    test::RelaySide side;
    std::unique_ptr<peer::PartnerProgram> partner;
    // Set just before the listener reopens in the SlowReconnect scenario, and compared against the
    // tick of the later sign-in.
    std::uint32_t reopenedTick = 0;
};

// What the server does to show a fault, and how the fault shows there. Each scenario reaches its end
// with the fault and without it; the effect must show with it only.
struct FaultScenario {
    PartnerFault fault;
    void (*tune)(peer::PartnerBehaviour&); // test pacing, the same with the fault and without
    // Drive steps assert fatally, so the test runs them under ASSERT_NO_FATAL_FAILURE.
    void (*drive)(PartnerRun&);
    // True when the fault's effect shows at the server. It is expected to match whether the fault
    // was planted.
    bool (*shows)(const PartnerRun&);
};

void CompleteAtOnce(peer::PartnerBehaviour& behaviour) {
    // The completion then goes out before the partner reads its next push, so a later verdict proves
    // that an earlier completion that is not there never came.
    behaviour.completionDelay = 0ms;
}

// The test looks up each entry by its fault, so every fault that PartnerFaults() lists needs an
// entry here, or its test fails at the lookup.
const FaultScenario Scenarios[] = {
    {PartnerFault::AcceptDuplicate, nullptr,
     [](PartnerRun& run) {
         ASSERT_TRUE(run.waitSignedIn());
         // Both copies come while the first is held: it completes only after 1.5 s.
         ASSERT_TRUE(run.side.pushOrder(Order1));
         // The same order number is pushed twice. Without the fault, fewer than two verdicts carry
         // a true status, and that count is what shows checks.
         ASSERT_TRUE(run.side.pushOrder(Order1));
         // Waits for both verdicts for the order, whatever their status.
         ASSERT_TRUE(run.waitFor([&] { return run.side.count(Reaction::Kind::Verdict, Order1) == 2; }));
     },
     [](const PartnerRun& run) {
         const auto reactions = run.side.reactions();
         return std::count_if(reactions.begin(), reactions.end(), [](const Reaction& r) {
                    return r.kind == Reaction::Kind::Verdict && r.status;
                }) == 2;
     }},
    {PartnerFault::SlowReconnect, nullptr,
     [](PartnerRun& run) {
         ASSERT_TRUE(run.waitSignedIn());
         // Closing drops the partner's link. The tick is taken before reopening, so the time
         // measured includes only the wait after the listener is back.
         run.side.server().close();
         run.reopenedTick = platform::TickCount();
         run.side.server().open();
         // A second Connected reaction is the partner signed in again.
         ASSERT_TRUE(run.waitFor([&] { return run.side.count(Reaction::Kind::Connected) >= 2; }));
     },
     [](const PartnerRun& run) {
         const auto reactions = run.side.reactions();
         const auto last = std::find_if(reactions.rbegin(), reactions.rend(), [](const Reaction& r) {
             return r.kind == Reaction::Kind::Connected;
         });
         // The drive step waited for two Connected reactions, so the search always finds one. For
         // example, a reopen at tick 1000 and a sign-in at tick 7000 give 6000, which is at least
         // 5000 and so shows the fault.
         return last->tick - run.reopenedTick >= ReconnectLimitMs;
     }},
    {PartnerFault::NeverComplete, CompleteAtOnce,
     [](PartnerRun& run) {
         ASSERT_TRUE(run.waitSignedIn());
         ASSERT_TRUE(run.side.pushOrder(Order1));
         // With no completion delay, any completion of T001 is sent before the partner reads this
         // second push.
         ASSERT_TRUE(run.side.pushOrder(Order2));
         // Once T002's verdict has arrived, a completion of T001 that is still missing never came.
         ASSERT_TRUE(run.waitFor([&] { return run.side.count(Reaction::Kind::Verdict, Order2) == 1; }));
     },
     [](const PartnerRun& run) {
         return run.side.count(Reaction::Kind::Verdict, Order1) == 1 &&
                run.side.count(Reaction::Kind::Completion) == 0;
     }},
    {PartnerFault::WrongKey, nullptr, [](PartnerRun& run) { ASSERT_TRUE(run.waitHandshakeAnswered()); },
     [](const PartnerRun& run) {
         // The server must record an unknown-key refusal, nobody may sign in, and the partner must
         // have read the refusal's text.
         const auto refused = run.refusal();
         return refused && refused->refusal == relay::HandshakeRefusal::UnknownKey &&
                run.side.count(Reaction::Kind::Connected) == 0 &&
                run.partner->events().lastRefusal == u"Unknown Sign Key";
     }},
    {PartnerFault::ClockOff, nullptr, [](PartnerRun& run) { ASSERT_TRUE(run.waitHandshakeAnswered()); },
     [](const PartnerRun& run) {
         // The stamp holds whole seconds, so 10 s ahead reads as 9 to 10 s, less the time it travelled.
         const auto refused = run.refusal();
         // The offset is optional and is checked before it is read. The accepted window is above
         // 8000 and up to 10000 ms.
         return refused && refused->refusal == relay::HandshakeRefusal::Clock && refused->clockOffsetMs &&
                *refused->clockOffsetMs > 8000 && *refused->clockOffsetMs <= 10000 &&
                run.side.count(Reaction::Kind::Connected) == 0 &&
                run.partner->events().lastRefusal == u"Unauthenticated";
     }},
    {PartnerFault::UnknownOrder, CompleteAtOnce,
     [](PartnerRun& run) {
         ASSERT_TRUE(run.waitSignedIn());
         ASSERT_TRUE(run.side.pushOrder(Order1));
         // Counts a completion of any order, so a completion sent under another number also ends
         // the drive step.
         ASSERT_TRUE(run.waitFor([&] { return run.side.count(Reaction::Kind::Completion) == 1; }));
     },
     [](const PartnerRun& run) {
         const auto reactions = run.side.reactions();
         // When the fault is planted, no reaction names T001 at all, yet the single verdict
         // arrived. That means the completion counted above carried another order number.
         const bool forOrder1 = std::any_of(reactions.begin(), reactions.end(),
                                            [](const Reaction& r) { return r.orderNo == Order1; });
         return !forOrder1 && run.side.count(Reaction::Kind::Verdict) == 1;
     }},
    {PartnerFault::BadStatus, nullptr,
     [](PartnerRun& run) {
         ASSERT_TRUE(run.waitSignedIn());
         ASSERT_TRUE(run.side.pushOrder(Order1));
         // The absent run ends with a verdict. The planted run ends when the server drops the
         // line.
         ASSERT_TRUE(run.waitVerdictOrEnd());
     },
     [](const PartnerRun& run) {
         const auto ended = run.side.rows(LinkEventKind::Disconnected);
         // The && stops early when no line-ended row exists, so the first Disconnected row is read
         // only after one is known to be there.
         return run.endedForLine(relay::LineFault::InvalidValue) &&
                ended.front().detail == u"'yes' is not a valid boolean value" &&
                run.side.count(Reaction::Kind::Verdict) == 0;
     }},
    {PartnerFault::LongLine, nullptr,
     [](PartnerRun& run) {
         ASSERT_TRUE(run.waitSignedIn());
         ASSERT_TRUE(run.side.pushOrder(Order1));
         ASSERT_TRUE(run.waitVerdictOrEnd());
     },
     [](const PartnerRun& run) {
         return run.endedForLine(relay::LineFault::TooLong) && run.side.count(Reaction::Kind::Verdict) == 0;
     }},
};

// Each parameter pairs a fault's table entry with whether it is planted.
class PartnerFaults : public ::testing::TestWithParam<std::tuple<peer::PartnerFaultInfo, bool>> {};

TEST_P(PartnerFaults, ShowAtTheServerOnlyWhenPlanted) {
    const auto& [fault, planted] = GetParam();
    const FaultScenario* scenario =
        std::find_if(std::begin(Scenarios), std::end(Scenarios),
                     [&](const FaultScenario& s) { return s.fault == fault.fault; });
    // Stops here if the table lacks an entry for this fault.
    ASSERT_NE(scenario, std::end(Scenarios)) << "no scenario shows " << fault.name;

    // Both runs use the scenario's pacing, so the fault is the only difference between them.
    PartnerRun run(planted ? std::optional(fault.fault) : std::nullopt, scenario->tune);
    ASSERT_NO_FATAL_FAILURE(scenario->drive(run));
    // The fault's explanation is printed when planted and shown disagree.
    EXPECT_EQ(scenario->shows(run), planted) << fault.explanation;
}

// Dashes are replaced because gtest parameter names may hold only letters, digits and underscores.
// For example, a fault named wrong-key that is planted becomes wrong_key_planted.
INSTANTIATE_TEST_SUITE_P(EveryFault, PartnerFaults,
                         ::testing::Combine(::testing::ValuesIn(peer::PartnerFaults()), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (std::get<1>(info.param) ? "_planted" : "_absent");
                         });

TEST(PartnerFaultTable, NamesFindTheirFaultAndOnlyThem) {
    for (const peer::PartnerFaultInfo& fault : peer::PartnerFaults()) {
        // Every listed name must find its own entry, and no other.
        const peer::PartnerFaultInfo* found = peer::FindPartnerFault(QString::fromLatin1(fault.name));
        ASSERT_NE(found, nullptr) << fault.name;
        EXPECT_EQ(found->fault, fault.fault);
    }
    // Neither a name with capitals nor an empty name finds an entry.
    EXPECT_EQ(peer::FindPartnerFault(u"Accept-Duplicate"), nullptr);
    EXPECT_EQ(peer::FindPartnerFault(u""), nullptr);
}

// The notices of one program, in the order it gave them.
class NoticeLog {
public:
    // Called from the partner's notice callback, which may run on another thread, so the list is
    // guarded.
    void record(const peer::PartnerNotice& notice) {
        std::lock_guard lock(m_mutex);
        m_notices.push_back(notice);
    }
    // Returns a copy made under the lock, so callers can read it while new notices arrive.
    std::vector<peer::PartnerNotice> notices() const {
        std::lock_guard lock(m_mutex);
        return m_notices;
    }
    // Kind and order number of each notice, leaving out the waits for a port, whose number depends on
    // how fast the listener comes back.
    QStringList facts() const {
        // Each fact is the kind as a number, then the order number, trimmed. For example, kind 3
        // with T001 gives "3 T001", and a kind with no order gives just "3".
        QStringList facts;
        for (const peer::PartnerNotice& notice : notices()) {
            if (notice.kind != PartnerNoticeKind::Waiting)
                facts << QStringLiteral("%1 %2")
                             .arg(static_cast<int>(notice.kind))
                             .arg(notice.orderNo)
                             .trimmed();
        }
        return facts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<peer::PartnerNotice> m_notices;
};

// Built exactly like NoticeLog::facts, so expected and recorded strings compare equal.
QString Fact(PartnerNoticeKind kind, const QString& orderNo = {}) {
    return QStringLiteral("%1 %2").arg(static_cast<int>(kind)).arg(orderNo).trimmed();
}

class PartnerProgramTest : public ::testing::Test {
protected:
    // The closing ASSERT stops only this helper, so tests wrap calls to it in
    // ASSERT_NO_FATAL_FAILURE.
    void start(std::chrono::milliseconds completionDelay) {
        peer::PartnerBehaviour behaviour;
        behaviour.authKey = test::RelaySide::authKey();
        behaviour.port = side.port();
        behaviour.completionDelay = completionDelay;
        // log is declared before side and partner, so it is destroyed after the partner whose
        // callback writes into it.
        behaviour.onNotice = [this](const peer::PartnerNotice& notice) { log.record(notice); };
        partner = std::make_unique<peer::PartnerProgram>(std::move(behaviour));
        partner->start();
        ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Connected) >= 1; }, Deadline));
    }

    NoticeLog log;
    test::RelaySide side;
    std::unique_ptr<peer::PartnerProgram> partner;
};

TEST_F(PartnerProgramTest, TellsOfEverythingItDoesInOrder) {
    // No completion delay, so T001's completion follows its verdict at once.
    ASSERT_NO_FATAL_FAILURE(start(0ms));
    ASSERT_TRUE(side.pushOrder(Order1));
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Completion, Order1) == 1; }, Deadline));
    // Closing and reopening the listener drops the link. That gives the Dropped, Connected and
    // Reconnected notices.
    side.server().close();
    side.server().open();
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Connected) >= 2; }, Deadline));
    // The server counts the handshake before the partner has read its reply and holds the new key.
    ASSERT_TRUE(
        WaitFor([&] { return log.facts().contains(Fact(PartnerNoticeKind::Reconnected)); }, Deadline));
    // Three DeliveryState reactions for T001 show that the report arrived.
    partner->reportDeliveryStates(Order1);
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::DeliveryState, Order1) == 3; }, Deadline));
    // Finalising ends the link, which is the second Disconnected reaction after the earlier drop.
    partner->finalizeService();
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Disconnected) >= 2; }, Deadline));

    // Waiting notices are left out of facts, so this list does not depend on how many retries the
    // reconnect took.
    EXPECT_EQ(log.facts(), QStringList({
                               Fact(PartnerNoticeKind::Connected),
                               Fact(PartnerNoticeKind::HandshakeAccepted),
                               Fact(PartnerNoticeKind::OrderReceived, Order1),
                               Fact(PartnerNoticeKind::VerdictSent, Order1),
                               Fact(PartnerNoticeKind::CompletionSent, Order1),
                               Fact(PartnerNoticeKind::Dropped),
                               Fact(PartnerNoticeKind::Connected),
                               Fact(PartnerNoticeKind::Reconnected),
                               Fact(PartnerNoticeKind::StatesReported, Order1),
                               Fact(PartnerNoticeKind::Finalized),
                           }))
        << log.facts().join(u", ").toStdString();
    const auto notices = log.notices();
    const auto connected =
        std::find_if(notices.begin(), notices.end(), [](const peer::PartnerNotice& notice) {
            return notice.kind == PartnerNoticeKind::Connected;
        });
    // The first Connected notice carries the port the partner reached.
    EXPECT_EQ(connected->port, side.port());
    const auto verdict = std::find_if(notices.begin(), notices.end(), [](const peer::PartnerNotice& notice) {
        return notice.kind == PartnerNoticeKind::VerdictSent;
    });
    // The verdict notice records the status it sent.
    EXPECT_EQ(verdict->detail, QStringLiteral("true"));
    const auto reconnected =
        std::find_if(notices.begin(), notices.end(), [](const peer::PartnerNotice& notice) {
            return notice.kind == PartnerNoticeKind::Reconnected;
        });
    // The notice's elapsed time is the same value the partner keeps as its last reconnect.
    EXPECT_EQ(reconnected->elapsed, partner->events().lastReconnect);
}

// The delivery-state page: its order is asked for before or after it arrived, and either way its states
// go out in place of its completion.
TEST_F(PartnerProgramTest, StatesAskedForBeforeTheOrderArrivesReplaceItsCompletion) {
    ASSERT_NO_FATAL_FAILURE(start(0ms));
    // Asked for before any push, so the partner must remember the request until T001 arrives.
    partner->reportDeliveryStatesWhenHeld(Order1);
    ASSERT_TRUE(side.pushOrder(Order1));
    // T002 completes at once and is handled after T001, so its completion marks the end of
    // whatever T001 got.
    ASSERT_TRUE(side.pushOrder(Order2));
    // Order 2 completes at once, after whatever the partner did for order 1.
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Completion, Order2) == 1; }, Deadline));

    // Collects T001's states in the order the server recorded them.
    std::vector<QString> states;
    for (const Reaction& reaction : side.reactions()) {
        if (reaction.kind == Reaction::Kind::DeliveryState && reaction.orderNo == Order1)
            states.push_back(reaction.state);
    }
    EXPECT_EQ(states, (std::vector<QString>{QStringLiteral("DS_RIDER_ASSIGNED"),
                                            QStringLiteral("DS_PICKUP_COMPLETED"),
                                            QStringLiteral("DS_DELIVERY_COMPLETED")}));
    EXPECT_EQ(side.count(Reaction::Kind::Verdict, Order1), 1);
    // T001 still got its verdict, but its states went out in place of its completion.
    EXPECT_EQ(side.count(Reaction::Kind::Completion, Order1), 0);
}

TEST_F(PartnerProgramTest, StatesAskedForAnOrderItHoldsGoOutAtOnce) {
    // With a one-hour completion delay, T001 is still held when its states are asked for, so they
    // must go out without waiting for the completion.
    ASSERT_NO_FATAL_FAILURE(start(1h));
    ASSERT_TRUE(side.pushOrder(Order1));
    ASSERT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::Verdict, Order1) == 1; }, Deadline));
    partner->reportDeliveryStatesWhenHeld(Order1);
    EXPECT_TRUE(WaitFor([&] { return side.count(Reaction::Kind::DeliveryState, Order1) == 3; }, Deadline));
}

} // namespace
} // namespace vantrel
