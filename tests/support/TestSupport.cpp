/*
 * Isolates the test process's settings in one temporary folder, never deleted before exit, then
 * hands on to the platform's system-settings isolation; ScopedTimeZone swaps TZ for a scope, and
 * Watchdog polls a done flag from its own thread.
 */
#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <QTemporaryDir>
#include <QTest>

#include "tests/support/SystemSettings.h"

namespace vantrel::test {

namespace {
QTemporaryDir* isolatedHome = nullptr;
}

void IsolateUserSettings() {
    // A second call keeps the first folder, so the environment is redirected only once per
    // process.
    if (isolatedHome)
        return;
    isolatedHome = new QTemporaryDir(); // kept for the whole process
    const QByteArray path = isolatedHome->path().toLocal8Bit();
    qputenv("XDG_CONFIG_HOME", path + "/config");
    qputenv("HOME", path);
    IsolateSystemSettings();
}

QString IsolatedConfigHome() {
    return isolatedHome ? isolatedHome->path() + QStringLiteral("/config") : QString();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return QTest::qWaitFor(condition, static_cast<int>(deadline.count()));
}

ScopedTimeZone::ScopedTimeZone(const char* rules)
    : m_hadZone(qEnvironmentVariableIsSet("TZ"))
    , m_savedZone(qgetenv("TZ")) {
    qputenv("TZ", rules);
    // tzset makes the C library read TZ again now; without it, local-time calls would keep the old
    // zone.
    tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (m_hadZone)
        qputenv("TZ", m_savedZone);
    else
        qunsetenv("TZ");
    tzset();
}

Watchdog::Watchdog(std::chrono::seconds limit, const char* what)
    : m_thread([this, limit, what] {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Polls every 50 ms, so the destructor's join waits at most about that long.
        while (!m_done && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!m_done) {
            std::fprintf(stderr, "%s\n", what);
            std::_Exit(EXIT_FAILURE);
        }
    }) {}

Watchdog::~Watchdog() {
    m_done = true;
    m_thread.join();
}

} // namespace vantrel::test
