#include "tests/support/QtPathWatch.h"

namespace vantrel::test {

// Qt Core is linked statically here: no definition of ours can stand in front of Qt's.
std::optional<int> ApplicationPathCallsOffTheMainThread() {
    return std::nullopt;
}

} // namespace vantrel::test
