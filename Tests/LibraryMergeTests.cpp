/*
 * Checks LibraryMerge::merge(base, mine, theirs), a three-way merge of two edited copies of one
 * library against their common base. Each Case edits its own copy of base() for each side and then
 * inspects the merged result. The cases cover fields of one tab changed on both sides, conflicts
 * where ours wins, deletions on either side winning over edits, the order of new tabs, vectors
 * merged by tab id, an embedder change replacing the whole cache, and windows, topics and
 * settings. A last test shows that with one side equal to the base the merge is exactly the other
 * side, on a synthetic library of 200 tabs.
 */
#include <KobalindCore/Store/LibraryMerge.h>
#include "NumberedTabs.h"
#include "SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using namespace kobalind;

using kobalind::testing::numberedId;
using kobalind::testing::numberedTab;

namespace {

using std::chrono::seconds;

// Tabs 1-3 in window 100 and topic 200, each with a cached vector.
LibraryData base() {
    LibraryData data;
    SavedWindow window;
    window.id = numberedId(100);
    Topic topic;
    topic.id = numberedId(200);
    topic.name = "Reisen";
    for (int n = 1; n <= 3; ++n) {
        data.tabs.push_back(numberedTab(n));
        window.tabIds.push_back(numberedId(n));
        topic.tabIds.push_back(numberedId(n));
        // Each vector is four copies of its tab's number, so the vectors of different tabs differ.
        data.embeddings[numberedId(n).string()] = std::vector<float>(4, static_cast<float>(n));
    }
    data.windows.push_back(window);
    data.topics.push_back(topic);
    // The base uses embedder kind "k1", so a case can switch to another kind.
    data.embedderKind = "k1";
    return data;
}

SavedTab& at(LibraryData& data, int n) {
    // Looks a tab up by id and throws when it is missing, so a case that edits a deleted tab fails
    // loudly.
    for (SavedTab& t : data.tabs)
        if (t.id == numberedId(n)) return t;
    throw std::out_of_range("no tab " + std::to_string(n));
}

std::vector<int> tabNumbers(const LibraryData& data) {
    std::vector<int> out;
    // Reads the number from the id string's characters from offset 24 on, its last twelve. This
    // relies on numberedId putting the number there in digits that stoi parses.
    for (const SavedTab& t : data.tabs) out.push_back(std::stoi(t.id.string().substr(24)));
    return out;
}

struct Case {
    const char* name;
    std::function<void(LibraryData&)> mine;
    std::function<void(LibraryData&)> theirs;
    std::function<void(const LibraryData&)> check;
};

} // namespace

