#include <KobalindCore/Text/SearchIndex.h>

#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Text/SearchMemo.h>
#include <KobalindCore/Text/SearchQuery.h>
#include <KobalindCore/Text/SearchScore.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kobalind {

using namespace search;

namespace {

// Tabs stemmed by prepare() between two looks at its stop token and two hand-overs to the memo:
// small enough that a query waits little for the shared threads, large enough to keep them busy.
constexpr std::size_t prepareBlock = 512;
// How often a preparation publishes what it built, for the queries meanwhile.
constexpr auto publishEvery = std::chrono::milliseconds(250);

// Hands the memo and the snapshot a call worked with to the leftovers when the call ends: after a
// change the call's snapshot is the last one of the value before, and freeing it waits for
// releaseLeftovers().
class Leaving {
public:
    Leaving(SharedMemo& shared, std::shared_ptr<const SearchMemo> memo, std::shared_ptr<const Snapshot> snapshot)
        : shared_(shared), memo_(std::move(memo)), snapshot_(std::move(snapshot)) {}
    ~Leaving() {
        shared_.leave(std::move(snapshot_));
        shared_.leave(std::move(memo_));
    }
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

private:
    SharedMemo& shared_;
    std::shared_ptr<const SearchMemo> memo_;
    std::shared_ptr<const Snapshot> snapshot_;
};

// One preparation of the memo for one library value. Queries read what it builds from snapshots,
// so one is stored now and then while building, and at the end.
class Preparation {
public:
    // `snapshot`: the memo's snapshot for data.tabs (SearchMemo::lookup). `dimension`: the length
    // of the embedder's vectors when the library's cache is of its kind.
    Preparation(SharedMemo& shared, SearchMemo& memo, const LibraryData& data, std::shared_ptr<const Snapshot> snapshot,
                std::stop_token stop, std::optional<std::uint64_t> version, std::optional<std::size_t> dimension)
        : shared_(shared), memo_(memo), data_(data), tabs_(data.tabs), stop_(std::move(stop)), version_(version),
          dimension_(dimension), snapshot_(std::move(snapshot)), order_(snapshot_->order),
          sketches_(snapshot_->pageSketches), vectors_(snapshot_->vectors), entries_(snapshot_->entries) {}

    // False when stopped; what was built so far stays remembered.
    bool run() {
        if (!sketchPages()) return false;
        findVectors();
        if (stopped()) return false;
        // First the short fields of every tab, which every query reads, then the page texts, which
        // queries read only for the tabs that can rank: a query during the preparation soon finds
        // the part it needs most.
        for (const bool pages : {false, true}) {
            for (std::size_t from = 0; from < tabs_.size(); from += prepareBlock) {
                if (!stemBlock(pages, from)) return false;
            }
        }
        if (unpublished_) publish();
        return true;
    }

private:
    bool stopped() const { return stop_.stop_requested(); }

    // Sketches of the page texts come first: one quick pass that spares queries most page reads
    // until the stems are built. Queries of this version wait for it instead of giving way. A
    // library the memo has not seen in this order gets its key order at once, alongside the
    // sketches or on its own, so that no query has to sort it. False when stopped.
    bool sketchPages() {
        const std::size_t n = tabs_.size();
        const bool unordered = !order_;
        if (!version_ || PageSketches::fit(sketches_.get(), version_, n)) {
            if (unordered) publish();
            return true;
        }
        const SharedMemo::Sketching sketching(shared_, *version_);
        auto made = std::make_shared<PageSketches>();
        made->version = *version_;
        made->pages.resize(n);
        made->tabs = tabs_;
        const std::vector<std::uint8_t> carried = carryOver(made->pages);
        // Item 0 sorts, the others sketch one page each.
        parallel::forEachIndex(n + 1, [&](std::size_t i) {
            if (stopped()) return;
            if (i > 0) {
                if (!carried[i - 1]) made->pages[i - 1] = PageSketch::of(tabs_[i - 1].text);
            } else if (unordered) {
                order_ = sortByKey(*snapshot_->ids);
            }
        }, 64);
        if (stopped()) return false;
        sketches_ = std::move(made);
        publish();
        return true;
    }

    // The table of the cached vectors, unless the snapshot has one for this very cache: a short
    // pass, which spares the first query after a change the walk through the cache.
    void findVectors() {
        if (!dimension_ || (vectors_ && vectors_->fits(data_) && vectors_->dimension == *dimension_)) return;
        if (!order_) order_ = sortByKey(*snapshot_->ids);
        vectors_ = makeVectorTable(*order_, data_, *dimension_);
        publish();
    }

