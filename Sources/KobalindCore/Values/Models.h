#pragma once
// The value records of the library: saved tabs, saved windows, topics, the user's context, hints and
// the whole library as one value. All records are plain values that refer to each other only by UUID;
// nothing here checks that ids are unique or that referenced ids exist. Reading and writing the library
// file lives in Store.h, not here.
//
// None of the operations in this header fails or throws (apart from std::bad_alloc).

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/SharedText.h>
#include <KobalindCore/Values/TabList.h>
#include <KobalindCore/Values/VectorCache.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

// One tab that was read from the browser and saved. Equality and hashing cover all 17 fields.
struct SavedTab {
    Uuid id;
    std::string url;                      // as read from the browser, unchanged
    std::string title;                    // "" when the page has none
    std::string domain;                   // host of `url` (domainOf) unless the creator gave one
    Date savedAt{};
    Uuid windowId;                        // the SavedWindow the tab was saved into
    std::int64_t windowIndex = 0;         // browser window number from 1; 0 when not given
    std::int64_t tabIndex = 0;            // position in that window from 1; 0 when not given
    SharedText text;                      // readable page text; "" when none was fetched (shared by copies)
    std::string summary;                  // "" until summarised
    std::optional<Uuid> topicId;          // none when the tab belongs to no topic
    std::string note;                     // "" = no note
    std::optional<Date> reminderAt;       // none = no reminder
    std::vector<std::string> projectTags;
    std::vector<std::string> tags;
    std::optional<Date> readAt;           // none = never reopened
    bool isDemo = false;

    // Builds a tab from every field in stored order. When `domain` is absent it is derived from `url`
    // with domainOf; a given domain (also "") is kept as it is.
    static SavedTab make(Uuid id, std::string url, std::string title, std::optional<std::string> domain,
                         Date savedAt, Uuid windowId, std::int64_t windowIndex = 0, std::int64_t tabIndex = 0,
                         std::string text = {}, std::string summary = {}, std::optional<Uuid> topicId = {},
                         std::string note = {}, std::optional<Date> reminderAt = {},
                         std::vector<std::string> projectTags = {}, std::vector<std::string> tags = {},
                         std::optional<Date> readAt = {}, bool isDemo = false);

    // The one text per tab that embedding, search, clustering and hints work on: title, domain,
    // summary, the tags joined by one blank, note and the first 1500 characters (grapheme clusters)
    // of the page text; empty parts dropped (blank parts are kept), the rest joined by ". ".
    std::string searchableText() const;

    // Lower-cased host of an address without a leading "www."; "" when the address does not parse as
    // an absolute URL or has no host. (Named domainOf because `domain` is the field.)
    static std::string domainOf(std::string_view url);

    friend bool operator==(const SavedTab&, const SavedTab&) = default;
};

// One group of tabs saved together (one browser window, or one collection per run).
struct SavedWindow {
    Uuid id;
    Date savedAt{};
    std::string title;
    std::vector<Uuid> tabIds;             // member tabs in the order they were saved

    // "Fenster " + index (plain digits, no grouping) + " · " + Fmt::dayMonthTime(date).
    static std::string makeTitle(std::int64_t index, Date date);

    friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

// One named, coloured group of tabs made by the topic clustering.
struct Topic {
    Uuid id;
    std::string name;
    std::string color;                    // a TopicPalette word; "grau" for the unsorted topic
    std::vector<Uuid> tabIds;
    bool isUnsorted = false;              // true only for the topic of tabs that fit no topic

    friend bool operator==(const Topic&, const Topic&) = default;
};

// The colour words given to topics, in the order the clustering hands them out.
struct TopicPalette {
    static constexpr std::array<std::string_view, 12> colors{
        "gelb", "blau", "rot", "gruen", "lila", "orange", "petrol", "rosa", "braun", "tuerkis", "oliv", "indigo"};
    static constexpr std::string_view unsorted = "grau";
};

// What the user told the system about current work.
struct UserContext {
    std::vector<std::string> folderPaths; // project folders; a leading "~" is expanded by the reader
    std::string freeText;
    std::int64_t hintsPerDay = 2;         // at most this many new hints per daily run
    std::int64_t hintHour = 9;            // the daily hint run may happen from this hour on

