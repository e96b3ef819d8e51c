#include <KobalindCore/Text/TextTools.h>

#include <KobalindCore/Values/Unicode.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace kobalind::TextTools {

namespace {

// ---------------------------------------------------------------------------------------------
// Characters (extended grapheme clusters)

bool isAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

UChar32 firstScalar(std::string_view cluster) {
    if (cluster.empty()) return -1;
    const auto* s = reinterpret_cast<const std::uint8_t*>(cluster.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(std::min<std::size_t>(cluster.size(), 4)), c);
    return c;
}

bool isLetter(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }
bool isNumber(UChar32 c) { return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }
bool isUppercase(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }
bool isWhitespace(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }
bool isNewline(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

std::unique_ptr<icu::BreakIterator> makeCharacterIterator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
}

// Break iterators are not thread-safe, and creating one costs more than segmenting a short text:
// keep one per thread, and fall back to a fresh one if a walk ever nests inside another.
struct CharacterIteratorLease {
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

// Walks ASCII text: each byte is a character, except that CR LF is one. Returns false when stopped.
template <typename Visit> bool visitAscii(std::string_view text, std::size_t from, std::size_t to, Visit& visit) {
    for (std::size_t i = from; i < to;) {
        std::size_t end = (text[i] == '\r' && i + 1 < to && text[i + 1] == '\n') ? i + 2 : i + 1;
        if (!visit(i, end)) return false;
        i = end;
    }
    return true;
}

// Segments text[from, to) with ICU, which must start and end at character boundaries.
template <typename Visit> bool visitSegmented(std::string_view text, std::size_t from, std::size_t to, Visit& visit) {
    CharacterIteratorLease lease;
    icu::BreakIterator* it = lease.iterator;
    UErrorCode status = U_ZERO_ERROR;
    UText local = UTEXT_INITIALIZER;
    UText* ut = utext_openUTF8(&local, text.data() + from, static_cast<int64_t>(to - from), &status);
    bool go = true;
    if (U_FAILURE(status) || !it) {
        // Without ICU's segmentation fall back to code points, which is still safe.
        const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
        std::size_t i = from;
        while (go && i < to) {
            int32_t j = 0;
            UChar32 c;
            U8_NEXT(s + i, j, static_cast<int32_t>(std::min<std::size_t>(to - i, 4)), c);
            go = visit(i, i + static_cast<std::size_t>(j));
            i += static_cast<std::size_t>(j);
        }
        if (ut) utext_close(ut);
        return go;
    }
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        int32_t start = it->first();
        for (int32_t end = it->next(); go && end != icu::BreakIterator::DONE; start = end, end = it->next())
            go = visit(from + static_cast<std::size_t>(start), from + static_cast<std::size_t>(end));
    }
    // Detach the iterator from the stack UText before it goes away.
    UText empty = UTEXT_INITIALIZER;
    UErrorCode ignored = U_ZERO_ERROR;
    UText* none = utext_openUTF8(&empty, "", 0, &ignored);
    if (U_SUCCESS(ignored)) it->setText(none, ignored);
    utext_close(ut);
    utext_close(none);
    return go;
}

bool isAsciiByte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Calls visit(start, end) for each character of valid UTF-8 `text`, in order, until it returns false.
// Everything that joins code points into one character (combining marks, prepended signs, emoji
// and flag sequences) is non-ASCII, and two ASCII characters other than CR LF always stand apart.
// So only the stretches around non-ASCII bytes, with one ASCII neighbour on each side, go through
// ICU; the ASCII in between, most of a typical page, is walked directly.
template <typename Visit> void forEachCharacter(std::string_view text, Visit visit) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && isAsciiByte(text[j])) ++j;
        if (j == n) {
            visitAscii(text, i, n, visit);
            return;
        }
        // The ASCII character before the stretch may carry its combining marks.
        std::size_t from = j;
        if (j > i) {
            from = j - 1;
            if (text[from] == '\n' && from > i && text[from - 1] == '\r') --from;
        }
        if (!visitAscii(text, i, from, visit)) return;
        // Extend over non-ASCII runs separated by single ASCII characters (which may join either run).
        std::size_t to = j;
        while (true) {
            while (to < n && !isAsciiByte(text[to])) ++to;
            if (to == n) break;
            std::size_t after = to + 1;
            if (text[to] == '\r' && after < n && text[after] == '\n') ++after;
            to = after;
            if (to == n || isAsciiByte(text[to])) break;
        }
        if (!visitSegmented(text, from, to, visit)) return;
        i = to;
    }
}

