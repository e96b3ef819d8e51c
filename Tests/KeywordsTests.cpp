/*
 * Checks TextTools::topKeywords and TextTools::keywordCounts, first on small fixed examples and
 * then against a reference that follows the counting rules with plain ICU calls over whole texts.
 * The reference splits each text into words and lowercases them. It filters out short, stop and
 * all-number words, cuts each word to a stem key and counts each key once per text. It also keeps
 * one display form per key and sorts by count, with the map's key order breaking ties.
 * expectSameAsReference runs both library functions on the same input and compares them with the
 * reference, using hand-picked tricky texts and 3000 texts assembled at random from kPieces and
 * kSeparators.
 */
#include <KobalindCore/Text/Keywords.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PlainSegmentation.h"

using namespace kobalind;
using Words = std::vector<std::string>;

TEST(Keywords, RanksByDocumentFrequencyThenStem) {
    // "kamera" occurs in both texts and gets count 2; "objektiv" (8 characters, stem "objekt") and
    // "stativ" (6, kept whole) get 1 each, and "objekt" sorts before "stativ", so the top two are
    // Kamera and Objektiv.
    EXPECT_EQ(TextTools::topKeywords({"Kamera Objektiv", "kamera stativ"}, 2, 4), (Words{"Kamera", "Objektiv"}));
    // Repetition inside one text counts once: python (2 texts) beats rust (1 text, 3 times).
    EXPECT_EQ(TextTools::topKeywords({"Rust rust Rust Python", "python"}, 5, 4), (Words{"Python", "Rust"}));
    // A limit of zero gives nothing even when the texts hold keywords.
    EXPECT_EQ(TextTools::topKeywords({"Kamera Objektiv"}, 0, 4), Words{});
    EXPECT_EQ(TextTools::topKeywords({}, 2, 4), Words{});
    EXPECT_EQ(TextTools::topKeywords({""}, 2, 4), Words{});
}

TEST(Keywords, SkipsShortStopAndNumberWords) {
    // "2024" is all digits, "Seite"/"eine" stop words, "Zug" too short; "3D-Druck" keeps its hyphen.
    auto counts = TextTools::keywordCounts({"Eine Seite 2024 zum 3D-Druck im Zug", "--Lager-Logistik--"}, 4);
    // Words of 7 or more characters are keyed by their first 6: "3d-druck" gives "3d-dru" and the
    // trimmed "lager-logistik" gives "lager-". The display keeps the original spelling, and the
    // equal counts come in stem order.
    std::vector<TextTools::KeywordCount> expected = {{"3d-dru", "3D-Druck", 1}, {"lager-", "Lager-Logistik", 1}};
    EXPECT_EQ(counts, expected);
    // minLength counts characters, not bytes: "größe" has 5.
    // Display forms come back precomposed.
    EXPECT_EQ(TextTools::topKeywords({"gro\u0308\u00dfe"}, 1, 5), (Words{"gr\u00f6\u00dfe"}));
}

TEST(Keywords, DisplayFormRules) {
    // A lower-case form gives way to a capitalised one, never the reverse.
    EXPECT_EQ(TextTools::topKeywords({"kamera", "Kamera"}, 1, 4), Words{"Kamera"});
    // The capitalised form wins whichever text it comes from.
    EXPECT_EQ(TextTools::topKeywords({"Kamera", "kamera"}, 1, 4), Words{"Kamera"});
    // Within one text every occurrence is considered.
    EXPECT_EQ(TextTools::topKeywords({"kamera Kamera"}, 1, 4), Words{"Kamera"});
    // Both count the stem "kommis"; only keywordCounts prefers the shorter capitalised form.
    EXPECT_EQ(TextTools::topKeywords({"Kommissionierung", "Kommission"}, 1, 4), Words{"Kommissionierung"});
    // "Kommissionierung" and "Kommission" both have 7 or more characters, so both give the stem
    // "kommis" and count 2 together, one per text.
    auto counts = TextTools::keywordCounts({"Kommissionierung", "Kommission"}, 4);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0], (TextTools::KeywordCount{"kommis", "Kommission", 2}));
    // Decomposed and precomposed spellings are one stem.
    auto umlauts = TextTools::keywordCounts({"Mu\u0308nchen", "M\u00fcnchen"}, 4);
    ASSERT_EQ(umlauts.size(), 1u);
    EXPECT_EQ(umlauts[0].count, 2u);
}

