/*
 * Runs the library steps of a sleep run as const methods that take a LibraryData by value and
 * return the changed value. addSnapshot turns the browser's windows into saved tabs and window
 * groups, and returns the new tabs' ids. fetchTexts and summarize then work only on those ids,
 * skipping tabs that already have text or a summary, and write through LibraryEdits. group
 * refreshes vectors through the shared embedder and, when asked, rebuilds the topics. Tabs are
 * read through a const TabList reference, and edit(i) is called only for the tabs that actually
 * change.
 */
#include <KobalindCore/UseCases/SleepPipeline.h>

#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include <KobalindCore/Text/TopicClusterer.h>

#include <unordered_set>
#include <utility>

namespace kobalind {

SleepPipeline::SleepPipeline(std::shared_ptr<const Embedder> embedder) : embedder_(std::move(embedder)) {}

std::pair<LibraryData, std::vector<Uuid>> SleepPipeline::addSnapshot(const std::vector<BrowserWindow>& windows,
                                                                     LibraryData data, const SleepOptions& options,
                                                                     bool demo, Date now) const {
    // Both paths share the overload below; only the page source differs.
    if (demo) return addSnapshot(windows, std::move(data), options, DemoPages(), now);
    return addSnapshot(windows, std::move(data), options, WebPages(), now);
}

std::pair<LibraryData, std::vector<Uuid>> SleepPipeline::addSnapshot(const std::vector<BrowserWindow>& windows,
                                                                     LibraryData data, const SleepOptions& options,
                                                                     const PageSource& pages, Date now) const {
    // The addresses read that the library holds already, found in one pass over its tabs (not a
    // copy of every address it holds).
    std::unordered_set<std::string_view> read;
    for (const BrowserWindow& window : windows)
        for (const BrowserTab& browserTab : window.tabs) read.insert(browserTab.url);
    // Holds only those addresses from the snapshot that the library already saves; the views point
    // into `windows`, which outlives them.
    const std::unordered_set<std::string_view> saved = std::as_const(data.tabs).heldAddresses(read);
    // Catches repeats within the snapshot: if two windows show the same address, only the first
    // tab is kept.
    std::unordered_set<std::string_view> seen;
    // Window numbers continue after the existing groups: with 3 saved, snapshot windows 0 and 1
    // are titled 4 and 5.
    const auto existingGroups = static_cast<std::int64_t>(data.windows.size());
    std::vector<Uuid> added;

    std::optional<SavedWindow> collection;
    if (!options.groupByWindow)
        collection = SavedWindow{Uuid::random(), now, "Sammlung \xC2\xB7 " + Fmt::dayMonthTime(now), {}};

    for (std::size_t p = 0; p < windows.size(); ++p) {
        const BrowserWindow& window = windows[p];
        SavedWindow group;
        if (options.groupByWindow) {
            // The number is used up even when the window adds nothing, so later numbers keep their place.
            group = SavedWindow{Uuid::random(), now,
                                SavedWindow::makeTitle(existingGroups + static_cast<std::int64_t>(p) + 1, now), {}};
        }
        // Points at this window's own group, or at the one shared collection.
        SavedWindow& current = options.groupByWindow ? group : *collection;
        for (const BrowserTab& browserTab : window.tabs) {
            if (saved.count(browserTab.url) || !seen.insert(browserTab.url).second) continue;
            SavedTab tab = SavedTab::make(Uuid::random(), browserTab.url, browserTab.title, std::nullopt, now, current.id,
                                          window.index, browserTab.index, pages.text(browserTab.url).value_or(""));
            tab.isDemo = pages.builtIn();
            current.tabIds.push_back(tab.id);
            added.push_back(tab.id);
            data.tabs.push_back(std::move(tab));
        }
        // An empty window adds no group, but its number stays used.
        if (options.groupByWindow && !group.tabIds.empty()) data.windows.push_back(std::move(group));
    }
    if (collection && !collection->tabIds.empty()) data.windows.push_back(std::move(*collection));
    return {std::move(data), std::move(added)};
}

LibraryData SleepPipeline::fetchTexts(LibraryData data, const std::vector<Uuid>& ids, const Progress& progress,
                                      std::stop_token stop) const {
    // A set, so duplicate ids count once.
    std::unordered_set<Uuid> wanted(ids.begin(), ids.end());
    std::vector<std::string> addresses;
    const TabList& tabs = data.tabs; // reads copy no shared tab
    for (const SavedTab& tab : tabs)
        if (wanted.count(tab.id) && tab.text.empty()) addresses.push_back(tab.url);
    // Nothing to fetch means the fetcher is never called.
    if (addresses.empty()) return data;

    // The texts are keyed by address, so tabs that share an address all receive the same text.
    std::map<std::string, std::string> texts = fetcher.fetchAll(addresses, progress, std::move(stop));
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (!wanted.count(tabs[i].id)) continue;
        auto found = texts.find(tabs[i].url);
        // A missing or empty text leaves the tab unchanged, without dropping its vector.
        if (found == texts.end() || found->second.empty()) continue;
        LibraryEdits::setText(data, data.tabs.edit(i), found->second);
    }
    return data;
}

LibraryData SleepPipeline::summarize(LibraryData data, const std::vector<Uuid>& ids, const Progress& progress,
                                     std::stop_token stop) const {
    std::unordered_set<Uuid> wanted(ids.begin(), ids.end());
    std::vector<std::size_t> targets;
    const TabList& tabs = data.tabs; // reads copy no shared tab
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (wanted.count(tabs[i].id) && tabs[i].summary.empty()) targets.push_back(i);
    const auto total = static_cast<std::int64_t>(targets.size());
    for (std::int64_t k = 0; k < total; ++k) {
        // Checked before each tab, so the summary already under way is finished and stored.
        if (stop.stop_requested()) break;
        SavedTab& tab = data.tabs.edit(targets[static_cast<std::size_t>(k)]);
        SummaryResult result = summarizer.summarize(tab.title, tab.text, stop);
        LibraryEdits::fillSummary(data, tab, std::move(result.summary), std::move(result.tags));
        // Reports done/total after each tab: with 3 targets that is 1/3, 2/3, 3/3. With no
        // targets, nothing is reported.
        if (progress) progress(k + 1, total);
    }
    return data;
}

LibraryData SleepPipeline::group(LibraryData data, bool byTopic, std::stop_token stop) const {
    // Vectors are refreshed even when topics are not rebuilt.
    embedder_->ensureEmbeddings(data);
    if (byTopic) TopicClusterer(*embedder_).cluster(data, true, std::move(stop));
    return data;
}

} // namespace kobalind
