#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Store/LibraryReader.h>
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/Store/Store.h>
#include "SyntheticLibrary.h"
#include "TempFolder.h"

#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/System/MemoryPages.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

using namespace kobalind;
using test::readFile;
using test::TempFolder;
using test::writeFile;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

Uuid uuid(const char* text) {
    return *Uuid::parse(text);
}

// 2025-06-18T07:00:00Z
const Date june18 = Date(seconds(1750230000));
// The store's clock in these tests: a fixed moment, so the copy's name is known.
const Date fixedNow = june18 + milliseconds(250);
LibraryStore::Clock fixedClock() {
    return [] { return fixedNow; };
}

std::string fixture(const char* name) {
    return readFile(std::filesystem::path(KOBALIND_TEST_DATA) / name);
}

// Every rule of the writer at least once: escapes, non-ASCII, invalid UTF-8, shortest floats, dates
// with fractions before and after 1970, present and absent optionals, a vector that cannot be written.
LibraryData goldenLibrary() {
    LibraryData data;
    data.version = 7;
    data.context.folderPaths = {"~/Projekte/Kobalind", "/srv/a b"};
    data.context.freeText = "Gr\xC3\xBC"
                            "ezi \"Welt\"\n\tTab\x01\b\f\r\\";
    data.context.hintsPerDay = 3;
    data.context.hintHour = 8;
    data.embedderKind = "contextual-512+bow256";
    data.embeddings["0F0E0D0C-0B0A-4908-8706-050403020100"] = {
        0.1f,  1.0f,       -0.0f,  1e-05f, FLT_MAX,
        -2.5f, 123456.79f, 1e-45f, 0.3f,   std::bit_cast<float>(0x95AE43FDu)};
    data.embeddings["5B1D0A9E-1111-4222-8333-444455556666"] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
    data.embeddings["7C6B5A49-3827-4615-8000-FFEEDDCCBBAA"] = {};
    data.lastHintDay = "2025-06-17";
    data.topicsByAI = true;

    SavedTab full;
    full.id = uuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    full.url = "https://www.nzz.ch/technologie/a?x=1&y=\xC3\xA9";
    full.title = "</script> \xE2\x80\x93 Z\xC3\xBCrich \xF0\x9F\x98\x80";
    full.domain = "nzz.ch";
    full.savedAt = june18 + milliseconds(999);
    full.windowId = uuid("11111111-2222-4333-8444-555555555555");
    full.windowIndex = 2;
    full.tabIndex = 3;
    full.text = "Zeile 1\nZeile 2 / Ende";
    full.summary = "Kurz.";
    full.topicId = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    full.note = "a\xFF"
                "b";
    full.reminderAt = june18 + seconds(3600) + milliseconds(999);
    full.projectTags = {"Kobalind"};
    full.tags = {"swift", "json"};
    full.readAt = Date(milliseconds(-1));
    full.isDemo = true;

    SavedTab bare;
    bare.id = uuid("00000000-0000-4000-8000-000000000001");
    bare.url = "about:blank";
    bare.savedAt = Date(seconds(0));
    bare.windowId = full.windowId;
    data.tabs = {full, bare};

    Topic unsorted{uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), "Ohne klares Thema", "grau", {}, true};
    Topic named{uuid("12345678-9abc-4def-8123-456789abcdef"),
                "Reisen & Z\xC3\xBCge",
                "gelb",
                {full.id, bare.id},
                false};
    data.topics = {named, unsorted};

    data.hints = {{uuid("99999999-8888-4777-8666-555555555555"), full.id,
                   "Passt zu \xC2\xAB"
                   "Kobalind\xC2\xBB / Projekt",
                   Date(milliseconds(-500)), true}};
    data.windows = {{full.windowId, june18, "Fenster 2 \xC2\xB7 18.06. 09:00", {full.id, bare.id}}};
    return data;
}

Date floorToSecond(Date d) {
    return std::chrono::floor<seconds>(d);
}

// What a library looks like after a trip through the file: dates without fractions.
LibraryData withWholeSeconds(LibraryData data) {
    for (auto& t : data.tabs) {
        t.savedAt = floorToSecond(t.savedAt);
        if (t.reminderAt) t.reminderAt = floorToSecond(*t.reminderAt);
        if (t.readAt) t.readAt = floorToSecond(*t.readAt);
    }
    for (auto& w : data.windows)
        w.savedAt = floorToSecond(w.savedAt);
    for (auto& h : data.hints)
        h.createdAt = floorToSecond(h.createdAt);
    return data;
}

void expectSameLibrary(const LibraryData& a, const LibraryData& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.tabs, b.tabs);
    EXPECT_EQ(a.windows, b.windows);
    EXPECT_EQ(a.topics, b.topics);
    EXPECT_EQ(a.context, b.context);
    EXPECT_EQ(a.hints, b.hints);
    EXPECT_EQ(a.embedderKind, b.embedderKind);
    EXPECT_EQ(a.topicsByAI, b.topicsByAI);
    EXPECT_EQ(a.lastHintDay, b.lastHintDay);
    ASSERT_EQ(a.embeddings.size(), b.embeddings.size());
    for (const auto& [key, vector] : a.embeddings) {
        auto other = b.embeddings.find(key);
        ASSERT_NE(other, b.embeddings.end()) << key;
        ASSERT_EQ(vector.size(), other->second.size()) << key;
        // Bit for bit, so that -0 and the shortest forms are checked too.
        for (std::size_t i = 0; i < vector.size(); ++i)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(vector[i]), std::bit_cast<std::uint32_t>(other->second[i]))
                << key << "[" << i << "]";
    }
}

bool isEmptyLibrary(const LibraryData& d) {
    return d.version == 1 && d.tabs.empty() && d.windows.empty() && d.topics.empty() && d.hints.empty() &&
           d.embeddings.empty() && d.embedderKind.empty() && !d.topicsByAI && !d.lastHintDay &&
           d.context == UserContext{};
}

std::string minimalTab(const char* extra = "") {
    return std::string(R"({"tabs":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","url":"https://a.ch/")") +
           extra + "}]}";
}

} // namespace

TEST(LibraryFormat, WritesTheGoldenFileByteForByte) {
    const std::string golden = fixture("LibraryGolden.json");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(LibraryStore::encode(goldenLibrary()), golden);

    // Reading it back gives the same records, minus what the file cannot hold, and writes the same bytes.
    auto decoded = LibraryStore::decode(golden, fixedNow);
    ASSERT_TRUE(decoded);
    LibraryData expected = withWholeSeconds(goldenLibrary());
    expected.tabs[0].note = "a\xEF\xBF\xBD"
                            "b";
    expected.embeddings.erase("5B1D0A9E-1111-4222-8333-444455556666");
    expected.embeddings["0F0E0D0C-0B0A-4908-8706-050403020100"][2] = 0.0f; // -0 is written as 0
    expectSameLibrary(*decoded, expected);
    EXPECT_EQ(LibraryStore::encode(*decoded), golden);
}

TEST(LibraryFormat, DatesAreWholeSecondsUtcFlooredAlsoBefore1970) {
    struct Case {
        Date date;
        const char* text;
    };
    const Case cases[] = {
        {Date(seconds(0)), "1970-01-01T00:00:00Z"},
        {Date(milliseconds(-1)), "1969-12-31T23:59:59Z"},
        {Date(milliseconds(-1000)), "1969-12-31T23:59:59Z"},
        {Date(milliseconds(-1001)), "1969-12-31T23:59:58Z"},
        {june18 + milliseconds(999), "2025-06-18T07:00:00Z"},
        {Date(seconds(951782400)), "2000-02-29T00:00:00Z"},
        {Date(seconds(-2208988800)), "1900-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(libraryformat::dateString(c.date), c.text);
        EXPECT_EQ(libraryformat::parseDate(c.text), floorToSecond(c.date)) << c.text;
    }
    for (const char* bad : {"2025-06-18T07:00:00.5Z", "2025-06-18T07:00:00", "2025-06-18T09:00:00+02:00",
                            "2025-06-18 07:00:00Z", "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                            "2025-06-18T24:00:00Z", "2025-06-18T07:00:60Z", "0000-01-01T00:00:00Z",
                            "2025-06-18t07:00:00z", "+2025-06-18T07:00:00Z", ""})
        EXPECT_FALSE(libraryformat::parseDate(bad)) << bad;
    // The first and last second of the years a file holds, kept exactly.
    EXPECT_EQ(libraryformat::parseDate("9999-12-31T23:59:59Z"), Date(seconds(253402300799)));
    EXPECT_EQ(libraryformat::parseDate("0001-01-01T00:00:00Z"), Date(seconds(-62135596800)));
}

// Large enough (over 1 MB) to be written in slices on several threads where the machine has them.
TEST(LibraryFormat, SyntheticLibraryRoundTripsExceptForFractionsOfSeconds) {
    LibraryData data = SyntheticLibrary::make(300, 7);
    // x.999 s everywhere a date can be.
    for (auto& t : data.tabs) {
        t.savedAt += milliseconds(999);
        if (t.readAt) *t.readAt += milliseconds(999);
        if (t.reminderAt) *t.reminderAt += milliseconds(999);
    }
    for (auto& w : data.windows)
        w.savedAt += milliseconds(999);
    for (auto& h : data.hints)
        h.createdAt += milliseconds(999);

    // Vectors that cannot be written, a whole slice of them at the start.
    LibraryData expected = withWholeSeconds(data);
    for (auto it = data.embeddings.begin(); it != std::next(data.embeddings.begin(), 100); ++it) {
        it->second[7] = std::numeric_limits<float>::quiet_NaN();
        expected.embeddings.erase(it->first);
    }

    const std::string bytes = LibraryStore::encode(data);
    ASSERT_GT(bytes.size(), std::size_t{1} << 20);
    auto decoded = LibraryStore::decode(bytes, fixedNow);
    ASSERT_TRUE(decoded);
    expectSameLibrary(*decoded, expected);
    EXPECT_EQ(LibraryStore::encode(*decoded), bytes);

    // save() writes the slices one after another without joining them: the same bytes.
    TempFolder folder;
    LibraryStore(folder / "library.json").save(data);
    EXPECT_EQ(readFile(folder / "library.json"), bytes);
}

TEST(LibraryFormat, BrokenInputs) {
    const std::string cases[] = {
        "",
        "   ",
        "[]",
        "not json",
        "{} x",
        "{}{}",
        "null",
        R"({"version":"1"})",
        R"({"version":1.5})",
        R"({"version":9223372036854775808})",
        R"({"topicsByAI":1})",
        R"({"tabs":{}})",
        R"({"tabs":[{"url":"https://a.ch/"}]})",
        R"({"tabs":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}]})",
        R"({"tabs":[{"id":null,"url":"https://a.ch/"}]})",
        R"({"tabs":[{"id":"E621E1F8C36C495A93FC0C247A3E6E5F","url":"https://a.ch/"}]})",
        minimalTab(R"(,"title":5)"),
        minimalTab(R"(,"tags":["a",null])"),
        minimalTab(R"(,"tabIndex":"3")"),
        minimalTab(R"(,"savedAt":"2025-06-18T07:00:00.123Z")"),
        minimalTab(R"(,"savedAt":"2025-06-18T07:00:00")"),
        minimalTab(R"(,"readAt":1750230000)"),
        minimalTab(R"(,"windowId":"nope")"),
        minimalTab(R"(,"isDemo":"false")"),
        R"({"windows":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","savedAt":"2025-06-18T07:00:00Z","tabIds":[]}]})",
        R"({"windows":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","savedAt":"2025-06-18T07:00:00Z","tabIds":[],"title":null}]})",
        R"({"topics":[{"color":"gelb","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"A","tabIds":[]}]})",
        R"({"hints":[{"createdAt":"2025-06-18T07:00:00Z","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","reason":"r","tabId":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}]})",
        R"({"context":{"folderPaths":[],"freeText":"","hintsPerDay":2}})",
        R"({"context":{"folderPaths":[],"freeText":"","hintHour":null,"hintsPerDay":2}})",
        R"({"embeddings":{"A":null}})",
        R"({"embeddings":{"A":[1,"2"]}})",
        R"({"embeddings":{"A":[1e39]}})",
        R"({"embeddings":[]})",
        R"({"embedderKind":"\ud800"})",
        "{\"embedderKind\":\"a\xFF\"}",
    };
    const Date now = fixedNow;
    for (const std::string& text : cases) {
        EXPECT_FALSE(LibraryStore::decode(text, now)) << text;

        // Through the store: the empty library, one exact copy beside the file, the file untouched.
        TempFolder folder;
        const auto file = folder / "library.json";
        writeFile(file, text);
        LibraryStore store(file, fixedClock());
        EXPECT_TRUE(isEmptyLibrary(store.load())) << text;
        EXPECT_EQ(TempFolder::listing(folder.path()),
                  (std::vector<std::string>{"library.defekt-1750230000.json", "library.json"}))
            << text;
        EXPECT_EQ(readFile(folder / "library.defekt-1750230000.json"), text);
        EXPECT_EQ(readFile(file), text);
        EXPECT_FALSE(store.saveRefusal()) << text;
    }
}

