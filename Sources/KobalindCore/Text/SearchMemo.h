#pragma once
// The memo of stems behind the search: for every tab id, the stems of its short fields and of the
// start of its page text, numbered against one dictionary of stems and checked against the tab's
// content before use (or vouched for by the caller's version of the library). Queries read it
// through snapshots: immutable tables by library position that share their unchanged parts with
// the snapshots before and after them, so reading needs no lock and publishing copies little.
//
// A memo only grows; the index replaces one that takes more than its budget by an empty one (see
// SharedMemo), so numbers from two dictionaries never meet within one query or preparation.

#include <KobalindCore/Text/SearchFilters.h>
#include <KobalindCore/Values/Models.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kobalind::search {

// A fast 64-bit content hash for the memo's checks of fields and page texts (process-local, never
// stored): three independent 128-bit multiply-fold chains over 48-byte blocks, so it runs near
// memory speed. No constant is a byte sequence that valid UTF-8 can hold, so text cannot zero
// a chain's multiplier.
std::uint64_t contentHash(std::string_view s);

// One hash over a tab's short fields, each hashed with its length so that no two field lists run
// together.
std::uint64_t fieldsKey(const SavedTab& tab);

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Numbers every stem seen, so that per-tab stem sets are small sorted integer lists and a query
// term is looked up once per query rather than once per tab. Only grows. Tabs are stemmed on
// several threads at once, each interning hundreds of page stems: the dictionary is split into
// shards by the stem's hash, each with its own lock, so they rarely wait for one another. A stem's
// number is its number within its shard, followed by the shard's number.
class StemDictionary {
public:
    static constexpr unsigned shardBits = 6;
    static constexpr std::size_t shardCount = std::size_t{1} << shardBits;

    std::vector<std::uint32_t> intern(const std::vector<std::string>& stems);

    // About what the dictionary takes in memory.
    std::size_t bytes() const;

private:
    // A hash node with its string, id and bucket, beyond the characters.
    static constexpr std::size_t entryOverhead = 64;
    struct Shard {
        mutable std::mutex lock;
        std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids;
        std::size_t bytes = 0;
    };
    Shard shards_[shardCount];
};

// Field levels of an exact stem match, best first.
enum Level : std::uint32_t { titleLevel = 0, metaLevel = 1, addressLevel = 2, pageLevel = 3 };

// The stems of a tab's short fields (title, summary, tags, note, project names, address) with the
// best level each reaches, and the lower-cased texts the substring rule looks in.
struct FieldTerms {
    std::uint64_t key = 0;          // fieldsKey of the fields these were made from
    std::string lowered;            // lower-cased title, then lower-cased summary, tags and note
    std::size_t titleBytes = 0;     // where the title ends in `lowered`
    std::vector<std::uint32_t> codes; // (stem id << 2) | best level, ascending, one per stem

    std::string_view titleLower() const { return std::string_view(lowered).substr(0, titleBytes); }
    std::string_view metaLower() const { return std::string_view(lowered).substr(titleBytes); }

    // Best level of a stem in these fields, or -1.
    int levelOf(std::uint32_t stemId) const {
        const std::uint32_t key = stemId << 2;
        auto it = std::lower_bound(codes.begin(), codes.end(), key);
        if (it == codes.end() || (*it >> 2) != stemId) return -1;
        return static_cast<int>(*it & 3u);
    }
};

// The stems of the first 6000 characters of a tab's page text.
struct PageTerms {
    std::size_t textChecked = 0;    // bytes of the page text covered by `key`
    bool textWhole = false;         // textChecked was the whole page text
    std::uint64_t key = 0;
    std::vector<std::uint32_t> stems; // stem ids, ascending

    bool has(std::uint32_t stemId) const { return std::binary_search(stems.begin(), stems.end(), stemId); }

    // Whether these were made from the page text of `tab`.
    bool matches(const SavedTab& tab) const;
};

// What the keyword score needs of one tab. The two halves are checked separately: the short
// fields on every query, the long page text only where it can change the answer. The field half
// sits inline, so a query touches one allocation less per tab.
struct TabTerms {
    Uuid id;
    FieldTerms fields;
    std::shared_ptr<const PageTerms> page;
    // The caller's version of the library and the tab's position in it that these were built from
    // or checked against: there they are taken as they are, without reading the tab's texts again.
    // (The position tells apart two tabs that share an id.)
    std::optional<std::uint64_t> checkedAt;
    std::size_t checkedPosition = 0;

