#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/Models.h>
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace kobalind;
using namespace std::chrono_literals;

namespace {

Uuid id(int n) {
    Uuid u;
    u.bytes[15] = static_cast<std::uint8_t>(n);
    return u;
}

SavedTab tabWith(int n, std::string url = "https://example.com/") {
    return SavedTab::make(id(n), std::move(url), "Tab " + std::to_string(n), std::nullopt, Date{}, id(100));
}

} // namespace

TEST(SavedTab, SearchableTextJoinsNonEmptyParts) {
    // "e" + combining acute is one character of two code points (three bytes).
    std::string longText;
    for (int i = 0; i < 2000; ++i) longText += "e\xCC\x81";
    std::string first1500;
    for (int i = 0; i < 1500; ++i) first1500 += "e\xCC\x81";

    struct Case {
        const char* name;
        std::string title, domain, summary;
        std::vector<std::string> tags;
        std::string note, text, expected;
    };
    const Case cases[] = {
        {"all empty", "", "", "", {}, "", "", ""},
        {"title and note", "Titel", "", "", {}, "Notiz", "", "Titel. Notiz"},
        {"two tags are one part", "", "", "", {"ETF", "Basics"}, "", "", "ETF Basics"},
        {"blank note counts", "T", "", "", {}, " ", "", "T.  "},
        {"all parts in order", "T", "d.ch", "S", {"a"}, "N", "X", "T. d.ch. S. a. N. X"},
        {"text cut to 1500 characters", "", "", "", {}, "", longText, first1500},
        {"one empty tag is an empty part", "", "", "", {""}, "", "x", "x"},
    };
    for (const auto& c : cases) {
        SavedTab tab = SavedTab::make(id(1), "", c.title, c.domain, Date{}, id(2));
        tab.summary = c.summary;
        tab.tags = c.tags;
        tab.note = c.note;
        tab.text = c.text;
        EXPECT_EQ(tab.searchableText(), c.expected) << c.name;
    }
}

TEST(SavedTab, DomainOfAddress) {
    struct Case { const char* url; const char* domain; };
    const Case cases[] = {
        {"https://WWW.Example.COM/path?q=1", "example.com"},
        {"https://www.lisbon.pt", "lisbon.pt"},
        {"http://shop.www.example.com/", "shop.www.example.com"},   // only a leading "www." goes
        {"https://wwwx.ch/", "wwwx.ch"},
        {"https://user:secret@Host.ch:8080/p", "host.ch"},            // port and user are no part of it
        {"chrome://settings", "settings"},                            // any scheme with a host
        {"https://B\xC3\x9C" "CHER.de/", "b\xC3\xBC" "cher.de"},       // non-ASCII host lower-cased
        {"file:///tmp/page.html", ""},                                // no host
        {"mailto:someone@example.com", ""},
        {"about:blank", ""},
        {"example.com/path", ""},                                     // no scheme: not an absolute address
        {"https://exa mple.com/", ""},                                // does not parse
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SavedTab::domainOf(c.url), c.domain) << c.url;
    EXPECT_EQ(SavedTab::domainOf(std::string_view("https://a.ch\0.evil.com", 22)), "");
}

TEST(SavedTab, MakeDerivesDomainOnlyWhenNoneIsGiven) {
    const auto derived = SavedTab::make(id(1), "https://www.nzz.ch/x", "NZZ", std::nullopt, Date{}, id(2));
    EXPECT_EQ(derived.domain, "nzz.ch");
    const auto empty = SavedTab::make(id(1), "https://www.nzz.ch/x", "NZZ", "", Date{}, id(2));
    EXPECT_EQ(empty.domain, "");
    const auto given = SavedTab::make(id(1), "https://www.nzz.ch/x", "NZZ", "Zeitung", Date{}, id(2));
    EXPECT_EQ(given.domain, "Zeitung");
}

