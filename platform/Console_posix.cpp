#include "platform/Console.h"

#include <csignal>

namespace vantrel::platform {

void UseParentConsole() {}

void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace vantrel::platform
