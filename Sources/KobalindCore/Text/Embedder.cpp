#include <KobalindCore/Text/Embedder.h>

#include <KobalindCore/Values/Models.h>
#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>
#include <KobalindCore/Values/VectorMath.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <uuid/uuid.h>

namespace kobalind {

namespace {

constexpr std::size_t embedPrefixCharacters = 1200;
// Tabs embedded between two looks at the caller's stop token.
constexpr std::size_t stopCheckBlock = 2048;

bool semanticSwitchedOff() { return CoreEnvironment::current().semanticEmbeddingOff; }

// Every cached vector is checked on every grouping, so this runs without a branch per component
// (the compiler makes it a few vector instructions): a component is infinite or NaN exactly when all
// its exponent bits are set.
bool allFinite(std::span<const float> v) {
    constexpr std::uint32_t exponent = 0x7F800000u;
    std::uint32_t nonFinite = 0;
    for (float x : v) nonFinite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(x) & exponent) == exponent);
    return nonFinite == 0;
}

bool usable(std::span<const float> cached, std::size_t dimension) {
    return cached.size() == dimension && allFinite(cached);
}

// Which tabs need a vector (positions in order; a repeated id only at its first tab) and which cache
// entries go: those of no tab, and unusable ones (not `dimension` finite components), whose tabs are
// then embedded again.
struct CacheWalk {
    std::vector<std::size_t> missing;
    std::vector<std::string> gone;
};

CacheWalk walkCache(const TabList& tabs, const VectorCache& cache, std::size_t dimension) {
    // Tab positions in id order, equal ids in library order. A UUID's bytes and its upper-case
    // text sort alike, so one walk beside the ordered cache finds the entry of every id, and every
    // entry that belongs to no tab lies between them.
    const std::size_t n = tabs.size();
    // (Gathered in blocks side by side: at 100,000 tabs reading every tab waits on memory.)
    std::vector<std::pair<Uuid, std::size_t>> byId(n);
    constexpr std::size_t gatherBlock = 4096;
    parallel::forEachIndex(
        (n + gatherBlock - 1) / gatherBlock,
        [&](std::size_t b) {
            for (std::size_t i = b * gatherBlock; i < std::min(n, (b + 1) * gatherBlock); ++i) byId[i] = {tabs[i].id, i};
        },
        1);
    std::sort(byId.begin(), byId.end());

    // Entries of removed tabs go; so do unusable ones, which are then filled like missing ones.
    // A repeated id is embedded once, from its first tab. The entries found are checked afterwards
    // side by side: that reads every cached vector.
    CacheWalk walk;
    std::vector<std::size_t>& missing = walk.missing;
    std::vector<std::string>& gone = walk.gone;
    struct Found {
        std::size_t position;
        const std::string* key;
        const std::vector<float>* vector;
    };
    std::vector<Found> found;
    found.reserve(n);
    auto entry = cache.begin();
    const auto last = cache.end();
    char text[37];
    for (std::size_t k = 0; k < n;) {
        const Uuid& id = byId[k].first;
        uuid_unparse_upper(id.bytes.data(), text);
        const std::string_view key(text, 36);
        for (; entry != last && std::string_view(entry->first) < key; ++entry) gone.push_back(entry->first);
        if (entry != last && entry->first == key) {
            found.push_back({byId[k].second, &entry->first, &entry->second});
            ++entry;
        } else {
            missing.push_back(byId[k].second);
        }
        while (k < n && byId[k].first == id) ++k;
    }
    for (; entry != last; ++entry) gone.push_back(entry->first);
    std::vector<char> fit(found.size());
    constexpr std::size_t checkBlock = 1024;
    parallel::forEachIndex(
        (found.size() + checkBlock - 1) / checkBlock,
        [&](std::size_t b) {
            for (std::size_t f = b * checkBlock; f < std::min(found.size(), (b + 1) * checkBlock); ++f)
                fit[f] = usable(*found[f].vector, dimension);
        },
        1);
    for (std::size_t f = 0; f < found.size(); ++f)
        if (!fit[f]) {
            gone.push_back(*found[f].key);
            missing.push_back(found[f].position);
        }
    std::sort(missing.begin(), missing.end());
    return walk;
}

} // namespace

Embedder::Embedder(bool allowSemantic)
    : Embedder(allowSemantic, (allowSemantic && !semanticSwitchedOff()) ? systemSemanticEmbedding() : nullptr) {}

Embedder::Embedder(bool allowSemantic, std::unique_ptr<SemanticEmbedding> model) {
    if (allowSemantic && !semanticSwitchedOff() && model && model->kind() != Semantic::none && model->dimension() > 0) {
        semantic_ = model->kind();
        semanticDim_ = model->dimension();
        model_ = std::move(model);
    }
    kind_ = std::string(rawValue(semantic_)) + "-" + std::to_string(semanticDim_) + "+bow" + std::to_string(hashDim);
}

Embedder::~Embedder() = default;

std::uint64_t Embedder::fnv(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) {
        h ^= byte;
        h *= 0x100000001b3ULL; // wraps modulo 2^64 by the rules of unsigned arithmetic
    }
    return h;
}

