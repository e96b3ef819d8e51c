#pragma once
// The self-test of kobalind-cli: runs the whole core once on the built-in demo library inside a fresh
// temporary folder, prints one line per check and a summary line, and removes the folder again.
// Returns 0 when every check passed, 1 otherwise. Throws std::runtime_error for a set-up error (a
// file operation while preparing fixtures), after the temporary folder has been removed.

namespace kobalind::cli {

int runSelftest(bool noAI);

} // namespace kobalind::cli
