#pragma once

#include <optional>

namespace vantrel::test {

// How often this test program asked QCoreApplication::applicationFilePath() off Qt's main thread, where
// the test program can watch it (Linux); none elsewhere. Qt fills that path's cache without a lock, so
// a worker asking while Qt's own thread does leaks the string or reads one already freed.
std::optional<int> ApplicationPathCallsOffTheMainThread();

} // namespace vantrel::test
