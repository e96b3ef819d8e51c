#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/Text/SearchMemo.h>
#include <KobalindCore/Text/VectorFill.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

using namespace kobalind;
using namespace std::chrono_literals;

namespace {

Uuid uuid(int n) {
    Uuid u;
    u.bytes[0] = 0x5E;
    u.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

struct TabSpec {
    std::string title{};
    std::string url = "https://example.org/page";
    std::string summary{};
    std::vector<std::string> tags{};
    std::string note{};
    std::vector<std::string> projects{};
    std::string text{};
};

SavedTab makeTab(int n, const TabSpec& s, Date savedAt = Date{}) {
    return SavedTab::make(uuid(n), s.url, s.title, std::nullopt, savedAt, uuid(9999), 1, n, s.text, s.summary,
                          std::nullopt, s.note, std::nullopt, s.projects, s.tags);
}

std::shared_ptr<const Embedder> bagOfWords() {
    unsetenv("KOBALIND_NO_SEMANTIC");
    return std::make_shared<const Embedder>(false);
}

// The ranking written out the long way, tab by tab, without any memo: what hits must equal.
// With `computeMissing` false a tab without a usable cached vector has no semantic part.
std::vector<SearchHit> referenceHits(const std::string& query, const LibraryData& data, const Embedder& embedder,
                                     std::size_t limit, bool computeMissing = true) {
    const auto terms = SearchIndex::terms(query);
    const auto q = embedder.vector(query);
    const bool cacheUsable = data.embedderKind == embedder.kind();
    std::vector<SearchHit> all;
    for (const SavedTab& tab : data.tabs) {
        std::vector<float> v;
        auto it = data.embeddings.find(tab.id.string());
        if (cacheUsable && it != data.embeddings.end() && embedder.isUsable(it->second)) {
            v = it->second;
        } else if (computeMissing) {
            v = embedder.vector(tab.searchableText());
        }
        const float c = Embedder::cosine(q, v);
        const float score = (c >= 0 ? 0.55f * c : 0.0f) + 0.45f * SearchIndex::keywordScore(terms, tab);
        if (score > 0.04f) all.push_back({tab, score});
    }
    std::stable_sort(all.begin(), all.end(), [](const SearchHit& a, const SearchHit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.tab.savedAt > b.tab.savedAt;
    });
    if (all.size() > limit) all.resize(limit);
    return all;
}

// The demo library with a vector cache made by `embedder`.
LibraryData demoLibrary(const Embedder& embedder) {
    LibraryData data = DemoData::library(Date{} + 500000h);
    embedder.ensureEmbeddings(data);
    return data;
}

// Appends `copies` copies of every tab, each with a new id and a note naming its copy.
void addCopies(LibraryData& data, int copies) {
    const std::size_t originals = data.tabs.size();
    for (int copy = 0; copy < copies; ++copy) {
        for (std::size_t i = 0; i < originals; ++i) {
            SavedTab t = data.tabs[i];
            t.id = Uuid::random();
            t.note = "copy " + std::to_string(copy);
            data.tabs.push_back(std::move(t));
        }
    }
}

// Queries over the demo library, each at two limits, must rank as the reference does.
void expectReferenceRanking(const SearchIndex& index, const LibraryData& data, const char* when,
                            std::optional<std::uint64_t> version = {}) {
    SCOPED_TRACE(when);
    for (const std::string q : {"flights to Lisbon", "camera lenses", "desk", "Hotels", "quokka"}) {
        SCOPED_TRACE(q);
        for (int limit : {1, 60})
            EXPECT_EQ(index.hits(q, data, limit, {}, version), referenceHits(q, data, *index.embedder(), limit));
    }
}

} // namespace

TEST(SearchKeywordScore, FieldWeights) {
    const std::string longPage(5994, '.'); // with "quokka" exactly 6000 characters
    std::string pastTheCut;
    for (int i = 0; i < 6000; ++i) pastTheCut += "\xC2\xB7"; // 6000 two-byte characters, no word
    struct Case {
        const char* name;
        const char* query;
        TabSpec tab;
        float expected;
    };
    const Case cases[] = {
        {"title stem", "Lisbon", {.title = "Hotels in Lisbon"}, 1.0f},
        {"summary", "Lisbon", {.title = "Hotels", .summary = "Old town of Lisbon"}, 0.8f},
        {"tag", "Lisbon", {.title = "Hotels", .tags = {"Travel", "Lisbon"}}, 0.8f},
        {"note", "Lisbon", {.title = "Hotels", .note = "Before Lisbon"}, 0.8f},
        {"project name", "Lisbon", {.title = "Hotels", .projects = {"Lisbon trip"}}, 0.8f},
        {"address", "Lisbon", {.title = "Hotels", .url = "https://travel.example/lisbon/stay"}, 0.6f},
        {"page text", "Lisbon", {.title = "Hotels", .text = "We stayed in Lisbon."}, 0.4f},
        {"page text ending at character 6000", "quokka", {.title = "Hotels", .text = longPage + "quokka"}, 0.4f},
        {"page text after character 6000", "quokka", {.title = "Hotels", .text = pastTheCut + "quokka"}, 0.0f},
        {"title beats every other field", "Lisbon",
         {.title = "Lisbon", .url = "https://x.example/lisbon", .summary = "Lisbon", .text = "Lisbon"}, 1.0f},
        {"long stem matches a longer word", "flights", {.title = "Flightseeing tours"}, 1.0f},
        {"core of a term in the title", "Hotels", {.title = "Hotel in Lissabon"}, 0.7f},
        {"core of a term in the meta text", "Hotels", {.title = "Stay", .summary = "A small hotel"}, 0.5f},
        {"project names are no meta text for cores", "Hotels", {.title = "Stay", .projects = {"hotel"}}, 0.0f},
        {"four characters: exact stems only", "Apps", {.title = "Mac apps"}, 1.0f},
        {"four characters, no substring rule", "Apps", {.title = "Mac applications"}, 0.0f},
        {"core too short after the suffix", "Trees", {.title = "A tree house"}, 0.0f},
        {"half of the terms in the title", "Lisbon zebra", {.title = "Lisbon"}, 0.5f},
        {"only stop words and short words", "the a of x", {.title = "the a of x"}, 0.0f},
        {"no match at all", "camera", {.title = "Lisbon"}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(SearchIndex::keywordScore(SearchIndex::terms(c.query), makeTab(1, c.tab)), c.expected);
    }
}

TEST(SearchKeywordScore, TermsAreDistinctStems) {
    EXPECT_EQ(SearchIndex::terms("Flights flight FLIGHTS to the Lisbon"), (std::set<std::string>{"flight", "lisbon"}));
    EXPECT_TRUE(SearchIndex::terms(" \n\t ").empty());
}

TEST(SearchHits, NothingForBlankQueriesEmptyLibrariesOrNoLimit) {
    const SearchIndex index(bagOfWords());
    LibraryData data;
    data.tabs.push_back(makeTab(1, {.title = "Lisbon"}));
    EXPECT_TRUE(index.hits("  \n ", data, 10).empty());
    EXPECT_TRUE(index.hits("Lisbon", LibraryData{}, 10).empty());
    EXPECT_TRUE(index.hits("Lisbon", data, 0).empty());
    // No terms and an all-zero bag-of-words vector: nothing to find.
    EXPECT_TRUE(index.hits("the of a", data, 10).empty());
    EXPECT_EQ(index.hits("  Lisbon\n", data, 10).size(), 1u);
}

TEST(SearchHits, ScoreMixesCosineAndKeywords) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    LibraryData data;
    data.tabs.push_back(makeTab(1, {.title = "Lisbon", .url = ""})); // no domain: one word on each side
    const auto hits = index.hits("Lisbon", data, 5);
    ASSERT_EQ(hits.size(), 1u);
    // Only one word on both sides: cosine 1, every term a title stem: the top score.
    EXPECT_FLOAT_EQ(hits[0].score, 1.0f);
    EXPECT_EQ(hits[0].tab, data.tabs[0]);

    // Keywords alone: the tab text shares no bucket with the query's, so 0.45 × 0.8 remains.
    data.tabs[0] = makeTab(1, {.title = "Hotels", .url = "https://a.example/", .note = "Lisbon"});
    const float c = Embedder::cosine(embedder->vector("Lisbon"), embedder->vector(data.tabs[0].searchableText()));
    EXPECT_FLOAT_EQ(index.hits("Lisbon", data, 5).at(0).score, 0.55f * std::max(c, 0.0f) + 0.45f * 0.8f);
}

TEST(SearchHits, EqualScoresPutNewerFirstThenLibraryOrder) {
    const SearchIndex index(bagOfWords());
    const Date base = Date{} + 1000h;
    LibraryData data;
    const TabSpec same{.title = "Tram 28 in Lisbon"};
    data.tabs.push_back(makeTab(1, same, base));
    data.tabs.push_back(makeTab(2, same, base + 1h));
    data.tabs.push_back(makeTab(3, same, base));
    data.tabs.push_back(makeTab(4, same, base + 1h));
    // More words: a lower cosine, so it comes last although it is the newest.
    data.tabs.push_back(makeTab(5, {.title = "Tram 28 in Lisbon through Alfama, Baixa and Graça"}, base + 10h));
    std::vector<int> order;
    for (const auto& hit : index.hits("tram lisbon", data, 10)) order.push_back(static_cast<int>(hit.tab.tabIndex));
    EXPECT_EQ(order, (std::vector<int>{2, 4, 1, 3, 5}));
}

TEST(SearchHits, LimitCutsTheSortedList) {
    const SearchIndex index(bagOfWords());
    LibraryData data = DemoData::library(Date{} + 500000h);
    const auto all = index.hits("Lisbon", data, 100);
    ASSERT_GT(all.size(), 5u);
    const auto five = index.hits("Lisbon", data, 5);
    EXPECT_EQ(five, std::vector<SearchHit>(all.begin(), all.begin() + 5));
    EXPECT_EQ(index.search("Lisbon", data, 5).size(), 5u);
    EXPECT_EQ(index.search("Lisbon", data, 5).front(), five.front().tab);
}

TEST(SearchHits, DemoFlightsToLisbonFindsTheTripFirst) {
    const SearchIndex index(bagOfWords());
    LibraryData data = DemoData::library(Date{} + 500000h);
    Embedder(false).ensureEmbeddings(data);
    const auto hits = index.hits("flights to Lisbon", data, 60);
    ASSERT_GE(hits.size(), 5u);
    EXPECT_EQ(hits[0].tab.title, "Ryanair · Flights to Lisbon in May");
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(hits[i].tab.title);
        EXPECT_EQ(DemoData::key(hits[i].tab.url), DemoData::Key::trip);
    }
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);
}