// Number of characters of valid UTF-8 `text`, counting no further than `cap`.
std::size_t characterCount(std::string_view text, std::size_t cap = SIZE_MAX) {
    std::size_t count = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t) { return ++count < cap; });
    return count;
}

// Byte offset of the start of character `index` (text.size() when there are not that many).
std::size_t characterOffset(std::string_view text, std::size_t index) {
    std::size_t seen = 0, offset = text.size();
    if (index == 0) return 0;
    forEachCharacter(text, [&](std::size_t, std::size_t end) {
        if (++seen < index) return true;
        offset = end;
        return false;
    });
    return offset;
}

// Byte offsets of every character start plus the end of the text.
std::vector<std::size_t> characterBounds(std::string_view text) {
    std::vector<std::size_t> bounds;
    bounds.reserve(text.size() + 1);
    forEachCharacter(text, [&](std::size_t start, std::size_t) { bounds.push_back(start); return true; });
    bounds.push_back(text.size());
    return bounds;
}

// Lower case, precomposed: two spellings of the same word meet as the same bytes.
std::string lowerNfc(std::string_view text) {
    std::string lower = unicode::lowercased(text);
    if (isAscii(lower)) return lower;
    return unicode::nfc(lower);
}

std::string nfcRepaired(std::string_view text) {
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

bool isStopWordNfc(const std::string& nfcWord) { return stopWordTable().set.count(nfcWord) != 0; }

// Words as written (NFC), hyphens inside words kept, leading and trailing hyphens trimmed.
std::vector<std::string> originalWords(const std::string& text) {
    std::vector<std::string> result;
    std::size_t tokenStart = 0, tokenEnd = 0;
    bool inToken = false;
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

bool allNumbers(std::string_view word) {
    bool all = true;
    forEachCharacter(word, [&](std::size_t start, std::size_t end) {
        if (!isNumber(firstScalar(word.substr(start, end - start)))) all = false;
        return all;
    });
    return all;
}

enum class DisplayRule { firstCapitalised, shortestCapitalised };

std::vector<KeywordCount> countKeywords(const std::vector<std::string>& texts, std::size_t minLength,
                                        DisplayRule rule) {
    std::unordered_map<std::string, std::size_t> counts;
    std::unordered_map<std::string, std::string> displays;
    for (const std::string& raw : texts) {
        std::unordered_set<std::string> seen;
        for (std::string& word : originalWords(nfcRepaired(raw))) {
            std::string lower = lowerNfc(word);
            if (characterCount(lower, minLength) < minLength) continue;
            if (isStopWordNfc(lower)) continue;
            if (allNumbers(lower)) continue;
            std::string key = stem(lower);
            if (seen.insert(key).second) ++counts[key];
            auto found = displays.find(key);
            if (found == displays.end()) {
                displays.emplace(key, std::move(word));
                continue;
            }
            bool wordUpper = isUppercase(firstScalar(word));
            bool currentUpper = isUppercase(firstScalar(found->second));
            bool replace = wordUpper && !currentUpper;
            if (rule == DisplayRule::shortestCapitalised && wordUpper && currentUpper &&
                characterCount(word) < characterCount(found->second))
                replace = true;
            if (replace) found->second = std::move(word);
        }
    }
    std::vector<KeywordCount> result;
    result.reserve(counts.size());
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
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : digits) {
        unsigned d;
        if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
        else if (radix == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
        else if (radix == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
        else return std::nullopt;
        value = value * radix + d;
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void appendScalar(std::string& out, std::uint32_t c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buffer), length, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The replacement of reference `name` (between "&" and ";"), or none.
bool decodeReference(std::string_view name, std::string& out) {
    if (name.size() >= 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) {
        auto value = parseNumber(name.substr(2), 16);
        if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return false;
        appendScalar(out, *value);
        return true;
    }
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
    return false;
}

// ---------------------------------------------------------------------------------------------
// Pattern passes over HTML

// ICU counts match work in steps of 10,000 engine operations, independent of the machine, so
// these budgets cut off the same hostile pages everywhere. A pass over an ordinary 2 MB page takes
// about 100 steps; a step is roughly 0.1 ms, so a hostile page costs at most about half a second.
constexpr int32_t kPassStepLimit = 2000;
constexpr int32_t kTotalStepLimit = 6000;

struct Budget {
    int32_t used = 0;      // steps of finished passes
    int32_t current = 0;   // steps of the running pass
};

UBool budgetCallback(const void* context, int32_t steps) {
    auto* budget = static_cast<Budget*>(const_cast<void*>(context));
    budget->current = steps;
    return budget->used + steps < kTotalStepLimit;
}

std::unique_ptr<icu::RegexPattern> compile(const std::u16string& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString(pattern.data(), static_cast<int32_t>(pattern.size())), UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status)) compiled.reset();
    return compiled;
}

constexpr std::array<const char16_t*, 13> kRemovedElements = {
    u"script", u"style", u"noscript", u"svg", u"nav", u"header", u"footer",
    u"aside", u"form", u"iframe", u"template", u"button", u"select",
};
constexpr std::array<const char16_t*, 2> kBodyElements = {u"article", u"main"};

// Every match of the title, comment, removed-element and body patterns ends with a fixed closer
// ("</title>", "-->", "</script>", ...). No match can end after the last closer of its kind, so
// each of these passes searches only up to there: an opening tag that is never closed then costs
// nothing, instead of a rescan of the rest of the page per tag.
namespace closer {
constexpr std::size_t title = 0;
constexpr std::size_t comment = 1;
constexpr std::size_t firstRemoved = 2;
constexpr std::size_t firstBody = firstRemoved + kRemovedElements.size();
constexpr std::size_t count = firstBody + kBodyElements.size();
} // namespace closer

struct Patterns {
    std::unique_ptr<icu::RegexPattern> title;
    std::unique_ptr<icu::RegexPattern> comment;
    std::array<std::unique_ptr<icu::RegexPattern>, kRemovedElements.size()> removed;
    std::array<std::unique_ptr<icu::RegexPattern>, kBodyElements.size()> body;
    std::unique_ptr<icu::RegexPattern> blockTag; // every match ends with ">"
    std::unique_ptr<icu::RegexPattern> anyTag;   // every match ends with ">"
    // Finds every closer in one pass: "</" + name + ">" (name in group 1) or "-->".
    std::unique_ptr<icu::RegexPattern> closers;
    // Case-folded element name of each closer kind (empty for the comment).
    std::array<std::u16string, closer::count> closerNames;

    Patterns() {
        title = compile(u"<title[^>]*>([\\s\\S]*?)</title>");
        closerNames[closer::title] = u"title";
        comment = compile(u"<!--[\\s\\S]*?-->");
        for (std::size_t i = 0; i < kRemovedElements.size(); ++i) {
            std::u16string name = kRemovedElements[i];
            removed[i] = compile(u"<" + name + u"\\b[^>]*>[\\s\\S]*?</" + name + u">");
            closerNames[closer::firstRemoved + i] = name;
        }
        for (std::size_t i = 0; i < kBodyElements.size(); ++i) {
            std::u16string name = kBodyElements[i];
            body[i] = compile(u"<" + name + u"\\b[^>]*>([\\s\\S]*)</" + name + u">");
            closerNames[closer::firstBody + i] = name;
        }
        blockTag = compile(u"<(br|p|div|li|h[1-6]|tr|section|article|blockquote)\\b[^>]*>");
        anyTag = compile(u"<[^>]+>");
        // Case-insensitive matching of a literal compares full case foldings, so "</ſcript>"
        // closes a script. A name of at most 8 letters is written in at most 8 code points
        // (16 units), none of them "<" or ">", so this finds each closer exactly once.
        closers = compile(u"</([^<>]{1,16})>|-->");
    }
};

const Patterns& patterns() {
    static const Patterns compiled; // RegexPattern is immutable and shareable between threads
    return compiled;
}

// A matcher over `text` limited to the pass budget, or none when the budget is spent.
std::unique_ptr<icu::RegexMatcher> makeMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                                               Budget& budget) {
    if (budget.used >= kTotalStepLimit) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(text, status));
    if (U_FAILURE(status)) return nullptr;
    matcher->setTimeLimit(kPassStepLimit, status);
    budget.current = 0;
    matcher->setMatchCallback(budgetCallback, &budget, status);
    if (U_FAILURE(status)) return nullptr;
    return matcher;
}

void finishPass(Budget& budget) {
    budget.used += budget.current;
    budget.current = 0;
}

struct Span {
    int32_t start;
    int32_t end;
};

// Where each kind of closer occurs in the current text, kept up to date as passes replace parts.
class Closers {
public:
    // One pass over `text`; when it fails, no bounds are known and passes search the whole text.
    Closers(const Patterns& patterns, const icu::UnicodeString& text, Budget& budget) {
        if (!patterns.closers) return;
        auto matcher = makeMatcher(*patterns.closers, text, budget);
        if (!matcher) return;
        UErrorCode status = U_ZERO_ERROR;
        while (matcher->find(status) && U_SUCCESS(status)) {
            int32_t start = matcher->start(status), end = matcher->end(status);
            int32_t nameStart = matcher->start(1, status), nameEnd = matcher->end(1, status);
            if (U_FAILURE(status)) break;
            if (nameStart < 0) {
                spans_[closer::comment].push_back({start, end});
                continue;
            }
            // "</x-->" also ends a comment.
            if (end - start >= 5 && text[end - 3] == u'-' && text[end - 2] == u'-')
                spans_[closer::comment].push_back({end - 3, end});
            UChar folded[64];
            UErrorCode foldStatus = U_ZERO_ERROR;
            int32_t length = u_strFoldCase(folded, 64, text.getBuffer() + nameStart, nameEnd - nameStart,
                                           U_FOLD_CASE_DEFAULT, &foldStatus);
            if (U_FAILURE(foldStatus)) continue;
            std::u16string_view name(reinterpret_cast<const char16_t*>(folded), static_cast<std::size_t>(length));
            for (std::size_t k = 0; k < closer::count; ++k) {
                if (!patterns.closerNames[k].empty() && name == patterns.closerNames[k]) {
                    spans_[k].push_back({start, end});
                    break;
                }
            }
        }
        finishPass(budget);
        known_ = U_SUCCESS(status);
    }

    // End of the search region for a pattern ending with closer `kind`: 0 when there is none.
    int32_t bound(std::size_t kind, const icu::UnicodeString& text) const {
        if (!known_) return text.length();
        return spans_[kind].empty() ? 0 : spans_[kind].back().end;
    }

    // `replaced` (in order, not overlapping) were each replaced by one character. A closer that
    // overlapped one is gone; no closer can appear anew, since none contains the replacement space.
    void replace(const std::vector<Span>& replaced) {
        if (replaced.empty()) return;
        for (auto& list : spans_) {
            std::vector<Span> kept;
            kept.reserve(list.size());
            std::size_t r = 0;
            int32_t shift = 0;
            for (const Span& c : list) {
                while (r < replaced.size() && replaced[r].end <= c.start) {
                    shift += replaced[r].end - replaced[r].start - 1;
                    ++r;
                }
                if (r < replaced.size() && replaced[r].start < c.end) continue;
                kept.push_back({c.start - shift, c.end - shift});
            }
            list = std::move(kept);
        }
    }

private:
    std::array<std::vector<Span>, closer::count> spans_;
    bool known_ = false;
};

int32_t lastAngleEnd(const icu::UnicodeString& text) { return text.lastIndexOf(char16_t(u'>')) + 1; }

// Replaces every match of `pattern` that ends at or before `limit` by `replacement`, noting the
// replaced spans in `replaced`. Returns false, leaving `text` untouched, when the pattern is
// missing or the pass fails (time or stack limit).
bool replaceAll(const icu::RegexPattern* pattern, icu::UnicodeString& text, int32_t limit, char16_t replacement,
                Budget& budget, std::vector<Span>* replaced = nullptr) {
    if (replaced) replaced->clear();
    if (!pattern) return false;
    if (limit <= 0) return true; // nothing can match
    auto matcher = makeMatcher(*pattern, text, budget);
    if (!matcher) return false;
    UErrorCode status = U_ZERO_ERROR;
    matcher->region(0, limit, status);
    icu::UnicodeString out;
    std::vector<Span> spans;
    int32_t last = 0;
    while (U_SUCCESS(status) && matcher->find(status)) {
        int32_t start = matcher->start(status);
        int32_t end = matcher->end(status);
        if (U_FAILURE(status)) break;
        if (spans.empty()) out = icu::UnicodeString(text.length(), UChar32(0), 0); // replacements only shrink
        out.append(text, last, start - last);
        out.append(replacement);
        spans.push_back({start, end});
        last = end;
    }
    finishPass(budget);
    matcher.reset(); // it still refers to `text`
    if (U_FAILURE(status)) return false;
    if (spans.empty()) return true;
    out.append(text, last, text.length() - last);
    text = std::move(out);
    if (replaced) *replaced = std::move(spans);
    return true;
}

// Capture group 1 of the first match ending at or before `limit`, or none (also when the pass fails).
std::optional<icu::UnicodeString> firstCapture(const icu::RegexPattern* pattern, const icu::UnicodeString& text,
                                               int32_t limit, Budget& budget) {
    if (!pattern || limit <= 0) return std::nullopt;
    auto matcher = makeMatcher(*pattern, text, budget);
    if (!matcher) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    matcher->region(0, limit, status);
    std::optional<icu::UnicodeString> capture;
    if (U_SUCCESS(status) && matcher->find(status) && U_SUCCESS(status)) {
        icu::UnicodeString group = matcher->group(1, status);
        if (U_SUCCESS(status)) capture = std::move(group);
    }
    finishPass(budget);
    return capture;
}

// More than `count` characters? Walks no further than needed.
bool longerThan(const icu::UnicodeString& text, std::size_t count) {
    // A character holds at least one UTF-16 unit.
    if (static_cast<std::size_t>(text.length()) <= count) return false;
    std::string utf8;
    text.toUTF8String(utf8);
    std::size_t seen = 0;
    forEachCharacter(utf8, [&](std::size_t, std::size_t) { return ++seen <= count; });
    return seen > count;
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

bool startsWithAsciiCaseless(std::string_view text, std::size_t at, std::string_view lowerWord) {
    if (text.size() - at < lowerWord.size()) return false;
    for (std::size_t i = 0; i < lowerWord.size(); ++i) {
        char c = text[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerWord[i]) return false;
    }
    return true;
}

// Where "<" + name begins an element as the removal patterns see it: a word boundary follows.
bool opensElement(std::string_view text, std::size_t at, std::string_view name) {
    if (!startsWithAsciiCaseless(text, at + 1, name)) return false;
    const std::size_t after = at + 1 + name.size();
    if (after >= text.size()) return true;
    const auto c = static_cast<unsigned char>(text[after]);
    return c >= 0x80 ? false : !(std::isalnum(c) || c == '_');
}

// The end of the closing tag of `name` at `at` ("</" + name + ">", the name compared by full case
// folding as the case-insensitive removal patterns compare it), or 0 when there is none there.
std::size_t closerEnd(std::string_view text, std::size_t at, std::string_view name) {
    constexpr std::size_t longestName = 64; // bytes; far more than any spelling of a short name
    const std::size_t gt = text.substr(at + 2, longestName).find('>');
    if (gt == std::string_view::npos) return 0;
    const std::string_view written = text.substr(at + 2, gt);
    if (isAscii(written)) {
        if (written.size() != name.size() || !startsWithAsciiCaseless(written, 0, name)) return 0;
    } else {
        icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(written.data(), static_cast<int32_t>(written.size())));
        folded.foldCase();
        if (folded != icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))) return 0;
    }
    return at + 2 + gt + 1;
}

