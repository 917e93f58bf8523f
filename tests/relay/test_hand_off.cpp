/*
 * Tests HandOff, which lets a connection thread hand a reaction to a UI poster and block until it
 * ran, threw or was cancelled. Waiter plays the connection thread on its own std::thread, and
 * HeldPoster stands in for a busy window thread, so each test decides when, whether and on which
 * thread a posted task runs. The cases cover a normal run, an error crossing threads, cancellation
 * by cancelAll or by a dropped task, refusal until accept, and a reaction already running when
 * cancelAll comes. The QtUiPoster tests use a real QObject context: one checks cancellation once
 * the context is gone, the other that the task sees what was written before posting.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <gtest/gtest.h>

#include "platform/Error.h"
#include "relay/HandOff.h"
#include "tests/relay/TestPosters.h"
#include "tests/relay/TestSockets.h"
#include "tests/support/TestSupport.h"

namespace vantrel::relay {
namespace {

using test::HeldPoster;
using test::WaitFor;

// A connection thread in miniature: hands `reaction` over, waits, and records how the wait ended.
class Waiter {
public:
    // The lambda uses this at once, so m_outcome and m_done must already exist when the thread
    // starts; m_thread is declared last for that reason.
    Waiter(HandOff& handOff, std::function<void()> reaction)
        : m_thread([this, &handOff, reaction = std::move(reaction)] { run(handOff, reaction); }) {}
    // Joining here keeps the thread from outliving handOff, even when an ASSERT leaves the test
    // early; a joinable std::thread destroyed unjoined would end the process.
    ~Waiter() { join(); }

    bool done() const { return m_done.load(); }
    // Joins first, so m_outcome is read only after run has written it; this blocks until
    // runAndWait returns.
    QString outcome() {
        join();
        return m_outcome;
    }

private:
    void run(HandOff& handOff, const std::function<void()>& reaction) {
        try {
            handOff.runAndWait(reaction);
            m_outcome = QStringLiteral("ran");
        } catch (const HandOffCancelled&) {
            m_outcome = QStringLiteral("cancelled");
        } catch (const Error& error) {
            m_outcome = QStringLiteral("error: ") + error.message();
        }
        // done lets a test poll without blocking, as outcome would.
        m_done.store(true);
    }
    void join() {
        if (m_thread.joinable())
            m_thread.join();
    }

    QString m_outcome;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class HandOffTest : public ::testing::Test {
protected:
    HeldPoster poster;
    // Declared after poster, so the poster exists when handOff is built from it.
    HandOff handOff{poster};
    std::atomic<int> reactionRuns{0};
    std::function<void()> countRun = [this] { ++reactionRuns; };
};

TEST_F(HandOffTest, WaitsUntilTheReactionRanOnThePostersThread) {
    std::thread::id ranOn;
    Waiter waiter(handOff, [&] { ranOn = std::this_thread::get_id(); });
    // A single post with done still false shows that runAndWait blocks while the task is held.
    ASSERT_TRUE(WaitFor([&] { return poster.posted() == 1; }));
    EXPECT_FALSE(waiter.done());
    poster.runAll();
    EXPECT_EQ(waiter.outcome(), QStringLiteral("ran"));
    // The reaction ran on the thread that called runAll, here the test thread.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(HandOffTest, ReactionErrorIsRaisedInTheWaitingThread) {
    Waiter waiter(handOff, [] { throw Error(QStringLiteral("reaction failed")); });
    ASSERT_TRUE(WaitFor([&] { return poster.posted() == 1; }));
    poster.runAll();
    EXPECT_EQ(waiter.outcome(), QStringLiteral("error: reaction failed"));
}

TEST_F(HandOffTest, WaiterIsCancelledAndReactionNeverRunsWhen) {
    struct Case {
        const char* name;
        std::function<void(HandOff&, HeldPoster&)> drop;
    };
    const Case cases[] = {
        {"the listener closes", [](HandOff& handOff, HeldPoster&) { handOff.cancelAll(); }},
        {"the poster drops the task", [](HandOff&, HeldPoster& poster) { poster.dropAll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reopens after the previous case's cancelAll; postedBefore is needed because the posted
        // count grows across cases.
        handOff.accept();
        const int postedBefore = poster.posted();
        Waiter waiter(handOff, countRun);
        ASSERT_TRUE(WaitFor([&] { return poster.posted() == postedBefore + 1; }));
        c.drop(handOff, poster);
        EXPECT_EQ(waiter.outcome(), QStringLiteral("cancelled"));
        // With cancelAll the task is still held and runs here, yet the reaction must not run.
        poster.runAll();
        EXPECT_EQ(reactionRuns.load(), 0);
    }
}

TEST_F(HandOffTest, ClosedHandOffRefusesUntilAcceptedAgain) {
    handOff.cancelAll();
    // While closed, runAndWait throws at once on the calling thread and posts nothing.
    EXPECT_THROW(handOff.runAndWait(countRun), HandOffCancelled);
    EXPECT_EQ(poster.posted(), 0);

    handOff.accept();
    Waiter waiter(handOff, countRun);
    ASSERT_TRUE(WaitFor([&] { return poster.posted() == 1; }));
    poster.runAll();
    EXPECT_EQ(waiter.outcome(), QStringLiteral("ran"));
    EXPECT_EQ(reactionRuns.load(), 1);
}

TEST_F(HandOffTest, ReactionAlreadyRunningIsWaitedForNormally) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    Waiter waiter(handOff, [&] {
        started.store(true);
        test::WaitWithoutEvents([&] { return release.load(); });
    });
    ASSERT_TRUE(WaitFor([&] { return poster.posted() == 1; }));
    // runAll runs on a second thread so the test thread can call cancelAll while the reaction
    // waits for release.
    std::thread windowThread([&] { poster.runAll(); });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
    // A cancelAll that comes after the reaction started does not cancel it; the waiter still
    // reports "ran".
    handOff.cancelAll();
    release.store(true);
    windowThread.join();
    EXPECT_EQ(waiter.outcome(), QStringLiteral("ran"));
}

// Counts what it hands to Qt, so the test knows a task is queued without handling events.
class CountingQtPoster final : public UiPoster {
public:
    explicit CountingQtPoster(QObject* context)
        : m_inner(context) {}
    void post(std::function<void()> task) override {
        m_inner.post(std::move(task));
        // Counted after handing the task to Qt, so a count of 1 means the task is already queued.
        ++posted;
    }
    std::atomic<int> posted{0};

private:
    QtUiPoster m_inner;
};

TEST(QtUiPoster, RunsOnTheContextsThreadAndCancelsWhenTheContextIsGone) {
    enum class ContextFate { Lives, DeletedWhileQueued, GoneBeforePosting };
    struct Case {
        const char* name;
        ContextFate fate;
        const char* outcome;
    };
    const Case cases[] = {
        {"context lives", ContextFate::Lives, "ran"},
        {"context deleted while the task is queued", ContextFate::DeletedWhileQueued, "cancelled"},
        {"context gone before posting", ContextFate::GoneBeforePosting, "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = std::make_unique<QObject>();
        CountingQtPoster poster(context.get());
        HandOff handOff(poster);
        if (c.fate == ContextFate::GoneBeforePosting)
            context.reset();
        int runs = 0;
        Waiter waiter(handOff, [&] { ++runs; });
        // Waits without handling events, so the queued task is not delivered before
        // DeletedWhileQueued removes the context.
        ASSERT_TRUE(test::WaitWithoutEvents([&] { return poster.posted.load() == 1; }));
        if (c.fate == ContextFate::DeletedWhileQueued)
            context.reset();
        // In the Lives case the waiter can finish only after the queued task is delivered on this
        // thread.
        ASSERT_TRUE(WaitFor([&] { return waiter.done(); }));
        EXPECT_EQ(waiter.outcome(), QString::fromLatin1(c.outcome));
        // Delivers anything still queued, so a task that ran after cancellation would show in
        // runs.
        QCoreApplication::processEvents();
        EXPECT_EQ(runs, c.fate == ContextFate::Lives ? 1 : 0);
    }
}

// The task reads what the posting thread wrote before posting, ordered by Qt's queue alone. The test
// programs show ThreadSanitizer that ordering (tests/support/QtQueueForTsan.h); without it, this run
// reports a race every time, as the task is delivered here without the queue's wake-up being read.
TEST(QtUiPoster, TheTaskSeesWhatThePosterWroteBeforePosting) {
    QObject context;
    QtUiPoster poster(&context);
    QString seen;
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        poster.post([text = QStringLiteral("written before posting").toStdString(), &seen] {
            seen = QString::fromStdString(text);
        });
        posted.store(true, std::memory_order_relaxed); // no ordering of its own
    });
    ASSERT_TRUE(test::WaitWithoutEvents([&] { return posted.load(std::memory_order_relaxed); }));
    QCoreApplication::sendPostedEvents(&context);
    EXPECT_EQ(seen, QStringLiteral("written before posting"));
    worker.join();
}

} // namespace
} // namespace vantrel::relay
