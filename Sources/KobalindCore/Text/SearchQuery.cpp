#include <KobalindCore/Text/SearchQuery.h>

#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Text/SearchScore.h>
#include <KobalindCore/Values/VectorMath.h>

#include <algorithm>
#include <cmath>
#include <span>

namespace kobalind::search {

namespace {

constexpr std::size_t chunkSize = 512;
constexpr std::size_t firstBatch = 1024;

// Stands for the fields of a tab the memo does not know yet when they certainly hold no term: it
// gives the same range as those fields would.
const TabTerms fieldsRuledOut;
// Stands for page stems that certainly hold no missing term.
const PageTerms noPageTerms;

// The nonzero places of a query vector, when they are at most an eighth of it.
std::vector<std::uint32_t> nonzeroOf(const std::vector<float>& vector) {
    std::vector<std::uint32_t> places;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        if (vector[i] != 0.0f) places.push_back(static_cast<std::uint32_t>(i));
    }
    if (places.size() > vector.size() / 8) places.clear();
    return places;
}

// The most each term can be worth in a tab whose fields do not hold it as a stem: as a page stem, or
// by the substring rule.
std::vector<float> outsideFieldsOf(const std::vector<PreparedTerm>& terms) {
    std::vector<float> most;
    for (const PreparedTerm& term : terms) {
        most.push_back(std::max(levelWeight[pageLevel], term.core ? std::max(titleCoreWeight, metaCoreWeight) : 0.0f));
    }
    return most;
}

std::vector<std::pair<unsigned, unsigned>> slotsOf(const std::vector<PreparedTerm>& terms) {
    std::vector<std::pair<unsigned, unsigned>> slots;
    for (const PreparedTerm& term : terms) slots.push_back(FieldSketch::slots(term.stemId));
    return slots;
}

} // namespace

// Terms are numbered before any tab is looked at (see prepareTerms).
SearchQuery::SearchQuery(const Embedder& embedder, SearchMemo& memo, std::shared_ptr<const Snapshot> snapshot,
                         const std::string& trimmed, const LibraryData& data, std::size_t limit, std::stop_token stop,
                         std::optional<std::uint64_t> version, bool computeMissing)
    : embedder_(embedder), memo_(memo), data_(data), tabs_(data.tabs), n_(tabs_.size()), k_(std::min(n_, limit)),
      stop_(std::move(stop)), version_(version), computeMissing_(computeMissing), snapshot_(std::move(snapshot)), sorted_(snapshot_->order != nullptr),
      keyOrder_(sorted_ ? snapshot_->order : sortByKey(*snapshot_->ids)), order_(keyOrder_->positions),
      terms_(prepareTerms(SearchIndex::terms(trimmed), memo.dictionary)), termSlots_(slotsOf(terms_)),
      outsideFields_(outsideFieldsOf(terms_)),
      queryVector_(embedder.vector(trimmed)), querySquares_(vecmath::squares(queryVector_)),
      queryNonzero_(nonzeroOf(queryVector_)), fieldFilter_(terms_),
      pageFilter_(terms_),
      sketches_(PageSketches::fit(snapshot_->pageSketches.get(), version, n_) ? snapshot_->pageSketches.get() : nullptr),
      candidates_(std::make_unique_for_overwrite<Candidate[]>(n_)) {}

std::optional<std::vector<SearchHit>> SearchQuery::run() {
    scoreSemantics();
    if (stopped()) return std::nullopt;
    if (!boundBestFirst() || !boundDeferred() || !settleContenders()) {
        // The memo keeps what the run built so far.
        keepBuilt();
        return std::nullopt;
    }
    // Publish what changed; an unchanged library leaves the memo as it was.
    if (!built_.empty() || !sorted_ || madeVectors_) publish();
    return ranked();
}

