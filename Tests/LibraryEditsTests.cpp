/*
 * Checks the LibraryEdits functions on a small LibraryData that each test builds fresh from
 * Fixture. Table-driven cases show what each edit changes on the first tab and whether that tab's
 * cached vector survives. The vector is dropped by the edits that may change searchable text
 * (note, page text, filled summary, sheet details) and kept by reminder, read and hint edits.
 * Further tests cover edits of unknown and duplicated ids, fillSummary's rule of filling only
 * empty fields, removeTab clearing every reference to a tab, dismissHints marking hints in place,
 * and sameSearchableFields matching searchableText.
 */
#include <KobalindCore/Values/LibraryEdits.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kobalind;
using namespace std::chrono_literals;

namespace {

// A fixed moment built without the clock, so dates in the expectations compare exactly.
const Date t0 = Date{} + 1'000'000s;

// Three tabs in one window: a and b in one topic, c alone in the unsorted topic; a has two hints,
// c one; every tab has a cached vector.
struct Fixture {
    Uuid windowId = Uuid::random();
    // All three tabs share one window and one saved date; their ids are random, so the tests
    // compare tabs with the fixture's copies and not with fixed values.
    SavedTab a = SavedTab::make(Uuid::random(), "https://a.example/", "A", std::nullopt, t0, windowId);
    SavedTab b = SavedTab::make(Uuid::random(), "https://b.example/", "B", std::nullopt, t0, windowId);
    SavedTab c = SavedTab::make(Uuid::random(), "https://c.example/", "C", std::nullopt, t0, windowId);
    LibraryData data;

    Fixture() {
        // Set on a before it is copied into data.tabs, so f.a and data.tabs[0] start equal, and a
        // already has both summary and tags, which fillSummary must leave alone.
        a.summary = "Zusammenfassung";
        a.tags = {"alt"};
        a.note = "alte Notiz";
        a.projectTags = {"Projekt"};
        data.tabs = {a, b, c};
        data.windows = {SavedWindow{windowId, t0, "Fenster 1", {a.id, b.id, c.id}}};
        data.topics = {Topic{Uuid::random(), "Reisen", "gelb", {a.id, b.id}, false},
                       Topic{Uuid::random(), "Ohne klares Thema", "grau", {c.id}, true}};
        // The third hint of a is already dismissed, which DismissHintsMarksInPlace relies on.
        data.hints = {Hint{Uuid::random(), a.id, "passt", t0, false}, Hint{Uuid::random(), c.id, "auch", t0, false},
                      Hint{Uuid::random(), a.id, "nochmals", t0, true}};
        // Every tab gets a vector under its id string; hasVector checks only that the key is
        // there, not the values.
        for (const SavedTab& tab : data.tabs) data.embeddings[tab.id.string()] = {1.0f, 0.0f};
    }
};

bool hasVector(const LibraryData& data, const SavedTab& tab) { return data.embeddings.count(tab.id.string()) > 0; }

} // namespace

