#include <KobalindCore/Text/SearchIndex.h>

#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>
#include <KobalindCore/Values/VectorMath.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kobalind {

namespace {

constexpr std::size_t pagePrefixCharacters = 6000;
// Bytes past the end of the page prefix that take part in the content check: the boundary of
// the 6000th character can depend on the characters that follow it.
constexpr std::size_t pageBoundaryMargin = 64;

constexpr float semanticWeight = 0.55f;
constexpr float keywordWeight = 0.45f;
constexpr float hitThreshold = 0.04f;

// Field levels of an exact stem match, best first, and what each is worth.
enum Level : std::uint32_t { titleLevel = 0, metaLevel = 1, addressLevel = 2, pageLevel = 3 };
constexpr float levelWeight[4] = {1.0f, 0.8f, 0.6f, 0.4f};
constexpr float titleCoreWeight = 0.7f;
constexpr float metaCoreWeight = 0.5f;

// A fast 64-bit content hash for the memo's checks of fields and page texts (process-local, never
// stored): three independent 128-bit multiply-fold chains over 48-byte blocks, so it runs near
// memory speed. No constant is a byte sequence that valid UTF-8 can hold, so text cannot zero
// a chain's multiplier.
__extension__ typedef unsigned __int128 Wide;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const Wide r = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t contentHash(std::string_view s) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL, k2 = 0x8ebc6af09c88c6e3ULL,
                            k3 = 0x589965cc75374cc3ULL;
    const char* p = s.data();
    std::size_t n = s.size();
    std::uint64_t h0 = k0 ^ s.size(), h1 = h0, h2 = h0;
    while (n >= 48) {
        h0 = mix(load64(p) ^ k1, load64(p + 8) ^ h0);
        h1 = mix(load64(p + 16) ^ k2, load64(p + 24) ^ h1);
        h2 = mix(load64(p + 32) ^ k3, load64(p + 40) ^ h2);
        p += 48;
        n -= 48;
    }
    std::uint64_t h = h0 ^ h1 ^ h2;
    while (n >= 16) {
        h = mix(load64(p) ^ k1, load64(p + 8) ^ h);
        p += 16;
        n -= 16;
    }
    char tail[16] = {};
    std::memcpy(tail, p, n);
    h = mix(load64(tail) ^ k2, load64(tail + 8) ^ h ^ n);
    return mix(h ^ k0, s.size() ^ k3);
}

std::string lowerText(std::string_view text) { return unicode::nfc(unicode::lowercased(text)); }

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Numbers every stem seen, so that per-tab stem sets are small sorted integer lists and a query
// term is looked up once per query rather than once per tab. Only grows. Tabs are stemmed on
// several threads at once, each interning hundreds of page stems: the dictionary is split into
// shards by the stem's hash, each with its own lock, so they rarely wait for one another. A stem's
// number is its number within its shard, followed by the shard's number.
class StemDictionary {
public:
    static constexpr unsigned shardBits = 6;
    static constexpr std::size_t shardCount = std::size_t{1} << shardBits;

    std::vector<std::uint32_t> intern(const std::vector<std::string>& stems) {
        std::vector<std::uint32_t> out;
        out.reserve(stems.size());
        for (const std::string& stem : stems) {
            const std::size_t hash = StringHash{}(stem);
            const std::size_t at = (hash >> 7) & (shardCount - 1);
            Shard& shard = shards_[at];
            std::lock_guard guard(shard.lock);
            auto it = shard.ids.find(std::string_view(stem));
            if (it == shard.ids.end()) {
                const auto id = static_cast<std::uint32_t>((shard.ids.size() << shardBits) | at);
                it = shard.ids.emplace(stem, id).first;
                shard.bytes += stem.capacity() + entryOverhead;
            }
            out.push_back(it->second);
        }
        return out;
    }

    // About what the dictionary takes in memory.
    std::size_t bytes() const {
        std::size_t total = 0;
        for (const Shard& shard : shards_) {
            std::lock_guard guard(shard.lock);
            total += shard.bytes;
        }
        return total;
    }

private:
    // A hash node with its string, id and bucket, beyond the characters.
    static constexpr std::size_t entryOverhead = 64;
    struct Shard {
        mutable std::mutex lock;
        std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids;
        std::size_t bytes = 0;
    };
    Shard shards_[shardCount];
};

// The stems of a tab's short fields (title, summary, tags, note, project names, address) with the
// best level each reaches, and the lower-cased texts the substring rule looks in.
struct FieldTerms {
    std::uint64_t key = 0;          // fieldsKey of the fields these were made from
    std::string lowered;            // lower-cased title, then lower-cased summary, tags and note
    std::size_t titleBytes = 0;     // where the title ends in `lowered`
    std::vector<std::uint32_t> codes; // (stem id << 2) | best level, ascending, one per stem

    std::string_view titleLower() const { return std::string_view(lowered).substr(0, titleBytes); }
    std::string_view metaLower() const { return std::string_view(lowered).substr(titleBytes); }

    // Best level of a stem in these fields, or -1.
    int levelOf(std::uint32_t stemId) const {
        const std::uint32_t key = stemId << 2;
        auto it = std::lower_bound(codes.begin(), codes.end(), key);
        if (it == codes.end() || (*it >> 2) != stemId) return -1;
        return static_cast<int>(*it & 3u);
    }
};

// The stems of the first 6000 characters of a tab's page text.
struct PageTerms {
    std::size_t textChecked = 0;    // bytes of the page text covered by `key`
    bool textWhole = false;         // textChecked was the whole page text
    std::uint64_t key = 0;
    std::vector<std::uint32_t> stems; // stem ids, ascending

    bool has(std::uint32_t stemId) const { return std::binary_search(stems.begin(), stems.end(), stemId); }

    bool matches(const SavedTab& tab) const {
        // Past the checked bytes only a longer text can follow, never a shorter one.
        if (textWhole ? tab.text.size() != textChecked : tab.text.size() <= textChecked) return false;
        return contentHash(std::string_view(tab.text).substr(0, textChecked)) == key;
    }
};

// What the keyword score needs of one tab. The two halves are checked separately: the short
// fields on every query, the long page text only where it can change the answer. The field half
// sits inline, so a query touches one allocation less per tab.
struct TabTerms {
    Uuid id;
    FieldTerms fields;
    std::shared_ptr<const PageTerms> page;
    // The caller's version of the library and the tab's position in it that these were built from
    // or checked against: there they are taken as they are, without reading the tab's texts again.
    // (The position tells apart two tabs that share an id.)
    std::optional<std::uint64_t> checkedAt;
    std::size_t checkedPosition = 0;

    bool trustedAt(const std::optional<std::uint64_t>& version, std::size_t position) const {
        return version && checkedAt == version && checkedPosition == position;
    }
};

// The cache key of a tab id (its upper-case UUID string), formatted without an allocation.
struct KeyText {
    char text[36];
    explicit KeyText(const Uuid& id) {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::size_t at = 0;
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
            text[at++] = digits[id.bytes[i] >> 4];
            text[at++] = digits[id.bytes[i] & 15];
        }
    }
    std::string_view view() const { return {text, sizeof text}; }
};

// One hash over the short fields, each hashed with its length so that no two field lists run
// together.
std::uint64_t fieldsKey(const SavedTab& tab) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = 0x2d358dccaa6c78a5ULL;
    auto add = [&](std::string_view field) { h = mix(h ^ contentHash(field), k); };
    add(tab.title);
    add(tab.summary);
    add(tab.note);
    add(tab.url);
    h = mix(h ^ (tab.tags.size() + 0x100), k);
    for (const std::string& tag : tab.tags) add(tag);
    h = mix(h ^ (tab.projectTags.size() + 0x200), k);
    for (const std::string& project : tab.projectTags) add(project);
    return h;
}

