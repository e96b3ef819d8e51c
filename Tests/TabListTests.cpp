// The shared tab list and vector cache: a copy shares every unchanged tab, a change copies only the
// one tab (or the cache) it touches, and nothing one holder does shows in another's value.

#include <KobalindCore/System/Assert.h>
#include <KobalindCore/Values/Models.h>
#include "NumberedTabs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <thread>
#include <utility>
#include <vector>

using namespace kobalind;
using kobalind::testing::numberedId;
using kobalind::testing::numberedTab;

namespace {

TabList numbered(int count) {
    TabList tabs;
    for (int n = 1; n <= count; ++n) tabs.push_back(numberedTab(n));
    return tabs;
}

// Where a plain scan finds the first tab with this id.
std::optional<std::size_t> scanFor(const TabList& tabs, const Uuid& id) {
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (tabs[i].id == id) return i;
    return std::nullopt;
}

std::vector<const void*> identities(const TabList& tabs) {
    std::vector<const void*> out;
    for (std::size_t i = 0; i < tabs.size(); ++i) out.push_back(tabs.identity(i));
    return out;
}

TEST(TabList, ACopySharesEveryTabAndAChangeCopiesOnlyTheOneChanged) {
    TabList tabs = numbered(5);
    const TabList snapshot = tabs;
    EXPECT_EQ(identities(snapshot), identities(tabs));

    tabs[2].note = "danach";
    EXPECT_EQ(snapshot[2].note, "");       // the snapshot taken before the edit does not see it
    EXPECT_EQ(tabs[2].note, "danach");
    for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(tabs.identity(i), snapshot.identity(i));
    EXPECT_NE(tabs.identity(2), snapshot.identity(2));

    // A second change of the now unshared tab changes it in place.
    const void* own = tabs.identity(2);
    tabs.edit(2).title = "Neu";
    EXPECT_EQ(tabs.identity(2), own);
    EXPECT_EQ(snapshot[2].title, "Tab 3");
}

TEST(TabList, ReadingThroughTheConstSideCopiesNothing) {
    TabList tabs = numbered(4);
    const TabList snapshot = tabs;
    const TabList& view = tabs;
    std::size_t seen = 0;
    for (const SavedTab& tab : view) seen += tab.title.size();
    for (std::size_t i = 0; i < view.size(); ++i) seen += view[i].url.size() + view.at(i).id.string().size();
    seen += view.front().title.size() + view.back().title.size();
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(identities(tabs), identities(snapshot));

    // Whereas the non-const side copies what it hands out, changed or not.
    SavedTab& first = tabs.front();
    (void)first;
    EXPECT_NE(tabs.identity(0), snapshot.identity(0));
    EXPECT_EQ(tabs, snapshot);
}

// Every change of the sequence leaves a shared copy as it was and behaves as on std::vector.
TEST(TabList, ChangesOfTheSequenceBehaveLikeAVectorAndLeaveCopiesAlone) {
    struct Case {
        const char* name;
        void (*change)(TabList&);
        void (*same)(std::vector<SavedTab>&);
    };
    const Case cases[] = {
        {"push_back", [](TabList& t) { t.push_back(numberedTab(9)); }, [](std::vector<SavedTab>& v) { v.push_back(numberedTab(9)); }},
        {"emplace_back", [](TabList& t) { t.emplace_back(numberedTab(9)).note = "x"; },
         [](std::vector<SavedTab>& v) { v.emplace_back(numberedTab(9)).note = "x"; }},
        {"insert front", [](TabList& t) { t.insert(t.begin(), numberedTab(9)); },
         [](std::vector<SavedTab>& v) { v.insert(v.begin(), numberedTab(9)); }},
        {"insert range", [](TabList& t) { std::vector<SavedTab> more{numberedTab(8), numberedTab(9)}; t.insert(t.begin() + 1, more.begin(), more.end()); },
         [](std::vector<SavedTab>& v) { std::vector<SavedTab> more{numberedTab(8), numberedTab(9)}; v.insert(v.begin() + 1, more.begin(), more.end()); }},
        {"erase one", [](TabList& t) { t.erase(t.begin() + 1); }, [](std::vector<SavedTab>& v) { v.erase(v.begin() + 1); }},
        {"erase range", [](TabList& t) { t.erase(t.begin(), t.begin() + 2); }, [](std::vector<SavedTab>& v) { v.erase(v.begin(), v.begin() + 2); }},
        {"erase_if", [](TabList& t) { erase_if(t, [](const SavedTab& tab) { return tab.id == numberedId(2); }); },
         [](std::vector<SavedTab>& v) { std::erase_if(v, [](const SavedTab& tab) { return tab.id == numberedId(2); }); }},
        {"pop_back", [](TabList& t) { t.pop_back(); }, [](std::vector<SavedTab>& v) { v.pop_back(); }},
        {"resize down", [](TabList& t) { t.resize(1); }, [](std::vector<SavedTab>& v) { v.resize(1); }},
        {"resize up", [](TabList& t) { t.resize(5); }, [](std::vector<SavedTab>& v) { v.resize(5); }},
        {"clear", [](TabList& t) { t.clear(); }, [](std::vector<SavedTab>& v) { v.clear(); }},
        {"assign list", [](TabList& t) { t = {numberedTab(7)}; }, [](std::vector<SavedTab>& v) { v = {numberedTab(7)}; }},
        {"sort", [](TabList& t) { std::sort(t.begin(), t.end(), [](const SavedTab& a, const SavedTab& b) { return a.title > b.title; }); },
         [](std::vector<SavedTab>& v) { std::sort(v.begin(), v.end(), [](const SavedTab& a, const SavedTab& b) { return a.title > b.title; }); }},
        {"loop changing each", [](TabList& t) { for (SavedTab& tab : t) tab.summary = tab.title; },
         [](std::vector<SavedTab>& v) { for (SavedTab& tab : v) tab.summary = tab.title; }},
        {"loop changing ids", [](TabList& t) { for (SavedTab& tab : t) tab.id = numberedId(tab.title.size() + 20); },
         [](std::vector<SavedTab>& v) { for (SavedTab& tab : v) tab.id = numberedId(tab.title.size() + 20); }},
        {"edit an id", [](TabList& t) { t.edit(1).id = numberedId(9); }, [](std::vector<SavedTab>& v) { v[1].id = numberedId(9); }},
        {"edit an id to another's", [](TabList& t) { t[2].id = numberedId(1); }, [](std::vector<SavedTab>& v) { v[2].id = numberedId(1); }},
        {"emplace and give an id", [](TabList& t) { t.emplace_back().id = numberedId(9); },
         [](std::vector<SavedTab>& v) { v.emplace_back().id = numberedId(9); }},
        {"share from another list", [](TabList& t) { const TabList other = numbered(9); t.appendShared(other, 8); t.assignShared(0, other, 6); },
         [](std::vector<SavedTab>& v) { v.push_back(numberedTab(9)); v[0] = numberedTab(7); }},
        {"eraseId", [](TabList& t) { t.eraseId(numberedId(2)); },
         [](std::vector<SavedTab>& v) { std::erase_if(v, [](const SavedTab& tab) { return tab.id == numberedId(2); }); }},
        {"swap", [](TabList& t) { TabList other = numbered(5); other.find(numberedId(5)); t.swap(other); },
         [](std::vector<SavedTab>& v) { v = numbered(5).toVector(); }},
        {"copy assigned", [](TabList& t) { TabList other = numbered(4); other.edit(3).id = numberedId(8); t = other; },
         [](std::vector<SavedTab>& v) { v = numbered(4).toVector(); v[3].id = numberedId(8); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TabList tabs = numbered(3);
        tabs.find(numberedId(3)); // the index of ids is built before the change
        const TabList snapshot = tabs;
        std::vector<SavedTab> expected = tabs.toVector();
        c.change(tabs);
        c.same(expected);
        EXPECT_EQ(tabs.toVector(), expected);
        EXPECT_EQ(snapshot, numbered(3));
        // Finding by id agrees with a plain scan afterwards, for every id there was or is.
        for (int n = 0; n <= 30; ++n) EXPECT_EQ(tabs.find(numberedId(n)), scanFor(tabs, numberedId(n))) << "id " << n;
    }
}

// Many edits between two lookups, and removing tabs that share one id.
TEST(TabList, FindingByIdFollowsManyEditsAndRemovesEveryTabWithTheId) {
    TabList tabs = numbered(3000);
    ASSERT_EQ(tabs.find(numberedId(2500)), 2499u);
    for (std::size_t i = 0; i < tabs.size(); i += 2) tabs.edit(i).id = numberedId(static_cast<int>(i) + 10000);
    EXPECT_EQ(tabs.find(numberedId(1)), std::nullopt);
    EXPECT_EQ(tabs.find(numberedId(10000)), 0u);
    EXPECT_EQ(tabs.find(numberedId(2)), 1u);

    tabs.edit(5).id = numberedId(2);
    tabs.edit(7).id = numberedId(2);
    EXPECT_EQ(tabs.eraseId(numberedId(2)), 3u);
    EXPECT_EQ(tabs.size(), 2997u);
    EXPECT_EQ(scanFor(tabs, numberedId(2)), std::nullopt);
    EXPECT_EQ(tabs.find(numberedId(10004)), 3u); // the tabs after the removed ones moved up in order
    EXPECT_EQ(tabs.eraseId(numberedId(2)), 0u);
    // The id of the very tab removed.
    const Uuid third = std::as_const(tabs)[2].id;
    EXPECT_EQ(tabs.eraseId(std::as_const(tabs)[2].id), 1u);
    EXPECT_EQ(tabs.find(third), std::nullopt);
}

// A tab copied because another of its fields changed (a sleep run gives every tab a new topic) keeps
// sharing its page text with the list that still holds the old tab; a text given anew is the one
// copy's own.
TEST(TabList, ATabCopiedForAnotherFieldSharesItsPageText) {
    TabList tabs = numbered(3);
    tabs.edit(1).text = std::string(4000, 'p');
    const TabList snapshot = tabs;
    tabs.edit(1).topicId = numberedId(99);
    const SavedTab& before = snapshot[1];
    const SavedTab& after = std::as_const(tabs)[1];
    EXPECT_NE(&before, &after); // the tab was copied
    EXPECT_TRUE(after.text.sameAs(before.text));
    EXPECT_NE(after, before);

    tabs.edit(1).text += " mehr";
    EXPECT_EQ(snapshot[1].text, std::string(4000, 'p'));
    EXPECT_EQ(std::as_const(tabs)[1].text, std::string(4000, 'p') + " mehr");
    EXPECT_FALSE(std::as_const(tabs)[1].text.sameAs(snapshot[1].text));
}

TEST(SharedText, ReadsAndComparesLikeAString) {
    const SharedText none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none, "");
    EXPECT_EQ(none, SharedText(std::string()));
    EXPECT_EQ(std::string_view(none).size(), 0u);
    const SharedText a("Lissabon am Meer"), b(std::string("Lissabon am Meer"));
    EXPECT_EQ(a, b); // equal texts, not the same string
    EXPECT_FALSE(a.sameAs(b));
    EXPECT_EQ(a, std::string("Lissabon am Meer"));
    EXPECT_NE(a, "Lissabon");
    EXPECT_EQ(a.find("Meer"), 12u);
    EXPECT_EQ(a.substr(0, 8), "Lissabon");
    EXPECT_EQ(std::hash<SharedText>{}(a), std::hash<std::string_view>{}("Lissabon am Meer"));
    SharedText c = a;
    c = "Porto";
    EXPECT_EQ(a, "Lissabon am Meer");
    c.clear();
    EXPECT_TRUE(c.empty());
}

// A list that grows by a sleep run's tabs at a time: room made once takes the next appends without
// moving the boxes, and the index made within that room finds the appended tabs and those before.
TEST(TabList, RoomMadeForNewTabsTakesThemWithoutMovingTheOthers) {
    TabList tabs = numbered(3000);
    const TabList copy = tabs; // a copy has exactly the room of its tabs
    TabList grown = copy;
    grown.reserveWithRoom(grown.size() + 1);
    EXPECT_GE(grown.capacity(), 3000u + 1024u);
    const std::size_t room = grown.capacity();
    grown.reserveWithRoom(3500); // room enough already: nothing moves
    EXPECT_EQ(grown.capacity(), room);
    EXPECT_EQ(identities(grown), identities(copy)); // the same tabs, shared, not copied
    ASSERT_EQ(grown.find(numberedId(1500)), 1499u);
    const TabList added = numbered(4000);
    for (std::size_t j = 3000; j < 4000; ++j) grown.appendShared(added, j);
    EXPECT_EQ(grown.capacity(), room);
    for (const int n : {1, 1500, 3000, 3001, 4000}) EXPECT_EQ(grown.find(numberedId(n)), static_cast<std::size_t>(n - 1)) << n;
    EXPECT_EQ(grown.find(numberedId(4001)), std::nullopt);

    // Beyond the room the list grows again, by an eighth at least.
    grown.reserveWithRoom(room + 1);
    EXPECT_GE(grown.capacity(), room + 1 + (room + 1) / 8);
    EXPECT_EQ(grown.find(numberedId(3500)), 3499u);
}

// The index's two rules, checked where the build checks invariants: a position must name a tab, and a
// reference from edit() must not be used to change an id once another lookup ran.
TEST(TabListDeathTest, BreakingTheIndexRulesStopsWithTheRuleBroken) {
#if !KOBALIND_ASSERTS_ON
    GTEST_SKIP() << "this build does not check invariants";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            TabList tabs = numbered(3);
            tabs[3].title = "Vierter";
        },
        "invariant broken: TabList: no tab at this position");
    EXPECT_DEATH(
        {
            TabList tabs = numbered(3);
            ASSERT_EQ(tabs.find(numberedId(1)), 0u);
            SavedTab& held = tabs.edit(1);
            ASSERT_EQ(tabs.find(numberedId(3)), 2u); // the lookup after which `held` may no longer change the id
            held.id = numberedId(9);
            tabs.find(numberedId(2));
        },
        "invariant broken: TabList: a tab's id changed through a reference held across a lookup");
#endif
}

