#include "relay/HandOff.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QMetaObject>
#include <QScopeGuard>

namespace vantrel::relay {

// One waiting hand-off, shared by the waiting thread and the task posted to the window's thread.
// Whoever moves it out of Waiting first decides: the task (it runs) or a cancellation (it never runs).
struct HandOff::Pending {
    enum class State { Waiting, Running, Done, Cancelled };

    // The posted task's state. Its last copy cancels the hand-off if it dies without having run, which
    // is what happens when Qt drops a task whose context object is gone, so the waiter never hangs.
    class Ticket {
    public:
        Ticket(std::shared_ptr<Pending> pending, std::function<void()> reaction)
            : m_pending(std::move(pending))
            , m_reaction(std::move(reaction)) {}
        ~Ticket() { m_pending->cancel(); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        void run() {
            if (!m_pending->start())
                return;
            try {
                m_reaction();
                m_pending->finish(nullptr);
            } catch (...) {
                m_pending->finish(std::current_exception());
            }
        }

    private:
        std::shared_ptr<Pending> m_pending;
        std::function<void()> m_reaction;
    };

    bool start() {
        std::lock_guard lock(mutex);
        if (state != State::Waiting)
            return false;
        state = State::Running;
        return true;
    }

    void finish(std::exception_ptr failure) {
        std::lock_guard lock(mutex);
        error = std::move(failure);
        state = State::Done;
        changed.notify_all();
    }

    // A reaction that already started is left to finish and is waited for as usual.
    void cancel() {
        std::lock_guard lock(mutex);
        if (state != State::Waiting)
            return;
        state = State::Cancelled;
        changed.notify_all();
    }

    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return state == State::Done || state == State::Cancelled; });
        if (state == State::Cancelled)
            throw HandOffCancelled();
        if (error)
            std::rethrow_exception(error);
    }

    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Waiting;
    std::exception_ptr error;
};

void QtUiPoster::post(std::function<void()> task) {
    // Once the context is gone the task is dropped here, or by Qt if it goes while the task is queued.
    if (QObject* context = m_context.data())
        QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void HandOff::runAndWait(std::function<void()> reaction) {
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard lock(m_mutex);
        if (m_refusing)
            throw HandOffCancelled();
        m_pending.push_back(pending);
    }
    const auto delist = qScopeGuard([&] {
        std::lock_guard lock(m_mutex);
        std::erase(m_pending, pending);
    });
    auto ticket = std::make_shared<Pending::Ticket>(pending, std::move(reaction));
    m_poster.post([ticket = std::move(ticket)] { ticket->run(); });
    pending->wait();
}

void HandOff::post(std::function<void()> reaction) {
    m_poster.post(std::move(reaction));
}

void HandOff::cancelAll() {
    std::lock_guard lock(m_mutex);
    m_refusing = true;
    for (const auto& pending : m_pending)
        pending->cancel();
}

void HandOff::accept() {
    std::lock_guard lock(m_mutex);
    m_refusing = false;
}

} // namespace vantrel::relay