// The page up to the opening tag of a script or style element that is never closed, which a
// browser reads as script or style to the end of the page and never shows; the removal patterns
// need a closing tag, so such content would otherwise become page text (a page cut at
// maxHtmlBytes often ends inside a script). One pass from the front: each element is skipped up to
// its first closing tag, and so is each comment.
std::string_view withoutUnclosedScript(std::string_view page) {
    static constexpr std::string_view rawElements[] = {"script", "style"};
    std::size_t at = 0;
    while ((at = page.find('<', at)) != std::string_view::npos) {
        if (page.substr(at, 4) == "<!--") {
            const std::size_t end = page.find("-->", at + 4);
            if (end == std::string_view::npos) return page;
            at = end + 3;
            continue;
        }
        std::size_t next = at + 1;
        for (std::string_view name : rawElements) {
            if (!opensElement(page, at, name)) continue;
            std::size_t close = at + 1 + name.size();
            std::size_t closeEnd = 0;
            while ((close = page.find("</", close)) != std::string_view::npos && !(closeEnd = closerEnd(page, close, name)))
                close += 2;
            if (close == std::string_view::npos) return page.substr(0, at);
            next = closeEnd;
            break;
        }
        at = next;
    }
    return page;
}

// Collects the page text line by line: whitespace runs become one space, lines are trimmed, lines
// of fewer than 2 characters are dropped. Fed in pieces that end at newline characters, it stops
// as soon as the first `limit` characters of the result are known, so a long page is not walked
// to its end for a 20000-character text.
class LineCollector {
public:
    explicit LineCollector(std::size_t limit) : limit_(limit) {}

