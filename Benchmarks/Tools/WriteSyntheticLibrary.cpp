// Writes a seeded synthetic library to a file, for measuring whole programs on it (the MCP server
// under /usr/bin/time -v, for one).
//   WriteSyntheticLibrary FILE [TABS=100000] [vectors|novectors] [text|notext]
// "novectors" leaves the vector cache empty, as in a library whose vectors were never computed or
// were made by an embedder of another kind. "notext" leaves every page text empty, as in a library
// whose runs did not save page content (100,000 tabs then make a file about half the size).

#include <KobalindCore/Store/Store.h>
#include "SyntheticLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [TABS] [vectors|novectors] [text|notext]\n", argv[0]);
        return 2;
    }
    const std::size_t tabs = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
    const bool vectors = argc <= 3 || std::strcmp(argv[3], "novectors") != 0;
    const bool texts = argc <= 4 || std::strcmp(argv[4], "notext") != 0;
    try {
        kobalind::LibraryData data = kobalind::SyntheticLibrary::make(tabs, 42);
        if (!vectors) {
            data.embeddings.clear();
            data.embedderKind.clear();
        }
        if (!texts)
            for (std::size_t i = 0; i < data.tabs.size(); ++i) data.tabs.edit(i).text.clear();
        kobalind::SyntheticLibrary::writeTo(argv[1], data);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
