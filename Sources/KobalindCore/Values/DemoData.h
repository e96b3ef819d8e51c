#pragma once
// The built-in demo content: 52 English browser tabs in three windows, 50 of them on five topics.
// It gives a complete demo library, the same tabs as a browser snapshot (a sleep run without the
// browser), the page text a demo run stores instead of downloading, and the topic of each demo
// address as ground truth for the self-test.
//
// The tables are built once on first use (thread-safe) and only read afterwards, so every function
// may be called from any thread. None of them fails.

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Values/BrowserTypes.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::DemoData {

// The topic a demo tab belongs to; `none` for the two tabs on no topic.
enum class Key { trip, office, swift, camera, finance, none };

// The raw value of each case is its name ("trip" ... "none").
std::string_view rawValue(Key key);
// Exact match on the raw value (lower case); none for anything else.
std::optional<Key> keyFromRawValue(std::string_view raw);

// One row of the table.
struct Entry {
    std::int64_t window = 0;             // 1, 2 or 3
    Key key = Key::none;
    std::string url;
    std::string title;                   // site + " · " + page
    std::string summary;
    std::vector<std::string> tags;
    std::string note;                    // "" for none
    std::optional<std::int64_t> reminderInDays; // calendar days after the moment of building
    std::vector<std::string> projects;
    bool read = false;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The 52 rows in table order (window 1: rows 1-14, window 2: 15-33, window 3: 34-52).
const std::vector<Entry>& entries();
// One English paragraph per topic key; "" for `none`.
std::string_view topicText(Key key);
// Days before the moment of building at which each window (1, 2, 3) was saved: 2, 9 and 16.
const std::map<std::int64_t, double>& windowAgeDays();

inline constexpr std::string_view contextFreeText =
    "I'm planning a two-week trip to Lisbon in May and setting up a home office with a new desk and monitor.";

// A complete demo library relative to `now`: three window groups saved 2, 9 and 16 days earlier at
// 19:12, 18:05 and 22:40 local time (ICU's default time zone), 52 demo tabs with their page texts,
// notes, reminders at 09:00 local time, read marks and one project; no topics, hints or vectors.
LibraryData library(Date now);

// The same tabs as the browser would report them: three windows with 14, 19 and 19 tabs.
std::vector<BrowserWindow> browserSnapshot();

// The demo page text of an address (exact match), or none when no row has it.
std::optional<std::string> text(std::string_view url);
// The topic key of an address (exact match), or none when no row has it.
std::optional<Key> key(std::string_view url);

} // namespace kobalind::DemoData
