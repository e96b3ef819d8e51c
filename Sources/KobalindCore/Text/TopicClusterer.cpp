#include <KobalindCore/Text/TopicClusterer.h>

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/System/Assert.h>
#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Text/KeywordName.h>
#include <KobalindCore/Text/LaneArithmetic.h>
#include <KobalindCore/Text/TabOrder.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <uuid/uuid.h>

namespace kobalind {

// ---------------------------------------------------------------------------------------------
// TopicName

GenerationSchema TopicName::schema() {
    return GenerationSchema::object(std::string(typeName),
                                    {{"name", std::string(nameDescription), GenerationSchema::string()}});
}

TopicName TopicName::fromGenerated(const nlohmann::json& value) {
    if (!value.is_object()) throw LanguageModelError(LanguageModelError::Kind::conversionFailed, "TopicName: no object");
    const auto found = value.find("name");
    if (found == value.end() || !found->is_string())
        throw LanguageModelError(LanguageModelError::Kind::conversionFailed, "TopicName: no string property name");
    return TopicName{found->get<std::string>()};
}

nlohmann::json TopicName::generated() const { return nlohmann::json{{"name", name}}; }

namespace {

using namespace lanes;

TopicClusterer::Vectors normalizedCopy(const TopicClusterer::Vectors& vectors) {
    TopicClusterer::Vectors out = vectors;
    for (std::size_t i = 0; i < out.size(); ++i) normalizeInPlace(out.row(i));
    return out;
}

// Normalising is not idempotent to the last bit, so each path normalises exactly once.

// ---------------------------------------------------------------------------------------------
// Working side by side
//
// Work over all positions runs in blocks of consecutive positions on several threads. Each block
// writes only its own positions' results, and whatever is picked from them (the first of equal
// values) is picked among the blocks in block order, so the outcome equals one pass in order.

constexpr std::size_t positionBlock = 1024;

std::size_t blockCount(std::size_t n) { return (n + positionBlock - 1) / positionBlock; }

// body(block, begin, end) for every block of [0, n).
template <class Body> void forEachBlock(std::size_t n, const Body& body) {
    parallel::forEachIndex(blockCount(n), [&](std::size_t b) {
        body(b, b * positionBlock, std::min(n, (b + 1) * positionBlock));
    }, 2);
}

// first(b) for every b in [0, count) side by side, and then(b) for every b in order, each once
// first(b) is done: the thens run one at a time, in order, on whichever thread finds the next one
// ready, and no thread waits for another. Neither may throw.
template <class First, class Then> void inOrderAfterwards(std::size_t count, const First& first, const Then& then) {
    constexpr std::size_t workers = 8; // as many as the pool lends, and the caller
    // With fewer workers than threads some thread would sit idle; with more, a worker would claim
    // nothing (harmless, but the count would no longer say how the work is spread).
    KOBALIND_ASSERT(parallel::mostThreads() <= workers, "inOrderAfterwards: the pool lends more threads than it has workers for");
    std::atomic<std::size_t> claimed{0};
    std::mutex lock;
    std::vector<char> firstDone(count, 0);
    std::size_t cursor = 0; // the next b for then
    bool running = false;   // a thread is running thens
    parallel::forEachIndex(workers, [&](std::size_t) {
        for (std::size_t b = claimed.fetch_add(1); b < count; b = claimed.fetch_add(1)) {
            first(b);
            std::unique_lock guard(lock);
            firstDone[b] = 1;
            if (running) continue;
            running = true;
            while (cursor < count && firstDone[cursor]) {
                const std::size_t next = cursor;
                guard.unlock();
                then(next);
                guard.lock();
                ++cursor;
            }
            running = false;
        }
    }, 1);
}

// Sums over rows run in column slices side by side: each entry of a sum is added up by one thread,
// in the order the rows are given, so the result equals a pass over whole rows. A slice spans whole
// cache lines, so threads rarely write the same line.
constexpr std::size_t columnSlice = 32;

// ---------------------------------------------------------------------------------------------
// Names

bool isTrimmedScalar(char32_t c) {
    return c == U' ' || c == U'"' || c == U'\u00AB' || c == U'\u00BB' || c == U'\n' || c == U'.';
}

// The scalar starting at byte i of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> scalarAt(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, length};
}

// Start of the scalar that ends at byte `end` (exclusive) of valid UTF-8.
std::size_t scalarStartBefore(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::string modelPrompt(std::span<const SavedTab* const> tabs) {
    std::string prompt = "Diese gespeicherten Tabs geh\xC3\xB6ren zu einem Thema. Wie heisst das Thema?\n";
    const std::size_t count = std::min<std::size_t>(tabs.size(), 12);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) prompt += '\n';
        prompt += "- " + tabs[i]->title + " (" + tabs[i]->domain + "): " + tabs[i]->summary;
    }
    return prompt;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Vectors

TopicClusterer::Vectors::Vectors(const std::vector<std::vector<float>>& rows) {
    for (const auto& r : rows) stride_ = std::max(stride_, r.size());
    values_.assign(rows.size() * stride_, 0.0f);
    lengths_.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        lengths_[i] = rows[i].size();
        std::copy(rows[i].begin(), rows[i].end(), values_.begin() + static_cast<std::ptrdiff_t>(i * stride_));
    }
}

