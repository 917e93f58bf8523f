#include "tests/relay/DescriptorLimit.h"

namespace vantrel::test {

// Windows has no per-process limit of socket handles that a test could lower.
DescriptorLimit::DescriptorLimit(int) {}

DescriptorLimit::~DescriptorLimit() = default;

void DescriptorLimit::exhaust() {}

bool DescriptorLimit::releaseOne() {
    return false;
}

} // namespace vantrel::test
