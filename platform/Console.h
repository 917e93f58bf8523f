#pragma once

#include <QtGlobal>

namespace vantrel::platform {

// A program built as a windowed application has no console of its own on Windows: its standard output
// and error go nowhere unless the caller redirected them. For the command-line uses (an unattended
// run, --help, --version) this connects them to the console the program was started from, where they
// were not redirected. Elsewhere they are always the caller's, and this does nothing.
void UseParentConsole();

// A reader at the other end of a pipe may be gone (a partner that ended early): writing to it must
// then fail as a write, not end the program by a signal before it can say what happened.
void IgnoreBrokenPipes();

// Reads what standard input holds now, at most `size` bytes, waiting only until there is something: a
// pipe or a terminal may never bring the whole of `size`. 0 at its end; -1 on an error, in errno.
// Through the descriptor, not a C stream, which some C runtimes lock on the way out of exit() while a
// thread is blocked reading it.
qint64 ReadStandardInput(char* buffer, qint64 size);

} // namespace vantrel::platform
