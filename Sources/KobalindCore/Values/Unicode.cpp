#include <KobalindCore/Values/Unicode.h>

#include <KobalindCore/Values/BreakWalk.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace kobalind::unicode {

bool isValidUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

std::string repairUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        int32_t chunk = static_cast<int32_t>(std::min<std::size_t>(text.size() - i, 1 << 30));
        int32_t j = 0;
        int32_t start = 0;
        UChar32 c;
        U8_NEXT(s + i, j, chunk, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(i + start, j));
        }
        i += j;
    }
    return out;
}

static icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

static std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

namespace {
const icu::Normalizer2* nfcNormalizer() {
    // ICU builds the instance once behind its own lock, which ThreadSanitizer cannot see into (ICU is
    // not built for it); taking it through a static makes the hand-over to other threads visible.
    static const icu::Normalizer2* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* found = icu::Normalizer2::getNFCInstance(status);
        return U_FAILURE(status) ? nullptr : found;
    }();
    return instance;
}
} // namespace

bool isNfc(std::string_view validUtf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = nfcNormalizer();
    return norm && norm->isNormalizedUTF8(icu::StringPiece(validUtf8.data(), static_cast<int32_t>(validUtf8.size())), status) &&
           U_SUCCESS(status);
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* norm = nfcNormalizer();
    if (!norm) return repairUtf8(text);
    std::string valid = repairUtf8(text);
    icu::UnicodeString u = toUnicode(valid);
    if (norm->isNormalized(u, status) && U_SUCCESS(status)) return valid;
    status = U_ZERO_ERROR;
    icu::UnicodeString n = norm->normalize(u, status);
    if (U_FAILURE(status)) return valid;
    return toUtf8(n);
}

namespace {

// Break iterators are not thread-safe, and creating one costs more than segmenting a short text:
// keep one per thread, and fall back to a fresh one if a walk ever nests inside another.
struct GraphemeIteratorLease {
    GraphemeIteratorLease() {
        if (!busy) {
            if (!shared) shared = breaks::make(breaks::Kind::character);
            iterator = shared.get();
            owner = true;
            busy = true;
        } else {
            own = breaks::make(breaks::Kind::character);
            iterator = own.get();
        }
    }
    ~GraphemeIteratorLease() {
        if (owner) busy = false;
    }
    GraphemeIteratorLease(const GraphemeIteratorLease&) = delete;
    GraphemeIteratorLease& operator=(const GraphemeIteratorLease&) = delete;

    icu::BreakIterator* iterator = nullptr;

private:
    static thread_local std::unique_ptr<icu::BreakIterator> shared;
    static thread_local bool busy;
    std::unique_ptr<icu::BreakIterator> own;
    bool owner = false;
};
thread_local std::unique_ptr<icu::BreakIterator> GraphemeIteratorLease::shared;
thread_local bool GraphemeIteratorLease::busy = false;

// Pure ASCII without CR: every byte is one grapheme cluster (CR LF is the only ASCII pair that joins).
bool isSimpleAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\r') return false;
    return true;
}

} // namespace

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