    bool full() const { return full_; }

    void add(std::string_view piece) {
        if (full_) return;
        forEachCharacter(piece, [&](std::size_t start, std::size_t end) {
            std::string_view ch = piece.substr(start, end - start);
            UChar32 c = firstScalar(ch);
            if (isNewline(c)) {
                endLine();
            } else if (isWhitespace(c)) {
                pendingSpace_ = lineCharacters_ > 0;
            } else {
                if (pendingSpace_) {
                    line_ += ' ';
                    ++lineCharacters_;
                    pendingSpace_ = false;
                }
                line_.append(ch);
                ++lineCharacters_;
                // This line will be kept and already reaches past the limit: the rest cannot show.
                if (lineCharacters_ >= 2 && charactersBeforeNextLine() + lineCharacters_ > limit_) {
                    endLine();
                    full_ = true;
                }
            }
            return !full_;
        });
    }

    std::string finish() {
        endLine();
        if (characters_ > limit_) return unicode::graphemePrefix(result_, limit_);
        return std::move(result_);
    }

private:
    std::size_t charactersBeforeNextLine() const { return result_.empty() ? characters_ : characters_ + 1; }

    void endLine() {
        if (lineCharacters_ >= 2) {
            characters_ = charactersBeforeNextLine() + lineCharacters_;
            if (!result_.empty()) result_ += '\n';
            result_ += line_;
            if (characters_ > limit_) full_ = true;
        }
        line_.clear();
        lineCharacters_ = 0;
        pendingSpace_ = false;
    }