// The distinct stems of a text, in first-seen order.
void collectStems(std::string_view text, std::vector<std::string>& out,
                  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>>& seen) {
    // A page repeats most of its words: each distinct word is stemmed once.
    const std::vector<std::string> words = TextTools::words(text, false);
    std::unordered_set<std::string_view, StringHash> stemmed;
    stemmed.reserve(words.size());
    for (const std::string& word : words) {
        if (!stemmed.insert(std::string_view(word)).second) continue;
        std::string s = TextTools::stem(word);
        if (seen.find(std::string_view(s)) != seen.end()) continue;
        seen.emplace(s, out.size());
        out.push_back(std::move(s));
    }
}

FieldTerms makeFieldTerms(const SavedTab& tab, StemDictionary& dictionary) {
    FieldTerms result;
    FieldTerms* terms = &result;
    terms->key = fieldsKey(tab);
    const std::string tagText = TextTools::joined(tab.tags, " ");
    terms->lowered = lowerText(tab.title);
    terms->titleBytes = terms->lowered.size();
    terms->lowered += lowerText(tab.summary + " " + tagText + " " + tab.note);

    // Levels are collected best first, so the first sighting of a stem is its best level.
    std::vector<std::string> stems;
    std::vector<std::uint32_t> levels;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> seen;
    auto collect = [&](const std::string& source, Level level) {
        collectStems(source, stems, seen);
        levels.resize(stems.size(), level);
    };
    collect(tab.title, titleLevel);
    collect(tab.summary + " " + tagText + " " + tab.note + " " + TextTools::joined(tab.projectTags, " "), metaLevel);
    collect(tab.url, addressLevel);

    const std::vector<std::uint32_t> ids = dictionary.intern(stems);
    terms->codes.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) terms->codes.push_back((ids[i] << 2) | levels[i]);
    std::sort(terms->codes.begin(), terms->codes.end());
    return result;
}

// Where the first `count` characters of valid UTF-8 text end. A character holds at least one code
// point, so a text of no more code points than that ends first; only longer texts need ICU's
// segmentation, which costs more than the rest of stemming a page.
std::size_t prefixBytes(std::string_view valid, std::size_t count) {
    if (valid.size() <= count) return valid.size();
    std::size_t codePoints = 0;
    for (const char c : valid) codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (codePoints <= count) return valid.size();
    return unicode::graphemeOffset(valid, count);
}

std::shared_ptr<const PageTerms> makePageTerms(const SavedTab& tab, StemDictionary& dictionary) {
    auto terms = std::make_shared<PageTerms>();
    const std::string_view text = tab.text;
    const bool valid = unicode::isValidUtf8(text);
    const std::size_t prefix = valid ? prefixBytes(text, pagePrefixCharacters) : text.size();
    terms->textChecked = std::min(text.size(), prefix + pageBoundaryMargin);
    terms->textWhole = terms->textChecked == text.size();
    terms->key = contentHash(text.substr(0, terms->textChecked));

    std::vector<std::string> stems;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> seen;
    if (valid) {
        collectStems(text.substr(0, prefix), stems, seen);
    } else {
        collectStems(unicode::graphemePrefix(text, pagePrefixCharacters), stems, seen);
    }
    terms->stems = dictionary.intern(stems);
    std::sort(terms->stems.begin(), terms->stems.end());
    return terms;
}

// About what one memo entry takes in memory (its page stems may be shared with an older entry).
std::size_t bytesOf(const TabTerms& terms) {
    std::size_t bytes = sizeof(TabTerms) + 64 + terms.fields.lowered.capacity() + terms.fields.codes.capacity() * 4;
    if (terms.page) bytes += sizeof(PageTerms) + 32 + terms.page->stems.capacity() * 4;
    return bytes;
}

std::shared_ptr<const TabTerms> makeTabTerms(const SavedTab& tab, FieldTerms fields, std::shared_ptr<const PageTerms> page,
                                             std::optional<std::uint64_t> version, std::size_t position) {
    auto terms = std::make_shared<TabTerms>();
    terms->id = tab.id;
    terms->fields = std::move(fields);
    terms->page = std::move(page);
    terms->checkedAt = version;
    terms->checkedPosition = position;
    return terms;
}

// One query term, prepared once per query.
struct PreparedTerm {
    std::uint32_t stemId = 0;         // the term's number in the stem dictionary
    std::optional<std::string> core;  // the substring to look for, when the term qualifies
    std::string plain;                // the term when it is made of a-z and 0-9 only, otherwise empty
};

// Finds a term of a-z and 0-9 in a text regardless of the case of its letters (Horspool's search).
// As a word's stem, only where it can begin a word whose stem it is: not right after a letter or
// digit of a-z, A-Z, 0-9 (the word would begin earlier), and, for a term shorter than a whole stem,
// not right before one (the word, and so its stem, would be longer). Any byte outside ASCII counts
// as a possible word boundary on either side, so the search may find too much, never too little.
// As a piece of a word, anywhere.
class FoldedSearch {
public:
    enum class Where { stem, anywhere };

    FoldedSearch(std::string term, Where where) : term_(std::move(term)), where_(where) {
        const std::size_t m = term_.size();
        std::array<std::size_t, 256> folded;
        folded.fill(m);
        for (std::size_t i = 0; i + 1 < m; ++i) folded[static_cast<unsigned char>(term_[i])] = m - 1 - i;
        for (std::size_t c = 0; c < 256; ++c) skip_[c] = folded[static_cast<unsigned char>(lower(static_cast<char>(c)))];
    }

    bool foundIn(std::string_view text) const {
        const std::size_t m = term_.size();
        if (m == 0 || text.size() < m) return m == 0;
        for (std::size_t at = 0; at + m <= text.size();) {
            const char last = text[at + m - 1];
            if (lower(last) == term_[m - 1]) {
                std::size_t i = 0;
                while (i + 1 < m && lower(text[at + i]) == term_[i]) ++i;
                if (i + 1 >= m && (where_ == Where::anywhere || boundedAt(text, at))) return true;
            }
            at += skip_[static_cast<unsigned char>(last)];
        }
        return false;
    }

private:
    static constexpr std::size_t stemCharacters = 6;
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
    static bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z'); }
    bool boundedAt(std::string_view text, std::size_t at) const {
        const std::size_t m = term_.size();
        const bool startsWord = at == 0 || !isAsciiAlnum(text[at - 1]);
        const bool endsStem = m >= stemCharacters || at + m == text.size() || !isAsciiAlnum(text[at + m]);
        return startsWord && endsStem;
    }
    std::string term_;
    Where where_;
    std::array<std::size_t, 256> skip_;
};