TEST(SavedTab, EqualityAndHashCoverEveryField) {
    const SavedTab base = SavedTab::make(id(1), "https://a.ch", "A", std::nullopt, Date{} + 5s, id(2), 1, 2, "text",
                                         "sum", id(3), "note", Date{} + 9s, {"P"}, {"t"}, Date{} + 7s, false);
    std::vector<std::pair<const char*, SavedTab>> variants;
    auto vary = [&](const char* name, auto change) {
        SavedTab t = base;
        change(t);
        variants.emplace_back(name, t);
    };
    vary("id", [](SavedTab& t) { t.id = id(9); });
    vary("url", [](SavedTab& t) { t.url += "/"; });
    vary("title", [](SavedTab& t) { t.title = "B"; });
    vary("domain", [](SavedTab& t) { t.domain = ""; });
    vary("savedAt", [](SavedTab& t) { t.savedAt += 1us; });
    vary("windowId", [](SavedTab& t) { t.windowId = id(9); });
    vary("windowIndex", [](SavedTab& t) { t.windowIndex = 3; });
    vary("tabIndex", [](SavedTab& t) { t.tabIndex = 3; });
    vary("text", [](SavedTab& t) { t.text = "other"; });
    vary("summary", [](SavedTab& t) { t.summary = ""; });
    vary("topicId", [](SavedTab& t) { t.topicId.reset(); });
    vary("note", [](SavedTab& t) { t.note = ""; });
    vary("reminderAt", [](SavedTab& t) { t.reminderAt.reset(); });
    vary("projectTags", [](SavedTab& t) { t.projectTags.clear(); });
    vary("tags", [](SavedTab& t) { t.tags.push_back("u"); });
    vary("readAt", [](SavedTab& t) { t.readAt.reset(); });
    vary("isDemo", [](SavedTab& t) { t.isDemo = true; });
    ASSERT_EQ(variants.size(), 17u);

    std::unordered_set<SavedTab> set{base};
    const SavedTab copy = base;
    EXPECT_EQ(copy, base);
    EXPECT_TRUE(set.contains(copy));
    for (const auto& [name, v] : variants) {
        EXPECT_NE(v, base) << name;
        EXPECT_NE(std::hash<SavedTab>{}(v), std::hash<SavedTab>{}(base)) << name;
    }
}

TEST(SavedWindow, TitleHasNumberWithoutGroupingAndLocalTime) {
    test::ZoneGuard zone;
    const Date summer = *Fmt::parseISO("2026-05-07T17:12:00Z"); // 19:12 in Zurich (summer time)
    const Date winter = *Fmt::parseISO("2026-01-03T08:05:00Z"); // 09:05 in Zurich
    EXPECT_EQ(SavedWindow::makeTitle(3, summer), "Fenster 3 \xC2\xB7 07.05. 19:12");
    EXPECT_EQ(SavedWindow::makeTitle(12, winter), "Fenster 12 \xC2\xB7 03.01. 09:05");
    EXPECT_EQ(SavedWindow::makeTitle(1000, winter), "Fenster 1000 \xC2\xB7 03.01. 09:05");
}

TEST(TopicPalette, TwelveColoursAndGrey) {
    const std::vector<std::string_view> expected{"gelb", "blau",   "rot",  "gruen",   "lila", "orange",
                                                 "petrol", "rosa", "braun", "tuerkis", "oliv", "indigo"};
    EXPECT_EQ(std::vector<std::string_view>(TopicPalette::colors.begin(), TopicPalette::colors.end()), expected);
    EXPECT_EQ(TopicPalette::unsorted, "grau");
}

TEST(LibraryData, EmptyLibraryDefaults) {
    const LibraryData data;
    EXPECT_EQ(data.version, 1);
    EXPECT_TRUE(data.tabs.empty() && data.windows.empty() && data.topics.empty() && data.hints.empty());
    EXPECT_EQ(data.context, (UserContext{{}, "", 2, 9}));
    EXPECT_TRUE(data.embeddings.empty());
    EXPECT_EQ(data.embedderKind, "");
    EXPECT_FALSE(data.topicsByAI);
    EXPECT_FALSE(data.lastHintDay);
}

