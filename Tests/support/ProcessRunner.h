#pragma once
// Runs a program as a child process for tests: given arguments, standard input text, environment
// changes and working folder; collects standard output, standard error and the exit status.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kobalind::testing {

struct ProcessOptions {
    std::string input;                                       // written to standard input, which is then closed
    std::map<std::string, std::optional<std::string>> env;   // set (value) or removed (nullopt)
    std::filesystem::path workingDirectory;                  // empty: the test's own
};

struct ProcessResult {
    int exitStatus = -1;   // the exit status, or 128 + signal number when killed by a signal
    std::string out;
    std::string err;
};

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Splits text into lines at "\n" (a final line feed ends the last line and adds none).
std::vector<std::string> splitLines(const std::string& text);

} // namespace kobalind::testing