// Step 1, in chunks.
void SearchQuery::scoreSemantics() {
    if (data_.embedderKind == embedder_.kind()) {
        if (snapshot_->vectors && snapshot_->vectors->fits(data_) &&
            snapshot_->vectors->dimension == static_cast<std::size_t>(embedder_.dimension())) {
            vectors_ = snapshot_->vectors;
        } else {
            vectors_ = makeVectorTable(*keyOrder_, data_, static_cast<std::size_t>(embedder_.dimension()));
            madeVectors_ = true;
        }
    }
    const std::size_t chunks = (n_ + chunkSize - 1) / chunkSize;
    parallel::forEachIndex(chunks, [&](std::size_t c) {
        if (stopped()) return;
        scoreSemanticsOf(c * chunkSize, std::min(n_, (c + 1) * chunkSize));
    }, 1);
}

void SearchQuery::scoreSemanticsOf(std::size_t from, std::size_t to) {
    for (std::size_t pos = from; pos < to; ++pos) {
        Candidate& candidate = candidates_[pos];
        candidate.semantic = semanticPart(cosineAt(pos));
        candidate.state = State::open;
    }
}

float SearchQuery::cosineAt(std::size_t position) const {
    if (const float* cached = vectors_ ? vectors_->vectors[position] : nullptr) {
        const std::span<const float> vector(cached, vectors_->dimension);
        const float squares = vectors_->squares[position];
        // A finite sum of squares means finite entries: then the few places suffice.
        const bool sparse = !queryNonzero_.empty() && std::isfinite(squares);
        const float dot = sparse ? vecmath::sparseDot(queryNonzero_, queryVector_, vector)
                                 : vecmath::dot(queryVector_, vector);
        // A non-finite sum may come from a non-finite entry: such a vector counts as missing.
        if ((std::isfinite(dot) && std::isfinite(squares)) || embedder_.isUsable(vector)) {
            return vecmath::cosineFrom(dot, querySquares_, squares);
        }
    }
    if (!computeMissing_) return 0.0f;
    return Embedder::cosine(queryVector_, embedder_.vector(tabs_[order_[position]].searchableText()));
}

// Step 2, best first. What a tab can score at most follows from its semantic part and the
// sketch of its field stems: a term the sketch rules out of the fields is worth at most what its
// page or the substring rule gives. The tabs are bounded in growing batches, highest first; each
// batch raises the bar, and once a tab's most cannot reach it, it is dropped, so most tabs of a
// large library are never looked at beyond their semantic part. A sketch counts for the most only
// where the memo's entry was checked at this version (the fields it was made from may have changed
// since); elsewhere it only puts the likely tabs first, which raises the bar sooner.
bool SearchQuery::boundBestFirst() {
    struct Open {
        float first; // the order: the most with every sketch believed
        float most;  // the most the tab can score
        std::uint32_t position;
    };
    std::vector<Open> open;
    {
        const std::size_t chunks = (n_ + chunkSize - 1) / chunkSize;
        const auto reckoned = std::make_unique_for_overwrite<Open[]>(n_);
        parallel::forEachIndex(chunks, [&](std::size_t c) {
            for (std::size_t i = c * chunkSize; i < std::min(n_, (c + 1) * chunkSize); ++i) {
                const std::uint32_t position = keyOrder_->ranks[i];
                const float first = mostOf(position, snapshot_->entries.sketch(i));
                const bool current = snapshot_->entries.trustedAt(i, version_);
                reckoned[i] = {first, current ? first : mostOf(position, FieldSketch::everything()), position};
            }
        }, 8);
        for (std::size_t i = 0; i < n_; ++i) {
            if (reckoned[i].most > hitThreshold) open.push_back(reckoned[i]);
        }
    }
    const bool mayDefer = version_.has_value();
    const auto before = [](const Open& a, const Open& b) { return a.first != b.first ? a.first > b.first : a.position < b.position; };
    std::size_t done = 0;
    for (std::size_t batch = firstBatch; done < open.size(); batch *= 2) {
        const auto from = open.begin() + static_cast<std::ptrdiff_t>(done);
        const std::size_t count = std::min(batch, open.size() - done);
        std::nth_element(from, from + static_cast<std::ptrdiff_t>(count - 1), open.end(), before);
        parallel::forEachIndex(count, [&](std::size_t j) { bound(open[done + j].position, mayDefer); }, 64);
        if (stopped()) return false;
        bar_ = barOf();
        done += count;
        // What cannot reach the bar now never will: the bar only rises.
        const float bar = bar_;
        open.erase(std::remove_if(open.begin() + static_cast<std::ptrdiff_t>(done), open.end(),
                                  [bar](const Open& item) { return item.most < bar; }),
                   open.end());
    }
    return true;
}

