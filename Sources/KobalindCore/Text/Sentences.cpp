#include <KobalindCore/Text/Sentences.h>

#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Values/Unicode.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace kobalind::TextTools {

namespace {

std::unique_ptr<icu::BreakIterator> makeSentenceIterator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
}

// Trimmed, non-empty sentences of `text`, at most `maxCount` of them.
std::vector<std::string> sentences(const std::string& text, std::size_t maxCount) {
    std::vector<std::string> result;
    thread_local std::unique_ptr<icu::BreakIterator> iterator = makeSentenceIterator();
    icu::BreakIterator* it = iterator.get();
    if (!it) {
        std::string whole = unicode::trimmed(text);
        if (!whole.empty()) result.push_back(std::move(whole));
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText local = UTEXT_INITIALIZER;
    UText* ut = utext_openUTF8(&local, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return result;
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        int32_t start = it->first();
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE && result.size() < maxCount;
             start = end, end = it->next()) {
            std::string sentence = unicode::trimmed(std::string_view(text).substr(
                static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
            if (!sentence.empty()) result.push_back(std::move(sentence));
        }
    }
    UText empty = UTEXT_INITIALIZER;
    UErrorCode ignored = U_ZERO_ERROR;
    UText* none = utext_openUTF8(&empty, "", 0, &ignored);
    if (U_SUCCESS(ignored)) it->setText(none, ignored);
    utext_close(ut);
    utext_close(none);
    return result;
}

// Words separated by runs of U+0020 only.
std::size_t spaceSeparatedWordCount(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    characters::forEach(text, [&](std::size_t start, std::size_t end) {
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
    characters::forEach(s, [&](std::size_t start, std::size_t end) {
        if (index == maxLength) {
            tooLong = true;
            return false;
        }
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
    if (lastSpaceIndex && *lastSpaceIndex > maxLength / 2) cut.resize(*lastSpaceOffset);
    return cut + "\u2026";
}

std::optional<std::string> firstSentence(std::string_view text, std::size_t maxLength) {
    std::string flat = unicode::repairUtf8(text);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    static constexpr std::array<std::string_view, 7> kBoilerplate = {
        "cookie", "javascript", "anmelden", "sign in", "log in", "newsletter", "akzeptieren"};
    for (const std::string& sentence : sentences(flat, 41)) {
        if (characters::count(sentence, 40) < 40) continue;
        if (spaceSeparatedWordCount(sentence) < 6) continue;
        std::string lower = unicode::lowercased(sentence);
        bool boilerplate = std::any_of(kBoilerplate.begin(), kBoilerplate.end(),
                                       [&](std::string_view b) { return lower.find(b) != std::string::npos; });
        if (boilerplate) continue;
        return truncate(sentence, maxLength);
    }
    return std::nullopt;
}

} // namespace kobalind::TextTools
