#include <KobalindCore/Store/PieceCache.h>

#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/System/Assert.h>
#include <KobalindCore/System/Parallel.h>

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <thread>

namespace kobalind::libraryformat {

namespace {

// Tabs and cached vectors make up nearly all of a large file, and formatting the vector components is
// the slowest part of writing it. Above this size both are formatted in pieces on a few threads and
// written in order, which gives the same bytes as one thread.
constexpr std::size_t sliceThreshold = std::size_t{1} << 20;

unsigned threadCount(std::size_t estimate) {
    if (estimate < sliceThreshold) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// A few pieces per thread are formatted at a time and written before the next ones are formatted, so a
// save of a large library holds the bytes of those few pieces only, never the whole file. Two each:
// the buffers stay with the saving thread for its next save (a piece of vectors is some 3 MB), and
// four each made no save measurably faster.
constexpr std::size_t piecesPerThread = 2;

// Calls body(0) .. body(count - 1) on about `threads` threads (this one included) and rethrows the
// first failure (only std::bad_alloc can get there).
void onThreads(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body) {
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    parallel::forEachIndex(count, body, (count + threads - 1) / threads);
}

// Where each piece of `vectors` begins, and after the last one its end.
std::vector<VectorCache::const_iterator> vectorBounds(const VectorCache& vectors) {
    std::vector<VectorCache::const_iterator> bounds{vectors.begin()};
    for (std::size_t left = vectors.size(); left > 0;) {
        const std::size_t step = std::min(left, vectorsPerPiece);
        bounds.push_back(std::next(bounds.back(), static_cast<std::ptrdiff_t>(step)));
        left -= step;
    }
    return bounds;
}

// Counts what goes to the output, so that each piece's place in it is known for the next encoding.
class Counting {
  public:
    explicit Counting(Output& out) : out_(out) {}
    void write(std::string_view bytes) {
        if (bytes.empty()) return;
        out_.write(bytes);
        offset_ += bytes.size();
    }
    const Output& output() const { return out_; }
    std::size_t offset() const { return offset_; }

  private:
    Output& out_;
    std::size_t offset_ = 0;
};

// How writePieces gets each piece's bytes and where its items lie in them (relative to the piece).
struct PieceSource {
    // A piece of the previous output to copy whole; none when the piece changed.
    std::function<std::optional<Piece>(std::size_t)> previous;
    // The items of a piece copied whole, as they lay in `from`; false when not known.
    std::function<bool(std::size_t, const Piece& from, std::vector<ByteRange>&)> copiedItems;
    // Puts the piece together from the previous output's unchanged items and the changed ones
    // formatted; false when it cannot (then it is formatted).
    std::function<bool(std::size_t, std::string&, std::vector<ByteRange>&)> assemble;
    std::function<void(std::size_t, std::string&, std::vector<ByteRange>&)> format;
};

// The bytes of a piece of the previous output, only when they are those it was written (or checked)
// with.
bool readPiece(const Output& out, const Piece& piece, std::string& into) {
    if (piece.range.size == 0) {
        into.clear();
        return true;
    }
    return out.readPrevious(piece.range.offset, piece.range.size, into) && into.size() == piece.range.size &&
           digestOf(into) == piece.digest;
}

// Writes `count` pieces in order, comma-separated (empty ones are left out), a batch at a time so that
// only a few are held in memory. A piece for which `previous` gives a place in the previous output is
// read from there and kept only when the bytes read have its digest; any other is put together or
// formatted (on the batch's threads). `previous` is asked at each batch's start, as late as possible:
// a check may pass more pieces while this save runs. `written` is told where each piece went and the
// digest of its bytes, `items` where each item went (cleared when that is not known for every piece).
void writePieces(std::size_t count, unsigned threads, Counting& out, const PieceSource& source,
                 std::vector<Piece>& written, std::vector<ByteRange>& items) {
    written.assign(count, Piece{});
    items.clear();
    bool itemsKnown = true;
    const std::size_t batch = threads * piecesPerThread;
    // Kept by the thread for its next save: the pages of a few megabytes per piece are taken from the
    // system once, not mapped and cleared anew for every save.
    // (Named through references: in the lambda below, run on other threads, the thread-local names
    // would stand for those threads' own.)
    thread_local std::vector<std::string> keptBuffers;
    thread_local std::vector<std::vector<ByteRange>> keptItems;
    if (keptBuffers.size() < std::min(batch, count)) {
        keptBuffers.resize(std::min(batch, count));
        keptItems.resize(keptBuffers.size());
    }
    std::vector<std::string>& buffers = keptBuffers;
    std::vector<std::vector<ByteRange>>& pieceItems = keptItems;
    std::vector<char> known(buffers.size());
    std::vector<std::optional<Piece>> copies(buffers.size());
    bool first = true;
    for (std::size_t begin = 0; begin < count; begin += batch) {
        if (out.output().stopRequested()) throw Stopped{};
        const std::size_t end = std::min(count, begin + batch);
        for (std::size_t p = begin; p < end; ++p) copies[p - begin] = source.previous(p);
        onThreads(end - begin, threads, [&](std::size_t i) {
            const std::optional<Piece>& copy = copies[i];
            std::string& bytes = buffers[i];
            std::vector<ByteRange>& at = pieceItems[i];
            at.clear();
            known[i] = 1;
            Digest& digest = written[begin + i].digest; // each piece's by the one thread that makes it
            if (copy) {
                digest = copy->digest;
                if (readPiece(out.output(), *copy, bytes)) {
                    known[i] = source.copiedItems(begin + i, *copy, at);
                    return;
                }
            }
            if (!source.assemble || !source.assemble(begin + i, bytes, at)) source.format(begin + i, bytes, at);
            digest = digestOf(bytes);
        });
        for (std::size_t p = begin; p < end; ++p) {
            const std::string& bytes = buffers[p - begin];
            if (!bytes.empty()) {
                if (!first) out.write(",");
                first = false;
            }
            KOBALIND_ASSERT(p == 0 || written[p - 1].range.offset + written[p - 1].range.size <= out.offset(),
                            "pieces written in order");
            written[p].range = {out.offset(), bytes.size()};
            itemsKnown = itemsKnown && known[p - begin];
            if (itemsKnown)
                for (const ByteRange& item : pieceItems[p - begin])
                    items.push_back({out.offset() + item.offset, item.size});
            out.write(bytes);
        }
    }
    if (!itemsKnown) items.clear();
}

// The items of previous piece `from` (in the previous output as a whole) relative to its start; false
// when they are not known or do not lie inside it.
bool itemsWithin(const std::vector<ByteRange>& all, std::size_t first, std::size_t last, const Piece& from,
                 std::vector<ByteRange>& into) {
    if (last > all.size()) return false;
    for (std::size_t k = first; k < last; ++k) {
        const ByteRange& item = all[k];
        if (item.size == 0) {
            into.push_back({0, 0});
            continue;
        }
        if (item.offset < from.range.offset || item.offset + item.size > from.range.offset + from.range.size)
            return false;
        into.push_back({item.offset - from.range.offset, item.size});
    }
    return true;
}

// Whether the vector pieces a read found make up all of its cached vectors, one comma between two
// pieces as writeVectorPieces joins them: only then are the writer's pieces the file's.
bool wholeVectors(const FoundPieces& found, std::size_t vectors) {
    const std::size_t pieces = found.vectorPieces.size();
    if (pieces != (vectors + vectorsPerPiece - 1) / vectorsPerPiece) return false;
    for (std::size_t v = 0; v < pieces; ++v) {
        const ByteRange& before = v == 0 ? ByteRange{} : found.vectorPieces[v - 1];
        const std::size_t from = v == 0 ? found.vectorItems.offset : before.offset + before.size + 1;
        if (found.vectorPieces[v].offset != from) return false;
    }
    if (pieces == 0) return found.vectorItems.size == 0;
    const ByteRange& last = found.vectorPieces.back();
    return last.offset + last.size == found.vectorItems.offset + found.vectorItems.size;
}

} // namespace

Digest digestOf(std::string_view bytes) {
    static_assert(std::tuple_size_v<Digest> == sizeof(XXH128_canonical_t));
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
    Digest digest;
    std::copy(std::begin(canonical.digest), std::end(canonical.digest), digest.begin());
    return digest;
}

void PieceCache::clear() {
    tabs_.clear();
    vectors_.clear();
    tabPieces_.clear();
    vectorPieces_.clear();
    tabItems_.clear();
    vectorItems_.clear();
    kept_ = false;
    check_.reset();
}

std::shared_ptr<PieceCache::Check> PieceCache::seed(const LibraryData& data, const FoundPieces& found,
                                                    std::optional<Digest> written) {
    auto check = std::make_shared<Check>();
    check->written_ = written;
    check->tabs_ = data.tabs;
    check->vectors_ = data.embeddings;
    check->found_ = found;
    // A read that found its pieces elsewhere than encodeTo cuts them offers none of them.
    if (found.tabPieces.size() != (data.tabs.size() + tabsPerPiece - 1) / tabsPerPiece) check->found_.tabPieces.clear();
    if (!wholeVectors(found, data.embeddings.size())) check->found_.vectorPieces.clear();
    // The pieces lie in the file in order, one after the other, as the writer cuts them.
    for (const std::vector<ByteRange>* pieces : {&check->found_.tabPieces, &check->found_.vectorPieces})
        for (std::size_t p = 1; p < pieces->size(); ++p)
            KOBALIND_ASSERT((*pieces)[p - 1].offset + (*pieces)[p - 1].size < (*pieces)[p].offset,
                            "found pieces in order, apart");
    check->tabChecked_ = std::make_unique<std::atomic<bool>[]>(check->found_.tabPieces.size());
    check->vectorChecked_ = std::make_unique<std::atomic<bool>[]>(check->found_.vectorPieces.size());
    check->tabDigests_ = std::make_unique<Digest[]>(check->found_.tabPieces.size());
    check->vectorDigests_ = std::make_unique<Digest[]>(check->found_.vectorPieces.size());
    clear();
    tabs_ = data.tabs;
    vectors_ = data.embeddings;
    for (const ByteRange& range : check->found_.tabPieces) tabPieces_.push_back({range, {}});
    // Used only within pieces that passed the check, which are the writer's bytes item for item.
    if (found.tabItems.size() == data.tabs.size()) tabItems_ = found.tabItems;
    if (found.vectorEntries.size() == data.embeddings.size()) vectorItems_ = found.vectorEntries;
    kept_ = true;
    check_ = check;
    return check;
}

std::optional<Digest> PieceCache::Check::tabPiece(std::size_t piece) const {
    if (piece >= found_.tabPieces.size() || !tabChecked_[piece].load(std::memory_order_acquire)) return std::nullopt;
    return tabDigests_[piece];
}

std::optional<Digest> PieceCache::Check::vectorPiece(std::size_t piece) const {
    if (piece >= found_.vectorPieces.size() || !vectorChecked_[piece].load(std::memory_order_acquire))
        return std::nullopt;
    return vectorDigests_[piece];
}

Digest summaryOf(std::size_t tabs, const std::vector<Digest>& tabPieces, const std::vector<Digest>& vectorPieces,
                 std::uint32_t writer) {
    // The counts go in too, so that pieces cut elsewhere never give the same summary.
    std::string all = "kobalind pieces 2";
    auto count = [&](std::uint64_t n) { all.append(reinterpret_cast<const char*>(&n), sizeof n); };
    count(writer);
    count(tabs);
    count(tabPieces.size());
    for (const Digest& d : tabPieces) all.append(reinterpret_cast<const char*>(d.data()), d.size());
    count(vectorPieces.size());
    for (const Digest& d : vectorPieces) all.append(reinterpret_cast<const char*>(d.data()), d.size());
    return digestOf(all);
}

Digest PieceCache::summary() const {
    KOBALIND_ASSERT(!check_, "a summary of the writer's own output");
    std::vector<Digest> tabs, vectors;
    for (const Piece& piece : tabPieces_) tabs.push_back(piece.digest);
    for (const Piece& piece : vectorPieces_) vectors.push_back(piece.digest);
    return summaryOf(tabs_.size(), tabs, vectors);
}

void PieceCache::awaitSummaryCheck() const {
    if (check_) check_->awaitSummary();
}

void PieceCache::Check::awaitSummary() const {
    if (!written_) return;
    summaryDone_.wait(false, std::memory_order_acquire);
}

void PieceCache::Check::run(const Read& read, unsigned threads, std::stop_token stop,
                            const std::function<void()>& afterSummary) {
    bool passed = false;
    try {
        passed = written_ && runSummary(read, threads, stop);
    } catch (...) {
        // Out of memory: the pieces are compared one by one below, as far as that gets.
    }
    // A save waiting for the summary goes on, with every piece or with those formatted and compared
    // from here on.
    summaryDone_.store(true, std::memory_order_release);
    summaryDone_.notify_all();
    if (afterSummary) afterSummary();
    if (!passed) runFormatted(read, threads, stop);
}

bool PieceCache::Check::runSummary(const Read& read, unsigned threads, std::stop_token stop) {
    const std::size_t tabPieces = found_.tabPieces.size(), vectorPieces = found_.vectorPieces.size();
    std::vector<Digest> tabs(tabPieces), vectors(vectorPieces);
    std::atomic<bool> failed = false;
    try {
        onThreads(tabPieces + vectorPieces, std::max(1u, threads), [&](std::size_t i) {
            if (stop.stop_requested() || failed.load(std::memory_order_relaxed)) return;
            thread_local std::string bytes;
            const bool tab = i >= vectorPieces;
            const ByteRange range = tab ? found_.tabPieces[i - vectorPieces] : found_.vectorPieces[i];
            if (!read(range.offset, range.size, bytes) || bytes.size() != range.size) {
                failed = true;
                return;
            }
            (tab ? tabs[i - vectorPieces] : vectors[i]) = digestOf(bytes);
        });
    } catch (...) {
        return false;
    }
    if (stop.stop_requested() || failed || summaryOf(tabs_.size(), tabs, vectors) != *written_) return false;
    for (std::size_t p = 0; p < tabPieces; ++p) {
        tabDigests_[p] = tabs[p];
        tabChecked_[p].store(true, std::memory_order_release);
    }
    for (std::size_t p = 0; p < vectorPieces; ++p) {
        vectorDigests_[p] = vectors[p];
        vectorChecked_[p].store(true, std::memory_order_release);
    }
    return true;
}

void PieceCache::Check::runFormatted(const Read& read, unsigned threads, std::stop_token stop) {
    const std::size_t n = tabs_.size();
    const std::size_t tabPieces = found_.tabPieces.size();
    // seed() kept the vector pieces only where they make up all of the cached vectors.
    const std::size_t vectorPieces = found_.vectorPieces.size();
    std::vector<VectorCache::const_iterator> bounds;
    if (vectorPieces > 0) bounds = vectorBounds(vectors_);
    KOBALIND_ASSERT(vectorPieces == 0 || bounds.size() == vectorPieces + 1, "a vector piece for every bound");
    const std::size_t total = vectorPieces + tabPieces;
    std::atomic<bool> unreadable = false;
    auto checkOne = [&](std::size_t i) {
        if (stop.stop_requested() || unreadable.load(std::memory_order_relaxed)) return;
        std::string mine, theirs;
        // The check's order: the vectors first, then the tabs from the last piece to the first.
        const bool tab = i >= vectorPieces;
        const std::size_t p = tab ? tabPieces - 1 - (i - vectorPieces) : vectorPieces - 1 - i;
        KOBALIND_ASSERT(i < total && p < (tab ? tabPieces : vectorPieces), "a piece the check was given");
        const ByteRange range = tab ? found_.tabPieces[p] : found_.vectorPieces[p];
        if (tab) {
            formatTabPiece(tabs_, std::min(n, p * tabsPerPiece), std::min(n, (p + 1) * tabsPerPiece), mine);
        } else {
            formatVectorPiece(bounds[p], bounds[p + 1], mine);
        }
        if (mine.size() != range.size) return;
        if (!read(range.offset, range.size, theirs)) {
            unreadable = true;
            return;
        }
        if (theirs != mine) return;
        // The digest of the bytes that passed: a copy later must read exactly these again.
        (tab ? tabDigests_ : vectorDigests_)[p] = digestOf(mine);
        (tab ? tabChecked_ : vectorChecked_)[p].store(true, std::memory_order_release);
    };
    try {
        onThreads(total, std::max(1u, threads), checkOne);
    } catch (...) {
        return; // out of memory: what was not checked is formatted anew
    }
}

std::optional<Piece> PieceCache::previousTabPiece(std::size_t p) const {
    KOBALIND_ASSERT(p < tabPieces_.size(), "a tab piece the cache describes");
    if (!check_) return tabPieces_[p];
    std::optional<Digest> digest = check_->tabPiece(p);
    if (!digest) return std::nullopt;
    KOBALIND_ASSERT(check_->tabRange(p).offset == tabPieces_[p].range.offset, "the cache's piece is the checked one");
    return Piece{check_->tabRange(p), *digest};
}

std::optional<Piece> PieceCache::previousVectorPiece(std::size_t p) const {
    if (!check_) return p < vectorPieces_.size() ? std::optional<Piece>(vectorPieces_[p]) : std::nullopt;
    std::optional<Digest> digest = check_->vectorPiece(p);
    if (!digest) return std::nullopt;
    return Piece{check_->vectorRange(p), *digest};
}

namespace {

// Which pieces of `tabs` are the very same tabs, at the same positions, as the `before` pieces of
// `cached` were made of: held by the cache, a tab is copied before anyone changes it (see TabList), so
// such a piece gives the same bytes.
std::vector<char> samePieces(const TabList& tabs, const TabList& cached, std::size_t before) {
    const std::size_t n = tabs.size();
    const std::size_t pieces = (n + tabsPerPiece - 1) / tabsPerPiece;
    std::vector<char> same(pieces, 0);
    for (std::size_t p = 0; p < pieces && p < before; ++p) {
        const std::size_t from = std::min(n, p * tabsPerPiece), to = std::min(n, (p + 1) * tabsPerPiece);
        // The cached piece held exactly these positions (a last piece may have been shorter).
        bool equal = to == std::min(cached.size(), (p + 1) * tabsPerPiece);
        for (std::size_t t = from; equal && t < to; ++t)
            equal = tabs.identity(t) == cached.identity(t);
        same[p] = equal;
    }
    return same;
}

// For each entry of `vectors`, its position in `before` when `before` holds the same vector under
// its key; `none` otherwise.
constexpr std::uint32_t none = UINT32_MAX;

std::vector<std::uint32_t> earlierEntries(const VectorCache& vectors, const VectorCache& before) {
    std::vector<std::uint32_t> earlier(vectors.size(), none);
    auto old = before.begin();
    const auto oldEnd = before.end();
    std::uint32_t j = 0;
    std::size_t i = 0;
    for (const auto& [key, vector] : vectors) {
        while (old != oldEnd && old->first < key) ++old, ++j;
        if (old != oldEnd && old->first == key && (&old->second == &vector || old->second == vector)) earlier[i] = j;
        ++i;
    }
    return earlier;
}

// Pieces of the previous output read (and checked against their digests) by one thread that puts
// new pieces together: neighbouring new pieces mostly need the same few.
class PreviousPieces {
  public:
    // The slots' buffers stay with the thread for the next pieces it puts together (see writePieces).
    PreviousPieces(const Output& out) : out_(out) {
        for (Slot& slot : slots_) slot.piece = SIZE_MAX;
    }
    // The bytes of previous piece `p`, or null when they cannot be had as they were written.
    const std::string* get(std::size_t p, const std::optional<Piece>& piece) {
        for (Slot& slot : slots_)
            if (slot.piece == p) return slot.ok ? &slot.bytes : nullptr;
        Slot& slot = slots_[next_++ % slots_.size()];
        slot.piece = p;
        slot.ok = piece && readPiece(out_, *piece, slot.bytes);
        if (slot.ok) slot.from = piece->range.offset;
        return slot.ok ? &slot.bytes : nullptr;
    }
    std::size_t offsetOf(std::size_t p) const {
        for (const Slot& slot : slots_)
            if (slot.piece == p) return slot.from;
        return 0;
    }

