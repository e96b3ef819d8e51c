/*
 * Groups saved tabs into named topics from their embedding vectors. cluster puts the tabs in
 * address, title, id order and gathers cached or freshly computed embeddings into one zero-padded
 * Vectors matrix. It then groups positions: all tabs in one group under four tabs, average-linkage
 * agglomeration up to 400, and farthest-first k-means above that. Each group is pruned to members
 * near its centroid, and everything dropped goes to one unsorted topic. Groups are named by the
 * language model when allowed, otherwise from keywords and domains, names are made distinct
 * without regard to case, and each tab's topicId is rewritten from its position.
 */
#include "TopicClusterer.h"

#include "AI.h"
#include "TextTools.h"
#include "Unicode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <utility>

namespace kobalind {

// ---------------------------------------------------------------------------------------------
// TopicName

GenerationSchema TopicName::schema() {
    // An object with the single string property "name", the same key fromGenerated reads and
    // generated writes.
    return GenerationSchema::object(std::string(typeName),
                                    {{"name", std::string(nameDescription), GenerationSchema::string()}});
}

TopicName TopicName::fromGenerated(const nlohmann::json& value) {
    // Anything but an object holding a string "name" is a conversionFailed error; extra properties
    // are ignored.
    if (!value.is_object()) throw LanguageModelError(LanguageModelError::Kind::conversionFailed, "TopicName: no object");
    const auto found = value.find("name");
    if (found == value.end() || !found->is_string())
        throw LanguageModelError(LanguageModelError::Kind::conversionFailed, "TopicName: no string property name");
    return TopicName{found->get<std::string>()};
}

nlohmann::json TopicName::generated() const { return nlohmann::json{{"name", name}}; }

namespace {

// ---------------------------------------------------------------------------------------------
// Vector arithmetic
//
// Sums of products run in eight fixed lanes (element i always lands in lane i mod 8) and the lanes
// are folded in one fixed pattern. That is the arithmetic of Embedder::cosine, so a cosine made
// here from cached sums of squares equals the embedder's to the last bit, and the lanes map onto
// vector registers without reassociating anything.

// Lanes 0-3 and 4-7 as two 16-byte vectors, which every 64-bit target has registers for.
typedef float Lane4 __attribute__((vector_size(16)));

// memcpy because p need not meet the 16-byte alignment of the vector type.
inline Lane4 load4(const float* p) {
    Lane4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Example with n = 10: the main loop covers elements 0 to 7, then the tail puts element 8 in
// low[0] and element 9 in low[1], so element i sits in lane i mod 8 as for a full block.
inline float laneDot(const float* a, const float* b, std::size_t n) {
    Lane4 low = {}, high = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        low += load4(a + i) * load4(b + i);
        high += load4(a + i + 4) * load4(b + i + 4);
    }
    for (std::size_t l = 0; i < n; ++i, ++l) {
        if (l < 4)
            low[l] += a[i] * b[i];
        else
            high[l - 4] += a[i] * b[i];
    }
    // Pairs within each half first, then the halves, the same tree whatever n is.
    return ((low[0] + low[1]) + (low[2] + low[3])) + ((high[0] + high[1]) + (high[2] + high[3]));
}

inline float cosineFromSums(float dot, float squaresA, float squaresB) {
    // The negated comparisons also catch NaN sums, so a zero-length or broken vector compares as 0
    // with everything.
    if (!(squaresA > 0.0f) || !(squaresB > 0.0f)) return 0.0f;
    const float c = dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    if (!std::isfinite(c)) return 0.0f;
    // The clamp removes rounding overshoot such as 1.0000001 for identical unit vectors.
    return std::clamp(c, -1.0f, 1.0f);
}

// In place, with the arithmetic of Embedder::normalized (the length taken in double).
void normalizeInPlace(std::span<float> v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    // A zero or non-finite length leaves the vector untouched, so a zero vector stays zero and
    // keeps no direction.
    if (!(sum > 0.0) || !std::isfinite(sum)) return;
    const double length = std::sqrt(sum);
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / length);
}

// Normalizes every row of a copy; padding zeros add nothing to a row's length.
TopicClusterer::Vectors normalizedCopy(const TopicClusterer::Vectors& vectors) {
    TopicClusterer::Vectors out = vectors;
    for (std::size_t i = 0; i < out.size(); ++i) normalizeInPlace(out.row(i));
    return out;
}

// Runs body(begin, end) over contiguous slices of [0, count) on a few threads. Every slice writes
// only its own indices, so the outcome is that of one pass in order.
template <class Body>
void forSlices(std::size_t count, std::size_t minimumPerThread, Body&& body) {
    // hardware_concurrency may report 0, hence the floor of 1.
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    // At most 8 threads and no more than count / minimumPerThread. Example: 5000 positions with
    // minimum 2048 give 2 threads; 3 centroids with minimum 1 give up to 3.
    const std::size_t threads =
        std::min({hardware, std::size_t{8}, std::max<std::size_t>(1, count / std::max<std::size_t>(minimumPerThread, 1))});
    if (threads <= 1) {
        body(std::size_t{0}, count);
        return;
    }
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    // Ceiling division. Example: count 10 on 4 threads gives slice 3 and ranges [3,6), [6,9) and
    // [9,10) on new threads; begin and end are clamped, so a trailing slice may be empty.
    const std::size_t slice = (count + threads - 1) / threads;
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t begin = std::min(count, t * slice), end = std::min(count, begin + slice);
        pool.emplace_back([&body, begin, end] { body(begin, end); });
    }
    // The caller takes the first slice itself. The jthreads join when pool is destroyed at return,
    // so every slice is done, and body is still alive, before forSlices returns.
    body(std::size_t{0}, std::min(count, slice));
}

