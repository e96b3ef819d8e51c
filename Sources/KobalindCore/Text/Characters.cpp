#include <KobalindCore/Text/Characters.h>

#include <KobalindCore/Text/BreakWalk.h>
#include <KobalindCore/Values/Unicode.h>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace kobalind::TextTools::characters {

namespace {

// Break iterators are not thread-safe, and creating one costs more than segmenting a short text:
// keep one per thread, and fall back to a fresh one if a walk ever nests inside another.
struct CharacterIteratorLease {
    CharacterIteratorLease() {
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
    ~CharacterIteratorLease() {
        if (owner) busy = false;
    }
    CharacterIteratorLease(const CharacterIteratorLease&) = delete;
    CharacterIteratorLease& operator=(const CharacterIteratorLease&) = delete;

    icu::BreakIterator* iterator = nullptr;

private:
    static thread_local std::unique_ptr<icu::BreakIterator> shared;
    static thread_local bool busy;
    std::unique_ptr<icu::BreakIterator> own;
    bool owner = false;
};
thread_local std::unique_ptr<icu::BreakIterator> CharacterIteratorLease::shared;
thread_local bool CharacterIteratorLease::busy = false;

} // namespace

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

Scalar firstScalar(std::string_view character) {
    if (character.empty()) return -1;
    const auto* s = reinterpret_cast<const std::uint8_t*>(character.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(std::min<std::size_t>(character.size(), 4)), c);
    return c;
}

bool isLetter(Scalar c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool isNumber(Scalar c) { return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool isUppercase(Scalar c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool isWhitespace(Scalar c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool isNewline(Scalar c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool visitSegmented(std::string_view text, std::size_t from, std::size_t to, VisitorRef visit) {
    CharacterIteratorLease lease;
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

std::size_t count(std::string_view text, std::size_t cap) {
    std::size_t seen = 0;
    forEach(text, [&](std::size_t, std::size_t) { return ++seen < cap; });
    return seen;
}

std::size_t offset(std::string_view text, std::size_t index) {
    std::size_t seen = 0, found = text.size();
    if (index == 0) return 0;
    forEach(text, [&](std::size_t, std::size_t end) {
        if (++seen < index) return true;
        found = end;
        return false;
    });
    return found;
}

std::vector<std::size_t> bounds(std::string_view text) {
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    forEach(text, [&](std::size_t start, std::size_t) { starts.push_back(start); return true; });
    starts.push_back(text.size());
    return starts;
}

std::string lowerNfc(std::string_view text) {
    std::string lower = unicode::lowercased(text);
    if (isAscii(lower)) return lower;
    return unicode::nfc(lower);
}

std::string nfcRepaired(std::string_view text) {
    std::string buffer;
    const std::string_view nfc = nfcRepairedView(text, buffer);
    return nfc.data() == buffer.data() ? std::move(buffer) : std::string(nfc);
}

std::string_view nfcRepairedView(std::string_view text, std::string& buffer) {
    if (isAscii(text)) return text;
    if (text.size() <= INT32_MAX && unicode::isValidUtf8(text)) {
        // Below U+0300 (lead bytes below 0xCC) nothing composes or decomposes: Latin text is NFC as it is.
        if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0xCC; })) return text;
        // Most other text already is NFC too: check it in place, without going through UTF-16.
        if (unicode::isNfc(text)) return text;
    }
    buffer = unicode::nfc(text); // repairs as well
    return buffer;
}

} // namespace kobalind::TextTools::characters