// Terms are summed in the order keywordRange sums them, each at least its weight there, and float
// addition is monotonic: the result is never below the tab's score when the sketch holds.
float SearchQuery::mostOf(std::size_t position, const FieldSketch& sketch) const {
    if (terms_.empty()) return combined(candidates_[position].semantic, 0.0f);
    float sum = 0.0f;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        sum += sketch.mayHave(termSlots_[t]) ? levelWeight[titleLevel] : outsideFields_[t];
    }
    return combined(candidates_[position].semantic, sum / static_cast<float>(terms_.size()));
}

// Then the deferred tabs, best semantic part first, in growing batches: each batch raises the bar,
// and once a tab's best cannot reach it, neither can any after it.
bool SearchQuery::boundDeferred() {
    std::vector<std::pair<float, std::uint32_t>> waiting;
    for (std::size_t pos = 0; pos < n_; ++pos) {
        if (candidates_[pos].state == State::deferred && mayReach(pos)) {
            waiting.emplace_back(-candidates_[pos].semantic, static_cast<std::uint32_t>(pos));
        }
    }
    std::sort(waiting.begin(), waiting.end());
    return inGrowingBatches(
        waiting.size(), [&](std::size_t j) { return mayReach(waiting[j].second); },
        [&](std::size_t j) { bound(waiting[j].second, false); }, [&](std::size_t, std::size_t) { bar_ = barOf(); });
}

// Bounds a tab's score from its checked field stems. Exact at once where the page stems are
// vouched for or the page's sketch rules the rest out.
void SearchQuery::bound(std::size_t position, bool mayDefer) {
    if (stopped()) return;
    const TabTerms* entry = checkedFields(position, mayDefer);
    if (!entry) return;
    const std::size_t library = order_[position];
    const PageTerms* page = nullptr;
    if (entry->page && entry->trustedAt(version_, library)) {
        page = entry->page.get();
    } else if (sketchRulesOut(library, entry->fields)) {
        page = &noPageTerms;
    }
    const KeywordRange range = keywordRange(terms_, entry->fields, page);
    Candidate& candidate = candidates_[position];
    candidate.entry = entry;
    candidate.low = combined(candidate.semantic, range.low);
    candidate.high = combined(candidate.semantic, range.high);
    candidate.state = State::bounded;
}

// A tab's field stems, checked against the memo and built where it lacks them. The page stems of a
// tab the memo does not know yet are left to step 4, which needs them only for the few tabs that
// can still reach the first places. A tab the memo does not know yet, whose fields certainly hold
// no term, is bounded as if its fields were empty, which gives the same range, and gets no stems
// unless it comes to step 4. One whose fields may hold a term is deferred (null) when allowed:
// stemming them is what costs, and step 3 does it best first, for as long as such a tab can still
// rank. Only versioned queries defer, since there a preparation stems every tab anyway; other
// callers keep what a query stems for the queries after it.
const TabTerms* SearchQuery::checkedFields(std::size_t position, bool mayDefer) {
    const std::size_t library = order_[position];
    const SavedTab& tab = tabs_[library];
    const TabTerms* entry = snapshot_->entries.at(library);
    const bool known = entry && entry->id == tab.id;
    // Built or checked at this very version.
    if (known && entry->trustedAt(version_, library)) return entry;
    if (!known) {
        if (candidates_[position].state != State::deferred && fieldFilter_.holdsNone(tab)) return &fieldsRuledOut;
        if (mayDefer) {
            candidates_[position].state = State::deferred;
            return nullptr;
        }
        return keep(position, makeTabTerms(tab, makeFieldTerms(tab, memo_.dictionary), nullptr, version_, library));
    }
    if (entry->fields.key != fieldsKey(tab)) {
        // The page stems come along unchecked, so the entry is not checked at this version.
        return keep(position, makeTabTerms(tab, makeFieldTerms(tab, memo_.dictionary), entry->page, std::nullopt, library));
    }
    return entry;
}

