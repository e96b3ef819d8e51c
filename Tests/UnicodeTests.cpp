#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <utility>

using namespace kobalind;

TEST(Unicode, GraphemesCountWhatTheUserSees) {
    struct Case { const char* text; std::size_t count; };
    const Case cases[] = {
        {"", 0}, {"abc", 3}, {"a\r\nb", 3}, {"Zu\xCC\x88rich", 6} /* u + combining diaeresis */,
        {"\xF0\x9F\x87\xA8\xF0\x9F\x87\xAD", 1} /* flag CH */, {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::graphemeCount(c.text), c.count) << c.text;
    EXPECT_EQ(unicode::graphemePrefix("Zu\xCC\x88rich", 2), "Zu\xCC\x88");
    EXPECT_EQ(unicode::graphemePrefix("abc", 10), "abc");
}

TEST(Unicode, RepairsInvalidUtf8AndNormalises) {
    EXPECT_EQ(unicode::repairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(unicode::repairUtf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(unicode::nfc("u\xCC\x88"), "\xC3\xBC");
    EXPECT_TRUE(unicode::canonicalEqual("u\xCC\x88", "\xC3\xBC"));
    EXPECT_TRUE(unicode::scalarLess("Zebra", "apfel"));
    EXPECT_EQ(unicode::lowercased("WWW.Beispiel.CH"), "www.beispiel.ch");
    EXPECT_EQ(unicode::lowercased("\xC3\x9C" "BER"), "\xC3\xBC" "ber");
    EXPECT_EQ(unicode::trimmed(" \t\xC2\xA0 Hallo Welt\n "), "Hallo Welt");
}

// Horizontal space is a tab or a space separator (Zs); line breaks of every kind stay, inside and
// at the ends, and so does a character that only looks blank (a zero-width space is no separator).
TEST(Unicode, TrimsHorizontalSpaceButKeepsLineBreaks) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {" \t ", ""},
        {"\xC2\xA0Hallo\xE3\x80\x80", "Hallo"},                       // U+00A0, U+3000
        {"\xE2\x80\x80\xE2\x80\x8A Welt \xE2\x80\xAF\xE2\x81\x9F", "Welt"}, // U+2000, U+200A, U+202F, U+205F
        {"\xE1\x9A\x80" "a b\t", "a b"},                              // U+1680
        {" \nZeile\n ", "\nZeile\n"},
        {"\xE2\x80\xA8x\xC2\x85", "\xE2\x80\xA8x\xC2\x85"},           // U+2028, U+0085
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                              // U+200B
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(unicode::trimmedHorizontalSpace(text), expected) << text;
}

TEST(CoreTypes, UuidRoundTripsInUpperCase) {
    auto u = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_FALSE(Uuid::parse("E621E1F8C36C495A93FC0C247A3E6E5F"));
    EXPECT_FALSE(Uuid::parse("G621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_NE(Uuid::random(), Uuid::random());
}

// Ids sort as their bytes do, and so as their text: the vector cache is walked beside tabs sorted by
// id on that promise. Pairs that differ in either half, in a high byte or only in the last one.
TEST(CoreTypes, UuidsSortAsTheirBytesAndTheirText) {
    const std::pair<const char*, const char*> pairs[] = {
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001"},
        {"7FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "80000000-0000-0000-0000-000000000000"},
        {"01000000-0000-0000-FFFF-FFFFFFFFFFFF", "01000000-0000-0001-0000-000000000000"},
        {"AB000000-0000-00FF-0000-000000000000", "AB000000-0000-0100-0000-000000000000"},
        {"FFFFFFFF-FFFF-FFFF-7FFF-FFFFFFFFFFFF", "FFFFFFFF-FFFF-FFFF-8000-000000000000"},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5E", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
    };
    for (const auto& [lower, higher] : pairs) {
        const Uuid a = *Uuid::parse(lower), b = *Uuid::parse(higher);
        EXPECT_TRUE(a < b) << lower << " < " << higher;
        EXPECT_FALSE(b < a) << lower;
        EXPECT_EQ(b <=> a, std::strong_ordering::greater) << lower;
        EXPECT_EQ(a <=> Uuid(a), std::strong_ordering::equal) << lower;
    }
    std::vector<Uuid> ids(2000);
    for (Uuid& id : ids) id = Uuid::random();
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i) {
        EXPECT_LT(ids[i - 1].string(), ids[i].string());
        EXPECT_TRUE(std::lexicographical_compare(ids[i - 1].bytes.begin(), ids[i - 1].bytes.end(), ids[i].bytes.begin(),
                                                 ids[i].bytes.end()));
    }
}