// Windows, topics, hints and the context need every one of their keys: each of them missing, or null,
// breaks the file; a key the reader does not know is skipped; duplicates take the last value.
TEST(LibraryFormat, EveryRequiredKeyOfAnObjectIsNeeded) {
    const std::string id = "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"";
    const std::string date = "\"2025-06-18T07:00:00Z\"";
    struct Kind {
        const char* name;
        std::string before, after; // around the object
        std::vector<std::pair<std::string, std::string>> keys;
    };
    const std::vector<Kind> kinds = {
        {"window", R"({"windows":[)", "]}", {{"id", id}, {"savedAt", date}, {"tabIds", "[" + id + "]"}, {"title", "\"F\""}}},
        {"topic", R"({"topics":[)", "]}",
         {{"color", "\"gelb\""}, {"id", id}, {"isUnsorted", "true"}, {"name", "\"A\""}, {"tabIds", "[]"}}},
        {"hint", R"({"hints":[)", "]}",
         {{"createdAt", date}, {"dismissed", "false"}, {"id", id}, {"reason", "\"r\""}, {"tabId", id}}},
        {"context", R"({"context":)", "}",
         {{"folderPaths", R"(["~\/a"])"}, {"freeText", "\"t\""}, {"hintHour", "9"}, {"hintsPerDay", "2"}}},
    };
    auto document = [](const Kind& kind, std::size_t skipped, const std::string& replacement, const std::string& extra) {
        std::string text = kind.before + "{";
        for (std::size_t k = 0; k < kind.keys.size(); ++k) {
            if (k == skipped && replacement.empty()) continue;
            if (text.back() != '{') text += ",";
            text += "\"" + kind.keys[k].first + "\":" + (k == skipped ? replacement : kind.keys[k].second);
        }
        return text + extra + "}" + kind.after;
    };
    const std::size_t none = SIZE_MAX;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::optional<LibraryData> whole = LibraryStore::decode(document(kind, none, "", ""), fixedNow);
        ASSERT_TRUE(whole);
        const std::optional<LibraryData> unknown =
            LibraryStore::decode(document(kind, none, "", R"(,"zukunft":{"a":[1,null]})"), fixedNow);
        ASSERT_TRUE(unknown);
        EXPECT_EQ(LibraryStore::encode(*unknown), LibraryStore::encode(*whole));
        for (std::size_t k = 0; k < kind.keys.size(); ++k) {
            SCOPED_TRACE(kind.keys[k].first);
            EXPECT_FALSE(LibraryStore::decode(document(kind, k, "", ""), fixedNow));
            EXPECT_FALSE(LibraryStore::decode(document(kind, k, "null", ""), fixedNow));
            // The key once more at the end, with its own value: the same library.
            const std::optional<LibraryData> twice = LibraryStore::decode(
                document(kind, none, "", ",\"" + kind.keys[k].first + "\":" + kind.keys[k].second), fixedNow);
            ASSERT_TRUE(twice);
            EXPECT_EQ(LibraryStore::encode(*twice), LibraryStore::encode(*whole));
        }
    }
    // The values land where they belong.
    const LibraryData context = *LibraryStore::decode(document(kinds[3], none, "", ""), fixedNow);
    EXPECT_EQ(context.context.folderPaths, std::vector<std::string>{"~/a"});
    EXPECT_EQ(context.context.freeText, "t");
    EXPECT_EQ(context.context.hintHour, 9);
    EXPECT_EQ(context.context.hintsPerDay, 2);
    const LibraryData hint = *LibraryStore::decode(document(kinds[2], none, "", ""), fixedNow);
    ASSERT_EQ(hint.hints.size(), 1u);
    EXPECT_EQ(hint.hints[0].reason, "r");
    EXPECT_FALSE(hint.hints[0].dismissed);
    EXPECT_EQ(hint.hints[0].id, hint.hints[0].tabId);
    const LibraryData topic = *LibraryStore::decode(document(kinds[1], none, "", ""), fixedNow);
    ASSERT_EQ(topic.topics.size(), 1u);
    EXPECT_EQ(topic.topics[0].color, "gelb");
    EXPECT_EQ(topic.topics[0].name, "A");
    EXPECT_TRUE(topic.topics[0].isUnsorted);
    const LibraryData window = *LibraryStore::decode(document(kinds[0], none, "", ""), fixedNow);
    ASSERT_EQ(window.windows.size(), 1u);
    EXPECT_EQ(window.windows[0].title, "F");
    EXPECT_EQ(window.windows[0].tabIds, std::vector<Uuid>{window.windows[0].id});
}

// Not JSON at all, though each value the library takes is fine: a reader that skips what it does not
// use must still refuse these, as the whole file is checked before anything is taken from it.
TEST(LibraryFormat, BrokenJsonAnywhereBreaksTheWholeFile) {
    // Arrays and objects nest 1024 deep at most, the document's object included.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string deepest = R"({"future":)" + nested(1023) + "}";
    const std::string deepestInTab = minimalTab((R"(,"future":)" + nested(1021)).c_str());
    EXPECT_TRUE(LibraryStore::decode(deepest, fixedNow));
    EXPECT_TRUE(LibraryStore::decode(deepestInTab, fixedNow));
    const std::string deep = R"({"future":)" + nested(1024) + "}";
    const std::string deepInTab = minimalTab((R"(,"future":)" + nested(1022)).c_str());
    const std::string cases[] = {
        R"({"future":[tru]})",
        R"({"future":nul})",
        R"({"future":01})",
        R"({"future":1.})",
        R"({"future":-})",
        R"({"future":1e})",
        R"({"future":1e400})",
        R"({"future":123456789012345678901234567890})",
        R"({"future":"\x"})",
        R"({"future":"\ud800"})",
        R"({"future":"\udc00x"})",
        R"({"future":{"a" 1}})",
        R"({"future":{"a":1,}})",
        R"({"future":[1,]})",
        R"({"future":[1 2]})",
        R"({"future":{1:2}})",
        R"({"fut\x":1})",
        R"({"\ud800":1})",
        R"({"version":1,})",
        R"({"version":1)",
        R"({"version":1,"tabs":[])",
        R"({"tabs":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","url":"x"})",
        R"({"tabs":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","url":"x"}])",
        R"({"embeddings":{"A":[1,2])",
        R"({"version":1}})",
        R"({"version":1}])",
        R"({"version":1} 2)",
        R"({"tabs":[],})",
        R"({"embeddings":{"A":[1,]}})",
        R"({"embeddings":{"A":[1,2}}})",
        R"({"embeddings":{"A":[1 2]}})",
        R"({"embeddings":{"A":[1],"B":[truex]}})",
        minimalTab(R"(,"future":[1,{"x":fals}])"),
        minimalTab(R"(,"future":"a\qb")"),
        minimalTab(R"(,"tags":["a",])"),
        minimalTab(R"(,"note":"\u12")"),
        "{\"future\":\"a\x01\"}",
        "{\"future\":\"\xC3\x28\"}",
        deep,
        deepInTab,
    };
    for (const std::string& text : cases)
        EXPECT_FALSE(LibraryStore::decode(text, fixedNow)) << text;

    // What is valid stays readable: escapes in keys and values, and values nested in unknown keys.
    auto read = LibraryStore::decode(
        R"({"future":[{"a":[1,-2.5e-3,true,false,null,"\u00e9\ud83d\ude00"]},{}],"v\u0065rsion":3,)"
        R"("tabs":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","url":"https:\/\/a.ch\/","not\u0065":"\"x\"\n",)"
        R"("colour":{"r":[[]]},"tags":["\u0041",""]}]})",
        fixedNow);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->version, 3);
    ASSERT_EQ(read->tabs.size(), 1u);
    EXPECT_EQ(read->tabs[0].url, "https://a.ch/");
    EXPECT_EQ(read->tabs[0].note, "\"x\"\n");
    EXPECT_EQ(read->tabs[0].tags, (std::vector<std::string>{"A", ""}));
}