// Grouping writes its tabs' topics from several threads, each its own positions.
// A long run of changes between lookups in a list whose ids are all different (as in a library) and
// then with one id twice: after each, finding any id agrees with a plain scan. The removals add up to
// far more than the few thousand after which the positions are set right again.
TEST(TabList, FindingByIdAgreesWithAScanThroughALongRunOfChanges) {
    struct Step {
        const char* name;
        void (*change)(TabList&, std::mt19937&, int& fresh);
    };
    auto anywhere = [](const TabList& t, std::mt19937& random) {
        return std::uniform_int_distribution<std::size_t>(0, t.size() - 1)(random);
    };
    static auto pick = anywhere;
    const std::vector<Step> steps = {
        {"erase one by id", [](TabList& t, std::mt19937& r, int&) { t.eraseId(std::as_const(t)[pick(t, r)].id); }},
        {"erase the first", [](TabList& t, std::mt19937&, int&) { t.eraseId(std::as_const(t).front().id); }},
        {"erase the last", [](TabList& t, std::mt19937&, int&) { t.eraseId(std::as_const(t).back().id); }},
        {"erase a run", [](TabList& t, std::mt19937& r, int&) {
             const std::size_t from = pick(t, r);
             std::size_t seen = 0;
             t.eraseIf([&](const SavedTab&) { const std::size_t at = seen++; return at >= from && at < from + 150; });
         }},
        {"give a new id", [](TabList& t, std::mt19937& r, int& fresh) { t.edit(pick(t, r)).id = numberedId(++fresh); }},
        {"trade two ids", [](TabList& t, std::mt19937& r, int&) {
             const std::size_t a = pick(t, r), b = pick(t, r);
             const Uuid first = std::as_const(t)[a].id;
             t.edit(a).id = std::as_const(t)[b].id;
             t.edit(b).id = first;
         }},
        {"append", [](TabList& t, std::mt19937&, int& fresh) { t.push_back(numberedTab(++fresh)); }},
        {"append and give an id", [](TabList& t, std::mt19937&, int& fresh) { t.emplace_back().id = numberedId(++fresh); }},
        {"drop the last", [](TabList& t, std::mt19937&, int&) { t.pop_back(); }},
        {"share a tab of another list", [](TabList& t, std::mt19937& r, int& fresh) {
             const TabList other = TabList{numberedTab(++fresh)};
             t.assignShared(pick(t, r), other, 0);
         }},
    };
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "with one id twice" : "every id once");
        std::mt19937 random(7);
        TabList tabs = numbered(9000);
        int fresh = 20000;
        if (twice) tabs.edit(8000).id = numberedId(3);
        std::vector<Uuid> gone;
        for (int round = 0; round < 400; ++round) {
            const Step& step = steps[round % steps.size()];
            SCOPED_TRACE(step.name);
            ASSERT_GT(tabs.size(), 400u);
            const std::size_t at = pick(tabs, random);
            gone.push_back(std::as_const(tabs)[at].id);
            step.change(tabs, random, fresh);
            // Ids at and around random places, at both ends, of tabs removed or renamed, and new ones.
            std::vector<Uuid> asked = {numberedId(3), numberedId(fresh), numberedId(fresh + 1), gone.back(),
                                       gone[gone.size() / 2], std::as_const(tabs).front().id, std::as_const(tabs).back().id};
            for (int k = 0; k < 6; ++k) {
                const std::size_t i = pick(tabs, random);
                asked.push_back(std::as_const(tabs)[i].id);
                if (i + 1 < tabs.size()) asked.push_back(std::as_const(tabs)[i + 1].id);
            }
            for (const Uuid& id : asked) ASSERT_EQ(tabs.find(id), scanFor(tabs, id)) << "round " << round;
        }
        EXPECT_LT(tabs.size(), 9000u - 4096u); // the removals went well past the few thousand
    }
}