TopicClusterer::Vectors::Vectors(std::size_t rows, std::size_t stride)
    : stride_(stride), values_(rows * stride, 0.0f), lengths_(rows, stride) {}

void TopicClusterer::Vectors::assign(std::size_t i, std::span<const float> v) {
    const std::size_t length = std::min(v.size(), stride_);
    float* out = values_.data() + i * stride_;
    std::copy_n(v.begin(), length, out);
    std::fill(out + length, out + stride_, 0.0f);
    lengths_[i] = length;
}

// ---------------------------------------------------------------------------------------------
// Grouping

int TopicClusterer::k(std::size_t n) {
    const double target = std::round(std::sqrt(static_cast<double>(n) / 2.0));
    return static_cast<int>(std::clamp(target, 2.0, 12.0));
}

std::vector<float> TopicClusterer::centroid(const std::vector<std::span<const float>>& rows) {
    if (rows.empty()) return {};
    std::vector<float> sum(rows.front().size(), 0.0f);
    for (const auto& row : rows) {
        const std::size_t n = std::min(sum.size(), row.size());
        for (std::size_t i = 0; i < n; ++i) sum[i] += row[i];
    }
    return Embedder::normalized(std::move(sum));
}

TopicClusterer::Agglomeration TopicClusterer::agglomerative(const Vectors& vectors, int k) const {
    return mergeNormalized(normalizedCopy(vectors), k);
}

namespace {

// The similarity of every pair of normalised rows, n by n; rows of different lengths stay 0.
std::vector<float> similarities(const TopicClusterer::Vectors& unit) {
    const std::size_t n = unit.size();
    std::vector<float> sim(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t length = unit.length(i);
        if (length == 0) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (unit.length(j) != length) continue; // not comparable: stays 0
            float dot = laneDot(unit.data(i), unit.data(j), length);
            if (!std::isfinite(dot)) dot = 0.0f;
            sim[i * n + j] = dot;
            sim[j * n + i] = dot;
        }
    }
    return sim;
}

// The positions whose best similarity to any other is below `floor`, in position order.
std::vector<std::size_t> loners(const std::vector<float>& sim, std::size_t n, float floor) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) best = std::max(best, sim[i * n + j]);
        if (best < floor) found.push_back(i);
    }
    return found;
}

// Average-linkage merging over a similarity matrix that shrinks in place: groups[i] holds the
// positions merged into row i, and a row that was merged away or left out is inactive.
class Agglomerator {
  public:
    // The rows in `leftOut` take no part in merging.
    Agglomerator(std::vector<float> sim, std::size_t n, const std::vector<std::size_t>& leftOut)
        : sim_(std::move(sim)), n_(n), groups_(n), active_(n, 1) {
        for (std::size_t i = 0; i < n_; ++i) groups_[i] = {i};
        for (std::size_t i : leftOut) {
            active_[i] = 0;
            groups_[i].clear();
        }
    }

    // Merges the most similar pair until `target` groups are left or no pair reaches `floor`; the
    // groups in the order of their rows.
    std::vector<std::vector<std::size_t>> mergeDownTo(std::size_t target, float floor) {
        // Each active row's best partner to its right (the first of equal values). Scanning these
        // rows in order finds the same pair as scanning every active pair in order, at a fraction of
        // the cost; a merge changes only rows i and those that pointed at i or j.
        partner_.assign(n_, none);
        partnerSim_.assign(n_, 0.0f);
        auto activeCount = static_cast<std::size_t>(std::count(active_.begin(), active_.end(), char{1}));
        for (std::size_t i = 0; i < n_; ++i)
            if (active_[i]) refreshRow(i);
        while (activeCount > target) {
            const std::size_t bi = bestRow();
            if (bi == none || partnerSim_[bi] < floor) break;
            const std::size_t j = partner_[bi];
            merge(bi, j);
            --activeCount;
            refreshPartners(bi, j);
        }
        std::vector<std::vector<std::size_t>> out;
        for (auto& group : groups_)
            if (!group.empty()) out.push_back(std::move(group));
        return out;
    }

