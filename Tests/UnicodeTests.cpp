#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>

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

TEST(CoreTypes, UuidRoundTripsInUpperCase) {
    auto u = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_FALSE(Uuid::parse("E621E1F8C36C495A93FC0C247A3E6E5F"));
    EXPECT_FALSE(Uuid::parse("G621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_NE(Uuid::random(), Uuid::random());
}
