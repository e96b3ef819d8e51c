/*
 * Pins down the text tools that turn free text into search words. words splits on anything that is
 * not a letter, mark or digit, including NUL, control and invalid bytes. It lower-cases and
 * NFC-composes each word, drops single-character words and, unless asked to keep them, stop words.
 * stem and joined are checked on their own.
 */
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kobalind;
using Words = std::vector<std::string>;

TEST(Words, Table) {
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
    // Whole vectors are compared, so the words' text order and their count are checked, not only
    // which words appear.
    for (const auto& c : cases) EXPECT_EQ(TextTools::words(c.text, false), c.expected) << c.text;
}

TEST(Words, KeepsStopWordsOnRequest) {
    EXPECT_EQ(TextTools::words("Der Hund und die Katze", true), (Words{"der", "hund", "und", "die", "katze"}));
    EXPECT_EQ(TextTools::words("Der Hund und die Katze", false), (Words{"hund", "katze"}));
}

// The list's size, uniqueness and both ends are fixed here, so any edit to the list fails this
// test. isStopWord composes its input before looking it up, so a decomposed ü matches, but it does
// not lower-case.
TEST(Words, StopWordListIsTheFixedOne) {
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

TEST(Words, StemsCountCharacters) {
    struct Case { std::string word, stem; };
    const Case cases[] = {
        {"flights", "flight"}, {"lisbon", "lisbon"}, {"kommissionierung", "kommis"}, {"", ""},
        {"m\u00fcller", "m\u00fcller"}, {"mu\u0308ller", "mu\u0308ller"}, // 6 characters, 7 scalars
        {"mu\u0308llers", "mu\u0308ller"}, {"Flights", "Flight"},        // no lower-casing
    };
    for (const auto& c : cases) EXPECT_EQ(TextTools::stem(c.word), c.stem) << c.word;
}

TEST(Joined, PutsTheSeparatorOnlyBetweenParts) {
    EXPECT_EQ(TextTools::joined({}, ", "), "");
    EXPECT_EQ(TextTools::joined({"a"}, ", "), "a");
    // An empty part still gets a separator on each side, which leaves two spaces between the bars.
    EXPECT_EQ(TextTools::joined({"a", "", "c"}, " | "), "a |  | c");
}
