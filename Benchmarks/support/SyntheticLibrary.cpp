/*
 * Builds reproducible fake libraries for benchmarks and probes: one seeded generator makes every
 * choice, so the same tab count and seed give the same topics, windows, tabs, vectors and hints.
 * `make` first creates the topics, then fills windows with tabs from a fixed site list, giving
 * each tab page text, a summary, tags and a unit vector. Last it adds hints that point at random
 * tabs. `writeTo` stores such a library with the library store. `writeBrowserState` turns the
 * windows of a freshly made library into a browser state file.
 */
#include "SyntheticLibrary.h"

#include <KobalindCore/Store/Store.h>

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <unordered_map>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

namespace {

// splitmix64: tiny, fast and fully specified, so the output does not depend on the standard library.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // In [low, high].
    std::size_t between(std::size_t low, std::size_t high) { return low + next() % (high - low + 1); }
    // percent counts out of 100, so chance(6) is true for draws whose remainder is 0 to 5.
    bool chance(unsigned percent) { return next() % 100 < percent; }
    // In [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    template <typename T, std::size_t N> const T& pick(const std::array<T, N>& list) {
        return list[next() % N];
    }
    // The first draw fills bytes 0 to 7 and the second fills bytes 8 to 15, most significant byte
    // first. Then the version and variant bits are overwritten.
    Uuid uuid() {
        Uuid u;
        std::uint64_t a = next(), b = next();
        for (int i = 0; i < 8; ++i)
            u.bytes[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
        for (int i = 0; i < 8; ++i)
            u.bytes[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
        u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40); // version 4
        u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
        return u;
    }

  private:
    std::uint64_t state_;
};

// Each tab address is host, then path stem, then a word and a number; titleSuffix ends the tab's
// title.
struct Site {
    std::string_view host;
    std::string_view pathStem;
    std::string_view titleSuffix;
};

// The views point at string literals, so they stay valid for the whole program.
constexpr std::array<Site, 24> sites{{
    {"github.com", "/kobalind/", " · GitHub"},
    {"en.wikipedia.org", "/wiki/", " - Wikipedia"},
    {"www.nzz.ch", "/technologie/", " | NZZ"},
    {"stackoverflow.com", "/questions/", " - Stack Overflow"},
    {"developer.mozilla.org", "/en-US/docs/Web/", " - MDN Web Docs"},
    {"news.ycombinator.com", "/item?id=", " | Hacker News"},
    {"www.srf.ch", "/news/schweiz/", " - News - SRF"},
    {"docs.python.org", "/3/library/", " — Python 3 documentation"},
    {"arxiv.org", "/abs/", " [arXiv]"},
    {"medium.com", "/@writer/", " | Medium"},
    {"www.youtube.com", "/watch?v=", " - YouTube"},
    {"www.digitec.ch", "/de/s1/product/", " - digitec"},
    {"www.sbb.ch", "/de/fahrplan/", " | SBB"},
    {"en.cppreference.com", "/w/cpp/", " - cppreference.com"},
    {"www.tagesanzeiger.ch", "/wirtschaft/", " | Tages-Anzeiger"},
    {"blog.example.org", "/2025/05/", " – Blog"},
    {"www.admin.ch", "/gov/de/start/dokumentation/", " - admin.ch"},
    {"lwn.net", "/Articles/", " [LWN.net]"},
    {"www.ricardo.ch", "/de/a/", " | Ricardo"},
    {"www.meteoschweiz.admin.ch", "/wetter/", " - MeteoSchweiz"},
    {"www.reddit.com", "/r/programming/comments/", " : r/programming"},
    {"www.heise.de", "/news/", " | heise online"},
    {"www.galaxus.ch", "/de/s5/product/", " - Galaxus"},
    {"scholar.google.com", "/citations?user=", " - Google Scholar"},
}};

