#pragma once
// `Kobalind --sleeptest`: one complete sleep run in demo mode through the real app model on a
// temporary library, one chat question, the five window views built once; three result lines and
// status 0 when both checks passed, else 1. Runs before the screenshot mode and wins over it.

#include <optional>

namespace kobalind::app::Snapshot {

inline constexpr const char* sleepTestQuestion = "What did I save about cameras for the trip?";
inline constexpr int expectedTabs = 52;

// Runs the test when an argument equals "--sleeptest" and returns its exit status; none otherwise.
std::optional<int> sleepTestIfRequested(int& argc, char** argv);

} // namespace kobalind::app::Snapshot