// Bytes changed at random in a small library: whatever the reader takes is JSON to a full parser too,
// and is written again so that it reads back the same.
TEST(LibraryFormat, ReadsNothingThatIsNotJson) {
    LibraryData base = SyntheticLibrary::make(3, 11);
    base.tabs[0].note = "Tab\t\"zitiert\" / \\ \xC3\xA9 \xF0\x9F\x98\x80";
    std::string text = LibraryStore::encode(base);
    text.insert(1, R"("future":{"a":[1,-2.5e-3,true,false,null,"\u00e9"],"b":{}},)");
    ASSERT_TRUE(LibraryStore::decode(text, fixedNow));

    std::mt19937 random(20251215);
    const std::string alphabet = "{}[]\",:0123456789.eE+-tfnul\\/ \x01\xC3\xFF";
    simdjson::dom::parser parser;
    int accepted = 0;
    for (int round = 0; round < 10000; ++round) {
        std::string mutated = text;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int c = 0; c < changes; ++c) {
            const std::size_t at = random() % mutated.size();
            const char byte = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0: mutated[at] = byte; break;
            case 1: mutated.erase(at, 1); break;
            default: mutated.insert(at, 1, byte); break;
            }
        }
        const auto read = LibraryStore::decode(mutated, fixedNow);
        if (!read) continue;
        ++accepted;
        simdjson::padded_string padded(mutated);
        simdjson::dom::element root;
        ASSERT_EQ(parser.parse(padded).get(root), simdjson::SUCCESS) << mutated;
        const std::string written = LibraryStore::encode(*read);
        const auto again = LibraryStore::decode(written, fixedNow);
        ASSERT_TRUE(again) << mutated;
        ASSERT_EQ(LibraryStore::encode(*again), written) << mutated;
    }
    // Many changes land in texts, where they keep the file readable.
    EXPECT_GT(accepted, 500);
}

TEST(LibraryFormat, LenientInputs) {
    struct Case {
        std::string text;
        std::function<void(const LibraryData&)> check;
    };
    const Case cases[] = {
        {"{}", [](const LibraryData& d) { EXPECT_TRUE(isEmptyLibrary(d)); }},
        {" \n{ }\n", [](const LibraryData& d) { EXPECT_TRUE(isEmptyLibrary(d)); }},
        {R"({"context":null,"embedderKind":null,"embeddings":null,"hints":null,"lastHintDay":null,"tabs":null,)"
         R"("topics":null,"topicsByAI":null,"version":null,"windows":null})",
         [](const LibraryData& d) { EXPECT_TRUE(isEmptyLibrary(d)); }},
        {R"({"version":7,"future":{"x":[1,2]},"tabs":[{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","url":"x","colour":1}]})",
         [](const LibraryData& d) {
             EXPECT_EQ(d.version, 7);
             ASSERT_EQ(d.tabs.size(), 1u);
             EXPECT_EQ(d.tabs[0].id.string(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
             const std::string written = LibraryStore::encode(d);
             EXPECT_EQ(written.find("future"), std::string::npos);
             EXPECT_EQ(written.find("colour"), std::string::npos);
             EXPECT_NE(written.find("\"version\":7"), std::string::npos);
         }},
        {R"({"version":2.0,"embeddings":{"K":[1,-2,0.5]}})",
         [](const LibraryData& d) {
             EXPECT_EQ(d.version, 2);
             EXPECT_EQ(d.embeddings.at("K"), (std::vector<float>{1.0f, -2.0f, 0.5f}));
         }},
        {minimalTab(R"(,"title":null,"domain":null,"note":null,"tags":null,"readAt":null,"topicId":null)"),
         [](const LibraryData& d) {
             ASSERT_EQ(d.tabs.size(), 1u);
             EXPECT_EQ(d.tabs[0].title, "");
             EXPECT_EQ(d.tabs[0].domain, "a.ch");
             EXPECT_FALSE(d.tabs[0].readAt);
             EXPECT_FALSE(d.tabs[0].topicId);
         }},
        {R"({"tabs":[{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","url":"https://WWW.Example.COM/a"},)"
         R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","url":"https://b.ch/","domain":""}]})",
         [](const LibraryData& d) {
             ASSERT_EQ(d.tabs.size(), 2u);
             const SavedTab& t = d.tabs[0];
             EXPECT_EQ(t.domain, "example.com");
             EXPECT_EQ(t.savedAt, fixedNow);
             EXPECT_NE(t.windowId, d.tabs[1].windowId); // a fresh id for each
             EXPECT_EQ(t.windowIndex, 0);
             EXPECT_EQ(t.tabIndex, 0);
             EXPECT_TRUE(t.title.empty() && t.text.empty() && t.summary.empty() && t.note.empty());
             EXPECT_TRUE(t.tags.empty() && t.projectTags.empty());
             EXPECT_FALSE(t.isDemo || t.readAt || t.reminderAt || t.topicId);
             EXPECT_EQ(d.tabs[1].domain, ""); // a given domain is kept, also ""
             // The next save writes every key.
             const std::string written = LibraryStore::encode(d);
             for (const char* key : {"\"domain\"", "\"savedAt\"", "\"windowId\"", "\"windowIndex\"",
                                     "\"tabIndex\"", "\"isDemo\"", "\"projectTags\"", "\"summary\""})
                 EXPECT_NE(written.find(key), std::string::npos) << key;
         }},
    };
    for (const auto& c : cases) {
        auto decoded = LibraryStore::decode(c.text, fixedNow);
        ASSERT_TRUE(decoded) << c.text;
        c.check(*decoded);
    }
}

TEST(LibraryStore, MissingFileGivesEmptyLibraryAndFirstSaveCreatesFolderAndFile) {
    TempFolder folder;
    const auto file = folder / "Kobalind" / "library.json";
    LibraryStore store(file);
    EXPECT_TRUE(isEmptyLibrary(store.load()));
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    EXPECT_FALSE(store.modificationDate());

    store.save(goldenLibrary());
    EXPECT_EQ(readFile(file), fixture("LibraryGolden.json"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Beside the file only the lock file that writers of the library share.
    EXPECT_EQ(TempFolder::listing(file.parent_path()), (std::vector<std::string>{"library.json"}));
    ASSERT_TRUE(store.modificationDate());
    EXPECT_EQ(store.modificationDate()->time_since_epoch(),
              std::chrono::floor<Date::duration>(seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    expectSameLibrary(
        store.load(),
        withWholeSeconds(LibraryStore::decode(fixture("LibraryGolden.json"), fixedNow).value()));
}

TEST(LibraryStore, DefaultFileLivesInTheDataHome) {
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(LibraryStore::defaultURL(), "/data/home/Kobalind/library.json");
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(LibraryStore::defaultURL(), paths::homeDirectory() / ".local/share/Kobalind/library.json");
    EXPECT_EQ(LibraryStore::standard().fileURL(), LibraryStore::defaultURL());
    if (old)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(paths::expandingTilde("~/x"), (paths::homeDirectory() / "x").string());
    EXPECT_EQ(paths::expandingTilde("~other/x"), "~other/x");
}

// A library file that exists but cannot be read must never be replaced by the empty library that load()
// hands out in its place.
TEST(LibraryStore, RefusesToSaveOverAFileItCouldNotRead) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::filesystem::create_directory(file); // stands for any read error: a folder at that path
    writeFile(file / "keep.txt", "x");
    LibraryStore store(file, fixedClock());
    EXPECT_TRUE(isEmptyLibrary(store.load()));
    ASSERT_TRUE(store.saveRefusal());
    try {
        store.save(LibraryData());
        FAIL() << "save must refuse";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Die Bibliothek «" + file.string() +
                      "» konnte nicht gelesen werden (Am Ort der Datei liegt ein Ordner). "
                      "Sie wird nicht überschrieben, damit nichts verloren geht.");
    }
    EXPECT_EQ(TempFolder::listing(folder.path()), std::vector<std::string>{"library.json"});
    EXPECT_EQ(readFile(file / "keep.txt"), "x");

    // Once a load succeeds (here: the path is free again), saving works.
    std::filesystem::remove_all(file);
    store.load();
    EXPECT_FALSE(store.saveRefusal());
    store.save(goldenLibrary());
    EXPECT_EQ(readFile(file), fixture("LibraryGolden.json"));
}

TEST(LibraryStore, RefusesToSaveOverABrokenFileThatCouldNotBeCopied) {
    TempFolder folder;
    const auto file = folder / "library.json";
    writeFile(file, "{broken");
    LibraryStore store(file, fixedClock());
    // Something already occupies the copy's name, so the copy cannot be made.
    std::filesystem::create_directory(store.brokenCopyURL(fixedNow));
    const LibraryStore::ReadResult read = store.read();
    EXPECT_EQ(read.status, LibraryStore::ReadResult::Status::broken);
    EXPECT_TRUE(isEmptyLibrary(read.data));
    EXPECT_FALSE(read.brokenCopy);
    ASSERT_TRUE(store.saveRefusal());
    EXPECT_EQ(read.failure, store.saveRefusal());
    EXPECT_NE(store.saveRefusal()->find("konnte keine Sicherungskopie angelegt werden"), std::string::npos);
    EXPECT_THROW(store.save(LibraryData()), StoreError);
    EXPECT_EQ(readFile(file), "{broken");
}

TEST(LibraryStore, MakesNoSecondCopyOfTheSameBrokenFile) {
    TempFolder folder;
    const auto file = folder / "library.json";
    writeFile(file, "[1,2]");
    Date now = june18;
    LibraryStore store(file, [&] { return now; });
    // Each read names the one copy, also when it only found it there.
    for (int i = 0; i < 3; ++i, now += seconds(1))
        EXPECT_EQ(store.read().brokenCopy, folder / "library.defekt-1750230000.json");
    EXPECT_EQ(TempFolder::listing(folder.path()),
              (std::vector<std::string>{"library.defekt-1750230000.json", "library.json"}));

    // Other broken content is kept as well.
    writeFile(file, "[1,2,3]");
    EXPECT_EQ(store.read().brokenCopy, folder / "library.defekt-1750230003.json");
    EXPECT_EQ(TempFolder::listing(folder.path()),
              (std::vector<std::string>{"library.defekt-1750230000.json",
                                        "library.defekt-1750230003.json", "library.json"}));
    EXPECT_EQ(readFile(folder / "library.defekt-1750230003.json"), "[1,2,3]");
}

// A save is on disk when the call returns: the rename (or link) that puts the new file under its name
// is followed by an fsync of its folder, without which a power loss may bring back the old file.
// Seen through the watch on those calls, for every file the store makes for the user and for the
// app's writer.
TEST(LibraryStore, EveryFileIsPutInPlaceAndThenItsFolderSynced) {
    struct Recorded {
        fileio::DurableCall call;
        std::filesystem::path path;
    };
    struct Case {
        const char* name;
        // Makes the file in `folder`; gives the file that must be durable.
        std::function<std::filesystem::path(const std::filesystem::path& folder)> make;
        fileio::DurableCall put;
    };
    const std::vector<Case> cases = {
        {"a save", [](const auto& folder) {
             LibraryStore(folder / "library.json").save(goldenLibrary());
             return folder / "library.json";
         }, fileio::DurableCall::rename},
        {"the app's writer", [](const auto& folder) {
             Library library(LibraryStore(folder / "library.json"));
             library.replace(goldenLibrary());
             library.flush();
             EXPECT_FALSE(library.lastError());
             return folder / "library.json";
         }, fileio::DurableCall::rename},
        {"a copy of what could not be saved", [](const auto& folder) {
             return LibraryStore(folder / "library.json").keepUnsavedCopy(goldenLibrary()).path.value_or("");
         }, fileio::DurableCall::link},
        {"the copy of a broken file", [](const auto& folder) {
             writeFile(folder / "library.json", "[1]");
             return LibraryStore(folder / "library.json", fixedClock()).read().brokenCopy.value_or("");
         }, fileio::DurableCall::link},
        {"any file replaced atomically", [](const auto& folder) {
             EXPECT_FALSE(fileio::writeAtomically(folder / "settings.json", "{}"));
             return folder / "settings.json";
         }, fileio::DurableCall::rename},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        std::vector<Recorded> calls;
        std::mutex mutex;
        fileio::watchDurableCalls([&](fileio::DurableCall call, const std::filesystem::path& path) {
            std::lock_guard lock(mutex);
            calls.push_back({call, path});
        });
        const std::filesystem::path made = c.make(folder.path());
        fileio::watchDurableCalls({});
        ASSERT_FALSE(made.empty());
        auto put = std::find_if(calls.begin(), calls.end(),
                                [&](const Recorded& r) { return r.call == c.put && r.path == made; });
        ASSERT_NE(put, calls.end());
        EXPECT_TRUE(std::any_of(put + 1, calls.end(), [&](const Recorded& r) {
            return r.call == fileio::DurableCall::syncFolder && r.path == folder.path();
        }));
        EXPECT_TRUE(std::none_of(calls.begin(), put, [&](const Recorded& r) {
            return r.call == fileio::DurableCall::syncFolder;
        }));
    }
}

TEST(LibraryStore, SaveErrorsLeaveTheOldFileAndNoTemporaryFile) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore store(file);
    store.save(goldenLibrary());
    const std::string before = readFile(file);

    // The write itself fails part way: the file size limit makes write() fail with EFBIG.
    LibraryData big = SyntheticLibrary::make(40, 3);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    limit.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
        store.save(big);
        ADD_FAILURE() << "save must fail";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "Die Bibliothek konnte nicht nach «" + file.string() +
                                             "» geschrieben werden: Die Datei ist zu gross.");
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(TempFolder::listing(folder.path()), (std::vector<std::string>{"library.json"}));

    // The rename fails: a folder that is not empty sits at the path.
    const auto blocked = folder / "blocked.json";
    std::filesystem::create_directory(blocked);
    writeFile(blocked / "x", "x");
    EXPECT_THROW(LibraryStore(blocked).save(goldenLibrary()), StoreError);
    EXPECT_EQ(TempFolder::listing(folder.path()), (std::vector<std::string>{"blocked.json",
                                                                           "library.json"}));

    // The folder cannot be made: a plain file stands where it should be.
    writeFile(folder / "plain", "x");
    try {
        LibraryStore(folder / "plain" / "Kobalind" / "library.json").save(LibraryData());
        ADD_FAILURE() << "save must fail";
    } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Der Ordner «" + (folder / "plain" / "Kobalind").string() +
                                                  "» konnte nicht angelegt werden: ",
                                              0),
                  0u)
            << e.what();
    }
    EXPECT_EQ(readFile(folder / "plain"), "x");
}

