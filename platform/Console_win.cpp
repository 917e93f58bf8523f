#include "platform/Console.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

#include <io.h>

#include <windows.h>

#include <QCoreApplication>

namespace vantrel::platform {

namespace {

// A handle the caller passed on (a file or a pipe) is kept; only missing ones go to the console.
bool Redirected(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

void UseParentConsole() {
    const bool output = Redirected(STD_OUTPUT_HANDLE);
    const bool error = Redirected(STD_ERROR_HANDLE);
    if ((output && error) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    FILE* stream = nullptr;
    if (!output)
        freopen_s(&stream, "CONOUT$", "w", stdout);
    if (!error)
        freopen_s(&stream, "CONOUT$", "w", stderr);
}

void WriteLine(std::FILE* stream, const QString& line) {
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
        // What the stream holds goes first, so that the lines keep their order.
        std::fflush(stream);
        const QString text = line + u'\n';
        DWORD written = 0;
        WriteConsoleW(handle, text.utf16(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    std::fprintf(stream, "%s\n", line.toUtf8().constData());
}

// A write to a pipe without a reader fails with an error here; there is no signal to ignore.
void IgnoreBrokenPipes() {}

namespace {

std::function<void(const QString&)> g_stop;
std::atomic<int> g_requests{0};
// Set once the watch is gone: the run has written what it had, and a closing console may end it.
HANDLE g_finished = nullptr;

QString EventName(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
        return QStringLiteral("CTRL_C_EVENT");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("CTRL_BREAK_EVENT");
    case CTRL_CLOSE_EVENT:
        return QStringLiteral("CTRL_CLOSE_EVENT");
    case CTRL_LOGOFF_EVENT:
        return QStringLiteral("CTRL_LOGOFF_EVENT");
    default:
        return QStringLiteral("CTRL_SHUTDOWN_EVENT");
    }
}

// Runs on a thread the system starts for each event.
BOOL WINAPI OnConsoleEvent(DWORD type) {
    if (g_requests.fetch_add(1) > 0)
        ExitProcess(130);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [name = EventName(type)] {
            if (g_stop)
                g_stop(name);
        },
        Qt::QueuedConnection);
    // After a close the system ends the program as soon as this returns, and at the latest after about
    // five seconds: hold it until the run has written what it had.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
        WaitForSingleObject(g_finished, 4500);
    return TRUE;
}

} // namespace

StopRequestWatch::StopRequestWatch(std::function<void(const QString& name)> stop) {
    g_stop = std::move(stop);
    g_requests = 0;
    if (!g_finished)
        g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(g_finished);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopRequestWatch::~StopRequestWatch() {
    g_stop = nullptr;
    SetEvent(g_finished);
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

// A pipe's read returns what is there, and 0 once its writer closed it; a console's, a line.
qint64 ReadStandardInput(char* buffer, qint64 size) {
    return _read(0, buffer, static_cast<unsigned>(std::min<qint64>(size, INT_MAX)));
}

} // namespace vantrel::platform