// Mixes English, German and accented words so text tools meet multibyte UTF-8 letters.
constexpr std::array<std::string_view, 96> words{
    "library",  "browser",  "tab",       "summary",   "vector",    "topic",       "window",     "search",
    "project",  "reminder", "note",      "context",   "model",     "language",    "embedding",  "cluster",
    "server",   "client",   "protocol",  "request",   "response",  "cache",       "index",      "query",
    "Zürich",   "Bern",     "Basel",     "Luzern",    "Genève",    "Lugano",      "Winterthur", "St. Gallen",
    "Bahnhof",  "Fahrplan", "Wetter",    "Prognose",  "Gemeinde",  "Abstimmung",  "Initiative", "Bundesrat",
    "Wahlen",   "Zeitung",  "Kultur",    "Konzert",   "Museum",    "Ausstellung", "Rezept",     "Küche",
    "compiler", "template", "allocator", "iterator",  "thread",    "mutex",       "atomic",     "future",
    "parser",   "lexer",    "grammar",   "syntax",    "semantic",  "runtime",     "kernel",     "driver",
    "network",  "packet",   "socket",    "latency",   "bandwidth", "storage",     "database",   "schema",
    "café",     "naïve",    "résumé",    "façade",    "Größe",     "Straße",      "Übersicht",  "Ärger",
    "energy",   "climate",  "solar",     "battery",   "transport", "housing",     "market",     "price",
    "research", "paper",    "dataset",   "benchmark", "result",    "method",      "analysis",   "study",
};

// Punctuation, paths, symbols and an emoji, mixed into about 6% of sentence words.
constexpr std::array<std::string_view, 12> extras{
    "\"quoted\"", "and/or", "C:\\Users\\demo", "100 %", "→",     "✓",
    "😀",          "–",      "(see below)",     "e.g.",  "x/y/z", "<tag>",
};

// Only an ASCII a–z first byte is raised, so "café" becomes "Café". A word whose first letter is
// multibyte is left as it is.
std::string capitalised(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// A capitalised opening word and 6 to 18 more, so 7 to 19 words. After each added word there is an
// 8% chance of a comma. The sentence ends with "?" 10% of the time, otherwise ".".
std::string sentence(Random& random) {
    std::string s = capitalised(random.pick(words));
    std::size_t count = random.between(6, 18);
    for (std::size_t i = 0; i < count; ++i) {
        s += ' ';
        s += random.chance(6) ? std::string(random.pick(extras)) : std::string(random.pick(words));
        if (random.chance(8)) s += ',';
    }
    s += random.chance(10) ? "?" : ".";
    return s;
}

// Adds whole sentences until the target is reached, so the text can run past it by up to one
// sentence. The extra 200 bytes reserved cover most such overruns.
std::string pageText(Random& random) {
    const std::size_t target = random.between(2000, 6000);
    std::string text;
    text.reserve(target + 200);
    while (text.size() < target) {
        // The separator is a paragraph break 12% of the time. Otherwise it is a tab 2% of the time
        // and a blank the rest.
        if (!text.empty()) text += random.chance(12) ? "\n\n" : (random.chance(2) ? "\t" : " ");
        text += sentence(random);
    }
    return text;
}

// 3 to 8 words, followed by the site's suffix.
std::string title(Random& random, const Site& site) {
    std::string t = capitalised(random.pick(words));
    std::size_t count = random.between(2, 7);
    for (std::size_t i = 0; i < count; ++i) {
        t += ' ';
        t += random.pick(words);
    }
    t += site.titleSuffix;
    return t;
}

std::string address(Random& random, const Site& site) {
    std::string url = "https://";
    url += site.host;
    url += site.pathStem;
    url += random.pick(words);
    url += '-';
    url += std::to_string(random.next() % 1000000);
    if (random.chance(20)) url += "?utm_source=newsletter&ref=" + std::to_string(random.next() % 1000);
    return url;
}

// The text up to its first full stop or question mark, at most 160 bytes (the texts are mostly ASCII,
// so this stays close to 160 characters without cutting into a letter: cut at a blank).
std::string summaryOf(const std::string& text) {
    std::size_t end = text.find_first_of(".?");
    std::string s = text.substr(0, end == std::string::npos ? text.size() : end + 1);
    // The cut lands on the last blank at or before byte 157, or at byte 157 when there is none.
    // Adding the three-byte ellipsis then keeps the summary within 160 bytes.
    if (s.size() > 160) {
        std::size_t blank = s.rfind(' ', 157);
        s = s.substr(0, blank == std::string::npos ? 157 : blank) + "…";
    }
    return s;
}

std::vector<float> unitVector(Random& random) {
    // 256 floats per tab.
    std::vector<float> v(256);
    double norm = 0;
    for (float& x : v) {
        // The sum of three uniform numbers is bell-shaped enough for benchmark data.
        double value = random.unit() + random.unit() + random.unit() - 1.5;
        x = static_cast<float>(value);
        norm += value * value;
    }
    // Dividing by the Euclidean norm gives the vector length 1. An all-zero vector is left
    // unscaled rather than divided by zero.
    const double scale = norm > 0 ? 1.0 / std::sqrt(norm) : 1.0;
    for (float& x : v)
        x = static_cast<float>(x * scale);
    return v;
}

// "Fenster 3 · 07.05. 19:12", written in UTC here so that the data does not depend on the machine.
std::string windowTitle(std::size_t index, Date date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    // gmtime_r counts months from 0, hence the + 1 below.
    gmtime_r(&t, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "Fenster %zu \xC2\xB7 %02d.%02d. %02d:%02d", index, parts.tm_mday,
                  parts.tm_mon + 1, parts.tm_hour, parts.tm_min);
    return text;
}

} // namespace

