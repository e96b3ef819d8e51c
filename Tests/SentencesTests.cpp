/*
 * Checks two text helpers on German and mixed Unicode input: TextTools::truncate shortens text to
 * at most n user-perceived characters ending in an ellipsis, and TextTools::firstSentence picks
 * the first sentence that passes length, word and notice filters. All counts use
 * unicode::graphemeCount, so a combining mark or a flag pair counts as one character.
 */
#include <KobalindCore/Text/Sentences.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RepeatedText.h"

using namespace kobalind;
using kobalind::testing::repeat;

// Worked example: "Das ist ein langer Satz" with n 10 keeps 9 characters plus the ellipsis, then
// backs up to the last space, giving "Das ist…". Text already within n comes back unchanged, and n
// 1 leaves only the ellipsis.
TEST(Truncate, Table) {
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
        // Whatever the cut, the result never exceeds n characters, and the ellipsis counts as one
        // of them.
        EXPECT_LE(unicode::graphemeCount(result), c.n);
    }
}

// Characters are found with a shortcut through ASCII stretches; it must agree with a plain ICU
// walk on every mixture of ASCII and the code points that join into one character.
TEST(Truncate, AgreesWithFullSegmentationOnRandomMixtures) {
    const std::vector<std::string> pieces = {
        "a", "Z", "1", "-", "\r", "\n", "\t", "\u00e4", "\u0301" /* combining acute */, "\u0600" /* prepended */,
        "\u200d" /* ZWJ */, "\U0001F469" /* emoji */, "\U0001F1E8", "\U0001F1ED" /* flag halves */,
        "\u1100", "\u1161", "\u11a8" /* Hangul jamo */, "\u0915", "\u0903" /* Devanagari, spacing mark */};
    // A fixed seed makes any failing mixture repeat on the next run.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        std::size_t length = random() % 14;
        for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        const std::size_t count = unicode::graphemeCount(text);
        for (std::size_t n = 1; n <= count + 1; ++n) {
            // The pieces hold no space, so no word boundary can move the cut. Text of at most n
            // characters comes back whole, and longer text comes back as its first n-1 characters
            // plus the ellipsis. n runs up to count+1 so both sides are exercised.
            std::string expected = count <= n ? text : unicode::graphemePrefix(text, n - 1) + "\u2026";
            ASSERT_EQ(TextTools::truncate(text, n), expected) << ::testing::PrintToString(text) << " / " << n;
        }
    }
}

TEST(FirstSentence, Filters) {
    const std::string good = "Die Reise nach Lissabon dauert mit dem Zug etwa drei Tage.";
    const std::string exactly40 = "Wir fahren am Montag sehr fr\u00fch nach Zug."; // 40 characters, 8 words
    const std::string only39 = "Wir fahren am Montag fr\u00fch nach Zug hin.";    // 39 characters
    // These checks guard the boundary cases below: 40 characters pass and 39 do not.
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
    // A sentence is skipped if it has fewer than 40 characters, only five words, or a cookie,
    // JavaScript, sign-in, subscription or consent notice in any letter case. A line break inside
    // a sentence becomes a space. With 40 "Ja." ahead the good sentence is still found; with 41 it
    // is not.
    for (const auto& c : cases) EXPECT_EQ(TextTools::firstSentence(c.text, 160), c.expected) << c.text;
    // A chosen sentence longer than the limit is shortened exactly as truncate would.
    EXPECT_EQ(TextTools::firstSentence(good, 20), TextTools::truncate(good, 20));
}
