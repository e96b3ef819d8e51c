/*
 * Checks the value types of a sleep run through their public surface. SleepStats turns counts into
 * a German sentence, and SleepStage maps each step of a run to a label, an optional progress
 * fraction and a running flag. SleepOptions round-trips through JSON, with strict decoding and a
 * fallback to defaults. Equality and hashing are checked so that the types can serve as keys in
 * unordered sets. The tests share no state and need no order.
 */
#include <KobalindCore/Values/SleepTypes.h>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace kobalind;

namespace {
// Follows a space at the end of the labels of stages that report no count.
const std::string kEllipsis = "\xE2\x80\xA6";
}

// The first three fields are tabs, groups and topics. The sixth and seventh add sentences for tabs
// left open and tabs that could not be closed. When the fifth is zero while failures exist, the
// failure sentence says no tab was closed at all. Thousands are grouped with an apostrophe, so
// 1234567 reads 1'234'567.
TEST(SleepStats, SentenceUsesSingularOnlyForOneAndGroupsThousands) {
    struct Case { SleepStats stats; std::string sentence; };
    const Case cases[] = {
        {{1, 1, 1, 0, 0}, "1 Tab schl\xC3\xA4" "ft, 1 Gruppe, 1 Thema"},
        {{0, 0, 0, 0, 0}, "0 Tabs schlafen, 0 Gruppen, 0 Themen"},
        {{2, 1, 3, 2, 2}, "2 Tabs schlafen, 1 Gruppe, 3 Themen"},
        {{1284, 23, 7, 0, 0}, "1'284 Tabs schlafen, 23 Gruppen, 7 Themen"},
        {{1, 1000, 1'234'567, 0, 0}, "1 Tab schl\xC3\xA4" "ft, 1'000 Gruppen, 1'234'567 Themen"},
        // newTabs and closed never show
        {{5, 2, 1, 999'999, 123'456}, "5 Tabs schlafen, 2 Gruppen, 1 Thema"},
        // what closing left open follows in sentences of its own
        {{5, 2, 1, 5, 4, 1, 0}, "5 Tabs schlafen, 2 Gruppen, 1 Thema. 1 Tab bleibt offen"},
        {{1500, 2, 1, 5, 200, 1300, 0}, "1'500 Tabs schlafen, 2 Gruppen, 1 Thema. 1'300 Tabs bleiben offen"},
        {{5, 2, 1, 5, 4, 0, 1}, "5 Tabs schlafen, 2 Gruppen, 1 Thema. 1 Tab liess sich nicht schliessen"},
        {{5, 2, 1, 5, 2, 1, 2}, "5 Tabs schlafen, 2 Gruppen, 1 Thema. 1 Tab bleibt offen. 2 Tabs liessen sich nicht schliessen"},
        {{5, 2, 1, 5, 0, 2, 3}, "5 Tabs schlafen, 2 Gruppen, 1 Thema. 2 Tabs bleiben offen. Kein Tab wurde geschlossen"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.stats.sentence(), c.sentence);
}

TEST(SleepStage, LabelsFractionsAndRunningState) {
    struct Case { SleepStage stage; std::string label; std::optional<double> fraction; bool running; };
    const SleepStats stats{1284, 23, 7, 10, 10};
    // Fetching maps done/total onto 0.05 to 0.50 and summarizing onto 0.50 to 0.85. For example,
    // fetching(1, 4) gives 1 * 0.45 / 4 + 0.05 = 0.1625 and summarizing(5, 10) gives 0.675. A
    // total of zero or below gives no fraction. Idle and failed stages have no fraction and do not
    // run, while done reports 1.0 and also does not run.
    const Case cases[] = {
        {SleepStage::idle(), "", std::nullopt, false},
        {SleepStage::reading(), "Lese die offenen Tabs aus dem Browser " + kEllipsis, std::nullopt, true},
        {SleepStage::fetching(0, 0), "Speichere Seiteninhalte: 0 von 0", std::nullopt, true},
        {SleepStage::fetching(1, 4), "Speichere Seiteninhalte: 1 von 4", 0.1625, true},
        {SleepStage::fetching(10, 10), "Speichere Seiteninhalte: 10 von 10", 0.5, true},
        {SleepStage::fetching(3, 2), "Speichere Seiteninhalte: 3 von 2", 0.725, true}, // not capped
        {SleepStage::fetching(1, -1), "Speichere Seiteninhalte: 1 von -1", std::nullopt, true},
        {SleepStage::summarizing(3, 0), "Fasse zusammen: 3 von 0", std::nullopt, true},
        {SleepStage::summarizing(5, 10), "Fasse zusammen: 5 von 10", 0.675, true},
        {SleepStage::summarizing(10, 10), "Fasse zusammen: 10 von 10", 0.85, true},
        {SleepStage::summarizing(1000, 1200), "Fasse zusammen: 1'000 von 1'200", 0.5 + 0.35 * 1000 / 1200, true},
        {SleepStage::grouping(), "Sortiere nach Thema " + kEllipsis, 0.88, true},
        {SleepStage::closing(), "Schliesse die Tabs im Browser " + kEllipsis, 0.95, true},
        {SleepStage::done(stats), "1'284 Tabs schlafen, 23 Gruppen, 7 Themen", 1.0, false},
        {SleepStage::done({}), "0 Tabs schlafen, 0 Gruppen, 0 Themen", 1.0, false},
        {SleepStage::failed("Der Browser antwortet nicht."), "Der Browser antwortet nicht.", std::nullopt, false},
        {SleepStage::failed(""), "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Names the case in failure output, since several cases can share a fraction or running
        // flag.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.stage.label(), c.label);
        EXPECT_EQ(c.stage.isRunning(), c.running);
        // A mismatch here ends the whole test, so the dereference below never reads a missing
        // fraction.
        ASSERT_EQ(c.stage.fraction().has_value(), c.fraction.has_value());
        if (c.fraction) {
            EXPECT_DOUBLE_EQ(*c.stage.fraction(), *c.fraction);
        }
    }
}

// Compared with EXPECT_EQ rather than EXPECT_DOUBLE_EQ, so any regrouping of the arithmetic that
// moves the last bit fails.
TEST(SleepStage, FractionKeepsTheFormulaOrder) {
    // done times the share, then divided by total, then plus the base: bit for bit.
    EXPECT_EQ(*SleepStage::fetching(1, 3).fraction(), 1.0 * 0.45 / 3.0 + 0.05);
    EXPECT_EQ(*SleepStage::summarizing(2, 7).fraction(), 2.0 * 0.35 / 7.0 + 0.5);
}

// Equality looks at both the stage kind and its values. Two stages with the same empty label still
// differ when their kinds differ, and a default-built stage equals idle.
TEST(SleepStage, EqualityComparesCaseAndPayload) {
    EXPECT_NE(SleepStage::fetching(1, 2), SleepStage::summarizing(1, 2));
    EXPECT_EQ(SleepStage::fetching(1, 2), SleepStage::fetching(1, 2));
    EXPECT_NE(SleepStage::fetching(1, 2), SleepStage::fetching(2, 2));
    EXPECT_EQ(SleepStage::failed("a"), SleepStage::failed("a"));
    EXPECT_NE(SleepStage::failed("a"), SleepStage::failed("b"));
    EXPECT_NE(SleepStage::failed(""), SleepStage::idle());
    EXPECT_NE(SleepStage::done({1, 1, 1, 1, 1}), SleepStage::done({1, 1, 1, 1, 0}));
    EXPECT_EQ(SleepStage{}, SleepStage::idle());
    EXPECT_NE(SleepStage::grouping(), SleepStage::closing());
}

TEST(SleepOptions, DefaultsAndEncoding) {
    SleepOptions defaults;
    EXPECT_TRUE(defaults.groupByWindow);
    EXPECT_TRUE(defaults.sortByTopic);
    EXPECT_TRUE(defaults.saveContent);
    EXPECT_FALSE(defaults.keepPinned);
    EXPECT_TRUE(defaults.pinnedDomains.empty());
    // Keys are written in a fixed order with no spaces, and the empty list is written as [].
    EXPECT_EQ(defaults.encode(),
              R"({"groupByWindow":true,"sortByTopic":true,"saveContent":true,"keepPinned":false,"pinnedDomains":[]})");

    // The values are, in order, groupByWindow, sortByTopic, saveContent, keepPinned and
    // pinnedDomains. The domains hold non-ASCII text, a quote and a slash, so escaping has to
    // survive the round trip.
    SleepOptions custom{false, false, true, true, {"github.com", "z\xC3\xBC" "rich.ch", "a\"b/c"}};
    EXPECT_EQ(SleepOptions::decode(custom.encode()), custom);
    // Text that is not UTF-8 is written with a replacement character rather than failing.
    SleepOptions broken{true, true, true, true, {"bad\xFF"}};
    EXPECT_EQ(SleepOptions::decode(broken.encode()).pinnedDomains, std::vector<std::string>{"bad\xEF\xBF\xBD"});
}

TEST(SleepOptions, DecodingIsAllOrNothing) {
    const std::string full =
        R"({"groupByWindow":false,"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":["a.ch"]})";
    const SleepOptions expected{false, true, false, true, {"a.ch"}};
    EXPECT_EQ(SleepOptions::decode(full), expected);
    // Other keys are ignored, and key order does not matter.
    EXPECT_EQ(SleepOptions::decode(
                  R"({"pinnedDomains":["a.ch"],"extra":42,"keepPinned":true,"saveContent":false,"sortByTopic":true,"groupByWindow":false})"),
              expected);

    // Each entry breaks exactly one rule: a missing key, null, a number or a string where a bool
    // belongs, a non-array or mixed list, a non-object root, empty or cut-off text, or invalid
    // UTF-8 inside a string. The encoder replaces such bytes, but the decoder refuses them.
    const char* bad[] = {
        R"({"groupByWindow":false,"sortByTopic":true,"saveContent":false,"keepPinned":true})", // no pinnedDomains
        R"({"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":[]})",     // no groupByWindow
        R"({"groupByWindow":null,"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":[]})",
        R"({"groupByWindow":1,"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":[]})",
        R"({"groupByWindow":"true","sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":[]})",
        R"({"groupByWindow":false,"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":"a.ch"})",
        R"({"groupByWindow":false,"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":["a",2]})",
        R"({"groupByWindow":false,"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":null})",
        R"([true,true,true,false,[]])",
        "",
        "{",
        "null",
        "{\"groupByWindow\":false,\"sortByTopic\":true,\"saveContent\":false,\"keepPinned\":true,\"pinnedDomains\":[\"\xFF\"]}",
    };
    for (const char* text : bad) {
        EXPECT_THROW(SleepOptions::decode(text), SleepOptionsDecodeError) << text;
        // Stored options that do not decode fall back to all five defaults, not just the broken one.
        EXPECT_EQ(SleepOptions::decodeOrDefaults(text), SleepOptions()) << text;
    }
    // A valid text passes through decodeOrDefaults unchanged.
    EXPECT_EQ(SleepOptions::decodeOrDefaults(full), expected);
}

// Each variant changes exactly one field of base, so seven unequal values must make seven set
// entries. Reordering the domains counts as a change.
TEST(SleepOptions, EqualityAndHashCoverEveryFieldAndDomainOrder) {
    const SleepOptions base{true, true, true, true, {"a.ch", "b.ch"}};
    SleepOptions variants[6] = {base, base, base, base, base, base};
    variants[0].groupByWindow = false;
    variants[1].sortByTopic = false;
    variants[2].saveContent = false;
    variants[3].keepPinned = false;
    variants[4].pinnedDomains = {"b.ch", "a.ch"}; // same entries, other order
    variants[5].pinnedDomains = {"a.ch"};
    std::unordered_set<SleepOptions> set{base};
    for (const auto& v : variants) {
        EXPECT_NE(v, base);
        set.insert(v);
    }
    EXPECT_EQ(set.size(), 7u);
    EXPECT_EQ(set.count(SleepOptions{true, true, true, true, {"a.ch", "b.ch"}}), 1u);

    // The duplicate collapses, while swapping the fourth and fifth counts keeps a second entry, so
    // both must be hashed and compared.
    std::unordered_set<SleepStats> stats{{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, {1, 2, 3, 5, 4}};
    EXPECT_EQ(stats.size(), 2u);
}