    bool trustedAt(const std::optional<std::uint64_t>& version, std::size_t position) const {
        return version && checkedAt == version && checkedPosition == position;
    }
};

FieldTerms makeFieldTerms(const SavedTab& tab, StemDictionary& dictionary);
std::shared_ptr<const PageTerms> makePageTerms(const SavedTab& tab, StemDictionary& dictionary);
std::shared_ptr<const TabTerms> makeTabTerms(const SavedTab& tab, FieldTerms fields, std::shared_ptr<const PageTerms> page,
                                             std::optional<std::uint64_t> version, std::size_t position);

// The cache key of a tab id (its upper-case UUID string), formatted without an allocation.
struct KeyText {
    char text[36];
    explicit KeyText(const Uuid& id) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::size_t at = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
            text[at++] = digits[id.bytes[i] >> 4];
            text[at++] = digits[id.bytes[i] & 15];
        }
    }
    std::string_view view() const { return {text, sizeof text}; }
};

// Changes to a table of entries: library positions and what they now hold, later ones winning.
using EntryChanges = std::vector<std::pair<std::size_t, std::shared_ptr<const TabTerms>>>;

// The TabTerms known for each library position (null when none is), with the sketch of each one's
// field stems, kept in runs of consecutive positions. A change copies only the runs it touches,
// and a run where nothing is known takes no memory, so tables are copied at little cost however
// large the library.
class EntryTable {
public:
    EntryTable() = default;
    explicit EntryTable(std::size_t size) : runs_((size + runLength - 1) / runLength) {}

    const TabTerms* at(std::size_t position) const {
        const Run* run = runs_[position / runLength].get();
        return run ? run->entries[position % runLength].get() : nullptr;
    }
    const FieldSketch& sketch(std::size_t position) const {
        static const FieldSketch unknown = FieldSketch::everything();
        const Run* run = runs_[position / runLength].get();
        return run ? run->sketches[position % runLength] : unknown;
    }
    // at(position)->trustedAt(version, position), without reading the entry.
    bool trustedAt(std::size_t position, const std::optional<std::uint64_t>& version) const {
        const Run* run = runs_[position / runLength].get();
        return version && run && run->checkedAt[position % runLength] == version;
    }
    void apply(EntryChanges changes);

private:
    static constexpr std::size_t runLength = 64;
    struct Run {
        Run() { std::fill(std::begin(sketches), std::end(sketches), FieldSketch::everything()); }
        std::shared_ptr<const TabTerms> entries[runLength];
        FieldSketch sketches[runLength];
        // The entry's checkedAt when it was checked at this very position, else none.
        std::optional<std::uint64_t> checkedAt[runLength];
    };
    std::vector<std::shared_ptr<const Run>> runs_;
};

// Library positions in the order of their cache keys, and those keys; and the other way round,
// where each library position comes in that order.
struct KeyOrder {
    std::vector<std::uint32_t> positions;
    std::vector<KeyText> keys;
    std::vector<std::uint32_t> ranks;
};

// The key order of a sequence of ids. Equal ids keep library order.
std::shared_ptr<const KeyOrder> sortByKey(const std::vector<Uuid>& ids);

// Where the cached vector of each tab lies, in key order, and the sum of its squares: found once for
// one value of the library's cache, so that a query reads the vectors one after the other instead of
// walking the cache's tree and comparing keys, and computes a dot product per tab instead of two
// sums. It holds a copy of the cache it was made from (a pointer; a change of the library's cache
// then copies what it changes), which keeps the vectors in place while the table lives and tells
// whether the library's cache is still the very same value.
struct VectorTable {
    VectorCache cache;
    std::string kind;                  // the library's embedderKind when it was made
    std::size_t dimension = 0;         // the length a vector must have to be listed
    std::vector<const float*> vectors; // by position in key order; null where none of that length
    std::vector<float> squares;        // the sum of the squares of each listed vector

    // Whether it was made from this very cache and kind of `data`.
    bool fits(const LibraryData& data) const { return cache.sameAs(data.embeddings) && kind == data.embedderKind; }
};

// The table of the vectors in `data`'s cache of the tabs in `order`, for vectors of `dimension`
// entries. Made on the shared threads.
std::shared_ptr<const VectorTable> makeVectorTable(const KeyOrder& order, const LibraryData& data, std::size_t dimension);

