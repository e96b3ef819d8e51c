#include <KobalindCore/Text/ReadableText.h>
#include <KobalindCore/Text/Sentences.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RepeatedText.h"

using namespace kobalind;
using kobalind::testing::repeat;

TEST(ReadableText, Title) {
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

TEST(ReadableText, RemovedElementsNeverReachTheText) {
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

TEST(ReadableText, RemovalFollowsTheTagPatterns) {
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

TEST(ReadableText, ClosingTagsMatchAsTheCaseInsensitivePatternsDo) {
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

TEST(ReadableText, ArticleOrMainOver400Characters) {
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

TEST(ReadableText, LinesWhitespaceAndLimit) {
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

TEST(ReadableTextHostile, UnclosedTagsKeepTheVisibleText) {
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

TEST(ReadableTextHostile, PassOutOfTimeLeavesTextAsItWas) {
    // Every "<script" here rescans to the one closing tag without ever matching: far beyond the
    // pass's step budget. The pass is abandoned and the text stays as it was before it, so the
    // first script's content survives, while the later passes (style removal, tags) still run.
    const std::string html = "<p>Vorher Text</p><script>alt()</script><style>p{}</style>" +
                             repeat("<script<x", 10000) + "</script><p>Nachher Text</p>";
    auto result = TextTools::readableText(html, 1000);
    EXPECT_EQ(result.text, "Vorher Text alt()\nNachher Text");
}

TEST(ReadableTextHostile, HugePagesAreCutBeforeThePatterns) {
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

TEST(ReadableTextHostile, AScriptOrStyleLeftOpenByTheCutLeaksNothing) {
    // The fetcher keeps up to 5 MB of a body; the page is cut there, inside the script or style.
    for (const std::string element : {"script", "SCRIPT", "style"}) {
        std::string html = "<title>Seite</title><p>Sichtbarer Text am Anfang</p><" + element + " type=\"x\">";
        while (html.size() <= TextTools::maxHtmlBytes) html += "var geheimerWert = 1; ";
        html += "</" + element + "><p>Ende nach der Grenze</p>";
        const auto result = TextTools::readableText(html, 100000000);
        EXPECT_EQ(result.text, "Seite\nSichtbarer Text am Anfang") << element;
    }
}

TEST(ReadableTextHostile, AnUnclosedScriptRunsToTheEndButClosedOnesAndCommentsDoNot) {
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

TEST(ReadableTextHostile, NulAndControlCharactersDoNotCutTheText) {
    auto result = TextTools::readableText("<title>A&#0;B</title><p>Hallo&#0;Welt ist da</p><p>Zweite\x01Zeile</p>", 1000);
    EXPECT_EQ(result.title, std::string("A\0B", 3));
    EXPECT_EQ(result.text, std::string("A\0B\nHallo\0Welt ist da\nZweite\x01Zeile", 34));
    std::string withNul("Die Reise\0 nach Lissabon dauert mit dem Zug etwa drei Tage.", 59);
    EXPECT_EQ(TextTools::firstSentence(withNul, 160), withNul);
}

TEST(ReadableTextHostile, InvalidUtf8IsRepaired) {
    auto result = TextTools::readableText("<p>Gut\xFF\xFE und weiter</p>", 1000);
    EXPECT_EQ(result.text, "Gut\uFFFD\uFFFD und weiter");
    EXPECT_TRUE(unicode::isValidUtf8(TextTools::truncate("abc\xC3", 10)));
}
