/*
 * Runs the self-test: fourteen numbered checks of the core on demo data stored in a fresh
 * temporary folder. Each check prints one OK or FAIL line, and a tally line comes last.
 * SelftestRun carries the state between the groups of checks. prepare makes the store and the demo
 * library, checkTopics builds the embedder and the grouped library, checkContext adds the project
 * context, and the later groups read what those left. Set-up problems throw through setupError and
 * end the run. Failed checks only raise the count, and the exit status is 1 when any check failed.
 */
#include "Selftest.h"

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/UseCases/Chat.h>
#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/UseCases/ContextReader.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/UseCases/SleepPipeline.h>
#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Summarizer.h>
#include <KobalindCore/Text/ReadableText.h>
#include <KobalindCore/Text/Words.h>
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/Values/Unicode.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kobalind::cli {

namespace {

namespace fs = std::filesystem;

class Checks {
public:
    // Each line is "OK  " or "FAIL", both four characters wide so the labels line up, then a space
    // and the label. A separator and the detail follow only when a detail is given.
    void check(bool ok, std::string_view label, std::string_view detail = {}) {
        std::string line = ok ? "OK  " : "FAIL";
        line += " ";
        line += label;
        if (!detail.empty()) {
            line += " \xE2\x80\x94 ";
            line += detail;
        }
        print(line);
        if (!ok) ++failures_;
    }
    // This is static so that prepare and checkTopics can print information lines that count
    // neither as a pass nor as a failure. Flushing after every line puts each result out as soon
    // as it is known.
    static void print(std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    int failures() const { return failures_; }

private:
    int failures_ = 0;
};

// Removes the temporary folder on every way out of the run.
struct TemporaryFolder {
    fs::path path;
    ~TemporaryFolder() {
        // Errors are ignored because a destructor has no way to report them.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Writes a file as UTF-8 through a temporary file and a rename, so it is either whole or absent.
void writeAtomically(const fs::path& file, const std::string& text) {
    // Turns the core's failure value into an exception so the set-up code can catch it and pass it
    // on through setupError.
    if (auto failure = fileio::writeAtomically(file, text, {.mode = 0644}))
        throw std::system_error(failure->error, std::generic_category(), "Kann " + file.string() + " nicht schreiben");
}

std::string keyName(const SavedTab& tab) {
    auto key = DemoData::key(tab.url);
    // Tabs whose URL carries no demo key give an empty name. keyCounts and the checks treat that
    // as "not a demo tab".
    return key ? std::string(DemoData::rawValue(*key)) : std::string();
}

// Key name -> count over the tabs that have a demo key, ordered by name.
std::map<std::string, int> keyCounts(const std::vector<SavedTab>& tabs) {
    // std::map keeps the keys sorted, so the printed "key=count" items come out in name order.
    std::map<std::string, int> counts;
    for (const SavedTab& tab : tabs) {
        std::string key = keyName(tab);
        if (!key.empty()) ++counts[key];
    }
    return counts;
}

// Counts graphemes rather than bytes for the detail lines.
std::string characters(std::string_view text) { return std::to_string(unicode::graphemeCount(text)); }

// Every set-up error leaves the run as a runtime_error. The selftest command catches it, prints it
// and exits with status 1.
void setupError(const std::string& what) { throw std::runtime_error(what); }

// One run of the self-test: its checks in order, each group on the state the ones before left.
class SelftestRun {
  public:
    int run();

  private:
    void prepare();
    void save(const LibraryData& library);
    void checkStoreAndText();
    void checkTopics();
    void checkSearchAndChat();
    void checkContext();
    void checkServer();
    void checkSleep();

    Checks checks;
    // Declared before store, so at destruction the store goes first and the folder is removed
    // after it.
    TemporaryFolder folder;
    // Held in an optional because its file path is known only once prepare has made the folder.
    std::optional<LibraryStore> store;
    LibraryData demo;
    // Built once in checkTopics and shared with the search index, chat, hint engine and sleep
    // pipeline, so every later group depends on checkTopics having run.
    std::shared_ptr<const Embedder> embedder;
    LibraryData data; // the demo library once grouped, with the context of the project folder
    std::vector<ProjectText> projects;
};

void SelftestRun::prepare() {
    // The random id in the name gives each run a folder of its own.
    folder.path = paths::temporaryDirectory() / ("kobalind-selftest-" + Uuid::random().string());
    {
        std::error_code error;
        fs::create_directories(folder.path, error);
        if (error) {
            folder.path.clear(); // nothing of ours to remove
            setupError("Kann den Temp-Ordner nicht anlegen: " + error.message());
        }
    }
    Checks::print("Temp: " + folder.path.string());
    Checks::print(AIStatus::description());

    // The store points at library.json inside the temporary folder, so the user's own library is
    // never touched.
    store.emplace(folder.path / "library.json");
    demo = DemoData::library(kobalind::dateNow());
    // Saved now so that check 1 can load it back.
    save(demo);

}

void SelftestRun::save(const LibraryData& library) {
    try {
        // A store error during set-up ends the run like any other set-up error, rather than
        // counting as a failed check.
        store->save(library);
    } catch (const std::exception& e) {
        setupError(e.what());
    }
}

void SelftestRun::checkStoreAndText() {
    // 1
    {
        LibraryData loaded = store->load();
        // The tab count must survive the round trip unchanged, and the loaded library must have
        // three windows.
        checks.check(loaded.tabs.size() == demo.tabs.size() && loaded.windows.size() == 3,
                     "Beispiel-Daten speichern und laden",
                     std::to_string(loaded.tabs.size()) + " Tabs in " + std::to_string(loaded.windows.size()) + " Fenstern");
    }

    // 2
    std::string html =
        "<html><head><title>Test &amp; Seite</title><script>var x=1;</script></head><body><nav>Men\xC3\xBC Start "
        "Kontakt</nav><article><h1>Fulfillment</h1><p>Ein Fulfillment-Dienstleister in Deutschland \xC3\xBC"
        "bernimmt Lagerung, Kommissionierung und Versand f\xC3\xBCr Online-Shops zu festen Preisen je "
        "Bestellung.</p><p>Weitere Details folgen hier im Text der Seite, damit der Artikel lang genug ist f\xC3\xBC"
        "r die Erkennung des Hauptinhalts. ";
    // The page surrounds a long article with a title containing an entity, a script, a nav and a
    // footer. The filler makes the article long enough to be picked as the main content. The check
    // wants the entity decoded, the article kept, and the script and footer dropped.
    for (int i = 0; i < 40; ++i) html += "Mehr Inhalt. ";
    html += "</p></article><footer>Impressum</footer></body></html>";
    const TextTools::ReadableText page = TextTools::readableText(html, 20000);
    checks.check(page.title == "Test & Seite" && page.text.find("Kommissionierung") != std::string::npos &&
                     page.text.find("var x") == std::string::npos && page.text.find("Impressum") == std::string::npos,
                 "Seitentext aus HTML lesen",
                 "Titel \xC2\xAB" + page.title + "\xC2\xBB, " + characters(page.text) + " Zeichen");

    // 3
    const Summarizer summarizer;
    {
        SummaryResult fallback = summarizer.fallback("Fulfillment", page.text);
        // The non-AI path must give a non-empty summary of at most 160 graphemes and mark it as
        // not written by AI.
        checks.check(!fallback.summary.empty() && unicode::graphemeCount(fallback.summary) <= 160 && !fallback.byAI,
                     "Zusammenfassung ohne KI (R\xC3\xBC" "ckfall)", fallback.summary);
    }

    // 4
    {
        const SavedTab& first = demo.tabs.front();
        SummaryResult result = summarizer.summarize(first.title, first.text);
        // Only a non-empty summary is required, so this passes with or without a language model.
        // The detail says which path produced it.
        checks.check(!result.summary.empty(), "Zusammenfassung \xC3\xBC" "ber den normalen Weg",
                     std::string(result.byAI ? "KI" : "R\xC3\xBC" "ckfall") + ": " + result.summary);
    }
}

void SelftestRun::checkTopics() {
    embedder = std::make_shared<const Embedder>(true);
    Checks::print("Embedder: " + embedder->kind());
    const TopicClusterer clusterer(*embedder);

    data = demo;
    auto started = std::chrono::steady_clock::now();
    // Clusters a copy so that demo stays as it was saved. data keeps the grouped result for all
    // later groups, and the call is timed for the detail line.
    clusterer.cluster(data, true);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The unsorted topic is skipped. keyed sums the demo-keyed tabs of the other topics, and
    // majority sums each topic's largest key count, which gives purity = majority / keyed. For
    // example, topics with trip=5, camera=1 and camera=4 give 9 / 10 = 0.9.
    std::size_t namedTopics = 0, majority = 0, keyed = 0;
    for (const Topic& topic : data.topics) {
        if (topic.isUnsorted) continue;
        ++namedTopics;
        auto counts = keyCounts(data.tabsIn(topic));
        std::vector<std::string> items;
        int largest = 0;
        for (const auto& [key, count] : counts) {
            items.push_back(key + "=" + std::to_string(count));
            largest = std::max(largest, count);
            keyed += static_cast<std::size_t>(count);
        }
        majority += static_cast<std::size_t>(largest);
        Checks::print("     Thema \xC2\xAB" + topic.name + "\xC2\xBB: " + std::to_string(topic.tabIds.size()) + " Tabs " +
                      TextTools::joined(items, " "));
    }
    // The first unsorted topic is only printed and never enters purity.
    auto unsorted = std::find_if(data.topics.begin(), data.topics.end(), [](const Topic& t) { return t.isUnsorted; });
    if (unsorted != data.topics.end())
        Checks::print("     \xC2\xAB" "Ohne klares Thema\xC2\xBB: " + std::to_string(unsorted->tabIds.size()) + " Tabs");

    // 5
    {
        // With no keyed tabs the purity is 0, so the check fails instead of dividing by zero.
        double purity = keyed == 0 ? 0.0 : static_cast<double>(majority) / static_cast<double>(keyed);
        bool everyTabPlaced = std::all_of(data.tabs.begin(), data.tabs.end(), [](const SavedTab& t) { return t.topicId.has_value(); });
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", elapsed); // the C locale: a point as separator
        // Passes with at least four named topics, a purity of 80 % or more, and a topic for every
        // tab. The percentage shown is truncated, so 0.879 shows as 87.
        checks.check(namedTopics >= 4 && purity >= 0.8 && everyTabPlaced, "Themen bilden",
                     std::to_string(namedTopics) + " Themen, Reinheit " +
                         std::to_string(static_cast<long long>(purity * 100.0)) + " %, " + seconds + " s");
    }

    // 6
    {
        LibraryData second = DemoData::library(kobalind::dateNow());
        clusterer.cluster(second, true);
        // A fresh demo library, clustered the same way, must give the same number of topics, with
        // equal names and sizes at each position. The loop stops at the first difference.
        bool same = second.topics.size() == data.topics.size();
        for (std::size_t i = 0; same && i < data.topics.size(); ++i)
            same = data.topics[i].name == second.topics[i].name && data.topics[i].tabIds.size() == second.topics[i].tabIds.size();
        checks.check(same, "Themen sind bei gleichen Daten gleich (deterministisch)");
    }
}

void SelftestRun::checkSearchAndChat() {
    // 7
    {
        std::vector<SavedTab> hits = SearchIndex(embedder).search("flights to Lisbon", data, 5);
        std::vector<std::string> keys, titles;
        for (const SavedTab& hit : hits) {
            std::string key = keyName(hit);
            // Only the first three keyed hits among the top five are judged, and each must be a
            // trip tab. Hits without a key never fail the check, so one unkeyed hit alone passes.
            if (!key.empty() && keys.size() < 3) keys.push_back(key);
            if (titles.size() < 3) titles.push_back(hit.title);
        }
        bool ok = !hits.empty() && std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return k == "trip"; });
        checks.check(ok, "Suche \xC2\xAB" "flights to Lisbon\xC2\xBB", TextTools::joined(titles, " | "));
    }

    // 8
    {
        ChatAnswer answer = Chat(embedder).answer("What did I save about cameras and lenses?", data);
        // There must be at least one card, and every card must come from a camera tab.
        bool ok = !answer.cards.empty() && std::all_of(answer.cards.begin(), answer.cards.end(), [](const ChatCard& c) {
            return keyName(c.tab) == "camera";
        });
        std::vector<std::string> titles;
        for (const ChatCard& card : answer.cards) titles.push_back(card.tab.title);
        checks.check(ok, "Chat \xC2\xAB" "cameras and lenses\xC2\xBB",
                     std::string(answer.byAI ? "KI" : "ohne KI") + ": " + answer.text + " \xE2\x86\x92 " + TextTools::joined(titles, " | "));
    }
}

void SelftestRun::checkContext() {
    // 9
    const fs::path contextFolder = folder.path / "Kontext";
    // One project holds a CLAUDE.md and a private text file. Reading the context must give exactly
    // that project, and none of the private file's text.
    const fs::path project = contextFolder / "Lisbon trip";
    {
        std::error_code error;
        fs::create_directories(project, error);
        if (error) setupError("Kann " + project.string() + " nicht anlegen: " + error.message());
    }
    try {
        writeAtomically(project / "CLAUDE.md", "# Lisbon trip\nTwo weeks in Lisbon, Portugal in May: flights, hotel in "
                                               "Alfama, tram 28, day trip to Sintra, restaurants.\n");
        writeAtomically(project / "privat.txt", "geheim");
    } catch (const std::exception& e) {
        setupError(e.what());
    }
    data.context = UserContext{{contextFolder.string()}, "", 2, 9};
    projects = ContextReader::projects(data.context);
    checks.check(projects.size() == 1 && projects[0].name == "Lisbon trip" &&
                     projects[0].text.find("geheim") == std::string::npos,
                 "Kontext liest nur CLAUDE.md, TODO.yaml, README.md", std::to_string(projects.size()) + " Projekt(e)");

    // 10
    {
        // Asks for two hints. The check passes when exactly two come back and none points at a
        // demo-keyed tab other than a trip tab. A hint whose tab is not found or has no key does
        // not fail it.
        std::vector<Hint> hints = HintEngine(embedder).generateHints(data, projects, 2);
        bool allTrip = true;
        std::vector<std::string> reasons;
        for (const Hint& hint : hints) {
            reasons.push_back(hint.reason);
            if (const SavedTab* tab = data.tab(hint.tabId)) {
                std::string key = keyName(*tab);
                if (!key.empty() && key != "trip") allTrip = false;
            }
        }
        checks.check(hints.size() == 2 && allTrip, "Hinweise zum Projekt", TextTools::joined(reasons, " | "));
    }
}

void SelftestRun::checkServer() {
    // 11
    MCPServer server(*store);
    {
        // The handshake: initialize must echo the requested protocol version, the initialized
        // notification must get no reply, and tools/list must name all seven tools. A missing
        // reply becomes an empty string, which then fails the searches.
        std::string first = server.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"selftest","version":"1"}}})").value_or("");
        bool silent = !server.handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").has_value();
        std::string third = server.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})").value_or("");
        bool ok = first.find(R"("protocolVersion":"2025-06-18")") != std::string::npos && silent;
        for (const char* tool : {"search_tabs", "list_topics", "list_windows", "get_tab", "add_note", "set_reminder", "recent_tabs"})
            ok = ok && third.find("\"" + std::string(tool) + "\"") != std::string::npos;
        checks.check(ok, "MCP initialize + tools/list",
                     std::to_string(unicode::graphemeCount(first) + unicode::graphemeCount(third)) + " Zeichen Antwort");
    }

    // 12
    {
        // The search call must report isError as false, and its answer must mention Lisbon.
        std::string answer = server.handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_tabs","arguments":{"query":"Lisbon hotel","limit":3}}})").value_or("");
        checks.check(answer.find(R"("isError":false)") != std::string::npos && answer.find("Lisbon") != std::string::npos,
                     "MCP tools/call search_tabs");
    }

    // 13
    {
        const std::string id = data.tabs.front().id.string();
        server.handle(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"add_note","arguments":{"id":")" + id +
                      R"(","note":"Notiz aus MCP"}}})");
        server.flush(); // the server saves in the background
        // Reading the file through the store rather than asking the server shows that the note
        // reached disk.
        LibraryData reloaded = store->load();
        auto tab = std::find_if(reloaded.tabs.begin(), reloaded.tabs.end(), [&](const SavedTab& t) { return t.id.string() == id; });
        checks.check(tab != reloaded.tabs.end() && tab->note == "Notiz aus MCP", "MCP add_note schreibt in die Bibliothek");
    }
}

