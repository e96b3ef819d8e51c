#include "TextTools.h"

#include <gtest/gtest.h>

using namespace kobalind;

TEST(TextToolsWords, SplitsLowerCasesAndDropsStopWords) {
    EXPECT_EQ(TextTools::words("E-Mail an M\u00fcller & Co. 2024!", false),
              (std::vector<std::string>{"mail", "m\u00fcller", "co", "2024"}));
}

TEST(TextToolsHtml, ExtractsTitleAndText) {
    auto r = TextTools::readableText("<html><head><title>Test &amp; Seite</title><script>var x;</script></head>"
                                     "<body><p>Hallo Welt</p><p>Zweite Zeile</p></body></html>", 20000);
    EXPECT_EQ(r.title, "Test & Seite");
    EXPECT_EQ(r.text, "Test & Seite\nHallo Welt\nZweite Zeile");
}
