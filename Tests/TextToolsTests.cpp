#include <KobalindCore/Text/TextTools.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kobalind;
using Words = std::vector<std::string>;

namespace {
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Words and stems

TEST(TextToolsWords, Table) {
    struct Case { std::string text; Words expected; };
    const Case cases[] = {
        {"E-Mail an M\u00fcller & Co. 2024!", {"mail", "m\u00fcller", "co", "2024"}},
        // The same sentence decomposed: the words come back precomposed, byte-equal to the above.
        {"E-Mail an Mu\u0308ller & Co. 2024!", {"mail", "m\u00fcller", "co", "2024"}},
        {"", {}},
        {"mp3-Player, Modell 2024/25", {"mp3", "player", "modell", "2024", "25"}},
        {"WWW.Beispiel.CH", {"beispiel"}},
        {"It's a don't", {"don"}},
        // Stop words match decomposed input too.
        {"fu\u0308r Kinder u\u0308ber alles", {"kinder"}},
        {"Cafe\u0301 au lait", {"caf\u00e9", "au", "lait"}},
        // Combining marks belong to their letter; one letter plus mark is still one character.
        {"a\u0301 x\u0301 x\u0301y", {"x\u0301y"}},
        // Numbers of every script and kind: Arabic-Indic digits, superscripts; a lone fraction is too short.
        {"\u0662\u0660\u0662\u0664 m\u00b2 \u00bd", {"\u0662\u0660\u0662\u0664", "m\u00b2"}},
        {"\U0001F1E8\U0001F1EDSchweiz \U0001F44D\U0001F3FDok", {"schweiz", "ok"}},
        {"STRASSE Stra\u00dfe", {"strasse", "stra\u00dfe"}},
        {std::string("abc\0def\x01gh", 10), {"abc", "def", "gh"}},
        {"abc\xFF" "def", {"abc", "def"}},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::words(c.text, false), c.expected) << c.text;
}

TEST(TextToolsWords, KeepsStopWordsOnRequest) {
    EXPECT_EQ(TextTools::words("Der Hund und die Katze", true), (Words{"der", "hund", "und", "die", "katze"}));
    EXPECT_EQ(TextTools::words("Der Hund und die Katze", false), (Words{"hund", "katze"}));
}

TEST(TextToolsWords, StopWordListIsTheFixedOne) {
    const auto& list = TextTools::stopWords();
    EXPECT_EQ(list.size(), 164u);
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), 164u);
    EXPECT_EQ(list.front(), "der");
    EXPECT_EQ(list.back(), "dazu");
    for (const auto& w : list) EXPECT_EQ(unicode::nfc(w), w);
    EXPECT_TRUE(TextTools::isStopWord("f\u00fcr"));
    EXPECT_TRUE(TextTools::isStopWord("fu\u0308r"));
    EXPECT_TRUE(TextTools::isStopWord("fur"));
    EXPECT_TRUE(TextTools::isStopWord("dar\u00fcber"));
    EXPECT_FALSE(TextTools::isStopWord("Der")); // callers pass lower-case words
    EXPECT_FALSE(TextTools::isStopWord("lisbon"));
}

TEST(TextToolsWords, StemsCountCharacters) {
    struct Case { std::string word, stem; };
    const Case cases[] = {
        {"flights", "flight"}, {"lisbon", "lisbon"}, {"kommissionierung", "kommis"}, {"", ""},
        {"m\u00fcller", "m\u00fcller"}, {"mu\u0308ller", "mu\u0308ller"}, // 6 characters, 7 scalars
        {"mu\u0308llers", "mu\u0308ller"}, {"Flights", "Flight"},        // no lower-casing
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::stem(c.word), c.stem) << c.word;
}

// ---------------------------------------------------------------------------------------------
// Keywords

TEST(TextToolsKeywords, RanksByDocumentFrequencyThenStem) {
    EXPECT_EQ(TextTools::topKeywords({"Kamera Objektiv", "kamera stativ"}, 2, 4), (Words{"Kamera", "Objektiv"}));
    // Repetition inside one text counts once: python (2 texts) beats rust (1 text, 3 times).
    EXPECT_EQ(TextTools::topKeywords({"Rust rust Rust Python", "python"}, 5, 4), (Words{"Python", "Rust"}));
    EXPECT_EQ(TextTools::topKeywords({"Kamera Objektiv"}, 0, 4), Words{});
    EXPECT_EQ(TextTools::topKeywords({}, 2, 4), Words{});
    EXPECT_EQ(TextTools::topKeywords({""}, 2, 4), Words{});
}