// The memoised stems must never change an answer: compare with the long way on the demo library,
// then after edits that keep the tab's id (and, for the page text, even its length).
TEST(SearchHits, MemoisedStemsFollowEveryEdit) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    LibraryData data = DemoData::library(Date{} + 500000h);
    embedder->ensureEmbeddings(data);
    const std::vector<std::string> queries = {"flights to Lisbon", "camera lenses", "Lisbon trip", "desk",
                                              "index funds ETF", "SwiftUI", "Hotels", "monthly plan"};
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const std::string& q : queries) {
            SCOPED_TRACE(q);
            // Small limits exercise the pruning of tabs that cannot reach the first places.
            for (int limit : {1, 3, 60}) EXPECT_EQ(index.hits(q, data, limit), referenceHits(q, data, *embedder, limit));
        }
    };
    check("first");
    check("again");

    // The vector cache stays as it was: these edits must reach the keyword part on their own.
    SavedTab& science = data.tabs[51];
    science.note = "Ideas for the monthly plan";
    check("note added");
    science.tags.push_back("Desk");
    check("tag added");
    science.projectTags = {"SwiftUI"};
    check("project added");
    science.title = "Hotels of the world";
    check("title changed");
    const std::size_t at = science.text.find("Science");
    ASSERT_NE(at, std::string::npos);
    science.text = std::string(science.text).replace(at, 7, "cameras"); // the same length
    check("page text changed in place");
    // A page word that lifts a tab into the first places, and one that drops a tab out of them.
    data.tabs[20].text += " Hotels in Lisbon, monthly desk plan, SwiftUI camera lenses";
    const std::size_t lisbon = data.tabs[3].text.find("Lisbon");
    ASSERT_NE(lisbon, std::string::npos);
    data.tabs[3].text = std::string(data.tabs[3].text).replace(lisbon, 6, "Madrid");
    check("page texts changed");
    science.url = "https://www.example.com/flights";
    check("address changed");
    std::swap(data.tabs[0], data.tabs[51]);
    check("order changed");
    data.tabs.erase(data.tabs.begin() + 10, data.tabs.begin() + 20);
    check("tabs removed");
}