  private:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    float& at(std::size_t i, std::size_t j) { return sim_[i * n_ + j]; }

    void refreshRow(std::size_t i) {
        partner_[i] = none;
        for (std::size_t j = i + 1; j < n_; ++j) {
            if (!active_[j]) continue;
            if (partner_[i] == none || at(i, j) > partnerSim_[i]) {
                partner_[i] = j;
                partnerSim_[i] = at(i, j);
            }
        }
    }

    // The active row with the most similar partner (the first of equal values); none without one.
    std::size_t bestRow() const {
        std::size_t bi = none;
        for (std::size_t i = 0; i < n_; ++i) {
            if (!active_[i] || partner_[i] == none) continue;
            if (bi == none || partnerSim_[i] > partnerSim_[bi]) bi = i;
        }
        return bi;
    }

    // Row j joins row i; i's similarities become the size-weighted averages of both.
    void merge(std::size_t i, std::size_t j) {
        const float a = static_cast<float>(groups_[i].size()), b = static_cast<float>(groups_[j].size());
        for (std::size_t m = 0; m < n_; ++m) {
            if (!active_[m] || m == i || m == j) continue;
            const float merged = (at(i, m) * a + at(j, m) * b) / (a + b);
            at(i, m) = merged;
            at(m, i) = merged;
        }
        groups_[i].insert(groups_[i].end(), groups_[j].begin(), groups_[j].end());
        groups_[j].clear();
        active_[j] = 0;
    }

    void refreshPartners(std::size_t i, std::size_t j) {
        refreshRow(i);
        for (std::size_t m = 0; m < j; ++m) {
            if (!active_[m] || m == i) continue;
            if (partner_[m] == i || partner_[m] == j) {
                refreshRow(m);
            } else if (m < i) {
                const float s = at(m, i);
                if (partner_[m] == none || s > partnerSim_[m] || (s == partnerSim_[m] && i < partner_[m])) {
                    partner_[m] = i;
                    partnerSim_[m] = s;
                }
            }
        }
    }

    std::vector<float> sim_;
    std::size_t n_;
    std::vector<std::vector<std::size_t>> groups_;
    std::vector<char> active_;
    std::vector<std::size_t> partner_;
    std::vector<float> partnerSim_;
};

} // namespace

TopicClusterer::Agglomeration TopicClusterer::mergeNormalized(const Vectors& unit, int k) const {
    const std::size_t n = unit.size();
    Agglomeration result;
    if (n == 0) return result;

    std::vector<float> sim = similarities(unit);
    // Tabs that resemble nothing would otherwise be merged in at the very end, diluting a group.
    result.outliers = loners(sim, n, outlierSimilarity);
    result.groups = Agglomerator(std::move(sim), n, result.outliers).mergeDownTo(static_cast<std::size_t>(std::max(k, 0)), mergeFloor);
    return result;
}

std::vector<std::vector<std::size_t>> TopicClusterer::kMeans(const Vectors& vectors, int k) const {
    const Vectors unit = normalizedCopy(vectors);
    std::vector<std::span<const float>> rows(unit.size());
    for (std::size_t p = 0; p < unit.size(); ++p) rows[p] = unit.row(p);
    return kMeansNormalized(rows, k);
}

namespace {

// The centroids of one k-means run beside the positions' rows, with the sums of squares of both
// cached, so that a cosine costs one dot product.
struct Centroids {
    Centroids(std::span<const std::span<const float>> rows, std::size_t count, std::size_t stride)
        : unit(rows), squares(rows.size()), table(count, stride), tableSquares(count, 0.0f) {}

    std::span<const std::span<const float>> unit;
    std::vector<float> squares;             // of each position's row, filled by the seeding
    TopicClusterer::Vectors table;          // rows beyond the seeds found stay unused
    std::vector<float> tableSquares;