// Only two characters turn into a letter of a-z by lower-casing or composition (capital I with dot
// above, Kelvin sign): a text holding either can hold a term that its bytes do not show.
bool mayHideAsciiLetters(std::string_view text) {
    return text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

// Whether a page text certainly holds none of some query terms among the stems of its first 6000
// characters, told without stemming it. A stem is a piece of the lower-cased, composed text, so
// the letters and digits of a term of a-z and 0-9 stand side by side in the text itself, in one
// case or the other. A text that may hide such letters is never ruled out, nor one checked for a
// term with other characters.
class PageFilter {
public:
    explicit PageFilter(const std::vector<PreparedTerm>& terms) {
        for (const PreparedTerm& term : terms) {
            if (term.plain.empty()) {
                searches_.emplace_back(std::nullopt);
            } else {
                searches_.emplace_back(FoldedSearch(term.plain, FoldedSearch::Where::stem));
            }
        }
    }

    // `missing` holds indexes into the terms.
    bool holdsNone(std::string_view text, const std::vector<std::size_t>& missing) const {
        for (std::size_t i : missing) {
            if (!searches_[i]) return false;
        }
        if (mayHideAsciiLetters(text)) return false;
        for (std::size_t i : missing) {
            if (searches_[i]->foundIn(text)) return false;
        }
        return true;
    }

private:
    std::vector<std::optional<FoldedSearch>> searches_;
};

// What words of a-z and 0-9 a page text can begin with, in 2048 bits, read in one pass without
// stemming: exactly the terms PageFilter would find in it go in, namely for every run of ASCII
// letters and digits its first 6 bytes, or the whole run when shorter, case folded. A term whose
// bits are not all set is certainly not among the page's stems; a sketch of a text that may hide
// such letters rules out nothing.
//
// The pass looks at 64 bytes at a time: which are letters or digits, where runs of them begin, and
// whether a byte may start one of the two hiding characters, each as one bit per byte. A run's
// first bytes are then read at once, so no branch depends on the length of a word.
class PageSketch {
public:
    static PageSketch of(std::string_view text) {
        PageSketch sketch;
        const std::size_t n = text.size();
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        if (n == 0) return sketch;
        std::uint64_t hiding = 0, nextHiding = 0;
        std::uint64_t alnum = classify(bytes, n, 0, hiding);
        std::uint64_t before = 0; // whether the byte before the block is a letter or digit
        for (std::size_t base = 0; base < n; base += 64) {
            // The next block too: a run near the end of this one may go on there.
            const std::uint64_t next = base + 64 < n ? classify(bytes, n, base + 64, nextHiding) : 0;
            while (hiding) {
                const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(hiding));
                hiding &= hiding - 1;
                if (mayHideAsciiLetters(text.substr(at, 3))) {
                    sketch.opaque_ = true;
                    return sketch;
                }
            }
            std::uint64_t starts = alnum & ~((alnum << 1) | before);
            while (starts) {
                const unsigned s = static_cast<unsigned>(__builtin_ctzll(starts));
                starts &= starts - 1;
                const std::size_t at = base + s;
                // Letters or digits from the start on, six at the most.
                const std::uint64_t ahead = ((alnum >> s) | (s > 64 - stemBytes ? next << (64 - s) : 0)) & 0x3F;
                const std::size_t length = ahead == 0x3F ? stemBytes : static_cast<std::size_t>(__builtin_ctzll(~ahead));
                std::uint64_t head = 0; // the bytes from `at`, the first lowest
                if (at + 8 <= n) {
                    std::memcpy(&head, bytes + at, 8);
                } else {
                    for (std::size_t k = 0; at + k < n; ++k) head |= std::uint64_t{bytes[at + k]} << (8 * k);
                }
                // Setting 0x20 lower-cases an ASCII letter and leaves a digit as it is.
                const std::uint64_t key = (head | 0x2020202020202020ULL) & ((std::uint64_t{1} << (8 * length)) - 1);
                sketch.add(key, length);
            }
            before = alnum >> 63;
            alnum = next;
            hiding = nextHiding;
            nextHiding = 0;
        }
        return sketch;
    }

    // False when `term` (of a-z and 0-9) is certainly not found in the text.
    bool mayHold(std::string_view term) const {
        if (opaque_ || term.empty() || term.size() > stemBytes) return true;
        std::uint64_t key = 0;
        for (std::size_t i = 0; i < term.size(); ++i) key |= std::uint64_t{static_cast<unsigned char>(term[i])} << (8 * i);
        const auto [a, b] = slots(key, term.size());
        return ((bits_[a >> 6] >> (a & 63)) & 1) && ((bits_[b >> 6] >> (b & 63)) & 1);
    }

private:
    static constexpr std::size_t stemBytes = 6;
    static constexpr std::size_t words = 32;

    // One bit per byte of the 64 from `base` (fewer at the end of the text): a letter or digit of
    // ASCII; in `hiding`, a first byte of capital I with dot above (C4 B0) or of the Kelvin sign
    // (E2 84 AA).
    static std::uint64_t classify(const unsigned char* bytes, std::size_t n, std::size_t base, std::uint64_t& hiding) {
        unsigned char tail[64] = {};
        const unsigned char* block = bytes + base;
        if (n - base < 64) {
            std::memcpy(tail, block, n - base);
            block = tail;
        }
        std::uint64_t alnum = 0;
        hiding = 0;
#if defined(__SSE2__)
        for (int part = 0; part < 4; ++part) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * part));
            // Bytes of 0x80 and above compare as negative, so they are neither.
            const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
            const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
            const __m128i letter =
                _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
            const __m128i lead = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC4))),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
            alnum |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)))} << (16 * part);
            hiding |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(lead))} << (16 * part);
        }
#else
        for (int i = 0; i < 64; ++i) {
            const unsigned char c = block[i];
            const unsigned char lower = c | 0x20;
            alnum |= std::uint64_t{(c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z')} << i;
            hiding |= std::uint64_t{c == 0xC4 || c == 0xE2} << i;
        }
#endif
        return alnum;
    }

    static std::pair<unsigned, unsigned> slots(std::uint64_t key, std::size_t length) {
        const std::uint64_t h = mix(key ^ (std::uint64_t{length} << 56), 0x9E3779B97F4A7C15ULL);
        return {static_cast<unsigned>(h & (words * 64 - 1)), static_cast<unsigned>((h >> 32) & (words * 64 - 1))};
    }
    void add(std::uint64_t key, std::size_t length) {
        const auto [a, b] = slots(key, length);
        bits_[a >> 6] |= std::uint64_t{1} << (a & 63);
        bits_[b >> 6] |= std::uint64_t{1} << (b & 63);
    }

    std::uint64_t bits_[words] = {};
    bool opaque_ = false;
};

// The sketches of every page text of one library value, by library position.
struct PageSketches {
    std::uint64_t version = 0; // the caller's version of the library they were made from
    std::vector<PageSketch> pages;

    // Whether these describe the `count` tabs of that version of the library.
    static bool fit(const PageSketches* sketches, std::optional<std::uint64_t> version, std::size_t count) {
        return sketches && version && sketches->version == *version && sketches->pages.size() == count;
    }
};

std::optional<std::string> substringCore(const std::string& term) {
    const std::size_t length = unicode::graphemeCount(term);
    if (length < 5) return std::nullopt;
    static constexpr std::string_view suffixes[] = {"en", "er", "es", "e", "n", "s"};
    for (std::string_view suffix : suffixes) {
        if (!std::string_view(term).ends_with(suffix)) continue;
        std::string core = term.substr(0, term.size() - suffix.size());
        const std::size_t coreLength = unicode::graphemeCount(core);
        // The suffix must be whole characters of the term (not the base of a combined character).
        if (coreLength + suffix.size() != length) continue;
        if (coreLength < 4) return std::nullopt;
        return core;
    }
    return term;
}

// Terms get numbers before any tab is looked at, so tabs whose stems are built during this query
// number them the same way.
std::vector<PreparedTerm> prepareTerms(const std::set<std::string>& terms, StemDictionary& dictionary) {
    const std::vector<std::string> list(terms.begin(), terms.end());
    const std::vector<std::uint32_t> ids = dictionary.intern(list);
    std::vector<PreparedTerm> out;
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        const bool plain = std::all_of(list[i].begin(), list[i].end(),
                                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
        out.push_back({ids[i], substringCore(list[i]), plain ? list[i] : std::string()});
    }
    return out;
}

