#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    CLI::App app{"Kobalind: deine gespeicherten Tabs für KI-Clients und Selbsttest", "kobalind-cli"};
    app.require_subcommand(0, 1);
    CLI11_PARSE(app, argc, argv);
    if (argc == 1) std::fputs(app.help().c_str(), stdout);
    return 0;
}