std::vector<float> Embedder::hashedBagOfWords(std::string_view text) {
    // Counts stay integers until damping, so the buckets do not depend on summation order.
    std::vector<std::int64_t> counts(hashDim, 0);
    for (const std::string& word : TextTools::words(std::string(text), false)) {
        const std::uint64_t h = fnv(TextTools::stem(word));
        const std::size_t bucket = static_cast<std::size_t>(h & 0xFF);
        counts[bucket] += ((h >> 32) & 1ULL) ? -1 : 1;
    }
    std::vector<float> buckets(hashDim, 0.0f);
    for (int i = 0; i < hashDim; ++i) {
        const std::int64_t x = counts[i];
        if (x == 0) continue;
        const double damped = std::log(static_cast<double>(x < 0 ? -x : x)) + 1.0;
        buckets[i] = static_cast<float>(x < 0 ? -damped : damped);
    }
    return buckets;
}

std::vector<float> Embedder::normalized(std::vector<float> v) {
    // The sum runs in double so that large finite entries cannot overflow it.
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * static_cast<double>(x);
    if (!(sum > 0.0) || !std::isfinite(sum)) return v;
    const double length = std::sqrt(sum);
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / length);
    return v;
}

float Embedder::cosine(std::span<const float> a, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) return 0.0f;
    float dot = 0.0f, squaresOfB = 0.0f;
    vecmath::dotAndSquares(a, b, dot, squaresOfB);
    return vecmath::cosineFrom(dot, vecmath::squares(a), squaresOfB);
}

bool Embedder::isUsable(std::span<const float> cached) const {
    return usable(cached, static_cast<std::size_t>(dimension()));
}

std::optional<std::vector<float>> Embedder::semanticVector(std::string_view text) const {
    if (!model_) return std::nullopt;
    std::lock_guard guard(lock_);
    try {
        return model_->vector(text);
    } catch (...) {
        // A failing model must not take the caller down: the bag of words carries the vector.
        return std::nullopt;
    }
}

std::vector<float> Embedder::vector(std::string_view text) const {
    const std::string prefix = unicode::graphemePrefix(text, embedPrefixCharacters);

    std::vector<float> semantic(static_cast<std::size_t>(semanticDim_), 0.0f);
    if (semanticDim_ > 0) {
        auto raw = semanticVector(prefix);
        if (raw && raw->size() == semantic.size() && allFinite(*raw)) semantic = normalized(std::move(*raw));
    }
    std::vector<float> words = normalized(hashedBagOfWords(prefix));

    const bool hasSemantic = std::any_of(semantic.begin(), semantic.end(), [](float x) { return x != 0.0f; });
    const float semFactor = hasSemantic ? semWeight_ : 0.0f;
    const float bowFactor = hasSemantic ? bowWeight_ : 1.0f;

    std::vector<float> result;
    result.reserve(static_cast<std::size_t>(dimension()));
    for (float x : semantic) result.push_back(x * semFactor);
    for (float x : words) result.push_back(x * bowFactor);
    return result;
}

std::vector<std::size_t> Embedder::tabsWithoutVector(const LibraryData& data) const {
    static const VectorCache none;
    const VectorCache& cache = data.embedderKind == kind_ ? data.embeddings : none;
    return walkCache(data.tabs, cache, static_cast<std::size_t>(dimension())).missing;
}

bool Embedder::ensureEmbeddings(LibraryData& data, std::stop_token stop) const {
    if (data.embedderKind != kind_) {
        data.embeddings.clear();
        data.embedderKind = kind_;
    }

    // Read through the const side, so that neither the tabs nor a cache shared with a snapshot are
    // copied unless an entry has to go.
    const LibraryData& view = data;

    CacheWalk walk = walkCache(view.tabs, view.embeddings, static_cast<std::size_t>(dimension()));
    for (const std::string& key : walk.gone) data.embeddings.erase(key);
    std::vector<std::size_t>& missing = walk.missing;
    if (missing.empty()) return true;

    // Each tab's vector depends only on its own text, so the work splits freely across threads;
    // results are stored afterwards in library order.
    // The stop is checked between blocks of tabs; what was computed by then is kept.
    std::vector<std::vector<float>> vectors(missing.size());
    std::size_t done = 0;
    while (done < missing.size() && !stop.stop_requested()) {
        const std::size_t end = std::min(missing.size(), done + stopCheckBlock);
        parallel::forEachIndex(end - done, [&](std::size_t k) {
            vectors[done + k] = vector(std::as_const(data.tabs)[missing[done + k]].searchableText());
        });
        done = end;
    }
    const bool complete = done == missing.size();
    missing.resize(done);

    // Inserted in key order: the map's nodes then lie in memory in the order a search walks them
    // (as they do after the library file, whose keys are sorted, has been read).
    std::vector<std::pair<std::string, std::size_t>> byKey(missing.size());
    for (std::size_t k = 0; k < byKey.size(); ++k) byKey[k] = {view.tabs[missing[k]].id.string(), k};
    std::sort(byKey.begin(), byKey.end());
    auto hint = view.embeddings.end();
    for (auto& [key, k] : byKey) {
        hint = data.embeddings.emplace_hint(hint, std::move(key), std::move(vectors[k]));
        ++hint;
    }
    return complete;
}

} // namespace kobalind
