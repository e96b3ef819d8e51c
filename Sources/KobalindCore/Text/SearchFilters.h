#pragma once
// What rules tabs out of a search without stemming them: byte searches over a tab's texts, a sketch
// of each page text and a sketch of the stems of each tab's short fields. Every one of them answers
// "certainly not" or "may be": it may let through a tab that holds no query term, never rule out
// one that holds one. So they change how much a query reads, never what it finds.

#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/Unicode.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kobalind::search {

// One 128-bit multiply-fold step, the mixing of the search's process-local hashes (never stored).
__extension__ typedef unsigned __int128 Wide;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const Wide r = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// One query term, prepared once per query.
struct PreparedTerm {
    std::uint32_t stemId = 0;         // the term's number in the stem dictionary
    std::optional<std::string> core;  // the substring to look for, when the term qualifies
    std::string plain;                // the term when it is made of a-z and 0-9 only, otherwise empty
};

// Only two characters turn into a letter of a-z by lower-casing or composition (capital I with dot
// above, Kelvin sign): a text holding either can hold a term that its bytes do not show.
inline bool mayHideAsciiLetters(std::string_view text) {
    return text.find("\xC4\xB0") != std::string_view::npos || text.find("\xE2\x84\xAA") != std::string_view::npos;
}

// Finds a term of a-z and 0-9 in a text regardless of the case of its letters (Horspool's search).
// As a word's stem, only where it can begin a word whose stem it is: not right after a letter or
// digit of a-z, A-Z, 0-9 (the word would begin earlier), and, for a term shorter than a whole stem,
// not right before one (the word, and so its stem, would be longer). Any byte outside ASCII counts
// as a possible word boundary on either side, so the search may find too much, never too little.
// As a piece of a word, anywhere.
class FoldedSearch {
public:
    enum class Where { stem, anywhere };

    FoldedSearch(std::string term, Where where);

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
    static char lower(char c) { return unicode::asciiLower(c); }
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

// Whether a page text certainly holds none of some query terms among the stems of its first 6000
// characters, told without stemming it. A stem is a piece of the lower-cased, composed text, so
// the letters and digits of a term of a-z and 0-9 stand side by side in the text itself, in one
// case or the other. A text that may hide such letters is never ruled out, nor one checked for a
// term with other characters.
class PageFilter {
public:
    explicit PageFilter(const std::vector<PreparedTerm>& terms);

    // `missing` holds indexes into the terms.
    bool holdsNone(std::string_view text, const std::vector<std::size_t>& missing) const;

private:
    std::vector<std::optional<FoldedSearch>> searches_;
};

// Whether a tab's short fields certainly give no query term a score of their own: the term is none
// of their stems, and its core lies inside none of title, summary, tags and note. Told from the
// bytes, as for page texts, so a tab the memo does not know yet costs a scan instead of its stems.
// Only terms of a-z and 0-9 can be told apart this way; with any other term nothing is ruled out.
class FieldFilter {
public:
    explicit FieldFilter(const std::vector<PreparedTerm>& terms);

    bool holdsNone(const SavedTab& tab) const;

private:
    // Whether a search finds something in `field`, or the field may hide letters.
    bool mayHold(std::string_view field, bool withCores) const;

    bool usable_ = true;
    std::vector<FoldedSearch> stems_;
    std::vector<FoldedSearch> cores_;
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
    static PageSketch of(std::string_view text);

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
    static std::uint64_t classify(const unsigned char* bytes, std::size_t n, std::size_t base, std::uint64_t& hiding);
    // Adds the runs that begin in the 64 bytes from `base`; `alnum` and `next` classify this block
    // and the following one, `before` whether the byte before the block is a letter or digit.
    void addRunsOf(const unsigned char* bytes, std::size_t n, std::size_t base, std::uint64_t alnum,
                   std::uint64_t next, std::uint64_t before);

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
    // The tabs they were made from, shared with the library (no copies): while these hold them, a
    // tab of a later library value with the same identity is the same unchanged tab, and its sketch
    // carries over instead of being made again.
    TabList tabs;

    // Whether these describe the `count` tabs of that version of the library.
    static bool fit(const PageSketches* sketches, std::optional<std::uint64_t> version, std::size_t count) {
        return sketches && version && sketches->version == *version && sketches->pages.size() == count;
    }
};

// A 256-bit sketch of the stems of a tab's short fields (two bits per stem), by their numbers in the
// stem dictionary. A term whose bits are not all set is certainly not among those stems; one whose
// bits are set probably is.
struct FieldSketch {
    std::uint64_t bits[4] = {0, 0, 0, 0};

    // The sketch of fields the memo does not know: it may hold anything.
    static FieldSketch everything() {
        FieldSketch s;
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

} // namespace kobalind::search