    std::size_t limit_;
    std::string result_;
    std::size_t characters_ = 0; // characters in result_
    std::string line_;
    std::size_t lineCharacters_ = 0;
    bool pendingSpace_ = false;
    bool full_ = false;
};

// Length of the UTF-8 newline character (U+000A to U+000D, U+0085, U+2028, U+2029) at `i`, or 0.
std::size_t newlineLength(std::string_view text, std::size_t i) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x0A && b <= 0x0D) return 1;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
        return 3;
    return 0;
}

// Entity decoding and line tidying, one raw line at a time. Exact: a character reference never
// spans a newline (its name would not be valid), and a newline always ends a character.
std::string decodedLines(std::string_view text, std::size_t limit) {
    LineCollector lines(limit);
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size() && !lines.full();) {
        std::size_t n = newlineLength(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        lines.add(decodeEntities(text.substr(start, i + n - start)));
        i += n;
        start = i;
    }
    if (!lines.full() && start < text.size()) lines.add(decodeEntities(text.substr(start)));
    return lines.finish();
}

} // namespace

// ---------------------------------------------------------------------------------------------

const std::vector<std::string>& stopWords() { return stopWordTable().list; }

bool isStopWord(std::string_view word) { return isStopWordNfc(nfcRepaired(word)); }

