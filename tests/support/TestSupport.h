#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QString>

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

} // namespace vantrel::test