    // Copies into `pages` the sketch of every tab that the sketches at hand were made from, still
    // the very same value (after an edit most tabs are); returns which positions it filled. Tabs
    // that kept their place are found at once, the others by their identity.
    std::vector<std::uint8_t> carryOver(std::vector<PageSketch>& pages) const {
        const std::size_t n = tabs_.size();
        std::vector<std::uint8_t> carried(n, 0);
        const PageSketches* before = sketches_.get();
        if (!before || before->tabs.size() != before->pages.size()) return carried;
        const TabList& old = before->tabs;
        std::size_t moved = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i < old.size() && old.identity(i) == tabs_.identity(i)) {
                pages[i] = before->pages[i];
                carried[i] = 1;
            } else {
                ++moved;
            }
        }
        if (moved == 0 || old.empty()) return carried;
        std::unordered_map<const void*, std::size_t> where;
        where.reserve(old.size());
        for (std::size_t j = 0; j < old.size(); ++j) where.emplace(old.identity(j), j);
        for (std::size_t i = 0; i < n; ++i) {
            if (carried[i]) continue;
            if (const auto it = where.find(tabs_.identity(i)); it != where.end()) {
                pages[i] = before->pages[it->second];
                carried[i] = 1;
            }
        }
        return carried;
    }

    // Stems one block of tabs, their short fields or their pages, and hands what it built to the
    // memo. False when stopped.
    bool stemBlock(bool pages, std::size_t from) {
        const std::size_t count = std::min(tabs_.size() - from, prepareBlock);
        std::vector<std::shared_ptr<const TabTerms>> built(count);
        runBlock(count, [&](std::size_t j) { built[j] = stemmed(pages, from + j); });
        std::vector<std::shared_ptr<const TabTerms>> changed;
        EntryChanges changes;
        for (std::size_t j = 0; j < count; ++j) {
            if (!built[j]) continue;
            changed.push_back(built[j]);
            changes.emplace_back(from + j, std::move(built[j]));
        }
        if (!changed.empty()) {
            entries_.apply(std::move(changes));
            memo_.remember(changed);
            unpublished_ = true;
        }
        // A stop means the library is about to change and waits for this to end: what was built
        // stays remembered, for the snapshots of the preparation that follows.
        if (stopped()) return false;
        if (unpublished_ && std::chrono::steady_clock::now() - lastPublished_ >= publishEvery) publish();
        return true;
    }

    // Runs one block of work items on the shared threads. Queries come first: while one runs, the
    // block leaves the threads to it and goes on after it.
    void runBlock(std::size_t count, const std::function<void(std::size_t)>& item) {
        std::vector<std::uint8_t> done(count, 0);
        std::size_t left = count;
        while (left > 0 && !stopped()) {
            while (shared_.queryRunning() && !stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            parallel::forEachIndex(count, [&](std::size_t j) {
                if (done[j] || stopped() || shared_.queryRunning()) return;
                done[j] = 1;
                item(j);
            }, 8);
            left = static_cast<std::size_t>(std::count(done.begin(), done.end(), std::uint8_t{0}));
        }
    }

    // The entry the memo needs for the tab at `position`, or null when it holds a current one.
    std::shared_ptr<const TabTerms> stemmed(bool pages, std::size_t position) const {
        const SavedTab& tab = tabs_[position];
        const TabTerms* entry = entries_.at(position);
        if (entry && entry->id != tab.id) entry = nullptr;
        const bool trusted = entry && entry->trustedAt(version_, position);
        if (trusted && (!pages || entry->page)) return nullptr;
        const bool fieldsCurrent = trusted || (entry && entry->fields.key == fieldsKey(tab));
        return pages ? withPage(tab, position, entry, fieldsCurrent) : withFields(tab, position, entry, fieldsCurrent);
    }

    // The first pass: a page carried over stays unchecked, so the entry is not checked at this
    // version; the second pass checks it, and the entry with it.
    std::shared_ptr<const TabTerms> withFields(const SavedTab& tab, std::size_t position, const TabTerms* known,
                                               bool fieldsCurrent) const {
        if (fieldsCurrent) return nullptr;
        std::shared_ptr<const PageTerms> page = known ? known->page : nullptr;
        const auto checked = page ? std::nullopt : version_;
        return makeTabTerms(tab, makeFieldTerms(tab, memo_.dictionary), std::move(page), checked, position);
    }

    std::shared_ptr<const TabTerms> withPage(const SavedTab& tab, std::size_t position, const TabTerms* known,
                                             bool fieldsCurrent) const {
        const bool pageCurrent = known && known->page && known->page->matches(tab);
        if (fieldsCurrent && pageCurrent && (!version_ || known->trustedAt(version_, position))) return nullptr;
        return makeTabTerms(tab, fieldsCurrent ? known->fields : makeFieldTerms(tab, memo_.dictionary),
                            pageCurrent ? known->page : makePageTerms(tab, memo_.dictionary), version_, position);
    }

    void publish() {
        if (!order_) order_ = sortByKey(*snapshot_->ids);
        auto next = std::make_shared<Snapshot>();
        next->ids = snapshot_->ids;
        next->entries = entries_;
        next->order = order_;
        next->pageSketches = sketches_;
        next->vectors = vectors_;
        memo_.store(std::move(next), {});
        unpublished_ = false;
        lastPublished_ = std::chrono::steady_clock::now();
    }

    SharedMemo& shared_;
    SearchMemo& memo_;
    const LibraryData& data_;
    const TabList& tabs_;
    const std::stop_token stop_;
    const std::optional<std::uint64_t> version_;
    const std::optional<std::size_t> dimension_;
    const std::shared_ptr<const Snapshot> snapshot_;
    std::shared_ptr<const KeyOrder> order_;
    std::shared_ptr<const PageSketches> sketches_;
    std::shared_ptr<const VectorTable> vectors_;
    EntryTable entries_;
    bool unpublished_ = false;
    std::chrono::steady_clock::time_point lastPublished_ = std::chrono::steady_clock::now();
};

} // namespace

