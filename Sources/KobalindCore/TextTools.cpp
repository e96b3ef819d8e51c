/*
 * Text utilities built on ICU: walking grapheme clusters, extracting words and counted keywords
 * with stop words and stems, splitting sentences, truncating, decoding HTML character references,
 * and turning an HTML page into readable plain text. Most character-level work goes through
 * forEachCharacter, which steps through pure ASCII directly and otherwise borrows a per-thread ICU
 * character break iterator. readableText runs a fixed sequence of case-insensitive regex passes
 * over the page in UTF-16: it captures the title, blanks out comments and unwanted elements, takes
 * an article or main body if it is long enough, and replaces tags. All passes share one step
 * Budget, so once the budget is spent the remaining passes are skipped rather than left running.
 * The result then has its references decoded, its lines tidied and its length capped.
 */
#include "TextTools.h"

#include "Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace kobalind::TextTools {

namespace {

// ---------------------------------------------------------------------------------------------
// Characters (extended grapheme clusters)

bool isAscii(std::string_view text) {
    // A byte of 0x80 or above belongs to a multi-byte UTF-8 sequence; text without one needs
    // neither ICU segmentation nor normalisation.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Decodes only the first scalar of a cluster, reading at most 4 bytes because no UTF-8 scalar is
// longer. An empty cluster gives -1, and U8_NEXT yields a negative value for an ill-formed
// sequence.
UChar32 firstScalar(std::string_view cluster) {
    if (cluster.empty()) return -1;
    const auto* s = reinterpret_cast<const std::uint8_t*>(cluster.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(std::min<std::size_t>(cluster.size(), 4)), c);
    return c;
}

// Each predicate tests c >= 0 first, so the negative results of firstScalar count as no letter,
// number, capital or space.
bool isLetter(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool isNumber(UChar32 c) { return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool isUppercase(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool isWhitespace(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
// Matches LF, VT, FF, CR, NEL, LINE SEPARATOR and PARAGRAPH SEPARATOR.
bool isNewline(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Returns null when ICU cannot build the iterator; forEachCharacter then falls back to code
// points.
std::unique_ptr<icu::BreakIterator> makeCharacterIterator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
}

// Break iterators are not thread-safe, and creating one costs more than segmenting a short text:
// keep one per thread, and fall back to a fresh one if a walk ever nests inside another.
struct CharacterIteratorLease {
    // The first lease on a thread takes the shared iterator, creating it lazily, and marks it
    // busy. A lease made while that one is alive, for example from inside a visit callback, builds
    // a private iterator instead.
    CharacterIteratorLease() {
        if (!busy) {
            if (!shared) shared = makeCharacterIterator();
            iterator = shared.get();
            owner = true;
            busy = true;
        } else {
            own = makeCharacterIterator();
            iterator = own.get();
        }
    }
    // Only the lease that took the shared iterator clears `busy`, so an inner lease ending does
    // not free the iterator an outer walk still uses.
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

// Calls visit(start, end) for each character of valid UTF-8 `text`, in order, until it returns false.
template <typename Visit> void forEachCharacter(std::string_view text, Visit visit) {
    // The ASCII path never touches ICU, so it works even where no break iterator could be created.
    if (isAscii(text)) {
        // In ASCII only CR LF joins into one character.
        for (std::size_t i = 0; i < text.size();) {
            // "a\r\nb" is visited as [0,1), [1,3), [3,4).
            std::size_t end = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? i + 2 : i + 1;
            if (!visit(i, end)) return;
            i = end;
        }
        return;
    }
    CharacterIteratorLease lease;
    icu::BreakIterator* it = lease.iterator;
    UErrorCode status = U_ZERO_ERROR;
    UText local = UTEXT_INITIALIZER;
    UText* ut = utext_openUTF8(&local, text.data(), static_cast<int64_t>(text.size()), &status);
    // A missing iterator or a failed UText both lead here. U8_NEXT always advances at least one
    // byte, even over an ill-formed sequence, so this loop ends.
    if (U_FAILURE(status) || !it) {
        // Without ICU's segmentation fall back to code points, which is still safe.
        const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
        std::size_t i = 0;
        while (i < text.size()) {
            int32_t j = 0;
            UChar32 c;
            U8_NEXT(s + i, j, static_cast<int32_t>(std::min<std::size_t>(text.size() - i, 4)), c);
            if (!visit(i, i + static_cast<std::size_t>(j))) break;
            i += static_cast<std::size_t>(j);
        }
        // `ut` may be null when opening failed, so it is closed only if present.
        if (ut) utext_close(ut);
        return;
    }
    // With a UTF-8 UText the boundaries ICU reports are byte offsets into `text`, which is what
    // `visit` receives.
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        int32_t start = it->first();
        // Each pair of neighbouring boundaries is one cluster, and the walk stops as soon as visit
        // returns false.
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
            if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) break;
    }
    // Detach the iterator from the stack UText before it goes away.
    UText empty = UTEXT_INITIALIZER;
    UErrorCode ignored = U_ZERO_ERROR;
    // The iterator is kept per thread and outlives this call, so it is pointed at an empty text
    // before `ut` and the caller's bytes go away.
    UText* none = utext_openUTF8(&empty, "", 0, &ignored);
    if (U_SUCCESS(ignored)) it->setText(none, ignored);
    utext_close(ut);
    utext_close(none);
}

// Byte offsets of every character start plus the end of the text.
std::vector<std::size_t> characterBounds(std::string_view text) {
    std::vector<std::size_t> bounds;
    // Reserves the most bounds possible: one per byte plus the end.
    bounds.reserve(text.size() + 1);
    forEachCharacter(text, [&](std::size_t start, std::size_t) { bounds.push_back(start); return true; });
    // The closing bound lets character i always be read as bounds[i] to bounds[i + 1].
    bounds.push_back(text.size());
    return bounds;
}

// Lower case, precomposed: two spellings of the same word meet as the same bytes.
std::string lowerNfc(std::string_view text) {
    // Lowering comes before NFC, and a result that is ASCII after lowering skips normalisation
    // because ASCII is already NFC.
    std::string lower = unicode::lowercased(text);
    if (isAscii(lower)) return lower;
    return unicode::nfc(lower);
}

std::string nfcRepaired(std::string_view text) {
    // ASCII input is already valid and NFC and is only copied.
    if (isAscii(text)) return std::string(text);
    return unicode::nfc(text); // repairs as well
}

// ---------------------------------------------------------------------------------------------
// Stop words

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

// `list` keeps the array order; `set` holds the same strings for lookups.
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

const StopWordTable& stopWordTable() {
    static const StopWordTable table; // thread-safe one-time initialisation
    return table;
}

// Expects NFC input and does no normalisation of its own.
bool isStopWordNfc(const std::string& nfcWord) { return stopWordTable().set.count(nfcWord) != 0; }

// Words as written (NFC), hyphens inside words kept, leading and trailing hyphens trimmed.
std::vector<std::string> originalWords(const std::string& text) {
    std::vector<std::string> result;
    std::size_t tokenStart = 0, tokenEnd = 0;
    bool inToken = false;
    // Trims hyphens from both ends of the token, so "--foo-bar-" becomes "foo-bar" and a token
    // made only of hyphens is dropped.
    auto flush = [&] {
        if (!inToken) return;
        std::string_view token(text.data() + tokenStart, tokenEnd - tokenStart);
        while (!token.empty() && token.front() == '-') token.remove_prefix(1);
        while (!token.empty() && token.back() == '-') token.remove_suffix(1);
        if (!token.empty()) result.emplace_back(token);
        inToken = false;
    };
    forEachCharacter(text, [&](std::size_t start, std::size_t end) {
        std::string_view ch(text.data() + start, end - start);
        UChar32 c = firstScalar(ch);
        // Only the ASCII hyphen-minus joins words; other dashes split them like any other
        // non-letter.
        if (ch == "-" || isLetter(c) || isNumber(c)) {
            if (!inToken) tokenStart = start;
            inToken = true;
            tokenEnd = end;
        } else {
            flush();
        }
        return true;
    });
    flush();
    return result;
}

// The walk stops at the first cluster that is not a number, because visit returns `all`. An empty
// word counts as all numbers; countKeywords uses this to drop words such as "123".
bool allNumbers(std::string_view word) {
    bool all = true;
    forEachCharacter(word, [&](std::size_t start, std::size_t end) {
        if (!isNumber(firstScalar(word.substr(start, end - start)))) all = false;
        return all;
    });
    return all;
}

// firstCapitalised keeps the first spelling seen unless a capitalised one replaces a lower-case
// one; shortestCapitalised also prefers a shorter capitalised spelling over a longer one.
enum class DisplayRule { firstCapitalised, shortestCapitalised };

std::vector<KeywordCount> countKeywords(const std::vector<std::string>& texts, std::size_t minLength,
                                        DisplayRule rule) {
    // `counts` holds, per stem, the number of texts it occurs in, not the number of occurrences;
    // `displays` holds the spelling shown for each stem.
    std::unordered_map<std::string, std::size_t> counts;
    std::unordered_map<std::string, std::string> displays;
    for (const std::string& raw : texts) {
        // A fresh `seen` for each text means a stem adds at most one to its count per text.
        std::unordered_set<std::string> seen;
        // originalWords keeps case and inner hyphens for display, while the lowered copy is used
        // for filtering and as the key.
        for (std::string& word : originalWords(nfcRepaired(raw))) {
            std::string lower = lowerNfc(word);
            // minLength is counted in grapheme clusters of the lowered word.
            if (unicode::graphemeCount(lower) < minLength) continue;
            if (isStopWordNfc(lower)) continue;
            if (allNumbers(lower)) continue;
            // The stem is the key, so "Keyboard" and "keyboards" both count under "keyboa".
            std::string key = stem(lower);
            if (seen.insert(key).second) ++counts[key];
            auto found = displays.find(key);
            if (found == displays.end()) {
                // The first spelling seen becomes the display.
                displays.emplace(key, std::move(word));
                continue;
            }
            bool wordUpper = isUppercase(firstScalar(word));
            bool currentUpper = isUppercase(firstScalar(found->second));
            // A display of "apple" gives way to a later "Apple". With shortestCapitalised,
            // "Apples" then also gives way to "Apple", because 5 clusters are fewer than 6.
            bool replace = wordUpper && !currentUpper;
            if (rule == DisplayRule::shortestCapitalised && wordUpper && currentUpper &&
                unicode::graphemeCount(word) < unicode::graphemeCount(found->second))
                replace = true;
            if (replace) found->second = std::move(word);
        }
    }
    std::vector<KeywordCount> result;
    result.reserve(counts.size());
    // Every counted key received a display the first time it was seen, so displays[key] never
    // creates an empty entry here.
    for (const auto& [key, count] : counts) result.push_back({key, displays[key], count});
    // Keys are NFC, so byte order is scalar order; keys are unique, so the order is total.
    std::stable_sort(result.begin(), result.end(), [](const KeywordCount& a, const KeywordCount& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.key < b.key;
    });
    return result;
}

// ---------------------------------------------------------------------------------------------
// Sentences

std::unique_ptr<icu::BreakIterator> makeSentenceIterator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
}

// Trimmed, non-empty sentences of `text`, at most `maxCount` of them.
std::vector<std::string> sentences(const std::string& text, std::size_t maxCount) {
    std::vector<std::string> result;
    // One iterator per thread, created on the first call on that thread. If creation failed, the
    // whole trimmed text stands as one sentence.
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
    // When the UText cannot be opened, the result is empty rather than the whole text.
    if (U_FAILURE(status)) return result;
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        int32_t start = it->first();
        // Stops once maxCount sentences have been kept; sentences that trim to nothing do not
        // count toward that limit.
        for (int32_t end = it->next(); end != icu::BreakIterator::DONE && result.size() < maxCount;
             start = end, end = it->next()) {
            std::string sentence = unicode::trimmed(std::string_view(text).substr(
                static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
            if (!sentence.empty()) result.push_back(std::move(sentence));
        }
    }
    // Points the thread-kept iterator at an empty text before `ut` is closed, as forEachCharacter
    // does.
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
    forEachCharacter(text, [&](std::size_t start, std::size_t end) {
        bool space = text.substr(start, end - start) == " ";
        if (!space && !inWord) ++count;
        inWord = !space;
        return true;
    });
    return count;
}

// ---------------------------------------------------------------------------------------------
// Entities

struct NamedEntity {
    std::string_view name;
    std::string_view replacement;
};

// Name lookup is case-sensitive, so "Auml" and "auml" are separate entries, and "szlig" expands to
// two letters rather than one.
constexpr std::array<NamedEntity, 30> kEntities = {{
    {"amp", "&"},          {"lt", "<"},           {"gt", ">"},           {"quot", "\""},
    {"apos", "'"},         {"nbsp", " "},         {"auml", "\u00e4"},    {"ouml", "\u00f6"},
    {"uuml", "\u00fc"},    {"Auml", "\u00c4"},    {"Ouml", "\u00d6"},    {"Uuml", "\u00dc"},
    {"szlig", "ss"},       {"eacute", "\u00e9"},  {"egrave", "\u00e8"},  {"agrave", "\u00e0"},
    {"ndash", "\u2013"},   {"mdash", "\u2014"},   {"hellip", "\u2026"},  {"laquo", "\u00ab"},
    {"raquo", "\u00bb"},   {"rsquo", "\u2019"},   {"lsquo", "\u2018"},   {"rdquo", "\u201d"},
    {"ldquo", "\u201c"},   {"euro", "\u20ac"},    {"copy", "\u00a9"},    {"reg", "\u00ae"},
    {"middot", "\u00b7"},  {"bull", "\u2022"},
}};

// Digits only (no sign), non-empty, fitting 32 bits.
std::optional<std::uint32_t> parseNumber(std::string_view digits, unsigned radix) {
    // An empty digit string is rejected, so "&#;" and "&#x;" stay literal.
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : digits) {
        unsigned d;
        if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
        else if (radix == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
        else if (radix == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
        else return std::nullopt;
        value = value * radix + d;
        // The value is checked after every digit and held in 64 bits, so value * radix + d cannot
        // overflow first: 0xFFFFFFFF * 16 + 15 is far below 2^64.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// U8_APPEND sets `error` for a value that is not a scalar, and then nothing is appended.
void appendScalar(std::string& out, std::uint32_t c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The replacement of reference `name` (between "&" and ";"), or none.
bool decodeReference(std::string_view name, std::string& out) {
    // "&#x41;" has the name "#x41": parseNumber("41", 16) gives 65, which is appended as "A".
    // Surrogates and values above 0x10FFFF are refused, so the output stays valid UTF-8.
    if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) {
        auto value = parseNumber(name.substr(2), 16);
        if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return false;
        appendScalar(out, *value);
        return true;
    }
    // The decimal form, as in "#65".
    if (!name.empty() && name[0] == '#') {
        auto value = parseNumber(name.substr(1), 10);
        if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return false;
        appendScalar(out, *value);
        return true;
    }
    for (const NamedEntity& entity : kEntities) {
        if (entity.name == name) {
            out.append(entity.replacement);
            return true;
        }
    }
    // On false, nothing has been appended to `out`, so the caller can write the "&" literally.
    return false;
}

// ---------------------------------------------------------------------------------------------
// Pattern passes over HTML

// ICU counts match work in steps of 10,000 engine operations, independent of the machine, so
// these budgets cut off the same hostile pages everywhere. A linear pass over a full 2 MB page
// stays well below one pass's budget (see the benchmark).
constexpr int32_t kPassStepLimit = 4000;
// kTotalStepLimit caps the sum of all passes of one readableText call, while kPassStepLimit caps
// each single match through setTimeLimit.
constexpr int32_t kTotalStepLimit = 12000;

// Shared by every pass over one page, so passes draw on one budget.
struct Budget {
    int32_t used = 0;      // steps of finished passes
    int32_t current = 0;   // steps of the running pass
};

// Records the step count ICU reports for the running match and returns false, which makes ICU stop
// the match, once finished passes plus this count reach the total limit.
UBool budgetCallback(const void* context, int32_t steps) {
    auto* budget = static_cast<Budget*>(const_cast<void*>(context));
    budget->current = steps;
    return budget->used + steps < kTotalStepLimit;
}

// Compiled case-insensitive, so "<SCRIPT>" is matched like "<script>". Returns null when compiling
// fails, and every user checks for that.
std::unique_ptr<icu::RegexPattern> compile(const std::u16string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString(pattern.data(), static_cast<int32_t>(pattern.size())), UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status)) compiled.reset();
    return compiled;
}

// A pattern whose every match ends with `closer`: no match can end after the last closer in the
// text, so the search stops there instead of rescanning the rest of the page for every opening
// tag that is never closed.
struct ClosedPattern {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::unique_ptr<icu::RegexPattern> closer;
};

constexpr std::array<const char16_t*, 13> kRemovedElements = {
    u"script", u"style", u"noscript", u"svg", u"nav", u"header", u"footer",
    u"aside", u"form", u"iframe", u"template", u"button", u"select",
};
constexpr std::array<const char16_t*, 2> kBodyElements = {u"article", u"main"};

struct Patterns {
    ClosedPattern title;
    ClosedPattern comment;
    std::array<ClosedPattern, 13> removed;
    std::array<ClosedPattern, 2> body;
    std::unique_ptr<icu::RegexPattern> blockTag; // every match ends with ">"
    std::unique_ptr<icu::RegexPattern> anyTag;   // every match ends with ">"

    Patterns() {
        // Group 1 is the inner text of the title, and the lazy match ends at the first closing
        // tag.
        title = {compile(u"<title[^>]*>([\\s\\S]*?)</title>"), compile(u"</title>")};
        comment = {compile(u"<!--[\\s\\S]*?-->"), compile(u"-->")};
        for (std::size_t i = 0; i < kRemovedElements.size(); ++i) {
            std::u16string name = kRemovedElements[i];
            // For "script" this builds "<script\b[^>]*>[\s\S]*?</script>". The \b keeps "<scriptx"
            // from matching, and the lazy body ends each element at its first closing tag.
            removed[i] = {compile(u"<" + name + u"\\b[^>]*>[\\s\\S]*?</" + name + u">"), compile(u"</" + name + u">")};
        }
        for (std::size_t i = 0; i < kBodyElements.size(); ++i) {
            std::u16string name = kBodyElements[i];
            // The body match is greedy, so group 1 runs to the last closing tag inside the
            // searched region.
            body[i] = {compile(u"<" + name + u"\\b[^>]*>([\\s\\S]*)</" + name + u">"), compile(u"</" + name + u">")};
        }
        // Tags that begin a new block; readableText turns each of them into a newline.
        blockTag = compile(u"<(br|p|div|li|h[1-6]|tr|section|article|blockquote)\\b[^>]*>");
        anyTag = compile(u"<[^>]+>");
    }
};

const Patterns& patterns() {
    // Built on the first call, and compiled only once for all threads.
    static const Patterns compiled; // RegexPattern is immutable and shareable between threads
    return compiled;
}

// A matcher over `text` limited to the pass budget, or none when the budget is spent.
std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                               Budget& budget) {
    // A spent total budget yields no matcher, so every later pass is skipped.
    if (budget.used >= kTotalStepLimit) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    // Resetting `current` makes the callback count from zero for this pass.
    matcher->setTimeLimit(kPassStepLimit, status);
    budget.current = 0;
    matcher->setMatchCallback(budgetCallback, &budget, status);
    if (U_FAILURE(status)) return nullptr;
    return matcher;
}

// Adds the last step count reported for the pass to the finished total.
void finishPass(Budget& budget) {
    budget.used += budget.current;
    budget.current = 0;
}

// End (UTF-16 offset) of the last match of `closer` in `text`: 0 when there is none, -1 when the
// search itself failed.
int32_t lastCloserEnd(const icu::RegexPattern& closer, const icu::UnicodeString& text, Budget& budget) {
    auto matcher = makeMatcher(closer, text, budget);
    if (!matcher) return -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t end = 0;
    while (matcher->find(status) && U_SUCCESS(status)) end = matcher->end(status);
    finishPass(budget);
    // Returns -1 on any failure, which replaceAll and firstCapture treat as no usable pass.
    return U_SUCCESS(status) ? end : -1;
}

// lastIndexOf returns -1 when there is no '>', so the result is 0, which replaceAll takes as
// nothing to match.
int32_t lastAngleEnd(const icu::UnicodeString& text) { return text.lastIndexOf(char16_t(u'>')) + 1; }

// Replaces every match of `pattern` that ends at or before `limit`. Returns false, leaving `text`
// untouched, when the pattern is missing or the pass fails (time or stack limit).
bool replaceAll(const icu::RegexPattern* pattern, icu::UnicodeString& text, int32_t limit, char16_t replacement,
                Budget& budget) {
    if (!pattern || limit < 0) return false;
    if (limit == 0) return true; // nothing can match
    auto matcher = makeMatcher(*pattern, text, budget);
    if (!matcher) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The region stops the search at `limit`, so no scan runs past the last place a match could
    // end.
    matcher->region(0, limit, status);
    icu::UnicodeString out;
    int32_t last = 0;
    while (U_SUCCESS(status) && matcher->find(status)) {
        int32_t start = matcher->start(status);
        int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        // Copies the gap before each match and then one replacement unit in place of the match:
        // "a<b>c" passed through anyTag becomes "a c".
        out.append(text, last, start - last);
        out.append(replacement);
        last = end;
    }
    finishPass(budget);
    // The matcher refers to `text`, so it is dropped before `text` is reassigned.
    matcher.reset(); // it still refers to `text`
    if (U_FAILURE(status)) return false;
    out.append(text, last, text.length() - last);
    text = std::move(out);
    return true;
}

// A failed closer search (-1) makes the pass fail, while no closer at all (0) leaves the text
// unchanged and reports success.
bool replaceClosed(const ClosedPattern& p, icu::UnicodeString& text, char16_t replacement, Budget& budget) {
    if (!p.pattern || !p.closer) return false;
    int32_t limit = lastCloserEnd(*p.closer, text, budget);
    return replaceAll(p.pattern.get(), text, limit, replacement, budget);
}

// Capture group 1 of the first match, or none (also when the pass fails).
std::optional<icu::UnicodeString> firstCapture(const ClosedPattern& p, const icu::UnicodeString& text, Budget& budget) {
    if (!p.pattern || !p.closer) return std::nullopt;
    int32_t limit = lastCloserEnd(*p.closer, text, budget);
    // Without a closer no match can end anywhere, and a failed search gives no capture either.
    if (limit <= 0) return std::nullopt;
    auto matcher = makeMatcher(*p.pattern, text, budget);
    if (!matcher) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    matcher->region(0, limit, status);
    std::optional<icu::UnicodeString> capture;
    if (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
        icu::UnicodeString group = matcher->group(1, status);
        if (U_SUCCESS(status)) capture = std::move(group);
    }
    // Counted toward the budget whether or not a capture was found.
    finishPass(budget);
    return capture;
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Cuts at most maxHtmlBytes, backing up to the start of a UTF-8 sequence.
std::string_view capped(std::string_view html) {
    if (html.size() <= maxHtmlBytes) return html;
    std::size_t end = maxHtmlBytes;
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(html[end]) & 0xC0) == 0x80; ++back) --end;
    return html.substr(0, end);
}

// Whitespace runs become one space, lines are trimmed, lines of fewer than 2 characters dropped.
std::string tidyLines(std::string_view text) {
    std::string result;
    std::string line;
    std::size_t lineCharacters = 0;
    bool pendingSpace = false;
    // A line is kept only with at least 2 characters, and kept lines are joined by single
    // newlines.
    auto endLine = [&] {
        if (lineCharacters >= 2) {
            if (!result.empty()) result += '\n';
            result += line;
        }
        line.clear();
        lineCharacters = 0;
        pendingSpace = false;
    };
    forEachCharacter(text, [&](std::size_t start, std::size_t end) {
        std::string_view ch = text.substr(start, end - start);
        UChar32 c = firstScalar(ch);
        // Newlines are tested before general whitespace because they are whitespace too.
        if (isNewline(c)) {
            endLine();
        } else if (isWhitespace(c)) {
            // A space is pending only after content, so leading whitespace is dropped, runs
            // collapse to one space, and trailing whitespace is never written: "  a  b \n x" gives
            // "a b", and the single-character " x" line is dropped.
            pendingSpace = lineCharacters > 0;
        } else {
            if (pendingSpace) {
                // The inserted space counts toward the line's length.
                line += ' ';
                ++lineCharacters;
                pendingSpace = false;
            }
            line.append(ch);
            ++lineCharacters;
        }
        return true;
    });
    endLine();
    return result;
}

} // namespace

// ---------------------------------------------------------------------------------------------

const std::vector<std::string>& stopWords() { return stopWordTable().list; }

// Normalises first so the NFC set also matches decomposed input.
bool isStopWord(std::string_view word) { return isStopWordNfc(nfcRepaired(word)); }

// The whole text is lowered and normalised once, and each token is a run of letter or number
// clusters, counted in `tokenLength`.
std::vector<std::string> words(std::string_view text, bool keepStopWords) {
    std::string lower = lowerNfc(text);
    std::vector<std::string> result;
    std::size_t tokenStart = 0, tokenEnd = 0, tokenLength = 0;
    auto flush = [&] {
        // Tokens of one cluster are dropped, so "a" is never a word.
        if (tokenLength >= 2) {
            std::string word = lower.substr(tokenStart, tokenEnd - tokenStart);
            if (keepStopWords || !isStopWordNfc(word)) result.push_back(std::move(word));
        }
        tokenLength = 0;
    };
    forEachCharacter(lower, [&](std::size_t start, std::size_t end) {
        UChar32 c = firstScalar(std::string_view(lower).substr(start, end - start));
        if (isLetter(c) || isNumber(c)) {
            if (tokenLength == 0) tokenStart = start;
            ++tokenLength;
            tokenEnd = end;
        } else {
            flush();
        }
        return true;
    });
    flush();
    return result;
}

std::string stem(std::string_view word) {
    std::string valid = unicode::repairUtf8(word);
    // The offset of the sixth cluster boundary; an offset at or past the end means the word has no
    // seventh character.
    std::size_t sixth = unicode::graphemeOffset(valid, 6);
    if (sixth >= valid.size()) return valid; // 6 characters or fewer
    return valid.substr(0, sixth);
}

// Keeps the displays of the first `limit` entries in count order.
std::vector<std::string> topKeywords(const std::vector<std::string>& texts, std::size_t limit, std::size_t minLength) {
    std::vector<KeywordCount> counted = countKeywords(texts, minLength, DisplayRule::firstCapitalised);
    std::vector<std::string> result;
    for (std::size_t i = 0; i < counted.size() && i < limit; ++i) result.push_back(std::move(counted[i].display));
    return result;
}

std::vector<KeywordCount> keywordCounts(const std::vector<std::string>& texts, std::size_t minLength) {
    return countKeywords(texts, minLength, DisplayRule::shortestCapitalised);
}

std::string truncate(std::string_view text, std::size_t maxLength) {
    std::string s = unicode::repairUtf8(text);
    // A zero length gives an empty string even for empty input.
    if (maxLength == 0) return {};
    std::size_t index = 0, cutEnd = 0;
    std::optional<std::size_t> lastSpaceIndex, lastSpaceOffset;
    bool tooLong = false;
    forEachCharacter(s, [&](std::size_t start, std::size_t end) {
        // Reaching a character at index maxLength proves the text is too long. A text of exactly
        // maxLength characters is returned whole.
        if (index == maxLength) {
            tooLong = true;
            return false;
        }
        // Only spaces before the last kept position count as places to cut.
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
    // Turning newlines into spaces lets punctuation, not line ends, decide where sentences break.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    static constexpr std::array<std::string_view, 7> kBoilerplate = {
        "cookie", "javascript", "anmelden", "sign in", "log in", "newsletter", "akzeptieren"};
    // Only the first 41 sentences are examined; the first one that passes every filter is
    // returned, cut to maxLength.
    for (const std::string& sentence : sentences(flat, 41)) {
        if (unicode::graphemeCount(sentence) < 40) continue;
        if (spaceSeparatedWordCount(sentence) < 6) continue;
        // Boilerplate is a substring test on the lowered sentence, so "Sign In" and "newsletters"
        // are both skipped.
        std::string lower = unicode::lowercased(sentence);
        bool boilerplate = std::any_of(kBoilerplate.begin(), kBoilerplate.end(),
                                       [&](std::string_view b) { return lower.find(b) != std::string::npos; });
        if (boilerplate) continue;
        return truncate(sentence, maxLength);
    }
    return std::nullopt;
}

std::string decodeEntities(std::string_view text) {
    std::string valid = unicode::repairUtf8(text);
    // Text without "&" holds no references and is returned as repaired.
    if (valid.find('&') == std::string::npos) return valid;
    // Scanning goes by clusters, so an "&" joined with a following combining mark is not equal to
    // "&" and stays literal.
    const std::vector<std::size_t> bounds = characterBounds(valid);
    const std::size_t count = bounds.size() - 1;
    auto character = [&](std::size_t i) { return std::string_view(valid).substr(bounds[i], bounds[i + 1] - bounds[i]); };
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < count;) {
        if (character(i) != "&") {
            out.append(character(i));
            ++i;
            continue;
        }
        // The ";" must be among the 12 characters starting with the "&".
        std::optional<std::size_t> semicolon;
        // The ";" may be at most 11 clusters after the "&".
        for (std::size_t k = i + 1; k < count && k < i + 12; ++k) {
            if (character(k) == ";") {
                semicolon = k;
                break;
            }
        }
        if (semicolon) {
            // The name lies between "&" and ";", as "amp" in "&amp;".
            std::string_view name = std::string_view(valid).substr(bounds[i + 1], bounds[*semicolon] - bounds[i + 1]);
            if (decodeReference(name, out)) {
                i = *semicolon + 1;
                continue;
            }
        }
        // An unknown or unterminated reference keeps its "&" and scanning resumes at the next
        // character: "&foo &amp;" gives "&foo &".
        out += '&';
        ++i;
    }
    return out;
}

ReadableText readableText(std::string_view html, std::size_t limit) {
    // Capping happens before converting to UTF-16, and every pass offset below is counted in
    // UTF-16 units.
    std::string_view page = capped(html);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(page.data(), static_cast<int32_t>(page.size())));
    const Patterns& p = patterns();
    Budget budget;
    ReadableText result;

    // The title is taken before anything is removed, then decoded and trimmed.
    if (auto title = firstCapture(p.title, text, budget)) result.title = unicode::trimmed(decodeEntities(toUtf8(*title)));

    // Return values are ignored: a failed pass leaves the text as it was and the next one still
    // runs. Each removed span becomes one space, so the words on either side stay apart.
    replaceClosed(p.comment, text, u' ', budget);
    for (const ClosedPattern& removed : p.removed) replaceClosed(removed, text, u' ', budget);

    // "article" is tried before "main", and the first inner text longer than 400 clusters replaces
    // the page.
    for (const ClosedPattern& candidate : p.body) {
        auto inner = firstCapture(candidate, text, budget);
        // A grapheme cluster holds at least one UTF-16 unit: 400 units or fewer cannot be enough.
        if (inner && inner->length() > 400 && unicode::graphemeCount(toUtf8(*inner)) > 400) {
            text = std::move(*inner);
            break;
        }
    }

    // Block tags become newlines before the catch-all pass turns every other tag into a space.
    // Each limit is recomputed because the text changes between passes.
    replaceAll(p.blockTag.get(), text, lastAngleEnd(text), u'\n', budget);
    replaceAll(p.anyTag.get(), text, lastAngleEnd(text), u' ', budget);

    // References are decoded only after the tags are gone, so a decoded "&lt;" is never taken for
    // a tag.
    std::string plain = tidyLines(decodeEntities(toUtf8(text)));
    // The text is capped at `limit` grapheme clusters.
    result.text = unicode::graphemeCount(plain) > limit ? unicode::graphemePrefix(plain, limit) : std::move(plain);
    return result;
}

} // namespace kobalind::TextTools