// Step 4, best upper bound first, in growing batches: once k exact scores reach a value, a tab
// whose upper bound lies below it cannot rank, so the page texts of most tabs are never read. The
// k-th best score of a hit so far is a bar too: a tab whose upper bound lies below it cannot rank.
// One whose bound equals it still can, by its date or library position.
bool SearchQuery::settleContenders() {
    collectContenders();
    std::vector<float> best;
    std::size_t settled = 0;
    const bool done = inGrowingBatches(
        contenders_.size(), [&](std::size_t j) { return candidates_[contenders_[j].position].high >= bar_; },
        [&](std::size_t j) { settle(contenders_[j]); },
        [&](std::size_t from, std::size_t to) {
            for (std::size_t j = from; j < to; ++j) {
                if (contenders_[j].exact > hitThreshold) best.push_back(contenders_[j].exact);
            }
            settled = to;
            if (best.size() >= k_) {
                std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k_ - 1), best.end(), std::greater<>());
                best.resize(k_);
                bar_ = std::max(bar_, best.back());
            }
        });
    contenders_.resize(settled);
    return done;
}

// The tabs whose upper bound reaches the bar, by upper bound alone: sorting on the full order
// would read a date per comparison.
void SearchQuery::collectContenders() {
    std::vector<std::pair<float, std::uint32_t>> byHigh;
    for (std::size_t pos = 0; pos < n_; ++pos) {
        const Candidate& candidate = candidates_[pos];
        if (candidate.state == State::bounded && candidate.high > hitThreshold && candidate.high >= bar_) {
            byHigh.emplace_back(-candidate.high, static_cast<std::uint32_t>(pos));
        }
    }
    std::sort(byHigh.begin(), byHigh.end());
    contenders_.reserve(byHigh.size());
    for (const auto& [high, pos] : byHigh) contenders_.push_back({pos, 0.0f});
}

// Makes a contender's score exact, reading its page text only where the memo cannot vouch for its
// page stems and neither the sketch nor a search of the text rules the missing terms out.
void SearchQuery::settle(Contender& contender) {
    if (stopped()) return;
    const Candidate& candidate = candidates_[contender.position];
    if (candidate.low == candidate.high) {
        contender.exact = candidate.low;
        return;
    }
    const std::size_t library = order_[contender.position];
    const SavedTab& tab = tabs_[library];
    const TabTerms* entry = candidate.entry;
    if (entry == &fieldsRuledOut || !entry->page || (!entry->trustedAt(version_, library) && !entry->page->matches(tab))) {
        if (sketchRulesOut(library, entry->fields) || pageFilter_.holdsNone(tab.text, missingFrom(entry->fields))) {
            contender.exact = combined(candidate.semantic, keywordRange(terms_, entry->fields, &noPageTerms).low);
            return;
        }
        FieldTerms fields = entry == &fieldsRuledOut ? makeFieldTerms(tab, memo_.dictionary) : entry->fields;
        // The fields were checked in step 2 or 3, the page stems are new: both hold now.
        entry = keep(contender.position, makeTabTerms(tab, std::move(fields), makePageTerms(tab, memo_.dictionary),
                                                      version_, library));
    }
    contender.exact = combined(candidate.semantic, keywordRange(terms_, entry->fields, entry->page.get()).low);
}

