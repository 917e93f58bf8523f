#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include <QByteArray>
#include <QString>

// QString has no printer of its own: without this a failed comparison shows bytes, not the text. It
// lives beside QString's namespace (the global one) so every test's assertions find it.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace vantrel::test {

// Points XDG_CONFIG_HOME (and HOME) at a fresh temporary folder for the whole test process, and on
// Windows gives it a registry hive of its own, so no test ever reads or writes the real per-user
// settings, nor another test's. Called by the test mains before Qt starts.
void IsolateUserSettings();

// The temporary folder IsolateUserSettings made.
QString IsolatedConfigHome();

// Waits for `condition`, handling Qt events meanwhile; false when the deadline passed first.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Sets the process's time zone to the POSIX rules `rules` (the TZ variable) while it lives, and
// restores the zone before when destroyed. Rules rather than zone names need no zone database.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* rules);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_hadZone;
    QByteArray m_savedZone;
};

// Ends the process with `what` on standard error unless destroyed within `limit`: a wait that hangs then
// shows as a failure instead of a stuck test run.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const char* what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

} // namespace vantrel::test