// Every edit in one table: what it changes of tab a, and whether a's cached vector survives. The
// other tabs and their vectors are never touched.
TEST(LibraryEdits, EachEditKeepsTheVectorExactlyWhileTheSearchableTextStays) {
    struct Case {
        const char* name;
        std::function<void(LibraryData&, const SavedTab& a)> edit;
        std::function<void(SavedTab& expected)> change; // applied to the fixture's a
        bool keepsVector;
    };
    // One hour after t0, so each reminder or read date differs from the fixture's.
    const Date later = t0 + 3600s;
    const Case cases[] = {
        {"note set", [](LibraryData& d, const SavedTab& a) { EXPECT_TRUE(LibraryEdits::setNote(d, a.id, "neu")); },
         [](SavedTab& t) { t.note = "neu"; }, false},
        {"note cleared", [](LibraryData& d, const SavedTab& a) { EXPECT_TRUE(LibraryEdits::setNote(d, a.id, "")); },
         [](SavedTab& t) { t.note = ""; }, false},
        {"note set to what it was (the tool drops all the same)",
         [](LibraryData& d, const SavedTab& a) { EXPECT_TRUE(LibraryEdits::setNote(d, a.id, "alte Notiz")); },
         [](SavedTab&) {}, false},
        {"page text", [](LibraryData& d, const SavedTab&) { LibraryEdits::setText(d, d.tabs[0], "Seitentext"); },
         [](SavedTab& t) { t.text = "Seitentext"; }, false},
        {"summary and tags for a tab that has both",
         [](LibraryData& d, const SavedTab&) { EXPECT_FALSE(LibraryEdits::fillSummary(d, d.tabs[0], "andere", {"neu"})); },
         [](SavedTab&) {}, true},
        {"reminder by id",
         [later](LibraryData& d, const SavedTab& a) { EXPECT_TRUE(LibraryEdits::setReminder(d, a.id, later)); },
         [later](SavedTab& t) { t.reminderAt = later; }, true},
        {"reminder by set",
         [later](LibraryData& d, const SavedTab& a) { LibraryEdits::setReminder(d, std::unordered_set<Uuid>{a.id}, later); },
         [later](SavedTab& t) { t.reminderAt = later; }, true},
        {"read", [later](LibraryData& d, const SavedTab& a) { LibraryEdits::markRead(d, {a.id}, later); },
         [later](SavedTab& t) { t.readAt = later; }, true},
        {"hints dismissed", [](LibraryData& d, const SavedTab& a) { LibraryEdits::dismissHints(d, a.id); },
         [](SavedTab&) {}, true},
        {"details of the sheet: only note, reminder and projects taken, vector dropped",
         [later](LibraryData& d, const SavedTab& a) {
             // The copy also changes title, summary and read date; the expected change below
             // leaves them out, so applyDetails must take only note, reminder and projects.
             SavedTab edited = a;
             edited.note = "Notiz aus dem Blatt";
             edited.reminderAt = later;
             edited.projectTags = {"Umzug"};
             edited.title = "nicht uebernommen";
             edited.summary = "nicht uebernommen";
             edited.readAt = later;
             LibraryEdits::applyDetails(d, edited);
         },
         [later](SavedTab& t) {
             t.note = "Notiz aus dem Blatt";
             t.reminderAt = later;
             t.projectTags = {"Umzug"};
         },
         false},
        {"details of the sheet with the same note still drop the vector",
         [](LibraryData& d, const SavedTab& a) { LibraryEdits::applyDetails(d, a); }, [](SavedTab&) {}, false},
    };
    for (const Case& c : cases) {
        // A fresh fixture per case keeps edits and dropped vectors from carrying over into the
        // next case.
        Fixture f;
        c.edit(f.data, f.a);
        SavedTab expected = f.a;
        c.change(expected);
        // Tabs b and c are compared whole with their fixture copies, and their vectors must stay
        // whatever happens to a.
        ASSERT_EQ(f.data.tabs.size(), 3u) << c.name;
        EXPECT_EQ(f.data.tabs[0], expected) << c.name;
        EXPECT_EQ(f.data.tabs[1], f.b) << c.name;
        EXPECT_EQ(f.data.tabs[2], f.c) << c.name;
        EXPECT_EQ(hasVector(f.data, f.a), c.keepsVector) << c.name;
        EXPECT_TRUE(hasVector(f.data, f.b)) << c.name;
        EXPECT_TRUE(hasVector(f.data, f.c)) << c.name;
    }
}

