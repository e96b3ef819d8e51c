#pragma once
// KOBALIND_ASSERT(condition, message): checks an invariant the code relies on but cannot express in
// its types (an index that must match its list, a check that must run before a copy, a reference
// that must not outlive the next lookup).
//
// On in Debug builds and in every sanitizer build (KOBALIND_ASSERTS=1 from CMake), off in Release
// and RelWithDebInfo, where neither the condition nor the message is evaluated. A failed check
// prints the file, line, condition and message on standard error and aborts, so a sanitizer or a
// debugger shows the stack at the broken rule.

#if defined(KOBALIND_ASSERTS) ? KOBALIND_ASSERTS : !defined(NDEBUG)
#define KOBALIND_ASSERTS_ON 1
#else
#define KOBALIND_ASSERTS_ON 0
#endif

namespace kobalind::detail {
[[noreturn]] void assertionFailed(const char* condition, const char* message, const char* file, int line) noexcept;
} // namespace kobalind::detail

#if KOBALIND_ASSERTS_ON
#define KOBALIND_ASSERT(condition, message)                                                     \
  do {                                                                                          \
    if (!(condition)) [[unlikely]]                                                              \
      ::kobalind::detail::assertionFailed(#condition, message, __FILE__, __LINE__);             \
  } while (false)
#else
#define KOBALIND_ASSERT(condition, message) \
  do {                                      \
  } while (false && (condition))
#endif