TEST(TabList, TabsEditedOnSeveralThreadsAreFoundByTheirNewIds) {
    TabList tabs = numbered(4000);
    ASSERT_TRUE(tabs.find(numberedId(1)));
    const TabList snapshot = tabs; // every tab shared, so each edit copies it
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&tabs, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < 4000; i += 4)
                    tabs.edit(i).id = numberedId(static_cast<int>(i) + 50000);
            });
    }
    for (int i = 0; i < 4000; i += 397) {
        EXPECT_EQ(tabs.find(numberedId(i + 50000)), static_cast<std::size_t>(i));
        EXPECT_EQ(tabs.find(numberedId(i + 1)), std::nullopt);
    }
    EXPECT_EQ(snapshot, numbered(4000));
}

// Which of a few addresses a long list holds: found in any block of the scan (the first tab, the
// last, either side of a block's edge), each once however many tabs share it, and views of the
// caller's own strings.
TEST(TabList, HeldAddressesAreThoseOfSomeTabWhereverItLies) {
    TabList tabs = numbered(10000);
    tabs.push_back(numberedTab(4096)); // a second tab with the address of tab 4096
    const std::vector<std::string> asked = {"https://example.com/1",     "https://example.com/4096",
                                            "https://example.com/4097",  "https://example.com/10000",
                                            "https://example.com/10001", "https://example.com/",
                                            "https://example.com/1 "};
    const std::unordered_set<std::string_view> addresses(asked.begin(), asked.end());
    const std::unordered_set<std::string_view> held = std::as_const(tabs).heldAddresses(addresses);
    EXPECT_EQ(held, (std::unordered_set<std::string_view>{asked[0], asked[1], asked[2], asked[3]}));
    for (std::string_view view : held)
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const std::string& s) { return s.data() == view.data(); }));
    EXPECT_TRUE(std::as_const(tabs).heldAddresses({}).empty());
    EXPECT_TRUE(TabList().heldAddresses(addresses).empty());
}

