/*
 * The constructor makes a uniquely named folder under the system temporary folder and the
 * destructor deletes it with its contents. The listing and whole-file helpers report problems as
 * gtest failures rather than exceptions.
 */
#include "TempFolder.h"

#include <KobalindCore/System/Paths.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kobalind::test {

TempFolder::TempFolder() {
    std::string pattern = (paths::temporaryDirectory() / "kobalind-test-XXXXXX").string();
    // mkdtemp rewrites the six X's in place and creates the folder, so pattern must be a writable
    // string. Failure throws, so no test runs without its folder.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

// Every call here uses the error_code overloads, so the destructor never throws; a removal that
// still fails is silently left behind.
TempFolder::~TempFolder() {
    std::error_code ec;
    // Tests may leave folders without write permission behind; give it back so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// directory_iterator throws if the folder cannot be opened. Sorting makes the result independent
// of the order the file system returns.
std::vector<std::string> TempFolder::listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << file;
        return {};
    }
    std::ostringstream bytes;
    // An empty file gives "", the same value a read failure returns.
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
    // trunc replaces any earlier contents entirely.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << file;
}

} // namespace kobalind::test