    struct Slot {
        std::size_t piece = SIZE_MAX;
        bool ok = false;
        std::size_t from = 0;
        std::string bytes;
    };
    const Output& out_;
    static thread_local std::array<Slot, 2> slots_;
    std::size_t next_ = 0;
};

thread_local std::array<PreviousPieces::Slot, 2> PreviousPieces::slots_;

} // namespace

// One encodeTo, a step at a time: the frame around the two long runs, the cached vectors, the tabs.
// Each long run's pieces are copied from the output `before` describes, put together from its items
// or formatted (see encodeTo in the header); `next` is told where they went.
class Encoding {
  public:
    Encoding(const LibraryData& data, Output& output, const PieceCache& before, bool reuse)
        : data_(&data), out_(output), before_(before), reuse_(reuse && before.kept_),
          threads_(threadCount(estimatedSize(data))), bounds_(vectorBounds(data.embeddings)) {}

    void frame(void (*format)(const LibraryData&, std::string&)) {
        format(*data_, frame_);
        out_.write(frame_);
    }
    void vectors(PieceCache& next);
    // From here on the output is that of `newer`, whose head and vectors are those written.
    void continueWith(const LibraryData& newer) { data_ = &newer; }
    void tabs(PieceCache& next);

  private:
    std::size_t tabsFrom(std::size_t p) const { return std::min(data_->tabs.size(), p * tabsPerPiece); }
    std::size_t tabsTo(std::size_t p) const { return std::min(data_->tabs.size(), (p + 1) * tabsPerPiece); }
    // Vector piece `p` from the entries the previous output holds under the same key (`earlier`) and
    // the others formatted.
    bool assembleVectors(std::size_t p, const std::vector<std::uint32_t>& earlier, std::string& bytes,
                         std::vector<ByteRange>& items) const;
    // Tab piece `p` from the previous piece at its place: tabs unchanged copied, tabs changed after
    // their head (a new topic) copied up to it, the others formatted. False when there is none.
    bool assembleTabs(std::size_t p, std::string& bytes, std::vector<ByteRange>& items) const;
    // One tab of an assembled piece, appended to `bytes`; `old` is the previous piece, from `from` on.
    void appendTabFrom(std::size_t t, const std::string& old, std::size_t from, std::string& bytes,
                       std::string& end) const;