TEST(SearchHits, UnusableCacheIsIgnoredNotTrusted) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    LibraryData fresh = DemoData::library(Date{} + 500000h);
    embedder->ensureEmbeddings(fresh);
    const auto expected = index.hits("camera lenses for travel", fresh, 20);
    ASSERT_FALSE(expected.empty());

    // A cache of another kind is not read at all.
    LibraryData otherKind = fresh;
    otherKind.embedderKind = "sentence-4+bow256";
    for (auto& [key, v] : otherKind.embeddings) v.assign(256, 1.0f);
    EXPECT_EQ(index.hits("camera lenses for travel", otherKind, 20), expected);

    // Entries of the wrong length or with non-finite parts count as missing.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    LibraryData broken = fresh;
    int k = 0;
    for (auto& [key, v] : broken.embeddings) {
        switch (k++ % 4) {
        case 0: v.resize(3); break;
        case 1: v[7] = nan; break;
        case 2: v[0] = std::numeric_limits<float>::infinity(); break;
        default: v.clear(); break;
        }
    }
    const auto hits = index.hits("camera lenses for travel", broken, 20);
    EXPECT_EQ(hits, expected);
    for (const auto& hit : hits) EXPECT_TRUE(std::isfinite(hit.score));

    // No cache at all: the same answer, only slower.
    LibraryData none = fresh;
    none.embeddings.clear();
    none.embedderKind.clear();
    EXPECT_EQ(index.hits("camera lenses for travel", none, 20), expected);
}

