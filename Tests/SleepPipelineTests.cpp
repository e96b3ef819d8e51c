/*
 * Tests for each step of SleepPipeline: adding a browser snapshot, writing summaries, grouping
 * into topics, and fetching page texts. Each test builds a LibraryData, runs one step on it, and
 * checks the returned copy. The fixture switches the language model off, fixes the time zone and
 * clock, and shares one Embedder between the pipeline and the checks.
 */
#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/UseCases/SleepPipeline.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <set>

using namespace kobalind;

namespace {

// The title is built from url before url is moved out, because a braced initializer evaluates left
// to right. Tab indexes count from 1 in the order given.
BrowserWindow window(std::int64_t index, std::vector<std::string> urls) {
    BrowserWindow w{index, {}};
    std::int64_t i = 0;
    for (auto& url : urls) w.tabs.push_back({"Titel " + url, std::move(url), ++i});
    return w;
}

class SleepPipelineTest : public ::testing::Test {
protected:
    // Every test runs with the language model off. TearDown resets the environment so the setting
    // does not leak into other test suites.
    void SetUp() override { CoreEnvironment::set({.languageModelOff = true}); }
    void TearDown() override { CoreEnvironment::reset(); }

    // Each address becomes a tab with its own random window id, and `groups` empty windows are
    // added. These windows hold no tabs; they only count toward the numbering of new groups.
    LibraryData libraryWith(std::vector<std::string> urls, std::size_t groups) {
        LibraryData data;
        for (auto& url : urls) data.tabs.push_back(SavedTab::make(Uuid::random(), std::move(url), "alt", std::nullopt, now, Uuid::random()));
        for (std::size_t g = 0; g < groups; ++g) data.windows.push_back({Uuid::random(), now, "alt", {}});
        return data;
    }

    // A fixed zone keeps Fmt::dayMonthTime(now) and the time in the next comment the same on every
    // machine.
    test::ZoneGuard zone{"Europe/Zurich"};
    Date now = dateFromSeconds(1'778'174'000); // 2026-05-07 19:13 in Zurich
    std::shared_ptr<const Embedder> embedder = std::make_shared<Embedder>(false);
    SleepPipeline pipeline{embedder};
};

} // namespace

TEST_F(SleepPipelineTest, AddSnapshotSkipsKnownAndRepeatedAddressesAndKeepsWindowNumbers) {
    LibraryData data = libraryWith({"https://a.ch/", "https://known.ch/"}, 2);
    std::vector<BrowserWindow> snapshot = {
        window(1, {"https://b.ch/", "https://a.ch/", "https://A.ch/", "https://b.ch"}),
        window(2, {"https://known.ch/", "https://b.ch/"}), // nothing new: no group, number 4 used up
        window(4, {"https://c.ch/#x"}),
    };
    auto [result, ids] = pipeline.addSnapshot(snapshot, data, SleepOptions{}, false, now);
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_EQ(result.tabs.size(), 6u);
    std::vector<std::string> urls;
    // New tabs are appended after the two existing ones, in snapshot order, and ids lists them in
    // that same order.
    for (std::size_t i = 2; i < 6; ++i) {
        EXPECT_EQ(result.tabs[i].id, ids[i - 2]);
        urls.push_back(result.tabs[i].url);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{"https://b.ch/", "https://A.ch/", "https://b.ch", "https://c.ch/#x"}));
    ASSERT_EQ(result.windows.size(), 4u);
    // The library already has 2 groups, so snapshot windows take numbers 3, 4 and 5 by position.
    // Window 2 adds nothing but still uses 4, so browser window 4 becomes group 5.
    EXPECT_EQ(result.windows[2].title, "Fenster 3 \xC2\xB7 " + Fmt::dayMonthTime(now));
    EXPECT_EQ(result.windows[3].title, "Fenster 5 \xC2\xB7 " + Fmt::dayMonthTime(now));
    EXPECT_EQ(result.windows[2].tabIds, (std::vector<Uuid>{ids[0], ids[1], ids[2]}));
    const SavedTab& last = result.tabs[5];
    EXPECT_EQ(last.windowId, result.windows[3].id);
    // windowIndex keeps the browser's window number 4, not the group number 5.
    EXPECT_EQ(last.windowIndex, 4);
    EXPECT_EQ(last.tabIndex, 1);
    EXPECT_EQ(last.domain, "c.ch");
    EXPECT_EQ(last.savedAt, now);
    EXPECT_TRUE(last.text.empty());
    EXPECT_FALSE(last.isDemo);
}

TEST_F(SleepPipelineTest, AddSnapshotIntoOneCollection) {
    SleepOptions options;
    options.groupByWindow = false;
    // An empty snapshot creates no collection at all.
    auto [empty, none] = pipeline.addSnapshot({}, LibraryData{}, options, false, now);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(empty.windows.empty());

    auto [result, ids] = pipeline.addSnapshot({window(1, {"https://a/"}), window(2, {"https://b/"}), window(3, {"https://c/"})},
                                              LibraryData{}, options, false, now);
    ASSERT_EQ(result.windows.size(), 1u);
    EXPECT_EQ(result.windows[0].title, "Sammlung \xC2\xB7 " + Fmt::dayMonthTime(now));
    EXPECT_EQ(result.windows[0].tabIds, ids);
    // Even in one collection, each tab keeps the number of its browser window.
    EXPECT_EQ(result.tabs[2].windowIndex, 3);
}