TEST(TextToolsKeywords, SkipsShortStopAndNumberWords) {
    // "2024" is all digits, "Seite"/"eine" stop words, "Zug" too short; "3D-Druck" keeps its hyphen.
    auto counts = TextTools::keywordCounts({"Eine Seite 2024 zum 3D-Druck im Zug", "--Lager-Logistik--"}, 4);
    std::vector<TextTools::KeywordCount> expected = {{"3d-dru", "3D-Druck", 1}, {"lager-", "Lager-Logistik", 1}};
    EXPECT_EQ(counts, expected);
    // minLength counts characters, not bytes: "größe" has 5.
    // Display forms come back precomposed.
    EXPECT_EQ(TextTools::topKeywords({"gro\u0308\u00dfe"}, 1, 5), (Words{"gr\u00f6\u00dfe"}));
}

TEST(TextToolsKeywords, DisplayFormRules) {
    // A lower-case form gives way to a capitalised one, never the reverse.
    EXPECT_EQ(TextTools::topKeywords({"kamera", "Kamera"}, 1, 4), Words{"Kamera"});
    EXPECT_EQ(TextTools::topKeywords({"Kamera", "kamera"}, 1, 4), Words{"Kamera"});
    // Within one text every occurrence is considered.
    EXPECT_EQ(TextTools::topKeywords({"kamera Kamera"}, 1, 4), Words{"Kamera"});
    // Both count the stem "kommis"; only keywordCounts prefers the shorter capitalised form.
    EXPECT_EQ(TextTools::topKeywords({"Kommissionierung", "Kommission"}, 1, 4), Words{"Kommissionierung"});
    auto counts = TextTools::keywordCounts({"Kommissionierung", "Kommission"}, 4);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0], (TextTools::KeywordCount{"kommis", "Kommission", 2}));
    // Decomposed and precomposed spellings are one stem.
    auto umlauts = TextTools::keywordCounts({"Mu\u0308nchen", "M\u00fcnchen"}, 4);
    ASSERT_EQ(umlauts.size(), 1u);
    EXPECT_EQ(umlauts[0].count, 2u);
}

TEST(TextToolsKeywords, EqualCountsSortByStemInScalarOrder) {
    auto counts = TextTools::keywordCounts({"zebra Apfel \u00e4pfel birne"}, 4);
    Words keys;
    for (const auto& c : counts) keys.push_back(c.key);
    EXPECT_EQ(keys, (Words{"apfel", "birne", "zebra", "\u00e4pfel"}));
}

// ---------------------------------------------------------------------------------------------
// Truncation and first sentence

TEST(TextToolsJoined, PutsTheSeparatorOnlyBetweenParts) {
    EXPECT_EQ(TextTools::joined({}, ", "), "");
    EXPECT_EQ(TextTools::joined({"a"}, ", "), "a");
    EXPECT_EQ(TextTools::joined({"a", "", "c"}, " | "), "a |  | c");
}

TEST(TextToolsTruncate, Table) {
    struct Case { std::string text; std::size_t n; std::string expected; };
    const Case cases[] = {
        {"Das ist ein langer Satz", 10, "Das ist\u2026"},
        {"ab cdefghijkl", 10, "ab cdefgh\u2026"},
        {"Donaudampfschifffahrt", 8, "Donauda\u2026"},
        {"Genau zehn", 10, "Genau zehn"},
        {"", 5, ""},
        {"abc", 1, "\u2026"},
        {"Das ist   ein Test", 12, "Das ist  \u2026"}, // spaces before the chosen one stay
        {"Mu\u0308ller", 6, "Mu\u0308ller"},              // 6 characters, 7 scalars
        {"Mu\u0308llerin", 6, "Mu\u0308lle\u2026"},
        {"\U0001F1E8\U0001F1ED\U0001F1E8\U0001F1ED\U0001F1E8\U0001F1ED", 2, "\U0001F1E8\U0001F1ED\u2026"},
        {std::string("ab\0cdefgh", 9), 5, std::string("ab\0c\u2026", 7)},
    };
    for (const auto& c : cases) {
        std::string result = TextTools::truncate(c.text, c.n);
        EXPECT_EQ(result, c.expected) << c.text << " / " << c.n;
        EXPECT_LE(unicode::graphemeCount(result), c.n);
    }
}