bool startsWithAsciiCaseless(std::string_view text, std::size_t at, std::string_view lowerPrefix) {
    if (at > text.size() || text.size() - at < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
        if (asciiLower(text[at + i]) != lowerPrefix[i]) return false;
    return true;
}

bool visitSegmented(std::string_view text, std::size_t from, std::size_t to, VisitorRef visit) {
    GraphemeIteratorLease lease;
    if (lease.iterator) {
        auto shifted = [&](std::size_t start, std::size_t end) { return visit(from + start, from + end); };
        const breaks::Walk walked = breaks::walk(*lease.iterator, text.substr(from, to - from), VisitorRef(shifted));
        if (walked != breaks::Walk::failed) return walked == breaks::Walk::done;
    }
    // Without ICU's segmentation fall back to code points, which is still safe.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    bool go = true;
    for (std::size_t i = from; go && i < to;) {
        int32_t j = 0;
        UChar32 c;
        U8_NEXT(s + i, j, static_cast<int32_t>(std::min<std::size_t>(to - i, 4)), c);
        go = visit(i, i + static_cast<std::size_t>(j));
        i += static_cast<std::size_t>(j);
    }
    return go;
}

namespace {
// The code points of the Basic Multilingual Plane that never join a neighbour into one cluster:
// cluster break property Other or Control, and no pictograph (which a joiner may link to the next).
// Everything that joins (Extend, ZWJ, SpacingMark, Prepend, regional indicators, Hangul jamo and
// syllables) has a property of its own; so has CR, the one Control that joins (with LF).
class StandaloneTable {
public:
    StandaloneTable() {
        for (UChar32 c = 0; c < 0x10000; ++c) {
            if (U_IS_SURROGATE(c) || c == '\r') continue;
            const auto gcb = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
            if ((gcb == U_GCB_OTHER || gcb == U_GCB_CONTROL || gcb == U_GCB_LF) &&
                !u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC))
                bits_[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63);
        }
    }
    bool contains(UChar32 c) const { return (bits_[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1; }

private:
    std::array<std::uint64_t, 1024> bits_{};
};

const StandaloneTable& standalone() {
    static const StandaloneTable table; // thread-safe one-time initialisation
    return table;
}

// The length of the code point at text[i] when it stands alone (ASCII always counts, CR included:
// the walkers pair it with LF), else 0, also for anything that is not a well-formed sequence.
std::size_t standaloneLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto lead = byte(i);
    if (lead < 0x80) return 1;
    const auto trail = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
    UChar32 c;
    std::size_t length;
    if (lead >= 0xC2 && lead <= 0xDF && trail(i + 1)) {
        c = ((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F);
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && trail(i + 1) && trail(i + 2)) {
        c = ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
        if (c < 0x800 || U_IS_SURROGATE(c)) return 0;
        length = 3;
    } else {
        return 0;
    }
    return standalone().contains(c) ? length : 0;
}
} // namespace

constexpr std::size_t plainPart = 256;

Stretches nextStretches(std::string_view text, std::size_t start) {
    const std::size_t n = text.size();
    std::size_t j = start, last = start;
    while (j < n) {
        const std::size_t length = static_cast<unsigned char>(text[j]) < 0x80 ? 1 : standaloneLength(text, j);
        if (length == 0) break;
        // Hand long plain stretches back in parts, so that a walk that stops early never looks far ahead.
        if (j - start >= plainPart && text[j - 1] != '\r') return {j, j};
        last = j;
        j += length;
    }
    if (j == n) return {n, n};
    // The standalone cluster before the run may carry its combining marks.
    std::size_t from = j;
    if (j > start) {
        from = last;
        if (text[from] == '\n' && from > start && text[from - 1] == '\r') --from;
    }
    // Extend over runs that may join, separated by single standalone clusters (which may join either run).
    std::size_t to = j;
    while (true) {
        while (to < n && standaloneLength(text, to) == 0) ++to;
        if (to >= n) break;
        std::size_t after = to + standaloneLength(text, to);
        if (text[to] == '\r' && after < n && text[after] == '\n') ++after;
        to = after;
        if (to >= n || standaloneLength(text, to) != 0) break;
    }
    return {from, to};
}

std::size_t graphemeCount(std::string_view text, std::size_t cap) {
    if (isSimpleAscii(text)) return std::min(text.size(), cap);
    if (cap == 0) return 0;
    std::string repaired;
    const std::string_view valid = isValidUtf8(text) ? text : std::string_view(repaired = repairUtf8(text));
    std::size_t count = 0;
    forEachGrapheme(valid, [&](std::size_t, std::size_t) { return ++count < cap; });
    return count;
}

std::size_t graphemeOffset(std::string_view text, std::size_t count) {
    if (isSimpleAscii(text)) return std::min(count, text.size());
    if (count == 0) return 0;
    std::size_t seen = 0, offset = text.size();
    auto visit = [&](std::size_t, std::size_t end) {
        if (++seen == count) { offset = end; return false; }
        return true;
    };
    if (isValidUtf8(text))
        forEachGrapheme(text, visit);
    else
        visitSegmented(text, 0, text.size(), VisitorRef(visit));
    return offset;
}

std::vector<std::size_t> graphemeBounds(std::string_view text) {
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    forEachGrapheme(text, [&](std::size_t start, std::size_t) { starts.push_back(start); return true; });
    starts.push_back(text.size());
    return starts;
}

std::string graphemePrefix(std::string_view text, std::size_t count) {
    if (isSimpleAscii(text)) return std::string(text.substr(0, std::min(count, text.size())));
    if (isValidUtf8(text)) return std::string(text.substr(0, graphemeOffset(text, count)));
    std::string valid = repairUtf8(text);
    return valid.substr(0, graphemeOffset(valid, count));
}

std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) c = asciiLower(c);
        return out;
    }
    icu::UnicodeString u = toUnicode(repairUtf8(text));
    u.toLower(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string uppercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString u = toUnicode(repairUtf8(text));
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

// UTF-8 byte order equals code-point order, so NFC then bytewise comparison is scalar order.
bool scalarLess(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) return a < b;
    return nfc(a) < nfc(b);
}

bool canonicalEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    return nfc(a) == nfc(b);
}

std::string trimmed(std::string_view text) {
    std::string valid = repairUtf8(text);
    const auto* s = reinterpret_cast<const std::uint8_t*>(valid.data());
    int32_t length = static_cast<int32_t>(valid.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!u_isUWhiteSpace(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, 0, prev, c);
        if (!u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return valid.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

namespace {

// Length in bytes of the horizontal space character at the start of `s` (tab or a Unicode space
// separator), or 0. Line breaks are not space here.
std::size_t spaceAt(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s[0] == ' ' || s[0] == '\t') return 1;
    if (s.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2; // U+00A0
    if (s.size() >= 3) {
        const unsigned c0 = b(0), c1 = b(1), c2 = b(2);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;                 // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && (c2 >= 0x80 && c2 <= 0x8A)) return 3; // U+2000-U+200A
        if (c0 == 0xE2 && c1 == 0x80 && c2 == 0xAF) return 3;                 // U+202F
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;                 // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

std::size_t spaceBefore(std::string_view s) {
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
        if (s.size() >= len && spaceAt(s.substr(s.size() - len)) == len) return len;
    return 0;
}

} // namespace

std::string trimmedHorizontalSpace(std::string_view text) {
    while (std::size_t n = spaceAt(text)) text.remove_prefix(n);
    while (std::size_t n = spaceBefore(text)) text.remove_suffix(n);
    return std::string(text);
}

} // namespace kobalind::unicode