TEST_F(SleepPipelineTest, DemoSnapshotCarriesDemoTexts) {
    auto snapshot = DemoData::browserSnapshot();
    // This address has no demo text, so its text must be empty, and it joins the first window
    // instead of opening a fourth group.
    snapshot[0].tabs.push_back({"Fremd", "https://not-in-the-demo.example/", 99});
    auto [result, ids] = pipeline.addSnapshot(snapshot, LibraryData{}, SleepOptions{}, true, now);
    for (const SavedTab& tab : result.tabs) {
        EXPECT_TRUE(tab.isDemo);
        EXPECT_EQ(tab.text, DemoData::text(tab.url).value_or("")) << tab.url;
    }
    EXPECT_EQ(result.windows.size(), 3u);
}

TEST_F(SleepPipelineTest, SummarizeWritesOnlyMissingSummariesKeepsTagsAndDropsStaleVectors) {
    LibraryData data = libraryWith({"https://a/", "https://b/", "https://c/"}, 0);
    data.tabs[0].title = "";
    data.tabs[1].text = "Lissabon ist eine wunderbare Stadt am Meer. Mehr dazu.";
    data.tabs[1].tags = {"behalten"};
    data.tabs[2].summary = "schon da";
    for (const SavedTab& t : data.tabs) data.embeddings[t.id.string()] = std::vector<float>(256, 0.5f);
    // The last id is not in the library and is ignored.
    std::vector<Uuid> ids{data.tabs[0].id, data.tabs[1].id, data.tabs[2].id, Uuid::random()};

    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    LibraryData result = pipeline.summarize(data, ids, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); });
    // Progress is reported as (done, total). The total is 2 because only the first two tabs lack a
    // summary.
    EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {2, 2}}));
    // With no title and no text, the tab gets this fixed sentence and no tags.
    EXPECT_EQ(result.tabs[0].summary, "Ohne Inhalt gespeichert.");
    EXPECT_TRUE(result.tabs[0].tags.empty());
    // The summary is the text's first sentence, and tags already set are kept.
    EXPECT_EQ(result.tabs[1].summary, "Lissabon ist eine wunderbare Stadt am Meer.");
    EXPECT_EQ(result.tabs[1].tags, std::vector<std::string>{"behalten"});
    EXPECT_EQ(result.tabs[2].summary, "schon da");
    // Vectors of tabs whose summary changed are dropped, because they were made for the old text.
    EXPECT_FALSE(result.embeddings.count(data.tabs[0].id.string()));
    EXPECT_FALSE(result.embeddings.count(data.tabs[1].id.string()));
    EXPECT_TRUE(result.embeddings.count(data.tabs[2].id.string())); // untouched tab keeps its vector

    calls.clear();
    std::stop_source cancelled;
    // A stop requested before the call means no progress is reported and every tab is returned as
    // it was.
    cancelled.request_stop();
    LibraryData unchanged = pipeline.summarize(data, ids, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); },
                                               cancelled.get_token());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(unchanged.tabs, data.tabs);
}

TEST_F(SleepPipelineTest, GroupWithoutTopicsOnlyRefreshesVectors) {
    LibraryData data = DemoData::library(now);
    std::vector<Topic> topics = data.topics;
    // Without regrouping, topics and tabs stay as they were. Only the vectors are rebuilt, one per
    // tab, and stamped with the embedder's kind.
    LibraryData result = pipeline.group(data, false);
    EXPECT_EQ(result.topics, topics);
    EXPECT_EQ(result.tabs, data.tabs);
    EXPECT_EQ(result.embeddings.size(), data.tabs.size());
    EXPECT_EQ(result.embedderKind, embedder->kind());

    LibraryData grouped = pipeline.group(data, true);
    EXPECT_FALSE(grouped.topics.empty());
    for (const SavedTab& tab : grouped.tabs) EXPECT_TRUE(tab.topicId.has_value());
}

// A stopped regrouping stores no topics of its own: the library keeps the topics it had and every
// tab its topic, while the vectors are still brought up to date.
TEST_F(SleepPipelineTest, StoppedGroupingKeepsThePreviousTopics) {
    LibraryData data = pipeline.group(DemoData::library(now), true);
    ASSERT_FALSE(data.topics.empty());
    // The flag is set here to show that a stopped grouping leaves it as it was.
    data.topicsByAI = true;
    SavedTab fresh = SavedTab::make(Uuid::random(), "https://neu.example/", "Neu", std::nullopt, now, Uuid::random());
    fresh.text = "Eine neue Seite \u00fcber Bergwandern im Herbst.";
    // The new tab has no vector yet, so the later size check shows that vectors are still made
    // after the stop.
    data.tabs.push_back(fresh);
    std::stop_source stop;
    stop.request_stop();
    LibraryData result = pipeline.group(data, true, stop.get_token());
    EXPECT_EQ(result.topics, data.topics);
    EXPECT_TRUE(result.topicsByAI);
    EXPECT_EQ(result.tabs, data.tabs) << "every tab keeps its topic";
    EXPECT_EQ(result.embeddings.size(), data.tabs.size());
    EXPECT_EQ(result.embedderKind, embedder->kind());
}

TEST_F(SleepPipelineTest, FetchWithNothingToDownloadCallsNothing) {
    LibraryData data = libraryWith({"https://a/"}, 0);
    data.tabs[0].text = "schon da";
    bool called = false;
    // The only tab already has text and the other id is unknown, so nothing is downloaded and
    // progress is never reported.
    LibraryData result = pipeline.fetchTexts(data, {data.tabs[0].id, Uuid::random()}, [&](std::int64_t, std::int64_t) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(result.tabs, data.tabs);
}