// ---------------------------------------------------------------------------------------------
// Names

bool isTrimmedScalar(char32_t c) {
    // Characters stripped from both ends of a model's answer: space, straight quote, both
    // guillemets, newline and period.
    return c == U' ' || c == U'"' || c == U'\u00AB' || c == U'\u00BB' || c == U'\n' || c == U'.';
}

// The scalar starting at byte i of valid UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> scalarAt(std::string_view s, std::size_t i) {
    // The lead byte gives the length, and its mask keeps only payload bits. Example: 0xC3 means 2
    // bytes and mask 0xFF >> 3 = 0x1F, then 6 bits come from each continuation byte.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, length};
}

// Start of the scalar that ends at byte `end` (exclusive) of valid UTF-8.
std::size_t scalarStartBefore(std::string_view s, std::size_t end) {
    // Steps back over continuation bytes (10xxxxxx); end must be at least 1.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string modelPrompt(const std::vector<SavedTab>& tabs) {
    // Asks in German which topic the tabs share, then lists one line per tab as "- title (domain):
    // summary".
    std::string prompt = "Diese gespeicherten Tabs geh\xC3\xB6ren zu einem Thema. Wie heisst das Thema?\n";
    // At most the first 12 tabs, which keeps the prompt bounded for large groups.
    const std::size_t count = std::min<std::size_t>(tabs.size(), 12);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) prompt += '\n';
        prompt += "- " + tabs[i].title + " (" + tabs[i].domain + "): " + tabs[i].summary;
    }
    return prompt;
}

// Plain string order needs NFC; ASCII (nearly every address) already is.
std::string orderKey(std::string_view text) {
    // Without NFC, equal text in different normal forms would compare unequal and sort apart.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return ascii ? std::string(text) : unicode::nfc(text);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Vectors

TopicClusterer::Vectors::Vectors(const std::vector<std::vector<float>>& rows) {
    // The stride is the longest row. Shorter rows are zero-padded and lengths_ keeps each row's
    // true size, which the cosine code uses to refuse rows of different lengths.
    for (const auto& r : rows) stride_ = std::max(stride_, r.size());
    values_.assign(rows.size() * stride_, 0.0f);
    lengths_.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        lengths_[i] = rows[i].size();
        std::copy(rows[i].begin(), rows[i].end(), values_.begin() + static_cast<std::ptrdiff_t>(i * stride_));
    }
}

