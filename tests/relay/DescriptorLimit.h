#pragma once

#include <vector>

namespace vantrel::test {

// Lowers this process's limit of open descriptors while it lives, so that about `spare` more can be
// opened, and can take the rest with placeholders and give them back one at a time. Restores
// everything when destroyed. Systems without such a limit lower nothing.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool lowered() const { return m_lowered; }

    // Takes every descriptor still free.
    void exhaust();
    // Gives one placeholder back; false when none is left.
    bool releaseOne();

private:
    bool m_lowered = false;
    unsigned long long m_saved = 0;
    std::vector<int> m_placeholders;
};

} // namespace vantrel::test