SearchIndex::SearchIndex(std::shared_ptr<const Embedder> embedder, std::size_t memoBudget)
    : embedder_(std::move(embedder)), memoBudget_(memoBudget), memos_(std::make_shared<SharedMemo>()) {}

SearchIndex::~SearchIndex() = default;

std::size_t SearchIndex::memoBytes() const { return memos_->bytes(); }

std::set<std::string> SearchIndex::terms(std::string_view query) {
    std::set<std::string> out;
    for (const std::string& word : TextTools::words(query, false)) out.insert(TextTools::stem(word));
    return out;
}

float SearchIndex::keywordScore(const std::set<std::string>& terms, const SavedTab& tab) {
    if (terms.empty()) return 0.0f;
    StemDictionary dictionary; // local: a one-off score leaves nothing behind
    const auto prepared = prepareTerms(terms, dictionary);
    const FieldTerms fields = makeFieldTerms(tab, dictionary);
    const auto page = makePageTerms(tab, dictionary);
    return keywordRange(prepared, fields, page.get()).low;
}

void SearchIndex::releaseLeftovers() const { memos_->releaseLeftovers(); }

bool SearchIndex::prepare(const LibraryData& data, std::stop_token stop, std::optional<std::uint64_t> version) const {
    if (stop.stop_requested()) return false;
    if (data.tabs.empty()) return true;
    memos_->releaseLeftovers();
    const std::shared_ptr<SearchMemo> memo = memos_->current();
    const std::shared_ptr<const Snapshot> snapshot = memo->lookup(data.tabs, stop);
    const Leaving leaving(*memos_, memo, snapshot);
    std::optional<std::size_t> dimension;
    if (embedder_ && data.embedderKind == embedder_->kind()) dimension = static_cast<std::size_t>(embedder_->dimension());
    if (!snapshot || !Preparation(*memos_, *memo, data, snapshot, stop, version, dimension).run()) return false;
    memos_->retireIfOver(memo, memoBudget_);
    return !stop.stop_requested();
}

std::vector<SearchHit> SearchIndex::hits(std::string_view query, const LibraryData& data, int limit,
                                         std::stop_token stop, std::optional<std::uint64_t> version,
                                         MissingVectors missing) const {
    const std::string trimmed = unicode::trimmed(query);
    if (trimmed.empty() || data.tabs.empty() || limit <= 0 || !embedder_ || stop.stop_requested()) return {};
    // Preparations wait while this runs (see prepare()).
    const SharedMemo::QueryTurn turn(*memos_);
    // A preparation sketching the pages of this very version ends that short pass soon: waiting
    // for it costs less than sharing the threads with it and then reading the pages here.
    if (version) memos_->waitForSketches(*version, stop);
    if (stop.stop_requested()) return {};
    memos_->releaseLeftovers();
    const std::shared_ptr<SearchMemo> memo = memos_->current();
    const std::shared_ptr<const Snapshot> snapshot = memo->lookup(data.tabs, stop);
    const Leaving leaving(*memos_, memo, snapshot);
    if (!snapshot) return {};
    std::optional<std::vector<SearchHit>> found =
        SearchQuery(*embedder_, *memo, snapshot, trimmed, data, static_cast<std::size_t>(limit), stop, version,
                    missing == MissingVectors::computed)
            .run();
    if (!found) return {};
    memos_->retireIfOver(memo, memoBudget_);
    return std::move(*found);
}

std::vector<SavedTab> SearchIndex::search(std::string_view query, const LibraryData& data, int limit,
                                          std::stop_token stop, std::optional<std::uint64_t> version,
                                          MissingVectors missing) const {
    std::vector<SavedTab> out;
    for (SearchHit& hit : hits(query, data, limit, std::move(stop), version, missing)) out.push_back(std::move(hit.tab));
    return out;
}

} // namespace kobalind
