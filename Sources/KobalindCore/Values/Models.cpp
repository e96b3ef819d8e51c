/*
 * Builds and derives values for the library records. The derived values are a tab's domain, found
 * with libcurl's URL parser, and its searchable text, joined from six parts. LibraryData's lookups
 * are linear scans that take the first match in library order. The detail hashes combine every
 * compared field in declaration order, so records equal under the defaulted == hash alike.
 */
#include <KobalindCore/Values/Models.h>

#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/Unicode.h>

#include <curl/curl.h>

#include <memory>
#include <unordered_set>

namespace kobalind {

SavedTab SavedTab::make(Uuid id, std::string url, std::string title, std::optional<std::string> domain,
                        Date savedAt, Uuid windowId, std::int64_t windowIndex, std::int64_t tabIndex,
                        std::string text, std::string summary, std::optional<Uuid> topicId, std::string note,
                        std::optional<Date> reminderAt, std::vector<std::string> projectTags,
                        std::vector<std::string> tags, std::optional<Date> readAt, bool isDemo) {
    SavedTab tab;
    tab.id = id;
    // The domain must be derived before `url` is moved on the next line.
    tab.domain = domain ? std::move(*domain) : domainOf(url);
    tab.url = std::move(url);
    tab.title = std::move(title);
    tab.savedAt = savedAt;
    tab.windowId = windowId;
    tab.windowIndex = windowIndex;
    tab.tabIndex = tabIndex;
    tab.text = std::move(text);
    tab.summary = std::move(summary);
    tab.topicId = topicId;
    tab.note = std::move(note);
    tab.reminderAt = reminderAt;
    tab.projectTags = std::move(projectTags);
    tab.tags = std::move(tags);
    tab.readAt = readAt;
    tab.isDemo = isDemo;
    return tab;
}

std::string SavedTab::searchableText() const {
    std::string joinedTags;
    // Tags are joined by one blank: {"a", "b"} gives "a b".
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) joinedTags += ' ';
        joinedTags += tags[i];
    }
    // graphemePrefix cuts after 1500 grapheme clusters, not bytes, so a multi-byte character is
    // never split.
    const std::string textPart = unicode::graphemePrefix(text, 1500);
    const std::string* parts[] = {&title, &domain, &summary, &joinedTags, &note, &textPart};

    std::string out;
    for (const std::string* part : parts) {
        // Empty parts add no separator: title "Docs", domain "example.org" and nothing else give
        // "Docs. example.org".
        if (part->empty()) continue;
        if (!out.empty()) out += ". ";
        out += *part;
    }
    return out;
}

