/*
 * Builds byte-level prefilters that can rule a tab out of a search without stemming. A
 * case-folding Horspool search finds a lower-case term. PageFilter and FieldFilter run that search
 * over a page text or a tab's short fields. PageSketch packs a page's word beginnings into bits in
 * one pass. Every check first looks for the two characters that can hide ASCII letters and, if
 * either may be present, answers "may hold". PageSketch::of classifies 64 bytes at a time and
 * keeps the next block classified too, because a run can cross a block boundary.
 */
#include <KobalindCore/Text/SearchFilters.h>

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kobalind::search {

FoldedSearch::FoldedSearch(std::string term, Where where) : term_(std::move(term)), where_(where) {
    const std::size_t m = term_.size();
    std::array<std::size_t, 256> folded;
    folded.fill(m);
    // Horspool shift per term byte, with the last byte left out so no shift is zero: for "abc",
    // 'a' shifts 2, 'b' shifts 1, and every other byte shifts 3.
    for (std::size_t i = 0; i + 1 < m; ++i) folded[static_cast<unsigned char>(term_[i])] = m - 1 - i;
    // The table is indexed by the raw text byte but filled from its lower-cased form, so 'A'
    // shifts like 'a'; foundIn compares lower-cased text with the term, so the term must already
    // be lower-case.
    for (std::size_t c = 0; c < 256; ++c) skip_[c] = folded[static_cast<unsigned char>(lower(static_cast<char>(c)))];
}

PageFilter::PageFilter(const std::vector<PreparedTerm>& terms) {
    for (const PreparedTerm& term : terms) {
        if (term.plain.empty()) {
            searches_.emplace_back(std::nullopt);
        } else {
            searches_.emplace_back(FoldedSearch(term.plain, FoldedSearch::Where::stem));
        }
    }
}

bool PageFilter::holdsNone(std::string_view text, const std::vector<std::size_t>& missing) const {
    for (std::size_t i : missing) {
        // A missing term with no plain form cannot be checked by bytes, so the text cannot be
        // ruled out.
        if (!searches_[i]) return false;
    }
    // The hiding check runs once per text, before any term search.
    if (mayHideAsciiLetters(text)) return false;
    for (std::size_t i : missing) {
        if (searches_[i]->foundIn(text)) return false;
    }
    return true;
}

FieldFilter::FieldFilter(const std::vector<PreparedTerm>& terms) {
    for (const PreparedTerm& term : terms) {
        if (term.plain.empty()) {
            // One term outside a-z and 0-9 disables the whole filter, and holdsNone then answers
            // false for every tab.
            usable_ = false;
            return;
        }
        stems_.emplace_back(term.plain, FoldedSearch::Where::stem);
        // A core is a front part of its term, so also of a-z and 0-9.
        if (term.core) cores_.emplace_back(*term.core, FoldedSearch::Where::anywhere);
    }
}

bool FieldFilter::mayHold(std::string_view field, bool withCores) const {
    if (field.empty()) return false;
    if (mayHideAsciiLetters(field)) return true;
    for (const FoldedSearch& stem : stems_) {
        if (stem.foundIn(field)) return true;
    }
    if (!withCores) return false;
    for (const FoldedSearch& core : cores_) {
        if (core.foundIn(field)) return true;
    }
    return false;
}

bool FieldFilter::holdsNone(const SavedTab& tab) const {
    if (!usable_) return false;
    // Title, summary, note and tags are also searched for cores; project tags and the URL only for
    // stems.
    if (mayHold(tab.title, true) || mayHold(tab.summary, true) || mayHold(tab.note, true)) return false;
    for (const std::string& tag : tab.tags) {
        if (mayHold(tag, true)) return false;
    }
    for (const std::string& project : tab.projectTags) {
        if (mayHold(project, false)) return false;
    }
    return !mayHold(tab.url, false);
}

PageSketch PageSketch::of(std::string_view text) {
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
            // A lead byte alone is not enough: the three bytes from it must form one of the two
            // characters.
            if (mayHideAsciiLetters(text.substr(at, 3))) {
                // The bits gathered so far are kept, but an opaque sketch answers "may hold" to
                // every term.
                sketch.opaque_ = true;
                return sketch;
            }
        }
        sketch.addRunsOf(bytes, n, base, alnum, next, before);
        // Bit 63 is the last byte of this block, which becomes the byte before the next one.
        before = alnum >> 63;
        alnum = next;
        hiding = nextHiding;
        nextHiding = 0;
    }
    return sketch;
}

void PageSketch::addRunsOf(const unsigned char* bytes, std::size_t n, std::size_t base, std::uint64_t alnum,
                           std::uint64_t next, std::uint64_t before) {
    // A run starts at a letter or digit whose preceding byte is neither: alnum 0b0110 with before
    // 0 gives starts 0b0010.
    std::uint64_t starts = alnum & ~((alnum << 1) | before);
    while (starts) {
        const unsigned s = static_cast<unsigned>(__builtin_ctzll(starts));
        starts &= starts - 1;
        const std::size_t at = base + s;
        // Letters or digits from the start on, six at the most.
        const std::uint64_t ahead = ((alnum >> s) | (s > 64 - stemBytes ? next << (64 - s) : 0)) & 0x3F;
        // The length is the count of trailing ones: ahead 0b000111 gives 3.
        const std::size_t length = ahead == 0x3F ? stemBytes : static_cast<std::size_t>(__builtin_ctzll(~ahead));
        std::uint64_t head = 0; // the bytes from `at`, the first lowest
        // Near the text's end, bytes are copied one at a time so nothing is read past n; the rest
        // stay zero.
        if (at + 8 <= n) {
            std::memcpy(&head, bytes + at, 8);
        } else {
            for (std::size_t k = 0; at + k < n; ++k) head |= std::uint64_t{bytes[at + k]} << (8 * k);
        }
        // Setting 0x20 lower-cases an ASCII letter and leaves a digit as it is.
        const std::uint64_t key = (head | 0x2020202020202020ULL) & ((std::uint64_t{1} << (8 * length)) - 1);
        add(key, length);
    }
}

std::uint64_t PageSketch::classify(const unsigned char* bytes, std::size_t n, std::size_t base, std::uint64_t& hiding) {
    unsigned char tail[64] = {};
    const unsigned char* block = bytes + base;
    // A short last block is copied into a zero-filled buffer so the 64-byte reads stay inside the
    // text. Zero bytes count as neither kind.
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
    // Byte-by-byte version of the same two masks, for targets without SSE2.
    for (int i = 0; i < 64; ++i) {
        const unsigned char c = block[i];
        const unsigned char lower = c | 0x20;
        alnum |= std::uint64_t{(c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z')} << i;
        hiding |= std::uint64_t{c == 0xC4 || c == 0xE2} << i;
    }
#endif
    return alnum;
}

} // namespace kobalind::search
