#include "Selftest.h"

#include <cstdio>

namespace kobalind::cli {

// The checks themselves are not written yet; until they are, the command says so and fails, so
// nobody mistakes it for a passed self-test.
int runSelftest(bool) {
    std::puts("Selbsttest ist noch nicht gebaut.");
    return 1;
}

} // namespace kobalind::cli
