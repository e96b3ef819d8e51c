#pragma once
// Groups every saved tab of a library into named, coloured topics by the similarity of their
// vectors, plus one unsorted topic ("Ohne klares Thema", "grau") for the tabs that fit no group.
//
// Up to 400 tabs are merged agglomeratively (average linkage), larger libraries go through
// k-means; the target number of groups grows with the square root of the number of tabs. Each
// group is named by the language model when it may be used, else (and whenever the model gives no
// usable name in time) by keyword rules. Every run rebuilds all topics with fresh ids.
//
// The result depends only on the library's content, never on the order in which its tabs are
// stored nor on how many threads did the work: positions are ordered by address, title and id
// first, and every tie goes to the earlier position.
//
// Nothing here fails or throws (apart from std::bad_alloc).

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/AI/LanguageModel.h>
#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

// What the language model is asked to produce when naming a topic.
struct TopicName {
    std::string name;

    static constexpr std::string_view typeName = "TopicName";
    static constexpr std::string_view nameDescription =
        "Ein kurzer deutscher Themenname aus zwei bis vier W\xC3\xB6rtern, ohne Anf\xC3\xBChrungszeichen.";

    static GenerationSchema schema();
    // Reads the model's value by property name. Throws LanguageModelError(conversionFailed) when it
    // is not an object with a string `name`.
    static TopicName fromGenerated(const nlohmann::json& value);
    nlohmann::json generated() const;

    friend bool operator==(const TopicName&, const TopicName&) = default;
};

class TopicClusterer {
public:
    // A table of vectors in one flat array (one row per position, padded with zeros to the longest
    // row), so that the hot loops run over contiguous memory. Each row keeps its own length: rows of
    // different lengths, which only a damaged library file can produce, never count as similar.
    class Vectors {
    public:
        Vectors() = default;
        explicit Vectors(const std::vector<std::vector<float>>& rows);
        Vectors(std::size_t rows, std::size_t stride); // all rows of length `stride`, zero

        std::size_t size() const { return lengths_.size(); }
        std::size_t stride() const { return stride_; }
        std::span<const float> row(std::size_t i) const { return {values_.data() + i * stride_, lengths_[i]}; }
        std::span<float> row(std::size_t i) { return {values_.data() + i * stride_, lengths_[i]}; }
        // The padded row: `stride()` entries.
        const float* data(std::size_t i) const { return values_.data() + i * stride_; }
        std::size_t length(std::size_t i) const { return lengths_[i]; }
        // Sets row i to `v`, cut to `stride()` entries and zero-padded behind its own length.
        void assign(std::size_t i, std::span<const float> v);

    private:
        std::size_t stride_ = 0;
        std::vector<float> values_;
        std::vector<std::size_t> lengths_;
    };

    struct Agglomeration {
        std::vector<std::vector<std::size_t>> groups; // each in merge order, first member smallest
        std::vector<std::size_t> outliers;            // in position order
        friend bool operator==(const Agglomeration&, const Agglomeration&) = default;
    };

    // The thresholds start at their standard values. The embedder must outlive the clusterer.
    explicit TopicClusterer(const Embedder& embedder) : embedder_(&embedder) {}

    const Embedder& embedder() const { return *embedder_; }

    float minSimilarity = 0.12f;    // a member less similar than this to its group's centroid leaves it
    float outlierSimilarity = 0.1f; // a tab less similar than this to every other tab takes no part in merging
    float mergeFloor = 0.02f;       // merging stops when the best remaining pair is below this

