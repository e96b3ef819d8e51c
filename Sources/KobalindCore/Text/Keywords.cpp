#include <KobalindCore/Text/Keywords.h>

#include <KobalindCore/System/Assert.h>
#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Text/Words.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace kobalind::TextTools {

namespace {

// Calls take(word) for the words of valid NFC `text` as written, in order: runs of characters that
// are a hyphen, a letter or a number, with leading and trailing hyphens trimmed. An ASCII character
// needs no property lookup.
template <typename Take> void forEachOriginalWord(std::string_view text, Take take) {
    characters::forEachRun(
        text,
        [](std::string_view ch, characters::Scalar c) {
            if (ch.size() == 1) return ch[0] == '-' || characters::isAsciiLetterOrDigit(ch[0]);
            return characters::isLetter(c) || characters::isNumber(c);
        },
        [&](std::size_t start, std::size_t end, std::size_t) {
            std::string_view token = text.substr(start, end - start);
            while (!token.empty() && token.front() == '-') token.remove_prefix(1);
            while (!token.empty() && token.back() == '-') token.remove_suffix(1);
            if (!token.empty()) take(token);
        });
}

bool allNumbers(std::string_view word) {
    bool all = true;
    unicode::forEachGrapheme(word, [&](std::size_t start, std::size_t end) {
        if (!characters::isNumber(characters::firstScalar(word.substr(start, end - start)))) all = false;
        return all;
    });
    return all;
}

enum class DisplayRule { firstCapitalised, shortestCapitalised };

// Words are short: hash them eight bytes at a time, inline.
struct WordHash {
    std::size_t operator()(std::string_view s) const {
        std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
            h ^= h >> 32;
        }
        if (i < s.size()) {
            std::uint64_t w = 0;
            std::memcpy(&w, s.data() + i, s.size() - i);
            h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
        }
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// One pass over all texts. Each distinct word as written is looked at once (lower-cased, measured,
// checked against the stop words, stemmed) and remembered, so a word that comes again costs one
// lookup; a stem remembers the last text that counted it instead of a set per text.
class Counter {
public:
    Counter(std::size_t minLength, DisplayRule rule) : minLength_(minLength), rule_(rule) {}

    void addText(std::string_view nfcText, std::size_t textIndex) {
        forEachOriginalWord(nfcText, [&](std::string_view word) { addWord(word, textIndex); });
    }

    std::vector<KeywordCount> result() && {
        std::vector<KeywordCount> out;
        out.reserve(stems_.size());
        for (Stem& stem : stems_) out.push_back({std::move(stem.key), std::move(stem.display), stem.count});
        // Keys are NFC, so byte order is scalar order; keys are unique, so the order is total.
        std::sort(out.begin(), out.end(), [](const KeywordCount& a, const KeywordCount& b) {
            if (a.count != b.count) return a.count > b.count;
            return a.key < b.key;
        });
        return out;
    }

private:
    static constexpr std::uint32_t skipped = UINT32_MAX;
    static constexpr std::size_t unmeasured = SIZE_MAX;

    struct Word {
        std::uint32_t stem = skipped; // index into stems_, or skipped
        bool upper = false;           // starts with an upper-case letter
        std::size_t length = unmeasured; // characters, measured when first needed
    };
    struct Stem {
        std::string key, display;
        std::size_t count = 0;
        std::size_t lastText = SIZE_MAX; // the last text that counted this stem
        bool displayUpper = false;
        std::size_t displayLength = unmeasured;
    };

    static std::size_t lengthOf(std::string_view word) {
        return characters::isAscii(word) ? word.size() : unicode::graphemeCount(word);
    }

    Word look(std::string_view word) {
        Word info;
        if (characters::isAscii(word)) {
            // ASCII is its own NFC, one byte per character (no CR inside a word), lower-cased byte by byte.
            info.upper = word.front() >= 'A' && word.front() <= 'Z';
            info.length = word.size();
            if (word.size() < minLength_) return info;
            lower_.assign(word);
            bool digits = true;
            for (char& c : lower_) {
                c = unicode::asciiLower(c);
                digits = digits && c >= '0' && c <= '9';
            }
            if (digits || isStopWordNfc(lower_)) return info;
            info.stem = stemIndex(std::string_view(lower_).substr(0, std::min(lower_.size(), stemLength)));
            return info;
        }
        info.upper = characters::isUppercase(characters::firstScalar(word));
        const std::string lower = characters::lowerNfc(word);
        if (unicode::graphemeCount(lower, minLength_) < minLength_) return info;
        if (isStopWordNfc(lower) || allNumbers(lower)) return info;
        info.stem = stemIndex(stem(lower));
        return info;
    }