// A vector with NaN or infinity has no JSON spelling; it must not make every later save fail.
TEST(LibraryStore, DropsVectorsThatCannotBeWritten) {
    TempFolder folder;
    LibraryStore store(folder / "library.json");
    LibraryData data;
    data.embeddings["A"] = {1.0f, std::numeric_limits<float>::infinity()};
    data.embeddings["B"] = {0.25f};
    data.embeddings["C"] = {std::numeric_limits<float>::quiet_NaN()};
    store.save(data);
    const LibraryData back = store.load();
    EXPECT_EQ(back.embeddings, (std::map<std::string, std::vector<float>>{{"B", {0.25f}}}));
}

// ------------------------------------------------------------------------------------------------
// Sharing the file with other writers

namespace {

std::vector<std::string> temporaryFiles(const std::filesystem::path& folder, const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& entry : TempFolder::listing(folder))
        if (entry.starts_with("." + name + ".") && entry != "." + name + ".lock") found.push_back(entry);
    return found;
}

// Runs `work` in a child process and kills it once `ready` holds (looked at every 100 µs, for at
// most ten seconds) and `delay` has passed.
void killDuring(const std::function<void()>& work, const std::function<bool()>& ready,
                std::chrono::microseconds delay) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        work();
        ::_exit(0);
    }
    for (int i = 0; i < 100000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
}

} // namespace

// A writer killed half-way leaves its temporary file behind (up to the library's size); the next save,
// holding the lock, removes every one whose writer is gone, and the library itself is always whole.
TEST(LibraryStore, TemporaryFilesOfKilledSavesAreRemovedByTheNextSave) {
    TempFolder folder;
    const auto file = folder / "library.json";
    const LibraryData big = SyntheticLibrary::make(600, 11);
    LibraryStore(file).save(big);
    const std::string whole = readFile(file);
    std::mt19937 random(3);
    std::size_t leftBehind = 0;
    for (int round = 0; round < 8; ++round) {
        // Killed while a temporary file of its own is being written.
        const std::vector<std::string> before = temporaryFiles(folder.path(), "library.json");
        killDuring(
            [&] {
                LibraryStore store(file);
                for (;;) store.save(big);
            },
            [&] {
                for (const std::string& name : temporaryFiles(folder.path(), "library.json"))
                    if (std::find(before.begin(), before.end(), name) == before.end()) return true;
                return false;
            },
            std::chrono::microseconds(random() % 2000));
        leftBehind = std::max(leftBehind, temporaryFiles(folder.path(), "library.json").size());
        EXPECT_EQ(readFile(file), whole) << round;
    }
    EXPECT_GT(leftBehind, 0u) << "no kill landed during a write";
    EXPECT_LE(leftBehind, 1u) << "each save removes what the killed ones before it left";

    LibraryStore(file).save(LibraryData());
    EXPECT_EQ(TempFolder::listing(folder.path()), (std::vector<std::string>{"library.json"}));
}

// Only files whose writer is gone are removed: a live writer holds an flock on its temporary file.
TEST(LibraryStore, TemporaryFilesOfLiveWritersStay) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::string live;
    int fd = fileio::createTemporary(file, live);
    ASSERT_GE(fd, 0);
    writeFile(folder / ".library.json.Ab12Cd", "verwaist"); // a dead writer's
    writeFile(folder / ".library.json.zu-lang", "fremd");   // not a temporary file of the library
    LibraryStore(file).save(LibraryData());
    std::vector<std::string> expected{std::filesystem::path(live).filename().string(),
                                      ".library.json.zu-lang", "library.json"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(TempFolder::listing(folder.path()), expected);
    ::close(fd);
}

// A symbolic link at the library's path stays a link: the file it names is read and replaced, with the
// temporary file and the lock beside that file.
TEST(LibraryStore, ALinkAtThePathIsFollowedAndKept) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "sync");
    std::filesystem::create_directories(folder / "app");
    const auto target = folder / "sync" / "bibliothek.json";
    const auto link = folder / "app" / "library.json";
    std::filesystem::create_symlink("../sync/bibliothek.json", link); // relative, and dangling for now

    LibraryStore store(link);
    EXPECT_TRUE(isEmptyLibrary(store.load()));
    store.save(goldenLibrary());
    ASSERT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(target), fixture("LibraryGolden.json"));

    LibraryData changed = store.load();
    changed.tabs.at(0).note = "über den Link";
    const FileIdentity written = store.save(changed);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(LibraryStore(target).load().tabs.at(0).note, "über den Link");
    EXPECT_EQ(store.identity(), written); // the identity of the target, seen through the link
    EXPECT_EQ(TempFolder::listing(folder / "app"), std::vector<std::string>{"library.json"});
    EXPECT_EQ(TempFolder::listing(folder / "sync"), (std::vector<std::string>{"bibliothek.json"}));

    // A broken target is copied aside in its own folder.
    writeFile(target, "{kaputt");
    LibraryStore clocked(link, fixedClock());
    EXPECT_TRUE(isEmptyLibrary(clocked.load()));
    EXPECT_EQ(readFile(folder / "sync" / "library.defekt-1750230000.json"), "{kaputt");
}

// The copy of a broken file appears under its final name only when it is whole, however the process
// making it ends.
TEST(LibraryStore, ACopyOfABrokenFileIsNeverLeftTruncated) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::string broken = "{\"tabs\":[\"";
    broken.append(24u << 20, 'x'); // an unterminated string of 24 MB
    writeFile(file, broken);
    std::mt19937 random(5);
    for (int round = 0; round < 12; ++round) {
        killDuring(
            [&] {
                LibraryStore store(file, [round] { return june18 + seconds(round); });
                store.load();
            },
            [] { return true; }, std::chrono::microseconds(random() % 150000));
        for (const std::string& name : TempFolder::listing(folder.path())) {
            if (!name.starts_with("library.defekt-")) continue;
            EXPECT_EQ(std::filesystem::file_size(folder / name), broken.size()) << name;
            std::filesystem::remove(folder / name); // so the next child copies again
        }
    }
    // The next reader cleans up after the killed ones and makes the copy.
    LibraryStore store(file, fixedClock());
    EXPECT_TRUE(isEmptyLibrary(store.load()));
    EXPECT_FALSE(store.saveRefusal());
    EXPECT_EQ(TempFolder::listing(folder.path()),
              (std::vector<std::string>{"library.defekt-1750230000.json", "library.json"}));
    EXPECT_EQ(readFile(folder / "library.defekt-1750230000.json"), broken);
}

