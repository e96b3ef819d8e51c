/*
 * Splits text into lower-case NFC words made of letters and numbers, filters them against a fixed
 * stop-word table, cuts stems to `stemLength` characters, and joins strings with a separator. The
 * stop-word table is built once on first use. It holds a list that keeps the array's order for
 * stopWords() and a hash set for membership tests. isStopWord normalises its argument before the
 * lookup. words() normalises the whole text once, so each word it cuts is checked with
 * isStopWordNfc directly.
 */
#include <KobalindCore/Text/Words.h>

#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Values/Unicode.h>

#include <array>
#include <unordered_set>

namespace kobalind::TextTools {

namespace {

constexpr std::array<const char*, 164> kStopWords = {
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einer", "eines", "einem", "einen", "und",
    "oder", "aber", "mit", "von", "vom", "zu", "zum", "zur", "auf", "aus", "bei", "f\u00fcr", "fur", "ist",
    "sind", "war", "wird", "werden", "im", "in", "an", "am", "als", "auch", "nicht", "noch", "nur", "wie",
    "was", "wer", "wo", "so", "es", "er", "sie", "wir", "ihr", "du", "ich", "man", "sich", "hat", "haben",
    "kann", "k\u00f6nnen", "mehr", "\u00fcber", "uber", "unter", "nach", "vor", "bis", "ab", "je", "pro",
    "dass", "wenn", "dann", "alle", "alles", "ohne", "beim", "ins", "diese", "dieser", "dieses", "mein",
    "meine", "dein", "deine", "unser", "unsere", "euer", "gibt", "neue", "neuen", "neu", "the", "a", "and",
    "or", "of", "to", "for", "on", "with", "is", "are", "be", "by", "at", "it", "this", "that", "from", "as",
    "how", "what", "why", "you", "your", "we", "our", "my", "do", "did", "which", "vs", "www", "com", "de",
    "ch", "org", "net", "io", "html", "https", "http", "seite", "page", "home", "start", "zusammenfassung",
    "gespeichert", "habe", "etwas", "gespeicherten", "tabs", "tab", "bereich", "sollte", "sollten",
    "anschauen", "meinen", "mir", "mich", "welche", "welcher", "zeige", "finde", "gespeichertes", "frage",
    "fragen", "eigentlich", "bitte", "kannst", "k\u00f6nnte", "worum", "geht", "dar\u00fcber", "dazu",
};

// `list` keeps the array order that stopWords() hands out; `set` holds the same strings for
// constant-time membership.
struct StopWordTable {
    std::vector<std::string> list;
    std::unordered_set<std::string> set; // lookups only, never iterated
    StopWordTable() {
        for (const char* w : kStopWords) {
            list.emplace_back(w);
            set.emplace(w);
        }
    }
};

// A function-local static, so the table is built on the first call rather than at program start.
const StopWordTable& stopWordTable() {
    static const StopWordTable table; // thread-safe one-time initialisation
    return table;
}

} // namespace

const std::vector<std::string>& stopWords() { return stopWordTable().list; }

// Normalising first lets a decomposed spelling meet the precomposed entries of the set.
bool isStopWord(std::string_view word) { return isStopWordNfc(characters::nfcRepaired(word)); }

bool isStopWordNfc(const std::string& nfcWord) { return stopWordTable().set.count(nfcWord) != 0; }

std::vector<std::string> words(std::string_view text, bool keepStopWords) {
    // Lowering and normalising the whole text once makes every slice cut from `lower` already NFC,
    // so the lookup below needs no second normalisation.
    const std::string lower = characters::lowerNfc(text);
    std::vector<std::string> result;
    characters::forEachRun(
        lower, [](std::string_view, characters::Scalar c) { return characters::isLetter(c) || characters::isNumber(c); },
        [&](std::size_t start, std::size_t end, std::size_t length) {
            // Runs shorter than 2 are never words, whether or not stop words are kept.
            if (length < 2) return;
            std::string word = lower.substr(start, end - start);
            if (keepStopWords || !isStopWordNfc(word)) result.push_back(std::move(word));
        });
    return result;
}

std::string stem(std::string_view word) {
    // Repairing comes first so the grapheme offset is taken over valid UTF-8; with stemLength 6,
    // "keyboards" gives "keyboa".
    std::string valid = unicode::repairUtf8(word);
    const std::size_t end = unicode::graphemeOffset(valid, stemLength);
    // An offset at or past the end means nothing lies beyond the sixth character, so the repaired
    // word is returned whole.
    if (end >= valid.size()) return valid; // stemLength characters or fewer
    return valid.substr(0, end);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::size_t size = 0;
    // One separator is counted per part, one more than the result needs, so the appends below
    // never reallocate: {"ab", "c"} joined by ", " reserves 7 bytes for a 5-byte result.
    for (const std::string& part : parts) size += part.size() + separator.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

} // namespace kobalind::TextTools