    // Rebuilds every topic of `data` in place: refreshes the vector cache, writes `topics` (fresh
    // ids), every tab's `topicId` and `topicsByAI`. With no tab it only empties `topics`. The model
    // names the groups only when `useAI` is true and AIStatus::isAvailable() holds (decided once per
    // run); it is asked once per group, one group after another, each call waiting at the model gate
    // and then limited to 30 s. Blocks until done and returns true.
    // `stop` is checked between the phases (vectors, every few thousand tabs; grouping, every
    // k-means round; naming): requested before the groups are final, the run ends early and returns
    // false, leaving topics, topic ids and `topicsByAI` as they were (the vector cache keeps what was
    // computed, which is consistent); requested later, the model is asked no more, a call waiting
    // at the gate leaves it, a running call is cut short, those groups take keyword names and the
    // run completes. Either way `data` is left consistent.
    // `vectorsDone`, when given, is called with `data` once its vectors are complete and before the
    // groups are found (a sleep run stores them then).
    bool cluster(LibraryData& data, bool useAI, std::stop_token stop = {},
                 const std::function<void(const LibraryData&)>& vectorsDone = {}) const;

    // round(sqrt(n / 2)) (halves away from zero), kept within 2...12.
    static int k(std::size_t n);

    // Average-linkage merging of the normalised vectors down to `k` groups, after taking out every
    // position whose best similarity to any other is below `outlierSimilarity`; stops early when
    // the best pair is below `mergeFloor`. Groups come in the order of their first (smallest) member.
    Agglomeration agglomerative(const Vectors& vectors, int k) const;

    // k-means over the normalised vectors (farthest-first seeds, at most 25 rounds). Groups come in
    // centroid order, members in position order; empty groups are left out. A vector without
    // direction (all zero, or empty) is never a seed, since it resembles nothing, not even itself;
    // when only such vectors are left, there are fewer seeds than k. Seeding, assignment and the
    // centroid sums run on several threads; each position's similarities depend only on the
    // centroids, ties go to the earlier position, and each centroid adds its members in position
    // order, so the result equals a one-thread run to the last bit.
    std::vector<std::vector<std::size_t>> kMeans(const Vectors& vectors, int k) const;

    // The normalised element-wise sum of `rows` (over the first row's length; shorter rows add what
    // they have); empty for no rows.
    static std::vector<float> centroid(const std::vector<std::span<const float>>& rows);

    // The keyword name of a group: its two strongest keywords joined by " & ", else its strongest
    // keyword and most frequent site joined by " · ", else its one or two most frequent sites. Empty
    // only when no keyword scores 2 and every tab has an empty domain. Large groups are counted in
    // parts on several threads, with the result of one pass.
    static std::string fallbackName(const std::vector<SavedTab>& tabs);

    // The model's name as stored: `raw` trimmed at both ends of space, '"', '«', '»', line feed and
    // '.'; none when that leaves nothing or more than 40 characters.
    static std::optional<std::string> usableName(std::string_view raw);

    // Keeps the names of one run apart: a name equal (ignoring case) to an earlier one gets " " and
    // place + 1 appended. `taken` holds the lower-cased names given so far and is updated.
    static std::string distinctName(std::string name, std::size_t place, std::set<std::string>& taken);

private:
    // The model's name for a group, or none when the model gave no usable name in time.
    static std::optional<std::string> nameWithModel(std::span<const SavedTab* const> tabs, std::stop_token stop);
    // agglomerative and kMeans on vectors that are normalised already; k-means takes its rows where
    // they lie, each of its own length, and gives no groups when `stop` is requested between rounds.
    Agglomeration mergeNormalized(const Vectors& unit, int k) const;
    std::vector<std::vector<std::size_t>> kMeansNormalized(std::span<const std::span<const float>> unit, int k,
                                                           std::stop_token stop = {}) const;

    // The stages of cluster(), in order, over one run's working state.
    struct Run;
    void findVectors(Run& run) const;
    void groupPositions(Run& run, std::stop_token stop) const;
    Agglomeration mergeUntilFewSingles(const Vectors& padded) const;
    void keepResembling(Run& run) const;
    static void settleMembers(Run& run, const std::vector<char>& resembles, const std::vector<std::size_t>& firstResult);
    static void nameGroups(Run& run, bool modelAllowed, std::stop_token stop);
    static void storeTopics(Run& run, LibraryData& library, bool modelAllowed);

    const Embedder* embedder_;
};

} // namespace kobalind
