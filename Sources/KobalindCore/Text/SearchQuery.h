#pragma once
// One run of a search query over one library value. It ranks exactly as a plain scan would, but
// reads only what can change its answer:
//  1. Every tab: its cached vector, and so its semantic part, exactly (the vectors are found in the
//     cache once per value of it, see VectorTable).
//  2. The tabs in growing batches, highest first by the most each can score: its semantic part
//     plus, per term, 1 where the memo's sketch of its field stems says the term may be one of
//     them, else the most its page or the substring rule can give. Each tab of a batch has its
//     short fields checked against the memo (stems rebuilt when changed) and its keyword part
//     bounded from below and above; it is exact where the page stems are vouched for or the page's
//     sketch rules the missing terms out. After each batch the k-th best lower bound among certain
//     hits is the bar, and a tab whose most lies below it cannot be among the first k hits, since
//     at least k tabs are certain to beat it. A sketch only counts for an entry checked at this
//     version; other tabs may score up to their semantic part plus the largest keyword part.
//  3. The tabs whose fields were left unstemmed in step 2, best semantic part first, for as long
//     as they can still reach the bar.
//  4. Of the tabs whose upper bound reaches the bar, best bound first, the field stems the memo
//     lacks are built and the page text is checked where its stems matter; their scores become
//     exact, and those are ranked.
// What the run builds goes to the memo: published with the run's snapshot when it ends, kept for
// the following snapshots when it is stopped.

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Text/SearchFilters.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/Text/SearchMemo.h>
#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kobalind::search {

class SearchQuery {
public:
    // `trimmed` is the query trimmed and not blank, data.tabs is not empty and `limit` at least 1.
    // `stop` and `version` as for SearchIndex::hits(); `snapshot` is the memo's for data.tabs
    // (SearchMemo::lookup). Without `computeMissing` a tab without a usable cached vector has a
    // semantic part of 0 rather than a vector computed here.
    SearchQuery(const Embedder& embedder, SearchMemo& memo, std::shared_ptr<const Snapshot> snapshot,
                const std::string& trimmed, const LibraryData& data, std::size_t limit, std::stop_token stop,
                std::optional<std::uint64_t> version, bool computeMissing = true);

    // At most `limit` hits, best first; none when the run was stopped.
    std::optional<std::vector<SearchHit>> run();

private:
    // How far a tab has come: not looked at beyond its semantic part; its field stems left for
    // later; its score bounded.
    enum class State : std::uint8_t { open, deferred, bounded };
    // What the run knows of one tab, by position in key order. Step 1 sets `semantic` and `state`
    // of every tab; `low`, `high` and `entry` are read only once it is bounded. Left uninitialised
    // when made: each page of them is first touched by one of the threads that work on it.
    struct Candidate {
        float semantic; // the semantic part
        float low;      // the least and the most the score can be
        float high;
        const TabTerms* entry; // the memo's stems the bounds were taken from
        State state;
    };
    // A tab that may rank (by position in key order) and, once settled, its exact score.
    struct Contender {
        std::uint32_t position;
        float exact;
    };

    // Step 1.
    void scoreSemantics();
    void scoreSemanticsOf(std::size_t from, std::size_t to);
    float cosineAt(std::size_t position) const;
    // Steps 2 and 3; false when stopped.
    bool boundBestFirst();
    float mostOf(std::size_t position, const FieldSketch& sketch) const;
    bool boundDeferred();
    void bound(std::size_t position, bool mayDefer);
    const TabTerms* checkedFields(std::size_t position, bool mayDefer);
    // Step 4; false when stopped.
    bool settleContenders();
    void collectContenders();
    void settle(Contender& contender);
    // The end of the run.
    void publish();
    void keepBuilt();
    std::vector<SearchHit> ranked() const;

    // Works through `count` items that come best first, in growing batches, for as long as the next
    // one is `open`; `after` follows each batch. False when stopped.
    bool inGrowingBatches(std::size_t count, const std::function<bool(std::size_t)>& open,
                          const std::function<void(std::size_t)>& item, const std::function<void(std::size_t, std::size_t)>& after);
    // The k-th best lower bound among tabs certain to be hits; -1 when there are fewer than k.
    float barOf() const;
    // Whether a tab's best possible score reaches the bar.
    bool mayReach(std::size_t position) const;
    // Whether the sketch of a page rules out every term missing from the fields.
    bool sketchRulesOut(std::size_t library, const FieldTerms& fields) const;
    // The terms not among a tab's field stems: they count only when its page holds them.
    std::vector<std::size_t> missingFrom(const FieldTerms& fields) const;
    // Keeps an entry built by this run for the memo; returns it.
    const TabTerms* keep(std::size_t position, std::shared_ptr<const TabTerms> entry);
    bool stopped() const { return stop_.stop_requested(); }

    const Embedder& embedder_;
    SearchMemo& memo_;
    const LibraryData& data_;
    const TabList& tabs_;
    const std::size_t n_;
    const std::size_t k_;
    const std::stop_token stop_;
    const std::optional<std::uint64_t> version_;
    const bool computeMissing_;
    const std::shared_ptr<const Snapshot> snapshot_;
    // Tabs in the order of their cache keys, so that the cache (an ordered map) is read in sweeps
    // instead of one tree search per tab. Only a changed id sequence sorts again.
    const bool sorted_;
    const std::shared_ptr<const KeyOrder> keyOrder_;
    const std::vector<std::uint32_t>& order_;
    const std::vector<PreparedTerm> terms_;
    const std::vector<std::pair<unsigned, unsigned>> termSlots_;
    // Per term, the most it is worth in a tab whose fields do not hold it (see mostOf).
    const std::vector<float> outsideFields_;
    const std::vector<float> queryVector_;
    const float querySquares_;
    // Where the query's vector is not zero, when that is few enough places to read only these of
    // each tab's vector (a short query's words fill a few buckets); else empty.
    const std::vector<std::uint32_t> queryNonzero_;
    const FieldFilter fieldFilter_;
    const PageFilter pageFilter_;
    // The page sketches of the snapshot when they were made for this version, else null.
    const PageSketches* const sketches_;
    // The cached vectors by key order when the cache is of the embedder's kind, else null; made by
    // this run (and then published) when the snapshot had none for this cache.
    std::shared_ptr<const VectorTable> vectors_;
    bool madeVectors_ = false;

    std::unique_ptr<Candidate[]> candidates_;
    float bar_ = -1.0f;
    std::vector<Contender> contenders_;
    // What this run builds for the memo, by library position, oldest first.
    std::mutex builtLock_;
    EntryChanges built_;
};

} // namespace kobalind::search