// Whether a tab's short fields certainly give no query term a score of their own: the term is none
// of their stems, and its core lies inside none of title, summary, tags and note. Told from the
// bytes, as for page texts, so a tab the memo does not know yet costs a scan instead of its stems.
// Only terms of a-z and 0-9 can be told apart this way; with any other term nothing is ruled out.
class FieldFilter {
public:
    explicit FieldFilter(const std::vector<PreparedTerm>& terms) {
        for (const PreparedTerm& term : terms) {
            if (term.plain.empty()) {
                usable_ = false;
                return;
            }
            stems_.emplace_back(term.plain, FoldedSearch::Where::stem);
            // A core is a front part of its term, so also of a-z and 0-9.
            if (term.core) cores_.emplace_back(*term.core, FoldedSearch::Where::anywhere);
        }
    }

    bool holdsNone(const SavedTab& tab) const {
        if (!usable_) return false;
        bool none = true;
        auto check = [&](std::string_view field, bool withCores) {
            if (!none || field.empty()) return;
            if (mayHideAsciiLetters(field)) {
                none = false;
                return;
            }
            for (const FoldedSearch& stem : stems_) {
                if (stem.foundIn(field)) {
                    none = false;
                    return;
                }
            }
            if (!withCores) return;
            for (const FoldedSearch& core : cores_) {
                if (core.foundIn(field)) {
                    none = false;
                    return;
                }
            }
        };
        check(tab.title, true);
        check(tab.summary, true);
        check(tab.note, true);
        for (const std::string& tag : tab.tags) check(tag, true);
        for (const std::string& project : tab.projectTags) check(project, false);
        check(tab.url, false);
        return none;
    }

private:
    bool usable_ = true;
    std::vector<FoldedSearch> stems_;
    std::vector<FoldedSearch> cores_;
};

// The keyword score, or, while the page stems are not yet confirmed (page null), the least and
// the most it can be: a term missing from the short fields is worth 0.4 as a page stem, otherwise
// what the substring rule gives. Terms are summed in the same order in every case, and float
// addition is monotonic, so the exact score always lies between the two bounds.
struct KeywordRange {
    float low = 0.0f;
    float high = 0.0f;
};

KeywordRange keywordRange(const std::vector<PreparedTerm>& terms, const FieldTerms& fields, const PageTerms* page) {
    if (terms.empty()) return {};
    float low = 0.0f, high = 0.0f;
    for (const PreparedTerm& term : terms) {
        const int level = fields.levelOf(term.stemId);
        if (level >= 0) {
            low += levelWeight[level];
            high += levelWeight[level];
            continue;
        }
        float core = 0.0f;
        if (term.core) {
            if (fields.titleLower().find(*term.core) != std::string_view::npos) {
                core = titleCoreWeight;
            } else if (fields.metaLower().find(*term.core) != std::string_view::npos) {
                core = metaCoreWeight;
            }
        }
        if (page) {
            const float w = page->has(term.stemId) ? levelWeight[pageLevel] : core;
            low += w;
            high += w;
        } else {
            low += std::min(levelWeight[pageLevel], core);
            high += std::max(levelWeight[pageLevel], core);
        }
    }
    const float count = static_cast<float>(terms.size());
    return {low / count, high / count};
}

// A 256-bit sketch of the stems of a tab's short fields (two bits per stem). A term whose bits are
// not all set is certainly not among those stems; one whose bits are set probably is.
struct Signature {
    std::uint64_t bits[4] = {0, 0, 0, 0};

    static Signature everything() {
        Signature s;
        for (auto& word : s.bits) word = ~std::uint64_t{0};
        return s;
    }
    static std::pair<unsigned, unsigned> slots(std::uint32_t stemId) {
        const std::uint64_t h = (std::uint64_t{stemId} + 1) * 0x9E3779B97F4A7C15ULL;
        return {static_cast<unsigned>(h >> 56), static_cast<unsigned>((h >> 48) & 0xFF)};
    }
    void add(std::uint32_t stemId) {
        const auto [a, b] = slots(stemId);
        bits[a >> 6] |= std::uint64_t{1} << (a & 63);
        bits[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
    bool mayHave(std::pair<unsigned, unsigned> slot) const {
        return ((bits[slot.first >> 6] >> (slot.first & 63)) & 1) && ((bits[slot.second >> 6] >> (slot.second & 63)) & 1);
    }
};

Signature signatureOf(const TabTerms* entry) {
    if (!entry) return Signature::everything();
    Signature s;
    for (std::uint32_t code : entry->fields.codes) s.add(code >> 2);
    return s;
}

// Changes to a table of entries: library positions and what they now hold, later ones winning.
using EntryChanges = std::vector<std::pair<std::size_t, std::shared_ptr<const TabTerms>>>;

// The TabTerms known for each library position (null when none is), with the sketch of each one's
// field stems, kept in runs of consecutive positions. A change copies only the runs it touches,
// and a run where nothing is known takes no memory, so tables are copied at little cost however
// large the library.
class EntryTable {
public:
    EntryTable() = default;
    explicit EntryTable(std::size_t size) : runs_((size + runLength - 1) / runLength) {}

    const TabTerms* at(std::size_t position) const {
        const Run* run = runs_[position / runLength].get();
        return run ? run->entries[position % runLength].get() : nullptr;
    }
    const Signature& signature(std::size_t position) const {
        static const Signature unknown = Signature::everything();
        const Run* run = runs_[position / runLength].get();
        return run ? run->signatures[position % runLength] : unknown;
    }
    void apply(EntryChanges changes) {
        // By run, keeping the order of the changes within each.
        std::stable_sort(changes.begin(), changes.end(),
                         [](const auto& a, const auto& b) { return a.first / runLength < b.first / runLength; });
        for (std::size_t from = 0; from < changes.size();) {
            const std::size_t index = changes[from].first / runLength;
            auto run = runs_[index] ? std::make_shared<Run>(*runs_[index]) : std::make_shared<Run>();
            for (; from < changes.size() && changes[from].first / runLength == index; ++from) {
                const std::size_t offset = changes[from].first % runLength;
                run->signatures[offset] = signatureOf(changes[from].second.get());
                run->entries[offset] = std::move(changes[from].second);
            }
            runs_[index] = std::move(run);
        }
    }

private:
    static constexpr std::size_t runLength = 64;
    struct Run {
        Run() { std::fill(std::begin(signatures), std::end(signatures), Signature::everything()); }
        std::shared_ptr<const TabTerms> entries[runLength];
        Signature signatures[runLength];
    };
    std::vector<std::shared_ptr<const Run>> runs_;
};

// Library positions in the order of their cache keys, and those keys; and the other way round,
// where each library position comes in that order.
struct KeyOrder {
    std::vector<std::uint32_t> positions;
    std::vector<KeyText> keys;
    std::vector<std::uint32_t> ranks;
};

// What the memo knew about one sequence of tabs. Immutable once published, so a query reads it
// without holding a lock and without touching reference counts per tab. Its parts are shared with
// the snapshots before and after it wherever they stay the same, so publishing one copies little.
struct Snapshot {
    // By library position: the tab's id and what the memo knew of it.
    std::shared_ptr<const std::vector<Uuid>> ids;
    EntryTable entries;
    // Null until a query or a preparation has sorted this sequence.
    std::shared_ptr<const KeyOrder> order;
    // Sketches of the page texts, made for one version of the library; none, or of another version,
    // until a preparation at this one has made them.
    std::shared_ptr<const PageSketches> pageSketches;
};

} // namespace

// The memo of one index: TabTerms by tab id, numbered against one stem dictionary. A query works
// on the memo it found when it began, so numbers from two dictionaries never meet; a memo that has
// grown beyond the index's budget is left to the queries still using it and replaced by an empty
// one, which the next queries fill again.
class SearchIndex::TermMemo {
public:
    StemDictionary dictionary;