// Every row starts as stride zeros with length stride; assign sets the real length.
TopicClusterer::Vectors::Vectors(std::size_t rows, std::size_t stride)
    : stride_(stride), values_(rows * stride, 0.0f), lengths_(rows, stride) {}

void TopicClusterer::Vectors::assign(std::size_t i, std::span<const float> v) {
    // Input longer than the stride is cut, shorter input is padded with zeros, and the recorded
    // length is what was kept; i must be below the row count.
    const std::size_t length = std::min(v.size(), stride_);
    float* out = values_.data() + i * stride_;
    std::copy_n(v.begin(), length, out);
    std::fill(out + length, out + stride_, 0.0f);
    lengths_[i] = length;
}

// ---------------------------------------------------------------------------------------------
// Grouping

int TopicClusterer::k(std::size_t n) {
    // Roughly sqrt(n/2), held between 2 and 12. Examples: n = 50 gives 5, n = 4 gives round(1.41)
    // = 1 and so 2, n = 400 gives 14 and so 12.
    const double target = std::round(std::sqrt(static_cast<double>(n) / 2.0));
    return static_cast<int>(std::clamp(target, 2.0, 12.0));
}

std::vector<float> TopicClusterer::centroid(const std::vector<std::span<const float>>& rows) {
    // Sums rows up to the first row's size: longer rows are cut and shorter ones add only their
    // prefix, then the sum is normalized.
    if (rows.empty()) return {};
    std::vector<float> sum(rows.front().size(), 0.0f);
    for (const auto& row : rows) {
        const std::size_t n = std::min(sum.size(), row.size());
        for (std::size_t i = 0; i < n; ++i) sum[i] += row[i];
    }
    return Embedder::normalized(std::move(sum));
}