std::vector<std::string> words(std::string_view text, bool keepStopWords) {
    std::string lower = lowerNfc(text);
    std::vector<std::string> result;
    std::size_t tokenStart = 0, tokenEnd = 0, tokenLength = 0;
    auto flush = [&] {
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
    std::size_t afterSixth = characterOffset(valid, 6);
    if (afterSixth >= valid.size()) return valid; // 6 characters or fewer
    return valid.substr(0, afterSixth);
}

std::vector<std::string> topKeywords(const std::vector<std::string>& texts, std::size_t limit, std::size_t minLength) {
    std::vector<KeywordCount> counted = countKeywords(texts, minLength, DisplayRule::firstCapitalised);
    std::vector<std::string> result;
    for (std::size_t i = 0; i < counted.size() && i < limit; ++i) result.push_back(std::move(counted[i].display));
    return result;
}

std::vector<KeywordCount> keywordCounts(const std::vector<std::string>& texts, std::size_t minLength) {
    return countKeywords(texts, minLength, DisplayRule::shortestCapitalised);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::size_t size = 0;
    for (const std::string& part : parts) size += part.size() + separator.size();
    std::string out;
    out.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string truncate(std::string_view text, std::size_t maxLength) {
    std::string s = unicode::repairUtf8(text);
    if (maxLength == 0) return {};
    std::size_t index = 0, cutEnd = 0;
    std::optional<std::size_t> lastSpaceIndex, lastSpaceOffset;
    bool tooLong = false;
    forEachCharacter(s, [&](std::size_t start, std::size_t end) {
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
        if (characterCount(sentence, 40) < 40) continue;
        if (spaceSeparatedWordCount(sentence) < 6) continue;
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
    if (valid.find('&') == std::string::npos) return valid;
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
        for (std::size_t k = i + 1; k < count && k < i + 12; ++k) {
            if (character(k) == ";") {
                semicolon = k;
                break;
            }
        }
        if (semicolon) {
            std::string_view name = std::string_view(valid).substr(bounds[i + 1], bounds[*semicolon] - bounds[i + 1]);
            if (decodeReference(name, out)) {
                i = *semicolon + 1;
                continue;
            }
        }
        out += '&';
        ++i;
    }
    return out;
}

ReadableText readableText(std::string_view html, std::size_t limit) {
    std::string_view page = withoutUnclosedScript(capped(html));
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(page.data(), static_cast<int32_t>(page.size())));
    const Patterns& p = patterns();
    Budget budget;
    ReadableText result;
    Closers closers(p, text, budget);

    if (auto title = firstCapture(p.title.get(), text, closers.bound(closer::title, text), budget))
        result.title = unicode::trimmed(decodeEntities(toUtf8(*title)));

    std::vector<Span> replaced;
    if (replaceAll(p.comment.get(), text, closers.bound(closer::comment, text), u' ', budget, &replaced))
        closers.replace(replaced);
    for (std::size_t i = 0; i < p.removed.size(); ++i) {
        if (replaceAll(p.removed[i].get(), text, closers.bound(closer::firstRemoved + i, text), u' ', budget, &replaced))
            closers.replace(replaced);
    }

    for (std::size_t i = 0; i < p.body.size(); ++i) {
        auto inner = firstCapture(p.body[i].get(), text, closers.bound(closer::firstBody + i, text), budget);
        if (inner && longerThan(*inner, 400)) {
            text = std::move(*inner);
            break;
        }
    }

    // Bounded by the last ">", these two passes are linear on any input; their own budget lets them
    // run even after a hostile page has used up the one of the passes above.
    Budget tagBudget;
    replaceAll(p.blockTag.get(), text, lastAngleEnd(text), u'\n', tagBudget);
    replaceAll(p.anyTag.get(), text, lastAngleEnd(text), u' ', tagBudget);

    result.text = decodedLines(toUtf8(text), limit);
    return result;
}

} // namespace kobalind::TextTools