    const LibraryData* data_;
    Counting out_;
    const PieceCache& before_;
    const bool reuse_;
    const unsigned threads_;
    const std::vector<VectorCache::const_iterator> bounds_;
    std::string frame_;
};

void Encoding::vectors(PieceCache& next) {
    // The same vector cache gives the same pieces (a file that was read: those its check passed).
    const bool sameVectors = reuse_ && data_->embeddings.sameAs(before_.vectors_);
    // Otherwise the entries kept under their keys are copied one by one.
    const bool byEntry = reuse_ && !sameVectors && !before_.vectors_.empty() &&
                         before_.vectorItems_.size() == before_.vectors_.size();
    const std::vector<std::uint32_t> earlier =
        byEntry ? earlierEntries(data_->embeddings, before_.vectors_) : std::vector<std::uint32_t>{};
    PieceSource source;
    source.previous = [&](std::size_t p) { return sameVectors ? before_.previousVectorPiece(p) : std::nullopt; };
    source.copiedItems = [&](std::size_t p, const Piece& from, std::vector<ByteRange>& items) {
        const std::size_t first = p * vectorsPerPiece;
        return itemsWithin(before_.vectorItems_, first,
                           first + static_cast<std::size_t>(std::distance(bounds_[p], bounds_[p + 1])), from, items);
    };
    if (byEntry)
        source.assemble = [&](std::size_t p, std::string& bytes, std::vector<ByteRange>& items) {
            return assembleVectors(p, earlier, bytes, items);
        };
    source.format = [&](std::size_t p, std::string& into, std::vector<ByteRange>& items) {
        formatVectorPiece(bounds_[p], bounds_[p + 1], into, &items);
    };
    writePieces(bounds_.size() - 1, threads_, out_, source, next.vectorPieces_, next.vectorItems_);
}

bool Encoding::assembleVectors(std::size_t p, const std::vector<std::uint32_t>& earlier, std::string& bytes,
                               std::vector<ByteRange>& items) const {
    PreviousPieces previous(out_.output());
    bytes.clear();
    std::size_t k = p * vectorsPerPiece;
    for (auto it = bounds_[p]; it != bounds_[p + 1]; ++it, ++k) {
        const std::size_t mark = bytes.size();
        if (mark != 0) bytes.push_back(',');
        const std::size_t at = bytes.size();
        const std::uint32_t j = earlier[k];
        const std::string* old = nullptr;
        if (j != none) {
            const std::size_t q = j / vectorsPerPiece;
            old = previous.get(q, before_.previousVectorPiece(q));
            const ByteRange& was = before_.vectorItems_[j];
            const std::size_t from = previous.offsetOf(q);
            if (old && was.size != 0 && (was.offset < from || was.offset - from + was.size > old->size())) old = nullptr;
            if (old && was.size != 0) bytes.append(*old, was.offset - from, was.size);
        }
        if (!old) appendVector(*it, bytes);
        if (bytes.size() == at) {
            bytes.resize(mark); // left out, as before
            items.push_back({mark, 0});
        } else {
            items.push_back({at, bytes.size() - at});
        }
    }
    return true;
}

void Encoding::tabs(PieceCache& next) {
    const std::size_t n = data_->tabs.size();
    const std::vector<char> same = reuse_ ? samePieces(data_->tabs, before_.tabs_, before_.tabPieces_.size())
                                          : std::vector<char>((n + tabsPerPiece - 1) / tabsPerPiece, 0);
    const bool byTab = reuse_ && before_.tabItems_.size() == before_.tabs_.size();
    // Pieces start at fixed positions, so that tabs appended (a sleep run's) leave every full piece
    // before them as it was.
    PieceSource source;
    source.previous = [&](std::size_t p) { return same[p] ? before_.previousTabPiece(p) : std::nullopt; };
    source.copiedItems = [&](std::size_t p, const Piece& from, std::vector<ByteRange>& items) {
        return itemsWithin(before_.tabItems_, tabsFrom(p), tabsTo(p), from, items);
    };
    if (byTab)
        source.assemble = [&](std::size_t p, std::string& bytes, std::vector<ByteRange>& items) {
            return assembleTabs(p, bytes, items);
        };
    source.format = [&](std::size_t p, std::string& into, std::vector<ByteRange>& items) {
        formatTabPiece(data_->tabs, tabsFrom(p), tabsTo(p), into, &items);
    };
    writePieces(same.size(), threads_, out_, source, next.tabPieces_, next.tabItems_);
}

bool Encoding::assembleTabs(std::size_t p, std::string& bytes, std::vector<ByteRange>& items) const {
    if (p >= before_.tabPieces_.size()) return false;
    PreviousPieces previous(out_.output());
    const std::string* old = previous.get(p, before_.previousTabPiece(p));
    if (!old) return false;
    const std::size_t from = previous.offsetOf(p);
    std::string end;
    bytes.clear();
    for (std::size_t t = tabsFrom(p); t < tabsTo(p); ++t) {
        if (!bytes.empty()) bytes.push_back(',');
        const std::size_t at = bytes.size();
        appendTabFrom(t, *old, from, bytes, end);
        items.push_back({at, bytes.size() - at});
    }
    return true;
}

void Encoding::appendTabFrom(std::size_t t, const std::string& old, std::size_t from, std::string& bytes,
                             std::string& end) const {
    const TabList& tabs = data_->tabs;
    const ByteRange was = t < before_.tabs_.size() ? before_.tabItems_[t] : ByteRange{};
    const bool inside = was.size != 0 && was.offset >= from && was.offset - from + was.size <= old.size();
    const std::string_view bytesBefore = inside ? std::string_view(old).substr(was.offset - from, was.size)
                                                : std::string_view();
    if (inside && tabs.identity(t) == before_.tabs_.identity(t)) {
        bytes.append(bytesBefore);
        return;
    }
    if (inside && sameTabHead(before_.tabs_[t], tabs[t])) {
        // The head as it was, found where the end written then begins.
        end.clear();
        appendTabEnd(before_.tabs_[t], end);
        if (bytesBefore.size() > end.size() && bytesBefore.ends_with(end)) {
            bytes.append(bytesBefore.substr(0, bytesBefore.size() - end.size()));
            appendTabEnd(tabs[t], bytes);
            return;
        }
    }
    appendTab(tabs[t], bytes);
}

const LibraryData& encodeTo(const LibraryData& data, Output& output, PieceCache& cache, bool reuse) {
    PieceCache next;
    const LibraryData* written = &data;
    try {
        Encoding encoding(data, output, cache, reuse);
        encoding.frame(formatHead);
        encoding.vectors(next);
        // The rest may come from a newer value that begins with the very bytes written so far.
        if (const LibraryData* newer = output.continueWith(data); newer && sameHeadAndVectors(data, *newer)) {
            written = newer;
            encoding.continueWith(*newer);
        }
        encoding.frame(formatMiddle);
        encoding.tabs(next);
        encoding.frame(formatTail);
    } catch (const Stopped&) {
        throw; // nothing of the previous output was touched
    } catch (...) {
        cache.clear();
        throw;
    }
    next.tabs_ = written->tabs;
    next.vectors_ = written->embeddings;
    next.kept_ = true;
    cache = std::move(next);
    return *written;
}

} // namespace kobalind::libraryformat
