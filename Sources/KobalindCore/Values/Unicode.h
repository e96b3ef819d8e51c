#pragma once
// Unicode helpers over UTF-8 std::string, backed by ICU. Every length, limit and prefix of a
// text in the core counts extended grapheme clusters (characters as the user sees them).
// None of these throws; invalid UTF-8 input is repaired to U+FFFD first.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::unicode {

bool isValidUtf8(std::string_view text);
// Replaces every ill-formed sequence with U+FFFD; valid input comes back unchanged.
std::string repairUtf8(std::string_view text);

// Canonical composition (NFC).
std::string nfc(std::string_view text);
// Whether valid UTF-8 text (at most INT32_MAX bytes) already is NFC, checked in place; false when ICU
// cannot tell.
bool isNfc(std::string_view validUtf8);

// Whether every byte is ASCII (below 0x80).
bool isAscii(std::string_view text);
// 'A' to 'Z' lowered to 'a' to 'z'; every other byte as it is, so UTF-8 passes through unchanged.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Whether text[at...] begins with `lowerPrefix` (lower-case ASCII), ignoring the case of ASCII letters.
bool startsWithAsciiCaseless(std::string_view text, std::size_t at, std::string_view lowerPrefix);

// Number of extended grapheme clusters, counting no further than `cap`.
std::size_t graphemeCount(std::string_view text, std::size_t cap = SIZE_MAX);
// The first `count` grapheme clusters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);
// Byte offset where the grapheme cluster number `count` starts (text.size() when past the end).
std::size_t graphemeOffset(std::string_view text, std::size_t count);
// Byte offsets of every cluster start of valid UTF-8 `text`, plus the end of the text.
std::vector<std::size_t> graphemeBounds(std::string_view text);

// Walking a text by grapheme clusters may take a shortcut: most code points (ASCII, Latin, Cyrillic,
// CJK, dashes and arrows) never join a neighbour into one cluster, and two of them next to each other
// always stand apart, CR LF aside. Only the code points that may join (combining marks, prepended
// signs, joiners, emoji, flags, Hangul jamo) need full segmentation, with their neighbours.
// From `start` (a cluster boundary) of valid UTF-8 `text`, [start, complexStart) holds only code
// points that stand alone, each a cluster of its own except CR LF (see `plainCharacterEnd`);
// [complexStart, complexEnd) is the next run of code points that may join, together with the
// standalone cluster on each side of it, to be segmented in full. Both are text.size() when none is left.
// A long plain part comes back in pieces: then the complex stretch is empty, and the walk goes on
// from complexEnd.
struct Stretches {
    std::size_t complexStart, complexEnd;
};
Stretches nextStretches(std::string_view text, std::size_t start);

// The end of the cluster starting at `i` inside [start, complexStart) of a stretch ending at `limit`:
// one code point, or CR LF.
inline std::size_t plainCharacterEnd(std::string_view text, std::size_t i, std::size_t limit) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return (lead == '\r' && i + 1 < limit && text[i + 1] == '\n') ? i + 2 : i + 1;
    return i + (lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
}

// A borrowed visitor bool(start, end), so the ICU walk below need not be a template.
class VisitorRef {
public:
    template <typename Visit>
    explicit VisitorRef(Visit& visit)
        : object_(&visit), call_([](void* object, std::size_t start, std::size_t end) {
              return static_cast<bool>((*static_cast<Visit*>(object))(start, end));
          }) {}
    bool operator()(std::size_t start, std::size_t end) const { return call_(object_, start, end); }

private:
    void* object_;
    bool (*call_)(void*, std::size_t, std::size_t);
};

// Segments text[from, to), which must start and end at cluster boundaries, with ICU. Returns false
// when `visit` stopped the walk. Safe to nest: a visitor may walk another text.
bool visitSegmented(std::string_view text, std::size_t from, std::size_t to, VisitorRef visit);

// Walks code points that stand alone (see nextStretches): each is a cluster, except that CR LF is
// one. Returns false when stopped.
template <typename Visit> bool visitPlain(std::string_view text, std::size_t from, std::size_t to, Visit& visit) {
    for (std::size_t i = from; i < to;) {
        const std::size_t end = plainCharacterEnd(text, i, to);
        if (!visit(i, end)) return false;
        i = end;
    }
    return true;
}

// Calls visit(start, end) for each grapheme cluster of valid UTF-8 `text`, in order, until it returns
// false. Only the stretches around code points that may join their neighbours go through ICU (see
// nextStretches); the rest, nearly all of a typical page, is walked directly. Every count, offset and
// prefix above walks the text this way.
template <typename Visit> void forEachGrapheme(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        const Stretches stretch = nextStretches(text, i);
        if (!visitPlain(text, i, stretch.complexStart, visit)) return;
        if (stretch.complexStart == text.size()) return;
        if (stretch.complexEnd > stretch.complexStart &&
            !visitSegmented(text, stretch.complexStart, stretch.complexEnd, VisitorRef(visit)))
            return;
        i = stretch.complexEnd;
    }
}

// Locale-independent full case mapping (root locale).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// Plain string order: Unicode scalar values after NFC, no locale (upper case before lower case).
bool scalarLess(std::string_view a, std::string_view b);
// Equality after NFC.
bool canonicalEqual(std::string_view a, std::string_view b);

// Trims white space and newlines (Unicode White_Space) at both ends.
std::string trimmed(std::string_view text);
// Trims tabs and space separators (general category Zs) at both ends; line breaks stay.
std::string trimmedHorizontalSpace(std::string_view text);

} // namespace kobalind::unicode
