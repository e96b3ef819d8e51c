#pragma once
// The automation scripts of the browser bridge in one place: their exact texts, written for the
// bridge, and their reader, used by every engine that carries them out (the simulated browser and
// the real browser reached through its extension). An engine knows a script by its wording, as a
// scripting language knows its own; the lists inside the close and reopen scripts are read back
// strictly, as the inverse of the writer's escaping.
//
// The close rules live here too, so that all engines close the same tabs in the same order.

#include <KobalindCore/Platform/ScriptEngine.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kobalind::browserscripts {

enum class Kind { snapshot, count, close, reopen, reopenWindows };

// "snapshot", "count", "close", "reopen" or "reopenWindows".
std::string_view kindName(Kind kind);

// One script as read back from its text.
struct Script {
    Kind kind = Kind::snapshot;
    std::vector<std::string> saved; // close: the saved addresses as written
    std::vector<std::string> keep;  // close: the keep entries as written
    std::vector<std::string> urls;  // reopen: the addresses in order
    bool useNew = false;            // reopen: first address in a new window
    std::vector<std::vector<std::string>> windows; // reopenWindows: each new window's addresses

    friend bool operator==(const Script&, const Script&) = default;
};

// The texts. `saved` and `keep` go into the close script as given (the bridge sorts the one and
// lower-cases the other); lines end in a single line feed, none after the last.
std::string snapshotText();
std::string countText();
std::string closeText(const std::vector<std::string>& saved, const std::vector<std::string>& keep);
std::string reopenText(const std::vector<std::string>& urls, bool newWindow);
// Opens each list of addresses in a new window of its own, one window after the other; a window that
// fails does not stop the others. The reply has an item per window: {flags} with a 1 for each
// address opened, in order, or {flags, error number, error message} for a window that failed after
// opening the addresses its flags name.
std::string reopenWindowsText(const std::vector<std::vector<std::string>>& windows);

// One string literal: a backslash before each backslash and each double quote, in double quotes.
std::string literal(std::string_view text);

// The script this text is, or none for any other text (also a near miss in one character).
std::optional<Script> read(std::string_view source);

// Text as the scripts compare it: ignoring case.
std::string folded(std::string_view text);

// The close script's decision over the open tabs: `windows` in the browser's order, each the
// addresses of its tabs in order (none for a tab whose address cannot be read; an empty list for a
// window that cannot be read). Walks the windows from the last to the first and in each the tabs
// from the last to the first, and picks a tab whose address equals one of the saved addresses and
// contains none of the keep entries, both ignoring case. Returns (window, tab) positions from 0, in
// that walking order.
std::vector<std::pair<std::size_t, std::size_t>>
tabsToClose(const std::vector<std::vector<const std::string*>>& windows, const Script& close);

// One item of the snapshot script's reply: {window number, addresses, names}; a missing entry for
// an address or name the browser did not report. Where the browser tells which tabs the user pinned
// and some are, a fourth entry lists a flag per tab (1 pinned, 0 not).
ScriptValue snapshotItem(std::int32_t windowNumber, const std::vector<std::optional<std::string>>& urls,
                         const std::vector<std::optional<std::string>>& names, const std::vector<bool>& pinned = {});

} // namespace kobalind::browserscripts
