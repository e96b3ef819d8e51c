#pragma once
// Turns a text into a fixed-length vector of floats so that texts can be compared by cosine,
// and keeps the vector cache of a library current.
//
// A vector is a semantic half (from a SemanticEmbedding model, empty when there is none) followed
// by a hashed bag of 256 word stems. Both halves are normalised and weighted (0.7746 and 0.6325,
// squares ≈ 0.6 and 0.4) so the whole vector has length 1 when both are non-zero; without a
// semantic answer the bag of words takes the whole weight. `kind` names this layout, e.g.
// "none-0+bow256"; vectors of different kinds are never compared.
//
// None of the operations fails: a missing model, a failed model call or a text without usable
// words give zero halves, never an error.

#include <KobalindCore/AI/SemanticEmbedding.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

struct LibraryData;

class Embedder final {
public:
    using Semantic = SemanticKind;

    static constexpr int hashDim = 256;

    // Chooses the system's semantic model once for the life of the object. With allowSemantic
    // false, or when the environment holds KOBALIND_NO_SEMANTIC (any value, even empty), the
    // semantic half is off.
    explicit Embedder(bool allowSemantic);
    // The same with a given model in place of the system's (null means none); the same rules for
    // allowSemantic and KOBALIND_NO_SEMANTIC apply.
    Embedder(bool allowSemantic, std::unique_ptr<SemanticEmbedding> model);
    ~Embedder();

    // One embedder is shared by reference by all its users.
    Embedder(const Embedder&) = delete;
    Embedder& operator=(const Embedder&) = delete;

    Semantic semantic() const { return semantic_; }
    int semanticDim() const { return semanticDim_; }
    // rawValue(semantic) + "-" + semanticDim + "+bow" + hashDim.
    const std::string& kind() const { return kind_; }
    // semanticDim + 256: the length of every vector this embedder makes.
    int dimension() const { return semanticDim_ + hashDim; }

    // The vector of the first 1200 characters of text: always exactly `dimension()` entries.
    // Thread-safe: model calls are serialised by the embedder's lock, the rest runs unlocked.
    std::vector<float> vector(std::string_view text) const;

    // Brings data.embeddings and data.embedderKind up to date: a cache of another kind is
    // dropped, entries of tabs that no longer exist are removed, and every tab without a usable
    // entry gets the vector of its searchable text. An entry of the wrong length or with a
    // non-finite component counts as missing. Existing usable entries are never recomputed.
    // Tabs are embedded in parallel; the result equals a one-by-one pass in library order.
    // Returns true when every tab has its vector. `stop` is checked every few thousand tabs; once
    // it is requested no further vectors are made, those made so far are stored and false comes
    // back (the cache is then consistent, only incomplete).
    bool ensureEmbeddings(LibraryData& data, std::stop_token stop = {}) const;
    // The tabs ensureEmbeddings would embed, by position in library order (a repeated id at its first
    // tab only): every tab when the cache is of another kind. Reads `data` only.
    std::vector<std::size_t> tabsWithoutVector(const LibraryData& data) const;

    // Whether a cached vector can stand for a tab under this embedder: exactly `dimension()`
    // entries, all finite.
    bool isUsable(std::span<const float> cached) const;

    // Cosine similarity in [-1, 1]; 0 when a is empty, the lengths differ, either vector is all
    // zero or the arithmetic leaves the finite range.
    static float cosine(std::span<const float> a, std::span<const float> b);
    // Divides every entry by the vector's length; an all-zero or empty vector comes back as is.
    static std::vector<float> normalized(std::vector<float> v);
    // FNV-1a, 64 bit, over the UTF-8 bytes of text. Stable across runs and machines: cached
    // vectors depend on it.
    static std::uint64_t fnv(std::string_view text);
    // 256 damped buckets: each stem of words(text) adds ±1 to bucket fnv(stem) & 0xFF, the sign
    // taken from bit 32 of the hash (set = −1); a bucket x ≠ 0 then becomes sign(x)·(ln|x| + 1).
    static std::vector<float> hashedBagOfWords(std::string_view text);

private:
    // The raw semantic half, under the lock; none when the model gives no usable answer.
    std::optional<std::vector<float>> semanticVector(std::string_view text) const;

    Semantic semantic_ = Semantic::none;
    int semanticDim_ = 0;
    std::string kind_;
    std::unique_ptr<SemanticEmbedding> model_;
    mutable std::mutex lock_;
    const float semWeight_ = 0.7746f;
    const float bowWeight_ = 0.6325f;
};

} // namespace kobalind