// A query reads the cached vectors through a table it keeps for the cache's value: a change of a
// vector, of the cache's kind or of the set of vectors, with the same tabs in the same order, must
// reach the next query, versioned or not, prepared or not.
TEST(SearchHits, ChangedCachedVectorsReachTheNextQuery) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    LibraryData data = demoLibrary(*embedder);
    const std::string query = "camera lenses";
    std::uint64_t version = 1;
    auto expectReference = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(index.hits(query, data, 60), referenceHits(query, data, *embedder, 60));
        EXPECT_EQ(index.hits(query, data, 60, {}, version), referenceHits(query, data, *embedder, 60));
    };
    EXPECT_TRUE(index.prepare(data, {}, version));
    expectReference("prepared");
    const std::vector<SearchHit> before = index.hits(query, data, 60, {}, version);
    ASSERT_GE(before.size(), 2u);

    // The last hit's vector becomes the query's own: it climbs to the first place.
    const SavedTab climber = before.back().tab;
    data.embeddings.insert_or_assign(climber.id.string(), embedder->vector(query));
    ++version;
    expectReference("one vector changed");
    EXPECT_EQ(index.hits(query, data, 1, {}, version).front().tab.id, climber.id);

    // The first hit loses its vector (computed from its text again), after a preparation.
    data.embeddings.erase(before.front().tab.id.string());
    ++version;
    EXPECT_TRUE(index.prepare(data, {}, version));
    expectReference("one vector removed, prepared");

    // The same cache under another kind is not read.
    data.embedderKind = "sentence-4+bow256";
    ++version;
    expectReference("the kind changed");
    EXPECT_NE(index.hits(query, data, 1, {}, version).front().tab.id, climber.id);
    data.embedderKind = embedder->kind();
    ++version;
    expectReference("the kind back");
}

TEST(SearchHits, ConcurrentQueriesAgree) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    LibraryData data = demoLibrary(*embedder);
    // Enough tabs that the scan is split across threads, and every thread starts cold.
    addCopies(data, 40);
    const auto expected = referenceHits("Lisbon hotel", data, *embedder, 60);
    std::vector<std::vector<SearchHit>> results(4);
    {
        std::vector<std::jthread> threads;
        for (auto& r : results) threads.emplace_back([&] { r = index.hits("Lisbon hotel", data, 60); });
    }
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(SearchHits, AStoppedQueryEndsWithoutHits) {
    // Tabs without cached vectors make the scan compute them; the caller gives up during it.
    unsetenv("KOBALIND_NO_SEMANTIC");
    std::stop_source stop;
    std::atomic<int> asked{0};
    class StoppingEmbedding : public SemanticEmbedding {
    public:
        StoppingEmbedding(std::stop_source& stop, std::atomic<int>& asked) : stop_(stop), asked_(asked) {}
        SemanticKind kind() const override { return SemanticKind::sentence; }
        int dimension() const override { return 2; }
        std::optional<std::vector<float>> vector(std::string_view) override {
            if (++asked_ == 2) stop_.request_stop(); // the first call is the query's own vector
            return std::vector<float>{1, 0};
        }

    private:
        std::stop_source& stop_;
        std::atomic<int>& asked_;
    };
    const SearchIndex index(std::make_shared<const Embedder>(true, std::make_unique<StoppingEmbedding>(stop, asked)));
    LibraryData data;
    for (int i = 0; i < 20000; ++i) data.tabs.push_back(makeTab(i, {.title = "Lissabon Hotel " + std::to_string(i)}));

    EXPECT_TRUE(index.hits("Lissabon", data, 10, stop.get_token()).empty());
    EXPECT_LT(asked.load(), 20000) << "the scan ended early";
    EXPECT_EQ(index.hits("Lissabon", data, 10).size(), 10u) << "an unstopped query still finds them";
}

TEST(SearchMemo, EachIndexHasItsOwnMemo) {
    auto embedder = bagOfWords();
    LibraryData data = DemoData::library(Date{} + 500000h);
    embedder->ensureEmbeddings(data);
    auto first = std::make_unique<SearchIndex>(embedder);
    EXPECT_EQ(first->memoBytes(), 0u);
    const auto hits = first->hits("flights to Lisbon", data, 10);
    EXPECT_GT(first->memoBytes(), 0u);
    const SearchIndex second(embedder);
    EXPECT_EQ(second.memoBytes(), 0u) << "nothing is kept for the process";
    first.reset(); // and its memo with it
    EXPECT_EQ(second.hits("flights to Lisbon", data, 10), hits);
    EXPECT_GT(second.memoBytes(), 0u);
}

TEST(SearchMemo, StaysWithinItsBudgetAndChangesNoResult) {
    // Every query adds its terms to the memo's dictionary; the memo must not grow without bound.
    auto embedder = bagOfWords();
    LibraryData data = DemoData::library(Date{} + 500000h);
    embedder->ensureEmbeddings(data);
    constexpr std::size_t budget = 256 * 1024;
    const SearchIndex index(embedder, budget);
    std::size_t largest = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string query = "Lisbon wort" + std::to_string(i) + " begriff" + std::to_string(i * 7919);
        const auto hits = index.hits(query, data, 5);
        if (i % 500 == 0) {
            EXPECT_EQ(hits, referenceHits(query, data, *embedder, 5)) << query;
        }
        largest = std::max(largest, index.memoBytes());
    }
    EXPECT_LE(largest, budget);
    EXPECT_EQ(index.hits("camera lenses", data, 60), referenceHits("camera lenses", data, *embedder, 60));
}