// A big file's bytes go back to the system while it is decoded. When its last tab then breaks a rule,
// the copy kept aside is still the file byte for byte, not the zeros left where the bytes were.
TEST(LibraryStore, ABigFileBrokenAtItsEndIsCopiedWhole) {
    TempFolder folder;
    const auto file = folder / "library.json";
    const std::string tab = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","text":")" + std::string(7000, 't') +
                            R"(","url":"https://a.ch/"},)";
    std::string text = "{\"tabs\":[";
    while (text.size() < libraryformat::keptParserLimit + (4u << 20))
        text += tab;
    text += R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"}]})"; // no url
    writeFile(file, text);

    LibraryStore store(file, fixedClock());
    const LibraryStore::ReadResult read = store.read();
    EXPECT_EQ(read.status, LibraryStore::ReadResult::Status::broken);
    ASSERT_TRUE(read.brokenCopy);
    EXPECT_TRUE(readFile(*read.brokenCopy) == text);
    EXPECT_FALSE(store.saveRefusal());

    // Mended, the same file reads whole.
    text.replace(text.size() - 3, 3, R"(,"url":"x"}]})");
    writeFile(file, text);
    const LibraryStore::ReadResult again = store.read();
    ASSERT_EQ(again.status, LibraryStore::ReadResult::Status::ok);
    EXPECT_EQ(again.data.tabs.back().url, "x");
    EXPECT_EQ(again.data.tabs.front().text, std::string(7000, 't'));
}

// The reader never looks back at bytes it has reported as passed: overwritten there at once, the
// document still gives the same library.
TEST(LibraryFormat, BytesReportedAsPassedAreNotReadAgain) {
    const LibraryData data = SyntheticLibrary::make(2500, 3);
    const std::string bytes = LibraryStore::encode(data);
    ASSERT_GT(bytes.size(), std::size_t{16} << 20);
    simdjson::padded_string padded(bytes);
    char* begin = padded.data();
    std::vector<std::size_t> reported;
    const auto read = libraryformat::decodePadded(begin, bytes.size(), fixedNow, [&](std::size_t upTo) {
        ASSERT_LE(upTo, bytes.size());
        if (!reported.empty()) {
            ASSERT_GE(upTo, reported.back());
        }
        std::memset(begin, '#', upTo);
        reported.push_back(upTo);
    });
    ASSERT_TRUE(read);
    EXPECT_GE(reported.size(), 2u);
    EXPECT_EQ(LibraryStore::encode(*read), bytes);
}

// Giving pages back keeps the buffer's partial pages at either end and zeroes the whole ones.
TEST(MemoryPages, GivesBackTheWholePagesInsideTheRange) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<char> buffer(8 * page, 'x');
    char* start = buffer.data() + 100;
    const std::size_t size = 5 * page;
    memorypages::giveBack(start, size);
    const auto firstWhole = static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page - reinterpret_cast<std::uintptr_t>(buffer.data()));
    const auto endWhole = static_cast<std::size_t>(
        (reinterpret_cast<std::uintptr_t>(start) + size) / page * page - reinterpret_cast<std::uintptr_t>(buffer.data()));
    ASSERT_LT(firstWhole, endWhole);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const char expected = i >= firstWhole && i < endWhole ? '\0' : 'x';
        ASSERT_EQ(buffer[i], expected) << i;
    }
    memorypages::giveBack(start, 10); // less than a page: nothing
    EXPECT_EQ(buffer[100], 'x');
}

// One store used by several threads at once: loads of a broken file make one copy and never a refusal.
TEST(LibraryStore, ServesSeveralThreadsAtOnce) {
    TempFolder folder;
    const auto file = folder / "library.json";
    writeFile(file, "[1,2]");
    LibraryStore store(file, fixedClock());
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(isEmptyLibrary(store.load()));
                EXPECT_FALSE(store.saveRefusal()) << *store.saveRefusal();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(TempFolder::listing(folder.path()),
              (std::vector<std::string>{"library.defekt-1750230000.json", "library.json"}));
    store.save(goldenLibrary());
    EXPECT_EQ(readFile(file), fixture("LibraryGolden.json"));
}

// A program that rewrites the file in place (truncate, then write) is caught half-way now and then; such
// a read is tried again and the file is neither reported broken nor copied aside.
TEST(LibraryStore, AReadThatRacesAnInPlaceWriteIsRetried) {
    TempFolder folder;
    const auto file = folder / "library.json";
    const std::string bytes = LibraryStore::encode(SyntheticLibrary::make(40, 9));
    writeFile(file, bytes);
    // Another program rewrites the file in place, slowly: it truncates it and writes one of 80 steps
    // each time the reader has read (and closed) the file, so every read the store makes meets a
    // half-written file that moves on right after, for more tries than any fixed limit would allow.
    const int events = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(events, 0);
    ASSERT_GE(::inotify_add_watch(events, file.c_str(), IN_CLOSE_NOWRITE), 0);
    constexpr std::size_t steps = 80;
    const std::size_t step = (bytes.size() + steps - 1) / steps;
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::size_t reads = 0;
    std::atomic<bool> written = false;
    std::thread rewriter([&] {
        struct Written {
            std::atomic<bool>& flag;
            ~Written() { flag = true; }
        } mark{written};
        for (std::size_t done = 0; done < bytes.size();) {
            const std::size_t size = std::min(step, bytes.size() - done);
            ASSERT_EQ(::write(fd, bytes.data() + done, size), static_cast<ssize_t>(size));
            done += size;
            if (done == bytes.size()) break;
            // The next step once the reader has closed the file again.
            alignas(inotify_event) char buffer[4096];
            ASSERT_GT(::read(events, buffer, sizeof buffer), 0);
            ++reads;
        }
    });
    LibraryStore store(file, fixedClock());
    // Patience to outlast the slowest machine: what counts here is that every racing read is tried again.
    store.setReadPatience(std::chrono::hours(1));
    const LibraryStore::ReadResult read = store.read();
    // A read that gave up early leaves the rewriter waiting for the next one: it gets them here.
    while (!written) ::close(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    rewriter.join();
    ::close(fd);
    ::close(events);
    EXPECT_GE(reads, steps - 1);
    EXPECT_EQ(read.status, LibraryStore::ReadResult::Status::ok);
    EXPECT_EQ(read.data.tabs.size(), 40u);
    EXPECT_EQ(TempFolder::listing(folder.path()), std::vector<std::string>{"library.json"});
}

// The conditional save: written when the file is as expected, else rebuilt from the file as it is now.
TEST(LibraryStore, ASaveChecksTheFileAgainstTheIdentityItExpects) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore store(file);
    LibraryStore::ReadResult first = store.read();
    EXPECT_EQ(first.status, LibraryStore::ReadResult::Status::missing);
    int asked = 0;
    auto rebase = [&](const LibraryData* current) -> std::optional<LibraryData> {
        ++asked;
        if (!current) return std::nullopt;
        LibraryData again = *current;
        again.embedderKind = "neu";
        return again;
    };
    LibraryStore::SaveResult saved = store.save(goldenLibrary(), first.identity, rebase);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(store.identity(), saved.identity);

    // Another program writes; a save against the old identity is rebuilt from its file.
    LibraryData theirs = goldenLibrary();
    theirs.tabs.resize(1);
    LibraryStore(file).save(theirs);
    saved = store.save(goldenLibrary(), saved.identity, rebase);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(saved.rebased);
    EXPECT_EQ(saved.rebased->tabs.size(), 1u);
    EXPECT_EQ(store.load().embedderKind, "neu");
    EXPECT_EQ(store.identity(), saved.identity);

    // A rebase that gives nothing writes nothing.
    std::filesystem::remove(file);
    saved = store.save(goldenLibrary(), saved.identity, rebase);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(saved.written);
    EXPECT_FALSE(std::filesystem::exists(file));
}

// The previous output, and what the next one copies from it or has written anew.
class Recording : public libraryformat::Output {
  public:
    explicit Recording(const std::string& previous) : previous_(previous) {}
    void write(std::string_view bytes) override { bytes_.append(bytes); }
    bool readPrevious(std::size_t offset, std::size_t size, std::string& into) const override {
        if (offset + size > previous_.size()) return false;
        into.assign(previous_, offset, size);
        copied += size;
        return true;
    }
    std::string bytes_;
    mutable std::atomic<std::size_t> copied = 0;

  private:
    const std::string& previous_;
};

// Tabs appended behind the others (a sleep run's) leave the pieces before them as they were: those
// are copied from the previous output, not formatted again.
TEST(LibraryFormatAgain, AppendedTabsLeaveTheEarlierPiecesToBeCopied) {
    LibraryData data = SyntheticLibrary::make(3000, 7);
    data.embeddings.clear(); // only the tabs' pieces
    libraryformat::PieceCache cache;
    const std::string none;
    Recording first(none);
    libraryformat::encodeTo(data, first, cache, false);
    ASSERT_TRUE(first.bytes_ == libraryformat::encode(data));

    const LibraryData more = SyntheticLibrary::make(1000, 8);
    for (const SavedTab& tab : more.tabs) data.tabs.push_back(tab);
    Recording second(first.bytes_);
    libraryformat::encodeTo(data, second, cache, true);
    EXPECT_TRUE(second.bytes_ == libraryformat::encode(data));
    // The first 2560 tabs (five whole pieces of 512) are copied whole; the piece the old last tab
    // was in had fewer tabs then: it is read too, its old tabs are taken from it and only the new
    // tabs are formatted. So every piece of the first output is read once, nothing more.
    LibraryData front;
    for (std::size_t i = 0; i < 3000; ++i) front.tabs.push_back(data.tabs[i]);
    // Their items as written, less the five commas between the six pieces (written, not copied).
    const std::size_t sixPieces = libraryformat::encode(front).size() - libraryformat::encode(LibraryData{}).size() - 5;
    EXPECT_EQ(second.copied, sixPieces);
}

