#pragma once
// The self-test of kobalind-cli: runs its checks in a fixed order and gives the exit status
// (0 when every check passed, 1 otherwise).

namespace kobalind::cli {

int runSelftest(bool noAI);

} // namespace kobalind::cli