// Stemming ahead of time must not change an answer either, whether the library changed since or
// a query built part of the memo first (its page stems only for the tabs that could rank).
TEST(SearchMemo, PreparedStemsFollowEveryEdit) {
    const SearchIndex index(bagOfWords());
    LibraryData data = demoLibrary(*index.embedder());
    auto check = [&](const char* when) { expectReferenceRanking(index, data, when); };
    // A query first: the memo then holds page stems only for some tabs.
    check("before any preparation");
    EXPECT_TRUE(index.prepare(data));
    check("prepared");

    // New tabs, met by a query before they are prepared; then one of their pages changes.
    const std::size_t demoTabs = data.tabs.size();
    for (std::size_t i = 0; i < demoTabs; ++i) {
        SavedTab t = data.tabs[i];
        t.id = Uuid::random();
        t.note = "copy " + std::to_string(i);
        data.tabs.push_back(std::move(t));
    }
    check("tabs added");
    data.tabs[demoTabs + 5].text += " a quokka in Lisbon";
    check("page of a new tab changed");
    EXPECT_TRUE(index.prepare(data));
    check("prepared again");

    // Edits after preparing: the next query sees them, before and after the next preparation.
    data.tabs[7].title = "Quokka desk";
    data.tabs[12].text = "Hotels hotels camera";
    data.tabs.erase(data.tabs.begin() + 20, data.tabs.begin() + 30);
    check("edited");
    EXPECT_TRUE(index.prepare(data));
    check("edited and prepared");
    EXPECT_TRUE(index.prepare(data)) << "nothing left to do";
    check("prepared twice");
}

TEST(SearchMemo, PreparationAndQueriesRunTogether) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    LibraryData data = demoLibrary(*embedder);
    addCopies(data, 40);
    const std::vector<std::string> queries = {"Lisbon hotel", "camera", "zzzunknown"};
    std::vector<std::vector<SearchHit>> expected;
    for (const std::string& q : queries) expected.push_back(referenceHits(q, data, *embedder, 60));
    std::vector<std::vector<std::vector<SearchHit>>> results(3);
    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] { EXPECT_TRUE(index.prepare(data)); });
        for (auto& r : results) {
            threads.emplace_back([&] {
                for (int round = 0; round < 2; ++round)
                    for (const std::string& q : queries) r.push_back(index.hits(q, data, 60));
            });
        }
    }
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), 2 * queries.size());
        for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], expected[i % queries.size()]) << queries[i % queries.size()];
    }
    for (std::size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(index.hits(queries[i], data, 60), expected[i]);
}

TEST(SearchMemo, AStoppedPreparationKeepsWhatItDid) {
    auto embedder = bagOfWords();
    LibraryData data;
    for (int i = 0; i < 20000; ++i) {
        data.tabs.push_back(makeTab(i, {.title = "Lissabon Hotel " + std::to_string(i),
                                        .text = "Ein Tag am Meer, Zimmer " + std::to_string(i * 7)}));
    }
    const SearchIndex index(embedder);
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(index.prepare(data, stopped.get_token()));
    EXPECT_EQ(index.memoBytes(), 0u) << "a stopped preparation starts nothing";

    // Stopped once the first blocks are in the memo.
    std::stop_source stop;
    std::jthread stopper([&] {
        while (index.memoBytes() == 0) std::this_thread::sleep_for(100us);
        stop.request_stop();
    });
    const bool whole = index.prepare(data, stop.get_token());
    stopper.join();
    const std::size_t kept = index.memoBytes();
    EXPECT_GT(kept, 0u);
    if (!whole) {
        EXPECT_TRUE(index.prepare(data));
        EXPECT_GT(index.memoBytes(), kept) << "the rest is added to what was kept";
    }
    const auto hits = index.hits("Lissabon Zimmer", data, 10);
    EXPECT_EQ(hits, referenceHits("Lissabon Zimmer", data, *embedder, 10));
    EXPECT_EQ(hits.size(), 10u);
}

// Reading a large library's ids into a snapshot gives way to a stop (a change of the library waits
// for its readers), for a value the memo has a snapshot of as well as for a new one.
TEST(SearchMemo, ALookupGivesWayToAStop) {
    search::SearchMemo memo;
    TabList tabs;
    for (int i = 0; i < 10000; ++i) tabs.push_back(makeTab(i, {.title = "Tab " + std::to_string(i)}));
    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_EQ(memo.lookup(tabs, stopped.get_token()), nullptr);

    const auto snapshot = memo.lookup(tabs);
    ASSERT_NE(snapshot, nullptr);
    ASSERT_EQ(snapshot->ids->size(), tabs.size());
    memo.store(snapshot, {});
    EXPECT_EQ(memo.lookup(tabs), snapshot);
    EXPECT_EQ(memo.lookup(tabs, stopped.get_token()), nullptr);

    tabs.eraseId(tabs[5].id);
    EXPECT_EQ(memo.lookup(tabs, stopped.get_token()), nullptr);
    const auto after = memo.lookup(tabs);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->ids->size(), tabs.size());
    EXPECT_EQ((*after->ids)[5], tabs[5].id);
}

