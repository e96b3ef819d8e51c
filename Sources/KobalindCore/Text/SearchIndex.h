#pragma once
// Ranks the saved tabs of a library for a free-text query.
//
// Every query scans all tabs of the library value it is given and mixes two parts:
//   0.55 × the cosine of the query's and the tab's vectors (negative cosines count 0), and
//   0.45 × keywordScore over the tab's title, meta fields, address and page text.
// A tab is a hit when its score is above 0.04. Hits come best first; equal scores put the more
// recently saved tab first, and tabs equal in both keep library order.
//
// Tab vectors come from the library's cache when its kind equals the embedder's; a tab without a
// usable cached vector (none, wrong length, a non-finite entry, or a cache of another kind) gets a
// vector computed for this query only, unless the caller says the missing vectors are on their way
// (MissingVectors::leftOut, while a VectorFill computes them): such a tab's semantic part is then 0,
// and once they are in the cache the results are those of a search that computed them. Nothing is
// written back to the library.
//
// The stems of each tab's fields are memoised by the index, keyed by the tab's id and checked
// against its content (unless a version vouches for it, see hits()): the short fields (title,
// summary, tags, note, project names, address) by a 64-bit hash, the page text only for tabs that
// can still reach the first `limit` places, taken best upper bound first (the others cannot,
// whatever their page holds). A repeated query thus neither re-tokenises the library nor reads
// every page text; the memo changes no result. A query stems nothing it can do without: the short
// fields of a tab the memo lacks only when their bytes may hold a query term, a page only when
// the tab can reach the first places and the page may hold a term. prepare() first sketches every
// page text in one quick pass (which words of ASCII letters and digits it can hold; the sketch of a
// tab that is still the very same value as at the previous pass is kept, so after an edit only the
// changed pages are read), then stems everything, so that the first query after a library is loaded
// or changed answers about as fast as the later ones. What a stopped query or preparation built is kept. The memo (with the
// dictionary of every stem it has seen, query terms included) is bounded: once it takes more than
// the index's budget it is dropped and built anew by the following queries. It is shared by
// copies of the index and freed with the last of them.
//
// Nothing here fails: a blank query, an empty library or a missing cache give no hits or a slower
// answer, never an error. Safe to call from several threads at once.
//
// The parts: SearchQuery runs one query, SearchMemo holds the stems and their snapshots,
// SearchFilters rule tabs out without stemming them, SearchScore scores what is memoised.

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

namespace search {
class SharedMemo;
}

struct SearchHit {
    SavedTab tab;     // a copy of the saved tab
    float score = 0;  // in (0.04, 1]

    friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

class SearchIndex {
public:
    // What a query does for a tab without a usable cached vector (see above).
    enum class MissingVectors { computed, leftOut };

    // About 100 bytes per tab plus its stems: room for a library of several hundred thousand tabs.
    static constexpr std::size_t defaultMemoBudget = std::size_t{512} << 20;

    // The embedder is shared, never copied; it must not be null.
    explicit SearchIndex(std::shared_ptr<const Embedder> embedder, std::size_t memoBudget = defaultMemoBudget);
    ~SearchIndex();

    const std::shared_ptr<const Embedder>& embedder() const { return embedder_; }

    // At most `limit` hits for `query` over data.tabs, best first (see above). A query that is
    // blank after trimming, a library without tabs or a limit of 0 or less give no hits. `stop` is
    // checked between the steps of the scan and every few hundred tabs within them; a query whose
    // stop is requested ends there and gives no hits (its caller no longer wants them).
    //
    // `version`, when given, names this very value of `data` for this index: the caller gives
    // another one after any change of the data (a library's change count does). Stems the memo
    // built or checked at a version are then used at that version without reading the tab's texts
    // again, which saves most of a query over a large library. Without it every entry is checked.
    // A query with a version waits while a preparation at that version makes its page sketches
    // (a short pass, see above): reading the pages itself meanwhile would take longer.
    std::vector<SearchHit> hits(std::string_view query, const LibraryData& data, int limit,
                                std::stop_token stop = {}, std::optional<std::uint64_t> version = {},
                                MissingVectors missing = MissingVectors::computed) const;
    // Memoises the stems of every tab of `data` the memo lacks or holds for other content, in
    // blocks of a few hundred tabs, checking `stop` between and within them. Returns false when
    // stopped; the blocks done so far are kept. Changes no result, only how soon queries answer.
    // Between the blocks it waits while a query of this index runs, so as not to slow it down;
    // only the quick pass over the page texts, which queries of its version wait for, does not.
    // `version` as for hits().
    bool prepare(const LibraryData& data, std::stop_token stop = {}, std::optional<std::uint64_t> version = {}) const;

    // Frees what the calls before let go of (see SharedMemo::leave); each call also does so when it
    // begins. A caller whose calls take turns with changes of the library calls it after its turn.
    void releaseLeftovers() const;

    // The tabs of hits(query, data, limit, stop, version, missing), in the same order.
    std::vector<SavedTab> search(std::string_view query, const LibraryData& data, int limit,
                                 std::stop_token stop = {}, std::optional<std::uint64_t> version = {},
                                 MissingVectors missing = MissingVectors::computed) const;

    // The query's terms: the distinct stems of its words, stop words dropped.
    static std::set<std::string> terms(std::string_view query);

    // Mean over the terms of the best field each one reaches: a title stem 1.0, a stem of summary,
    // tags, note or project names 0.8, an address stem 0.6, a stem of the first 6000 characters
    // of the page text 0.4; failing those, a term of 5 or more characters whose core (the term
    // less its first matching suffix of "en", "er", "es", "e", "n", "s"; at least 4 characters
    // must remain) appears inside the lower-cased title 0.7, or inside summary, tags and note 0.5.
    // No terms give 0. Terms are summed in set order, so the float result is reproducible.
    static float keywordScore(const std::set<std::string>& terms, const SavedTab& tab);

    // About what the memo takes in memory now (for diagnostics and tests).
    std::size_t memoBytes() const;

private:
    std::shared_ptr<const Embedder> embedder_;
    std::size_t memoBudget_;
    std::shared_ptr<search::SharedMemo> memos_;
};

} // namespace kobalind

template <> struct std::hash<kobalind::SearchHit> {
    std::size_t operator()(const kobalind::SearchHit& h) const noexcept {
        std::size_t seed = std::hash<kobalind::SavedTab>{}(h.tab);
        // +0.0 and -0.0 compare equal, so they must hash alike.
        kobalind::detail::hashCombine(seed, std::hash<float>{}(h.score == 0.0f ? 0.0f : h.score));
        return seed;
    }
};
