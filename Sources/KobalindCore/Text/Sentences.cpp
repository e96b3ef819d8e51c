/*
 * Cuts display texts from page text: truncate shortens a text by grapheme count and adds an
 * ellipsis. firstSentence flattens line breaks and splits the text with ICU's sentence break
 * iterator. It then skips short, few-word and boilerplate sentences and truncates the first that
 * remains. The sentence splitter and the space-only word count serve firstSentence alone.
 */
#include <KobalindCore/Text/Sentences.h>

#include <KobalindCore/Values/BreakWalk.h>
#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Values/Unicode.h>

#include <unicode/brkiter.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace kobalind::TextTools {

namespace {

// Trimmed, non-empty sentences of `text`, at most `maxCount` of them.
std::vector<std::string> sentences(const std::string& text, std::size_t maxCount) {
    std::vector<std::string> result;
    if (maxCount == 0) return result;
    // One iterator per thread, so concurrent callers never share its state; when it cannot be
    // made, the whole trimmed text counts as one sentence.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = unicode::breaks::make(unicode::breaks::Kind::sentence);
    if (!iterator) {
        std::string whole = unicode::trimmed(text);
        if (!whole.empty()) result.push_back(std::move(whole));
        return result;
    }
    auto take = [&](std::size_t start, std::size_t end) {
        std::string sentence = unicode::trimmed(std::string_view(text).substr(start, end - start));
        if (!sentence.empty()) result.push_back(std::move(sentence));
        // Answers whether the walk should go on: false once maxCount sentences are kept.
        return result.size() < maxCount;
    };
    unicode::breaks::walk(*iterator, text, unicode::VisitorRef(take));
    return result;
}

// Words separated by runs of U+0020 only.
std::size_t spaceSeparatedWordCount(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    unicode::forEachGrapheme(text, [&](std::size_t start, std::size_t end) {
        // Only a grapheme that is exactly one U+0020 separates words, so "a  b" counts 2 while
        // "a\tb" and a no-break space count as one word.
        bool space = text.substr(start, end - start) == " ";
        if (!space && !inWord) ++count;
        inWord = !space;
        return true;
    });
    return count;
}

} // namespace

std::string truncate(std::string_view text, std::size_t maxLength) {
    std::string s = unicode::repairUtf8(text);
    if (maxLength == 0) return {};
    std::size_t index = 0, cutEnd = 0;
    std::optional<std::size_t> lastSpaceIndex, lastSpaceOffset;
    bool tooLong = false;
    unicode::forEachGrapheme(s, [&](std::size_t start, std::size_t end) {
        // Reaching a grapheme at index maxLength means the text has more than maxLength
        // characters, so it must be cut.
        if (index == maxLength) {
            tooLong = true;
            return false;
        }
        // Spaces are remembered only within the first maxLength - 1 characters, the part the cut
        // can keep before the ellipsis.
        if (index + 1 < maxLength && std::string_view(s).substr(start, end - start) == " ") {
            lastSpaceIndex = index;
            lastSpaceOffset = start;
        }
        if (index + 1 == maxLength) cutEnd = start; // the cut keeps maxLength - 1 characters
        ++index;
        return true;
    });
    if (!tooLong) return s;
    std::string cut = s.substr(0, cutEnd);
    // With maxLength 10, "abcdef ghijkl" has its space at index 6 > 5 and becomes "abcdef…". "abcd
    // efghijkl" (space at 4) keeps nine characters instead: "abcd efgh…".
    if (lastSpaceIndex && *lastSpaceIndex > maxLength / 2) cut.resize(*lastSpaceOffset);
    return cut + "\u2026";
}

std::optional<std::string> firstSentence(std::string_view text, std::size_t maxLength) {
    std::string flat = unicode::repairUtf8(text);
    // Line breaks become spaces before splitting, since the word count below sees only U+0020 as a
    // separator.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    static constexpr std::array<std::string_view, 7> kBoilerplate = {
        "cookie", "javascript", "anmelden", "sign in", "log in", "newsletter", "akzeptieren"};
    for (const std::string& sentence : sentences(flat, 41)) {
        if (unicode::graphemeCount(sentence, 40) < 40) continue;
        if (spaceSeparatedWordCount(sentence) < 6) continue;
        std::string lower = unicode::lowercased(sentence);
        // Matched as substrings of the lower-cased sentence, so "Cookies" or
        // "Newsletter-Anmeldung" count as boilerplate too.
        bool boilerplate = std::any_of(kBoilerplate.begin(), kBoilerplate.end(),
                                       [&](std::string_view b) { return lower.find(b) != std::string::npos; });
        if (boilerplate) continue;
        return truncate(sentence, maxLength);
    }
    return std::nullopt;
}

} // namespace kobalind::TextTools
