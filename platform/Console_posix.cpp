#include "platform/Console.h"

namespace vantrel::platform {

void UseParentConsole() {}

} // namespace vantrel::platform