TopicClusterer::Agglomeration TopicClusterer::agglomerative(const Vectors& vectors, int k) const {
    const std::size_t n = vectors.size();
    Agglomeration result;
    if (n == 0) return result;
    const Vectors unit = normalizedCopy(vectors);

    // Dense n by n table of cosines between unit rows. The diagonal stays 0, and so do pairs of
    // different length or with an empty row.
    std::vector<float> sim(n * n, 0.0f);
    auto at = [&](std::size_t i, std::size_t j) -> float& { return sim[i * n + j]; };
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t length = unit.length(i);
        if (length == 0) continue;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (unit.length(j) != length) continue; // not comparable: stays 0
            float dot = laneDot(unit.data(i), unit.data(j), length);
            if (!std::isfinite(dot)) dot = 0.0f;
            at(i, j) = dot;
            at(j, i) = dot;
        }
    }

    std::vector<std::vector<std::size_t>> groups(n);
    std::vector<char> active(n, 1);
    for (std::size_t i = 0; i < n; ++i) groups[i] = {i};

    // Tabs that resemble nothing would otherwise be merged in at the very end, diluting a group.
    for (std::size_t i = 0; i < n; ++i) {
        // Each position's best similarity to any other; a position below outlierSimilarity is set
        // aside, never merged and not counted as active.
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) best = std::max(best, at(i, j));
        if (best < outlierSimilarity) {
            active[i] = 0;
            groups[i].clear();
            result.outliers.push_back(i);
        }
    }

    // Each active row's best partner to its right (the first of equal values). Scanning these
    // rows in order finds the same pair as scanning every active pair in order, at a fraction of
    // the cost; a merge changes only rows i and those that pointed at i or j.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> partner(n, none);
    std::vector<float> partnerSim(n, 0.0f);
    // Strict > keeps the lowest j among equal similarities, the "first of equal values" the loop
    // below relies on.
    auto refreshRow = [&](std::size_t i) {
        partner[i] = none;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!active[j]) continue;
            if (partner[i] == none || at(i, j) > partnerSim[i]) {
                partner[i] = j;
                partnerSim[i] = at(i, j);
            }
        }
    };
    std::size_t activeCount = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (active[i]) {
            ++activeCount;
            refreshRow(i);
        }

    // A negative k counts as 0, meaning merge until mergeFloor or no pairs stop it.
    const std::size_t target = static_cast<std::size_t>(std::max(k, 0));
    while (activeCount > target) {
        std::size_t bi = none;
        for (std::size_t i = 0; i < n; ++i) {
            if (!active[i] || partner[i] == none) continue;
            // Strict > keeps the lowest row among ties. Together with refreshRow this picks the
            // first maximal pair in row-major order.
            if (bi == none || partnerSim[i] > partnerSim[bi]) bi = i;
        }
        // Merging stops early when the best remaining similarity is under mergeFloor, so more than
        // k groups can remain.
        if (bi == none || partnerSim[bi] < mergeFloor) break;
        const std::size_t i = bi, j = partner[bi];

        // Average linkage weighted by group sizes. Example: i has 3 members at 0.6 to m and j has
        // 1 at 0.2, so the merged row holds (1.8 + 0.2) / 4 = 0.5.
        const float a = static_cast<float>(groups[i].size()), b = static_cast<float>(groups[j].size());
        for (std::size_t m = 0; m < n; ++m) {
            if (!active[m] || m == i || m == j) continue;
            const float merged = (at(i, m) * a + at(j, m) * b) / (a + b);
            at(i, m) = merged;
            at(m, i) = merged;
        }
        // i < j always, since partners lie to the right, so the survivor is the lower index and
        // each group's first element is its smallest position.
        groups[i].insert(groups[i].end(), groups[j].begin(), groups[j].end());
        groups[j].clear();
        active[j] = 0;
        --activeCount;

        refreshRow(i);
        // Rows after j have partners beyond j and unchanged values, so only rows before j can need
        // updating. Of these, a row pointing at i or j is rescanned, and a row before i may now
        // prefer i's new value.
        for (std::size_t m = 0; m < j; ++m) {
            if (!active[m] || m == i) continue;
            if (partner[m] == i || partner[m] == j) {
                refreshRow(m);
            } else if (m < i) {
                const float s = at(m, i);
                // On equal values the lower index i wins, matching what a full rescan would pick.
                if (partner[m] == none || s > partnerSim[m] || (s == partnerSim[m] && i < partner[m])) {
                    partner[m] = i;
                    partnerSim[m] = s;
                }
            }
        }
    }

    // Groups come out in order of their smallest position.
    for (auto& group : groups)
        if (!group.empty()) result.groups.push_back(std::move(group));
    return result;
}

