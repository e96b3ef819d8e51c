#pragma once
// Classifying user-perceived characters (extended grapheme clusters, walked and counted in
// Values/Unicode): the one notion of a character that every text operation counts, cuts and
// classifies by. Unlike the operations built on it, these expect valid UTF-8 (callers repair their
// input first); they never throw, and are reentrant and safe to call from any number of threads at once.

#include <KobalindCore/Values/Unicode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::TextTools::characters {

// A Unicode scalar value, or a negative value for none (empty or ill-formed input).
using Scalar = std::int32_t;

using unicode::isAscii;
inline bool isAsciiByte(char c) { return static_cast<unsigned char>(c) < 0x80; }
// The ASCII letters and digits, which are all the ASCII characters `isLetter` and `isNumber` accept.
inline bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first scalar of `character` (a whole character, or at least its first code point).
Scalar firstScalar(std::string_view character);
bool isLetter(Scalar c);
bool isNumber(Scalar c);
bool isUppercase(Scalar c);
bool isWhitespace(Scalar c);
bool isNewline(Scalar c);

// The walk itself lives with the other grapheme operations.
using unicode::forEachGrapheme;
using unicode::VisitorRef;

// Calls run(start, end, count) for every longest run of characters of valid UTF-8 `text` that
// belongs(character, its first scalar) accepts, in order, with the run's count of characters.
template <typename Belongs, typename Run> void forEachRun(std::string_view text, Belongs belongs, Run run) {
    std::size_t runStart = 0, runEnd = 0, runCount = 0;
    forEachGrapheme(text, [&](std::size_t start, std::size_t end) {
        const std::string_view character = text.substr(start, end - start);
        // A character of one byte is an ASCII character without anything joined to it.
        const Scalar first = character.size() == 1 ? static_cast<Scalar>(character[0]) : firstScalar(character);
        if (belongs(character, first)) {
            if (runCount == 0) runStart = start;
            ++runCount;
            runEnd = end;
        } else if (runCount > 0) {
            run(runStart, runEnd, runCount);
            runCount = 0;
        }
        return true;
    });
    if (runCount > 0) run(runStart, runEnd, runCount);
}

// Lower case, precomposed: two spellings of the same word meet as the same bytes.
std::string lowerNfc(std::string_view text);

// Precomposed, with invalid UTF-8 repaired.
std::string nfcRepaired(std::string_view text);
// The same as a view: `text` itself when it already is valid NFC (as ASCII always is), otherwise
// the precomposed and repaired text put into `buffer`.
std::string_view nfcRepairedView(std::string_view text, std::string& buffer);

} // namespace kobalind::TextTools::characters