// The previous output changed under the writer's feet without a change of its size (a program that
// writes into the file through a mapping): a piece whose bytes read no longer have the digest they
// were written with is formatted from memory, never copied, wherever in it the change lies and however
// small it is. The next output is always the bytes of a fresh formatting.
TEST(LibraryFormatAgain, APieceChangedInPlaceIsFormattedNotCopied) {
    LibraryData data = SyntheticLibrary::make(3000, 21);
    ASSERT_FALSE(data.embeddings.empty());
    const std::string expected = libraryformat::encode(data);
    const std::size_t tabs = expected.rfind("\"tabs\":[");
    const std::size_t vectors = expected.find("\"embeddings\":{");
    const std::size_t tabsEnd = expected.rfind("],\"topics\":[");
    ASSERT_NE(tabs, std::string::npos);
    ASSERT_NE(tabsEnd, std::string::npos);
    ASSERT_NE(vectors, std::string::npos);
    struct Edit {
        const char* name;
        std::function<void(std::string&)> apply;
    };
    auto flip = [](std::size_t at) { return [at](std::string& bytes) { bytes[at] = bytes[at] == '1' ? '2' : '1'; }; };
    const std::vector<Edit> edits = {
        {"first byte of the first tab", flip(tabs + 9)},
        {"a byte in the middle of the tabs", flip(tabs + (expected.size() - tabs) / 2)},
        {"a byte just before the tabs end", flip(tabsEnd - 3)},
        {"first digit of the vectors", flip(expected.find_first_of("0123456789", vectors + 60))},
        {"a byte in the middle of the vectors", flip(vectors + (tabs - vectors) / 2)},
        {"two neighbours swapped in a tab",
         [&](std::string& bytes) {
             const std::size_t at = bytes.find("\"title\":\"", tabs + (bytes.size() - tabs) / 3) + 9;
             std::swap(bytes[at], bytes[at + 1]);
         }},
        {"the same length of other text in a vector",
         [&](std::string& bytes) {
             const std::size_t at = bytes.find("0.", vectors + (tabs - vectors) / 3);
             bytes.replace(at, 2, "1.");
         }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        libraryformat::PieceCache cache;
        const std::string none;
        Recording first(none);
        libraryformat::encodeTo(data, first, cache, false);
        ASSERT_TRUE(first.bytes_ == expected);
        std::string changed = first.bytes_;
        edit.apply(changed);
        ASSERT_EQ(changed.size(), expected.size());
        ASSERT_NE(changed, expected);
        // Nothing changed in memory: without the digests every piece would be copied as it lies.
        Recording second(changed);
        libraryformat::encodeTo(data, second, cache, true);
        EXPECT_TRUE(second.bytes_ == expected);
        EXPECT_GT(second.copied, 0u);
    }
}

// A thread that formats a large library again formats only the pieces whose tabs changed (and the
// vector cache when it changed) and joins the rest from its last formatting: after every kind of
// change the bytes are those a thread that never formatted anything before writes.
TEST(LibraryFormatAgain, AfterEachChangeTheBytesAreThoseOfAFreshFormatting) {
    LibraryData data = SyntheticLibrary::make(3000, 3);
    auto fresh = [](const LibraryData& value) {
        std::string bytes;
        std::thread([&] { bytes = LibraryStore::encode(value); }).join();
        return bytes;
    };
    struct Change {
        const char* name;
        std::function<void(LibraryData&)> apply;
    };
    const std::vector<Change> changes = {
        {"nothing", [](LibraryData&) {}},
        {"one note", [](LibraryData& d) { d.tabs[1500].note = "Notiz \"neu\" / zwei"; }},
        {"two tabs far apart", [](LibraryData& d) { d.tabs[3].title = "Eins"; d.tabs[2900].readAt = Date(seconds(1760000000)); }},
        {"one vector", [](LibraryData& d) { d.embeddings[d.tabs[10].id.string()] = {0.5f, -0.25f}; }},
        {"vector dropped", [](LibraryData& d) { d.embeddings.erase(d.tabs[11].id.string()); }},
        {"tab in front", [](LibraryData& d) { d.tabs.insert(d.tabs.begin(), d.tabs[7]); d.tabs[0].note = "vorne"; }},
        {"last tab gone", [](LibraryData& d) { d.tabs.pop_back(); }},
        {"hints and topics", [](LibraryData& d) { d.hints.clear(); d.topics.front().name = "Anders"; }},
        {"all vectors gone", [](LibraryData& d) { d.embeddings.clear(); }},
        {"same tab again, value unchanged", [](LibraryData& d) { d.tabs[100] = SavedTab(d.tabs[100]); }},
        {"tabs appended", [](LibraryData& d) {
             const LibraryData more = SyntheticLibrary::make(700, 5);
             for (const SavedTab& tab : more.tabs) d.tabs.push_back(tab);
         }},
        {"one tab appended", [](LibraryData& d) { d.tabs.push_back(SyntheticLibrary::make(1, 6).tabs[0]); }},
    };
    // Saved after each change, the file copies the parts of unchanged tabs from the one saved before.
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore store(file);
    store.save(data);
    ASSERT_EQ(LibraryStore::encode(data), fresh(data));
    ASSERT_TRUE(readFile(file) == fresh(data));
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply(data);
        const std::string again = LibraryStore::encode(data);
        EXPECT_TRUE(again == fresh(data));
        EXPECT_EQ(LibraryStore::decode(again, Date{})->tabs, data.tabs);
        store.save(data);
        EXPECT_TRUE(readFile(file) == again);
    }

    // Another program's file in between, in place or replaced: nothing is copied from it.
    LibraryData other = SyntheticLibrary::make(3000, 4);
    writeFile(file, LibraryStore::encode(other));
    data.tabs[5].note = "nach dem fremden Schreiben";
    store.save(data);
    EXPECT_TRUE(readFile(file) == fresh(data));
    {
        const std::string foreign = LibraryStore::encode(other);
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, foreign.data(), std::min(foreign.size(), std::size_t{1} << 20), 0), 1 << 20);
        ::close(fd);
    }
    data.tabs[6].note = "nach dem Schreiben an Ort und Stelle";
    store.save(data);
    EXPECT_TRUE(readFile(file) == fresh(data));
}

