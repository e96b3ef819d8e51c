#include <KobalindCore/Text/ReadableText.h>

#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Text/Entities.h>
#include <KobalindCore/Values/Unicode.h>

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kobalind::TextTools {

namespace {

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
    unicode::forEachGrapheme(utf8, [&](std::size_t, std::size_t) { return ++seen <= count; });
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

// Where "<" + name begins an element as the removal patterns see it: a word boundary follows.
bool opensElement(std::string_view text, std::size_t at, std::string_view name) {
    if (!unicode::startsWithAsciiCaseless(text, at + 1, name)) return false;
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
    if (characters::isAscii(written)) {
        if (written.size() != name.size() || !unicode::startsWithAsciiCaseless(written, 0, name)) return 0;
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
        unicode::forEachGrapheme(piece, [&](std::size_t start, std::size_t end) {
            std::string_view ch = piece.substr(start, end - start);
            const characters::Scalar c = characters::firstScalar(ch);
            if (characters::isNewline(c)) {
                endLine();
            } else if (characters::isWhitespace(c)) {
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