    void set(std::size_t c, std::span<const float> v) {
        table.assign(c, v);
        tableSquares[c] = laneDot(table.data(c), table.data(c), table.length(c));
    }
    // Embedder::cosine of position p and centroid c, from the cached sums of squares.
    float cosine(std::size_t p, std::size_t c) const {
        const std::span<const float> row = unit[p];
        if (row.empty() || row.size() != table.length(c)) return 0.0f;
        return cosineFromSums(laneDot(row.data(), table.data(c), row.size()), squares[p], tableSquares[c]);
    }
};

// Farthest-first seeds: each new seed is the position least like every seed so far. A vector
// without direction (a tab without a single usable word) is like nothing, its own seed included,
// so it would be picked again for every remaining seed and leave all tabs to the first centroid;
// such positions are never seeds. Gives how many seeds were found (at most `count`).
// Each block of positions brings its closest similarities up to date and names its least-like
// position (the first of equal ones); the first least of all is then found among the blocks in
// order, as one pass over all positions would find it.
std::size_t seedCentroids(Centroids& centroids, std::size_t count) {
    const auto unit = centroids.unit;
    const std::size_t n = unit.size();
    auto& squares = centroids.squares;
    struct Least {
        float value = std::numeric_limits<float>::infinity();
        std::optional<std::size_t> position;
    };
    std::vector<float> closest(n);
    std::vector<Least> least(blockCount(n));
    auto findLeast = [&](std::size_t b, std::size_t begin, std::size_t end) {
        Least found;
        for (std::size_t p = begin; p < end; ++p)
            if (squares[p] > 0.0f && closest[p] < found.value) found = {closest[p], p};
        least[b] = found;
    };
    centroids.set(0, unit[0]);
    forEachBlock(n, [&](std::size_t b, std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            squares[p] = laneDot(unit[p].data(), unit[p].data(), unit[p].size());
            closest[p] = centroids.cosine(p, 0);
        }
        findLeast(b, begin, end);
    });
    std::size_t seeded = 1;
    while (seeded < count) {
        Least pick;
        for (const Least& found : least)
            if (found.position && found.value < pick.value) pick = found;
        if (!pick.position) break; // fewer seeds: the missing ones would have had no members
        centroids.set(seeded, unit[*pick.position]);
        const std::size_t seed = seeded++;
        if (seeded == count) break; // nothing is picked after the last seed
        forEachBlock(n, [&](std::size_t b, std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) closest[p] = std::max(closest[p], centroids.cosine(p, seed));
            findLeast(b, begin, end);
        });
    }
    return seeded;
}

// A round assigns every position its most similar centroid and sums the new centroids. Blocks of
// positions are assigned side by side, each position's choice depending only on the centroids.
// Each centroid adds its members in position order, as centroid() would, over the length of its
// first member: a block's rows are added as soon as it is assigned and the blocks before it have
// been added, mostly while they are still in the cache, so a round reads the table about once.
// Gives each position's centroid, or nothing when `stop` was requested between rounds.
std::optional<std::vector<std::size_t>> assignRounds(Centroids& centroids, std::size_t centres, std::stop_token stop) {
    const auto unit = centroids.unit;
    const std::size_t n = unit.size();
    const std::size_t stride = centroids.table.stride();
    constexpr std::size_t sumBlock = 256;
    const std::size_t sumBlocks = (n + sumBlock - 1) / sumBlock;
    std::vector<std::size_t> assignment(n, 0);
    std::vector<float> totals(centres * stride);
    std::vector<std::optional<std::size_t>> lengths(centres);
    std::vector<char> blockChanged(sumBlocks);
    const bool wideLanes = hasWideLanes();
    auto assign = [&](std::size_t b) {
        const std::size_t begin = b * sumBlock, end = std::min(n, begin + sumBlock);
        const auto& table = centroids.table;
        std::vector<float> dots(centres);
        bool moved = false;
        for (std::size_t p = begin; p < end; ++p) {
            // The dot products, four centroids at a time where the processor allows (each as laneDot makes it), then the
            // cosines as Centroids::cosine takes them: rows of another length, or empty, resemble nothing.
            const std::span<const float> row = unit[p];
            std::size_t c = 0;
            for (; wideLanes && c + 4 <= centres; c += 4) {
                const float* const rows[4] = {table.data(c), table.data(c + 1), table.data(c + 2), table.data(c + 3)};
                laneDots4Wide(row.data(), rows, row.size(), dots.data() + c);
            }
            for (; c < centres; ++c) dots[c] = laneDot(row.data(), table.data(c), row.size());
            auto cosine = [&](std::size_t k) {
                if (row.empty() || row.size() != table.length(k)) return 0.0f;
                return cosineFromSums(dots[k], centroids.squares[p], centroids.tableSquares[k]);
            };
            std::size_t best = 0;
            float bestCosine = cosine(0);
            for (std::size_t k = 1; k < centres; ++k) {
                const float value = cosine(k);
                if (value > bestCosine) {
                    bestCosine = value;
                    best = k;
                }
            }
            if (assignment[p] != best) {
                assignment[p] = best;
                moved = true;
            }
        }
        blockChanged[b] = moved;
    };
    auto addBlock = [&](std::size_t b) {
        const std::size_t begin = b * sumBlock, end = std::min(n, begin + sumBlock);
        for (std::size_t p = begin; p < end; ++p) {
            const std::size_t c = assignment[p];
            if (!lengths[c]) lengths[c] = unit[p].size();
            addInto(totals.data() + c * stride, unit[p].data(), std::min(*lengths[c], unit[p].size()));
        }
    };
    constexpr int rounds = 25;
    for (int round = 0; round < rounds; ++round) {
        if (stop.stop_requested()) return std::nullopt;
        std::fill(totals.begin(), totals.end(), 0.0f);
        std::fill(lengths.begin(), lengths.end(), std::nullopt);
        inOrderAfterwards(sumBlocks, assign, addBlock);
        const bool changed = std::any_of(blockChanged.begin(), blockChanged.end(), [](char c) { return c != 0; });
        if (!changed) break;
        for (std::size_t c = 0; c < centres; ++c) {
            if (!lengths[c]) continue; // no members: the centroid stays
            std::span<float> head(totals.data() + c * stride, *lengths[c]);
            normalizeInPlace(head);
            centroids.set(c, head);
        }
    }
    return assignment;
}

} // namespace