    std::uint32_t stemIndex(std::string_view key) {
        auto found = stemIndex_.find(key);
        if (found != stemIndex_.end()) return found->second;
        const auto index = static_cast<std::uint32_t>(stems_.size());
        stems_.push_back({std::string(key), {}, 0, SIZE_MAX, false, unmeasured});
        stemIndex_.emplace(stems_.back().key, index);
        return index;
    }

    // The word as written, looked at when first seen. An open-addressing table of indices into
    // words_ with the hashes beside them: a word seen before costs one hash and mostly one probe.
    std::pair<const std::string&, Word&> seen(std::string_view text) {
        const std::size_t hash = WordHash{}(text);
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        for (; slots_[i].index != emptySlot; i = (i + 1) & mask) {
            Seen& candidate = words_[slots_[i].index];
            if (slots_[i].hash == hash && candidate.text == text) return {candidate.text, candidate.word};
        }
        slots_[i] = {hash, static_cast<std::uint32_t>(words_.size())};
        words_.push_back({std::string(text), look(text)});
        if (2 * words_.size() > slots_.size()) grow();
        return {words_.back().text, words_.back().word};
    }

    void grow() {
        std::vector<Slot> slots(2 * slots_.size());
        const std::size_t mask = slots.size() - 1;
        for (const Slot& slot : slots_) {
            if (slot.index == emptySlot) continue;
            std::size_t i = slot.hash & mask;
            while (slots[i].index != emptySlot) i = (i + 1) & mask;
            slots[i] = slot;
        }
        slots_ = std::move(slots);
    }

    void addWord(std::string_view written, std::size_t textIndex) {
        const auto [text, word] = seen(written);
        if (word.stem == skipped) return;
        // text and word live in words_, which the next seen() may move when it grows: nothing here
        // may look up another word while they are in use.
        const Seen* const heldIn = words_.data();
        Stem& stem = stems_[word.stem];
        if (stem.lastText != textIndex) {
            stem.lastText = textIndex;
            ++stem.count;
        }
        if (stem.display.empty()) { // words are never empty, so only a new stem has no display form
            KOBALIND_ASSERT(words_.data() == heldIn, "Keywords: a word's references were held across the lookup of another");
            setDisplay(stem, text, word);
            return;
        }
        bool replace = word.upper && !stem.displayUpper;
        if (rule_ == DisplayRule::shortestCapitalised && word.upper && stem.displayUpper) {
            if (word.length == unmeasured) word.length = lengthOf(text);
            if (stem.displayLength == unmeasured) stem.displayLength = lengthOf(stem.display);
            replace = word.length < stem.displayLength;
        }
        KOBALIND_ASSERT(words_.data() == heldIn, "Keywords: a word's references were held across the lookup of another");
        if (replace) setDisplay(stem, text, word);
    }

    static void setDisplay(Stem& stem, const std::string& text, const Word& word) {
        stem.display = text;
        stem.displayUpper = word.upper;
        stem.displayLength = word.length;
    }

    std::size_t minLength_;
    DisplayRule rule_;
    std::deque<Stem> stems_; // stays in place as it grows
    std::unordered_map<std::string_view, std::uint32_t, WordHash> stemIndex_; // views into stems_' keys
    struct Seen {
        std::string text;
        Word word;
    };
    struct Slot {
        std::size_t hash = 0;
        std::uint32_t index = emptySlot;
    };
    static constexpr std::uint32_t emptySlot = UINT32_MAX;
    std::vector<Seen> words_;
    std::vector<Slot> slots_ = std::vector<Slot>(1024); // a power of two, at most half full
    std::string lower_; // reused for ASCII words
};

std::vector<KeywordCount> countKeywords(const std::vector<std::string>& texts, std::size_t minLength,
                                        DisplayRule rule) {
    Counter counter(minLength, rule);
    std::string repaired;
    for (std::size_t i = 0; i < texts.size(); ++i) counter.addText(characters::nfcRepairedView(texts[i], repaired), i);
    return std::move(counter).result();
}

} // namespace

std::vector<std::string> topKeywords(const std::vector<std::string>& texts, std::size_t limit, std::size_t minLength) {
    std::vector<KeywordCount> counted = countKeywords(texts, minLength, DisplayRule::firstCapitalised);
    std::vector<std::string> result;
    for (std::size_t i = 0; i < counted.size() && i < limit; ++i) result.push_back(std::move(counted[i].display));
    return result;
}

std::vector<KeywordCount> keywordCounts(const std::vector<std::string>& texts, std::size_t minLength) {
    return countKeywords(texts, minLength, DisplayRule::shortestCapitalised);
}

} // namespace kobalind::TextTools