TEST(LibraryEdits, EditsOfAnUnknownTabChangeNoTab) {
    Fixture f;
    const Uuid gone = Uuid::random();
    // A vector stored under an id that no tab has, to show which calls touch the cache by id
    // alone.
    f.data.embeddings[gone.string()] = {0.5f};
    EXPECT_FALSE(LibraryEdits::setNote(f.data, gone, "x"));
    EXPECT_FALSE(LibraryEdits::setReminder(f.data, gone, t0));
    // The set-based calls return nothing to check; the tab comparison below shows they changed no
    // tab.
    LibraryEdits::markRead(f.data, {gone}, t0);
    LibraryEdits::setReminder(f.data, std::unordered_set<Uuid>{gone}, t0);
    EXPECT_EQ(f.data.tabs, (std::vector<SavedTab>{f.a, f.b, f.c}));
    EXPECT_TRUE(f.data.embeddings.count(gone.string())) << "a failed note edit leaves the cache alone";

    // The sheet's save of a tab deleted meanwhile still drops the vector stored under its id.
    SavedTab edited = f.a;
    // A copy of a under the unknown id: no tab matches, but the vector under that id still goes.
    edited.id = gone;
    LibraryEdits::applyDetails(f.data, edited);
    EXPECT_EQ(f.data.tabs, (std::vector<SavedTab>{f.a, f.b, f.c}));
    EXPECT_FALSE(f.data.embeddings.count(gone.string()));
}

// An edit by one id acts on the first tab with that id; an edit by a set acts on all of them.
TEST(LibraryEdits, OneIdEditsTheFirstTabASetEditsEvery) {
    Fixture f;
    // The twin shares a's id but has another url, and is appended at index 3.
    SavedTab twin = f.a;
    twin.url = "https://zwilling.example/";
    f.data.tabs.push_back(twin);
    EXPECT_TRUE(LibraryEdits::setNote(f.data, f.a.id, "erste"));
    EXPECT_TRUE(LibraryEdits::setReminder(f.data, f.a.id, t0));
    EXPECT_EQ(f.data.tabs[0].note, "erste");
    EXPECT_EQ(f.data.tabs[0].reminderAt, t0);
    // Index 3 is untouched: the single-id calls stopped at index 0.
    EXPECT_EQ(f.data.tabs[3], twin);

    const Date later = t0 + 60s;
    LibraryEdits::setReminder(f.data, std::unordered_set<Uuid>{f.a.id}, later);
    LibraryEdits::markRead(f.data, {f.a.id}, later);
    for (std::size_t i : {std::size_t{0}, std::size_t{3}}) {
        EXPECT_EQ(f.data.tabs[i].reminderAt, later) << i;
        EXPECT_EQ(f.data.tabs[i].readAt, later) << i;
    }
    // An empty optional clears the reminder on every tab with the id.
    LibraryEdits::setReminder(f.data, std::unordered_set<Uuid>{f.a.id}, std::nullopt);
    EXPECT_FALSE(f.data.tabs[0].reminderAt);
    EXPECT_FALSE(f.data.tabs[3].reminderAt);
}

TEST(LibraryEdits, FillSummaryFillsOnlyEmptyFieldsWithNonEmptyValues) {
    struct Case {
        const char* name;
        std::string summaryBefore;
        std::vector<std::string> tagsBefore;
        std::string summary;
        std::vector<std::string> tags;
        std::string summaryAfter;
        std::vector<std::string> tagsAfter;
        bool filled;
    };
    const Case cases[] = {
        {"both empty, both given", "", {}, "S", {"t"}, "S", {"t"}, true},
        {"summary there, tags given", "alt", {}, "S", {"t"}, "alt", {"t"}, true},
        {"tags there, summary given", "", {"alt"}, "S", {"t"}, "S", {"alt"}, true},
        {"both there", "alt", {"alt"}, "S", {"t"}, "alt", {"alt"}, false},
        {"nothing given", "", {}, "", {}, "", {}, false},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Tab b starts with neither summary nor tags, and each case sets its own starting fields.
        SavedTab& tab = f.data.tabs[1];
        tab.summary = c.summaryBefore;
        tab.tags = c.tagsBefore;
        EXPECT_EQ(LibraryEdits::fillSummary(f.data, tab, c.summary, c.tags), c.filled) << c.name;
        EXPECT_EQ(tab.summary, c.summaryAfter) << c.name;
        EXPECT_EQ(tab.tags, c.tagsAfter) << c.name;
        // The vector goes exactly when fillSummary reports that it filled something, even if it
        // filled only one of the two fields.
        EXPECT_EQ(hasVector(f.data, f.b), !c.filled) << c.name;
    }
}

