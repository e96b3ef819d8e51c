#pragma once
// A seeded generator of realistic libraries for benchmarks and tests: the same (tabs, seed) gives the
// same library on every machine (own random generator, no std distributions, no time zone).
//
// Each tab has a title, an address on one of a few dozen sites, a page text of 2,000 to 6,000
// characters (with quotes, slashes, line breaks and non-ASCII letters, as real pages have), a summary,
// one to three tags and a 256-component unit vector in the cache; some have notes, project tags,
// reminders and read dates. Tabs come in windows of 5 to 25, and fall into 8 to 12 topics plus an
// unsorted one. All dates are whole seconds in 2025.

#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kobalind {

struct SyntheticLibrary {
    static LibraryData make(std::size_t tabs, std::uint64_t seed);
    // Saves `data` with the library store to `file` (folders created); throws StoreError like save().
    static void writeTo(const std::filesystem::path& file, const LibraryData& data);
    // Writes a simulated browser's state file (KOBALIND_BROWSER_STATE): the tabs of make(tabs, seed),
    // running, one browser window per window of that library.
    static void writeBrowserState(const std::filesystem::path& file, std::size_t tabs, std::uint64_t seed);
};

} // namespace kobalind
