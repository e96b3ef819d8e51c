#include <KobalindCore/Text/Keywords.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kobalind;
using Words = std::vector<std::string>;

TEST(Keywords, RanksByDocumentFrequencyThenStem) {
    EXPECT_EQ(TextTools::topKeywords({"Kamera Objektiv", "kamera stativ"}, 2, 4), (Words{"Kamera", "Objektiv"}));
    // Repetition inside one text counts once: python (2 texts) beats rust (1 text, 3 times).
    EXPECT_EQ(TextTools::topKeywords({"Rust rust Rust Python", "python"}, 5, 4), (Words{"Python", "Rust"}));
    EXPECT_EQ(TextTools::topKeywords({"Kamera Objektiv"}, 0, 4), Words{});
    EXPECT_EQ(TextTools::topKeywords({}, 2, 4), Words{});
    EXPECT_EQ(TextTools::topKeywords({""}, 2, 4), Words{});
}

TEST(Keywords, SkipsShortStopAndNumberWords) {
    // "2024" is all digits, "Seite"/"eine" stop words, "Zug" too short; "3D-Druck" keeps its hyphen.
    auto counts = TextTools::keywordCounts({"Eine Seite 2024 zum 3D-Druck im Zug", "--Lager-Logistik--"}, 4);
    std::vector<TextTools::KeywordCount> expected = {{"3d-dru", "3D-Druck", 1}, {"lager-", "Lager-Logistik", 1}};
    EXPECT_EQ(counts, expected);
    // minLength counts characters, not bytes: "größe" has 5.
    // Display forms come back precomposed.
    EXPECT_EQ(TextTools::topKeywords({"gro\u0308\u00dfe"}, 1, 5), (Words{"gr\u00f6\u00dfe"}));
}

TEST(Keywords, DisplayFormRules) {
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

TEST(Keywords, EqualCountsSortByStemInScalarOrder) {
    auto counts = TextTools::keywordCounts({"zebra Apfel \u00e4pfel birne"}, 4);
    Words keys;
    for (const auto& c : counts) keys.push_back(c.key);
    EXPECT_EQ(keys, (Words{"apfel", "birne", "zebra", "\u00e4pfel"}));
}
