#pragma once

#include <cstdio>
#include <functional>

#include <QString>
#include <QtGlobal>

namespace vantrel::platform {

// A program built as a windowed application has no console of its own on Windows: its standard output
// and error go nowhere unless the caller redirected them. For the command-line uses (an unattended
// run, --help, --version) this connects them to the console the program was started from, where they
// were not redirected. Elsewhere they are always the caller's, and this does nothing.
void UseParentConsole();

// Writes `line` and a line end to `stream` (standard output or error). A Windows console gets it as
// UTF-16 text, so Hangul reads right whatever the console's code page; files, pipes and every stream
// elsewhere get UTF-8.
void WriteLine(std::FILE* stream, const QString& line);

// A reader at the other end of a pipe may be gone (a partner that ended early): writing to it must
// then fail as a write, not end the program by a signal before it can say what happened.
void IgnoreBrokenPipes();

// Catches the requests to stop that a terminal's Ctrl+C, a CI job's time-out or a closed console window
// send (SIGINT, SIGTERM, SIGHUP; on Windows the console's Ctrl+C, Ctrl+Break and close events), so a
// run can end with what it has instead of losing it. While a watch lives, the first request calls
// `stop` with its name ("SIGTERM", "CTRL_CLOSE_EVENT", ...) on the thread that made the watch, which
// must run a Qt event loop; a second request ends the program at once, with 128 + the signal's number
// (130 on Windows). One watch at a time. A closed console gives the program a few seconds only: the
// system waits for the watch to be destroyed, up to its limit, and then ends the program.
class StopRequestWatch {
public:
    explicit StopRequestWatch(std::function<void(const QString& name)> stop);
    ~StopRequestWatch();
    StopRequestWatch(const StopRequestWatch&) = delete;
    StopRequestWatch& operator=(const StopRequestWatch&) = delete;
};
// Reads what standard input holds now, at most `size` bytes, waiting only until there is something: a
// pipe or a terminal may never bring the whole of `size`. 0 at its end; -1 on an error, in errno.
// Through the descriptor, not a C stream, which some C runtimes lock on the way out of exit() while a
// thread is blocked reading it.
qint64 ReadStandardInput(char* buffer, qint64 size);

} // namespace vantrel::platform
