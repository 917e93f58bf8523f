#include "platform/Console.h"

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace vantrel::platform {

void UseParentConsole() {}

void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

qint64 ReadStandardInput(char* buffer, qint64 size) {
    ssize_t got = 0;
    do
        got = ::read(STDIN_FILENO, buffer, static_cast<size_t>(size));
    while (got < 0 && errno == EINTR);
    return got;
}

} // namespace vantrel::platform