TEST(VectorCache, ACopySharesTheCacheAndAChangeCopiesItOnlyWhileShared) {
    VectorCache cache{{"A", {1.0f, 2.0f}}, {"B", {3.0f}}};
    const VectorCache snapshot = cache;
    EXPECT_TRUE(cache.sameAs(snapshot));

    // Reading through the const side copies nothing.
    EXPECT_EQ(std::as_const(cache).find("A")->second, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_TRUE(cache.sameAs(snapshot));
    // Erasing what is not there copies nothing either.
    EXPECT_EQ(cache.erase("Z"), 0u);
    EXPECT_TRUE(cache.sameAs(snapshot));

    cache["C"] = {4.0f};
    EXPECT_FALSE(cache.sameAs(snapshot));
    EXPECT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(cache.size(), 3u);

    // An iterator into the shared cache still names its entry after the copy.
    VectorCache other = snapshot;
    const auto next = other.erase(snapshot.find("A"));
    EXPECT_EQ(next->first, "B");
    EXPECT_EQ(other.size(), 1u);
    EXPECT_TRUE(snapshot.contains("A"));

    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(snapshot.size(), 2u);
}

// A cache of UUID keys, as the library holds: `count` keys spread over every leading byte pair.
VectorCache uuidCache(int count, VectorCache::Map* plain = nullptr) {
    VectorCache::Map map;
    for (int n = 0; n < count; ++n) map[Uuid::random().string()] = {static_cast<float>(n)};
    if (plain) *plain = map;
    return VectorCache(std::move(map));
}

TEST(VectorCache, AChangeToASharedCacheCopiesOnlyTheEntriesBesideTheChangedKey) {
    VectorCache cache = uuidCache(5000);
    const VectorCache snapshot = cache;
    const std::string dropped = std::next(snapshot.begin(), 2500)->first;
    ASSERT_EQ(cache.erase(dropped), 1u);
    EXPECT_FALSE(cache.sameAs(snapshot));
    EXPECT_EQ(cache.size(), 4999u);
    EXPECT_TRUE(snapshot.contains(dropped));

    // Every other entry is still the snapshot's very vector, except those that share the dropped key's
    // first three characters (a small part of the cache).
    std::size_t copied = 0;
    for (const auto& [key, vector] : snapshot) {
        if (key == dropped) continue;
        const VectorCache& view = cache; // a non-const find would copy the whole cache
        const auto it = view.find(key);
        ASSERT_NE(it, view.end());
        if (&it->second != &vector) {
            ++copied;
            EXPECT_EQ(key.substr(0, 3), dropped.substr(0, 3));
            EXPECT_EQ(it->second, vector);
        }
    }
    EXPECT_LT(copied, 20u);

    // The same for an added vector and for one replaced in place.
    VectorCache grown = snapshot;
    grown[Uuid::random().string()] = {1.0f};
    grown.insert_or_assign(dropped, std::vector<float>{2.0f});
    std::size_t shared = 0;
    for (const auto& [key, vector] : snapshot) shared += &std::as_const(grown).find(key)->second == &vector;
    EXPECT_GT(shared, 4500u);
    EXPECT_EQ(grown.size(), 5001u);
    EXPECT_EQ(grown.at(dropped), (std::vector<float>{2.0f}));
}

// Keys of every length and byte, walked, searched and changed across the shards: the cache behaves as
// one ordered map.
TEST(VectorCache, ReadsAndChangesLikeOneOrderedMapAcrossShards) {
    const std::vector<std::string> keys{"", "A", std::string("A\0", 2), std::string("A\0B", 3), "AB", std::string("AB\0", 3), "ABC", "ABCD", "AC",
                                        "B", "\xff", "\xff\xff", "\xff\xff\x01", "0000", "00", "0", "ZZ", "z"};
    VectorCache::Map plain;
    VectorCache cache;
    float value = 0;
    for (const std::string& key : keys) {
        plain[key] = {value};
        cache[key] = {value};
        value += 1;
    }
    const auto same = [&](const VectorCache& c, const VectorCache::Map& m) {
        ASSERT_EQ(c.size(), m.size());
        auto it = c.begin();
        for (const auto& entry : m) {
            ASSERT_NE(it, c.end());
            EXPECT_EQ(*it, entry);
            ++it;
        }
        EXPECT_EQ(it, c.end());
        // Backwards from the end.
        auto back = c.end();
        for (auto r = m.rbegin(); r != m.rend(); ++r) EXPECT_EQ(*--back, *r);
        EXPECT_EQ(back, c.begin());
    };
    same(cache, plain);
    EXPECT_EQ(cache, VectorCache(plain));

    const VectorCache& view = cache;
    for (const std::string probe : {"", "A", "AA", "AB", "ABD", "B", "Y", "\xff\xff", "\xff\xff\x02", "~"}) {
        const auto lower = plain.lower_bound(probe), upper = plain.upper_bound(probe);
        const auto mineLower = view.lower_bound(probe), mineUpper = view.upper_bound(probe);
        if (lower == plain.end()) EXPECT_EQ(mineLower, view.end()) << probe;
        else EXPECT_EQ(mineLower->first, lower->first) << probe;
        if (upper == plain.end()) EXPECT_EQ(mineUpper, view.end()) << probe;
        else EXPECT_EQ(mineUpper->first, upper->first) << probe;
        EXPECT_EQ(view.contains(probe), plain.count(probe) == 1) << probe;
    }

    // The last entry of a shard goes, and with it the shard; the next entry follows.
    const VectorCache before = cache;
    const std::vector<float> b = plain.at("B");
    auto next = cache.erase(view.find("B"));
    plain.erase("B");
    ASSERT_NE(next, view.end());
    EXPECT_EQ(next->first, "ZZ");
    same(cache, plain);
    same(before, [&] {
        auto m = plain;
        m["B"] = b;
        return m;
    }());

    // Nodes taken out and put back, hints that point elsewhere, entries emplaced anew.
    auto node = cache.extract("AB");
    ASSERT_FALSE(node.empty());
    EXPECT_FALSE(cache.contains("AB"));
    node.key() = "Q";
    cache.insert(std::move(node));
    plain.erase("AB");
    plain["Q"] = {4.0f};
    cache.emplace_hint(view.begin(), "AZ", std::vector<float>{99.0f});
    cache.emplace_hint(view.find("ZZ"), "ZZZ", std::vector<float>{98.0f});
    plain["AZ"] = {99.0f};
    plain["ZZZ"] = {98.0f};
    EXPECT_FALSE(cache.emplace("AZ", std::vector<float>{0.0f}).second);
    same(cache, plain);

    // Changing through the iterators of a non-const cache leaves a snapshot as it was.
    const VectorCache snapshot = cache;
    for (auto& [key, vector] : cache) vector.push_back(-1.0f);
    for (auto& [key, vector] : plain) vector.push_back(-1.0f);
    same(cache, plain);
    EXPECT_EQ(snapshot.at("Q"), (std::vector<float>{4.0f}));
    EXPECT_THROW(view.at("missing"), std::out_of_range);
}

// Readers on other threads hold snapshots while the owner changes tabs and vectors: each reader sees
// its snapshot whole and unchanged. (Run under the sanitizers, this checks the sharing for races.)
TEST(LibraryDataSharing, SnapshotsReadOnOtherThreadsStayAsTakenWhileTheOwnerChanges) {
    LibraryData data;
    for (int n = 1; n <= 200; ++n) {
        data.tabs.push_back(numberedTab(n));
        data.embeddings[numberedId(n).string()] = {static_cast<float>(n)};
    }
    std::atomic<bool> stop{false};
    std::atomic<int> broken{0};
    std::vector<std::jthread> readers;
    std::vector<LibraryData> handed(4, data);
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            LibraryData mine = std::move(handed[static_cast<std::size_t>(r)]);
            int round = 0;
            while (!stop.load() || round < 3) {
                ++round;
                const LibraryData& view = mine;
                for (std::size_t i = 0; i < view.tabs.size(); ++i) {
                    const SavedTab& tab = view.tabs[i];
                    if (!tab.note.empty() || tab.title != "Tab " + std::to_string(i + 1)) ++broken;
                    if (view.embeddings.at(tab.id.string()).front() != static_cast<float>(i + 1)) ++broken;
                }
                LibraryData copy = mine; // copies of a shared value, also on this thread
                if (copy.tabs.size() != 200) ++broken;
            }
        });
    }
    for (int round = 0; round < 200; ++round) {
        const std::size_t i = static_cast<std::size_t>(round) % data.tabs.size();
        data.tabs[i].note = "Notiz " + std::to_string(round);
        data.embeddings[data.tabs[i].id.string()] = {-1.0f};
        if (round % 50 == 0) data.tabs.push_back(numberedTab(1000 + round));
    }
    stop = true;
    readers.clear();
    EXPECT_EQ(broken.load(), 0);
}

} // namespace
