#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QObject>
#include <QPointer>

#include "platform/Error.h"

namespace vantrel::relay {

// Puts a task on the window's thread, to run later in the order posted. The listener is given one.
class UiPoster {
public:
    virtual ~UiPoster() = default;
    virtual void post(std::function<void()> task) = 0;
};

// Posts through Qt's event queue to the thread of `context`; tasks are dropped once it is gone.
class QtUiPoster final : public UiPoster {
public:
    explicit QtUiPoster(QObject* context)
        : m_context(context) {}
    void post(std::function<void()> task) override;

private:
    QPointer<QObject> m_context;
};

// Raised in a connection thread whose waiting hand-off was cancelled because the listener closed.
class HandOffCancelled : public Error {
public:
    HandOffCancelled()
        : Error(QStringLiteral("The listener closed before the reaction ran.")) {}
};

// Hands reactions from connection threads to the window's thread. A waiting hand-off is cancelled
// when the listener closes: the waiting thread gets HandOffCancelled and a reaction that has not
// started never runs, so a close on the window's thread never waits for the window's thread.
class HandOff {
public:
    explicit HandOff(UiPoster& poster)
        : m_poster(poster) {}

    // Runs `reaction` on the window's thread and waits for it; rethrows what it threw. Never call it
    // from the window's thread.
    void runAndWait(std::function<void()> reaction);

    // Runs `reaction` on the window's thread without waiting.
    void post(std::function<void()> reaction);

    // Cancels every waiting hand-off and refuses new ones until accept() (listener closing / opened).
    void cancelAll();
    void accept();

private:
    struct Pending;
    UiPoster& m_poster;
    std::mutex m_mutex;
    bool m_refusing = false;
    std::vector<std::shared_ptr<Pending>> m_pending;
};

} // namespace vantrel::relay