// A file that was read, not written, seeds the cache: a part of it is copied only where its bytes are
// exactly what the writer makes of the values read from it. Files of another program (other spacing,
// escapes or key order, keys the reader fills in) are formatted anew where they differ, and the
// result is always the bytes of a fresh formatting.
TEST(LibraryFormatAgain, AFileThatWasReadIsCopiedOnlyWhereItIsTheWritersOwn) {
    const LibraryData original = SyntheticLibrary::make(3000, 11);
    const std::string own = libraryformat::encode(original);
    // Edits of the file's text at the n-th tab (counted from 0), each leaving it readable.
    auto tabAt = [](const std::string& text, int n) {
        std::size_t at = text.find("\"tabs\":[{");
        for (int i = 0; i <= n; ++i) at = text.find("{\"domain\":", at + 1);
        return at;
    };
    auto editTab = [&](std::string text, int n, const std::function<void(std::string&)>& edit) {
        const std::size_t from = tabAt(text, n), to = text.find("}", from) + 1;
        std::string tab = text.substr(from, to - from);
        edit(tab);
        return text.replace(from, to - from, tab);
    };
    // everyPiece: every piece is read (a changed one to take its unchanged tabs from).
    enum class Copied { everything, everyPiece, allButOnePiece, allButOneVectorPiece, nothing };
    struct Case {
        const char* name;
        std::string file;
        std::function<void(LibraryData&)> change;
        Copied copied;
    };
    const std::vector<Case> cases = {
        {"our own file", own, [](LibraryData&) {}, Copied::everything},
        {"our own file, one tab changed after the read", own,
         [](LibraryData& d) { d.tabs.edit(1500).note = "geändert"; }, Copied::everyPiece},
        {"a slash not escaped in one tab",
         editTab(own, 700, [](std::string& t) { t.replace(t.find("\\/"), 2, "/"); }), {}, Copied::allButOnePiece},
        {"the keys of one tab in another order",
         editTab(own, 1200, [](std::string& t) {
             const std::size_t id = t.find(",\"id\":"), next = t.find(",\"isDemo\":");
             const std::string domain = t.substr(1, id - 1), idField = t.substr(id + 1, next - id - 1);
             t = "{" + idField + "," + domain + t.substr(next);
         }),
         {}, Copied::allButOnePiece},
        {"one tab without a window id (the reader makes one up)",
         editTab(own, 2900, [](std::string& t) {
             const std::size_t at = t.find(",\"windowId\":");
             t.erase(at, t.find(",\"windowIndex\":") - at);
         }),
         {}, Copied::allButOnePiece},
        {"a vector component with a trailing zero",
         [&] {
             std::string text = own;
             const std::size_t at = text.find("\":[", text.find("\"embeddings\":{")) + 3;
             text.insert(text.find_first_of(",]", at), "0");
             return text;
         }(),
         {}, Copied::allButOneVectorPiece},
        {"another program's spacing", nlohmann::json::parse(own).dump(1), {}, Copied::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string padded = c.file;
        padded.resize(c.file.size() + libraryformat::padding);
        libraryformat::FoundPieces found;
        std::optional<LibraryData> data = libraryformat::decodePadded(padded.data(), c.file.size(), Date{}, {}, &found);
        ASSERT_TRUE(data);
        libraryformat::PieceCache cache;
        std::shared_ptr<libraryformat::PieceCache::Check> check = cache.seed(*data, found);
        // Nothing is copied before the check has run.
        {
            Recording early(c.file);
            libraryformat::PieceCache unchecked;
            unchecked.seed(*data, found);
            libraryformat::encodeTo(*data, early, unchecked, true);
            EXPECT_EQ(early.copied, 0u);
            EXPECT_TRUE(early.bytes_ == libraryformat::encode(*data));
        }
        check->run(
            [&](std::size_t offset, std::size_t size, std::string& into) {
                if (offset + size > c.file.size()) return false;
                into.assign(c.file, offset, size);
                return true;
            },
            2, {});
        if (c.change) c.change(*data);
        Recording out(c.file);
        libraryformat::encodeTo(*data, out, cache, true);
        EXPECT_TRUE(out.bytes_ == libraryformat::encode(*data));

        // Copied piece by piece, without the commas between them.
        std::size_t tabs = 0, vectors = 0;
        for (const auto& piece : found.tabPieces) tabs += piece.size;
        for (const auto& piece : found.vectorPieces) vectors += piece.size;
        ASSERT_EQ(found.tabPieces.size(), 6u);
        switch (c.copied) {
        case Copied::everything:
            EXPECT_EQ(out.copied, tabs + vectors);
            EXPECT_EQ(out.bytes_.size(), c.file.size());
            break;
        case Copied::everyPiece:
            EXPECT_EQ(out.copied, tabs + vectors);
            break;
        case Copied::allButOnePiece: {
            const std::size_t left = tabs + vectors - out.copied;
            EXPECT_TRUE(std::any_of(found.tabPieces.begin(), found.tabPieces.end(),
                                    [&](const auto& piece) { return piece.size == left; }))
                << left << " bytes not copied";
            break;
        }
        case Copied::allButOneVectorPiece: {
            const std::size_t left = tabs + vectors - out.copied;
            ASSERT_GT(found.vectorPieces.size(), 1u);
            EXPECT_TRUE(std::any_of(found.vectorPieces.begin(), found.vectorPieces.end(),
                                    [&](const auto& piece) { return piece.size == left; }))
                << left << " bytes not copied";
            break;
        }
        case Copied::nothing:
            EXPECT_EQ(out.copied, 0u);
            break;
        }
    }
}

// A save that begins while the check is still under way copies what has passed so far (the vectors
// first, from the last piece on, as the check goes) and formats the rest: the same bytes either way.
TEST(LibraryFormatAgain, ASaveDuringTheCheckCopiesWhatHasPassedSoFar) {
    const LibraryData original = SyntheticLibrary::make(3000, 14);
    const std::string file = libraryformat::encode(original);
    std::string padded = file;
    padded.resize(file.size() + libraryformat::padding);
    libraryformat::FoundPieces found;
    const std::optional<LibraryData> data = libraryformat::decodePadded(padded.data(), file.size(), Date{}, {}, &found);
    ASSERT_TRUE(data);
    ASSERT_GE(found.vectorPieces.size(), 2u);
    std::size_t allVectors = 0;
    for (const auto& piece : found.vectorPieces) allVectors += piece.size;
    const std::size_t lastTabPiece = found.tabPieces.back().size;
    const std::size_t lastVectorPiece = found.vectorPieces.back().size;
    struct Case {
        std::size_t reads;    // pieces the check gets to read before it is stopped
        std::size_t expected; // bytes the save then copies
    };
    for (const Case c : {Case{0, 0}, Case{1, lastVectorPiece}, Case{found.vectorPieces.size(), allVectors},
                         Case{found.vectorPieces.size() + 1, allVectors + lastTabPiece}}) {
        SCOPED_TRACE(c.reads);
        libraryformat::PieceCache cache;
        std::shared_ptr<libraryformat::PieceCache::Check> check = cache.seed(*data, found);
        std::stop_source stop;
        std::size_t reads = 0;
        check->run(
            [&](std::size_t offset, std::size_t size, std::string& into) {
                into.assign(file, offset, size);
                if (++reads == c.reads) stop.request_stop();
                return reads <= c.reads;
            },
            1, stop.get_token());
        Recording out(file);
        libraryformat::encodeTo(*data, out, cache, true);
        EXPECT_TRUE(out.bytes_ == file);
        EXPECT_EQ(out.copied, c.expected);
    }
}

// The store seeds its next save from the file it read, checks the parts in the background and copies
// only what passed, from the very file that was read: whatever happens to the file between the read
// and the save, the save writes the bytes of a fresh formatting of its value.
TEST(LibraryFormatAgain, ASaveAfterAReadWritesTheBytesOfAFreshFormatting) {
    const LibraryData original = SyntheticLibrary::make(3000, 12);
    const std::string own = LibraryStore::encode(original);
    auto inPlace = [](const std::filesystem::path& file, std::size_t offset, std::string_view bytes) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };
    struct Case {
        const char* name;
        std::string file;
        // What happens to the file between the read (and its check) and the save.
        std::function<void(const std::filesystem::path&)> meanwhile;
        // What happens to it before the read.
        std::function<void(const std::filesystem::path&)> before = {};
    };
    // Another program's shared writable mapping of the file: a page it dirtied before the read takes
    // later changes without moving the file's times (they move at the page's first write only).
    const std::size_t titleAt = own.find("\"title\":\"", own.find("\"tabs\":[")) + 9;
    auto mapping = std::make_shared<char*>(nullptr);
    auto mapForWriting = [&, mapping](const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* at = ::mmap(nullptr, own.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(at, MAP_FAILED);
        *mapping = static_cast<char*>(at);
        (*mapping)[titleAt] = own[titleAt]; // dirties the page, unchanged
    };
    const std::vector<Case> cases = {
        {"our own file", own, {}},
        {"another program's spacing", nlohmann::json::parse(own).dump(2), {}},
        {"replaced by another program",
         own,
         [](const std::filesystem::path& file) {
             LibraryData other = SyntheticLibrary::make(3000, 13);
             writeFile(file.string() + ".neu", LibraryStore::encode(other));
             std::filesystem::rename(file.string() + ".neu", file);
         }},
        {"one tab's bytes changed in place",
         own,
         [&](const std::filesystem::path& file) {
             // The same length, still a library: copied from, it would give a wrong title.
             const std::size_t at = own.find("\"title\":\"", own.find("\"tabs\":[")) + 9;
             inPlace(file, at, own[at] == 'X' ? "Y" : "X");
         }},
        {"one tab's bytes changed in place, its times set back",
         own,
         [&](const std::filesystem::path& file) {
             struct stat info {};
             ASSERT_EQ(::stat(file.c_str(), &info), 0);
             inPlace(file, titleAt, own[titleAt] == 'X' ? "Y" : "X");
             const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             const timespec times[2] = {info.st_atim, info.st_mtim};
             EXPECT_EQ(::futimens(fd, times), 0);
             ::close(fd);
         }},
        {"one tab's bytes changed through a shared mapping after the check",
         own,
         [&, mapping](const std::filesystem::path&) {
             (*mapping)[titleAt] = own[titleAt] == 'X' ? 'Y' : 'X';
         },
         mapForWriting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "library.json";
        writeFile(file, c.file);
        if (c.before) c.before(file);
        LibraryStore store(file);
        LibraryData data = store.load();
        ASSERT_EQ(data.tabs.size(), 3000u);
        store.awaitPieceCheck();
        if (c.meanwhile) c.meanwhile(file);
        data.tabs.edit(2000).note = "nach dem Lesen";
        store.save(data);
        EXPECT_TRUE(readFile(file) == LibraryStore::encode(data));
        // The next save builds on the one written now.
        data.tabs.edit(10).title = "Zweimal";
        store.save(data);
        EXPECT_TRUE(readFile(file) == LibraryStore::encode(data));
        if (*mapping) ::munmap(std::exchange(*mapping, nullptr), own.size());
    }
}

// A regrouping gives every tab a new topic, and a sleep run's tabs bring vectors whose keys fall
// between the old ones. The next output takes each tab up to its topic, and each vector still kept
// under its key, from the previous output (every piece of it is read) and formats only the rest: the
// bytes are always those of a fresh formatting. A tab changed anywhere before its topic is formatted
// anew, field by field; the same holds on top of an output that was itself put together this way, and
// of a file that was read and checked.
TEST(LibraryFormatAgain, ARegroupingCopiesEachTabUpToItsTopicAndTheVectorsKeptUnderTheirKeys) {
    LibraryData data = SyntheticLibrary::make(3000, 21);
    std::mt19937 random(21);
    auto regroup = [&](LibraryData& d) {
        const Uuid topics[3] = {Uuid::random(), Uuid::random(), Uuid::random()};
        for (std::size_t i = 0; i < d.tabs.size(); ++i)
            d.tabs.edit(i).topicId = i % 11 == 0 ? std::nullopt : std::optional<Uuid>(topics[random() % 3]);
    };
    auto newVectors = [&](LibraryData& d, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            d.embeddings[Uuid::random().string()] = {static_cast<float>(random() % 1000) / 997.0f, -0.5f, 0.25f};
    };
    // The pieces of an output, all of which the next output reads.
    auto pieceBytes = [](const std::string& bytes) {
        std::string padded = bytes;
        padded.resize(bytes.size() + libraryformat::padding);
        libraryformat::FoundPieces found;
        EXPECT_TRUE(libraryformat::decodePadded(padded.data(), bytes.size(), Date{}, {}, &found));
        std::size_t size = 0;
        for (const auto& piece : found.tabPieces) size += piece.size;
        for (const auto& piece : found.vectorPieces) size += piece.size;
        return size;
    };
    struct FieldChange {
        const char* name;
        std::function<void(SavedTab&)> apply;
    };
    const std::vector<FieldChange> fields = {
        {"domain", [](SavedTab& t) { t.domain += "x"; }},
        {"id", [](SavedTab& t) { t.id = Uuid::random(); }},
        {"isDemo", [](SavedTab& t) { t.isDemo = !t.isDemo; }},
        {"note", [](SavedTab& t) { t.note = "neu \"notiert\""; }},
        {"projectTags", [](SavedTab& t) { t.projectTags.push_back("Projekt"); }},
        {"readAt", [](SavedTab& t) { t.readAt = t.readAt ? std::nullopt : std::optional<Date>(june18); }},
        {"reminderAt", [](SavedTab& t) { t.reminderAt = t.reminderAt ? std::nullopt : std::optional<Date>(june18); }},
        {"savedAt", [](SavedTab& t) { t.savedAt += seconds(1); }},
        {"summary", [](SavedTab& t) { t.summary += "."; }},
        {"tabIndex", [](SavedTab& t) { t.tabIndex += 1; }},
        {"tags", [](SavedTab& t) { t.tags.push_back("neu"); }},
        // The same length: a comparison of sizes alone would miss it.
        {"text", [](SavedTab& t) {
             std::string text = t.text;
             text.back() = text.back() == 'a' ? 'b' : 'a';
             t.text = text;
         }},
        {"title", [](SavedTab& t) { t.title += "!"; }},
        {"url", [](SavedTab& t) { t.url += "?neu"; }},
        {"windowId", [](SavedTab& t) { t.windowId = Uuid::random(); }},
        {"windowIndex", [](SavedTab& t) { t.windowIndex += 1; }},
    };

    libraryformat::PieceCache cache;
    const std::string none;
    auto previous = std::make_unique<Recording>(none);
    libraryformat::encodeTo(data, *previous, cache, false);
    ASSERT_TRUE(previous->bytes_ == libraryformat::encode(data));
    for (const FieldChange& field : fields) {
        SCOPED_TRACE(field.name);
        regroup(data);
        field.apply(data.tabs.edit(random() % data.tabs.size()));
        newVectors(data, 40);
        data.embeddings[data.tabs[random() % data.tabs.size()].id.string()] = {1.0f, 0.0f};
        data.embeddings.erase(data.tabs[random() % data.tabs.size()].id.string());
        auto next = std::make_unique<Recording>(previous->bytes_);
        libraryformat::encodeTo(data, *next, cache, true);
        ASSERT_TRUE(next->bytes_ == libraryformat::encode(data));
        EXPECT_GE(next->copied, pieceBytes(previous->bytes_));
        previous = std::move(next);
    }

    // A vector that cannot be written is left out, also where its neighbours are copied.
    data.embeddings[data.tabs[5].id.string()] = {std::numeric_limits<float>::quiet_NaN()};
    for (int round = 0; round < 2; ++round) {
        regroup(data);
        newVectors(data, 10);
        auto next = std::make_unique<Recording>(previous->bytes_);
        libraryformat::encodeTo(data, *next, cache, true);
        ASSERT_TRUE(next->bytes_ == libraryformat::encode(data));
        previous = std::move(next);
    }

    // A file read and checked: each tab and vector is found where the reader saw it.
    const std::string file = previous->bytes_;
    std::string padded = file;
    padded.resize(file.size() + libraryformat::padding);
    libraryformat::FoundPieces found;
    std::optional<LibraryData> read = libraryformat::decodePadded(padded.data(), file.size(), Date{}, {}, &found);
    ASSERT_TRUE(read);
    libraryformat::PieceCache seeded;
    seeded.seed(*read, found)->run(
        [&](std::size_t offset, std::size_t size, std::string& into) {
            into.assign(file, offset, size);
            return true;
        },
        2, {});
    regroup(*read);
    read->tabs.edit(2999).note = "nach dem Lesen";
    newVectors(*read, 40);
    Recording out(file);
    libraryformat::encodeTo(*read, out, seeded, true);
    EXPECT_TRUE(out.bytes_ == libraryformat::encode(*read));
    EXPECT_GE(out.copied, pieceBytes(file));
}

// The writer's summary of a file it wrote (one digest over its pieces' digests) lets the check pass
// every piece by their digests alone. Only a file whose pieces all have the digests summarised is
// taken for the writer's own: anything else (another program's spacing under the same summary, a
// summary of another file) is formatted and compared piece by piece, and the bytes written are always
// those of a fresh formatting. The summary names the writer's version: bytes an older writer formatted
// (here: with other spacing) under the summary it made of them are compared, never copied unseen.
TEST(LibraryFormatAgain, ASummaryPassesThePiecesOnlyOfTheFileItWasMadeFor) {
    const LibraryData original = SyntheticLibrary::make(3000, 31);
    libraryformat::PieceCache written;
    const std::string none;
    Recording first(none);
    libraryformat::encodeTo(original, first, written, false);
    const std::string own = first.bytes_;
    ASSERT_TRUE(own == libraryformat::encode(original));
    const libraryformat::Digest summary = written.summary();
    libraryformat::Digest otherSummary = summary;
    otherSummary[0] ^= 1;
    const std::string otherSpacing = nlohmann::json::parse(own).dump(1);
    struct Case {
        const char* name;
        std::string file;
        libraryformat::Digest summary;
        bool everythingCopied;
        // When set, the summary is made of the file's own pieces as the writer of this version makes it.
        std::optional<std::uint32_t> summaryByWriter = std::nullopt;
    };
    const std::uint32_t older = libraryformat::writerVersion - 1;
    const std::vector<Case> cases = {
        {"the file summarised", own, summary, true},
        {"another file's summary", own, otherSummary, true}, // passes the slow way
        {"another program's spacing under our summary", otherSpacing, summary, false},
        {"our file under the summary of its pieces", own, {}, true, libraryformat::writerVersion},
        {"an older writer's bytes under its summary of them", otherSpacing, {}, false, older},
        {"our bytes under an older writer's summary", own, {}, true, older}, // passes the slow way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string padded = c.file;
        padded.resize(c.file.size() + libraryformat::padding);
        libraryformat::FoundPieces found;
        std::optional<LibraryData> data = libraryformat::decodePadded(padded.data(), c.file.size(), Date{}, {}, &found);
        ASSERT_TRUE(data);
        libraryformat::Digest given = c.summary;
        if (c.summaryByWriter) {
            std::vector<libraryformat::Digest> tabs, vectors;
            for (const auto& piece : found.tabPieces)
                tabs.push_back(libraryformat::digestOf(std::string_view(c.file).substr(piece.offset, piece.size)));
            for (const auto& piece : found.vectorPieces)
                vectors.push_back(libraryformat::digestOf(std::string_view(c.file).substr(piece.offset, piece.size)));
            given = libraryformat::summaryOf(data->tabs.size(), tabs, vectors, *c.summaryByWriter);
            // Our own file summarised by our version is the summary the writer kept.
            if (c.summaryByWriter == libraryformat::writerVersion && c.file == own) {
                EXPECT_EQ(given, summary);
            }
        }
        libraryformat::PieceCache cache;
        std::shared_ptr<libraryformat::PieceCache::Check> check = cache.seed(*data, found, given);
        check->run(
            [&](std::size_t offset, std::size_t size, std::string& into) {
                if (offset + size > c.file.size()) return false;
                into.assign(c.file, offset, size);
                return true;
            },
            2, {});
        cache.awaitSummaryCheck();
        Recording out(c.file);
        libraryformat::encodeTo(*data, out, cache, true);
        EXPECT_TRUE(out.bytes_ == libraryformat::encode(*data));
        std::size_t pieces = 0;
        for (const auto& piece : found.tabPieces) pieces += piece.size;
        for (const auto& piece : found.vectorPieces) pieces += piece.size;
        if (c.everythingCopied) {
            EXPECT_EQ(out.copied, pieces);
        } else {
            EXPECT_LT(out.copied, pieces);
        }
    }
}

// The store keeps the summary with the file it wrote. Another program that then rewrites the file in
// place (same inode, so the summary stays) with other bytes, or the same bytes but one title changed,
// also with the file's times set back as they were, is read and saved as a fresh formatting of what it
// wrote: nothing of it is lost to the summary.
TEST(LibraryStore, AFileRewrittenInPlaceAfterOurSaveIsReadAndSavedAsItIsNow) {
    const LibraryData original = SyntheticLibrary::make(3000, 32);
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> rewrite;
        bool timesSetBack = false;
    };
    auto oneTitle = [](const std::string& own) {
        std::string text = own;
        const std::size_t at = text.find("\"title\":\"", text.find("\"tabs\":[")) + 9;
        text[at] = text[at] == 'X' ? 'Y' : 'X';
        return text;
    };
    const std::vector<Case> cases = {
        {"another program's spacing", [](const std::string& own) { return nlohmann::json::parse(own).dump(1); }},
        {"one title changed, the same length", oneTitle},
        {"one title changed, the same length, the times set back", oneTitle, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "library.json";
        LibraryStore(file).save(original);
        const std::string theirs = c.rewrite(readFile(file));
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
            const timespec times[2] = {info.st_atim, info.st_mtim};
            if (c.timesSetBack) {
                EXPECT_EQ(::futimens(fd, times), 0);
            }
            ::close(fd);
        }
        LibraryStore store(file);
        LibraryData data = store.load();
        ASSERT_EQ(data.tabs.size(), 3000u);
        EXPECT_EQ(data.tabs, LibraryStore::decode(theirs, Date{})->tabs);
        store.awaitPieceCheck();
        data.tabs.edit(1000).note = "danach";
        store.save(data);
        EXPECT_TRUE(readFile(file) == LibraryStore::encode(data));
    }
}

// A save given up (a newer value makes it pointless) writes nothing and leaves no temporary file; the
// file stays as it was, also one another program wrote meanwhile, and the next save writes the bytes
// of a fresh formatting, merged with that program's change.
TEST(LibraryStore, ASaveGivenUpWritesNothingAndTheNextOneWritesAsUsual) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore store(file);
    LibraryData data = SyntheticLibrary::make(1500, 33);
    FileIdentity identity = store.save(data);
    const std::string before = readFile(file);
    auto rebase = [](const LibraryData* current) -> std::optional<LibraryData> {
        LibraryData merged = *current;
        merged.tabs.edit(1).note = "gemischt";
        return merged;
    };
    std::stop_source stop;
    stop.request_stop();
    data.tabs.edit(0).note = "aufgegeben";
    LibraryStore::SaveResult given = store.save(data, identity, rebase, stop.get_token());
    EXPECT_TRUE(given.stopped);
    EXPECT_FALSE(given.written);
    EXPECT_TRUE(readFile(file) == before);
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        EXPECT_TRUE(entry.path().filename() == "library.json" || entry.path().filename() == ".library.json.lock")
            << entry.path();

    // Another program's write, then a save given up on its way through the merge.
    LibraryData theirs = LibraryStore(file).load();
    theirs.tabs.edit(2).note = "von dort";
    LibraryStore(file).save(theirs);
    const std::string theirBytes = readFile(file);
    given = store.save(data, identity, rebase, stop.get_token());
    EXPECT_TRUE(given.stopped);
    EXPECT_TRUE(readFile(file) == theirBytes);

    LibraryStore::SaveResult saved = store.save(data, identity, rebase);
    EXPECT_TRUE(saved.written);
    ASSERT_TRUE(saved.rebased);
    EXPECT_EQ(saved.rebased->tabs[2].note, "von dort");
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(*saved.rebased));
    data = *saved.rebased;
    data.tabs.edit(3).note = "danach";
    store.save(data, saved.identity, rebase);
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(data));
}