// What the memo knew about one sequence of tabs. Immutable once published, so a query reads it
// without holding a lock and without touching reference counts per tab. Its parts are shared with
// the snapshots before and after it wherever they stay the same, so publishing one copies little.
struct Snapshot {
    // By library position: the tab's id and what the memo knew of it.
    std::shared_ptr<const std::vector<Uuid>> ids;
    EntryTable entries;
    // Null until a query or a preparation has sorted this sequence.
    std::shared_ptr<const KeyOrder> order;
    // Sketches of the page texts, made for one version of the library; none, or of another version,
    // until a preparation at this one has made them.
    std::shared_ptr<const PageSketches> pageSketches;
    // The cached vectors of these tabs, for one value of the cache; null until a query or a
    // preparation has found them.
    std::shared_ptr<const VectorTable> vectors;
};

// TabTerms by tab id, numbered against one stem dictionary.
class SearchMemo {
public:
    StemDictionary dictionary;

    // The last snapshot when it was made for exactly these ids in this order; otherwise a new one
    // with what is known of each id and no key order. Entries remembered since the last snapshot
    // come in with the next one stored: a preparation stores one every few hundred milliseconds,
    // so a query never pays for bringing in what another is still building. None when `stop` was
    // requested meanwhile.
    std::shared_ptr<const Snapshot> lookup(const TabList& tabs, const std::stop_token& stop = {});

    // Keeps what a query or a preparation built before it ended, for those that follow.
    void remember(const std::vector<std::shared_ptr<const TabTerms>>& changed);

    // Publishes `snapshot` as the last one, with the entries built for it.
    void store(std::shared_ptr<const Snapshot> snapshot, const std::vector<std::shared_ptr<const TabTerms>>& changed);

    // About what the memo takes in memory.
    std::size_t bytes() const;

private:
    void put(const std::shared_ptr<const TabTerms>& entry);

    mutable std::mutex lock_;
    std::unordered_map<Uuid, std::shared_ptr<const TabTerms>> byId_;
    std::shared_ptr<const Snapshot> last_;
    std::size_t entryBytes_ = 0;
    std::size_t snapshotBytes_ = 0;
};

// The memo of one index and its copies, and how the index's queries and preparations take turns. A
// query works on the memo it found when it began; a memo that has grown beyond the index's budget
// is left to the queries still using it and replaced by an empty one, which the next queries fill
// again.
class SharedMemo {
public:
    // The memo now, made when there is none.
    std::shared_ptr<SearchMemo> current();
    // Drops `used` as the current memo when it takes more than `budget` bytes.
    void retireIfOver(const std::shared_ptr<SearchMemo>& used, std::size_t budget);
    // What the current memo takes, 0 when there is none.
    std::size_t bytes();

    // Counts a query as running while it lives: preparations give way to running queries.
    class QueryTurn {
    public:
        explicit QueryTurn(SharedMemo& shared) : queries_(shared.queries_) { ++queries_; }
        ~QueryTurn() { --queries_; }
        QueryTurn(const QueryTurn&) = delete;
        QueryTurn& operator=(const QueryTurn&) = delete;

    private:
        std::atomic<int>& queries_;
    };
    bool queryRunning() const { return queries_.load(std::memory_order_relaxed) > 0; }

    // Marks the page texts of `version` as being sketched while it lives.
    class Sketching {
    public:
        Sketching(SharedMemo& shared, std::uint64_t version);
        ~Sketching();
        Sketching(const Sketching&) = delete;
        Sketching& operator=(const Sketching&) = delete;

    private:
        SharedMemo& shared_;
    };
    // Waits while the page texts of `version` are being sketched, or until `stop`.
    void waitForSketches(std::uint64_t version, std::stop_token stop);

    // Keeps what a query or preparation let go of (the snapshot it began from, a retired memo) until
    // releaseLeftovers(): the last holder of a large library's snapshot frees 100,000 entries and
    // sketches, tens of milliseconds that a reader taking turns with the library's changes spends
    // better after its turn.
    void leave(std::shared_ptr<const void> value);
    void releaseLeftovers();

private:
    std::mutex lock_;
    std::shared_ptr<SearchMemo> current_; // none until the first query, and after a retirement
    std::atomic<int> queries_{0};        // queries running now
    // The version whose page texts a preparation is sketching now.
    std::mutex sketchLock_;
    std::condition_variable_any sketchDone_;
    std::optional<std::uint64_t> sketching_;
    std::mutex leftoverLock_;
    std::vector<std::shared_ptr<const void>> leftovers_;
};

} // namespace kobalind::search