std::vector<std::vector<std::size_t>> TopicClusterer::kMeansNormalized(std::span<const std::span<const float>> unit,
                                                                       int k, std::stop_token stop) const {
    const std::size_t n = unit.size();
    if (n == 0) return {};
    const std::size_t count = static_cast<std::size_t>(std::max(k, 1));
    std::size_t stride = 0;
    for (const auto& row : unit) stride = std::max(stride, row.size());
    Centroids centroids(unit, count, stride);
    const std::size_t centres = seedCentroids(centroids, count);
    const std::optional<std::vector<std::size_t>> assignment = assignRounds(centroids, centres, stop);
    if (!assignment) return {};
    std::vector<std::vector<std::size_t>> groups(centres);
    for (std::size_t p = 0; p < n; ++p) groups[(*assignment)[p]].push_back(p);
    std::erase_if(groups, [](const auto& g) { return g.empty(); });
    return groups;
}

// ---------------------------------------------------------------------------------------------
// Naming

std::optional<std::string> TopicClusterer::usableName(std::string_view raw) {
    const std::string text = unicode::repairUtf8(raw);
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        const auto [c, length] = scalarAt(text, begin);
        if (!isTrimmedScalar(c)) break;
        begin += length;
    }
    while (end > begin) {
        const std::size_t start = scalarStartBefore(text, end);
        if (!isTrimmedScalar(scalarAt(text, start).first)) break;
        end = start;
    }
    std::string name = text.substr(begin, end - begin);
    if (name.empty() || unicode::graphemeCount(name) > 40) return std::nullopt;
    return name;
}

std::optional<std::string> TopicClusterer::nameWithModel(std::span<const SavedTab* const> tabs, std::stop_token stop) {
    const LanguageModelRequest request{std::string(AIEngine::instructions), modelPrompt(tabs), TopicName::schema()};
    // A caller stopped while it waits at the gate leaves the queue and takes the keyword name.
    auto name = AIEngine::gate().run(stop, [&] {
        return withTimeout(
            AIEngine::scaledLimit(AIEngine::topicNameTimeLimit),
            [&](std::stop_token callStop) {
                const TopicName reply = TopicName::fromGenerated(systemLanguageModel()->respond(request, callStop));
                std::optional<std::string> name = usableName(reply.name);
                if (!name) throw UnusableAnswerError();
                return std::move(*name);
            },
            stop);
    });
    if (!name) return std::nullopt;
    return std::move(*name);
}

std::string TopicClusterer::fallbackName(const std::vector<SavedTab>& tabs) {
    std::vector<const SavedTab*> pointers;
    pointers.reserve(tabs.size());
    for (const SavedTab& tab : tabs) pointers.push_back(&tab);
    const std::span<const SavedTab* const> all(pointers);
    constexpr std::size_t size = keywordName::sliceSize;
    std::vector<keywordName::SliceCounts> slices((all.size() + size - 1) / size);
    parallel::forEachIndex(slices.size(), [&](std::size_t s) {
        slices[s] = keywordName::countSlice(all.subspan(s * size, std::min(size, all.size() - s * size)));
    }, 1);
    if (slices.empty()) slices.emplace_back();
    return keywordName::fromCounts(keywordName::mergeSlices(std::move(slices)), all);
}