void SelftestRun::checkSleep() {
    // 14
    {
        SleepPipeline pipeline(embedder);
        // Runs the whole pipeline on the demo browser snapshot into an empty library: addSnapshot,
        // then summarize with a progress callback that ignores both counts, then group.
        auto [added, ids] = pipeline.addSnapshot(DemoData::browserSnapshot(), LibraryData{}, SleepOptions{}, true,
                                                 kobalind::dateNow());
        LibraryData result = pipeline.group(pipeline.summarize(std::move(added), ids, [](std::int64_t, std::int64_t) {}), true);
        std::size_t snapshotTabs = 0;
        for (const BrowserWindow& window : DemoData::browserSnapshot()) snapshotTabs += window.tabs.size();
        bool summarised = std::all_of(result.tabs.begin(), result.tabs.end(), [](const SavedTab& t) { return !t.summary.empty(); });
        // Passes when every snapshot tab is kept, there are three windows, every tab has a summary
        // and there is at least one topic.
        checks.check(result.tabs.size() == snapshotTabs && result.windows.size() == 3 && summarised && !result.topics.empty(),
                     "Schlafen legen im Demo-Modus",
                     std::to_string(result.tabs.size()) + " Tabs, " + std::to_string(result.windows.size()) + " Gruppen, " +
                         std::to_string(result.topics.size()) + " Themen");
    }
}

// The order matters: each group relies on the state that the groups before it left.
int SelftestRun::run() {
    prepare();
    checkStoreAndText();
    checkTopics();
    checkSearchAndChat();
    checkContext();
    // Saving here puts the grouped library, with its context, on disk for the server checks.
    save(data);
    checkServer();
    checkSleep();
    // Only reached when no set-up error was thrown. The line gives either the number of failures
    // or the all-clear.
    Checks::print(checks.failures() > 0 ? std::to_string(checks.failures()) + " FEHLER" : "ALLES OK");
    return checks.failures() > 0 ? 1 : 0;
}

} // namespace

int runSelftest(bool noAI) {
    // The language model is switched off for the whole process before any part of the run is
    // built.
    if (noAI) CoreEnvironment::set({.languageModelOff = true});
    return SelftestRun().run();
}

} // namespace kobalind::cli