// A query over tabs the memo does not know reads the page texts of the tabs that can rank; it
// may skip stemming a page whose text cannot hold the term, but never one that can, whatever the
// case of the letters or the characters that become letters of the term only by lower-casing.
TEST(SearchHits, PageTermsFoundWithoutPreparation) {
    auto embedder = bagOfWords();
    const std::string filler(6000, 'x');
    const std::vector<std::pair<std::string, bool>> pages = {
        {"Kelvin: \xE2\x84\xAA" "AMERA im Test", true}, // the Kelvin sign lower-cases to k
        {"Eine KAMERA, gross", true},
        {"Die Kameras im Vergleich", true},             // stem of the first six characters
        {"eine kamer a", false},
        {"xkamera", false},
        {filler + " kamera", false},                     // past the first 6000 characters
        {"\xC4\xB0stanbul kamera", true},
        {"nichts davon", false},
        {"Preise und Reisen", false}, // neither stem is "reise"
        {"Die Reise.", false},
        {"2024kamera", false},        // one word with the digits
    };
    LibraryData data;
    for (std::size_t i = 0; i < pages.size(); ++i)
        data.tabs.push_back(makeTab(static_cast<int>(i), {.title = "Seite " + std::to_string(i), .text = pages[i].first}));
    for (const std::string query : {"kamera", "Kamera Seite", "kamera größe", "reise", "preise kamera", "kamer"}) {
        SCOPED_TRACE(query);
        const SearchIndex index(embedder); // nothing known yet
        const auto hits = index.hits(query, data, 60);
        EXPECT_EQ(hits, referenceHits(query, data, *embedder, 60));
    }
    const auto hits = SearchIndex(embedder).hits("kamera", data, 60);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE(pages[i].first.substr(0, 40));
        const bool found = std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) {
            return h.tab.id == data.tabs[i].id && h.score >= 0.45f * 0.4f;
        });
        EXPECT_EQ(found, pages[i].second);
    }
}

// A query over tabs the memo does not know tells from the bytes of their short fields whether a
// term can score there, and stems the fields only where it can. Whatever it skips must give the
// same ranking as stemming every tab.
TEST(SearchHits, FieldTermsFoundWithoutPreparation) {
    auto embedder = bagOfWords();
    const std::vector<TabSpec> tabs = {
        {.title = "Hotels in Lisbon"},
        {.title = "HOTELZIMMER billig"},                      // the core of "hotels" inside a word
        {.title = "Reise", .summary = "Die Hotelsuche"},
        {.title = "Reise", .tags = {"Unterkunft", "hotel"}},
        {.title = "Reise", .note = "kein hotelxyz"},
        {.title = "Reise", .projects = {"Hotels 2025"}},        // project names have stems, no core
        {.title = "Reise", .url = "https://hotels.example/x"},
        {.title = "Reise", .url = "https://example.org/myhotels"},
        {.title = "Reise \xE2\x84\xAA" "amera"},                // the Kelvin sign lower-cases to k
        {.title = "\xC4\xB0stanbul Kamera"},
        {.title = "Kamerad", .summary = "kamer"},
        {.title = "nichts", .summary = "gar nichts", .note = "leer"},
        {.title = "Caf\xC3\xA9 Kamera 2024kamera"},
    };
    LibraryData data;
    for (std::size_t i = 0; i < tabs.size(); ++i) data.tabs.push_back(makeTab(static_cast<int>(i), tabs[i]));
    for (const std::string query : {"hotels", "Hotel", "kamera", "KAMER", "istanbul", "reise kamera", "café",
                                    "hotelsuche", "myhotels", "nichts leer", "2025"}) {
        SCOPED_TRACE(query);
        const SearchIndex index(embedder); // nothing known yet
        EXPECT_EQ(index.hits(query, data, 60), referenceHits(query, data, *embedder, 60));
        EXPECT_EQ(index.hits(query, data, 2), referenceHits(query, data, *embedder, 2)) << "again, with the memo";
    }
}

// With a version, what was built or checked at it is taken without reading the texts again; a
// new version after edits must still see every edit, also of tabs that share an id.
TEST(SearchMemo, VersionedQueriesFollowEveryEdit) {
    const SearchIndex index(bagOfWords());
    LibraryData data = demoLibrary(*index.embedder());
    std::uint64_t version = 7;
    auto check = [&](const char* when) { expectReferenceRanking(index, data, when, version); };
    check("queried before any preparation");
    EXPECT_TRUE(index.prepare(data, {}, version));
    check("prepared");

    ++version;
    data.tabs[7].title = "Quokka desk";
    data.tabs[12].text = "Hotels hotels camera";
    data.tabs[3].tags.push_back("quokka");
    check("edited, not prepared");
    EXPECT_TRUE(index.prepare(data, {}, version));
    check("edited and prepared");

    // A second tab with the id of another and other texts.
    ++version;
    SavedTab twin = data.tabs[2];
    twin.title = "Quokka";
    twin.text = "Flights to Lisbon, camera and desk";
    data.tabs.insert(data.tabs.begin() + 4, twin);
    check("twin added");
    EXPECT_TRUE(index.prepare(data, {}, version));
    check("twin prepared");
    data.tabs.erase(data.tabs.begin() + 2);
    ++version;
    check("first twin removed");
}

