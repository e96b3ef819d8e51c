#include <KobalindCore/Text/Characters.h>
#include <KobalindCore/Text/ReadableText.h>
#include <KobalindCore/Text/Sentences.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Values/Unicode.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PlainSegmentation.h"
#include "RepeatedText.h"

using namespace kobalind;
using kobalind::testing::repeat;
namespace characters = kobalind::TextTools::characters;

namespace {

// Every mixture of ASCII and the code points that join into one character, from a fixed seed.
std::vector<std::string> randomMixtures() {
    const std::vector<std::string> pieces = {
        "a", "Z", "1", "-", "\r", "\n", "\t", "\u00e4", "\u0301" /* combining acute */, "\u0600" /* prepended */,
        "\u200d" /* ZWJ */, "\U0001F469" /* emoji */, "\U0001F1E8", "\U0001F1ED" /* flag halves */,
        "\u1100", "\u1161", "\u11a8" /* Hangul jamo */, "\u0915", "\u0903" /* Devanagari, spacing mark */,
        // Code points that stand alone, and ones that look alike but may join.
        "\u00fc", "\u00df", "\u0416", "\u4e00", "\u2013", "\u2192", "\u00a0", "\u0085" /* NEL */,
        "\u00ad" /* soft hyphen */, "\u200b", "\u00a9" /* pictograph */, "\u2764", "\ufe0f" /* variation */,
        "\u094d" /* virama */, "\u0937", "\u0e33" /* Thai spacing mark */, "\uac00" /* Hangul syllable */,
        "\U0001F3FD" /* skin tone */, "\u0308", "\u200c" /* ZWNJ */, "\u0d4e" /* prepended letter */};
    std::mt19937 random(20240612);
    std::vector<std::string> texts;
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        std::size_t length = random() % 16;
        for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        texts.push_back(std::move(text));
    }
    return texts;
}
} // namespace

// The walks take a shortcut through ASCII stretches; their counts, offsets, bounds and prefixes must
// agree with a plain ICU segmentation of the whole text.
TEST(Characters, WalkAgreesWithFullSegmentation) {
    for (const std::string& text : randomMixtures()) {
        const std::vector<std::size_t> plain = kobalind::testing::plainClusterBounds(text);
        const std::size_t count = plain.size() - 1;
        ASSERT_EQ(unicode::graphemeCount(text), count) << ::testing::PrintToString(text);
        ASSERT_EQ(unicode::graphemeCount(text), count) << ::testing::PrintToString(text);
        ASSERT_EQ(unicode::graphemeBounds(text), plain) << ::testing::PrintToString(text);
        for (std::size_t i = 0; i <= count + 1; ++i) {
            const std::size_t expected = i <= count ? plain[i] : text.size();
            ASSERT_EQ(unicode::graphemeOffset(text, i), expected) << ::testing::PrintToString(text) << " / " << i;
            ASSERT_EQ(unicode::graphemeOffset(text, i), expected) << ::testing::PrintToString(text) << " / " << i;
            ASSERT_EQ(unicode::graphemePrefix(text, i), text.substr(0, expected)) << ::testing::PrintToString(text) << " / " << i;
        }
        ASSERT_EQ(unicode::graphemeCount(text, 2), std::min<std::size_t>(count, 2)) << ::testing::PrintToString(text);
    }
}

// Long plain stretches are walked in parts; whatever follows where a part ends must still join as it
// would in one pass (a mark after a letter, LF after CR).
TEST(Characters, LongStretchesAgreeWithFullSegmentation) {
    const std::vector<std::string> tails = {"\r\n\u0301x", "e\u0301", "\u00fc\u0308", "\r\nab", "\u0301",
                                            "\U0001F469\u200d\U0001F469", "\u0915\u094d\u0937", "\r"};
    for (const std::string& plain : {std::string("x"), std::string("\u00fc"), std::string("\u2013"), std::string("a\r\n")})
        for (std::size_t pad = 60; pad < 300; ++pad)
            for (const std::string& tail : tails) {
                const std::string text = repeat(plain, pad) + tail + repeat("\u4e00", pad / 3) + tail;
                const std::vector<std::size_t> bounds = kobalind::testing::plainClusterBounds(text);
                ASSERT_EQ(unicode::graphemeBounds(text), bounds) << ::testing::PrintToString(text);
                ASSERT_EQ(unicode::graphemeCount(text), bounds.size() - 1) << ::testing::PrintToString(text);
                for (std::size_t i : {std::size_t{250}, std::size_t{256}, std::size_t{257}, pad, pad + 1, bounds.size() - 2})
                    if (i < bounds.size()) {
                        ASSERT_EQ(unicode::graphemeOffset(text, i), bounds[i]) << ::testing::PrintToString(text) << " / " << i;
                        ASSERT_EQ(unicode::graphemeOffset(text, i), bounds[i]) << ::testing::PrintToString(text) << " / " << i;
                    }
            }
}

