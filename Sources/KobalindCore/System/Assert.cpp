/*
 * Prints a broken invariant with its place on standard error, then aborts.
 */
#include <KobalindCore/System/Assert.h>

#include <cstdio>
#include <cstdlib>

namespace kobalind::detail {

void assertionFailed(const char* condition, const char* message, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: Kobalind invariant broken: %s (%s)\n", file, line, message, condition);
  // Flushed so the line is out before abort ends the process.
  std::fflush(stderr);
  std::abort();
}

} // namespace kobalind::detail