// The sketch of a tab's field stems rules a term out only at the version the tab was checked at: a
// tab edited since may hold the term now, and is found even once the bar is as high as it goes,
// after the first batch of tabs. 1,100 tabs score 1 before the edit; the edited one ties with them
// and is the newest.
TEST(SearchMemo, AnEditedTabIsFoundPastTheFirstBatchBeforeAPreparation) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    LibraryData data;
    data.embedderKind = embedder->kind();
    const std::vector<float> queryVector = embedder->vector("quip");
    for (int n = 0; n < 1200; ++n) {
        const bool match = n < 1100;
        data.tabs.push_back(makeTab(n, {.title = (match ? "quip " : "filler ") + std::to_string(n)},
                                    Date{} + std::chrono::seconds(n)));
        data.embeddings.insert_or_assign(uuid(n).string(), match ? queryVector : embedder->vector("filler"));
    }
    EXPECT_TRUE(index.prepare(data, {}, 1));
    EXPECT_EQ(index.hits("quip", data, 5, {}, 1), referenceHits("quip", data, *embedder, 5));

    const int edited = 1150;
    data.tabs[edited].title = "quip at last";
    data.tabs[edited].savedAt = Date{} + 100000h;
    data.embeddings.insert_or_assign(uuid(edited).string(), queryVector);
    const std::vector<SearchHit> hits = index.hits("quip", data, 5, {}, 2);
    EXPECT_EQ(hits, referenceHits("quip", data, *embedder, 5));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().tab.id, uuid(edited));
}

// Before a preparation, a versioned query stems the fields of tabs it does not know only while
// they can still rank, best first, in growing batches. At every limit, small or needing several
// batches, it ranks as the reference does.
TEST(SearchMemo, VersionedQueriesStemUnknownFieldsOnlyWhileTheyCanRank) {
    const SearchIndex index(bagOfWords());
    LibraryData data = demoLibrary(*index.embedder());
    addCopies(data, 60);
    for (const std::string q : {"Hotels", "flights to Lisbon", "copy 7 desk"}) {
        SCOPED_TRACE(q);
        const std::vector<SearchHit> reference = referenceHits(q, data, *index.embedder(), 2500);
        for (std::size_t limit : {1, 60, 2500}) {
            const std::vector<SearchHit> expected(reference.begin(), reference.begin() + std::min(limit, reference.size()));
            EXPECT_EQ(index.hits(q, data, static_cast<int>(limit), {}, 1), expected) << "limit " << limit;
        }
    }
}