std::vector<std::vector<std::size_t>> TopicClusterer::kMeans(const Vectors& vectors, int k) const {
    const std::size_t n = vectors.size();
    if (n == 0) return {};
    // At least one centroid, whatever k is.
    const std::size_t count = static_cast<std::size_t>(std::max(k, 1));
    const Vectors unit = normalizedCopy(vectors);
    const std::size_t stride = unit.stride();

    std::vector<float> squares(n);
    // Each unit row's own sum of squares, about 1, or 0 for a row without direction; the cosine
    // lambda reuses these.
    for (std::size_t p = 0; p < n; ++p) squares[p] = laneDot(unit.data(p), unit.data(p), unit.length(p));

    Vectors centroids(count, stride); // rows beyond the seeds found stay unused
    std::vector<float> centroidSquares(count, 0.0f);
    auto setCentroid = [&](std::size_t c, std::span<const float> v) {
        centroids.assign(c, v);
        centroidSquares[c] = laneDot(centroids.data(c), centroids.data(c), centroids.length(c));
    };
    // Embedder::cosine of position p and centroid c, from the cached sums of squares. Rows are
    // zero-padded, so running the lanes over the padded width adds only zeros.
    auto cosine = [&](std::size_t p, std::size_t c) {
        const std::size_t length = unit.length(p);
        if (length == 0 || length != centroids.length(c)) return 0.0f;
        return cosineFromSums(laneDot(unit.data(p), centroids.data(c), stride), squares[p], centroidSquares[c]);
    };

    // Farthest-first seeds: each new seed is the position least like every seed so far. A vector
    // without direction (a tab without a single usable word) is like nothing, its own seed included,
    // so it would be picked again for every remaining seed and leave all tabs to the first centroid;
    // such positions are never seeds.
    setCentroid(0, unit.row(0));
    // Position 0, the first in address order, is always the first seed.
    std::size_t seeded = 1;
    std::vector<float> closest(n);
    // closest holds each position's highest cosine to any seed so far. The next seed is the
    // position where that is lowest, and strict < takes the lowest position among ties.
    for (std::size_t p = 0; p < n; ++p) closest[p] = cosine(p, 0);
    while (seeded < count) {
        std::optional<std::size_t> pick;
        float lowest = std::numeric_limits<float>::infinity();
        for (std::size_t p = 0; p < n; ++p)
            if (squares[p] > 0.0f && closest[p] < lowest) {
                lowest = closest[p];
                pick = p;
            }
        if (!pick) break; // fewer seeds: the missing ones would have had no members
        setCentroid(seeded, unit.row(*pick));
        for (std::size_t p = 0; p < n; ++p) closest[p] = std::max(closest[p], cosine(p, seeded));
        ++seeded;
    }

    const std::size_t centres = seeded;
    std::vector<std::size_t> assignment(n, 0);
    std::vector<float> sum(stride);
    // At most 25 rounds of assign then recompute, ending after the first round in which no
    // assignment moved.
    for (int round = 0; round < 25; ++round) {
        std::vector<char> sliceChanged(n, 0);
        forSlices(n, 2048, [&](std::size_t begin, std::size_t end) {
            for (std::size_t p = begin; p < end; ++p) {
                // Ties between centroids go to the lowest centroid index.
                std::size_t best = 0;
                float bestCosine = cosine(p, 0);
                for (std::size_t c = 1; c < centres; ++c) {
                    const float value = cosine(p, c);
                    if (value > bestCosine) {
                        bestCosine = value;
                        best = c;
                    }
                }
                if (assignment[p] != best) {
                    assignment[p] = best;
                    // Each slice flags only its own begin index, so threads never write the same
                    // byte and any_of joins the flags afterwards.
                    sliceChanged[begin] = 1;
                }
            }
        });
        const bool changed = std::any_of(sliceChanged.begin(), sliceChanged.end(), [](char c) { return c != 0; });

        // Each centroid adds its members in position order, as centroid() would.
        forSlices(centres, 1, [&](std::size_t begin, std::size_t end) {
            std::vector<float> total(stride);
            for (std::size_t c = begin; c < end; ++c) {
                std::size_t length = 0;
                bool any = false;
                for (std::size_t p = 0; p < n; ++p) {
                    if (assignment[p] != c) continue;
                    if (!any) {
                        any = true;
                        // The first member fixes the length; later members of another length add
                        // only their common prefix. A centroid with no members keeps its previous
                        // vector.
                        length = unit.length(p);
                        std::fill(total.begin(), total.end(), 0.0f);
                    }
                    const float* row = unit.data(p);
                    const std::size_t m = std::min(length, unit.length(p));
                    for (std::size_t i = 0; i < m; ++i) total[i] += row[i];
                }
                if (!any) continue;
                // Only the first length entries are normalized and stored; assign pads the rest of
                // the row with zeros.
                std::span<float> head(total.data(), length);
                normalizeInPlace(head);
                setCentroid(c, head);
            }
        });
        if (!changed) break;
    }

    // Groups in centroid order with positions ascending; centroids that ended with no members are
    // dropped.
    std::vector<std::vector<std::size_t>> groups(centres);
    for (std::size_t p = 0; p < n; ++p) groups[assignment[p]].push_back(p);
    std::erase_if(groups, [](const auto& g) { return g.empty(); });
    return groups;
}