TEST(LibraryMerge, CarriesEachSidesChangesByTabId) {
    const Case cases[] = {
        {"fields of one tab on both sides",
         [](LibraryData& d) { at(d, 1).summary = "Zusammenfassung"; at(d, 1).tags = {"reise"}; },
         [](LibraryData& d) {
             // Theirs sets other fields of tab 1 than ours does, so the merge must keep the edits
             // of both sides in the one tab.
             at(d, 1).note = "Notiz";
             at(d, 1).reminderAt = Date(seconds(1760000000));
             at(d, 1).projectTags = {"Kobalind"};
             at(d, 1).readAt = Date(seconds(1750300000));
         },
         [](const LibraryData& m) {
             const SavedTab& t = *m.tab(numberedId(1));
             EXPECT_EQ(t.summary, "Zusammenfassung");
             EXPECT_EQ(t.tags, std::vector<std::string>{"reise"});
             EXPECT_EQ(t.note, "Notiz");
             EXPECT_TRUE(t.reminderAt && t.readAt);
             EXPECT_EQ(t.projectTags, std::vector<std::string>{"Kobalind"});
         }},
        {"the same field on both sides: ours",
         [](LibraryData& d) { at(d, 2).note = "hier"; }, [](LibraryData& d) { at(d, 2).note = "dort"; },
         [](const LibraryData& m) { EXPECT_EQ(m.tab(numberedId(2))->note, "hier"); }},
        {"deleted there, changed here: stays deleted",
         [](LibraryData& d) { at(d, 3).summary = "spät"; },
         [](LibraryData& d) { d.tabs.pop_back(); },
         [](const LibraryData& m) {
             EXPECT_EQ(tabNumbers(m), (std::vector<int>{1, 2}));
             EXPECT_EQ(m.windows[0].tabIds, (std::vector<Uuid>{numberedId(1), numberedId(2)}));
             EXPECT_EQ(m.topics[0].tabIds, (std::vector<Uuid>{numberedId(1), numberedId(2)}));
             EXPECT_FALSE(m.embeddings.count(numberedId(3).string()));
         }},
        {"deleted here, noted there: deleted",
         [](LibraryData& d) { d.tabs.erase(d.tabs.begin()); },
         [](LibraryData& d) { at(d, 1).note = "dort"; },
         [](const LibraryData& m) { EXPECT_EQ(tabNumbers(m), (std::vector<int>{2, 3})); }},
        {"new on both sides, in our order and then theirs",
         [](LibraryData& d) { d.tabs.insert(d.tabs.begin(), numberedTab(7)); },
         [](LibraryData& d) { d.tabs.push_back(numberedTab(8)); },
         [](const LibraryData& m) { EXPECT_EQ(tabNumbers(m), (std::vector<int>{7, 1, 2, 3, 8})); }},
        {"vectors by tab id",
         [](LibraryData& d) { d.embeddings[numberedId(1).string()] = {9, 9}; d.embeddings.erase(numberedId(2).string()); },
         [](LibraryData& d) { d.embeddings[numberedId(3).string()] = {8, 8}; },
         [](const LibraryData& m) {
             EXPECT_EQ(m.embeddings.at(numberedId(1).string()), (std::vector<float>{9, 9}));
             EXPECT_FALSE(m.embeddings.count(numberedId(2).string()));
             EXPECT_EQ(m.embeddings.at(numberedId(3).string()), (std::vector<float>{8, 8}));
         }},
        {"a new embedder kind brings its whole cache",
         [](LibraryData& d) { d.embedderKind = "k2"; d.embeddings = {{numberedId(1).string(), {1}}}; },
         [](LibraryData& d) { d.embeddings[numberedId(3).string()] = {8, 8}; },
         [](const LibraryData& m) {
             EXPECT_EQ(m.embedderKind, "k2");
             EXPECT_EQ(m.embeddings.size(), 1u);
         }},
        {"windows and topics as a whole, settings as single values",
         [](LibraryData& d) { d.topics[0].name = "Urlaub"; d.topicsByAI = true; },
         [](LibraryData& d) { d.windows[0].title = "Fenster"; d.context.freeText = "Projekt"; },
         [](const LibraryData& m) {
             EXPECT_EQ(m.topics[0].name, "Urlaub");
             EXPECT_EQ(m.windows[0].title, "Fenster");
             EXPECT_TRUE(m.topicsByAI);
             EXPECT_EQ(m.context.freeText, "Projekt");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // base() is called three times, so each side and the merge's base start from equal but
        // separate values.
        LibraryData mine = base(), theirs = base();
        c.mine(mine);
        c.theirs(theirs);
        c.check(LibraryMerge::merge(base(), mine, theirs));
    }
}

// With one side unchanged the merge is the other side exactly, on a library of realistic size too.
TEST(LibraryMerge, OneSideUnchangedGivesTheOther) {
    const LibraryData original = SyntheticLibrary::make(200, 4);
    LibraryData changed = original;
    // Tab 9 is removed everywhere it is referenced: its tab, window and topic entries and its
    // vector, as a real deletion leaves the data.
    changed.tabs[5].note = "neu";
    changed.tabs.erase(changed.tabs.begin() + 9);
    changed.tabs.push_back(numberedTab(1));
    for (SavedWindow& window : changed.windows) std::erase(window.tabIds, original.tabs[9].id);
    for (Topic& topic : changed.topics) std::erase(topic.tabIds, original.tabs[9].id);
    changed.embeddings.erase(original.tabs[9].id.string());

    LibraryData ours = LibraryMerge::merge(original, changed, original);
    EXPECT_EQ(ours.tabs, changed.tabs);
    EXPECT_EQ(ours.windows, changed.windows);
    EXPECT_EQ(ours.topics, changed.topics);
    EXPECT_EQ(ours.embeddings, changed.embeddings);
    // The same changes arriving from their side must give the same tabs and vectors.
    LibraryData theirs = LibraryMerge::merge(original, original, changed);
    EXPECT_EQ(theirs.tabs, changed.tabs);
    EXPECT_EQ(theirs.embeddings, changed.embeddings);
}
