/*
 * Gives the POSIX side of the console helpers: output goes out as UTF-8, SIGPIPE is ignored, and
 * stop signals become a callback through a self-pipe. The signal handler only counts the request
 * and writes the signal number as one byte to the pipe. A QSocketNotifier on the pipe's read end
 * then calls the stop function from the event loop of the thread that made the watch.
 */
#include "platform/Console.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "platform/Error.h"

namespace vantrel::platform {

void UseParentConsole() {}

void WriteLine(std::FILE* stream, const QString& line) {
    std::fprintf(stream, "%s\n", line.toUtf8().constData());
}

void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

constexpr std::array<int, 3> StopSignals{SIGINT, SIGTERM, SIGHUP};

// The handler may only write to a pipe: everything else happens when the event loop reads it.
std::array<int, 2> g_wakePipe{-1, -1};
// Counts stop requests since the watch was made; it is raised inside the signal handler, hence
// atomic.
std::atomic<int> g_requests{0};

void OnStopSignal(int signal) {
    // Only the first request is passed on; a later one ends at once with 128 plus its number, so a
    // SIGINT arriving second gives 130.
    if (g_requests.fetch_add(1) > 0)
        _exit(128 + signal);
    const auto byte = static_cast<unsigned char>(signal);
    // The write end is non-blocking, so a full pipe drops the byte instead of stalling the
    // handler.
    [[maybe_unused]] const ssize_t written = write(g_wakePipe[1], &byte, 1);
}

QString SignalName(int signal) {
    switch (signal) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

QSocketNotifier* g_notifier = nullptr;

} // namespace

StopRequestWatch::StopRequestWatch(std::function<void(const QString& name)> stop) {
    // The pipe is made once per process; later watches reuse it.
    if (g_wakePipe[0] < 0 && pipe2(g_wakePipe.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        throw Error(QStringLiteral("Cannot watch for stop requests: no pipe."));
    g_requests = 0;
    g_notifier = new QSocketNotifier(g_wakePipe[0], QSocketNotifier::Read);
    // The notifier is the context of the connection, so deleting it in the destructor also drops
    // the callback.
    QObject::connect(g_notifier, &QSocketNotifier::activated, g_notifier, [stop = std::move(stop)] {
        unsigned char byte = 0;
        if (read(g_wakePipe[0], &byte, 1) == 1)
            stop(SignalName(byte));
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls interrupted by a stop signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : StopSignals)
        sigaction(signal, &action, nullptr);
}

StopRequestWatch::~StopRequestWatch() {
    // Restores the default dispositions, so a request after the watch ends the program the usual
    // way.
    for (const int signal : StopSignals)
        std::signal(signal, SIG_DFL);
    delete g_notifier;
    g_notifier = nullptr;
}

qint64 ReadStandardInput(char* buffer, qint64 size) {
    ssize_t got = 0;
    // A read interrupted by a signal is retried rather than reported as an error.
    do
        got = ::read(STDIN_FILENO, buffer, static_cast<size_t>(size));
    while (got < 0 && errno == EINTR);
    return got;
}

} // namespace vantrel::platform