LibraryData SyntheticLibrary::make(std::size_t tabCount, std::uint64_t seed) {
    Random random(seed);
    LibraryData data;
    // The layout this platform writes (bag of words only), so readers take the cached vectors as their own.
    data.embedderKind = "none-0+bow256";
    data.topicsByAI = true;
    data.lastHintDay = "2025-06-17";
    data.context.folderPaths = {"~/Projekte/kobalind", "/srv/projects/energy-study"};
    data.context.freeText = "Ich arbeite an einer Studie über Solarstrom in Schweizer Gemeinden.";

    // 2025-03-01T08:00:00Z
    const Date start = Date(std::chrono::seconds(1740816000));
    Date clock = start;

    // An empty library gets no topics at all, not even the unsorted one.
    const std::size_t topicCount = tabCount == 0 ? 0 : random.between(8, 12);
    for (std::size_t i = 0; i < topicCount; ++i) {
        Topic topic;
        topic.id = random.uuid();
        topic.name = capitalised(random.pick(words)) + " & " + std::string(random.pick(words));
        topic.color = std::string(TopicPalette::colors[i % TopicPalette::colors.size()]);
        data.topics.push_back(std::move(topic));
    }
    if (topicCount > 0) {
        Topic unsorted;
        unsorted.id = random.uuid();
        unsorted.name = "Ohne klares Thema";
        unsorted.color = std::string(TopicPalette::unsorted);
        unsorted.isUnsorted = true;
        data.topics.push_back(std::move(unsorted));
    }

    std::size_t windowNumber = 0;
    while (data.tabs.size() < tabCount) {
        // Windows advance the clock by 10 minutes to a day each, so save times rise window by
        // window. A window and all its tabs share one savedAt.
        clock += std::chrono::seconds(random.between(600, 86400));
        SavedWindow window;
        window.id = random.uuid();
        window.savedAt = clock;
        // windowNumber is incremented before the modulo, so the numbers in the titles run 2, 3, 4,
        // 1, 2 and so on. Each tab's windowIndex below uses the same value.
        window.title = windowTitle(++windowNumber % 4 + 1, clock);
        // Keeps the last window from overshooting the count. For example, with tabCount 30 and 25
        // tabs made, a draw of 12 becomes 5.
        const std::size_t size = std::min(random.between(5, 25), tabCount - data.tabs.size());
        for (std::size_t i = 0; i < size; ++i) {
            const Site& site = random.pick(sites);
            SavedTab tab;
            tab.id = random.uuid();
            tab.url = address(random, site);
            tab.title = title(random, site);
            tab.domain = SavedTab::domainOf(tab.url);
            tab.savedAt = clock;
            tab.windowId = window.id;
            tab.windowIndex = static_cast<std::int64_t>(windowNumber % 4 + 1);
            tab.tabIndex = static_cast<std::int64_t>(i + 1);
            tab.text = pageText(random);
            tab.summary = summaryOf(tab.text);
            const std::size_t tagCount = random.between(1, 3);
            for (std::size_t k = 0; k < tagCount; ++k)
                tab.tags.emplace_back(random.pick(words));
            if (random.chance(10)) tab.projectTags.emplace_back("kobalind");
            if (random.chance(10)) tab.note = "Später lesen: " + sentence(random);
            // Reminders fall 1 hour to 60 days after saving, read marks 1 minute to 30 days after.
            if (random.chance(5)) tab.reminderAt = clock + std::chrono::hours(random.between(1, 24 * 60));
            if (random.chance(20)) tab.readAt = clock + std::chrono::seconds(random.between(60, 86400 * 30));
            // topics is never empty here, because a nonzero tabCount made 8 to 12 topics plus the
            // unsorted one. The tab's topicId and the topic's tabIds are set together so both
            // sides agree.
            Topic& topic = data.topics[random.next() % data.topics.size()];
            tab.topicId = topic.id;
            topic.tabIds.push_back(tab.id);
            window.tabIds.push_back(tab.id);
            // One vector per tab, keyed by the tab id's string form.
            data.embeddings[tab.id.string()] = unitVector(random);
            data.tabs.push_back(std::move(tab));
        }
        data.windows.push_back(std::move(window));
    }

    // One hint per hundred tabs, rounded down: 250 tabs give 2. The hints are created one day
    // apart after the start, and about 30% are dismissed.
    for (std::size_t i = 0; i < tabCount / 100; ++i) {
        Hint hint;
        hint.id = random.uuid();
        hint.tabId = data.tabs[random.next() % data.tabs.size()].id;
        hint.reason = "Passt zu deinem Projekt «kobalind»: " + sentence(random);
        hint.createdAt = start + std::chrono::hours(24 * (i + 1));
        hint.dismissed = random.chance(30);
        data.hints.push_back(std::move(hint));
    }
    return data;
}

void SyntheticLibrary::writeTo(const std::filesystem::path& file, const LibraryData& data) {
    LibraryStore(file).save(data);
}

// The tabs come from a library made with the given seed, so a different seed gives addresses new
// to an existing file. Windows keep only tab ids, so the map looks up each tab's url and title.
// Each saved window becomes one browser window, with its tabs in the same order.
void SyntheticLibrary::writeBrowserState(const std::filesystem::path& file, std::size_t tabs, std::uint64_t seed) {
    const LibraryData source = make(tabs, seed);
    std::unordered_map<Uuid, const SavedTab*> byId;
    for (const SavedTab& tab : source.tabs) byId.emplace(tab.id, &tab);
    nlohmann::json windows = nlohmann::json::array();
    for (const SavedWindow& group : source.windows) {
        nlohmann::json list = nlohmann::json::array();
        for (const Uuid& id : group.tabIds) list.push_back({{"url", byId.at(id)->url}, {"name", byId.at(id)->title}});
        windows.push_back({{"tabs", std::move(list)}});
    }
    // The stream truncates an existing file and writes the whole state in one dump, with "running"
    // set to true.
    std::ofstream(file) << nlohmann::json{{"running", true}, {"windows", windows}}.dump();
}

} // namespace kobalind