TEST(LibraryEdits, RemoveTabTakesEverythingThatRefersToIt) {
    Fixture f;
    // Tab c is the only tab of the second topic and the only tab of one of the hints.
    LibraryEdits::removeTab(f.data, f.c.id);
    EXPECT_EQ(f.data.tabs, (std::vector<SavedTab>{f.a, f.b}));
    ASSERT_EQ(f.data.windows.size(), 1u);
    EXPECT_EQ(f.data.windows[0].tabIds, (std::vector<Uuid>{f.a.id, f.b.id}));
    ASSERT_EQ(f.data.topics.size(), 1u) << "the unsorted topic goes with its only tab";
    EXPECT_EQ(f.data.topics[0].name, "Reisen");
    ASSERT_EQ(f.data.hints.size(), 2u);
    for (const Hint& hint : f.data.hints) EXPECT_EQ(hint.tabId, f.a.id);
    EXPECT_FALSE(hasVector(f.data, f.c));
    EXPECT_TRUE(hasVector(f.data, f.a));

    // The window goes with its last tab; an empty window of before goes too.
    f.data.windows.push_back(SavedWindow{Uuid::random(), t0, "leer", {}});
    LibraryEdits::removeTab(f.data, f.a.id);
    LibraryEdits::removeTab(f.data, f.b.id);
    EXPECT_TRUE(f.data.tabs.empty());
    EXPECT_TRUE(f.data.windows.empty());
    EXPECT_TRUE(f.data.topics.empty());
    EXPECT_TRUE(f.data.hints.empty());
    EXPECT_TRUE(f.data.embeddings.empty());
}

TEST(LibraryEdits, DismissHintsMarksInPlace) {
    Fixture f;
    const std::vector<Hint> before = f.data.hints;
    LibraryEdits::dismissHints(f.data, f.a.id);
    ASSERT_EQ(f.data.hints.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(f.data.hints[i].id, before[i].id) << i;
        // A hint counts as dismissed if it belongs to a or was dismissed before; ids and order
        // stay, so nothing was removed.
        EXPECT_EQ(f.data.hints[i].dismissed, before[i].tabId == f.a.id || before[i].dismissed) << i;
    }
    // An unknown id changes no hint and removes none.
    LibraryEdits::dismissHints(f.data, Uuid::random());
    EXPECT_EQ(f.data.hints.size(), before.size());
}

TEST(LibraryEdits, SameSearchableFieldsComparesWhatTheVectorIsMadeOf) {
    struct Case {
        const char* name;
        std::function<void(SavedTab&)> change;
        bool same;
    };
    const Case cases[] = {
        {"title", [](SavedTab& t) { t.title = "x"; }, false},
        {"domain", [](SavedTab& t) { t.domain = "x"; }, false},
        {"summary", [](SavedTab& t) { t.summary = "x"; }, false},
        {"tags", [](SavedTab& t) { t.tags = {"x"}; }, false},
        {"note", [](SavedTab& t) { t.note = "x"; }, false},
        {"text", [](SavedTab& t) { t.text = "x"; }, false},
        {"reminder", [](SavedTab& t) { t.reminderAt = t0; }, true},
        {"read", [](SavedTab& t) { t.readAt = t0; }, true},
        {"projects", [](SavedTab& t) { t.projectTags = {"x"}; }, true},
        {"topic", [](SavedTab& t) { t.topicId = Uuid::random(); }, true},
        {"url alone", [](SavedTab& t) { t.url = "https://anders.example/"; }, true},
    };
    // One fixture serves every case, because each case edits its own copy of a.
    const Fixture f;
    for (const Case& c : cases) {
        SavedTab changed = f.a;
        c.change(changed);
        EXPECT_EQ(LibraryEdits::sameSearchableFields(f.a, changed), c.same) << c.name;
        // The rule stands on the searchable text: equal fields give equal texts.
        if (c.same) EXPECT_EQ(changed.searchableText(), f.a.searchableText()) << c.name;
        else EXPECT_NE(changed.searchableText(), f.a.searchableText()) << c.name;
    }
}