std::string SavedTab::domainOf(std::string_view url) {
    // libcurl needs a NUL-terminated string; an embedded NUL would silently cut the address short.
    if (url.find('\0') != std::string_view::npos) return {};
    // The deleter frees the handle on every early return below.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle) return {};
    // The copy gives curl_url_set the NUL-terminated string it reads.
    const std::string copy(url);
    // Any scheme is accepted (as for "chrome://..." pages); a string without a scheme is not an
    // absolute address and has no host, so no scheme is guessed.
    if (curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    char* rawHost = nullptr;
    // CURLU_URLDECODE decodes percent escapes in the host; the result is copied and then released
    // with curl_free.
    if (curl_url_get(handle.get(), CURLUPART_HOST, &rawHost, CURLU_URLDECODE) != CURLUE_OK || !rawHost) return {};
    std::string host(rawHost);
    curl_free(rawHost);

    host = unicode::lowercased(unicode::repairUtf8(host));
    if (host.starts_with("www.")) host.erase(0, 4);
    return host;
}

std::string SavedWindow::makeTitle(std::int64_t index, Date date) {
    // Index 3 gives "Fenster 3 · " followed by the date.
    return "Fenster " + std::to_string(index) + " \xC2\xB7 " + Fmt::dayMonthTime(date);
}

const SavedTab* LibraryData::tab(const Uuid& id) const {
    for (const auto& t : tabs)
        if (t.id == id) return &t;
    return nullptr;
}

const Topic* LibraryData::topicOf(const SavedTab& tab) const {
    // A tab without a topic returns before the scan.
    if (!tab.topicId) return nullptr;
    for (const auto& topic : topics)
        if (topic.id == *tab.topicId) return &topic;
    return nullptr;
}

const SavedWindow* LibraryData::windowOf(const SavedTab& tab) const {
    for (const auto& window : windows)
        if (window.id == tab.windowId) return &window;
    return nullptr;
}

static std::vector<SavedTab> tabsWithIds(const TabList& tabs, const std::vector<Uuid>& ids) {
    // One pass over the library keeps library order and yields a tab once even when listed twice.
    const std::unordered_set<Uuid> wanted(ids.begin(), ids.end());
    std::vector<SavedTab> out;
    for (const auto& t : tabs)
        if (wanted.contains(t.id)) out.push_back(t);
    return out;
}

std::vector<SavedTab> LibraryData::tabsIn(const Topic& topic) const { return tabsWithIds(tabs, topic.tabIds); }

std::vector<SavedTab> LibraryData::tabsIn(const SavedWindow& window) const {
    return tabsWithIds(tabs, window.tabIds);
}

std::vector<SavedTab> LibraryData::dueReminders(Date now) const {
    std::vector<SavedTab> out;
    for (const auto& t : tabs)
        if (t.reminderAt && *t.reminderAt <= now) out.push_back(t);
    return out;
}

std::vector<Hint> LibraryData::openHints() const {
    std::vector<Hint> out;
    for (const auto& h : hints)
        if (!h.dismissed) out.push_back(h);
    return out;
}

namespace detail {
namespace {
std::size_t h(const std::string& s) noexcept { return std::hash<std::string>{}(s); }
std::size_t h(const Uuid& u) noexcept { return std::hash<Uuid>{}(u); }
std::size_t h(Date d) noexcept { return std::hash<Date::rep>{}(d.time_since_epoch().count()); }
std::size_t h(std::int64_t v) noexcept { return std::hash<std::int64_t>{}(v); }
// true and false give 1 and 2, both non-zero.
std::size_t h(bool v) noexcept { return v ? 1u : 2u; }
// An absent value gives 0; a present one is mapped through *31+7, so a present value whose hash is
// 0 gives 7 and stays apart from absent.
template <class T> std::size_t h(const std::optional<T>& v) noexcept { return v ? h(*v) * 31 + 7 : 0; }
template <class T> std::size_t h(const std::vector<T>& v) noexcept {
    // Seeding with the size makes the length part of the hash.
    std::size_t seed = v.size();
    for (const auto& e : v) hashCombine(seed, h(e));
    return seed;
}
template <class... Ts> std::size_t all(const Ts&... fields) noexcept {
    std::size_t seed = 0;
    (hashCombine(seed, h(fields)), ...);
    return seed;
}
} // namespace

std::size_t hashValue(const SavedTab& t) noexcept {
    // Lists all 17 fields that the defaulted == compares; a new field must be added here too, or
    // equal tabs could still hash alike but unequal ones collide more.
    return all(t.id, t.url, t.title, t.domain, t.savedAt, t.windowId, t.windowIndex, t.tabIndex, t.text,
               t.summary, t.topicId, t.note, t.reminderAt, t.projectTags, t.tags, t.readAt, t.isDemo);
}
// Every field of SavedWindow, as its == compares them.
std::size_t hashValue(const SavedWindow& w) noexcept { return all(w.id, w.savedAt, w.title, w.tabIds); }
// Every field of Topic, including isUnsorted.
std::size_t hashValue(const Topic& t) noexcept { return all(t.id, t.name, t.color, t.tabIds, t.isUnsorted); }
std::size_t hashValue(const UserContext& c) noexcept {
    return all(c.folderPaths, c.freeText, c.hintsPerDay, c.hintHour);
}
// Every field of Hint, so dismissing a hint changes its hash.
std::size_t hashValue(const Hint& x) noexcept { return all(x.id, x.tabId, x.reason, x.createdAt, x.dismissed); }
} // namespace detail

} // namespace kobalind