    friend bool operator==(const UserContext&, const UserContext&) = default;
};

// A suggestion that one saved tab fits one of the user's projects.
struct Hint {
    Uuid id;
    Uuid tabId;
    std::string reason;                   // the sentence shown to the user
    Date createdAt{};
    bool dismissed = false;

    friend bool operator==(const Hint&, const Hint&) = default;
};

// The whole library as one value: what the library file holds. Never compared as a whole. Copying it
// is cheap at any size: the tabs and the cached vectors are shared with the copy until changed (see
// TabList, VectorCache); the small parts (windows, topics, hints) are copied.
struct LibraryData {
    std::int64_t version = 1;             // kept as read and written back; nothing compares it
    TabList tabs;                         // "library order"; shares unchanged tabs with its copies
    std::vector<SavedWindow> windows;
    std::vector<Topic> topics;
    UserContext context;                  // no folders, no text, 2 hints a day from hour 9
    std::vector<Hint> hints;              // in the order made, dismissed ones included
    // Cached vector per tab, keyed by the tab id's upper-case UUID string. Ordered so that anything
    // written from it comes out in ascending key order.
    VectorCache embeddings;
    std::string embedderKind;             // layout of the cached vectors; "" in a new library
    bool topicsByAI = false;
    std::optional<std::string> lastHintDay; // Fmt::dayKey of the last daily hint run

    // Lookups. Each takes the first match and skips ids it cannot resolve. The single-record lookups
    // return a pointer into this value (nullptr for none); it stays valid while this LibraryData lives
    // and its vectors are not changed.
    const SavedTab* tab(const Uuid& id) const;
    const Topic* topicOf(const SavedTab& tab) const;        // nullptr when topicId is none or unknown
    const SavedWindow* windowOf(const SavedTab& tab) const;
    // The tabs whose id is among the container's tabIds, in library order, each at most once.
    std::vector<SavedTab> tabsIn(const Topic& topic) const;
    std::vector<SavedTab> tabsIn(const SavedWindow& window) const;
    // Tabs whose reminder is at or before `now`, in library order.
    std::vector<SavedTab> dueReminders(Date now = kobalind::dateNow()) const;
    // Hints not dismissed, in stored order.
    std::vector<Hint> openHints() const;
};

// Vectors added to a library's cache away from the thread that owns the library: `after` is `before`
// (of kind `beforeKind`, or nothing when that kind is another one) with the new vectors added, all of
// kind `kind`, computed from the texts of `tabs`. The owner takes `after` over only while its cache is
// still the very `before` and its tabs the very `tabs` (Library::keepVectors): nothing changed
// meanwhile is lost, and no tab gets the vector of a text it no longer has or of a tab that is gone
// (removing or editing a tab that had no vector yet leaves the cache as it was).
struct AddedVectors {
    VectorCache before;
    std::string beforeKind;
    VectorCache after;
    std::string kind;
    std::size_t added = 0; // vectors `after` holds beyond `before`
    TabList tabs;
};

namespace detail {
inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}
std::size_t hashValue(const SavedTab& tab) noexcept;
std::size_t hashValue(const SavedWindow& window) noexcept;
std::size_t hashValue(const Topic& topic) noexcept;
std::size_t hashValue(const UserContext& context) noexcept;
std::size_t hashValue(const Hint& hint) noexcept;
} // namespace detail

} // namespace kobalind

template <> struct std::hash<kobalind::SavedTab> {
    std::size_t operator()(const kobalind::SavedTab& v) const noexcept { return kobalind::detail::hashValue(v); }
};
template <> struct std::hash<kobalind::SavedWindow> {
    std::size_t operator()(const kobalind::SavedWindow& v) const noexcept { return kobalind::detail::hashValue(v); }
};
template <> struct std::hash<kobalind::Topic> {
    std::size_t operator()(const kobalind::Topic& v) const noexcept { return kobalind::detail::hashValue(v); }
};
template <> struct std::hash<kobalind::UserContext> {
    std::size_t operator()(const kobalind::UserContext& v) const noexcept { return kobalind::detail::hashValue(v); }
};
template <> struct std::hash<kobalind::Hint> {
    std::size_t operator()(const kobalind::Hint& v) const noexcept { return kobalind::detail::hashValue(v); }
};
