#pragma once

namespace vantrel::platform {

// A program built as a windowed application has no console of its own on Windows: its standard output
// and error go nowhere unless the caller redirected them. For the command-line uses (an unattended
// run, --help, --version) this connects them to the console the program was started from, where they
// were not redirected. Elsewhere they are always the caller's, and this does nothing.
void UseParentConsole();

} // namespace vantrel::platform