// Invalid bytes count as the U+FFFD they are repaired to, and prefixes come back repaired.
TEST(Characters, InvalidTextCountsAsItsRepair) {
    const std::vector<std::string> texts = {"\xFF", "a\xFF\u0301b", "\xC3", "Zu\xCC\x88r\xE2\x82ich\r\n\xFF\xFE",
                                            "\xED\xA0\x80\U0001F1E8\U0001F1ED x"};
    for (const std::string& text : texts) {
        const std::string repaired = unicode::repairUtf8(text);
        const std::vector<std::size_t> plain = kobalind::testing::plainClusterBounds(repaired);
        EXPECT_EQ(unicode::graphemeCount(text), plain.size() - 1) << ::testing::PrintToString(text);
        for (std::size_t i = 0; i < plain.size(); ++i)
            EXPECT_EQ(unicode::graphemePrefix(text, i), repaired.substr(0, plain[i])) << ::testing::PrintToString(text);
    }
}

// Text that already is valid NFC is handed back as it is; anything else is precomposed and repaired.
TEST(Characters, NfcRepairedCopiesOnlyWhatItChanges) {
    const std::vector<std::string> texts = {"", "abc", "Z\u00fcrich \U0001F1E8\U0001F1ED", "Zu\u0308rich",
                                            "a\xFF" "b", "\u1100\u1161", "\u00e9\u0301", "caf\u00e9 Ä",
                                            "\u02ff\u0300", "\u00e9\u0340", "\u0344", "\u0374", "\u2126"};
    for (const std::string& text : texts) {
        std::string buffer;
        const std::string_view view = characters::nfcRepairedView(text, buffer);
        EXPECT_EQ(view, unicode::nfc(text)) << ::testing::PrintToString(text);
        EXPECT_EQ(characters::nfcRepaired(text), unicode::nfc(text)) << ::testing::PrintToString(text);
        EXPECT_EQ(view.data() == text.data(), unicode::nfc(text) == text) << ::testing::PrintToString(text);
    }
}

// A walk started from inside another one (on the same thread) must not disturb the outer walk.
TEST(Characters, NestedWalksKeepTheirOwnPlace) {
    const std::string outer = "Zu\u0308rich \U0001F469\u200d\U0001F469 und M\u00fcnchen";
    const std::string inner = "a\u0301\u00e4\U0001F1E8\U0001F1ED";
    std::vector<std::size_t> starts, innerCounts;
    unicode::forEachGrapheme(outer, [&](std::size_t start, std::size_t) {
        starts.push_back(start);
        innerCounts.push_back(unicode::graphemeCount(inner));
        return true;
    });
    std::vector<std::size_t> expected = unicode::graphemeBounds(outer);
    expected.pop_back();
    EXPECT_EQ(starts, expected);
    EXPECT_EQ(innerCounts, std::vector<std::size_t>(expected.size(), 3));
}

TEST(Characters, StoppingEndsTheWalk) {
    const std::string text = "ab\u00e4c\u0301d";
    std::vector<std::string> seen;
    unicode::forEachGrapheme(text, [&](std::size_t start, std::size_t end) {
        seen.push_back(text.substr(start, end - start));
        return seen.size() < 4;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "\u00e4", "c\u0301"}));
}

// Every operation shares per-thread break iterators; calls on many threads at once must give what
// the same calls give one at a time.
TEST(Characters, ConcurrentCallsAgreeWithSerialOnes) {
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