// Characters are found with a shortcut through ASCII stretches; it must agree with a plain ICU
// walk on every mixture of ASCII and the code points that join into one character.
TEST(TextToolsTruncate, AgreesWithFullSegmentationOnRandomMixtures) {
    const std::vector<std::string> pieces = {
        "a", "Z", "1", "-", "\r", "\n", "\t", "\u00e4", "\u0301" /* combining acute */, "\u0600" /* prepended */,
        "\u200d" /* ZWJ */, "\U0001F469" /* emoji */, "\U0001F1E8", "\U0001F1ED" /* flag halves */,
        "\u1100", "\u1161", "\u11a8" /* Hangul jamo */, "\u0915", "\u0903" /* Devanagari, spacing mark */};
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::size_t length = random() % 14;
        for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        const std::size_t count = unicode::graphemeCount(text);
        for (std::size_t n = 1; n <= count + 1; ++n) {
            std::string expected = count <= n ? text : unicode::graphemePrefix(text, n - 1) + "\u2026";
            ASSERT_EQ(TextTools::truncate(text, n), expected) << testing::PrintToString(text) << " / " << n;
        }
    }
}

TEST(TextToolsFirstSentence, Filters) {
    const std::string good = "Die Reise nach Lissabon dauert mit dem Zug etwa drei Tage.";
    const std::string exactly40 = "Wir fahren am Montag sehr fr\u00fch nach Zug."; // 40 characters, 8 words
    const std::string only39 = "Wir fahren am Montag fr\u00fch nach Zug hin.";    // 39 characters
    ASSERT_EQ(unicode::graphemeCount(exactly40), 40u);
    ASSERT_EQ(unicode::graphemeCount(only39), 39u);
    struct Case { std::string text; std::optional<std::string> expected; };
    const Case cases[] = {
        {"", std::nullopt},
        {"Kurz. " + good, good},
        {exactly40 + " " + good, exactly40},
        {only39 + " " + good, good},
        {"Donaudampfschifffahrtsgesellschaftskapit\u00e4n f\u00e4hrt heute nicht mehr. " + good, good}, // 5 words
        {"Wir verwenden COOKIES, um Ihnen das beste Erlebnis zu bieten. " + good, good},
        {"Bitte aktivieren Sie JavaScript in Ihrem Browser, um fortzufahren. " + good, good},
        {"Bitte Anmelden, um alle Inhalte dieser Seite sehen zu k\u00f6nnen. " + good, good},
        {"Please Sign In to continue reading this article on our site. " + good, good},
        {"You need to LOG IN before you can comment on this story here. " + good, good},
        {"Abonnieren Sie jetzt unseren Newsletter und bleiben Sie informiert. " + good, good},
        {"Bitte Akzeptieren Sie die Bedingungen, bevor Sie weiterlesen. " + good, good},
        {"Die Reise nach\nLissabon dauert mit dem Zug etwa drei Tage.", good},
        // Runs of spaces are one separator: five words, however wide.
        {"Eins     zwei     drei     vier     f\u00fcnfundzwanzig. " + good, good},
        {repeat("Ja. ", 40) + good, good},
        {repeat("Ja. ", 41) + good, std::nullopt},
        {"Nur kurze S\u00e4tze. Noch einer.", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::firstSentence(c.text, 160), c.expected) << c.text;
    EXPECT_EQ(TextTools::firstSentence(good, 20), TextTools::truncate(good, 20));
}

// ---------------------------------------------------------------------------------------------
// Entities

TEST(TextToolsEntities, NamedTable) {
    struct Case { const char* name; const char* replacement; };
    const Case table[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "},
        {"auml", "\u00e4"}, {"ouml", "\u00f6"}, {"uuml", "\u00fc"}, {"Auml", "\u00c4"}, {"Ouml", "\u00d6"},
        {"Uuml", "\u00dc"}, {"szlig", "ss"}, {"eacute", "\u00e9"}, {"egrave", "\u00e8"}, {"agrave", "\u00e0"},
        {"ndash", "\u2013"}, {"mdash", "\u2014"}, {"hellip", "\u2026"}, {"laquo", "\u00ab"}, {"raquo", "\u00bb"},
        {"rsquo", "\u2019"}, {"lsquo", "\u2018"}, {"rdquo", "\u201d"}, {"ldquo", "\u201c"}, {"euro", "\u20ac"},
        {"copy", "\u00a9"}, {"reg", "\u00ae"}, {"middot", "\u00b7"}, {"bull", "\u2022"},
    };
    for (const auto& e : table) {
        EXPECT_EQ(TextTools::decodeEntities(std::string("x&") + e.name + ";y"), std::string("x") + e.replacement + "y")
            << e.name;
    }
}

TEST(TextToolsEntities, Table) {
    struct Case { std::string text, expected; };
    const Case cases[] = {
        {"&Auml;", "\u00c4"}, {"&AUML;", "&AUML;"}, {"&AMP;", "&AMP;"},
        {"&#228;", "\u00e4"}, {"&#xE4;", "\u00e4"}, {"&#XE4;", "\u00e4"}, {"&#xe4;", "\u00e4"},
        {"&#x1F600;", "\U0001F600"}, {"&#65;&#66;", "AB"},
        {"&#x;", "&#x;"}, {"&#;", "&#;"}, {"&#xD800;", "&#xD800;"}, {"&#x110000;", "&#x110000;"},
        {"&#xFFFFFFFF;", "&#xFFFFFFFF;"}, {"&#+65;", "&#+65;"}, {"&#-65;", "&#-65;"}, {"&#6a;", "&#6a;"},
        {"AT&T", "AT&T"}, {"&amp;lt;", "&lt;"}, {"&&amp;", "&&"}, {"&amp", "&amp"}, {"&unknown;", "&unknown;"},
        {"Tom &amp Jerry; &gt;", "Tom &amp Jerry; >"},
        // The ";" must lie within the 12 characters that start with the "&".
        {"&#000000065;", "A"}, {"&#0000000065;", "&#0000000065;"},
        // An "&" carrying a combining mark is another character, not an ampersand.
        {"&\u0301amp;", "&\u0301amp;"},
        {"Gr&uuml;&szlig;e aus Z&uuml;rich&nbsp;&ndash; sch&ouml;n", "Gr\u00fcsse aus Z\u00fcrich \u2013 sch\u00f6n"},
        {"", ""}, {"ohne", "ohne"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::decodeEntities(c.text), c.expected) << c.text;
}

TEST(TextToolsEntities, NulAndControlCharactersDoNotCutTheText) {
    EXPECT_EQ(TextTools::decodeEntities("a&#0;b&#1;c"), std::string("a\0b\x01" "c", 5));
    EXPECT_EQ(TextTools::decodeEntities(std::string("a\0&amp;b", 8)), std::string("a\0&b", 4));
}

// ---------------------------------------------------------------------------------------------
// HTML to readable text

TEST(TextToolsHtml, Title) {
    struct Case { std::string html, title; };
    const Case cases[] = {
        {"<title>Test &amp; Seite</title>", "Test & Seite"},
        {"<html><body>kein Titel</body></html>", ""},
        {"<TITLE lang=\"de\">\n  Zwei\n  Zeilen  \n</TITLE>", "Zwei\n  Zeilen"},
        {"<title>Erster</title><title>Zweiter</title>", "Erster"},
        {"<title>offen ohne Ende", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::readableText(c.html, 1000).title, c.title) << c.html;
    EXPECT_EQ(TextTools::readableText("", 1000), (TextTools::ReadableText{"", ""}));
    EXPECT_EQ(TextTools::readableText("<div><span></span></div>", 1000), (TextTools::ReadableText{"", ""}));
}

TEST(TextToolsHtml, RemovedElementsNeverReachTheText) {
    const char* names[] = {"script", "style", "noscript", "svg", "nav", "header", "footer",
                           "aside", "form", "iframe", "template", "button", "select"};
    for (const char* name : names) {
        std::string upper = unicode::uppercased(name);
        for (const std::string& tag : {std::string(name), upper}) {
            std::string html = "<p>Vorher Absatz</p><" + tag + " class=\"x\">Geheimer <b>Inhalt</b></" + tag +
                               "><p>Nachher Absatz</p>";
            EXPECT_EQ(TextTools::readableText(html, 1000).text, "Vorher Absatz\nNachher Absatz") << html;
        }
    }
    EXPECT_EQ(TextTools::readableText("<p>Sichtbar</p><!-- <p>Kommentar</p>\n -->", 1000).text, "Sichtbar");
}

TEST(TextToolsHtml, RemovalFollowsTheTagPatterns) {
    struct Case { std::string html, text; };
    const Case cases[] = {
        // From an opening tag to the next closing tag of that name.
        {"<script>a()</script>Sichtbar<script>b()</script>", "Sichtbar"},
        {"<nav><nav>innen</nav>Rest sichtbar</nav>", "Rest sichtbar"},
        // An opening tag without a closing one keeps its content, except that of a script or a
        // style, which runs to the end of the page.
        {"<p>Text</p><nav>bleibt offen", "Text bleibt offen"},
        {"<p>Text</p><script>var offen", "Text"},
        // "\b": a longer tag name is another element.
        {"<navigation>Bleibt da</navigation><nav>weg</nav>", "Bleibt da"},
        // Block tags open lines; other tags (closing ones included) become spaces.
        {"Eins<br/>Zwei<td>Drei</td><hr>Vier</p>F\u00fcnf<H2 id=x>Sechs", "Eins\nZwei Drei Vier F\u00fcnf\nSechs"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::readableText(c.html, 1000).text, c.text) << c.html;
}

TEST(TextToolsHtml, ClosingTagsMatchAsTheCaseInsensitivePatternsDo) {
    struct Case { std::string html, text; };
    const Case cases[] = {
        // Case-insensitive matching folds case fully: a long s closes a script, an st ligature a style.
        {"<p>Vorher</p><script>geheim</\u017Fcript><p>Nachher</p>", "Vorher\nNachher"},
        {"<p>Vorher</p><style>geheim</\uFB06yle><p>Nachher</p>", "Vorher\nNachher"},
        {"<p>Vorher</p><main>offen</MA\u0130N><p>Nachher</p>", "Vorher offen\nNachher"},
        // A closer inside an element removed earlier is gone with it.
        {"<p>Vorher</p><script>var s = '</nav>';</script><nav>bleibt sichtbar", "Vorher bleibt sichtbar"},
        {"<style>b<script>x</script>c</style><p>Rest</p>", "Rest"},
        // Removals before it shift the last closer of a later kind; it must still be found.
        {repeat("<script>s()</script><style>p{}</style><!-- k -->", 50) + "<p>Text</p><aside>Werbung</aside>", "Text"},
        // "</-->" ends a comment too.
        {"<!-- a > b </-->Sichtbar", "Sichtbar"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::readableText(c.html, 1000).text, c.text) << c.html;
}

TEST(TextToolsHtml, ArticleOrMainOver400Characters) {
    const std::string outside = "<p>Vorspann Text</p>";
    const std::string after = "<p>Nachspann Text</p>";
    auto inner = [](std::size_t characters) { // markup of exactly `characters` characters
        std::string text = "<p>" + repeat("x", characters - 3);
        return text;
    };
    auto page = [&](const std::string& body) { return outside + body + after; };
    const std::string long401 = inner(401), short400 = inner(400);
    struct Case { std::string html; std::string text; };
    const Case cases[] = {
        {page("<article class=a>" + long401 + "</article>"), repeat("x", 398)},
        {page("<article>" + short400 + "</article>"), "Vorspann Text\n" + repeat("x", 397) + "\nNachspann Text"},
        // Tags count toward the 400: 380 letters plus markup.
        {page("<article><p>" + repeat("y", 380) + "</p><p>" + repeat("z", 10) + "</p></article>"),
         repeat("y", 380) + "\n" + repeat("z", 10)},
        // 400 characters written with combining marks: 800 code units, still too short.
        {page("<article>" + repeat("e\u0301", 400) + "</article>"),
         "Vorspann Text\n" + repeat("e\u0301", 400) + "\nNachspann Text"},
        {page("<article>" + short400 + "</article><main>" + long401 + "</main>"), repeat("x", 398)},
        {page("<main>" + inner(420) + "</main><article>" + inner(410) + "</article>"), repeat("x", 407)},
        // Two articles: the body runs from the first opening to the last closing tag.
        {page("<article>" + long401 + "</article><p>Dazwischen</p><article>Zweiter</article>"),
         repeat("x", 398) + "\nDazwischen\nZweiter"},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::readableText(c.html, 5000).text, c.text) << c.html;
}

TEST(TextToolsHtml, LinesWhitespaceAndLimit) {
    const std::string html = "<p>  Erste \t  Zeile  </p><p>\u2022</p><p>|</p>\n\n<div>Zweite&nbsp;&nbsp;Zeile</div>"
                             "<li>Dritte\u00a0\u2003Zeile\r\nVierte Zeile</li>";
    const std::string text = "Erste Zeile\nZweite Zeile\nDritte Zeile\nVierte Zeile";
    EXPECT_EQ(TextTools::readableText(html, 1000).text, text);
    EXPECT_EQ(TextTools::readableText(html, 0).text, "");
    EXPECT_EQ(TextTools::readableText(html, 8).text, "Erste Ze");
    EXPECT_EQ(TextTools::readableText(html, 12).text, "Erste Zeile\n");
    EXPECT_EQ(TextTools::readableText("<p>Zu\u0308rich liegt am See</p>", 2).text, "Zu\u0308");
    EXPECT_EQ(TextTools::readableText("<p>&lt;b&gt; bleibt Text</p>", 1000).text, "<b> bleibt Text");
}

// ---------------------------------------------------------------------------------------------
// Hostile pages

TEST(TextToolsHostile, UnclosedTagsKeepTheVisibleText) {
    const std::string visible = "<p>Sichtbarer Text</p>";
    struct Case { std::string html, text; };
    const Case cases[] = {
        {visible + repeat("<script>", 10000), "Sichtbarer Text"},
        {visible + repeat("<article>", 10000), "Sichtbarer Text"},
        {visible + repeat("<!--", 10000), "Sichtbarer Text " + repeat("<!--", 10000).substr(0, 30)},
        {visible + repeat("<title>", 10000), "Sichtbarer Text"},
        {visible + repeat("<div", 10000) + "x", "Sichtbarer Text " + repeat("<div", 10000).substr(0, 30)},
    };
    for (const auto& c : cases) {
        // The comment and "<div" pages keep their unmatched markup as text; the limit keeps it short.
        EXPECT_EQ(TextTools::readableText(c.html, 46).text, c.text) << c.html.substr(0, 60);
    }
}

TEST(TextToolsHostile, PassOutOfTimeLeavesTextAsItWas) {
    // Every "<script" here rescans to the one closing tag without ever matching: far beyond the
    // pass's step budget. The pass is abandoned and the text stays as it was before it, so the
    // first script's content survives, while the later passes (style removal, tags) still run.
    const std::string html = "<p>Vorher Text</p><script>alt()</script><style>p{}</style>" +
                             repeat("<script<x", 10000) + "</script><p>Nachher Text</p>";
    auto result = TextTools::readableText(html, 1000);
    EXPECT_EQ(result.text, "Vorher Text alt()\nNachher Text");
}

TEST(TextToolsHostile, HugePagesAreCutBeforeThePatterns) {
    // The cut falls inside a two-byte letter: it backs up to the letter's start.
    std::string html = "<title>Gross</title><p>Anfang des Textes</p><p>" + repeat("\u00e4", TextTools::maxHtmlBytes / 2) +
                       "</p><p>Ende nach der Grenze</p>";
    ASSERT_GT(html.size(), TextTools::maxHtmlBytes);
    auto result = TextTools::readableText(html, 100000000);
    EXPECT_EQ(result.title, "Gross");
    EXPECT_EQ(result.text.substr(0, 18), "Gross\nAnfang des T");
    EXPECT_EQ(result.text.find("Ende"), std::string::npos);
    EXPECT_TRUE(unicode::isValidUtf8(result.text));
    EXPECT_EQ(result.text.substr(result.text.size() - 2), "\u00e4");
}

TEST(TextToolsHostile, AScriptOrStyleLeftOpenByTheCutLeaksNothing) {
    // The fetcher keeps up to 5 MB of a body; the page is cut there, inside the script or style.
    for (const std::string element : {"script", "SCRIPT", "style"}) {
        std::string html = "<title>Seite</title><p>Sichtbarer Text am Anfang</p><" + element + " type=\"x\">";
        while (html.size() <= TextTools::maxHtmlBytes) html += "var geheimerWert = 1; ";
        html += "</" + element + "><p>Ende nach der Grenze</p>";
        const auto result = TextTools::readableText(html, 100000000);
        EXPECT_EQ(result.text, "Seite\nSichtbarer Text am Anfang") << element;
    }
}

TEST(TextToolsHostile, AnUnclosedScriptRunsToTheEndButClosedOnesAndCommentsDoNot) {
    struct Case {
        std::string html, text;
    };
    const std::vector<Case> cases = {
        {"<p>Vorher Text</p><script>var x = 1;", "Vorher Text"},
        {"<p>Vorher Text</p><style>p { color: red }", "Vorher Text"},
        {"<p>Eins hier</p><script>a()</script><p>Zwei hier</p><script>b()", "Eins hier\nZwei hier"},
        {"<p>Eins hier</p><!-- <script> --><p>Zwei hier</p>", "Eins hier\nZwei hier"},
        {"<p>Eins hier</p><scripts>kein Skript</scripts>", "Eins hier kein Skript"},
        {"<p>Eins hier</p><script>if (a </b) {}</script><p>Zwei hier</p>", "Eins hier\nZwei hier"},
    };
    for (const Case& c : cases) EXPECT_EQ(TextTools::readableText(c.html, 1000).text, c.text) << c.html;
}

TEST(TextToolsHostile, NulAndControlCharactersDoNotCutTheText) {
    auto result = TextTools::readableText("<title>A&#0;B</title><p>Hallo&#0;Welt ist da</p><p>Zweite\x01Zeile</p>", 1000);
    EXPECT_EQ(result.title, std::string("A\0B", 3));
    EXPECT_EQ(result.text, std::string("A\0B\nHallo\0Welt ist da\nZweite\x01Zeile", 34));
    std::string withNul("Die Reise\0 nach Lissabon dauert mit dem Zug etwa drei Tage.", 59);
    EXPECT_EQ(TextTools::firstSentence(withNul, 160), withNul);
}

TEST(TextToolsHostile, InvalidUtf8IsRepaired) {
    auto result = TextTools::readableText("<p>Gut\xFF\xFE und weiter</p>", 1000);
    EXPECT_EQ(result.text, "Gut\uFFFD\uFFFD und weiter");
    EXPECT_TRUE(unicode::isValidUtf8(TextTools::truncate("abc\xC3", 10)));
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST(TextToolsThreads, ConcurrentCallsAgreeWithSerialOnes) {
    const std::string html = "<title>T</title><article>" + repeat("<p>Zu\u0308rich Lissabon Flu\u0308ge nach Bern.</p>", 30) +
                             "</article>";
    const std::string text = "Mu\u0308ller fa\u0308hrt nach Zu\u0308rich. " + repeat("Die Reise nach Lissabon dauert drei Tage. ", 5);
    const auto readable = TextTools::readableText(html, 20000);
    const auto words = TextTools::words(text, false);
    const auto sentence = TextTools::firstSentence(text, 160);
    std::vector<int> failures(8, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    if (TextTools::readableText(html, 20000) != readable) ++failures[t];
                    if (TextTools::words(text, false) != words) ++failures[t];
                    if (TextTools::firstSentence(text, 160) != sentence) ++failures[t];
                }
            });
        }
    }
    for (int f : failures) EXPECT_EQ(f, 0);
    EXPECT_FALSE(readable.text.empty());
    ASSERT_TRUE(sentence);
}
