/*
 * Checks Embedder, which turns text into a vector made of a semantic part from an optional model
 * followed by a 256-entry hashed bag of words, and which fills a library's cache of vectors per
 * tab. The tests cover the word hash with its buckets and signs, the vector maths used by cosine
 * and by search, and how the model is chosen or switched off by KOBALIND_NO_SEMANTIC. They also
 * cover how the two halves are weighted, the 1200-character cut, and how ensureEmbeddings keeps,
 * replaces, drops and recomputes cached vectors, including after a stop. FakeSemanticEmbedding
 * gives scripted model answers and records the texts it receives.
 */
#include <KobalindCore/Text/Embedder.h>
#include "FakeSemanticEmbedding.h"
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/Unicode.h>
#include <KobalindCore/Values/VectorMath.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stop_token>
#include <cstdlib>
#include <limits>
#include <optional>

using namespace kobalind;
using kobalind::test::FakeSemanticEmbedding;

namespace {

// Sets or clears KOBALIND_NO_SEMANTIC for one test and restores what was there.
class SemanticSwitch {
public:
    // The old value is copied before the change so the destructor can restore it; an absent
    // variable is removed again rather than left empty.
    explicit SemanticSwitch(const char* value) {
        if (const char* old = std::getenv("KOBALIND_NO_SEMANTIC")) previous_ = old;
        if (value) {
            setenv("KOBALIND_NO_SEMANTIC", value, 1);
        } else {
            unsetenv("KOBALIND_NO_SEMANTIC");
        }
    }
    ~SemanticSwitch() {
        if (previous_) {
            setenv("KOBALIND_NO_SEMANTIC", previous_->c_str(), 1);
        } else {
            unsetenv("KOBALIND_NO_SEMANTIC");
        }
    }

private:
    std::optional<std::string> previous_;
};

float length(const std::vector<float>& v) {
    // Summed in double, so squares of large floats do not overflow before the square root.
    double sum = 0;
    for (float x : v) sum += double(x) * x;
    return static_cast<float>(std::sqrt(sum));
}

std::vector<float> slice(const std::vector<float>& v, std::size_t from, std::size_t count) {
    // Copies count entries starting at from; from + count must not exceed the size of v.
    return {v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

Uuid uuid(int n) {
    // Only byte 0 and the last two bytes are set; bytes 14 and 15 take the high and low byte of n,
    // so n from 0 to 65535 gives distinct ids, e.g. n = 300 gives 0x01 and 0x2C.
    Uuid u;
    u.bytes[0] = 0xAB;
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

SavedTab tab(int n, std::string title, std::string text = {}) {
    // The address includes n, so tabs made with different n never share a URL; uuid(9999) is
    // passed as one further id shared by all of them.
    return SavedTab::make(uuid(n), "https://example.org/" + std::to_string(n), std::move(title), std::nullopt, Date{},
                          uuid(9999), 1, n, std::move(text));
}

} // namespace

// Published FNV-1a 64 test vectors, plus stems whose buckets and signs the library file's cached
// vectors depend on: a change here silently invalidates every stored vector.
TEST(EmbedderHash, FnvMatchesReferenceValuesAndBuckets) {
    struct Case {
        const char* text;
        std::uint64_t hash;
        int bucket;
        bool negative;
    };
    const Case cases[] = {
        {"", 0xcbf29ce484222325ULL, 37, false},
        {"a", 0xaf63dc4c8601ec8cULL, 140, false},
        {"foobar", 0x85944171f73967e8ULL, 232, true},
        {"flugha", 0x86855873bffacba8ULL, 168, true},
        {"lisbon", 0x62658d30ef04e312ULL, 18, false},
        {"flight", 0x4d15cccd2bc1bf83ULL, 131, true},
        {"\xC3\xBC", 0x0ac20a07b71807eaULL, 234, true}, // "ü": the UTF-8 bytes are hashed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The bucket is the hash's low byte and the sign is bit 32: for "lisbon" the low byte 0x12
        // gives 18 and 0x62658d30 has bit 0 clear, so positive; "flight" ends in 0x83, that is
        // 131, and 0x4d15cccd has bit 0 set, so negative.
        const std::uint64_t h = Embedder::fnv(c.text);
        EXPECT_EQ(h, c.hash);
        EXPECT_EQ(static_cast<int>(h & 0xFF), c.bucket);
        EXPECT_EQ(((h >> 32) & 1) == 1, c.negative);
    }
}

TEST(EmbedderHash, BagOfWordsPlacesSignedDampedCounts) {
    // "to" is a stop word; flight → −1 in bucket 131, lisbon → +1 in bucket 18.
    auto bow = Embedder::hashedBagOfWords("Flights to Lisbon");
    ASSERT_EQ(bow.size(), 256u);
    EXPECT_EQ(bow[131], -1.0f);
    EXPECT_EQ(bow[18], 1.0f);
    // Only the two content words may leave a trace; any further nonzero entry would mean a stop
    // word was counted.
    int nonZero = 0;
    for (float x : bow) nonZero += x != 0.0f;
    EXPECT_EQ(nonZero, 2);

    // Flughafen and Flughafens share the stem "flugha": two hits in one bucket are damped to
    // ln 2 + 1, not 2.
    bow = Embedder::hashedBagOfWords("Flughafen Flughafens");
    // About 1.693 in magnitude rather than 2, and negative because "flugha" has bit 32 set.
    EXPECT_FLOAT_EQ(bow[168], -(std::log(2.0f) + 1.0f));

    // Canonically equal spellings land in the same bucket (words come back composed).
    EXPECT_EQ(Embedder::hashedBagOfWords("M\xC3\xBCller"), Embedder::hashedBagOfWords("Mu\xCC\x88ller"));

    // Only stop words and one-letter words: nothing to count.
    for (float x : Embedder::hashedBagOfWords("the and a x of y")) EXPECT_EQ(x, 0.0f);
    for (float x : Embedder::hashedBagOfWords("")) EXPECT_EQ(x, 0.0f);
}

TEST(EmbedderMath, Normalized) {
    // {3, 4} has length 5, giving {0.6, 0.8}; a zero vector has no direction and comes back as
    // zeros rather than NaN.
    EXPECT_EQ(Embedder::normalized({3.0f, 4.0f}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(Embedder::normalized({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_TRUE(Embedder::normalized({}).empty());
    // Large finite entries must not overflow the length.
    auto big = Embedder::normalized({3e30f, 4e30f});
    EXPECT_FLOAT_EQ(big[0], 0.6f);
    EXPECT_FLOAT_EQ(big[1], 0.8f);
}

TEST(EmbedderMath, CosineEdgeCases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float expected;
    };
    // Each case that cannot give a meaningful angle (empty or mismatched lengths, a zero vector, a
    // non-finite entry, squares that overflow float) yields 0 rather than NaN or infinity.
    const Case cases[] = {
        {"both empty", {}, {}, 0.0f},
        {"first empty", {}, {1.0f}, 0.0f},
        {"lengths differ", {1.0f, 0.0f}, {1.0f}, 0.0f},
        {"zero vector", {0.0f, 0.0f}, {1.0f, 2.0f}, 0.0f},
        {"other zero", {1.0f, 2.0f}, {0.0f, 0.0f}, 0.0f},
        {"same direction", {1.0f, 2.0f, 3.0f}, {2.0f, 4.0f, 6.0f}, 1.0f},
        {"opposite", {1.0f, -1.0f}, {-1.0f, 1.0f}, -1.0f},
        {"orthogonal", {1.0f, 0.0f}, {0.0f, 5.0f}, 0.0f},
        {"NaN entry", {nan, 1.0f}, {1.0f, 1.0f}, 0.0f},
        {"infinite entry", {inf, 1.0f}, {1.0f, 1.0f}, 0.0f},
        {"overflowing squares", {3e30f, 4e30f}, {3e30f, 4e30f}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(Embedder::cosine(c.a, c.b), c.expected);
    }
    // More than one round of lanes plus a tail; a vector with itself stays within [−1, 1].
    std::vector<float> v;
    // 37 entries of varied sign and size; rounding could push the self-cosine just above 1, which
    // the check below forbids.
    for (int i = 0; i < 37; ++i) v.push_back(std::sin(float(i)) * 3.0f);
    const float self = Embedder::cosine(v, v);
    EXPECT_NEAR(self, 1.0f, 1e-6f);
    EXPECT_LE(self, 1.0f);
}

// The search's dot products must give bit for bit the dot of dotAndSquares, which Embedder::cosine
// uses; the sparse one reads only where the first vector is not zero (a zero there may be -0).
TEST(EmbedderMath, DotProductsAgreeBitForBit) {
    // Compares raw bits, so -0 and +0 or two different roundings count as different; EXPECT_EQ on
    // floats would accept -0 == +0.
    auto bits = [](float x) {
        std::uint32_t u;
        std::memcpy(&u, &x, sizeof u);
        return u;
    };
    struct Case {
        const char* name;
        std::vector<float> a, b;
    };
    std::vector<Case> cases = {
        {"all zero", std::vector<float>(16, 0.0f), std::vector<float>(16, 2.0f)},
        {"negative zeros", {-0.0f, 1.0f, -0.0f, 0.0f, -0.0f, 0.0f, 0.0f, 0.0f, -0.0f},
         {5.0f, -3.0f, -1e30f, 2.0f, 7.0f, -7.0f, 1.0f, 1.0f, -4.0f}},
        {"lane cancels to zero", {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, -0.0f},
         {0.5f, -2.0f, 3.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -0.5f, 4.0f, -9.0f}},
        {"products that round", {0.1f, 0.0f, 0.3f, 0.0f, 1e-20f, 0.0f, 3.0f, 0.0f, 1e8f, 0.0f, 0.7f, 0.0f, 0.0f},
         {1e8f, 9.0f, 0.2f, -9.0f, 1e-20f, 9.0f, -1.0f / 3.0f, 9.0f, 1.0f, 9.0f, -0.7f, 9.0f, 9.0f}},
    };
    // Vectors of the bag of words' length with a few places set, as a short query's is.
    std::vector<float> query(256, 0.0f), tab(256);
    // The comma operator sets four places; the -0 at 255 compares equal to zero, so it is left out
    // of the sparse index list below.
    query[3] = 0.577f, query[11] = -0.577f, query[200] = 0.577f, query[255] = -0.0f;
    // Every place of the tab gets a value of mixed sign, e.g. tab[1] = sin(1.7) / 2.
    for (int i = 0; i < 256; ++i) tab[static_cast<std::size_t>(i)] = std::sin(float(i) * 1.7f) / (1.0f + float(i % 7));
    cases.push_back({"a short query against a tab", query, tab});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.a.size(), c.b.size());
        float dot = 0.0f, squares = 0.0f;
        vecmath::dotAndSquares(c.a, c.b, dot, squares);
        EXPECT_EQ(bits(vecmath::dot(c.a, c.b)), bits(dot));
        // squares sums the squares of the second vector only, which is why it is compared with
        // vecmath::squares(b).
        EXPECT_EQ(bits(vecmath::squares(c.b)), bits(squares));
        std::vector<std::uint32_t> nonzero;
        // Indices where a is nonzero; -0.0f compares equal to 0, so negative zeros are skipped
        // just as plain zeros are.
        for (std::size_t i = 0; i < c.a.size(); ++i)
            if (c.a[i] != 0.0f) nonzero.push_back(static_cast<std::uint32_t>(i));
        EXPECT_EQ(bits(vecmath::sparseDot(nonzero, c.a, c.b)), bits(dot));
    }
}

TEST(EmbedderKind, WithoutModelOnlyTheBagOfWords) {
    SemanticSwitch clear(nullptr);
    // true allows a semantic model, but with none present only the 256-entry word half remains,
    // giving the kind none-0+bow256.
    const Embedder embedder(true); // no system model exists here
    EXPECT_EQ(embedder.semantic(), Embedder::Semantic::none);
    EXPECT_EQ(embedder.semanticDim(), 0);
    EXPECT_EQ(embedder.kind(), "none-0+bow256");
    EXPECT_EQ(embedder.dimension(), 256);

    const std::string text = "Ryanair flights to Lisbon in May, direct flights";
    // With no model the vector is just the normalised bag of words, with no weighting applied.
    EXPECT_EQ(embedder.vector(text), Embedder::normalized(Embedder::hashedBagOfWords(text)));
    const auto empty = embedder.vector("");
    ASSERT_EQ(empty.size(), 256u);
    for (float x : empty) EXPECT_EQ(x, 0.0f);
}

TEST(EmbedderKind, ModelIsUsedUnlessSwitchedOff) {
    struct Case {
        const char* name;
        const char* environment; // value of KOBALIND_NO_SEMANTIC, null = absent
        bool allowSemantic;
        SemanticKind modelKind;
        int modelDimension;
        const char* kind;
    };
    // Any one of these turns the model off: not allowed, the variable present even as "", a
    // dimension of 0, or a model that reports SemanticKind::none. Kind strings read
    // kind-dimension+bow256.
    const Case cases[] = {
        {"sentence model", nullptr, true, SemanticKind::sentence, 4, "sentence-4+bow256"},
        {"contextual model", nullptr, true, SemanticKind::contextual, 4, "contextual-4+bow256"},
        {"not allowed", nullptr, false, SemanticKind::sentence, 4, "none-0+bow256"},
        {"variable present but empty", "", true, SemanticKind::sentence, 4, "none-0+bow256"},
        {"variable set", "1", true, SemanticKind::sentence, 4, "none-0+bow256"},
        {"model without dimension", nullptr, true, SemanticKind::sentence, 0, "none-0+bow256"},
        {"model claiming none", nullptr, true, SemanticKind::none, 4, "none-0+bow256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SemanticSwitch env(c.environment);
        FakeSemanticEmbedding::Script script;
        script.kind = c.modelKind;
        script.dimension = c.modelDimension;
        const Embedder embedder(c.allowSemantic, std::make_unique<FakeSemanticEmbedding>(script));
        EXPECT_EQ(embedder.kind(), c.kind);
        // Whatever kind results, the total length is the semantic dimension plus the 256 word
        // entries, even for empty text.
        EXPECT_EQ(embedder.dimension(), embedder.semanticDim() + 256);
        EXPECT_EQ(embedder.vector("").size(), static_cast<std::size_t>(embedder.dimension()));
    }
}

TEST(EmbedderVector, WeightsBothHalves) {
    SemanticSwitch clear(nullptr);
    // The model answers {2, 0, 0, 0} for any text, a 4-entry semantic part, so vectors have 4 +
    // 256 = 260 entries.
    const Embedder embedder(true, FakeSemanticEmbedding::answering({2.0f, 0.0f, 0.0f, 0.0f}));
    ASSERT_EQ(embedder.dimension(), 260);

    const std::string text = "Hotels in Lisbon for May";
    const auto v = embedder.vector(text);
    ASSERT_EQ(v.size(), 260u);
    // {2, 0, 0, 0} normalises to {1, 0, 0, 0} and is scaled by 0.7746, while the words get 0.6325;
    // since 0.7746² ≈ 0.6 and 0.6325² ≈ 0.4, the whole vector keeps a length of about 1.
    EXPECT_FLOAT_EQ(v[0], 0.7746f); // normalised, then weighted
    EXPECT_EQ(v[1], 0.0f);
    const auto words = slice(v, 4, 256);
    const auto expectedWords = Embedder::normalized(Embedder::hashedBagOfWords(text));
    for (std::size_t i = 0; i < 256; ++i) EXPECT_FLOAT_EQ(words[i], expectedWords[i] * 0.6325f);
    EXPECT_NEAR(length(v), 1.0f, 1e-4f);

    // No usable word, but a semantic answer: only the semantic weight remains.
    EXPECT_NEAR(length(embedder.vector("the a of")), 0.7746f, 1e-6f);
}

TEST(EmbedderVector, UnusableModelAnswersLeaveTheWordsAlone) {
    SemanticSwitch clear(nullptr);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::optional<std::vector<float>> answer;
        bool throws;
    };
    // Each answer is refused: missing, empty, of a length other than 4, all zero, holding a NaN,
    // or thrown.
    const Case cases[] = {
        {"no answer", std::nullopt, false},
        {"empty answer", std::vector<float>{}, false},
        {"wrong length", std::vector<float>{1, 2, 3}, false},
        {"all zero", std::vector<float>{0, 0, 0, 0}, false},
        {"non-finite entry", std::vector<float>{1, nan, 0, 0}, false},
        {"model throws", std::vector<float>{1, 0, 0, 0}, true},
    };
    const std::string text = "Train from Rossio to Sintra";
    const auto words = Embedder::normalized(Embedder::hashedBagOfWords(text));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSemanticEmbedding::Script script;
        script.answer = [answer = c.answer](const std::string&) { return answer; };
        script.throws = c.throws;
        const Embedder embedder(true, std::make_unique<FakeSemanticEmbedding>(script));
        const auto v = embedder.vector(text);
        ASSERT_EQ(v.size(), 260u);
        // A refused answer leaves the semantic part zero and gives the words their full weight
        // instead of 0.6325, so the vector still has unit length.
        EXPECT_EQ(slice(v, 0, 4), (std::vector<float>{0, 0, 0, 0}));
        EXPECT_EQ(slice(v, 4, 256), words); // weight 1
    }
}

TEST(EmbedderVector, OnlyTheFirst1200CharactersCount) {
    SemanticSwitch clear(nullptr);
    auto record = std::make_shared<FakeSemanticEmbedding::Record>();
    // answering with a record logs every text handed to the model, so the cut text can be
    // inspected.
    const Embedder embedder(true, FakeSemanticEmbedding::answering({1, 0, 0, 0}, SemanticKind::sentence, record));

    // 1199 two-byte characters, then a word that straddles the cut: only "k" (too short) is in.
    std::string text;
    // Each middle dot is two bytes, 2398 bytes in all, so a cut counted in bytes would land
    // elsewhere than the check below expects.
    for (int i = 0; i < 1199; ++i) text += "\xC2\xB7"; // middle dot, not a letter
    const std::string longer = text + "kangaroo";
    const auto v = embedder.vector(longer);
    ASSERT_EQ(record->texts.size(), 1u);
    // The model saw exactly 1200 characters: the 1199 dots and the "k" of kangaroo.
    EXPECT_EQ(unicode::graphemeCount(record->texts[0]), 1200u);
    for (float x : slice(v, 4, 256)) EXPECT_EQ(x, 0.0f);
    // After the cut both texts end in the dots and "x", a one-letter word that is not counted, and
    // the model answers the same for any text, so the vectors match.
    EXPECT_EQ(embedder.vector(text + "x kangaroo"), embedder.vector(text + "x wombat"));
}

class EmbedderEnsure : public ::testing::Test {
protected:
    // Declared before embedder_, so the variable is already cleared when the embedder is
    // constructed.
    SemanticSwitch clear_{nullptr};
    // No model exists here, so this embedder's kind is none-0+bow256 and its vectors have 256
    // entries.
    Embedder embedder_{true};

    LibraryData library(int count) {
        LibraryData data;
        for (int i = 0; i < count; ++i) {
            data.tabs.push_back(tab(i, "Page " + std::to_string(i) + " about topic " + std::to_string(i % 7),
                                    "Lisbon hotel flights camera lenses desk monitor number" + std::to_string(i)));
        }
        return data;
    }
    // The reference result: the same embedder applied to one tab's searchable text at a time.
    std::vector<float> expected(const SavedTab& t) const { return embedder_.vector(t.searchableText()); }
};

TEST_F(EmbedderEnsure, FillsEveryTabInParallelLikeOneByOne) {
    LibraryData data = library(700);
    embedder_.ensureEmbeddings(data);
    // ensureEmbeddings records the embedder's kind on the library and stores one vector per tab
    // under the tab id's string.
    EXPECT_EQ(data.embedderKind, "none-0+bow256");
    ASSERT_EQ(data.embeddings.size(), 700u);
    for (const SavedTab& t : data.tabs) {
        auto it = data.embeddings.find(t.id.string());
        ASSERT_NE(it, data.embeddings.end());
        EXPECT_EQ(it->second, expected(t));
    }
}

TEST_F(EmbedderEnsure, OtherKindIsReplacedWhole) {
    LibraryData data = library(3);
    data.embedderKind = "sentence-512+bow256";
    // 768 entries, matching 512 + 256 for the recorded kind; the kind mismatch discards all three,
    // whatever their content.
    const std::vector<float> foreign(768, 0.1f);
    for (const SavedTab& t : data.tabs) data.embeddings[t.id.string()] = foreign;
    embedder_.ensureEmbeddings(data);
    EXPECT_EQ(data.embedderKind, "none-0+bow256");
    ASSERT_EQ(data.embeddings.size(), 3u);
    for (const SavedTab& t : data.tabs) EXPECT_EQ(data.embeddings.at(t.id.string()), expected(t));
}

TEST_F(EmbedderEnsure, SameKindAddsMissingDropsGoneKeepsExisting) {
    LibraryData data = library(3);
    data.embedderKind = embedder_.kind();
    // A valid but stale vector stays: whoever changed the tab's text removes its entry.
    std::vector<float> stale(256, 0.0f);
    // A 256-entry finite vector of unit length, so it is valid even though it is not what the
    // tab's text gives.
    stale[5] = 1.0f;
    data.embeddings[data.tabs[0].id.string()] = stale;
    data.embeddings[uuid(500).string()] = stale;                       // tab no longer exists
    std::string lower = data.tabs[2].id.string();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    data.embeddings[lower] = stale;                                     // not the canonical key

    embedder_.ensureEmbeddings(data);
    // Three remain: the stale one kept and two computed; the gone tab's key and the lower-case key
    // are both removed.
    ASSERT_EQ(data.embeddings.size(), 3u);
    EXPECT_EQ(data.embeddings.at(data.tabs[0].id.string()), stale);
    EXPECT_EQ(data.embeddings.at(data.tabs[1].id.string()), expected(data.tabs[1]));
    EXPECT_EQ(data.embeddings.at(data.tabs[2].id.string()), expected(data.tabs[2]));
    EXPECT_EQ(data.embeddings.count(uuid(500).string()), 0u);
}

TEST_F(EmbedderEnsure, BrokenCachedVectorsCountAsMissing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each fails on length (not 256) or on a non-finite entry, so it is recomputed as if missing.
    const std::vector<std::vector<float>> broken = {
        {},                                    // empty
        std::vector<float>(255, 0.1f),         // too short
        std::vector<float>(1000, 0.1f),        // too long
        [&] { std::vector<float> v(256, 0.0f); v[17] = nan; return v; }(),
        [&] { std::vector<float> v(256, 0.0f); v[255] = -inf; return v; }(),
    };
    LibraryData data = library(static_cast<int>(broken.size()));
    data.embedderKind = embedder_.kind();
    for (std::size_t i = 0; i < broken.size(); ++i) data.embeddings[data.tabs[i].id.string()] = broken[i];
    embedder_.ensureEmbeddings(data);
    for (const SavedTab& t : data.tabs) EXPECT_EQ(data.embeddings.at(t.id.string()), expected(t));
}

// Among thousands of good vectors (checked in blocks side by side), each broken one is found
// wherever it lies, and extreme finite components (the largest float, the smallest subnormal, a
// negative zero) are no reason to embed a tab again.
TEST_F(EmbedderEnsure, BrokenVectorsAreFoundAnywhereInALargeCacheAndExtremeFiniteOnesKept) {
    const int count = 5000;
    // 5000 tabs computed once; then one vector is swapped for extreme finite values and five have
    // one entry made non-finite.
    LibraryData data = library(count);
    embedder_.ensureEmbeddings(data);
    std::vector<float> extreme(256, 0.0f);
    extreme[0] = std::numeric_limits<float>::max();
    extreme[1] = -std::numeric_limits<float>::max();
    extreme[2] = std::numeric_limits<float>::denorm_min();
    extreme[3] = -0.0f;
    const std::size_t keptAt = 2500;
    data.embeddings[data.tabs[keptAt].id.string()] = extreme;
    const std::vector<std::pair<std::size_t, float>> broken = {
        {0, std::numeric_limits<float>::quiet_NaN()}, {1023, -std::numeric_limits<float>::quiet_NaN()},
        {1024, std::numeric_limits<float>::signaling_NaN()}, {3100, std::numeric_limits<float>::infinity()},
        {4999, -std::numeric_limits<float>::infinity()}};
    // Writes into the cached vector in place at at % 256: e.g. 1023 gives 255, 1024 gives 0, 3100
    // gives 28 and 4999 gives 135.
    for (const auto& [at, value] : broken) data.embeddings[data.tabs[at].id.string()][at % 256] = value;

    embedder_.ensureEmbeddings(data);
    // The extreme vector survives the second call unchanged, so the size of a finite value alone
    // does not make a vector count as broken.
    EXPECT_EQ(data.embeddings.at(data.tabs[keptAt].id.string()), extreme);
    for (const auto& [at, value] : broken) EXPECT_EQ(data.embeddings.at(data.tabs[at].id.string()), expected(data.tabs[at])) << at;
    // No entries are added or lost: still one per tab.
    EXPECT_EQ(data.embeddings.size(), static_cast<std::size_t>(count));
}

TEST_F(EmbedderEnsure, RepeatedIdIsEmbeddedFromItsFirstTab) {
    LibraryData data;
    data.tabs.push_back(tab(1, "First Lisbon"));
    // The same id as the first tab; only one vector exists for that id, and it comes from the
    // first tab's text.
    data.tabs.push_back(tab(1, "Second camera"));
    embedder_.ensureEmbeddings(data);
    ASSERT_EQ(data.embeddings.size(), 1u);
    EXPECT_EQ(data.embeddings.begin()->second, expected(data.tabs[0]));
}

TEST(EmbedderConcurrency, ModelCallsNeverOverlap) {
    SemanticSwitch clear(nullptr);
    auto record = std::make_shared<FakeSemanticEmbedding::Record>();
    FakeSemanticEmbedding::Script script;
    script.answer = [](const std::string& text) {
        // Answers differ by text length; their 4 entries give the kind sentence-4.
        return std::optional<std::vector<float>>({float(text.size()), 1.0f, 0.0f, 0.0f});
    };
    const Embedder embedder(true, std::make_unique<FakeSemanticEmbedding>(script, record));
    LibraryData data;
    for (int i = 0; i < 400; ++i) data.tabs.push_back(tab(i, "Tab number " + std::to_string(i)));
    embedder.ensureEmbeddings(data);
    // The record flags any two model calls running at once; here none overlap, and each of the 400
    // texts reaches the model once.
    EXPECT_FALSE(record->overlapped.load());
    EXPECT_EQ(record->texts.size(), 400u);
    EXPECT_EQ(data.embedderKind, "sentence-4+bow256");
    for (const SavedTab& t : data.tabs) EXPECT_EQ(data.embeddings.at(t.id.string()).size(), 260u);
}

TEST(EmbedderEnsureStop, AStopKeepsTheVectorsMadeSoFarAndTheNextCallCompletes) {
    SemanticSwitch clear{nullptr};
    std::stop_source stop;
    FakeSemanticEmbedding::Script script;
    // Captures stop by reference; stop is declared before the embedder, so it outlives every call
    // the embedder makes.
    script.answer = [&](const std::string&) -> std::optional<std::vector<float>> {
        stop.request_stop(); // the caller gives up while the first vectors are made
        return std::vector<float>{1, 0, 0, 0};
    };
    const Embedder embedder(true, std::make_unique<FakeSemanticEmbedding>(script));
    LibraryData data;
    for (int i = 0; i < 6000; ++i) data.tabs.push_back(tab(i, "Page " + std::to_string(i)));

    // false reports that the work stopped before every tab had a vector.
    EXPECT_FALSE(embedder.ensureEmbeddings(data, stop.get_token()));
    EXPECT_EQ(data.embedderKind, embedder.kind());
    EXPECT_GT(data.embeddings.size(), 0u) << "work done before the stop is kept";
    EXPECT_LT(data.embeddings.size(), data.tabs.size()) << "no further tabs after the stop";
    // Each vector made before the stop is complete and usable.
    for (const auto& [id, vector] : data.embeddings) EXPECT_TRUE(embedder.isUsable(vector)) << id;

    // Without a token the call runs to the end and returns true, adding vectors for the tabs the
    // stopped call left out.
    EXPECT_TRUE(embedder.ensureEmbeddings(data));
    ASSERT_EQ(data.embeddings.size(), data.tabs.size());
    // Spot checks at both ends: the first and last tab's vectors equal a fresh vector for their
    // text.
    for (const SavedTab& t : {data.tabs.front(), data.tabs.back()})
        EXPECT_EQ(data.embeddings.at(t.id.string()), embedder.vector(t.searchableText()));
}