std::string TopicClusterer::distinctName(std::string name, std::size_t place, std::set<std::string>& taken) {
    if (taken.contains(unicode::lowercased(name))) name += " " + std::to_string(place + 1);
    taken.insert(unicode::lowercased(name));
    return name;
}

// ---------------------------------------------------------------------------------------------
// The run

// What one run works on, stage by stage: the positions in their order, each position's vector, the
// groups of positions and the outliers, then the groups that stand, their tabs and their names.
struct TopicClusterer::Run {
    const LibraryData& data;
    std::vector<std::size_t> order; // order[p]: the tab at position p
    std::vector<std::span<const float>> raw{}; // each position's vector, cached or computed
    std::vector<std::vector<float>> computed{}; // only for tabs the cache lacks
    std::size_t stride = 0;                   // the longest vector
    std::vector<std::vector<std::size_t>> groups{};
    std::vector<std::size_t> outliers{};
    std::vector<std::vector<std::size_t>> kept{}; // the groups that stand, largest first
    std::vector<std::vector<const SavedTab*>> groupTabs{};
    std::vector<std::optional<std::string>> names{};

    std::size_t size() const { return order.size(); }
};

void TopicClusterer::findVectors(Run& run) const {
    const std::size_t n = run.size();
    const LibraryData& data = run.data;
    // Each position's cached vector. Walking the ids in key order beside the (ordered) cache finds
    // them all in one pass instead of one tree search each.
    run.raw.assign(n, {});
    std::vector<bool> cached(n, false);
    {
        std::vector<std::pair<Uuid, std::size_t>> byId(n);
        for (std::size_t p = 0; p < n; ++p) byId[p] = {data.tabs[run.order[p]].id, p};
        std::sort(byId.begin(), byId.end());
        auto entry = data.embeddings.begin();
        char text[37];
        for (const auto& [uuid, p] : byId) {
            uuid_unparse_upper(uuid.bytes.data(), text);
            const std::string_view id(text, 36);
            while (entry != data.embeddings.end() && std::string_view(entry->first) < id) ++entry;
            if (entry != data.embeddings.end() && entry->first == id) {
                run.raw[p] = entry->second;
                cached[p] = true;
            }
        }
    }
    for (std::size_t p = 0; p < n; ++p) {
        if (!cached[p]) run.raw[p] = run.computed.emplace_back(embedder_->vector(data.tabs[run.order[p]].searchableText()));
        run.stride = std::max(run.stride, run.raw[p].size());
    }
}

void TopicClusterer::groupPositions(Run& run, std::stop_token stop) const {
    const std::size_t n = run.size();
    if (n < 4) {
        run.groups.emplace_back(n);
        for (std::size_t p = 0; p < n; ++p) run.groups.front()[p] = p;
        return;
    }
    // The normalised vectors, one row per position in one table, so that the k-means passes
    // stream through memory: rows read where they lie in the cache take several times as long.
    // It is filled side by side, not zeroed first: with fresh memory, the first touch of each
    // page is what costs.
    const std::size_t stride = run.stride;
    const auto table = std::make_unique_for_overwrite<float[]>(n * stride);
    std::vector<std::span<const float>> unit(n);
    forEachBlock(n, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            const std::span<const float> raw = run.raw[p];
            float* row = table.get() + p * stride;
            std::copy(raw.begin(), raw.end(), row);
            std::fill(row + raw.size(), row + stride, 0.0f);
            unit[p] = std::span<float>(row, raw.size());
            normalizeInPlace({row, raw.size()});
        }
    });
    if (n > 400) {
        run.groups = kMeansNormalized(unit, k(n), stop);
        return;
    }
    Vectors padded(n, stride);
    for (std::size_t p = 0; p < n; ++p) padded.assign(p, unit[p]);
    Agglomeration merged = mergeUntilFewSingles(padded);
    run.groups = std::move(merged.groups);
    run.outliers = std::move(merged.outliers);
}

// Merging down to k groups may leave positions on their own; asking for more groups (as many more as
// there were singles, up to six times) lets them join while the groups of several still number k.
TopicClusterer::Agglomeration TopicClusterer::mergeUntilFewSingles(const Vectors& padded) const {
    const int base = k(padded.size());
    Agglomeration merged = mergeNormalized(padded, base);
    int previous = base;
    for (int rerun = 0; rerun < 6; ++rerun) {
        const auto singles = static_cast<int>(std::count_if(
            merged.groups.begin(), merged.groups.end(), [](const auto& g) { return g.size() == 1; }));
        if (singles == 0) break;
        const auto multiples = static_cast<int>(merged.groups.size()) - singles;
        if (multiples >= base) break;
        const int request = base + singles;
        if (request <= previous) break;
        merged = mergeNormalized(padded, request);
        previous = request;
    }
    return merged;
}