    // The last snapshot when it was made for exactly these ids in this order; otherwise a new one
    // with what is known of each id and no key order. Entries remembered since the last snapshot
    // come in with the next one stored: a preparation stores one every few hundred milliseconds,
    // so a query never pays for bringing in what another is still building.
    std::shared_ptr<const Snapshot> lookup(const std::vector<SavedTab>& tabs) {
        std::lock_guard guard(lock_);
        if (last_ && last_->ids->size() == tabs.size()) {
            const std::vector<Uuid>& ids = *last_->ids;
            bool same = true;
            for (std::size_t i = 0; i < tabs.size() && same; ++i) same = ids[i] == tabs[i].id;
            if (same) return last_;
        }
        auto ids = std::make_shared<std::vector<Uuid>>();
        ids->reserve(tabs.size());
        EntryChanges known;
        for (const SavedTab& tab : tabs) {
            auto it = byId_.find(tab.id);
            if (it != byId_.end()) known.emplace_back(ids->size(), it->second);
            ids->push_back(tab.id);
        }
        auto fresh = std::make_shared<Snapshot>();
        fresh->ids = std::move(ids);
        fresh->entries = EntryTable(tabs.size());
        fresh->entries.apply(std::move(known));
        return fresh;
    }

    // Keeps what a query or a preparation built before it ended, for those that follow.
    void remember(const std::vector<std::shared_ptr<const TabTerms>>& changed) {
        if (changed.empty()) return;
        std::lock_guard guard(lock_);
        for (const auto& entry : changed) put(entry);
    }

    // Publishes `snapshot` as the last one.
    void store(std::shared_ptr<const Snapshot> snapshot, const std::vector<std::shared_ptr<const TabTerms>>& changed) {
        std::lock_guard guard(lock_);
        for (const auto& entry : changed) put(entry);
        // Forget tabs that left the library once the memo holds clearly more than it.
        if (byId_.size() > 2 * snapshot->ids->size() + 1024) {
            std::unordered_map<Uuid, std::shared_ptr<const TabTerms>> kept;
            entryBytes_ = 0;
            for (const Uuid& id : *snapshot->ids) {
                auto it = byId_.find(id);
                if (it != byId_.end() && kept.emplace(id, it->second).second) entryBytes_ += bytesOf(*it->second);
            }
            byId_ = std::move(kept);
        }
        snapshotBytes_ = snapshot->ids->size() * (sizeof(Uuid) + sizeof(void*) * 2 + sizeof(std::uint32_t) * 2 +
                                                  sizeof(KeyText) + sizeof(Signature));
        if (snapshot->pageSketches) snapshotBytes_ += snapshot->pageSketches->pages.size() * sizeof(PageSketch);
        last_ = std::move(snapshot);
    }

    std::size_t bytes() const {
        std::lock_guard guard(lock_);
        return dictionary.bytes() + entryBytes_ + snapshotBytes_;
    }

private:
    // Any entry is checked against the tab before use, so a newer one always may replace an older
    // one; only an entry whose page stems are still to be built does not replace the same fields
    // with their page stems.
    void put(const std::shared_ptr<const TabTerms>& entry) {
        auto [it, inserted] = byId_.try_emplace(entry->id, entry);
        if (!inserted) {
            if (!entry->page && it->second->page && it->second->fields.key == entry->fields.key) return;
            entryBytes_ -= bytesOf(*it->second);
            it->second = entry;
        }
        entryBytes_ += bytesOf(*entry);
    }

    mutable std::mutex lock_;
    std::unordered_map<Uuid, std::shared_ptr<const TabTerms>> byId_;
    std::shared_ptr<const Snapshot> last_;
    std::size_t entryBytes_ = 0;
    std::size_t snapshotBytes_ = 0;
};

namespace {

constexpr std::size_t chunkSize = 512;
// Tabs stemmed by prepare() between two looks at its stop token and two hand-overs to the memo:
// small enough that a query waits little for the shared threads, large enough to keep them busy.
constexpr std::size_t prepareBlock = 512;

// A key is the id's bytes in upper-case hexadecimal, whose digits sort as the bytes do, so the ids
// are compared as two big-endian numbers instead of as text. Equal ids keep library order.
std::shared_ptr<const KeyOrder> sortByKey(const std::vector<Uuid>& ids) {
    const std::size_t n = ids.size();
    struct Sortable {
        std::uint64_t high, low;
        std::uint32_t position;
        bool operator<(const Sortable& o) const {
            return high != o.high ? high < o.high : low != o.low ? low < o.low : position < o.position;
        }
    };
    std::vector<Sortable> sortable;
    sortable.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t high = 0, low = 0;
        for (std::size_t b = 0; b < 8; ++b) high = (high << 8) | ids[i].bytes[b];
        for (std::size_t b = 8; b < 16; ++b) low = (low << 8) | ids[i].bytes[b];
        sortable.push_back({high, low, static_cast<std::uint32_t>(i)});
    }
    std::sort(sortable.begin(), sortable.end());
    auto order = std::make_shared<KeyOrder>();
    order->positions.resize(n);
    order->ranks.resize(n);
    order->keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        order->positions[i] = sortable[i].position;
        order->ranks[sortable[i].position] = static_cast<std::uint32_t>(i);
        order->keys.emplace_back(ids[sortable[i].position]);
    }
    return order;
}

} // namespace

SearchIndex::SearchIndex(std::shared_ptr<const Embedder> embedder, std::size_t memoBudget)
    : embedder_(std::move(embedder)), memoBudget_(memoBudget), memos_(std::make_shared<Memos>()) {}

SearchIndex::~SearchIndex() = default;

std::shared_ptr<SearchIndex::TermMemo> SearchIndex::memo() const {
    std::lock_guard guard(memos_->lock);
    if (!memos_->current) memos_->current = std::make_shared<TermMemo>();
    return memos_->current;
}

void SearchIndex::retireIfOverBudget(const std::shared_ptr<TermMemo>& used) const {
    if (used->bytes() <= memoBudget_) return;
    std::lock_guard guard(memos_->lock);
    if (memos_->current == used) memos_->current.reset();
}

std::size_t SearchIndex::memoBytes() const {
    std::shared_ptr<TermMemo> current;
    {
        std::lock_guard guard(memos_->lock);
        current = memos_->current;
    }
    return current ? current->bytes() : 0;
}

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

