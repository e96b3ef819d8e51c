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
        "\u1100", "\u1161", "\u11a8" /* Hangul jamo */, "\u0915", "\u0903" /* Devanagari, spacing mark */};
    std::mt19937 random(20240612);
    std::vector<std::string> texts;
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        std::size_t length = random() % 14;
        for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        texts.push_back(std::move(text));
    }
    return texts;
}
} // namespace

// The walk takes a shortcut through ASCII stretches; its counts, offsets and bounds must agree with
// a plain ICU segmentation of the whole text.
TEST(Characters, WalkAgreesWithFullSegmentation) {
    for (const std::string& text : randomMixtures()) {
        const std::size_t count = unicode::graphemeCount(text);
        ASSERT_EQ(characters::count(text), count) << ::testing::PrintToString(text);
        const std::vector<std::size_t> bounds = characters::bounds(text);
        ASSERT_EQ(bounds.size(), count + 1) << ::testing::PrintToString(text);
        for (std::size_t i = 0; i <= count; ++i) {
            ASSERT_EQ(bounds[i], unicode::graphemeOffset(text, i)) << ::testing::PrintToString(text) << " / " << i;
            ASSERT_EQ(characters::offset(text, i), bounds[i]) << ::testing::PrintToString(text) << " / " << i;
        }
        ASSERT_EQ(characters::count(text, 2), std::min<std::size_t>(count, 2)) << ::testing::PrintToString(text);
    }
}

// A walk started from inside another one (on the same thread) must not disturb the outer walk.
TEST(Characters, NestedWalksKeepTheirOwnPlace) {
    const std::string outer = "Zu\u0308rich \U0001F469\u200d\U0001F469 und M\u00fcnchen";
    const std::string inner = "a\u0301\u00e4\U0001F1E8\U0001F1ED";
    std::vector<std::size_t> starts, innerCounts;
    characters::forEach(outer, [&](std::size_t start, std::size_t) {
        starts.push_back(start);
        innerCounts.push_back(characters::count(inner));
        return true;
    });
    std::vector<std::size_t> expected = characters::bounds(outer);
    expected.pop_back();
    EXPECT_EQ(starts, expected);
    EXPECT_EQ(innerCounts, std::vector<std::size_t>(expected.size(), 3));
}

TEST(Characters, StoppingEndsTheWalk) {
    const std::string text = "ab\u00e4c\u0301d";
    std::vector<std::string> seen;
    characters::forEach(text, [&](std::size_t start, std::size_t end) {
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
