#include "CLI.h"

#include "BrowserHost.h"
#include "BrowserSetup.h"

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/System/Paths.h>
#include "Selftest.h"
#include <KobalindCore/Store/Store.h>

#include <CLI/CLI.hpp>

#include <pwd.h>

#include <iostream>

namespace kobalind::cli {

namespace {

std::string homeOf(const passwd* entry) { return entry && entry->pw_dir ? std::string(entry->pw_dir) : std::string(); }

} // namespace

std::string expandTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    std::size_t slash = path.find('/');
    std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    // "~" and "~/..." are the platform's rule; only "~user/..." is this command line's own addition.
    if (user.empty()) return paths::expandingTilde(path);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::string home = homeOf(::getpwnam(std::string(user).c_str()));
    if (home.empty()) return std::string(path);
    // "~/" on a home of "/" must not turn into "//x".
    if (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/" && !rest.empty()) return std::string(rest);
    return home + std::string(rest);
}

std::filesystem::path libraryPath(const std::optional<std::string>& library) {
    if (!library) return LibraryStore::defaultURL();
    std::filesystem::path path = expandTilde(*library);
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute;
}

int Selftest::run() const { return runSelftest(noAI); }

int MCP::run() const {
    MCPServer server(LibraryStore(libraryPath(library)));
    server.run();
    return 0;
}

int Info::run() const {
    // The embedder picks its kind first, so the first line appears only once that is settled.
    Embedder embedder(true);
    std::cout << AIStatus::description() << '\n';
    std::cout << "Embedder: " << embedder.kind() << '\n';
    std::cout << "Bibliothek: " << LibraryStore::defaultURL().string() << '\n';
    std::cout.flush();
    return 0;
}

int KobalindCLI::main(int argc, char** argv) {
    // A browser starts the host named in its manifest with its own arguments (the extension's origin,
    // or the manifest's path and the extension's id), so the program is the host when started so.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CoreEnvironment environment = CoreEnvironment::current();
    if (looksLikeBrowserStart(arguments)) return BrowserHost{arguments, environment}.run();

    CLI::App app{"Kobalind: Selbsttest und MCP-Server für die Tab-Bibliothek.", "kobalind-cli"};
    app.require_subcommand(0, 1);
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        return "Error: " + std::string(error.what()) + "\n\n" + failed->help();
    });

    Selftest selftest;
    CLI::App* selftestCommand = app.add_subcommand("selftest", "Prüft alle Teile mit Beispiel-Daten in einem Temp-Ordner.");
    selftestCommand->add_flag("--no-ai", selftest.noAI, "Ohne Sprachmodell testen (prüft die Rückfallstufen).");

    MCP mcp;
    std::string library;
    CLI::App* mcpCommand = app.add_subcommand("mcp", "MCP-Server über stdio (für Claude Desktop / Claude Code).");
    CLI::Option* libraryOption = mcpCommand->add_option(
        "--library", library, "Pfad zur library.json (Standard: ~/.local/share/Kobalind/library.json)");

    Info info;
    CLI::App* infoCommand = app.add_subcommand("info", "Zeigt, welche KI-Stufen auf diesem Computer laufen.");

    BrowserHost host{{}, environment};
    CLI::App* hostCommand = app.add_subcommand("browser-host", "Verbindung zur Browser-Erweiterung (startet der Browser).");
    hostCommand->allow_extras();
    hostCommand->prefix_command();

    CLI::App* browserCommand = app.add_subcommand("browser", "Richtet die Verbindung zu Chromium und Firefox ein.");
    browserCommand->require_subcommand(1);
    CLI::App* installCommand = browserCommand->add_subcommand("install", "Host-Manifeste für Chromium, Firefox und Chrome schreiben.");
    CLI::App* uninstallCommand = browserCommand->add_subcommand("uninstall", "Host-Manifeste entfernen.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }

    if (selftestCommand->parsed()) {
        // Set-up errors of the self-test (file operations while preparing its fixtures) end it with
        // the parser's error label; failed checks only set the exit status.
        try {
            return selftest.run();
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << '\n';
            return 1;
        }
    }
    if (mcpCommand->parsed()) {
        if (libraryOption->count() > 0) mcp.library = library;
        return mcp.run();
    }
    if (infoCommand->parsed()) return info.run();
    if (hostCommand->parsed()) {
        host.callerArguments = hostCommand->remaining();
        return host.run();
    }
    if (installCommand->parsed()) return installBrowserHost(environment, std::cout, std::cerr);
    if (uninstallCommand->parsed()) return uninstallBrowserHost(environment, std::cout, std::cerr);
    // The root command has no action of its own: show what there is.
    std::cout << app.help();
    return 0;
}

} // namespace kobalind::cli
