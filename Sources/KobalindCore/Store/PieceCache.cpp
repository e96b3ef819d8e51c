#include <KobalindCore/Store/PieceCache.h>

#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/System/Parallel.h>

#include <algorithm>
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
// save of a large library holds the bytes of those few pieces only, never the whole file.
constexpr std::size_t piecesPerThread = 4;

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
    bool copyPrevious(PieceCache::Range range) {
        if (range.size == 0) return true;
        if (!out_.copyPrevious(range.offset, range.size)) return false;
        offset_ += range.size;
        return true;
    }
    std::size_t offset() const { return offset_; }

  private:
    Output& out_;
    std::size_t offset_ = 0;
};

// With `checked`, the pieces its check has passed by the time they are written are copied from the
// file that was read instead of formatted.
void writeVectorPieces(const VectorCache& vectors, unsigned threads, Counting& out,
                       const PieceCache::Check* checked = nullptr) {
    const std::vector<VectorCache::const_iterator> bounds = vectorBounds(vectors);
    const std::size_t pieces = bounds.size() - 1;
    const std::size_t batch = threads * piecesPerThread;
    std::vector<std::string> buffers(std::min(batch, pieces));
    bool first = true;
    for (std::size_t begin = 0; begin < pieces; begin += batch) {
        const std::size_t end = std::min(pieces, begin + batch);
        auto format = [&](std::size_t p) { formatVectorPiece(bounds[p], bounds[p + 1], buffers[p - begin]); };
        // Asked as late as possible: the check may pass more pieces while this save runs.
        std::vector<char> copy(end - begin, 0);
        if (checked)
            for (std::size_t p = begin; p < end; ++p) copy[p - begin] = checked->vectorPiece(p);
        onThreads(end - begin, threads, [&](std::size_t i) {
            if (!copy[i]) format(begin + i);
        });
        for (std::size_t p = begin; p < end; ++p) {
            // A piece that passed the check is the writer's own bytes, never empty.
            if (copy[p - begin]) {
                if (!first) out.write(",");
                first = false;
                if (out.copyPrevious(checked->vectorRange(p))) continue;
                format(p);
                out.write(buffers[p - begin]);
                continue;
            }
            const std::string& bytes = buffers[p - begin];
            if (bytes.empty()) continue; // all its vectors were left out
            if (!first) out.write(",");
            first = false;
            out.write(bytes);
        }
    }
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

void PieceCache::clear() {
    tabs_.clear();
    vectors_.clear();
    tabPieces_.clear();
    vectorItems_ = {};
    kept_ = false;
    check_.reset();
}

std::shared_ptr<PieceCache::Check> PieceCache::seed(const LibraryData& data, const FoundPieces& found) {
    auto check = std::make_shared<Check>();
    check->tabs_ = data.tabs;
    check->vectors_ = data.embeddings;
    check->found_ = found;
    // A read that found its pieces elsewhere than encodeTo cuts them offers none of them.
    if (found.tabPieces.size() != (data.tabs.size() + tabsPerPiece - 1) / tabsPerPiece) check->found_.tabPieces.clear();
    if (found.vectorPieces.size() != (data.embeddings.size() + vectorsPerPiece - 1) / vectorsPerPiece)
        check->found_.vectorPieces.clear();
    check->tabChecked_ = std::make_unique<std::atomic<bool>[]>(check->found_.tabPieces.size());
    check->vectorChecked_ = std::make_unique<std::atomic<bool>[]>(check->found_.vectorPieces.size());
    clear();
    tabs_ = data.tabs;
    vectors_ = data.embeddings;
    tabPieces_ = check->found_.tabPieces;
    vectorItems_ = found.vectorItems;
    kept_ = true;
    check_ = check;
    return check;
}

bool PieceCache::Check::tabPiece(std::size_t piece) const {
    return piece < found_.tabPieces.size() && tabChecked_[piece].load(std::memory_order_acquire);
}

bool PieceCache::Check::vectorPiece(std::size_t piece) const {
    return piece < found_.vectorPieces.size() && vectorChecked_[piece].load(std::memory_order_acquire);
}

void PieceCache::Check::run(const Read& read, unsigned threads, std::stop_token stop) {
    const std::size_t n = tabs_.size();
    const std::size_t tabPieces = found_.tabPieces.size();
    const std::size_t vectorPieces = found_.vectorPieces.size();
    const bool vectorsWhole = wholeVectors(found_, vectors_.size());
    std::vector<VectorCache::const_iterator> bounds;
    if (vectorsWhole) bounds = vectorBounds(vectors_);
    const std::size_t checkedVectors = vectorsWhole ? vectorPieces : 0;
    const std::size_t total = checkedVectors + tabPieces;
    std::vector<char> vectorsSame(vectorPieces, 0); // each written by the one thread that checks it
    std::atomic<bool> unreadable = false;
    auto checkOne = [&](std::size_t i) {
        if (stop.stop_requested() || unreadable.load(std::memory_order_relaxed)) return;
        std::string mine, theirs;
        const bool tab = i >= checkedVectors;
        const std::size_t p = tab ? tabPieces - 1 - (i - checkedVectors) : checkedVectors - 1 - i;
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
        if (tab) {
            tabChecked_[p].store(true, std::memory_order_release);
        } else {
            vectorsSame[p] = 1;
            vectorChecked_[p].store(true, std::memory_order_release);
        }
    };
    try {
        onThreads(total, std::max(1u, threads), checkOne);
    } catch (...) {
        return; // out of memory: what was not checked is formatted anew
    }
    if (vectorsWhole && !stop.stop_requested() && !unreadable &&
        std::all_of(vectorsSame.begin(), vectorsSame.end(), [](char same) { return same != 0; }))
        vectorsChecked_.store(true, std::memory_order_release);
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

// Writes the tabs piece by piece, copying those marked `reusable` from the previous output (where
// `previous` says they lie) once `check`, when given, has passed them; tells `written` where each
// piece went.
void writeTabPieces(const TabList& tabs, unsigned threads, Counting& out, std::vector<char> reusable,
                    const PieceCache::Check* check, const std::vector<ByteRange>& previous,
                    std::vector<ByteRange>& written) {
    const std::size_t n = tabs.size();
    const std::size_t pieces = reusable.size();
    // Pieces start at fixed positions, so that tabs appended (a sleep run's) leave every full piece
    // before them as it was.
    auto pieceStart = [&](std::size_t p) { return std::min(n, p * tabsPerPiece); };
    written.resize(pieces);
    const std::size_t batch = threads * piecesPerThread;
    std::vector<std::string> buffers(std::min(batch, pieces));
    for (std::size_t begin = 0; begin < pieces; begin += batch) {
        const std::size_t end = std::min(pieces, begin + batch);
        // A piece of a file that was read is copied once its check has passed, which may happen
        // while this save runs: asked as late as possible.
        if (check)
            for (std::size_t p = begin; p < end; ++p) reusable[p] = reusable[p] && check->tabPiece(p);
        onThreads(end - begin, threads, [&](std::size_t i) {
            const std::size_t p = begin + i;
            if (!reusable[p]) formatTabPiece(tabs, pieceStart(p), pieceStart(p + 1), buffers[i]);
        });
        for (std::size_t p = begin; p < end; ++p) {
            if (p > 0) out.write(","); // no piece is empty
            const std::size_t at = out.offset();
            if (reusable[p] && !out.copyPrevious(previous[p])) {
                formatTabPiece(tabs, pieceStart(p), pieceStart(p + 1), buffers[p - begin]);
                reusable[p] = 0;
            }
            if (!reusable[p]) out.write(buffers[p - begin]);
            written[p] = {at, out.offset() - at};
        }
    }
}

} // namespace

void encodeTo(const LibraryData& data, Output& output, PieceCache& cache, bool reuse) {
    const unsigned threads = threadCount(estimatedSize(data));
    reuse = reuse && cache.kept_;
    PieceCache next;
    Counting out(output);
    try {
        std::string frame;
        formatHead(data, frame);
        out.write(frame);

        const std::size_t vectorsAt = out.offset();
        // A file that was read gives the pieces its check has passed so far, the writer's own output
        // gives all its vectors at once.
        const bool sameVectors = reuse && data.embeddings.sameAs(cache.vectors_);
        if (!(sameVectors && (!cache.check_ || cache.check_->vectors()) && out.copyPrevious(cache.vectorItems_)))
            writeVectorPieces(data.embeddings, threads, out, sameVectors ? cache.check_.get() : nullptr);
        next.vectorItems_ = {vectorsAt, out.offset() - vectorsAt};
        formatMiddle(data, frame);
        out.write(frame);

        std::vector<char> reusable = reuse ? samePieces(data.tabs, cache.tabs_, cache.tabPieces_.size())
                                           : std::vector<char>((data.tabs.size() + tabsPerPiece - 1) / tabsPerPiece, 0);
        writeTabPieces(data.tabs, threads, out, std::move(reusable), cache.check_.get(), cache.tabPieces_,
                       next.tabPieces_);
        formatTail(data, frame);
        out.write(frame);
    } catch (...) {
        cache.clear();
        throw;
    }
    next.tabs_ = data.tabs;
    next.vectors_ = data.embeddings;
    next.kept_ = true;
    cache = std::move(next);
}

} // namespace kobalind::libraryformat