void TopicClusterer::keepResembling(Run& run) const {
    // A group keeps only members that resemble its centroid; a group left with fewer than two
    // members is no topic. The centroids are summed side by side (each group's column slices on
    // their own) and the members' similarities taken in blocks side by side; what goes where is
    // then settled group by group, in order.
    const auto& groups = run.groups;
    const auto& raw = run.raw;
    std::vector<std::vector<float>> centres(groups.size());
    struct Part {
        std::size_t group, begin, end;
    };
    std::vector<Part> columns, memberBlocks;
    std::vector<std::size_t> firstResult(groups.size(), 0);
    std::size_t results = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].size() < 2) continue;
        const std::size_t width = raw[groups[g].front()].size(); // as centroid() takes it
        centres[g].assign(width, 0.0f);
        for (std::size_t from = 0; from < width; from += columnSlice)
            columns.push_back({g, from, std::min(width, from + columnSlice)});
        for (std::size_t from = 0; from < groups[g].size(); from += positionBlock)
            memberBlocks.push_back({g, from, std::min(groups[g].size(), from + positionBlock)});
        firstResult[g] = results;
        results += groups[g].size();
    }
    parallel::forEachIndex(columns.size(), [&](std::size_t s) {
        const Part& slice = columns[s];
        float* total = centres[slice.group].data();
        for (std::size_t p : groups[slice.group]) {
            const std::size_t end = std::min(slice.end, raw[p].size());
            if (end > slice.begin) addInto(total + slice.begin, raw[p].data() + slice.begin, end - slice.begin);
        }
    }, 1);
    for (std::vector<float>& centre : centres) centre = Embedder::normalized(std::move(centre));
    std::vector<char> resembles(results);
    parallel::forEachIndex(memberBlocks.size(), [&](std::size_t m) {
        const Part& block = memberBlocks[m];
        const auto& group = groups[block.group];
        for (std::size_t i = block.begin; i < block.end; ++i)
            resembles[firstResult[block.group] + i] = !(Embedder::cosine(raw[group[i]], centres[block.group]) < minSimilarity);
    }, 1);
    settleMembers(run, resembles, firstResult);
}

void TopicClusterer::settleMembers(Run& run, const std::vector<char>& resembles,
                                   const std::vector<std::size_t>& firstResult) {
    for (std::size_t g = 0; g < run.groups.size(); ++g) {
        const auto& group = run.groups[g];
        if (group.size() == 1) {
            run.outliers.push_back(group.front());
            continue;
        }
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (resembles[firstResult[g] + i])
                members.push_back(group[i]);
            else
                run.outliers.push_back(group[i]);
        }
        if (members.size() < 2) {
            run.outliers.insert(run.outliers.end(), members.begin(), members.end());
            continue;
        }
        run.kept.push_back(std::move(members));
    }
    std::stable_sort(run.kept.begin(), run.kept.end(), [](const auto& a, const auto& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a.front() < b.front();
    });
    run.groupTabs.resize(run.kept.size());
    for (std::size_t i = 0; i < run.kept.size(); ++i)
        for (std::size_t p : run.kept[i]) run.groupTabs[i].push_back(&run.data.tabs[run.order[p]]);
}