// ---------------------------------------------------------------------------------------------
// Naming

std::optional<std::string> TopicClusterer::usableName(std::string_view raw) {
    // Repairs the text to valid UTF-8 first, since the scalar helpers assume it. Example:
    // «Reisen».\n trims to Reisen. An empty result or more than 40 graphemes is rejected.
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

std::optional<std::string> TopicClusterer::nameWithModel(const std::vector<SavedTab>& tabs, std::stop_token stop) {
    // Same instructions each time, the prompt built from the tabs, and the TopicName schema for
    // the reply.
    const LanguageModelRequest request{std::string(AIEngine::instructions), modelPrompt(tabs), TopicName::schema()};
    return AIEngine::gate().run([&] {
        return withTimeout(
            AIEngine::scaledLimit(AIEngine::topicNameTimeLimit),
            [&](std::stop_token callStop) {
                // A cancelled caller still opens its session; the model ends it at once.
                const TopicName reply = TopicName::fromGenerated(systemLanguageModel()->respond(request, callStop));
                std::optional<std::string> name = usableName(reply.name);
                // An unusable name is raised as TimeoutError, the same error as running over the
                // time limit.
                if (!name) throw TimeoutError();
                return std::move(*name);
            },
            std::move(stop));
    });
}

// Names a group from its own text. Keywords are counted twice: once over title plus tags (strong)
// and once over that plus summary and the first 600 graphemes of the text (full).
std::string TopicClusterer::fallbackName(const std::vector<SavedTab>& tabs) {
    std::vector<std::string> strong, full;
    strong.reserve(tabs.size());
    full.reserve(tabs.size());
    for (const SavedTab& tab : tabs) {
        const std::string tags = joined(tab.tags, " ");
        strong.push_back(tab.title + " " + tags);
        full.push_back(tab.title + " " + tags + " " + tab.summary + " " + unicode::graphemePrefix(tab.text, 600));
    }
    std::map<std::string, std::size_t> strongCounts;
    for (auto& record : TextTools::keywordCounts(strong, 4)) strongCounts.emplace(std::move(record.key), record.count);

    struct Scored {
        std::string key, display;
        std::size_t score;
    };
    std::vector<Scored> kept;
    for (auto& record : TextTools::keywordCounts(full, 4)) {
        const auto found = strongCounts.find(record.key);
        // Strong hits weigh three times. Example: a full count of 3 and a strong count of 2 score
        // 3 + 2 × 2 = 7, and anything under 2 is dropped.
        const std::size_t score = record.count + 2 * (found == strongCounts.end() ? 0 : found->second);
        if (score >= 2) kept.push_back({std::move(record.key), std::move(record.display), score});
    }
    // Keys are NFC, so byte order is plain string order.
    std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.key < b.key;
    });
    // Two usable keywords name the group as "first & second", by score, then key.
    if (kept.size() >= 2) return kept[0].display + " & " + kept[1].display;

    std::map<std::string, std::size_t> perDomain;
    for (const SavedTab& tab : tabs) ++perDomain[tab.domain];
    std::vector<std::pair<std::string, std::size_t>> domains(perDomain.begin(), perDomain.end());
    // Domains by tab count, descending, with ties in scalar order.
    std::stable_sort(domains.begin(), domains.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return unicode::scalarLess(a.first, b.first);
    });
    const std::string firstDomain = domains.empty() ? std::string() : domains[0].first;
    // One keyword is paired with the top domain; with no keywords the two top domains are joined,
    // or the top domain alone is used.
    if (kept.size() == 1) return kept[0].display + " \xC2\xB7 " + firstDomain;
    if (domains.size() >= 2) return domains[0].first + " \xC2\xB7 " + domains[1].first;
    return firstDomain;
}

