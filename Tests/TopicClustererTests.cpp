/*
 * Tests for TopicClusterer: the target group count k, the grouping of small and large libraries,
 * the tie and order rules of merging and k-means, centroids, the keyword fallback names, the
 * trimming of model replies and the numbering of duplicate names, and naming by a language model
 * with its time-out, gate and cancellation rules. Most tests build a LibraryData whose embeddings
 * cache holds chosen vectors, run cluster and then read each topic's url list, colour, name and
 * unsorted flag. Plain full-scan versions of merging and k-means restate the rules, so the results
 * of the real code can be compared exactly. The model tests install a FakeLanguageModel whose
 * queued replies are used by successive calls, and the fixture resets CoreEnvironment after each
 * test.
 */
#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Text/Embedder.h>
#include "FakeLanguageModel.h"
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/Unicode.h>
#include <KobalindCore/Text/Keywords.h>
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <thread>

using namespace kobalind;
using namespace std::chrono_literals;
using kobalind::testing::FakeLanguageModel;
using kobalind::testing::ScopedSystemModel;

namespace {

// Vectors built here match the length of the vectors the embedder makes; vectors of another length
// compare as 0, as ThePrePassAndTheMergeFloor shows.
constexpr std::size_t dim = Embedder::hashDim; // the bag-of-words embedder's dimension

// Byte 0 is fixed and n is stored big-endian in bytes 14 and 15, so only the low 16 bits of n
// count. For example, uuid(300) has 0x01 in byte 14 and 0x2C in byte 15, and uuid(65537) equals
// uuid(1).
Uuid uuid(int n) {
    Uuid u;
    u.bytes[0] = 0x7C;
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

// Returns a vector of length dim with scale at index i and 0 everywhere else; i must be below dim.
// A negative scale gives the opposite direction, with cosine -1 to the positive axis.
std::vector<float> axis(std::size_t i, float scale = 1.0f) {
    std::vector<float> v(dim, 0.0f);
    v[i] = scale;
    return v;
}

// A small seeded generator, so that every run of the tests sees the same numbers.
struct Rng {
    // The state must start nonzero, because xorshift maps 0 to 0 forever; every seed used in this
    // file is nonzero.
    std::uint64_t state;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Keeps the top 24 bits of next(), so the result runs from 0 up to 1 - 2^-24. Each value is
    // exact in a float, whose mantissa holds 24 bits.
    float uniform() { return static_cast<float>(next() >> 40) / static_cast<float>(1ULL << 24); } // [0, 1)
};

// A library whose tabs carry the given vectors in the cache (and no text), so that clustering sees
// exactly these vectors.
struct VectorTab {
    std::string url;
    std::string title;
    // Stored in data.embeddings under the tab's id string. Most rows here leave the title empty,
    // so any name then comes from sites alone.
    std::vector<float> vector;
};

// Ids are uuid(1), uuid(2), … in row order, so the stored order matches the row order. The library
// also records the embedder's kind next to the cached vectors.
LibraryData libraryOf(const std::vector<VectorTab>& rows, const Embedder& embedder) {
    LibraryData data;
    data.embedderKind = embedder.kind();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SavedTab tab = SavedTab::make(uuid(static_cast<int>(i) + 1), rows[i].url, rows[i].title, std::nullopt, Date{},
                                      Uuid{});
        data.embeddings[tab.id.string()] = rows[i].vector;
        data.tabs.push_back(std::move(tab));
    }
    return data;
}

// Returns the first tab with this url and throws when none matches, so a url missing from a
// reordered copy fails the test loudly.
const SavedTab& tabWithUrl(const LibraryData& data, std::string_view url) {
    for (const auto& tab : data.tabs)
        if (tab.url == url) return tab;
    throw std::runtime_error("no tab " + std::string(url));
}

// Keeps the topic's member order. Each id must name a tab in data, because the pointer from
// data.tab is used without a check.
std::vector<std::string> urlsOf(const LibraryData& data, const Topic& topic) {
    std::vector<std::string> urls;
    for (const Uuid& id : topic.tabIds) urls.push_back(data.tab(id)->url);
    return urls;
}

// Every tab is listed by exactly one topic, and its topicId names that topic.
void expectEveryTabInItsTopic(const LibraryData& data) {
    // Counts how many topics list each id. A tab listed twice counts 2, and a tab never listed
    // gets its entry only later through operator[] in the next loop.
    std::map<Uuid, int> listed;
    for (const Topic& topic : data.topics)
        for (const Uuid& id : topic.tabIds) ++listed[id];
    for (const SavedTab& tab : data.tabs) {
        EXPECT_EQ(listed[tab.id], 1) << tab.url;
        // ASSERT ends the test at the first tab without a topic id, because topicOf and the
        // pointer use below need one.
        ASSERT_TRUE(tab.topicId.has_value()) << tab.url;
        const Topic* topic = data.topicOf(tab);
        ASSERT_NE(topic, nullptr) << tab.url;
        EXPECT_NE(std::find(topic->tabIds.begin(), topic->tabIds.end(), tab.id), topic->tabIds.end()) << tab.url;
    }
    // By now listed holds every tab id, because the lookup above inserts a 0 for unlisted tabs. A
    // larger size therefore means that some topic lists an id that names no tab.
    EXPECT_EQ(listed.size(), data.tabs.size());
}

// What stays equal between two runs over the same content: everything but the topic ids.
struct TopicShape {
    std::string name, color;
    std::vector<std::string> urls;
    bool isUnsorted;
    // The defaulted equality compares name, colour, urls and flag member by member, so member
    // order within a topic counts as well.
    bool operator==(const TopicShape&) const = default;
};

std::vector<TopicShape> shapeOf(const LibraryData& data) {
    std::vector<TopicShape> shape;
    // Keeps the topics in their order, so two shapes are equal only if the topics also come in the
    // same order.
    for (const Topic& topic : data.topics) shape.push_back({topic.name, topic.color, urlsOf(data, topic), topic.isUnsorted});
    return shape;
}

// Keeps the model switched on (unless a test turns it off), whatever the environment says.
class TopicClustererDemo : public ::testing::Test {
protected:
    // Turns the model on for every test of the fixture, whatever the process environment holds.
    void SetUp() override { CoreEnvironment::set({.languageModelOff = false}); }
    void TearDown() override {
        CoreEnvironment::reset();
        // After the reset, the time scale is set back to 1.0 explicitly, so that a test which
        // shortens model time-outs does not shorten them for later tests.
        CoreEnvironment::set({.modelTimeScale = 1.0});
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The target number of groups

TEST(TopicClustererK, GrowsWithTheSquareRootOfHalfTheTabs) {
    struct Case {
        std::size_t n;
        int k;
    };
    // 5, 13 and 41 catch a halving in whole numbers (2.5, 6.5 and 20.5 are not 2, 6 and 20).
    const Case cases[] = {{0, 2},  {1, 2},  {4, 2},  {5, 2},   {12, 2},  {13, 3},   {18, 3},    {40, 4},
                          {41, 5}, {50, 5}, {52, 5}, {60, 5},  {61, 6},  {288, 12}, {289, 12},  {400, 12},
                          {401, 12}, {100000, 12}};
    // The table fits k = round(sqrt(n / 2)), held between 2 and 12. For example, n = 41 gives
    // sqrt(20.5) ≈ 4.53, which rounds to 5, while a halving in whole numbers (20) would give 4.47
    // and so 4. n = 4 gives 1.41, which is raised to 2, and n = 289 gives 12.02, which is capped
    // at 12.
    for (const Case& c : cases) EXPECT_EQ(TopicClusterer::k(c.n), c.k) << "n = " << c.n;
}

// ---------------------------------------------------------------------------------------------
// Small libraries

TEST(TopicClustererSmall, ZeroToThreeTabs) {
    // The same embedder is passed to libraryOf, so the library records the kind of the vectors the
    // clusterer will read.
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    std::vector<float> half = axis(0);
    // After normalising, half is (0.707, 0.707) on the first two axes, so it has cosine 0.707 to
    // axis 0.
    half[1] = 1.0f; // 45 degrees from axis 0: cosine 0.707 to it
    struct Case {
        const char* what;
        std::vector<VectorTab> tabs;
        std::vector<std::vector<std::string>> named;  // url lists of the named topics, in order
        std::vector<std::string> unsorted;            // url list of the unsorted topic; empty for none
    };
    const Case cases[] = {
        {"one tab", {{"https://a/1", "", axis(0)}}, {}, {"https://a/1"}},
        {"two equal vectors", {{"https://a/2", "", axis(3)}, {"https://a/1", "", axis(3)}}, {{"https://a/1", "https://a/2"}}, {}},
        {"two opposite vectors", {{"https://a/1", "", axis(3)}, {"https://a/2", "", axis(3, -1.0f)}}, {}, {"https://a/1", "https://a/2"}},
        {"one zero vector of three",
         {{"https://a/1", "", axis(0)}, {"https://a/2", "", std::vector<float>(dim, 0.0f)}, {"https://a/3", "", half}},
         {{"https://a/1", "https://a/3"}},
         {"https://a/2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LibraryData data = libraryOf(c.tabs, embedder);
        // The second argument allows model naming (the model tests call it useAI). With false, the
        // names come from keywords and topicsByAI must stay false.
        clusterer.cluster(data, false);
        std::size_t t = 0;
        for (; t < c.named.size(); ++t) {
            // Checked before indexing, so a run with too few topics fails here instead of reading
            // past the end.
            ASSERT_LT(t, data.topics.size());
            EXPECT_EQ(urlsOf(data, data.topics[t]), c.named[t]);
            EXPECT_FALSE(data.topics[t].isUnsorted);
            // Named topic t takes palette colour t; the unsorted topic is not counted.
            EXPECT_EQ(data.topics[t].color, TopicPalette::colors[t]);
        }
        if (c.unsorted.empty()) {
            EXPECT_EQ(data.topics.size(), t);
        } else {
            // The unsorted topic, when there is one, is exactly one entry past the named ones and
            // always comes last.
            ASSERT_EQ(data.topics.size(), t + 1);
            const Topic& last = data.topics.back();
            EXPECT_TRUE(last.isUnsorted);
            EXPECT_EQ(last.name, "Ohne klares Thema");
            EXPECT_EQ(last.color, "grau");
            EXPECT_EQ(urlsOf(data, last), c.unsorted);
        }
        expectEveryTabInItsTopic(data);
        EXPECT_FALSE(data.topicsByAI);
    }
}

TEST(TopicClustererSmall, AnEmptyLibraryOnlyLosesItsTopics) {
    const Embedder embedder(false);
    LibraryData data;
    // Fields in Topic's aggregate order: id, name, colour, member ids and the unsorted flag.
    data.topics.push_back({uuid(9), "Alt", "gelb", {}, false});
    data.topicsByAI = true;
    // With no tabs there is nothing to group, yet the old topics are dropped and the library takes
    // the embedder's kind.
    TopicClusterer(embedder).cluster(data, true);
    EXPECT_TRUE(data.topics.empty());
    EXPECT_TRUE(data.topicsByAI) << "no run, so the flag keeps its value";
    EXPECT_EQ(data.embedderKind, embedder.kind());
}

TEST(TopicClustererSmall, TabsWithoutCachedVectorsAreEmbeddedAndRegroupingGivesFreshIds) {
    const Embedder embedder(false);
    LibraryData data;
    // The titles share "Lisbon", "hotel" and "booking", so the vectors the embedder makes from
    // them are alike enough to form one topic.
    const char* titles[] = {"Lisbon hotel booking Alfama", "Lisbon hotel Baixa booking", "Lisbon hotel cheap booking"};
    for (int i = 0; i < 3; ++i)
        data.tabs.push_back(SavedTab::make(uuid(i + 1), "https://hotels.example/" + std::to_string(i), titles[i],
                                           std::nullopt, Date{}, Uuid{}));
    // Points at a topic that does not exist; the run must replace it, which
    // expectEveryTabInItsTopic checks through topicOf.
    data.tabs[0].topicId = uuid(99); // stale
    const TopicClusterer clusterer(embedder);
    clusterer.cluster(data, false);
    // Each tab without a cached vector gets one computed and stored, so the cache holds exactly
    // the three tabs afterwards.
    EXPECT_EQ(data.embeddings.size(), 3u);
    ASSERT_EQ(data.topics.size(), 1u);
    EXPECT_EQ(data.topics[0].tabIds.size(), 3u);
    expectEveryTabInItsTopic(data);

    const Uuid firstId = data.topics[0].id;
    // The second run finds all three vectors cached, yet still builds its topics anew with a fresh
    // id.
    clusterer.cluster(data, false);
    ASSERT_EQ(data.topics.size(), 1u);
    EXPECT_NE(data.topics[0].id, firstId);
    expectEveryTabInItsTopic(data);
}

// ---------------------------------------------------------------------------------------------
// Grouping

TEST(TopicClustererGrouping, FiveSeparatedGroupsOfTenGetTheFirstFiveColoursInOrderOfSizeThenPosition) {
    const Embedder embedder(false);
    std::vector<VectorTab> rows;
    Rng rng{42};
    // Group g lives around axis 10 g. Addresses interleave the groups so that position order differs
    // from group order: group 3 holds the smallest address.
    const int firstAddress[] = {2, 4, 1, 0, 3};
    for (int g = 0; g < 5; ++g)
        for (int m = 0; m < 10; ++m) {
            // Each group starts from axis 10 g and gets up to 0.05 of noise in every dimension.
            // The seed is fixed, so the noise is the same in every run.
            std::vector<float> v = axis(static_cast<std::size_t>(10 * g), 1.0f);
            for (std::size_t d = 0; d < dim; ++d) v[d] += 0.05f * rng.uniform();
            char url[64];
            // The address is firstAddress[g] + 5 m, so address mod 5 names the group. For example,
            // group 3 with m = 0 gets 00, and group 0 with m = 9 gets 47.
            std::snprintf(url, sizeof url, "https://s.example/%02d", firstAddress[g] + 5 * m);
            rows.push_back({url, "", v});
        }
    LibraryData data = libraryOf(rows, embedder);
    TopicClusterer(embedder).cluster(data, false);
    ASSERT_EQ(data.topics.size(), 5u) << "no unsorted topic";
    const char* colours[] = {"gelb", "blau", "rot", "gruen", "lila"};
    // All five groups hold 10 tabs, so the size order ties and the smallest address decides.
    // Address 00 is in group 3, 01 in group 2, 02 in group 0, 03 in group 4 and 04 in group 1.
    const int groupInOrder[] = {3, 2, 0, 4, 1};
    for (int t = 0; t < 5; ++t) {
        SCOPED_TRACE(t);
        const Topic& topic = data.topics[static_cast<std::size_t>(t)];
        EXPECT_EQ(topic.color, colours[t]);
        EXPECT_EQ(topic.tabIds.size(), 10u);
        for (const Uuid& id : topic.tabIds) {
            const int address = std::stoi(data.tab(id)->url.substr(18));
            EXPECT_EQ(address % 5, firstAddress[groupInOrder[t]]) << data.tab(id)->url;
        }
    }
    expectEveryTabInItsTopic(data);
}

TEST(TopicClustererGrouping, TheThirteenthTopicStartsThePaletteAgain) {
    // 13 pairs on 13 orthogonal axes: each pair merges, then nothing is similar enough to go on, so
    // the merge floor leaves 13 groups although k(26) is 4.
    const Embedder embedder(false);
    std::vector<VectorTab> rows;
    // Both members of pair p lie on axis p, so pairs have cosine 1 within themselves and 0 with
    // each other.
    for (int p = 0; p < 13; ++p)
        for (int m = 0; m < 2; ++m) {
            char url[64];
            std::snprintf(url, sizeof url, "https://p.example/%02d/%d", p, m);
            rows.push_back({url, "", axis(static_cast<std::size_t>(p))});
        }
    LibraryData data = libraryOf(rows, embedder);
    TopicClusterer(embedder).cluster(data, false);
    // k(26) would be round(sqrt(13)) = 4, so the 13 topics show that the merge floor, not k, ends
    // the merging.
    ASSERT_EQ(data.topics.size(), 13u);
    for (std::size_t t = 0; t < 13; ++t) {
        // The test takes the palette to be twelve colours long, so topic 12 wraps to colour 0.
        EXPECT_EQ(data.topics[t].color, TopicPalette::colors[t % 12]) << t;
        EXPECT_FALSE(data.topics[t].isUnsorted);
    }
    EXPECT_EQ(data.topics[12].color, "gelb");
    EXPECT_EQ(urlsOf(data, data.topics[12]), (std::vector<std::string>{"https://p.example/12/0", "https://p.example/12/1"}));
    std::set<std::string> names;
    for (const Topic& topic : data.topics) names.insert(topic.name);
    // The tabs have no titles and share one site, so their keyword names collide and only place
    // numbers keep them apart.
    EXPECT_EQ(names.size(), 13u) << "duplicate names get their place number";
}

TEST(TopicClustererGrouping, ALeftOverSingleRaisesTheRequestSoRealGroupsStayApart) {
    // k(12) is 2. G2 and G3 are a little alike, G1 and G2 less so, and the loner L resembles one
    // member of G1 only, which merging dilutes below the floor. Merging to 2 groups joins G1, G2
    // and G3 and leaves L alone; one single raises the request to 3, which keeps G1 apart.
    const Embedder embedder(false);
    // A unit axis with a smaller weight on a second axis. The weight sets the cosine to the side
    // axis: amount / sqrt(1 + amount²).
    auto mix = [](std::size_t main, std::size_t side, float amount) {
        std::vector<float> v = axis(main);
        v[side] = amount;
        return v;
    };
    std::vector<VectorTab> rows;
    for (int i = 0; i < 5; ++i) rows.push_back({"https://g1/" + std::to_string(i), "", axis(0)});
    // The only G1 member with any weight on axis 3, where L lies. Its cosine to L is 0.1107 /
    // sqrt(1.01225) ≈ 0.110, so L's best similarity is just above the 0.1 pre-pass limit shown in
    // ThePrePassAndTheMergeFloor, and L takes part in merging.
    rows.push_back({"https://g1/x", "", mix(0, 3, 0.1107f)});
    for (int i = 0; i < 3; ++i) rows.push_back({"https://g2/" + std::to_string(i), "", mix(1, 0, 0.1005f)});
    for (int i = 0; i < 2; ++i) rows.push_back({"https://g3/" + std::to_string(i), "", mix(2, 1, 0.2041f)});
    rows.push_back({"https://l/", "", axis(3)});
    LibraryData data = libraryOf(rows, embedder);
    const TopicClusterer clusterer(embedder);

    std::vector<std::vector<float>> ordered;
    // Indices 0–5 are G1, 6–8 are G2, 9–10 are G3 and 11 is L.
    for (const auto& row : rows) ordered.push_back(row.vector); // the addresses are already in order
    const auto first = clusterer.agglomerative(TopicClusterer::Vectors(ordered), 2);
    // Merging straight down to k = 2 swallows every group into one and leaves L as a single, which
    // is the outcome cluster must avoid.
    ASSERT_EQ(first.groups, (std::vector<std::vector<std::size_t>>{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {11}}));

    clusterer.cluster(data, false);
    // With the request raised to 3, G1 (6 tabs) and G2 with G3 (5 tabs) stay apart, and L alone
    // goes to the unsorted topic.
    ASSERT_EQ(data.topics.size(), 3u);
    EXPECT_EQ(data.topics[0].tabIds.size(), 6u);
    // Members come in position order, so the smallest G1 address leads.
    EXPECT_EQ(urlsOf(data, data.topics[0]).front(), "https://g1/0");
    EXPECT_EQ(data.topics[1].tabIds.size(), 5u);
    EXPECT_EQ(urlsOf(data, data.topics[1]).front(), "https://g2/0");
    EXPECT_TRUE(data.topics[2].isUnsorted);
    EXPECT_EQ(urlsOf(data, data.topics[2]), std::vector<std::string>{"https://l/"});
}

// The tab without words (a zero vector) would be the farthest seed again and again and leave every
// tab to the first centroid; it is never a seed, and ends in the unsorted topic.
TEST(TopicClustererGrouping, KMeansAbove400TabsSendsOnlyUnlikeMembersToTheUnsortedTopic) {
    const Embedder embedder(false);
    std::vector<VectorTab> rows;
    Rng rng{7};
    for (int i = 0; i < 400; ++i) {
        // Four families on axes 0, 40, 80 and 120, picked by i mod 4, each with up to 0.02 of
        // noise per dimension.
        std::vector<float> v = axis(static_cast<std::size_t>(40 * (i % 4)));
        for (std::size_t d = 0; d < dim; ++d) v[d] += 0.02f * rng.uniform();
        char url[64];
        std::snprintf(url, sizeof url, "https://k.example/%03d", i);
        rows.push_back({url, "", v});
    }
    // The 401st tab; the existing note explains why a zero vector is the risky case.
    rows.push_back({"https://k.example/zero", "", std::vector<float>(dim, 0.0f)});
    LibraryData data = libraryOf(rows, embedder);
    TopicClusterer(embedder).cluster(data, false);
    expectEveryTabInItsTopic(data);
    ASSERT_FALSE(data.topics.empty());
    const Topic& last = data.topics.back();
    ASSERT_TRUE(last.isUnsorted);
    // Only the zero tab is unsorted: every family member stays close enough to its centroid to be
    // kept.
    EXPECT_EQ(urlsOf(data, last), std::vector<std::string>{"https://k.example/zero"});
    for (const Topic& topic : data.topics) {
        if (topic.isUnsorted) continue;
        std::set<int> families;
        for (const Uuid& id : topic.tabIds) families.insert(std::stoi(data.tab(id)->url.substr(18)) % 4);
        EXPECT_EQ(families.size(), 1u) << topic.name << " mixes families";
    }
}

// ---------------------------------------------------------------------------------------------
// Agglomerative merging and k-means against plain implementations of the same rules

namespace {

// The dot product in the embedder's fixed order: element i into lane i mod 8, lanes folded in pairs.
float laneDot(std::span<const float> a, std::span<const float> b) {
    // Element i is added into lane i mod 8. With 10 elements, for example, elements 8 and 9 land
    // in lanes 0 and 1, after elements 0 and 1.
    float lanes[8] = {};
    for (std::size_t i = 0; i < a.size(); ++i) lanes[i % 8] += a[i] * b[i];
    // Pairs are added in a fixed tree shape, so the rounding matches the embedder's own sum bit
    // for bit, and ties and threshold checks come out the same.
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// Merging as written: every active pair is scanned for every merge.
TopicClusterer::Agglomeration plainAgglomerative(const std::vector<std::vector<float>>& input, int k,
                                                  const TopicClusterer& c) {
    const std::size_t n = input.size();
    std::vector<std::vector<float>> unit;
    // Rows are normalised once up front, so every similarity below is a cosine.
    for (const auto& v : input) unit.push_back(Embedder::normalized(v));
    std::vector<std::vector<float>> sim(n, std::vector<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            if (!unit[i].empty() && unit[i].size() == unit[j].size()) sim[i][j] = sim[j][i] = laneDot(unit[i], unit[j]);
    TopicClusterer::Agglomeration result;
    std::vector<std::vector<std::size_t>> groups(n);
    std::vector<bool> active(n, true);
    for (std::size_t i = 0; i < n; ++i) groups[i] = {i};
    // The pre-pass: a row whose best similarity to any other row is below outlierSimilarity leaves
    // before merging. The best is taken over all rows, including rows already set aside, and with
    // n = 1 it stays -INFINITY, so a single row is always an outlier.
    for (std::size_t i = 0; i < n; ++i) {
        float best = -INFINITY;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) best = std::max(best, sim[i][j]);
        if (best < c.outlierSimilarity) {
            active[i] = false;
            groups[i].clear();
            result.outliers.push_back(i);
        }
    }
    auto activeCount = [&] { return static_cast<std::size_t>(std::count(active.begin(), active.end(), true)); };
    // Merging runs until at most k groups remain active, or until the stop below.
    while (activeCount() > static_cast<std::size_t>(k)) {
        std::optional<std::pair<std::size_t, std::size_t>> pair;
        float best = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j)
                if (active[i] && active[j] && (!pair || sim[i][j] > best)) {
                    pair = {i, j};
                    best = sim[i][j];
                }
        // Stops below the merge floor even when more than k groups remain, which is how 13 pairs
        // stay 13 groups.
        if (!pair || best < c.mergeFloor) break;
        const auto [i, j] = *pair;
        const float a = static_cast<float>(groups[i].size()), b = static_cast<float>(groups[j].size());
        for (std::size_t m = 0; m < n; ++m)
            if (active[m] && m != i && m != j) sim[i][m] = sim[m][i] = (sim[i][m] * a + sim[j][m] * b) / (a + b);
        // Group j's members go behind group i's, and since i < j the lower index keeps the merged
        // group.
        groups[i].insert(groups[i].end(), groups[j].begin(), groups[j].end());
        groups[j].clear();
        active[j] = false;
    }
    // Surviving groups come out in the order of their lowest original index, which is how the
    // expected results are written.
    for (auto& g : groups)
        if (!g.empty()) result.groups.push_back(g);
    return result;
}

std::vector<std::vector<std::size_t>> plainKMeans(const std::vector<std::vector<float>>& input, int k) {
    const std::size_t n = input.size();
    std::vector<std::vector<float>> unit;
    for (const auto& v : input) unit.push_back(Embedder::normalized(v));
    // Row 0 is always the first seed, so callers pass at least one row.
    std::vector<std::vector<float>> centroids{unit[0]};
    // Farthest-first seeding: each further seed is the row whose best cosine to the seeds so far
    // is lowest. The strict < keeps the first such row on ties.
    while (centroids.size() < static_cast<std::size_t>(k)) {
        std::optional<std::size_t> pick;
        float lowest = INFINITY;
        for (std::size_t p = 0; p < n; ++p) {
            if (Embedder::cosine(unit[p], unit[p]) == 0.0f) continue; // no direction: never a seed
            float best = -INFINITY;
            for (const auto& c : centroids) best = std::max(best, Embedder::cosine(unit[p], c));
            if (best < lowest) {
                lowest = best;
                pick = p;
            }
        }
        // Stops early when only rows without direction remain, so two zero rows give one centroid
        // even with k = 2.
        if (!pick) break;
        centroids.push_back(unit[*pick]);
    }
    // Every row starts at centroid 0, so in round one changed is set by any row whose best
    // centroid is not 0.
    std::vector<std::size_t> assignment(n, 0);
    for (int round = 0; round < 25; ++round) {
        bool changed = false;
        for (std::size_t p = 0; p < n; ++p) {
            std::size_t best = 0;
            for (std::size_t c = 1; c < centroids.size(); ++c)
                if (Embedder::cosine(unit[p], centroids[c]) > Embedder::cosine(unit[p], centroids[best])) best = c;
            changed = changed || best != assignment[p];
            assignment[p] = best;
        }
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            std::vector<std::span<const float>> members;
            for (std::size_t p = 0; p < n; ++p)
                if (assignment[p] == c) members.push_back(unit[p]);
            // A centroid that lost every member keeps its old value instead of becoming empty.
            if (!members.empty()) centroids[c] = TopicClusterer::centroid(members);
        }
        // Stops after a round without change, once the centroids have been rebuilt; at most 25
        // rounds run.
        if (!changed) break;
    }
    std::vector<std::vector<std::size_t>> groups(centroids.size());
    // Groups follow centroid index and list their members in row order; groups left empty are
    // dropped.
    for (std::size_t p = 0; p < n; ++p) groups[assignment[p]].push_back(p);
    std::erase_if(groups, [](const auto& g) { return g.empty(); });
    return groups;
}

// Clustered random vectors: `families` directions plus noise, with a few zero rows and a few rows
// of another length, as a damaged file could hold.
std::vector<std::vector<float>> clusteredVectors(std::size_t n, std::size_t length, int families, float noise,
                                                 std::uint64_t seed, bool oddRows) {
    Rng rng{seed};
    // Each centre coordinate is uniform in [-0.5, 0.5).
    std::vector<std::vector<float>> centres(static_cast<std::size_t>(families), std::vector<float>(length));
    for (auto& c : centres)
        for (float& x : c) x = rng.uniform() - 0.5f;
    std::vector<std::vector<float>> rows;
    for (std::size_t i = 0; i < n; ++i) {
        // The family is picked at random, so the families get unequal shares.
        std::vector<float> v = centres[rng.next() % centres.size()];
        // Adds noise uniform in [-noise/2, noise/2) to every coordinate.
        for (float& x : v) x += noise * (rng.uniform() - 0.5f);
        // Rows 5, 102, 199, … become zero rows.
        if (oddRows && i % 97 == 5) v.assign(length, 0.0f);
        // Rows 7, 96, 185, … keep only half their length.
        if (oddRows && i % 89 == 7) v.resize(length / 2);
        rows.push_back(std::move(v));
    }
    return rows;
}

} // namespace

TEST(TopicClustererAgglomerative, MatchesThePlainAlgorithmOnClusteredData) {
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    struct Case {
        std::size_t n, length;
        int families, k;
        float noise;
        std::uint64_t seed;
    };
    // Fields in order: n, length, families, k, noise, seed. The last two cases, without noise,
    // repeat each family centre exactly, so the similarities tie throughout.
    const Case cases[] = {{60, 20, 5, 4, 0.6f, 1}, {120, 37, 8, 6, 1.2f, 2}, {200, 16, 12, 12, 2.0f, 3},
                          {90, 8, 3, 1, 0.3f, 4},  {150, 24, 6, 9, 3.0f, 5},
                          // Without noise every row repeats a family's centre: ties everywhere.
                          {80, 12, 6, 3, 0.0f, 6}, {100, 10, 20, 5, 0.0f, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const auto rows = clusteredVectors(c.n, c.length, c.families, c.noise, c.seed, true);
        const auto fast = clusterer.agglomerative(TopicClusterer::Vectors(rows), c.k);
        // Both the groups and the outlier list must match, each in the same order.
        EXPECT_EQ(fast, plainAgglomerative(rows, c.k, clusterer));
        EXPECT_FALSE(fast.outliers.empty()) << "the zero rows have no partner";
    }

    // Axis-aligned families with the floor at 0: similarities are exactly 1 or 0, and stay so when
    // averaged, so every later merge is a tie among many equal pairs.
    TopicClusterer merging(embedder);
    // Every cosine is at least -1, so the pre-pass sets nothing aside and every row takes part in
    // merging.
    merging.outlierSimilarity = -1.0f;
    merging.mergeFloor = 0.0f;
    Rng rng{99};
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 70; ++i) {
        std::vector<float> v(9, 0.0f);
        // Each row is a unit vector on one of 9 axes; with 70 rows, every axis holds many rows.
        v[rng.next() % 9] = 1.0f;
        rows.push_back(v);
    }
    for (int k : {1, 4, 12}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(merging.agglomerative(TopicClusterer::Vectors(rows), k), plainAgglomerative(rows, k, merging));
    }
}

TEST(TopicClustererAgglomerative, TiesGoToTheFirstPairAndMembersKeepMergeOrder) {
    const Embedder embedder(false);
    TopicClusterer clusterer(embedder);
    // Without this, b's zero similarity to a would not matter, but the pre-pass floor of 0.1 would
    // still apply; -1 keeps all four rows in merging.
    clusterer.outlierSimilarity = -1.0f;
    std::vector<float> a = {1, 0, 0}, b = {0, 1, 0};
    // Two equal pairs: the first pair (0, 1) merges first, so k = 3 leaves 2 and 3 apart.
    EXPECT_EQ(clusterer.agglomerative(TopicClusterer::Vectors({a, a, b, b}), 3).groups,
              (std::vector<std::vector<std::size_t>>{{0, 1}, {2}, {3}}));
    // (1, 3) are closest, then (0, 2); the last merge appends group 1's members behind group 0's.
    std::vector<float> p0 = {1, 0.1f, 0}, p1 = {0.1f, 1, 0.02f}, p2 = {1, 0.15f, 0}, p3 = {0.1f, 1, 0.03f};
    // The cosine of p1 and p3 is about 0.9999, above the cosine of p0 and p2 at about 0.9989, so
    // (1, 3) merges first, then (0, 2), and finally group 0 takes group 1's members.
    EXPECT_EQ(clusterer.agglomerative(TopicClusterer::Vectors({p0, p1, p2, p3}), 1).groups,
              (std::vector<std::vector<std::size_t>>{{0, 2, 1, 3}}));
}

TEST(TopicClustererAgglomerative, ThePrePassAndTheMergeFloor) {
    const Embedder embedder(false);
    TopicClusterer clusterer(embedder);
    const std::vector<float> x = {1, 0, 0}, y = {0, 0, 1}, near = {1, 0.2f, 0}, empty;
    // y resembles nothing (best 0 < 0.1): out before merging, even though k could take it.
    auto result = clusterer.agglomerative(TopicClusterer::Vectors({x, y, near}), 3);
    // y is set aside even with k = 3, which could hold three groups, because the pre-pass runs
    // first.
    EXPECT_EQ(result.outliers, std::vector<std::size_t>{1});
    EXPECT_EQ(result.groups, (std::vector<std::vector<std::size_t>>{{0}, {2}}));

    // Orthogonal vectors have similarity exactly 0: merged at a floor of 0, kept apart above it.
    clusterer.outlierSimilarity = -1.0f;
    clusterer.mergeFloor = 0.0f;
    EXPECT_EQ(clusterer.agglomerative(TopicClusterer::Vectors({x, y}), 1).groups,
              (std::vector<std::vector<std::size_t>>{{0, 1}}));
    clusterer.mergeFloor = 1e-6f;
    EXPECT_EQ(clusterer.agglomerative(TopicClusterer::Vectors({x, y}), 1).groups,
              (std::vector<std::vector<std::size_t>>{{0}, {1}}));

    // An empty vector compares as 0 with everything, also with a vector of another length.
    clusterer.outlierSimilarity = 0.1f;
    // Row 2, of length 2, and the empty row 1 both compare as 0 with everything, so both fall
    // below 0.1. The two copies of x merge.
    result = clusterer.agglomerative(TopicClusterer::Vectors({x, empty, {1, 0}, x}), 1);
    EXPECT_EQ(result.outliers, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(result.groups, (std::vector<std::vector<std::size_t>>{{0, 3}}));
}

TEST(TopicClustererKMeans, MatchesThePlainAlgorithmWhateverTheThreads) {
    // Large enough to be split over several threads; a length that is no multiple of 8.
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    struct Case {
        std::size_t n, length;
        int families, k;
        float noise;
        std::uint64_t seed;
    };
    // The lengths 21, 9 and 5 are no multiples of 8; the large n cases are meant to spread the
    // work over several threads.
    const Case cases[] = {{9000, 21, 10, 12, 1.5f, 11}, {5000, 16, 3, 5, 0.8f, 12}, {700, 9, 20, 12, 4.0f, 13},
                          {30, 5, 2, 1, 0.5f, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const auto rows = clusteredVectors(c.n, c.length, c.families, c.noise, c.seed, true);
        // The results must be equal exactly, groups and member order alike, however the work is
        // split.
        EXPECT_EQ(clusterer.kMeans(TopicClusterer::Vectors(rows), c.k), plainKMeans(rows, c.k));
    }
}

TEST(TopicClustererKMeans, AVectorWithoutDirectionIsNeverASeed) {
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    const std::vector<float> a = {1, 0.1f, 0}, b = {0, 1, 0.1f}, zero = {0, 0, 0}, empty;
    // The seeds are a (position 0) and b, not the zero row, which is the least like a; the zero and
    // empty rows are like nothing and stay with centroid 0.
    EXPECT_EQ(clusterer.kMeans(TopicClusterer::Vectors({a, zero, b, a, empty, b}), 2),
              (std::vector<std::vector<std::size_t>>{{0, 1, 3, 4}, {2, 5}}));
    // Neither zero row can be a seed, so only row 0's centroid exists and both rows share it.
    EXPECT_EQ(clusterer.kMeans(TopicClusterer::Vectors({zero, zero}), 2), (std::vector<std::vector<std::size_t>>{{0, 1}}));
    // An empty input gives no groups at all.
    EXPECT_TRUE(clusterer.kMeans(TopicClusterer::Vectors(), 3).empty());
}

// ---------------------------------------------------------------------------------------------
// A whole run against a plain pass over the same rules

namespace {

struct KeyedTab {
    std::string url, title;
    Uuid id;
    std::vector<float> vector;
};

// Keeps the given ids instead of numbering rows, so tests can choose ids and compare them.
LibraryData libraryOf(const std::vector<KeyedTab>& rows, const Embedder& embedder) {
    LibraryData data;
    data.embedderKind = embedder.kind();
    for (const KeyedTab& row : rows) {
        data.embeddings[row.id.string()] = row.vector;
        data.tabs.push_back(SavedTab::make(row.id, row.url, row.title, std::nullopt, Date{}, Uuid{}));
    }
    return data;
}

// The tabs in the order grouping gives their positions: address, then title (both NFC, compared as
// bytes), then id; a stable sort, as written.
std::vector<KeyedTab> inPositionOrder(std::vector<KeyedTab> rows) {
    // A stable sort, so rows equal in address, title and id keep their given order.
    std::stable_sort(rows.begin(), rows.end(), [](const KeyedTab& a, const KeyedTab& b) {
        const std::string urlA = unicode::nfc(a.url), urlB = unicode::nfc(b.url);
        // std::string compares through char_traits<char>, which orders bytes as unsigned, so 0x7F
        // sorts after 'z' and 0xC3 after both.
        if (urlA != urlB) return urlA < urlB;
        const std::string titleA = unicode::nfc(a.title), titleB = unicode::nfc(b.title);
        if (titleA != titleB) return titleA < titleB;
        // Uses Uuid's own ordering; the expected lists come from this same comparison.
        return a.id < b.id;
    });
    return rows;
}

// The same rows stored in another order.
std::vector<KeyedTab> shuffledRows(std::vector<KeyedTab> rows, std::uint64_t seed) {
    Rng rng{seed};
    // Fisher–Yates shuffle driven by the seeded generator, so each seed gives the same permutation
    // in every run.
    for (std::size_t i = rows.size(); i > 1; --i) std::swap(rows[i - 1], rows[rng.next() % i]);
    return rows;
}

std::vector<Uuid> idsOf(const std::vector<KeyedTab>& rows) {
    std::vector<Uuid> ids;
    for (const KeyedTab& row : rows) ids.push_back(row.id);
    return ids;
}

} // namespace

// Tabs that are all alike form one k-means group, whose members come in position order. Keys that
// share long prefixes, end at or near a multiple of 16 bytes, hold a zero byte, bytes above 0x7F or
// another normal form of the same text, or are equal up to the title or the id.
TEST(TopicClustererOrder, PositionsFollowAddressTitleAndIdAsBytesWhateverTheStoredOrder) {
    const Embedder embedder(false);
    std::vector<KeyedTab> rows;
    int next = 1;
    // Ids default to uuid(next++), which rises with each call, unless a test gives one.
    auto add = [&](std::string url, std::string title, std::optional<Uuid> id = std::nullopt) {
        rows.push_back({std::move(url), std::move(title), id ? *id : uuid(next++), axis(0)});
    };
    const std::string sixteen = "https://p.exampl"; // 16 bytes
    const std::string thirtyTwo = sixteen + "e/0123456789abc";
    ASSERT_EQ(sixteen.size(), 16u);
    ASSERT_EQ(thirtyTwo.size(), 31u);
    // The two bases are 16 and 32 bytes long, so the variants below end just before, at and after
    // those lengths.
    for (const std::string& base : {sixteen, thirtyTwo + "d"}) {
        add(base.substr(0, base.size() - 1), "");
        add(base, "");
        add(base + "e", "");
        // The zero byte is built with std::string(1, '\0'), because in a string literal it would
        // end the text.
        add(base + std::string(1, '\0'), "");
        add(base + std::string(1, '\0') + "x", "");
        add(base + "\x01", "");
        add(base + "\xC3\xA9", "");
        add(base + std::string(16, 'z'), "");
        add(base + std::string(17, 'z'), "");
        add(base + std::string(16, 'z') + "a", "");
    }
    // Two empty addresses, so the titles "" and "a" decide their order.
    add("", "");
    add("", "a");
    // 0x7F sorts after 'z' (0x7A) and before the 0xC3 lead byte of é.
    add("https://z.example/\x7F", "");
    add("https://z.example/z", "");
    add("https://z.example/\xC3\xA9", "");
    add("https://z.example/\xC3\xA9t\xC3\xA9", "");
    // "café" composed and decomposed: one address, so the titles decide.
    add("https://cafe.example/caf\xC3\xA9", "b");
    add("https://cafe.example/cafe\xCC\x81", "a");
    add("https://cafe.example/caf\xC3\xA9", "a\xCC\x88");   // NFC "ä" ...
    add("https://cafe.example/caf\xC3\xA9", "\xC3\xA4\x01"); // ... sorts before "ä" followed by more
    // Equal addresses; titles equal for 20 bytes; then equal titles, so the ids decide.
    const std::string title(20, 'T');
    // The bare 20-byte title is a prefix of the others, so it sorts first.
    add("https://same.example/a/very/long/address/shared/by/all/of/these", title + "b");
    add("https://same.example/a/very/long/address/shared/by/all/of/these", title + "a");
    add("https://same.example/a/very/long/address/shared/by/all/of/these", title);
    // Ids that differ in their first byte, and two that differ first in their second half.
    Uuid first = uuid(0), second = uuid(0), last = uuid(0), lastButOne = uuid(0);
    first.bytes[0] = 0x01;
    second.bytes[14] = 0xEE; // byte 8 is 0
    lastButOne.bytes[8] = 0x80;
    last.bytes[0] = 0xFF;
    add("https://same.example/ids", "t", last);
    add("https://same.example/ids", "t", second);
    add("https://same.example/ids", "t", lastButOne);
    add("https://same.example/ids", "t", first);
    // Enough tabs for k-means, with an address prefix of more than 32 bytes in common.
    while (rows.size() < 450) {
        char url[96];
        // Addresses share the long path prefix, followed by next mod 7 and next, so the fillers
        // sort by the first, then by the second as text.
        std::snprintf(url, sizeof url, "https://filler.example/a/long/shared/path/%03d/%d", next % 7, next);
        add(url, "");
    }
    // 450 tabs, all on axis 0, form one group, whose members must come in exactly this position
    // order.
    const std::vector<Uuid> expected = idsOf(inPositionOrder(rows));
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        LibraryData data = libraryOf(shuffledRows(rows, seed), embedder);
        TopicClusterer(embedder).cluster(data, false);
        ASSERT_EQ(data.topics.size(), 1u);
        // Each seed stores the rows in another order, yet the member list must not change.
        EXPECT_EQ(data.topics[0].tabIds, expected);
        expectEveryTabInItsTopic(data);
    }
}

// k-means over the normalised vectors in position order, then each group keeps the members that
// resemble the centroid of its (raw) vectors: written plainly, one position after another.
TEST(TopicClustererKMeans, AWholeRunGroupsAsAPlainPassWould) {
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    struct Case {
        std::size_t n;
        int families;
        float noise;
        std::uint64_t seed;
    };
    // Fields: n, families, noise, seed. The high noise keeps the families overlapping, so members
    // do leave their groups.
    const Case cases[] = {{1500, 9, 6.0f, 21}, {2600, 4, 9.0f, 22}, {700, 30, 3.0f, 23}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const auto vectors = clusteredVectors(c.n, dim, c.families, c.noise, c.seed, false);
        std::vector<KeyedTab> rows;
        Rng rng{c.seed};
        for (std::size_t i = 0; i < c.n; ++i) {
            char url[64];
            // Addresses are drawn from 5000 values, so some repeat and the title and then the id
            // must decide their order.
            std::snprintf(url, sizeof url, "https://plain.example/%llu", static_cast<unsigned long long>(rng.next() % 5000));
            std::vector<float> v = vectors[i];
            // Rows 3, 104, 205, … get a zero vector.
            if (i % 101 == 3) v.assign(dim, 0.0f); // a tab without words
            // Every third row gets the title "Titel", so equal addresses are sometimes split by
            // title.
            rows.push_back({url, i % 3 ? "" : "Titel", uuid(static_cast<int>(i) + 1), std::move(v)});
        }

        const std::vector<KeyedTab> ordered = inPositionOrder(rows);
        std::vector<std::vector<float>> raw;
        for (const KeyedTab& row : ordered) raw.push_back(row.vector);
        std::vector<std::vector<Uuid>> expected;
        std::vector<Uuid> unsorted;
        std::vector<std::vector<std::size_t>> kept;
        // plainKMeans normalises its rows itself, and k is taken from the full tab count.
        for (const auto& group : plainKMeans(raw, TopicClusterer::k(c.n))) {
            std::vector<std::span<const float>> members;
            for (std::size_t p : group) members.push_back(raw[p]);
            // The centroid is built from the raw vectors; centroid normalises the sum.
            const std::vector<float> centre = TopicClusterer::centroid(members);
            std::vector<std::size_t> keep;
            for (std::size_t p : group) {
                // A group of one never keeps its member, and a member below minSimilarity leaves.
                // Rejected members go unsorted in group order, then in position order.
                if (group.size() > 1 && Embedder::cosine(raw[p], centre) >= clusterer.minSimilarity)
                    keep.push_back(p);
                else
                    unsorted.push_back(ordered[p].id);
            }
            // A group that keeps fewer than two members is dissolved, and its remaining member
            // joins the unsorted list after the ones rejected before it.
            if (keep.size() >= 2) {
                kept.push_back(keep);
            } else {
                for (std::size_t p : keep) unsorted.push_back(ordered[p].id);
            }
        }
        // Larger groups come first; equal sizes go by first position, and the stable sort keeps
        // k-means order for anything still equal.
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return a.size() != b.size() ? a.size() > b.size() : a.front() < b.front();
        });
        for (const auto& group : kept) {
            expected.emplace_back();
            for (std::size_t p : group) expected.back().push_back(ordered[p].id);
        }
        ASSERT_FALSE(unsorted.empty()) << "some members should leave their group";
        ASSERT_GE(expected.size(), 2u);
        // The unsorted topic comes last, after all named groups.
        expected.push_back(unsorted);

        // The stored order differs from the row order, so the result must come from position order
        // alone.
        LibraryData data = libraryOf(shuffledRows(rows, c.seed + 100), embedder);
        clusterer.cluster(data, false);
        std::vector<std::vector<Uuid>> got;
        for (const Topic& topic : data.topics) got.push_back(topic.tabIds);
        EXPECT_EQ(got, expected);
        EXPECT_TRUE(data.topics.back().isUnsorted);
    }
}

TEST(TopicClustererCentroid, SumsOverTheFirstLengthAndNormalises) {
    const std::vector<float> a = {3, 0, 0}, b = {0, 4}, c = {0, 0, 0, 9};
    // No members give an empty centroid.
    EXPECT_TRUE(TopicClusterer::centroid({}).empty());
    // The length is taken from a: b adds to the first two places and c's fourth element is
    // dropped, so the sum is (3, 4, 0), its norm is 5, and the result is (0.6, 0.8, 0).
    const auto sum = TopicClusterer::centroid({a, b, c});
    ASSERT_EQ(sum.size(), 3u);
    EXPECT_FLOAT_EQ(sum[0], 0.6f);
    EXPECT_FLOAT_EQ(sum[1], 0.8f);
    EXPECT_FLOAT_EQ(sum[2], 0.0f);
    const std::vector<float> minusA = {-3, 0, 0};
    // The sum is zero and is returned as zeros, without dividing by a zero norm.
    EXPECT_EQ(TopicClusterer::centroid({a, minusA}), (std::vector<float>{0, 0, 0})) << "a zero sum stays zero";
}

// ---------------------------------------------------------------------------------------------
// Keyword names

namespace {
SavedTab namedTab(std::string title, std::string domain, std::vector<std::string> tags = {}, std::string summary = {},
                  std::string text = {}) {
    // The counter is shared by every call in the process, so ids keep rising across tests and
    // cases and never repeat.
    static int next = 1;
    // The domain also forms the address, so tabs with equal domains share an address.
    SavedTab tab = SavedTab::make(uuid(next++), "https://" + domain + "/", std::move(title), std::move(domain), Date{},
                                  Uuid{});
    tab.tags = std::move(tags);
    tab.summary = std::move(summary);
    tab.text = std::move(text);
    return tab;
}

std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}
} // namespace

TEST(TopicClustererNames, FallbackRules) {
    // 596 characters of words too short to count (1,190 bytes), then a word that ends at character 600.
    const std::string upTo596 = repeated("\xC3\xA9\xC3\xA9 ", 198) + "\xC3\xA9 ";
    struct Case {
        const char* what;
        std::vector<SavedTab> tabs;
        std::string name;
    };
    // Two keywords are joined by " & ". One keyword is joined to the most frequent site by a
    // middle dot, two sites without a keyword are joined the same way, one site stands alone, and
    // nothing at all gives an empty name.
    const Case cases[] = {
        {"equal scores go by key", {namedTab("Lisbon Hotel", ""), namedTab("Lisbon Hotel", "")}, "Hotel & Lisbon"},
        {"a word in one page text scores 1 and is left out",
         {namedTab("Lisbon", "visit.pt", {}, {}, "Azulejo tiles"), namedTab("Lisbon", "visit.pt")},
         "Lisbon \xC2\xB7 visit.pt"},
        {"the same word in that tab's title scores 3",
         {namedTab("Lisbon Azulejo", "visit.pt"), namedTab("Lisbon", "visit.pt")},
         "Lisbon & Azulejo"},
        {"tags count as strong text", {namedTab("", "a.ch", {"Kamera"}), namedTab("", "b.ch", {"Objektiv"})},
         "Kamera & Objektiv"},
        {"summaries count once per tab",
         {namedTab("", "a.ch", {}, "budget"), namedTab("", "a.ch", {}, "budget")},
         "budget \xC2\xB7 a.ch"},
        {"no keyword: the two most frequent sites",
         {namedTab("", "b.ch", {}, {}, "zebra"), namedTab("", "a.ch", {}, {}, "quokka"), namedTab("Map", "b.ch"),
          namedTab("", "b.ch")},
         "b.ch \xC2\xB7 a.ch"},
        {"equal site counts go by name", {namedTab("", "z.ch"), namedTab("", "m.ch")}, "m.ch \xC2\xB7 z.ch"},
        {"one site alone", {namedTab("", "a.ch"), namedTab("", "a.ch")}, "a.ch"},
        {"the empty site counts like any other", {namedTab("", ""), namedTab("", ""), namedTab("", "a.ch")},
         " \xC2\xB7 a.ch"},
        {"nothing at all", {namedTab("", ""), namedTab("", "")}, ""},
        {"the page text counts up to its 600th character",
         {namedTab("", "a.ch", {}, {}, upTo596 + "Kiwi Mango"), namedTab("", "a.ch", {}, {}, upTo596 + "Kiwi Mango")},
         "Kiwi \xC2\xB7 a.ch"},
    };
    // fallbackName reads only the tabs passed in, so each case stands on its own.
    for (const Case& c : cases) EXPECT_EQ(TopicClusterer::fallbackName(c.tabs), c.name) << c.what;
}

TEST(TopicClustererNames, ALargeGroupIsNamedAsInOnePass) {
    // Large groups are counted in parts. The display form must still be the first best form in tab
    // order: a capital form beats the lower-case ones before it, a shorter capital form beats a
    // longer one, an equally long one does not (Kameras, Kamerad and KAMERAD share a stem).
    std::vector<SavedTab> tabs;
    for (int i = 0; i < 300; ++i) {
        // Tabs 0–99 are lower case, tabs 100–199 have a capital "Kameras", and tabs 200–299 read
        // "Kamerad Objektive", with one upper-case exception at 250.
        std::string title = i < 100 ? "kameras objektiv" : i < 200 ? "Kameras objektiv" : "Kamerad Objektive";
        if (i == 250) title = "KAMERAD Objektiv";
        tabs.push_back(namedTab(title, "shop.ch"));
    }
    std::vector<std::string> texts;
    for (const SavedTab& tab : tabs) texts.push_back(tab.title);
    // A one-pass count over the same titles, used as the reference for the display forms.
    const auto onePass = TextTools::keywordCounts(texts, 4);
    ASSERT_EQ(onePass.size(), 2u);
    EXPECT_EQ(onePass[0].display, "Kameras");
    EXPECT_EQ(onePass[1].display, "Objektiv");
    EXPECT_EQ(TopicClusterer::fallbackName(tabs), "Kameras & Objektiv");
    // With no tabs the name is empty.
    EXPECT_EQ(TopicClusterer::fallbackName({}), "");
}

TEST(TopicClustererNames, ModelRepliesAreTrimmedAndLimited) {
    // forty is 40 'a's; fortyDecomposed is 40 'e's each followed by a combining acute, which is 80
    // code points.
    const std::string forty = repeated("a", 40), fortyDecomposed = repeated("e\xCC\x81", 40);
    struct Case {
        std::string reply;
        std::optional<std::string> name;
    };
    // Quotes, guillemets, spaces, newlines and trailing periods are stripped from both ends, while
    // quotes inside are kept. A tab and a no-break space at the ends are not stripped, and a reply
    // that strips to nothing gives no name. The 40 limit applies after stripping, and the
    // decomposed case passes, so it is not a count of code points.
    const Case cases[] = {
        {"\xC2\xAB" "Reisen nach Portugal.\xC2\xBB", "Reisen nach Portugal"},
        {"\"Kamera & Objektive\"\n", "Kamera & Objektive"},
        {"  Steuern \"2025\" planen. ", "Steuern \"2025\" planen"},
        {"\tReisen\xC2\xA0", "\tReisen\xC2\xA0"},
        {"\" . \xC2\xAB\xC2\xBB\n.", std::nullopt},
        {"", std::nullopt},
        {forty, forty},
        {forty + "b", std::nullopt},
        {"\"" + forty + ".\"", forty},
        {fortyDecomposed, fortyDecomposed},
    };
    for (const Case& c : cases) EXPECT_EQ(TopicClusterer::usableName(c.reply), c.name) << c.reply;
}

TEST(TopicClustererNames, DuplicateNamesGetTheirPlaceNumber) {
    struct Case {
        std::vector<std::pair<std::string, std::size_t>> given; // name and place
        std::vector<std::string> expected;
    };
    // Duplicates are found regardless of case, also for Ü and ü. The suffix is place + 1. A name
    // that already carries a number is returned as it is.
    const Case cases[] = {
        {{{"Reisen", 0}, {"Reisen", 1}, {"REISEN", 2}}, {"Reisen", "Reisen 2", "REISEN 3"}},
        {{{"Reisen", 0}, {"reisen", 1}}, {"Reisen", "reisen 2"}},
        {{{"Foto", 0}, {"Steuern", 1}, {"Foto", 4}}, {"Foto", "Steuern", "Foto 5"}},
        // A numbered name is not tested again, even when it meets an earlier one.
        {{{"Foo", 0}, {"Foo 3", 1}, {"Foo", 2}}, {"Foo", "Foo 3", "Foo 3"}},
        {{{"\xC3\x9C" "bersicht", 0}, {"\xC3\xBC" "bersicht", 1}}, {"\xC3\x9C" "bersicht", "\xC3\xBC" "bersicht 2"}},
    };
    for (const Case& c : cases) {
        std::set<std::string> taken;
        std::vector<std::string> names;
        // taken is shared by every call of a case, so each name is checked against the names
        // before it.
        for (const auto& [name, place] : c.given) names.push_back(TopicClusterer::distinctName(name, place, taken));
        EXPECT_EQ(names, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The demo library

namespace {
struct Quality {
    std::size_t named = 0, unsorted = 0, majority = 0, keyed = 0, keyedInLibrary = 0;
    // The share of keyed tabs in named topics that belong to their topic's most frequent key; with
    // no keyed tab it is 0.
    double purity() const { return keyed == 0 ? 0.0 : static_cast<double>(majority) / static_cast<double>(keyed); }
};

Quality qualityOf(const LibraryData& data) {
    Quality q;
    for (const SavedTab& tab : data.tabs)
        if (DemoData::key(tab.url)) ++q.keyedInLibrary;
    for (const Topic& topic : data.topics) {
        if (topic.isUnsorted) {
            // Assigned, not added, because there is at most one unsorted topic.
            q.unsorted = topic.tabIds.size();
            continue;
        }
        ++q.named;
        std::map<DemoData::Key, std::size_t> counts;
        for (const SavedTab& tab : data.tabsIn(topic))
            if (const auto key = DemoData::key(tab.url)) {
                ++counts[*key];
                ++q.keyed;
            }
        std::size_t largest = 0;
        for (const auto& [key, count] : counts) largest = std::max(largest, count);
        // Each named topic adds the count of its most frequent key.
        q.majority += largest;
    }
    return q;
}
} // namespace

TEST_F(TopicClustererDemo, TheDemoLibraryFormsPureStableTopics) {
    // Keyword names only, so both runs are named the same way without a model.
    CoreEnvironment::set({.languageModelOff = true});
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    // One date for both builds, so the second library matches the first.
    const Date now = kobalind::dateNow();
    LibraryData data = DemoData::library(now);
    clusterer.cluster(data, true);

    const Quality q = qualityOf(data);
    for (const Topic& topic : data.topics) {
        std::map<std::string, int> keys;
        for (const SavedTab& tab : data.tabsIn(topic))
            if (const auto key = DemoData::key(tab.url)) ++keys[std::string(DemoData::rawValue(*key))];
        // Prints each topic with its key counts, for reading the test output; only the checks
        // below decide the result.
        std::cout << "     Thema \xC2\xAB" << topic.name << "\xC2\xBB: " << topic.tabIds.size() << " Tabs";
        for (const auto& [key, count] : keys) std::cout << ' ' << key << '=' << count;
        std::cout << '\n';
    }
    std::cout << "named topics " << q.named << ", purity " << q.purity() << " (" << q.majority << "/" << q.keyed
              << " keyed tabs in named topics; " << q.keyedInLibrary << " keyed in the library), unsorted " << q.unsorted
              << '\n';
    // At least four named topics, with at least 80% of their keyed tabs in their topic's majority
    // key.
    EXPECT_GE(q.named, 4u);
    EXPECT_GE(q.purity(), 0.8);
    expectEveryTabInItsTopic(data);
    EXPECT_FALSE(data.topicsByAI);

    // A fresh build of the same library must give the same names and sizes, topic by topic.
    LibraryData again = DemoData::library(now);
    clusterer.cluster(again, true);
    ASSERT_EQ(again.topics.size(), data.topics.size());
    for (std::size_t t = 0; t < data.topics.size(); ++t) {
        EXPECT_EQ(again.topics[t].name, data.topics[t].name);
        EXPECT_EQ(again.topics[t].tabIds.size(), data.topics[t].tabIds.size());
    }
}

TEST_F(TopicClustererDemo, AnotherStoredOrderGivesTheSameTopics) {
    CoreEnvironment::set({.languageModelOff = true});
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    const Date now = kobalind::dateNow();
    LibraryData data = DemoData::library(now);
    LibraryData shuffled = data;
    // A fixed permutation: reversed, then every third tab moved to the front.
    std::reverse(shuffled.tabs.begin(), shuffled.tabs.end());
    std::stable_partition(shuffled.tabs.begin(), shuffled.tabs.end(),
                          [i = 0](const SavedTab&) mutable { return i++ % 3 == 0; });
    // Checks that the permutation did move the first tab, so the comparison tests something.
    ASSERT_NE(shuffled.tabs.front().id, data.tabs.front().id);
    clusterer.cluster(data, true);
    // Without its cache the copy computes every vector anew, which must not matter either.
    shuffled.embeddings.clear();
    clusterer.cluster(shuffled, true);
    // Compares names, colours, url lists in order and flags; only the topic ids may differ.
    EXPECT_EQ(shapeOf(shuffled), shapeOf(data));
    for (const SavedTab& tab : data.tabs)
        EXPECT_EQ(shuffled.topicOf(tabWithUrl(shuffled, tab.url))->name, data.topicOf(tab)->name) << tab.url;
}

// ---------------------------------------------------------------------------------------------
// Names from the model

namespace {
// Three groups on three axes: 16 tabs (a), 3 tabs (b) and 2 tabs (c), named in that order.
LibraryData threeGroups(const Embedder& embedder) {
    std::vector<VectorTab> rows;
    // Sixteen tabs on axis 0 with addresses 00 to 15 and titles that differ only by number.
    for (int i = 0; i < 16; ++i) {
        char url[64];
        std::snprintf(url, sizeof url, "https://a.example/%02d", i);
        rows.push_back({url, "Lisbon Hotel " + std::to_string(i), axis(0)});
    }
    for (int i = 0; i < 3; ++i) rows.push_back({"https://b.example/" + std::to_string(i), "Camera Lens", axis(1)});
    for (int i = 0; i < 2; ++i) rows.push_back({"https://c.example/" + std::to_string(i), "Steuern Zürich", axis(2)});
    LibraryData data = libraryOf(rows, embedder);
    for (SavedTab& tab : data.tabs) {
        // Tabs whose address ends in '1' get no summary. Others get the last two address
        // characters: "05" for a.example/05, "/0" for b.example/0.
        tab.summary = tab.url.back() == '1' ? "" : "Zusammenfassung " + tab.url.substr(tab.url.size() - 2);
        tab.domain = tab.url.substr(8, 9);
    }
    return data;
}

class TopicClustererModel : public TopicClustererDemo {
protected:
    std::shared_ptr<FakeLanguageModel> fake = std::make_shared<FakeLanguageModel>();
    // Declared after fake, so fake exists when ScopedSystemModel is constructed with it.
    ScopedSystemModel use{fake};
    const Embedder embedder{false};
    const TopicClusterer clusterer{embedder};
};
} // namespace

TEST_F(TopicClustererModel, AsksOncePerGroupWithTheFirstTwelveTabsInMemberOrder) {
    // Replies are used by successive calls in order, so these three name groups a, b and c.
    fake->reply({{"name", "\xC2\xAB" "Reisen nach Portugal.\xC2\xBB"}});
    fake->reply({{"name", "Kameras"}});
    fake->reply({{"name", "Steuern"}});
    LibraryData data = threeGroups(embedder);
    clusterer.cluster(data, true);

    ASSERT_EQ(fake->callCount(), 3u);
    const auto request = fake->requests().front();
    std::string expected = "Diese gespeicherten Tabs geh\xC3\xB6ren zu einem Thema. Wie heisst das Thema?\n";
    // Only the first twelve of group a's sixteen tabs are listed, in member order.
    for (int i = 0; i < 12; ++i) {
        char line[128];
        // Tabs 01 and 11 end in '1' and have no summary; tabs below 10 have a leading zero.
        std::snprintf(line, sizeof line, "- Lisbon Hotel %d (a.example): %s", i,
                      i % 10 == 1 ? "" : ("Zusammenfassung " + std::string(i < 10 ? "0" : "") + std::to_string(i)).c_str());
        expected += (i ? "\n" : "") + std::string(line);
    }
    EXPECT_EQ(request.prompt, expected);
    EXPECT_EQ(request.instructions, std::string(AIEngine::instructions));
    EXPECT_EQ(request.schema,
              GenerationSchema::object("TopicName", {{"name",
                                                      "Ein kurzer deutscher Themenname aus zwei bis vier W\xC3\xB6rtern, "
                                                      "ohne Anf\xC3\xBChrungszeichen.",
                                                      GenerationSchema::string()}}));
    // Group c's prompt has two lines; the second ends after ": " because that tab has no summary.
    EXPECT_EQ(fake->requests()[2].prompt,
              "Diese gespeicherten Tabs geh\xC3\xB6ren zu einem Thema. Wie heisst das Thema?\n"
              "- Steuern Z\xC3\xBCrich (c.example): Zusammenfassung /0\n- Steuern Z\xC3\xBCrich (c.example): ");

    ASSERT_EQ(data.topics.size(), 3u);
    EXPECT_EQ(data.topics[0].name, "Reisen nach Portugal");
    EXPECT_EQ(data.topics[1].name, "Kameras");
    EXPECT_EQ(data.topics[2].name, "Steuern");
    EXPECT_TRUE(data.topicsByAI);
    // The three calls never overlap, each waiting for the one before it.
    EXPECT_EQ(fake->maxConcurrentCalls(), 1u);
}

TEST_F(TopicClustererModel, RepliesOutsideTheRulesFallBackToKeywordNames) {
    // Keyword names from a run with the model off, used as the names that every rejected reply
    // must fall back to.
    LibraryData reference = threeGroups(embedder);
    CoreEnvironment::set({.languageModelOff = true});
    clusterer.cluster(reference, true);
    CoreEnvironment::set({.languageModelOff = false});

    // Seven failing outcomes: empty, punctuation only, 41 characters, a wrong key, an array, a
    // number and a refusal. They are used by the first seven of the nine calls.
    fake->reply({{"name", ""}});
    fake->reply({{"name", "\" . \""}});
    fake->reply({{"name", repeated("x", 41)}});
    fake->reply({{"title", "Reisen"}});
    fake->reply(nlohmann::json::array({"Reisen"}));
    fake->reply({{"name", 42}});
    fake->fail(LanguageModelError::Kind::refused);
    for (int run = 0; run < 3; ++run) {
        LibraryData data = threeGroups(embedder);
        clusterer.cluster(data, true);
        ASSERT_EQ(data.topics.size(), 3u);
        for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(data.topics[t].name, reference.topics[t].name);
        // topicsByAI records that the model was allowed to name the groups, not that it named any.
        EXPECT_TRUE(data.topicsByAI) << "the model was allowed, even though it named nothing";
    }
    // Three runs of three groups each: one call per group, even after failures.
    EXPECT_EQ(fake->callCount(), 9u);
    EXPECT_EQ(reference.topics[0].name, "Hotel & Lisbon");
    EXPECT_FALSE(reference.topicsByAI);
}

TEST_F(TopicClustererModel, TheModelIsNotAskedWhenSwitchedOffUnavailableOrNotWanted) {
    struct Case {
        const char* what;
        bool forceOff, available, useAI;
    };
    const Case cases[] = {{"switched off", true, true, true},
                          {"unavailable", false, false, true},
                          {"not wanted", false, true, false}};
    for (const Case& c : cases) {
        // Each case changes one condition from the fixture's defaults: the switch, the
        // availability or the caller's wish.
        CoreEnvironment::set({.languageModelOff = c.forceOff});
        fake->setAvailability(c.available ? ModelAvailability::makeAvailable()
                                          : ModelAvailability::unavailable(ModelUnavailableReason::modelNotReady));
        LibraryData data = threeGroups(embedder);
        clusterer.cluster(data, c.useAI);
        EXPECT_EQ(fake->callCount(), 0u) << c.what;
        EXPECT_FALSE(data.topicsByAI) << c.what;
        // With no model asked, the first topic gets the keyword name.
        EXPECT_EQ(data.topics.front().name, "Hotel & Lisbon") << c.what;
    }
}

TEST_F(TopicClustererModel, ATimeOutFallsBackAndTheNextCallerGetsThrough) {
    CoreEnvironment::set({.modelTimeScale = 0.02}); // 30 s become 0.6 s: short, yet ample under a loaded sanitizer run
    // The first call overruns and ignores its stop request; its late name is thrown away.
    fake->reply({{"name", "Zu sp\xC3\xA4t"}}, 3s, FakeLanguageModel::OnStop::ignore);
    // Used by the chat call, which the gate serves right after the first call times out.
    fake->reply({{"name", "Chat-Antwort"}});
    // Group b's call never answers; it is ended by the time limit.
    fake->hang();
    // Group c's name, taken after the chat call and group b's time-out.
    fake->reply({{"name", "Steuern"}});

    LibraryData data = threeGroups(embedder);
    std::jthread clustering([&] { clusterer.cluster(data, true); });
    // The first naming call holds the gate before the chat thread starts, so the chat call must
    // queue.
    fake->waitForCalls(1);
    // Another model user queues at the gate meanwhile; it is served next, in arrival order.
    std::optional<nlohmann::json> other;
    std::jthread chat([&] {
        other = AIEngine::gate().run([&] {
            return systemLanguageModel()->respond({"", "Frage", GenerationSchema::string()}, {});
        });
    });
    while (AIEngine::gate().waiting() == 0) std::this_thread::sleep_for(1ms);
    clustering.join();
    chat.join();

    ASSERT_EQ(data.topics.size(), 3u);
    // The late "Zu spät" reply is not used; group a keeps its keyword name.
    EXPECT_EQ(data.topics[0].name, "Hotel & Lisbon");
    EXPECT_EQ(data.topics[1].name, "Camera & Lens") << "a model that never answers leaves the keyword name";
    EXPECT_EQ(data.topics[2].name, "Steuern");
    // Set although only one of three groups got a model name.
    EXPECT_TRUE(data.topicsByAI);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ((*other)["name"], "Chat-Antwort");
    EXPECT_EQ(fake->maxConcurrentCalls(), 1u);
    // Nothing remains queued once both threads have finished.
    EXPECT_EQ(AIEngine::gate().waiting(), 0u);
}

TEST_F(TopicClustererModel, ACallerCancelledWhileNamingStillGroupsEverythingWithKeywordNames) {
    // No time limit would end these calls; only the caller's cancellation does.
    fake->hang();
    fake->hang();
    fake->hang();
    std::stop_source cancel;
    LibraryData data = threeGroups(embedder);
    bool completed = false;
    // cluster's return value is captured, so the test can tell a finished run from one that ended
    // early.
    std::jthread clustering([&] { completed = clusterer.cluster(data, true, cancel.get_token()); });
    fake->waitForCalls(1);
    // Cancelled while the first naming call runs, after the groups already stand.
    cancel.request_stop();
    clustering.join();
    // The run still counts as completed: the groups stand and every topic is named by keyword.
    EXPECT_TRUE(completed);
    EXPECT_EQ(fake->callCount(), 1u) << "once cancelled, the model is asked no more";
    ASSERT_EQ(data.topics.size(), 3u);
    EXPECT_EQ(data.topics[0].name, "Hotel & Lisbon");
    EXPECT_TRUE(data.topicsByAI);
    expectEveryTabInItsTopic(data);
}

TEST_F(TopicClustererModel, ACallerCancelledBeforeTheGroupsStandLeavesTheTopicsAsTheyWere) {
    LibraryData data = threeGroups(embedder);
    // A first run without the model gives the topics that must survive the cancelled run.
    ASSERT_TRUE(clusterer.cluster(data, false));
    const LibraryData before = data;
    std::stop_source cancel;
    // Stopped before the call, so cancellation comes before any grouping.
    cancel.request_stop();
    // false reports that nothing was rebuilt: topics, tabs and flag equal the copy taken before.
    EXPECT_FALSE(clusterer.cluster(data, true, cancel.get_token()));
    EXPECT_EQ(fake->callCount(), 0u);
    EXPECT_EQ(data.topics, before.topics) << "no fresh ids: the topics were not rebuilt";
    EXPECT_EQ(data.tabs, before.tabs);
    EXPECT_EQ(data.topicsByAI, before.topicsByAI);
}

TEST_F(TopicClustererModel, ACallerWaitingAtTheModelGateLeavesItWhenCancelled) {
    // Another model user holds the gate; the clusterer's first naming call queues behind it.
    std::promise<void> releaseHolder;
    // Set inside the gate, so the main thread knows the holder has entered it.
    std::atomic<bool> held{false};
    std::jthread holder([&] {
        AIEngine::gate().run([&] {
            held = true;
            // Holds the gate until the test releases the promise.
            releaseHolder.get_future().wait();
        });
    });
    while (!held) std::this_thread::sleep_for(1ms);

    std::stop_source cancel;
    LibraryData data = threeGroups(embedder);
    bool completed = false;
    std::jthread clustering([&] { completed = clusterer.cluster(data, true, cancel.get_token()); });
    while (AIEngine::gate().waiting() == 0) std::this_thread::sleep_for(1ms);
    cancel.request_stop();
    // Joining before the release shows that the cancelled waiter left the queue without ever
    // entering the gate.
    clustering.join(); // ends while the gate is still held
    releaseHolder.set_value();
    holder.join();
    EXPECT_TRUE(completed);
    // The model was never called, because the call left while waiting.
    EXPECT_EQ(fake->callCount(), 0u);
    ASSERT_EQ(data.topics.size(), 3u);
    EXPECT_EQ(data.topics[0].name, "Hotel & Lisbon");
    expectEveryTabInItsTopic(data);
}

// ---------------------------------------------------------------------------------------------
// A whole run pinned to its result

namespace {

// 64-bit FNV-1a over the bytes given, in turn.
struct Digest {
    // The 64-bit FNV offset basis.
    std::uint64_t value = 0xcbf29ce484222325ULL;
    void add(std::string_view bytes) {
        // Each byte is XORed in, then multiplied by the 64-bit FNV prime, wrapping modulo 2^64.
        for (unsigned char b : bytes) value = (value ^ b) * 0x100000001b3ULL;
        value = (value ^ 0xFF) * 0x100000001b3ULL; // a separator, so that "ab","c" differs from "a","bc"
    }
};

} // namespace

// 3,000 tabs of 256-long vectors in twelve noisy families, named by their words: k-means, the
// resemblance check and the keyword names together. The sizes and the digest of every topic's name,
// colour and tab ids in order were taken from the grouping as it stood before its k-means was made
// faster (twenty rounds before it settles); any change of a group, an order or a name shows here (a last-bit change of a centroid
// moves members between these overlapping families).
TEST(TopicClustererKMeans, AWholeRunOfThreeThousandTabsKeepsItsPinnedResult) {
    // Keyword names only, so the pinned names do not depend on a model.
    CoreEnvironment::set({.languageModelOff = true});
    const Embedder embedder(false);
    const TopicClusterer clusterer(embedder);
    // 3000 rows of length dim in 12 families with noise 8, without odd rows; the noise makes the
    // families overlap.
    const auto vectors = clusteredVectors(3000, dim, 12, 8.0f, 31, false);
    static const char* const words[] = {"Hotel", "Lisbon", "Kuchen", "Rezept", "Python", "Compiler", "Garten",
                                        "Tomaten", "Konzert", "Geige", "Steuer", "Formular", "Bahn", "Fahrplan"};
    std::vector<VectorTab> rows;
    Rng rng{77};
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        // Each title is two words drawn from the fourteen, so names come from the most frequent
        // words in each group.
        const std::string title = std::string(words[rng.next() % 14]) + " " + words[rng.next() % 14];
        // Nine sites, with the row index as the path, so every address is distinct.
        rows.push_back({"https://site" + std::to_string(rng.next() % 9) + ".example/" + std::to_string(i), title, vectors[i]});
    }
    LibraryData data = libraryOf(rows, embedder);
    // Grouping and keyword naming without the model; the run must complete.
    ASSERT_TRUE(clusterer.cluster(data, false));
    expectEveryTabInItsTopic(data);
    Digest digest;
    std::vector<std::size_t> sizes;
    for (const Topic& topic : data.topics) {
        sizes.push_back(topic.tabIds.size());
        digest.add(topic.name);
        digest.add(topic.color);
        digest.add(topic.isUnsorted ? "u" : "s");
        // Member ids go in order, so any change of members or of their order changes the digest.
        for (const Uuid& id : topic.tabIds) digest.add(id.string());
    }
    // Twelve named topics by falling size, then the 640 unsorted tabs last.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{218, 216, 213, 204, 198, 196, 193, 192, 188, 187, 185, 170, 640}));
    EXPECT_EQ(data.topics.front().name, "Kuchen & Geige");
    EXPECT_EQ(digest.value, 0x5c5d28ad9cf39f78ULL);
}
