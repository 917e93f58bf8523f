#include "tests/relay/DescriptorLimit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantrel::test {

// The limit bounds descriptor numbers, not their count: it goes just past the `spare`-th number that
// is free, holes below the highest open descriptor included.
DescriptorLimit::DescriptorLimit(int spare) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t lowered = 0;
    for (int found = 0; found < spare; ++lowered) {
        if (::fcntl(static_cast<int>(lowered), F_GETFD) == -1)
            ++found;
    }
    if (lowered > limit.rlim_cur)
        return;
    m_saved = limit.rlim_cur;
    limit.rlim_cur = lowered;
    m_lowered = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorLimit::~DescriptorLimit() {
    while (releaseOne()) {
    }
    if (!m_lowered)
        return;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(m_saved);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void DescriptorLimit::exhaust() {
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        m_placeholders.push_back(fd);
}

bool DescriptorLimit::releaseOne() {
    if (m_placeholders.empty())
        return false;
    ::close(m_placeholders.back());
    m_placeholders.pop_back();
    return true;
}

} // namespace vantrel::test
