#pragma once
// Walking a text by user-perceived characters (extended grapheme clusters): the one notion of a
// character that every text operation counts, cuts and classifies by. Unlike the operations built
// on it, these expect valid UTF-8 (callers repair their input first); they never throw, and are
// reentrant and safe to call from any number of threads at once.

#include <KobalindCore/Values/Unicode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::TextTools::characters {

// A Unicode scalar value, or a negative value for none (empty or ill-formed input).
using Scalar = std::int32_t;

bool isAscii(std::string_view text);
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

// Segments text[from, to), which must start and end at character boundaries, with ICU. Returns
// false when `visit` stopped the walk.
bool visitSegmented(std::string_view text, std::size_t from, std::size_t to, VisitorRef visit);

// Walks code points that stand alone (see unicode::nextStretches): each is a character, except that
// CR LF is one. Returns false when stopped.
template <typename Visit> bool visitPlain(std::string_view text, std::size_t from, std::size_t to, Visit& visit) {
    for (std::size_t i = from; i < to;) {
        const std::size_t end = unicode::plainCharacterEnd(text, i, to);
        if (!visit(i, end)) return false;
        i = end;
    }
    return true;
}

// Calls visit(start, end) for each character of valid UTF-8 `text`, in order, until it returns false.
// Only the stretches around code points that may join their neighbours go through ICU (see
// unicode::nextStretches); the rest, nearly all of a typical page, is walked directly.
template <typename Visit> void forEach(std::string_view text, Visit visit) {
    for (std::size_t i = 0; i < text.size();) {
        const unicode::Stretches stretch = unicode::nextStretches(text, i);
        if (!visitPlain(text, i, stretch.complexStart, visit)) return;
        if (stretch.complexStart == text.size()) return;
        if (stretch.complexEnd > stretch.complexStart &&
            !visitSegmented(text, stretch.complexStart, stretch.complexEnd, VisitorRef(visit)))
            return;
        i = stretch.complexEnd;
    }
}

// Calls run(start, end, count) for every longest run of characters of valid UTF-8 `text` that
// belongs(character, its first scalar) accepts, in order, with the run's count of characters.
template <typename Belongs, typename Run> void forEachRun(std::string_view text, Belongs belongs, Run run) {
    std::size_t runStart = 0, runEnd = 0, runCount = 0;
    forEach(text, [&](std::size_t start, std::size_t end) {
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

// Number of characters of valid UTF-8 `text`, counting no further than `cap`.
std::size_t count(std::string_view text, std::size_t cap = SIZE_MAX);

// Byte offset of the start of character `index` (text.size() when there are not that many).
std::size_t offset(std::string_view text, std::size_t index);

// Byte offsets of every character start plus the end of the text.
std::vector<std::size_t> bounds(std::string_view text);

// Lower case, precomposed: two spellings of the same word meet as the same bytes.
std::string lowerNfc(std::string_view text);

// Precomposed, with invalid UTF-8 repaired.
std::string nfcRepaired(std::string_view text);
// The same as a view: `text` itself when it already is valid NFC (as ASCII always is), otherwise
// the precomposed and repaired text put into `buffer`.
std::string_view nfcRepairedView(std::string_view text, std::string& buffer);

} // namespace kobalind::TextTools::characters