// The quick pass over the page texts comes first in a preparation; queries after it, before the
// page stems are built, rule pages out by it. It must never rule out a page that holds a term.
TEST(SearchMemo, PageSketchesRuleOutOnlyPagesWithoutTheTerms) {
    auto embedder = bagOfWords();
    const std::string filler(6000, 'x');
    const std::vector<std::string> pages = {
        "Kelvin: \xE2\x84\xAA" "AMERA im Test", "Eine KAMERA, gross", "Die Kameras im Vergleich", "eine kamer a",
        "xkamera", filler + " kamera", "\xC4\xB0stanbul kamera", "Preise und Reisen", "Die Reise.", "2024kamera",
        "Kamer-a", "KAMER", "caf\xC3\xA9 kamera\xC3\xA9",
        // Words across the 64-byte steps the quick pass reads in, and at the very end of a text.
        std::string(60, 'y') + " kamera", std::string(63, ' ') + "kamera", std::string(64, ' ') + "KAMERA",
        std::string(58, '.') + "kamer" + std::string(10, '.'), std::string(59, '.') + "kamera",
        std::string(62, 'z') + "kamera", std::string(63, ' ') + "\xE2\x84\xAA" "AMERA", std::string(127, '-') + "Reise",
        // Words longer than the six bytes a sketch keeps of a run.
        "Die Initiativen heute", "Volksinitiative", std::string(61, ' ') + "INITIATIVE", "initiat und Tiv", "Initiator",
    };
    // Many tabs before those under test, so that the preparation is stopped while their page stems
    // are still missing (it builds in library order).
    LibraryData data;
    for (int i = 0; i < 20000; ++i)
        data.tabs.push_back(makeTab(1000 + i, {.title = "Lissabon " + std::to_string(i), .text = "Ein Tag am Meer"}));
    for (std::size_t i = 0; i < pages.size(); ++i)
        data.tabs.push_back(makeTab(static_cast<int>(i), {.title = "Seite " + std::to_string(i), .text = pages[i]}));
    const SearchIndex index(embedder);
    std::stop_source stop;
    std::atomic<bool> watching{false};
    std::jthread stopper([&] {
        watching = true;
        while (index.memoBytes() == 0) std::this_thread::sleep_for(50us);
        stop.request_stop();
    });
    while (!watching) std::this_thread::yield();
    index.prepare(data, stop.get_token(), 1);
    stopper.join();
    for (const std::string query : {"kamera", "kamer", "reise", "preise kamera", "istanbul", "2024kamera", "Meer", "initiative",
                                    "initiativen", "volksinitiative", "initiat", "initiator kamera", "zzzzunbekannt"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(index.hits(query, data, 60, {}, 1), referenceHits(query, data, *embedder, 60));
    }
}

// After an edit, the quick pass keeps the sketches of the tabs that did not change (wherever they
// moved) and makes new ones for the changed pages, so that queries between it and the page stems
// still find every page that holds a term: pages edited to hold one, and tabs that changed places.
TEST(SearchMemo, PageSketchesFollowEditedAndMovedPages) {
    auto embedder = bagOfWords();
    LibraryData data;
    for (int i = 0; i < 20000; ++i)
        data.tabs.push_back(makeTab(1000 + i, {.title = "Lissabon " + std::to_string(i), .text = "Ein Tag am Meer"}));
    const std::vector<std::string> before = {"Preise und Reisen", "Ein Tag am Meer", "nichts davon", "Seite ohne Wort"};
    const std::vector<std::string> after = {"Eine Kamera im Test", "Ein Tag am Meer", "die Reise nach Lissabon",
                                            "Volksinitiative heute"};
    for (std::size_t i = 0; i < before.size(); ++i)
        data.tabs.push_back(makeTab(static_cast<int>(i), {.title = "Seite " + std::to_string(i), .text = before[i]}));
    const SearchIndex index(embedder);
    ASSERT_TRUE(index.prepare(data, {}, 1));

    // Pages edited in place, a tab that moved to the front, and a new tab before them all.
    for (std::size_t i = 0; i < after.size(); ++i) data.tabs.edit(20000 + i).text = after[i];
    SavedTab moved = data.tabs[20001];
    data.tabs.erase(data.tabs.begin() + 20001);
    data.tabs.insert(data.tabs.begin(), moved);
    data.tabs.insert(data.tabs.begin(), makeTab(500, {.title = "Neu", .text = "Kamera und Reise"}));

    // Stopped once the quick pass has published its sketches (the snapshot grows by the new tab),
    // long before the page stems of the tabs under test are built.
    const std::size_t bytesBefore = index.memoBytes();
    std::stop_source stop;
    std::atomic<bool> watching{false};
    std::jthread stopper([&] {
        watching = true;
        while (index.memoBytes() == bytesBefore) std::this_thread::sleep_for(50us);
        stop.request_stop();
    });
    while (!watching) std::this_thread::yield();
    index.prepare(data, stop.get_token(), 2);
    stopper.join();
    for (const std::string query : {"kamera", "reise", "meer", "initiative", "preise", "zzzzunbekannt"}) {
        SCOPED_TRACE(query);
        EXPECT_EQ(index.hits(query, data, 60, {}, 2), referenceHits(query, data, *embedder, 60));
    }
}

// While a fill computes the vectors a library's file did not hold, a query says so: it scores with
// the vectors that are ready and computes none, and once every step is in the cache it answers as
// a search over a library that held them all.
TEST(SearchHits, WhileVectorsAreOnTheirWayAQueryUsesThoseReadyAndComputesNone) {
    auto embedder = bagOfWords();
    const SearchIndex index(embedder);
    const LibraryData full = demoLibrary(*embedder);
    LibraryData data = full;
    data.embeddings.clear();
    data.embedderKind.clear();
    addCopies(data, 3); // tabs whose vectors no step has given yet also match the keywords
    LibraryData fullWithCopies = data;
    embedder->ensureEmbeddings(fullWithCopies);
    const auto leftOut = SearchIndex::MissingVectors::leftOut;

    VectorFill fill(embedder, (data.tabs.size() + 2) / 3);
    ASSERT_EQ(fill.begin(data), data.tabs.size());
    std::uint64_t version = 1;
    int steps = 0;
    while (fill.left() > 0) {
        const std::optional<AddedVectors> step = fill.next();
        ASSERT_TRUE(step);
        data.embeddings = step->after;
        data.embedderKind = step->kind;
        ++version;
        ++steps;
        SCOPED_TRACE(steps);
        for (const std::string q : {"flights to Lisbon", "camera lenses", "desk"}) {
            SCOPED_TRACE(q);
            const auto hits = index.hits(q, data, 60, {}, version, leftOut);
            EXPECT_EQ(hits, referenceHits(q, data, *embedder, 60, false));
            if (fill.left() > 0) {
                // Not the whole answer yet: the tabs without a vector lack their semantic part.
                EXPECT_NE(hits, referenceHits(q, fullWithCopies, *embedder, 60));
            }
        }
    }
    EXPECT_EQ(steps, 3);
    for (const std::string q : {"flights to Lisbon", "camera lenses", "desk", "Hotels"}) {
        SCOPED_TRACE(q);
        const auto expected = index.hits(q, fullWithCopies, 60);
        EXPECT_EQ(expected, referenceHits(q, fullWithCopies, *embedder, 60));
        EXPECT_EQ(index.hits(q, data, 60, {}, version, leftOut), expected);
        EXPECT_EQ(index.hits(q, data, 60, {}, version), expected);
    }
}