void SearchQuery::publish() {
    auto next = std::make_shared<Snapshot>();
    next->ids = snapshot_->ids;
    next->entries = snapshot_->entries;
    next->order = keyOrder_;
    next->pageSketches = snapshot_->pageSketches;
    next->vectors = vectors_ ? vectors_ : snapshot_->vectors;
    std::vector<std::shared_ptr<const TabTerms>> changed;
    for (const auto& [position, entry] : built_) changed.push_back(entry);
    next->entries.apply(std::move(built_));
    built_.clear();
    memo_.store(std::move(next), changed);
}

void SearchQuery::keepBuilt() {
    std::vector<std::shared_ptr<const TabTerms>> kept;
    for (auto& [position, entry] : built_) kept.push_back(std::move(entry));
    memo_.remember(kept);
}

// The settled hits, best first. Score, then newer first, then library order: a total order, so a
// partial sort gives exactly the head of the stable full sort.
std::vector<SearchHit> SearchQuery::ranked() const {
    struct Hit {
        std::size_t index;
        float score;
    };
    std::vector<Hit> hits;
    for (const Contender& contender : contenders_) {
        if (contender.exact > hitThreshold) hits.push_back({order_[contender.position], contender.exact});
    }
    auto better = [&](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        if (tabs_[a.index].savedAt != tabs_[b.index].savedAt) return tabs_[a.index].savedAt > tabs_[b.index].savedAt;
        return a.index < b.index;
    };
    const std::size_t keep = std::min(hits.size(), k_);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
    std::vector<SearchHit> out;
    out.reserve(keep);
    for (std::size_t j = 0; j < keep; ++j) out.push_back({tabs_[hits[j].index], hits[j].score});
    return out;
}

bool SearchQuery::inGrowingBatches(std::size_t count, const std::function<bool(std::size_t)>& open,
                                   const std::function<void(std::size_t)>& item,
                                   const std::function<void(std::size_t, std::size_t)>& after) {
    std::size_t done = 0;
    for (std::size_t batch = firstBatch; done < count && open(done); batch *= 2) {
        std::size_t end = std::min(count, done + batch);
        while (end > done + 1 && !open(end - 1)) --end;
        parallel::forEachIndex(end - done, [&](std::size_t j) { item(done + j); }, 16);
        if (stopped()) return false;
        after(done, end);
        done = end;
    }
    return true;
}

float SearchQuery::barOf() const {
    std::vector<float> certain;
    for (std::size_t pos = 0; pos < n_; ++pos) {
        const Candidate& candidate = candidates_[pos];
        if (candidate.state == State::bounded && candidate.low > hitThreshold) certain.push_back(candidate.low);
    }
    if (certain.size() < k_) return -1.0f;
    std::nth_element(certain.begin(), certain.begin() + static_cast<std::ptrdiff_t>(k_ - 1), certain.end(), std::greater<>());
    return certain[k_ - 1];
}

bool SearchQuery::mayReach(std::size_t position) const {
    // Without terms the keyword part is 0 for every tab.
    const float best = combined(candidates_[position].semantic, terms_.empty() ? 0.0f : 1.0f);
    return best > hitThreshold && best >= bar_;
}

// Only terms of a-z and 0-9 can be ruled out.
bool SearchQuery::sketchRulesOut(std::size_t library, const FieldTerms& fields) const {
    if (!sketches_) return false;
    for (const PreparedTerm& term : terms_) {
        if (fields.levelOf(term.stemId) >= 0) continue;
        if (term.plain.empty() || sketches_->pages[library].mayHold(term.plain)) return false;
    }
    return true;
}

std::vector<std::size_t> SearchQuery::missingFrom(const FieldTerms& fields) const {
    std::vector<std::size_t> missing;
    for (std::size_t t = 0; t < terms_.size(); ++t) {
        if (fields.levelOf(terms_[t].stemId) < 0) missing.push_back(t);
    }
    return missing;
}

const TabTerms* SearchQuery::keep(std::size_t position, std::shared_ptr<const TabTerms> entry) {
    const TabTerms* kept = entry.get();
    std::lock_guard guard(builtLock_);
    built_.emplace_back(order_[position], std::move(entry));
    return kept;
}

} // namespace kobalind::search
