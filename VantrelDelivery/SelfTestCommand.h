#pragma once

#include <QString>

namespace vantrel {

// VantrelDelivery --self-test [--json FILE]: one line per check on standard output and, with a file
// named, the same as JSON for a support request. 0 when no check failed, 1 otherwise, also when the
// file could not be written (said in one line on standard error).
int RunSelfTestCommand(const QString& jsonFile);

} // namespace vantrel
