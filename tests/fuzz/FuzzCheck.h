#pragma once

#include <cstdio>
#include <cstdlib>

// An invariant the code under test broke: libFuzzer takes the abort for a crash and keeps the input.
#define FUZZ_CHECK(condition)                                                                                \
    ((condition) ? void()                                                                                    \
                 : (std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition),       \
                    std::abort()))