bool SearchIndex::prepare(const LibraryData& data, std::stop_token stop, std::optional<std::uint64_t> version) const {
    const std::vector<SavedTab>& tabs = data.tabs;
    if (stop.stop_requested()) return false;
    if (tabs.empty()) return true;
    const std::size_t n = tabs.size();
    const std::shared_ptr<TermMemo> memoHolder = memo();
    TermMemo& memo = *memoHolder;
    const std::shared_ptr<const Snapshot> snapshot = memo.lookup(tabs);

    // Queries read what is built from snapshots, so one is stored now and then while building,
    // and at the end.
    std::shared_ptr<const KeyOrder> order = snapshot->order;
    std::shared_ptr<const PageSketches> sketches = snapshot->pageSketches;
    EntryTable entries = snapshot->entries;
    auto publish = [&] {
        if (!order) order = sortByKey(*snapshot->ids);
        auto next = std::make_shared<Snapshot>();
        next->ids = snapshot->ids;
        next->entries = entries;
        next->order = order;
        next->pageSketches = sketches;
        memo.store(std::move(next), {});
    };
    // Runs one block of work items on the shared threads. Queries come first: while one runs, the
    // block leaves the threads to it and goes on after it. False when stopped.
    auto runBlock = [&](std::size_t count, const std::function<void(std::size_t)>& item) {
        std::vector<std::uint8_t> done(count, 0);
        std::size_t left = count;
        while (left > 0 && !stop.stop_requested()) {
            while (memos_->queries.load() > 0 && !stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            parallel::forEachIndex(count, [&](std::size_t j) {
                if (done[j] || stop.stop_requested() || memos_->queries.load(std::memory_order_relaxed) > 0) return;
                done[j] = 1;
                item(j);
            }, 8);
            left = static_cast<std::size_t>(std::count(done.begin(), done.end(), std::uint8_t{0}));
        }
        return !stop.stop_requested();
    };

    // Sketches of the page texts come first: one quick pass that spares queries most page reads
    // until the stems are built. Queries of this version wait for it instead of giving way. A
    // library the memo has not seen in this order gets its key order at once, alongside the
    // sketches or on its own, so that no query has to sort it.
    const bool unordered = !order;
    if (version && !PageSketches::fit(sketches.get(), version, n)) {
        {
            std::lock_guard guard(memos_->sketchLock);
            memos_->sketching = version;
        }
        struct Done {
            Memos& memos;
            ~Done() {
                {
                    std::lock_guard guard(memos.sketchLock);
                    memos.sketching.reset();
                }
                memos.sketchDone.notify_all();
            }
        } done{*memos_};
        auto made = std::make_shared<PageSketches>();
        made->version = *version;
        made->pages.resize(n);
        // Item 0 sorts, the others sketch one page each.
        parallel::forEachIndex(n + 1, [&](std::size_t i) {
            if (stop.stop_requested()) return;
            if (i > 0) {
                made->pages[i - 1] = PageSketch::of(tabs[i - 1].text);
            } else if (unordered) {
                order = sortByKey(*snapshot->ids);
            }
        }, 64);
        if (stop.stop_requested()) return false;
        sketches = std::move(made);
        publish();
    } else if (unordered) {
        publish();
    }
    constexpr auto publishEvery = std::chrono::milliseconds(250);
    auto lastPublished = std::chrono::steady_clock::now();
    bool unpublished = false;

    // First the short fields of every tab, which every query reads, then the page texts, which
    // queries read only for the tabs that can rank: a query during the preparation soon finds
    // the part it needs most.
    for (const bool pages : {false, true}) {
        for (std::size_t from = 0; from < n; from += prepareBlock) {
            const std::size_t count = std::min(n - from, prepareBlock);
            std::vector<std::shared_ptr<const TabTerms>> built(count);
            auto prepareOne = [&](std::size_t j) {
                const SavedTab& tab = tabs[from + j];
                const TabTerms* entry = entries.at(from + j);
                const bool known = entry && entry->id == tab.id;
                const bool trusted = known && entry->trustedAt(version, from + j);
                if (trusted && (!pages || entry->page)) return;
                const bool fieldsCurrent = trusted || (known && entry->fields.key == fieldsKey(tab));
                if (!pages) {
                    // A page carried over is checked in the second pass, and the entry with it.
                    if (!fieldsCurrent) {
                        std::shared_ptr<const PageTerms> page = known ? entry->page : nullptr;
                        const auto checked = page ? std::nullopt : version;
                        built[j] = makeTabTerms(tab, makeFieldTerms(tab, memo.dictionary), std::move(page), checked, from + j);
                    }
                    return;
                }
                const bool pageCurrent = known && entry->page && entry->page->matches(tab);
                if (fieldsCurrent && pageCurrent && (!version || entry->trustedAt(version, from + j))) return;
                built[j] = makeTabTerms(tab, fieldsCurrent ? entry->fields : makeFieldTerms(tab, memo.dictionary),
                                        pageCurrent ? entry->page : makePageTerms(tab, memo.dictionary), version, from + j);
            };
            runBlock(count, prepareOne);
            std::vector<std::shared_ptr<const TabTerms>> changed;
            EntryChanges changes;
            for (std::size_t j = 0; j < count; ++j) {
                if (!built[j]) continue;
                changed.push_back(built[j]);
                changes.emplace_back(from + j, std::move(built[j]));
            }
            if (!changed.empty()) {
                entries.apply(std::move(changes));
                memo.remember(changed);
                unpublished = true;
            }
            // A stop means the library is about to change and waits for this to end: what was
            // built stays remembered, for the snapshots of the preparation that follows.
            if (stop.stop_requested()) return false;
            if (unpublished && std::chrono::steady_clock::now() - lastPublished >= publishEvery) {
                publish();
                unpublished = false;
                lastPublished = std::chrono::steady_clock::now();
            }
        }
    }
    if (unpublished) publish();
    retireIfOverBudget(memoHolder);
    return !stop.stop_requested();
}

// A query ranks exactly as a plain scan would, but reads only what can change its answer:
//  1. Every tab: its cached vector, and so its semantic part, exactly.
//  2. The likely tabs, those where the memo's sketch of the field stems says a query term probably
//     occurs in the short fields (every tab it does not know yet): their short fields are checked against the memo (stems rebuilt when
//     changed) and their keyword part is bounded from below and above; it is exact where the page
//     stems are vouched for or the page's sketch rules the missing terms out. The k-th best lower
//     bound among certain hits is the bar.
//  3. Every other tab whose semantic part plus the largest keyword part (0.45) reaches the bar
//     gets the same treatment; the rest cannot be among the first k hits, since at least k tabs
//     are certain to beat them.
//  4. Of the tabs whose upper bound reaches the bar, best bound first, the field stems the memo
//     lacks are built and the page text is checked where its stems matter; their scores become
//     exact, and those are ranked.
std::vector<SearchHit> SearchIndex::hits(std::string_view query, const LibraryData& data, int limit,
                                         std::stop_token stop, std::optional<std::uint64_t> version) const {
    const std::string trimmed = unicode::trimmed(query);
    if (trimmed.empty() || data.tabs.empty() || limit <= 0 || !embedder_ || stop.stop_requested()) return {};
    // Preparations wait while this runs (see prepare()).
    struct Running {
        std::atomic<int>& count;
        explicit Running(std::atomic<int>& c) : count(c) { ++count; }
        ~Running() { --count; }
    } running(memos_->queries);
    // A preparation sketching the pages of this very version ends that short pass soon: waiting
    // for it costs less than sharing the threads with it and then reading the pages here.
    if (version) {
        std::unique_lock guard(memos_->sketchLock);
        memos_->sketchDone.wait(guard, stop, [&] { return memos_->sketching != version; });
    }
    if (stop.stop_requested()) return {};

    const std::vector<SavedTab>& tabs = data.tabs;
    const std::size_t n = tabs.size();
    const std::size_t k = std::min(n, static_cast<std::size_t>(limit));
    const std::shared_ptr<TermMemo> memoHolder = memo();
    TermMemo& memo = *memoHolder;
    const std::shared_ptr<const Snapshot> snapshot = memo.lookup(tabs);

    // Tabs in the order of their cache keys, so that the cache (an ordered map) is read in sweeps
    // instead of one tree search per tab. Only a changed id sequence sorts again.
    const EntryTable& entries = snapshot->entries;
    const bool sorted = snapshot->order != nullptr;
    const std::shared_ptr<const KeyOrder> keyOrder = sorted ? snapshot->order : sortByKey(*snapshot->ids);
    const std::vector<std::uint32_t>& order = keyOrder->positions;
    const std::vector<KeyText>& keys = keyOrder->keys;
    const std::vector<std::uint32_t>& ranks = keyOrder->ranks;
    const std::vector<PreparedTerm> prepared = prepareTerms(terms(trimmed), memo.dictionary);
    std::vector<std::pair<unsigned, unsigned>> termSlots;
    for (const PreparedTerm& term : prepared) termSlots.push_back(Signature::slots(term.stemId));
    const bool cacheUsable = data.embedderKind == embedder_->kind();
    const std::vector<float> queryVector = embedder_->vector(trimmed);
    const float querySquares = vecmath::squares(queryVector);
    const std::size_t dimension = static_cast<std::size_t>(embedder_->dimension());
    auto score = [](float semantic, float keyword) { return semantic + keywordWeight * keyword; };

    // Per-tab state, by position in key order. Step 1 sets semantic, bounded and deferred for
    // every tab; low, high and current are read only where bounded is set. None is filled here:
    // each page of them is first touched by one of the threads that work on it, not by this one.
    const auto semantic = std::make_unique_for_overwrite<float[]>(n);
    const auto low = std::make_unique_for_overwrite<float[]>(n);
    const auto high = std::make_unique_for_overwrite<float[]>(n);
    const auto bounded = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    const auto deferred = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    const auto current = std::make_unique_for_overwrite<const TabTerms*[]>(n);
    // What this query builds for the memo, by library position, oldest first.
    std::mutex builtLock;
    EntryChanges built;
    auto keepEntry = [&](std::size_t pos, std::shared_ptr<const TabTerms> entry) {
        const TabTerms* kept = entry.get();
        std::lock_guard guard(builtLock);
        built.emplace_back(order[pos], std::move(entry));
        return kept;
    };

    // Step 1, in chunks; each chunk finds its first key in the cache and walks on.
    const std::size_t chunks = (n + chunkSize - 1) / chunkSize;
    parallel::forEachIndex(chunks, [&](std::size_t c) {
        if (stop.stop_requested()) return;
        const std::size_t from = c * chunkSize, to = std::min(n, (c + 1) * chunkSize);
        auto it = data.embeddings.end();
        if (cacheUsable) it = data.embeddings.lower_bound(std::string(keys[from].view()));
        for (std::size_t pos = from; pos < to; ++pos) {
            const std::vector<float>* cached = nullptr;
            while (it != data.embeddings.end()) {
                const int cmp = it->first.compare(keys[pos].view());
                if (cmp == 0) cached = &it->second;
                if (cmp >= 0) break;
                ++it;
            }
            float cosine = 0.0f;
            bool done = false;
            if (cached && cached->size() == dimension) {
                float dot = 0.0f, squares = 0.0f;
                vecmath::dotAndSquares(queryVector, *cached, dot, squares);
                // A non-finite sum may come from a non-finite entry: such a vector counts as missing.
                if ((std::isfinite(dot) && std::isfinite(squares)) || embedder_->isUsable(*cached)) {
                    cosine = vecmath::cosineFrom(dot, querySquares, squares);
                    done = true;
                }
            }
            if (!done) cosine = Embedder::cosine(queryVector, embedder_->vector(tabs[order[pos]].searchableText()));
            semantic[pos] = cosine >= 0.0f ? semanticWeight * cosine : 0.0f;
            bounded[pos] = 0;
            deferred[pos] = 0;
        }
    }, 1);

    // Checks a tab's short fields (and builds what the memo lacks), then bounds its score. The
    // page stems of a tab the memo does not know yet are left to step 4, which needs them only for
    // the few tabs that can still reach the first places.
    // A tab the memo does not know yet, whose fields certainly hold no term, is bounded as if its
    // fields were empty, which gives the same range, and gets no stems unless it comes to step 4.
    // One whose fields may hold a term is deferred when allowed: stemming them is what costs, and
    // step 3 does it best first, for as long as such a tab can still rank. Only versioned queries
    // defer, since there a preparation stems every tab anyway; other callers keep what a query
    // stems for the queries after it.
    const FieldFilter fieldFilter(prepared);
    static const TabTerms fieldsRuledOut;
    static const PageTerms noPageTerms;
    const PageSketches* sketches =
        PageSketches::fit(snapshot->pageSketches.get(), version, n) ? snapshot->pageSketches.get() : nullptr;
    // The terms not among a tab's field stems: they count only when its page holds them.
    auto missingFrom = [&](const FieldTerms& fields) {
        std::vector<std::size_t> missing;
        for (std::size_t t = 0; t < prepared.size(); ++t) {
            if (fields.levelOf(prepared[t].stemId) < 0) missing.push_back(t);
        }
        return missing;
    };
    // Whether the sketch of a page rules out every term missing from the fields (only terms of a-z
    // and 0-9 can be).
    auto sketchRulesOut = [&](std::size_t library, const FieldTerms& fields) {
        if (!sketches) return false;
        for (const PreparedTerm& term : prepared) {
            if (fields.levelOf(term.stemId) >= 0) continue;
            if (term.plain.empty() || sketches->pages[library].mayHold(term.plain)) return false;
        }
        return true;
    };
    auto bound = [&](std::size_t pos, bool mayDefer) {
        if (stop.stop_requested()) return;
        const std::size_t i = order[pos];
        const SavedTab& tab = tabs[i];
        const TabTerms* entry = entries.at(i);
        const bool known = entry && entry->id == tab.id;
        if (known && entry->trustedAt(version, i)) {
            // Built or checked at this very version.
        } else if (!known && !deferred[pos] && fieldFilter.holdsNone(tab)) {
            entry = &fieldsRuledOut;
        } else if (!known && mayDefer) {
            deferred[pos] = 1;
            return;
        } else if (!known) {
            entry = keepEntry(pos, makeTabTerms(tab, makeFieldTerms(tab, memo.dictionary), nullptr, version, i));
        } else if (entry->fields.key != fieldsKey(tab)) {
            // The page stems come along unchecked, so the entry is not checked at this version.
            entry = keepEntry(pos, makeTabTerms(tab, makeFieldTerms(tab, memo.dictionary), entry->page,
                                                std::nullopt, i));
        }
        current[pos] = entry;
        // Exact at once where the page stems are vouched for or its sketch rules the rest out.
        const PageTerms* page = nullptr;
        if (entry->page && entry->trustedAt(version, i)) {
            page = entry->page.get();
        } else if (sketchRulesOut(i, entry->fields)) {
            page = &noPageTerms;
        }
        const KeywordRange range = keywordRange(prepared, entry->fields, page);
        low[pos] = score(semantic[pos], range.low);
        high[pos] = score(semantic[pos], range.high);
        bounded[pos] = 1;
    };
    // The k-th best lower bound among tabs certain to be hits; -1 when there are fewer than k.
    auto barOf = [&]() {
        std::vector<float> certain;
        for (std::size_t pos = 0; pos < n; ++pos) {
            if (bounded[pos] && low[pos] > hitThreshold) certain.push_back(low[pos]);
        }
        if (certain.size() < k) return -1.0f;
        std::nth_element(certain.begin(), certain.begin() + static_cast<std::ptrdiff_t>(k - 1), certain.end(), std::greater<>());
        return certain[k - 1];
    };

    // A stopped query ends between the steps; the memo keeps what it built so far.
    auto keepBuilt = [&] {
        std::vector<std::shared_ptr<const TabTerms>> kept;
        for (auto& [position, entry] : built) kept.push_back(std::move(entry));
        memo.remember(kept);
    };
    if (stop.stop_requested()) return {};

    // Step 2. Steps 2 and 3 go through the tabs in library order, the order their texts lie in
    // memory, which reads them far faster than key order when they are many.
    // A tab is likely when the sketch of its field stems may hold a term.
    const auto likely = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    parallel::forEachIndex(chunks, [&](std::size_t c) {
        for (std::size_t i = c * chunkSize; i < std::min(n, (c + 1) * chunkSize); ++i) {
            const Signature& signature = entries.signature(i);
            likely[i] = std::any_of(termSlots.begin(), termSlots.end(),
                                    [&](const auto& slot) { return signature.mayHave(slot); });
        }
    }, 8);
    std::vector<std::size_t> work;
    for (std::size_t i = 0; i < n; ++i) {
        if (likely[i]) work.push_back(ranks[i]);
    }
    const bool defer = version.has_value();
    parallel::forEachIndex(work.size(), [&](std::size_t j) { bound(work[j], defer); }, 64);
    if (stop.stop_requested()) {
        keepBuilt();
        return {};
    }
    float bar = barOf();

    // Step 3. Without terms the keyword part is 0 for every tab.
    const float mostKeyword = prepared.empty() ? 0.0f : 1.0f;
    auto mayReach = [&](std::size_t pos) {
        const float best = score(semantic[pos], mostKeyword);
        return best > hitThreshold && best >= bar;
    };
    work.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t pos = ranks[i];
        if (!bounded[pos] && !deferred[pos] && mayReach(pos)) work.push_back(pos);
    }
    parallel::forEachIndex(work.size(), [&](std::size_t j) { bound(work[j], defer); }, 64);
    if (stop.stop_requested()) {
        keepBuilt();
        return {};
    }
    if (!work.empty()) bar = barOf();
    // Then the deferred tabs, best semantic part first, in growing batches: each batch raises the
    // bar, and once a tab's best cannot reach it, neither can any after it.
    std::vector<std::pair<float, std::uint32_t>> waiting;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t pos = ranks[i];
        if (deferred[pos] && mayReach(pos)) waiting.emplace_back(-semantic[pos], static_cast<std::uint32_t>(pos));
    }
    std::sort(waiting.begin(), waiting.end());
    for (std::size_t done = 0, batch = 1024; done < waiting.size() && mayReach(waiting[done].second); batch *= 2) {
        std::size_t end = std::min(waiting.size(), done + batch);
        while (end > done + 1 && !mayReach(waiting[end - 1].second)) --end;
        parallel::forEachIndex(end - done, [&](std::size_t j) { bound(waiting[done + j].second, false); }, 16);
        if (stop.stop_requested()) {
            keepBuilt();
            return {};
        }
        bar = barOf();
        done = end;
    }

    // Step 4, best upper bound first, in growing batches: once k exact scores reach a value, a tab
    // whose upper bound lies below it cannot rank, so the page texts of most tabs are never read.
    std::vector<std::size_t> contenders;
    for (std::size_t pos = 0; pos < n; ++pos) {
        if (bounded[pos] && high[pos] > hitThreshold && high[pos] >= bar) contenders.push_back(pos);
    }
    // Score, then newer first, then library order: a total order, so a partial sort gives
    // exactly the head of the stable full sort.
    struct Candidate {
        std::size_t index;
        float score;
    };
    auto better = [&](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        if (tabs[a.index].savedAt != tabs[b.index].savedAt) return tabs[a.index].savedAt > tabs[b.index].savedAt;
        return a.index < b.index;
    };
    {
        // By upper bound alone: sorting on the full order would read a date per comparison.
        std::vector<std::pair<float, std::uint32_t>> byHigh;
        byHigh.reserve(contenders.size());
        for (std::size_t pos : contenders) byHigh.emplace_back(-high[pos], static_cast<std::uint32_t>(pos));
        std::sort(byHigh.begin(), byHigh.end());
        for (std::size_t j = 0; j < byHigh.size(); ++j) contenders[j] = byHigh[j].second;
    }
    std::vector<float> exact(contenders.size());
    const PageFilter pageFilter(prepared);
    auto settle = [&](std::size_t j) {
        if (stop.stop_requested()) return;
        const std::size_t pos = contenders[j];
        if (low[pos] == high[pos]) {
            exact[j] = low[pos];
            return;
        }
        const SavedTab& tab = tabs[order[pos]];
        const TabTerms* entry = current[pos];
        if (entry == &fieldsRuledOut || !entry->page || (!entry->trustedAt(version, order[pos]) && !entry->page->matches(tab))) {
            if (sketchRulesOut(order[pos], entry->fields) ||
                pageFilter.holdsNone(tab.text, missingFrom(entry->fields))) {
                exact[j] = score(semantic[pos], keywordRange(prepared, entry->fields, &noPageTerms).low);
                return;
            }
            FieldTerms fields = entry == &fieldsRuledOut ? makeFieldTerms(tab, memo.dictionary) : entry->fields;
            // The fields were checked in step 2 or 3, the page stems are new: both hold now.
            entry = keepEntry(pos, makeTabTerms(tab, std::move(fields), makePageTerms(tab, memo.dictionary), version,
                                                order[pos]));
        }
        exact[j] = score(semantic[pos], keywordRange(prepared, entry->fields, entry->page.get()).low);
    };
    // The k-th best score of a hit so far is a bar too: a tab whose upper bound lies below it
    // cannot rank. One whose bound equals it still can, by its date or library position.
    std::vector<float> best;
    auto mayRank = [&](std::size_t j) { return high[contenders[j]] >= bar; };
    std::size_t settled = 0;
    for (std::size_t batch = 1024; settled < contenders.size() && mayRank(settled); batch *= 2) {
        std::size_t end = std::min(contenders.size(), settled + batch);
        while (end > settled + 1 && !mayRank(end - 1)) --end;
        parallel::forEachIndex(end - settled, [&](std::size_t j) { settle(settled + j); }, 16);
        if (stop.stop_requested()) {
            keepBuilt();
            return {};
        }
        for (std::size_t j = settled; j < end; ++j) {
            if (exact[j] > hitThreshold) best.push_back(exact[j]);
        }
        settled = end;
        if (best.size() >= k) {
            std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k - 1), best.end(), std::greater<>());
            best.resize(k);
            bar = std::max(bar, best.back());
        }
    }
    contenders.resize(settled);

    std::vector<Candidate> candidates;
    for (std::size_t j = 0; j < contenders.size(); ++j) {
        if (exact[j] > hitThreshold) candidates.push_back({order[contenders[j]], exact[j]});
    }

    // Publish what changed; an unchanged library leaves the memo as it was.
    if (!built.empty() || !sorted) {
        auto next = std::make_shared<Snapshot>();
        next->ids = snapshot->ids;
        next->entries = entries;
        next->order = keyOrder;
        next->pageSketches = snapshot->pageSketches;
        std::vector<std::shared_ptr<const TabTerms>> changed;
        for (const auto& [position, entry] : built) changed.push_back(entry);
        next->entries.apply(std::move(built));
        memo.store(std::move(next), changed);
    }
    retireIfOverBudget(memoHolder);

    const std::size_t keep = std::min(candidates.size(), k);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(), better);

    std::vector<SearchHit> out;
    out.reserve(keep);
    for (std::size_t j = 0; j < keep; ++j) out.push_back({tabs[candidates[j].index], candidates[j].score});
    return out;
}

std::vector<SavedTab> SearchIndex::search(std::string_view query, const LibraryData& data, int limit,
                                          std::stop_token stop, std::optional<std::uint64_t> version) const {
    std::vector<SavedTab> out;
    for (SearchHit& hit : hits(query, data, limit, std::move(stop), version)) out.push_back(std::move(hit.tab));
    return out;
}

} // namespace kobalind
