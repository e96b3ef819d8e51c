// Writes a seeded synthetic library to a file, for measuring whole programs on it (the MCP server
// under /usr/bin/time -v, for one).
//   WriteSyntheticLibrary FILE [--tabs 100000] [--no-vectors] [--no-text]
// --no-vectors leaves the vector cache empty, as in a library whose vectors were never computed or
// were made by an embedder of another kind. --no-text leaves every page text empty, as in a library
// whose runs did not save page content (100,000 tabs then make a file about half the size).
// The file is the one argument that is not an option; without it nothing is written.

#include <KobalindCore/Store/Store.h>
#include "SyntheticLibrary.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    CLI::App app{"Writes a seeded synthetic library of tabs to FILE.", "WriteSyntheticLibrary"};
    std::string file;
    std::size_t tabs = 100000;
    bool noVectors = false;
    bool noText = false;
    app.add_option("FILE", file, "the library file to write (replaced when it exists)")->required();
    app.add_option("--tabs", tabs, "how many tabs")->capture_default_str();
    app.add_flag("--no-vectors", noVectors, "leave the vector cache empty");
    app.add_flag("--no-text", noText, "leave every page text empty");
    CLI11_PARSE(app, argc, argv);

    try {
        kobalind::LibraryData data = kobalind::SyntheticLibrary::make(tabs, 42);
        if (noVectors) {
            data.embeddings.clear();
            data.embedderKind.clear();
        }
        if (noText)
            for (std::size_t i = 0; i < data.tabs.size(); ++i) data.tabs.edit(i).text.clear();
        kobalind::SyntheticLibrary::writeTo(file, data);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