// A save carried on after the vectors by a newer value with the same context and the very same
// vector cache writes that value whole: the file is its encoding byte for byte, and the next save,
// which copies from the file, builds on it. A value with another cache (or context) is not taken,
// and a save that turned to a merge is never carried on.
TEST(LibraryStore, ASaveCarriedOnAfterTheVectorsHoldsTheNewerValueWhole) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore store(file);
    LibraryData data = SyntheticLibrary::make(1500, 35);
    FileIdentity identity = store.save(data);
    auto keepMine = [](const LibraryData*) -> std::optional<LibraryData> { return std::nullopt; };

    // What changed meanwhile: every tab's topic (a regrouping), a note, a tab appended.
    LibraryData newer = data;
    ASSERT_TRUE(newer.embeddings.sameAs(data.embeddings));
    newer.topics.front().name = "Neu gruppiert";
    for (std::size_t i = 0; i < newer.tabs.size(); ++i) newer.tabs.edit(i).topicId = newer.topics.back().id;
    newer.tabs.edit(7).note = "unterwegs dazugekommen";
    newer.tabs.push_back(SyntheticLibrary::make(1, 36).tabs[0]);

    int asked = 0;
    LibraryStore::SaveResult carried = store.save(data, identity, keepMine, {}, [&](const LibraryData& written) {
        ++asked;
        EXPECT_EQ(&written, &data);
        return &newer;
    });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(carried.continued, &newer);
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(newer));

    LibraryData after = newer;
    after.tabs.edit(3).note = "danach";
    identity = store.save(after, carried.identity, keepMine).identity;
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(after));

    // Not the same start: another vector cache (equal or not), another context.
    LibraryData otherVectors = after;
    otherVectors.embeddings[otherVectors.tabs[0].id.string()] = std::vector<float>(256, 0.0625f);
    LibraryData otherContext = after;
    otherContext.context.freeText = "Etwas anderes";
    for (LibraryData* offered : {&otherVectors, &otherContext}) {
        offered->tabs.edit(5).note = "nicht genommen";
        LibraryStore::SaveResult kept = store.save(after, identity, keepMine, {}, [&](const LibraryData&) { return offered; });
        EXPECT_EQ(kept.continued, nullptr);
        EXPECT_TRUE(readFile(file) == LibraryStore::encode(after));
        identity = kept.identity;
    }

    // Another program wrote meanwhile: the merge is written as it is, nothing is asked.
    LibraryData theirs = LibraryStore(file).load();
    theirs.tabs.edit(9).note = "von dort";
    LibraryStore(file).save(theirs);
    asked = 0;
    LibraryStore::SaveResult merged = store.save(
        after, identity, [&](const LibraryData* current) -> std::optional<LibraryData> { return *current; }, {},
        [&](const LibraryData&) {
            ++asked;
            return &newer;
        });
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(merged.continued, nullptr);
    ASSERT_TRUE(merged.rebased);
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(*merged.rebased));
}