class LibraryLookups : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 1; n <= 5; ++n) data.tabs.push_back(tabWith(n));
        // A second record with tab 3's id: lookups must take the first.
        SavedTab twin = tabWith(3);
        twin.title = "Twin";
        data.tabs.push_back(twin);
        data.tabs[0].topicId = id(50);   // existing topic
        data.tabs[1].topicId = id(77);   // names no topic
        data.tabs[2].windowId = id(60);
        // Members listed out of library order, one twice and one that no longer exists.
        data.topics.push_back(Topic{id(50), "Reisen", "gelb", {id(4), id(1), id(4), id(99)}, false});
        data.topics.push_back(Topic{id(50), "Duplikat", "blau", {}, false});
        data.windows.push_back(SavedWindow{id(60), Date{}, "Fenster 1", {id(5), id(3), id(2)}});
    }
    static std::vector<std::string> titles(const std::vector<SavedTab>& tabs) {
        std::vector<std::string> out;
        for (const auto& t : tabs) out.push_back(t.title);
        return out;
    }
    LibraryData data;
};

TEST_F(LibraryLookups, SingleRecordLookupsTakeTheFirstMatch) {
    ASSERT_TRUE(data.tab(id(3)));
    EXPECT_EQ(data.tab(id(3))->title, "Tab 3");
    EXPECT_EQ(data.tab(id(42)), nullptr);

    ASSERT_TRUE(data.topicOf(data.tabs[0]));
    EXPECT_EQ(data.topicOf(data.tabs[0])->name, "Reisen");
    EXPECT_EQ(data.topicOf(data.tabs[1]), nullptr); // unknown topic id
    EXPECT_EQ(data.topicOf(data.tabs[3]), nullptr); // no topic id

    ASSERT_TRUE(data.windowOf(data.tabs[2]));
    EXPECT_EQ(data.windowOf(data.tabs[2])->title, "Fenster 1");
    EXPECT_EQ(data.windowOf(data.tabs[0]), nullptr);
}

TEST_F(LibraryLookups, TabsInKeepLibraryOrderAndListEachRecordOnce) {
    EXPECT_EQ(titles(data.tabsIn(data.topics[0])), (std::vector<std::string>{"Tab 1", "Tab 4"}));
    // Both records that carry tab 3's id are members; each appears once, in library order.
    EXPECT_EQ(titles(data.tabsIn(data.windows[0])), (std::vector<std::string>{"Tab 2", "Tab 3", "Tab 5", "Twin"}));
    EXPECT_TRUE(data.tabsIn(data.topics[1]).empty());
}

TEST_F(LibraryLookups, RemindersDueAtOrBeforeNow) {
    const Date now = Date{} + 1000s;
    data.tabs[0].reminderAt = now + 1s;
    data.tabs[1].reminderAt = now;
    data.tabs[3].reminderAt = now - 24h;
    EXPECT_EQ(titles(data.dueReminders(now)), (std::vector<std::string>{"Tab 2", "Tab 4"}));
    EXPECT_EQ(titles(data.dueReminders(now + 1s)), (std::vector<std::string>{"Tab 1", "Tab 2", "Tab 4"}));
    EXPECT_EQ(data.dueReminders(now - 48h).size(), 0u);
    // Without an argument the current moment is used: reminders in 1970 are long due.
    EXPECT_EQ(data.dueReminders().size(), 3u);
}

TEST_F(LibraryLookups, OpenHintsInStoredOrder) {
    data.hints = {Hint{id(1), id(1), "eins", Date{}, false}, Hint{id(2), id(2), "zwei", Date{}, true},
                  Hint{id(3), id(3), "drei", Date{}, false}};
    const auto open = data.openHints();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].reason, "eins");
    EXPECT_EQ(open[1].reason, "drei");
}