void TopicClusterer::nameGroups(Run& run, bool modelAllowed, std::stop_token stop) {
    const auto& groupTabs = run.groupTabs;
    auto& names = run.names;
    // The model names one group after another (each call waits at the gate). Keyword names depend
    // only on their own group's tabs, so the groups the model left unnamed are done side by side.
    names.assign(groupTabs.size(), std::nullopt);
    // Once the groups stand, a stop only ends the naming by the model: the keyword names of the
    // rest cost little, and the run's work is kept.
    if (modelAllowed)
        for (std::size_t i = 0; i < groupTabs.size() && !stop.stop_requested(); ++i)
            names[i] = nameWithModel(groupTabs[i], stop);
    std::vector<std::size_t> unnamed;
    for (std::size_t i = 0; i < groupTabs.size(); ++i)
        if (!names[i]) unnamed.push_back(i);
    struct Slice {
        std::size_t group, begin, end;
    };
    std::vector<Slice> slices;
    for (std::size_t i : unnamed)
        for (std::size_t begin = 0; begin < groupTabs[i].size(); begin += keywordName::sliceSize)
            slices.push_back({i, begin, std::min(groupTabs[i].size(), begin + keywordName::sliceSize)});
    std::vector<keywordName::SliceCounts> sliceCounts(slices.size());
    parallel::forEachIndex(slices.size(), [&](std::size_t s) {
        const Slice& slice = slices[s];
        sliceCounts[s] = keywordName::countSlice(std::span(groupTabs[slice.group]).subspan(slice.begin, slice.end - slice.begin));
    }, 1);
    std::vector<std::vector<keywordName::SliceCounts>> perGroup(groupTabs.size());
    for (std::size_t s = 0; s < slices.size(); ++s) perGroup[slices[s].group].push_back(std::move(sliceCounts[s]));
    parallel::forEachIndex(unnamed.size(), [&](std::size_t u) {
        const std::size_t i = unnamed[u];
        names[i] = keywordName::fromCounts(keywordName::mergeSlices(std::move(perGroup[i])), groupTabs[i]);
    }, 1);
}

void TopicClusterer::storeTopics(Run& run, LibraryData& library, bool modelAllowed) {
    const std::size_t n = run.size();
    const LibraryData& data = run.data;
    std::vector<Topic> topics;
    topics.reserve(run.kept.size() + 1);
    std::vector<std::size_t> topicOfPosition(n, std::numeric_limits<std::size_t>::max());
    std::set<std::string> taken;
    for (std::size_t i = 0; i < run.kept.size(); ++i) {
        Topic topic;
        topic.id = Uuid::random();
        topic.name = distinctName(std::move(*run.names[i]), i, taken);
        topic.color = std::string(TopicPalette::colors[i % TopicPalette::colors.size()]);
        for (const SavedTab* tab : run.groupTabs[i]) topic.tabIds.push_back(tab->id);
        for (std::size_t p : run.kept[i]) topicOfPosition[p] = topics.size();
        topics.push_back(std::move(topic));
    }
    if (!run.outliers.empty()) {
        Topic unsorted;
        unsorted.id = Uuid::random();
        unsorted.name = "Ohne klares Thema";
        unsorted.color = std::string(TopicPalette::unsorted);
        unsorted.isUnsorted = true;
        for (std::size_t p : run.outliers) {
            unsorted.tabIds.push_back(data.tabs[run.order[p]].id);
            topicOfPosition[p] = topics.size();
        }
        topics.push_back(std::move(unsorted));
    }

    // Each tab takes the topic its own position went to, so even tabs sharing an id (a damaged
    // file) end up exactly where they were grouped.
    // Every position is its own tab, so the tabs (each copied first while a snapshot shares it) are
    // written side by side.
    constexpr std::size_t writeBlock = 1024;
    parallel::forEachIndex((n + writeBlock - 1) / writeBlock, [&](std::size_t b) {
        for (std::size_t p = b * writeBlock; p < std::min(n, (b + 1) * writeBlock); ++p) {
            std::optional<Uuid> topicId;
            if (topicOfPosition[p] < topics.size()) topicId = topics[topicOfPosition[p]].id;
            if (data.tabs[run.order[p]].topicId != topicId) library.tabs.edit(run.order[p]).topicId = topicId;
        }
    }, 1);
    library.topics = std::move(topics);
    library.topicsByAI = modelAllowed;
}

bool TopicClusterer::cluster(LibraryData& library, bool useAI, std::stop_token stop,
                             const std::function<void(const LibraryData&)>& vectorsDone) const {
    // Read through the const side; only the tabs whose topic changes are written (see TabList).
    // Nothing of the library but its vector cache changes before the groups are final, so a stop up
    // to then leaves the topics as they were.
    if (!embedder_->ensureEmbeddings(library, stop)) return false;
    if (vectorsDone) vectorsDone(library);
    if (library.tabs.empty()) {
        library.topics.clear();
        return true;
    }
    // Positions in address, title, id order, so the stored order of the tabs plays no part.
    Run run{.data = library, .order = tabOrder(std::as_const(library).tabs)};
    findVectors(run);
    if (stop.stop_requested()) return false;
    groupPositions(run, stop);
    if (stop.stop_requested()) return false;
    keepResembling(run);
    const bool modelAllowed = useAI && AIStatus::isAvailable();
    nameGroups(run, modelAllowed, stop);
    storeTopics(run, library, modelAllowed);
    return true;
}

} // namespace kobalind
