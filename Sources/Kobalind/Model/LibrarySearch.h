#pragma once
// The model's search: the pause after the last keystroke, the number of the newest request (a result
// is published only while its number is still the newest), and the index that stems the library
// ahead of the first query. Main thread, except where a member says otherwise.

#include "LibraryReadGuard.h"

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Text/SearchIndex.h>

#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace kobalind::app {

struct LibrarySearch {
    LibrarySearch();

    QTimer pause;
    std::atomic<std::uint64_t> generation{0};
    std::stop_source stop; // of the newest search; a newer query stops it
    std::shared_ptr<const SearchIndex> index;
    // The index stems the library ahead of the first query: at launch, and again once the library
    // has stayed unchanged for a moment after a change. One pass runs at a time; a request while it
    // runs makes it go over the library once more.
    QTimer prepareDelay;
    std::atomic<bool> preparing{false};
    std::atomic<bool> prepareAgain{false};
    std::atomic<int> preparedPasses{0}; // whole passes so far (for tests and probes)
    // Test hook: called on the pool thread with the query before each search runs.
    std::function<void(const std::string&)> before;
    // Probe hook: called on the pool thread with the query once its task has ended, whether it
    // handed a result to the main thread or not.
    std::function<void(const std::string&)> after;

    // One search as it runs on the pool: over the library as it is (read in place through `reads`,
    // again after every change meanwhile) until it has a whole result, or none once a newer query
    // made it stale.
    struct Task {
        std::uint64_t generation = 0;
        std::string query;
        std::shared_ptr<Library> library;
        std::shared_ptr<const SearchIndex> index;
        std::stop_token newer;
        SearchIndex::MissingVectors missing = SearchIndex::MissingVectors::computed;
        std::function<void(const std::string&)> before;
        std::function<void(const std::string&)> after;
    };
    // Pool thread.
    std::optional<std::vector<SavedTab>> run(const Task& task, LibraryReadGuard& reads) const;
};

} // namespace kobalind::app
