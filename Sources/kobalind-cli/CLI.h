#pragma once
// The command line of kobalind-cli: the root command and its subcommands selftest, mcp, info,
// browser-host and browser install|uninstall.
// Each command is a small value that the parser fills before the command runs; run() gives the
// process exit status.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kobalind::cli {

// selftest [--no-ai]: checks every part of the core on demo data in a temporary folder.
struct Selftest {
    bool noAI = false;
    int run() const;
};

// mcp [--library PATH]: serves the library over standard input and output until input ends.
// Writes nothing of its own to standard output or standard error; exit status 0.
struct MCP {
    std::optional<std::string> library;
    int run() const;
};

// info: three lines: the language model's status, the embedder's kind, the default library path.
struct Info {
    int run() const;
};

// The root command: parses the arguments and runs the chosen command. Usage errors go to standard
// error with the usage text and give the parser's non-zero status; no command prints the help.
struct KobalindCLI {
    static int main(int argc, char** argv);
};

// A leading "~" or "~/" stands for the home folder, "~name" for that user's home folder; an
// unknown user leaves the path unchanged.
std::string expandTilde(std::string_view path);

// The library file mcp serves: the given path with its tilde expanded and made absolute against
// the current working folder, or the default library file.
std::filesystem::path libraryPath(const std::optional<std::string>& library);

} // namespace kobalind::cli
