#pragma once
// The four library-changing steps of a sleep run. Each takes a whole library value and returns the
// changed copy, so the caller can save the library and publish progress between steps. None of them
// reads or writes the library file, talks to the browser or fails; cancellation (the stop token)
// ends a step early with a consistent library value.
//
// Whoever writes a tab's page text, summary or tags here also drops that tab's cached vector, so
// no stale vector outlives the text it was computed from.

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/UseCases/PageFetcher.h>
#include <KobalindCore/UseCases/PageSource.h>
#include <KobalindCore/Values/BrowserTypes.h>
#include <KobalindCore/Values/SleepTypes.h>
#include <KobalindCore/Text/Summarizer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

namespace kobalind {

class SleepPipeline {
public:
    // (done, total); may be called from any thread.
    using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

    explicit SleepPipeline(std::shared_ptr<const Embedder> embedder);

    // Adds every tab whose address is neither in the library nor earlier in the snapshot (whole-string
    // comparison), in new window groups (or one collection when options.groupByWindow is false).
    // Returns the changed library and the ids of the new tabs in the order added.
    // With `demo` the tabs take the demo's built-in page texts and count as demo tabs.
    std::pair<LibraryData, std::vector<Uuid>> addSnapshot(const std::vector<BrowserWindow>& windows, LibraryData data,
                                                          const SleepOptions& options, bool demo, Date now) const;
    // The same with the page texts of `pages`: built-in pages give their texts and mark the tabs as
    // demo tabs; other pages leave the texts empty for the download step.
    std::pair<LibraryData, std::vector<Uuid>> addSnapshot(const std::vector<BrowserWindow>& windows, LibraryData data,
                                                          const SleepOptions& options, const PageSource& pages,
                                                          Date now) const;

    // Downloads the page text of the listed tabs that have none yet.
    LibraryData fetchTexts(LibraryData data, const std::vector<Uuid>& ids, const Progress& progress = {},
                           std::stop_token stop = {}) const;

    // Writes a summary (and tags, where a tab has none) for the listed tabs without a summary, one
    // after another; a stop request ends the loop before the next tab.
    LibraryData summarize(LibraryData data, const std::vector<Uuid>& ids, const Progress& progress = {},
                          std::stop_token stop = {}) const;

    // Refreshes the vector cache and, with byTopic, rebuilds every topic. A stop before the new
    // groups stand keeps the topics, every tab's topic and `topicsByAI` as they were (the vectors are
    // still refreshed); a later stop only ends the model's naming, and the groups take keyword names.
    LibraryData group(LibraryData data, bool byTopic, std::stop_token stop = {}) const;

    const Embedder& embedder() const { return *embedder_; }
    PageFetcher fetcher;
    Summarizer summarizer;

private:
    std::shared_ptr<const Embedder> embedder_;
};

} // namespace kobalind