std::string TopicClusterer::distinctName(std::string name, std::size_t place, std::set<std::string>& taken) {
    // Clashes are checked on the lowercased name. On a clash the 1-based rank is appended, e.g.
    // "Code" at place 1 becomes "Code 2"; the suffixed name is recorded but not checked again.
    if (taken.contains(unicode::lowercased(name))) name += " " + std::to_string(place + 1);
    taken.insert(unicode::lowercased(name));
    return name;
}

// ---------------------------------------------------------------------------------------------
// The run

void TopicClusterer::cluster(LibraryData& data, bool useAI, std::stop_token stop) const {
    // Called before any early return, so embeddings are handled even when the library has no tabs.
    embedder_->ensureEmbeddings(data);

    const std::size_t n = data.tabs.size();
    if (n == 0) {
        // With no tabs the topics are emptied and nothing else changes.
        data.topics.clear();
        return;
    }

    // Positions in address, title, id order, so the stored order of the tabs plays no part.
    std::vector<std::size_t> order(n);
    {
        struct Keys {
            std::string url, title, id;
        };
        std::vector<Keys> keys(n);
        // Address and title are NFC-normalized for comparison; the id string breaks remaining
        // ties.
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = {orderKey(data.tabs[i].url), orderKey(data.tabs[i].title), data.tabs[i].id.string()};
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            if (keys[a].url != keys[b].url) return keys[a].url < keys[b].url;
            if (keys[a].title != keys[b].title) return keys[a].title < keys[b].title;
            return keys[a].id < keys[b].id;
        });
    }

    std::vector<std::vector<float>> computed(n); // only for tabs the cache lacks
    std::vector<const std::vector<float>*> source(n);
    std::size_t stride = 0;
    for (std::size_t p = 0; p < n; ++p) {
        const SavedTab& tab = data.tabs[order[p]];
        // A cached embedding is used by pointer, keyed by the id string; only missing ones are
        // computed from the tab's searchable text.
        const auto found = data.embeddings.find(tab.id.string());
        if (found != data.embeddings.end()) {
            source[p] = &found->second;
        } else {
            computed[p] = embedder_->vector(tab.searchableText());
            source[p] = &computed[p];
        }
        stride = std::max(stride, source[p]->size());
    }
    Vectors vectors(n, stride);
    for (std::size_t p = 0; p < n; ++p) vectors.assign(p, *source[p]);
    // The computed vectors are released once copied into the padded matrix.
    computed.clear();
    computed.shrink_to_fit();

    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> outliers;
    if (n < 4) {
        // Under four tabs all positions form one group, which is still pruned by centroid
        // similarity below.
        groups.emplace_back(n);
        for (std::size_t p = 0; p < n; ++p) groups.front()[p] = p;
    } else if (n <= 400) {
        const int base = k(n);
        Agglomeration merged = agglomerative(vectors, base);
        int previous = base;
        // Singleton groups take slots of k. When multi-member groups number fewer than base, this
        // reruns with base plus the singletons, e.g. base 5 with 3 singles and 2 larger groups
        // asks for 8. It stops when there are no singles, enough multiples, no growth, or after 6
        // reruns.
        for (int rerun = 0; rerun < 6; ++rerun) {
            const auto singles = static_cast<int>(
                std::count_if(merged.groups.begin(), merged.groups.end(), [](const auto& g) { return g.size() == 1; }));
            if (singles == 0) break;
            const auto multiples = static_cast<int>(merged.groups.size()) - singles;
            if (multiples >= base) break;
            const int request = base + singles;
            if (request <= previous) break;
            merged = agglomerative(vectors, request);
            previous = request;
        }
        groups = std::move(merged.groups);
        outliers = std::move(merged.outliers);
    } else {
        // Above 400 tabs the n by n table of agglomeration is avoided in favour of k-means.
        groups = kMeans(vectors, k(n));
    }

    // A group keeps only members that resemble its centroid; a group left with fewer than two
    // members is no topic.
    std::vector<std::vector<std::size_t>> kept;
    for (const auto& group : groups) {
        if (group.size() == 1) {
            outliers.push_back(group.front());
            continue;
        }
        std::vector<std::span<const float>> rows;
        rows.reserve(group.size());
        for (std::size_t p : group) rows.push_back(vectors.row(p));
        const std::vector<float> centre = centroid(rows);
        std::vector<std::size_t> members;
        for (std::size_t p : group) {
            // A member whose cosine to its group's centroid is under minSimilarity becomes an
            // outlier, and a group left with under two members sends those to the outliers too.
            if (Embedder::cosine(vectors.row(p), centre) < minSimilarity)
                outliers.push_back(p);
            else
                members.push_back(p);
        }
        if (members.size() < 2) {
            outliers.insert(outliers.end(), members.begin(), members.end());
            continue;
        }
        kept.push_back(std::move(members));
    }
    // Largest topics first; equal sizes by smallest position, the group's first element.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a.front() < b.front();
    });

    const bool modelAllowed = useAI && AIStatus::isAvailable();

    std::vector<Topic> topics;
    topics.reserve(kept.size() + 1);
    // The maximum value marks a position that no topic claimed.
    std::vector<std::size_t> topicOfPosition(n, std::numeric_limits<std::size_t>::max());
    std::set<std::string> taken;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        std::vector<SavedTab> tabs;
        tabs.reserve(kept[i].size());
        for (std::size_t p : kept[i]) tabs.push_back(data.tabs[order[p]]);

        std::optional<std::string> name;
        // The model is asked first when allowed; an empty answer falls back to the keyword and
        // domain name.
        if (modelAllowed) name = nameWithModel(tabs, stop);
        if (!name) name = fallbackName(tabs);

        Topic topic;
        // Topic ids are random, so they differ on every run even for the same grouping.
        topic.id = Uuid::random();
        topic.name = distinctName(std::move(*name), i, taken);
        // Colours cycle through the palette by the topic's rank.
        topic.color = std::string(TopicPalette::colors[i % TopicPalette::colors.size()]);
        for (const SavedTab& tab : tabs) topic.tabIds.push_back(tab.id);
        for (std::size_t p : kept[i]) topicOfPosition[p] = topics.size();
        topics.push_back(std::move(topic));
    }
    // Outliers form one unsorted topic with a fixed German name, placed after all named topics.
    if (!outliers.empty()) {
        Topic unsorted;
        unsorted.id = Uuid::random();
        unsorted.name = "Ohne klares Thema";
        unsorted.color = std::string(TopicPalette::unsorted);
        unsorted.isUnsorted = true;
        for (std::size_t p : outliers) {
            unsorted.tabIds.push_back(data.tabs[order[p]].id);
            topicOfPosition[p] = topics.size();
        }
        topics.push_back(std::move(unsorted));
    }

    // Each tab takes the topic its own position went to, so even tabs sharing an id (a damaged
    // file) end up exactly where they were grouped.
    for (std::size_t p = 0; p < n; ++p) {
        SavedTab& tab = data.tabs[order[p]];
        if (topicOfPosition[p] < topics.size())
            tab.topicId = topics[topicOfPosition[p]].id;
        else
            tab.topicId.reset();
    }
    data.topics = std::move(topics);
    // Records whether the model was allowed, not whether it supplied any name.
    data.topicsByAI = modelAllowed;
}

} // namespace kobalind