TEST(Keywords, EqualCountsSortByStemInScalarOrder) {
    // All four words have under 7 characters, so each key is the whole lowercased word; "Apfel"
    // and "äpfel" stay two different keys.
    auto counts = TextTools::keywordCounts({"zebra Apfel \u00e4pfel birne"}, 4);
    Words keys;
    for (const auto& c : counts) keys.push_back(c.key);
    // UTF-8 byte order equals scalar order: "ä" (U+00E4, first byte 0xC3) sorts after every ASCII
    // letter, so "äpfel" comes after "zebra".
    EXPECT_EQ(keys, (Words{"apfel", "birne", "zebra", "\u00e4pfel"}));
}

// ---------------------------------------------------------------------------------------------
// The counting takes shortcuts (ASCII words byte by byte, each distinct word looked at once, ICU
// only around non-ASCII). It must count exactly as the rules say, which the reference below
// follows step by step with plain ICU calls over whole texts.

namespace {

namespace reference {

using kobalind::testing::plainClusters;

// Decodes only the first code point of a cluster; for ill-formed bytes ICU's U8_NEXT gives a
// negative value, which has no letter, number or uppercase property.
UChar32 firstScalar(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
    return c;
}

// Any numeric type counts, so "²" and "½" are numbers here just like "2".
bool isLetterOrNumber(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Runs of characters that are a hyphen, a letter or a number; hyphens trimmed off both ends.
std::vector<std::string> originalWords(const std::string& nfcText) {
    std::vector<std::string> words;
    std::string run;
    // Trims hyphens off both ends of the collected run: "--Lager-Logistik--" becomes
    // "Lager-Logistik", and a run of only hyphens such as "---" gives no word at all.
    auto flush = [&] {
        std::string_view token = run;
        while (!token.empty() && token.front() == '-') token.remove_prefix(1);
        while (!token.empty() && token.back() == '-') token.remove_suffix(1);
        if (!token.empty()) words.emplace_back(token);
        run.clear();
    };
    // Each grapheme cluster is judged by its first scalar, so a letter with combining marks stays
    // in the word. Only a cluster that is exactly the ASCII "-" joins as a hyphen; any other
    // cluster ends the word.
    for (const std::string& cluster : plainClusters(nfcText)) {
        if (cluster == "-" || isLetterOrNumber(firstScalar(cluster)))
            run += cluster;
        else
            flush();
    }
    // Flushes the run that reaches the end of the text without a separator after it.
    flush();
    return words;
}

// shortest selects keywordCounts' display rule, which also prefers a shorter capitalised form;
// false gives topKeywords' rule.
std::vector<TextTools::KeywordCount> counts(const std::vector<std::string>& texts, std::size_t minLength, bool shortest) {
    const std::vector<std::string>& stops = TextTools::stopWords();
    std::map<std::string, std::size_t> counts;
    std::map<std::string, std::string> displays;
    for (const std::string& raw : texts) {
        // Keys already counted for this text, so repeating a word inside one text adds only one to
        // its count.
        std::set<std::string> seen;
        for (const std::string& word : originalWords(unicode::nfc(raw))) {
            // Normalised again after lowercasing, so the key compares equal however the lowercase
            // mapping composed it.
            const std::string lower = unicode::nfc(unicode::lowercased(word));
            const std::vector<std::string> clusters = plainClusters(lower);
            // minLength counts the clusters of the lowercased word, so with 0 or 1 no word is too
            // short.
            if (clusters.size() < minLength) continue;
            // The stop list is matched against the whole lowercased word, before it is cut to a
            // stem.
            if (std::find(stops.begin(), stops.end(), lower) != stops.end()) continue;
            // Only words in which every cluster is a number are dropped: "2024-25" stays because
            // its "-" has no numeric type, and "m²" stays because of its "m".
            if (std::all_of(clusters.begin(), clusters.end(), [](const std::string& c) {
                    return u_getIntPropertyValue(firstScalar(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
                }))
                continue;
            std::string key;
            // Example: "kamera" (6 clusters) keeps all 6, while "kommission" (10) gives the stem
            // "kommis".
            if (clusters.size() < 7)
                key = lower;
            else
                for (std::size_t i = 0; i < 6; ++i) key += clusters[i];
            // Counting stops at the first occurrence in a text, but the display choice below still
            // looks at every occurrence.
            if (seen.insert(key).second) ++counts[key];
            auto found = displays.find(key);
            if (found == displays.end()) {
                displays[key] = word;
                continue;
            }
            // Capitalisation is judged by the Uppercase property of the first scalar only, so
            // "KAMERA" and "Kamera" count as equally capitalised.
            const bool wordUpper = u_hasBinaryProperty(firstScalar(word), UCHAR_UPPERCASE);
            const bool currentUpper = u_hasBinaryProperty(firstScalar(found->second), UCHAR_UPPERCASE);
            if (wordUpper && !currentUpper)
                found->second = word;
            else if (shortest && wordUpper && currentUpper &&
                     plainClusters(word).size() < plainClusters(found->second).size())
                found->second = word;
        }
    }
    std::vector<TextTools::KeywordCount> result;
    // The map gives keys in byte order, and stable_sort by falling count keeps that order among
    // equal counts.
    for (const auto& [key, count] : counts) result.push_back({key, displays[key], count});
    std::stable_sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    return result;
}

} // namespace reference

void expectSameAsReference(const std::vector<std::string>& texts, std::size_t minLength) {
    // Compares keywordCounts with the reference under the shortest-form rule. It then compares
    // topKeywords, unlimited and cut to 2, with the display forms under the first-capitalised
    // rule, and prints the texts when one fails.
    const auto expected = reference::counts(texts, minLength, true);
    ASSERT_EQ(TextTools::keywordCounts(texts, minLength), expected) << ::testing::PrintToString(texts);
    Words displays;
    for (const auto& record : reference::counts(texts, minLength, false)) displays.push_back(record.display);
    ASSERT_EQ(TextTools::topKeywords(texts, SIZE_MAX, minLength), displays) << ::testing::PrintToString(texts);
    if (displays.size() > 2) displays.resize(2);
    ASSERT_EQ(TextTools::topKeywords(texts, 2, minLength), displays) << ::testing::PrintToString(texts);
}

// Pieces that meet every rule: cases and their display forms, stems of 6 characters across
// combining marks, stop words in both spellings, numbers of other scripts, hyphens at the ends and
// inside, characters that join across a neighbour, invalid bytes.
const std::vector<std::string> kPieces = {
    "Kamera", "kamera", "KAMERA", "Kommission", "Kommissionierung", "kommissionieren", "Zürich", "zürich",
    "Zu\u0308rich", "ZU\u0308RICH", "Größe", "GRÖSSE", "gro\u0308\u00dfe", "Straße", "STRASSE", "\u1E9Ee",
    "München", "Mu\u0308nchen", "Ärger", "A\u0308rger", "über", "u\u0308ber", "für", "fu\u0308r", "Seite",
    "seite", "the", "The", "2024", "2024-25", "3D", "3D-Druck", "mp3", "\u0662\u0660\u0662\u0664",
    "\u00b2\u00b3\u00b9\u2074", "m\u00b2", "\u00bd", "-", "--", "-Lager-", "Lager-Logistik-", "a-b-c-d-e-f-g",
    "\u212Aamera", "\u212A", "\u0130stanbul", "istanbul", "\u03A3\u039F\u03A6\u0399\u0391", "σοφία",
    "Москва", "москва", "caf\u00e9", "cafe\u0301", "Cafe\u0301s", "na\u00efve", "x\u0301y\u0301z\u0301w\u0301v\u0301u\u0301t\u0301",
    "\U0001F600", "\U0001F469\u200D\U0001F469", "\U0001F1E8\U0001F1ED", "\U0001F44D\U0001F3FD", "\u0301",
    "\u0600", "\u0600abc", "\u0D4E-", "\u0D4Eab", "\u0915\u094D\u0937", "\u0915\u0903", "\u1100\u1161\u11A8",
    "\uD55C\uAD6D\uC5B4", "日本語のテキスト", "\xFF", "\xC3", "\xE2\x82", "ab\xFF" "cd", "\xED\xA0\x80",
    "\r\n", "\r", "\n", "\t", "\u00a0", "\u00ad", "\u200b", "\u2011", "e.g.", "C:\\Users", "&", "x/y",
    "Übersicht", "übersicht", "ÜBERSICHT", "Überschrift", "Ä", "ä", "Ab", "ab", "Abcdefgh", "abcdefgh",
};
// The plain space is listed three times so it is drawn most often. The empty separator glues
// pieces into one word, "-" joins them with a hyphen, and the en dash and no-break space end
// words.
const std::vector<std::string> kSeparators = {" ", " ", " ", "", "-", ". ", ", ", "\n", "\r\n", "\u2013", "\u00a0"};

} // namespace

TEST(Keywords, TrickyTextsCountAsTheRulesSay) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {""}, {"-"}, {"---"}, {"- -"}, {"\xFF\xFE"},
        {"Kommissionierung Kommission KOMMISSION kommission", "Kommissionen"},
        {"kommission Kommissionierung", "Kommission"},
        {"\u212Aamera kamera Kamera"}, {"Kamera \u212Aamera"},
        {"Zu\u0308rich", "Z\u00fcrich", "ZU\u0308RICH zu\u0308rich"},
        {"Stra\u00dfe STRASSE Strasse", "\u1E9Eeite"},
        {"\u0130stanbul istanbul ISTANBUL", "I\u0307stanbul"},
        {"2024 2024-25 \u0662\u0660\u0662\u0664 \u00b2\u00b3\u00b9\u2074 m\u00b2"},
        {"--Lager-Logistik-- -3D-Druck- a--b"},
        {"e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9x"},
        {"a\u0301bcdefg abcdefg a\u0301bcdefh"},
        {"\u0D4E- \u0D4Eabcd \u0600abcd"},
        {"x\r\nKamera\rKamera\n\tkamera"},
        {"Abc\xFF" "defgh abc\xC3" "defgh ABC\xED\xA0\x80" "DEFGH"},
        {"Ärger ärger A\u0308RGER", "\u00c4rger"},
        {"Für fu\u0308r \u00fcber u\u0308ber seite Seite"},
        {"Kamera", "Kamera", "kamera", "Objektiv", "objektiv Objektiv", "Stativ"},
    };
    for (const auto& texts : cases)
        for (std::size_t minLength : {0, 1, 4, 7}) expectSameAsReference(texts, minLength);
}

TEST(Keywords, GeneratedTextsCountAsTheRulesSay) {
    // The fixed seed makes every run build the same 3000 cases.
    std::mt19937 random(28);
    for (int round = 0; round < 3000; ++round) {
        // Each round makes 1 to 6 texts of 0 to 23 pieces, each piece followed by a separator.
        std::vector<std::string> texts(1 + random() % 6);
        for (std::string& text : texts) {
            const std::size_t pieces = random() % 24;
            for (std::size_t i = 0; i < pieces; ++i) {
                text += kPieces[random() % kPieces.size()];
                text += kSeparators[random() % kSeparators.size()];
            }
        }
        // Every fifth round uses a minimum length of 2, which lets shorter pieces such as "3D" and
        // "Ab" be counted.
        expectSameAsReference(texts, round % 5 == 0 ? 2 : 4);
    }
}
