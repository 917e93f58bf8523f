#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "relay/HandOff.h"

namespace vantrel::test {

// Keeps posted tasks until the test runs them, as a window's thread that is busy elsewhere would.
class HeldPoster final : public relay::UiPoster {
public:
    void post(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
        ++m_posted;
    }

    // Runs the tasks held so far, in order, on the calling thread; returns how many ran.
    int runAll() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(m_mutex);
            tasks.swap(m_tasks);
        }
        for (auto& task : tasks)
            task();
        return static_cast<int>(tasks.size());
    }

    // Destroys the held tasks without running them, as Qt does when their context is gone.
    void dropAll() {
        std::deque<std::function<void()>> tasks;
        std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
    }

    int posted() const {
        std::lock_guard lock(m_mutex);
        return m_posted;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    int m_posted = 0;
};

} // namespace vantrel::test
