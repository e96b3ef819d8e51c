/*
 * Builds the AppleScript texts the app runs against the browser and reads them back. Snapshot and
 * count are fixed texts; close, reopen and reopenWindows splice lists of quoted literals between
 * fixed head, middle and tail pieces. read() accepts a text only when it has one of these forms
 * exactly, reparsing each literal list with the separator and escapes that literal() and
 * joinedLiterals write, so any other text yields none. tabsToClose repeats the close script's
 * choice of tabs in C++ over given tab addresses, and snapshotItem builds the value one window
 * adds to a snapshot's result.
 */
#include <KobalindCore/Platform/BrowserScripts.h>

#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <unordered_set>

namespace kobalind::browserscripts {

namespace {

// Window numbers count every window from 1, and a window whose tabs cannot be read is skipped
// inside try after wi has grown, so each number in the result still gives its window's position.
constexpr std::string_view kSnapshot = "tell application \"Safari\"\n"
                                       "    set out to {}\n"
                                       "    set wi to 0\n"
                                       "    repeat with w in (every window)\n"
                                       "        set wi to wi + 1\n"
                                       "        try\n"
                                       "            set us to URL of every tab of w\n"
                                       "            set ns to name of every tab of w\n"
                                       "            set end of out to {wi, us, ns}\n"
                                       "        end try\n"
                                       "    end repeat\n"
                                       "    return out\n"
                                       "end tell";

// Returns {tab total, windows with at least one tab}; a window with no tabs, or one whose tabs
// cannot be counted, adds to neither.
constexpr std::string_view kCount = "tell application \"Safari\"\n"
                                    "    set total to 0\n"
                                    "    set wc to 0\n"
                                    "    repeat with w in (every window)\n"
                                    "        try\n"
                                    "            set c to count of tabs of w\n"
                                    "            if c > 0 then\n"
                                    "                set total to total + c\n"
                                    "                set wc to wc + 1\n"
                                    "            end if\n"
                                    "        end try\n"
                                    "    end repeat\n"
                                    "    return {total, wc}\n"
                                    "end tell";

constexpr std::string_view kCloseHead = "tell application \"Safari\"\n"
                                        "    set saved to {";
// The closing brace ends the saved list; read() relies on this piece starting with '}', since
// readLiterals stops before it.
constexpr std::string_view kCloseMiddle = "}\n"
                                          "    set keepList to {";
// Windows and tabs are walked from last to first, so closing a tab never shifts the index of one
// still to visit. A tab closes when its URL is in saved and contains none of the keep entries; a
// tab that fails is passed over by its own try, and the number closed is returned.
constexpr std::string_view kCloseTail = "}\n"
                                        "    set closedCount to 0\n"
                                        "    set wins to every window\n"
                                        "    repeat with wi from (count of wins) to 1 by -1\n"
                                        "        set w to item wi of wins\n"
                                        "        try\n"
                                        "            set tc to count of tabs of w\n"
                                        "            repeat with ti from tc to 1 by -1\n"
                                        "                try\n"
                                        "                    set t to tab ti of w\n"
                                        "                    set u to URL of t\n"
                                        "                    set keepIt to false\n"
                                        "                    repeat with k in keepList\n"
                                        "                        if u contains (k as text) then set keepIt to true\n"
                                        "                    end repeat\n"
                                        "                    if (not keepIt) and (saved contains u) then\n"
                                        "                        close t\n"
                                        "                        set closedCount to closedCount + 1\n"
                                        "                    end if\n"
                                        "                end try\n"
                                        "            end repeat\n"
                                        "        end try\n"
                                        "    end repeat\n"
                                        "    return closedCount\n"
                                        "end tell";

constexpr std::string_view kReopenHead = "tell application \"Safari\"\n"
                                         "    set theURLs to {";
constexpr std::string_view kReopenMiddle = "}\n"
                                           "    set useNew to ";
// With useNew, or with no window open, the first URL opens a new window and the rest become tabs
// there (startAt 2); otherwise every URL becomes a tab at the end of the front window.
constexpr std::string_view kReopenTail =
    "\n"
    "    if useNew or (count of windows) is 0 then\n"
    "        make new document with properties {URL:(item 1 of theURLs)}\n"
    "        set startAt to 2\n"
    "    else\n"
    "        set startAt to 1\n"
    "    end if\n"
    "    tell front window\n"
    "        repeat with i from startAt to (count of theURLs)\n"
    "            make new tab at end of tabs with properties {URL:(item i of theURLs)}\n"
    "        end repeat\n"
    "    end tell\n"
    "    activate\n"
    "end tell";

constexpr std::string_view kReopenWindowsHead = "tell application \"Safari\"\n"
                                                "    set theWindows to {";
// Each inner list becomes its own window: its first URL makes the window and each further URL a
// tab, with one entry in opened per tab made. A failing window adds {opened, number, message}, so
// the result tells how many tabs each window got before its error, and later windows are still
// tried.
constexpr std::string_view kReopenWindowsTail =
    "}\n"
    "    set out to {}\n"
    "    repeat with theURLs in theWindows\n"
    "        set opened to {}\n"
    "        try\n"
    "            make new document with properties {URL:(item 1 of theURLs)}\n"
    "            set end of opened to 1\n"
    "            tell front window\n"
    "                repeat with i from 2 to (count of theURLs)\n"
    "                    make new tab at end of tabs with properties {URL:(item i of theURLs)}\n"
    "                    set end of opened to 1\n"
    "                end repeat\n"
    "            end tell\n"
    "            set end of out to {opened}\n"
    "        on error errorMessage number errorNumber\n"
    "            set end of out to {opened, errorNumber, errorMessage}\n"
    "        end try\n"
    "    end repeat\n"
    "    activate\n"
    "    return out\n"
    "end tell";

// Items are joined by exactly ", ", the separator readLiterals demands; an empty list gives "", so
// the script holds {}.
std::string joinedLiterals(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += literal(items[i]);
    }
    return out;
}

// Reads a list of string literals up to (not past) its closing brace: only \\ and \" are escapes,
// items are separated by exactly ", ".
bool readLiterals(std::string_view s, std::size_t& pos, std::vector<std::string>& out) {
    // An empty list: the closing brace comes at once and is left for the caller.
    if (pos < s.size() && s[pos] == '}') return true;
    for (;;) {
        if (pos >= s.size() || s[pos] != '"') return false;
        ++pos;
        std::string item;
        for (;;) {
            if (pos >= s.size()) return false;
            const char c = s[pos++];
            if (c == '"') break;
            if (c == '\\') {
                if (pos >= s.size()) return false;
                const char e = s[pos++];
                // Only the two escapes literal() writes are accepted; any other backslash sequence
                // rejects the text.
                if (e != '\\' && e != '"') return false;
                item.push_back(e);
                continue;
            }
            item.push_back(c);
        }
        out.push_back(std::move(item));
        if (pos < s.size() && s[pos] == '}') return true;
        // After an item only the closing brace or exactly ", " may follow; "a","b" or "a" ,"b"
        // fail.
        if (s.substr(pos, 2) != ", ") return false;
        pos += 2;
    }
}

// pos moves only on a match, so a failed expect leaves it where it was.
bool expect(std::string_view s, std::size_t& pos, std::string_view piece) {
    if (s.substr(pos, piece.size()) != piece) return false;
    pos += piece.size();
    return true;
}

// Reads a list of lists of string literals, as written by reopenWindowsText, up to its closing brace.
bool readLiteralLists(std::string_view s, std::size_t& pos, std::vector<std::vector<std::string>>& out) {
    if (pos < s.size() && s[pos] == '}') return true;
    for (;;) {
        if (!expect(s, pos, "{")) return false;
        std::vector<std::string> items;
        // Each inner list is braced and its closing brace is consumed here; the outer brace is
        // left for the tail, which starts with '}'.
        if (!readLiterals(s, pos, items) || !expect(s, pos, "}")) return false;
        out.push_back(std::move(items));
        if (pos < s.size() && s[pos] == '}') return true;
        if (!expect(s, pos, ", ")) return false;
    }
}

} // namespace

std::string_view kindName(Kind kind) {
    switch (kind) {
    case Kind::snapshot: return "snapshot";
    case Kind::count: return "count";
    case Kind::close: return "close";
    case Kind::reopen: return "reopen";
    case Kind::reopenWindows: return "reopenWindows";
    }
    // Reached only for a value outside the listed kinds.
    return "";
}

std::string snapshotText() { return std::string(kSnapshot); }
std::string countText() { return std::string(kCount); }

std::string closeText(const std::vector<std::string>& saved, const std::vector<std::string>& keep) {
    std::string script(kCloseHead);
    script += joinedLiterals(saved);
    script += kCloseMiddle;
    script += joinedLiterals(keep);
    script += kCloseTail;
    return script;
}

std::string reopenText(const std::vector<std::string>& urls, bool newWindow) {
    std::string script(kReopenHead);
    script += joinedLiterals(urls);
    script += kReopenMiddle;
    script += newWindow ? "true" : "false";
    script += kReopenTail;
    return script;
}

std::string reopenWindowsText(const std::vector<std::vector<std::string>>& windows) {
    std::string script(kReopenWindowsHead);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (i > 0) script += ", ";
        script += "{" + joinedLiterals(windows[i]) + "}";
    }
    script += kReopenWindowsTail;
    return script;
}

// Example: a"b\c becomes "a\"b\\c", which readLiterals turns back into a"b\c.
std::string literal(std::string_view text) {
    std::string out;
    // Two bytes more for the quotes; escapes may grow it further.
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        // Doubling backslashes first and then escaping quotes amounts to escaping each on its own.
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::optional<Script> read(std::string_view source) {
    Script script;
    // The fixed texts must match byte for byte; the snapshot returns the Script as
    // default-constructed, the count only sets its kind.
    if (source == kSnapshot) return script;
    if (source == kCount) {
        script.kind = Kind::count;
        return script;
    }
    std::size_t pos = 0;
    // Each form is tried in turn from the start of the text, with pos reset before each; once a
    // head matches, the rest must fit that form or the text is none.
    if (expect(source, pos, kCloseHead)) {
        script.kind = Kind::close;
        if (readLiterals(source, pos, script.saved) && expect(source, pos, kCloseMiddle) &&
            readLiterals(source, pos, script.keep) && source.substr(pos) == kCloseTail)
            return script;
        return std::nullopt;
    }
    pos = 0;
    if (expect(source, pos, kReopenHead)) {
        script.kind = Kind::reopen;
        if (!readLiterals(source, pos, script.urls) || !expect(source, pos, kReopenMiddle)) return std::nullopt;
        // The flag must read exactly true or false.
        if (expect(source, pos, "true")) script.useNew = true;
        else if (!expect(source, pos, "false")) return std::nullopt;
        if (source.substr(pos) == kReopenTail) return script;
        return std::nullopt;
    }
    pos = 0;
    if (expect(source, pos, kReopenWindowsHead)) {
        script.kind = Kind::reopenWindows;
        if (readLiteralLists(source, pos, script.windows) && source.substr(pos) == kReopenWindowsTail) return script;
    }
    return std::nullopt;
}

// Lower-cases with Unicode rules, so the matches below ignore case in the saved and keep entries
// and in the tab addresses alike.
std::string folded(std::string_view text) { return unicode::lowercased(text); }

std::vector<std::pair<std::size_t, std::size_t>>
tabsToClose(const std::vector<std::vector<const std::string*>>& windows, const Script& close) {
    // One hashed pass: linear in tabs plus saved addresses (times the few keep entries).
    std::unordered_set<std::string> saved;
    // Saved addresses are folded once into a hash set, so membership costs one lookup per tab.
    saved.reserve(close.saved.size());
    for (const std::string& s : close.saved) saved.insert(folded(s));
    std::vector<std::string> keep;
    keep.reserve(close.keep.size());
    for (const std::string& k : close.keep) keep.push_back(folded(k));

    std::vector<std::pair<std::size_t, std::size_t>> out;
    // Windows and tabs are visited from last to first, as the close script walks them, so the
    // pairs come out in that order: windows {{a, b}, {c}} with saved {a, c} and no keep give (1,
    // 0) then (0, 0).
    for (std::size_t wi = windows.size(); wi-- > 0;) {
        const auto& tabs = windows[wi];
        for (std::size_t ti = tabs.size(); ti-- > 0;) {
            if (!tabs[ti]) continue; // "contains" on a missing address fails; the tab is skipped
            const std::string u = folded(*tabs[ti]);
            bool keepIt = false;
            for (const std::string& k : keep)
                if (u.find(k) != std::string::npos) keepIt = true;
            // A saved address must equal the tab's whole folded address, not just occur in it.
            if (!keepIt && saved.contains(u)) out.emplace_back(wi, ti);
        }
    }
    return out;
}

// Builds {windowNumber, urls, names} in the shape the snapshot script returns for one window, with
// a missing value wherever a URL or name is absent.
ScriptValue snapshotItem(std::int32_t windowNumber, const std::vector<std::optional<std::string>>& urls,
                         const std::vector<std::optional<std::string>>& names, const std::vector<bool>& pinned) {
    ScriptValue us = ScriptValue::list();
    ScriptValue ns = ScriptValue::list();
    us.items.reserve(urls.size());
    ns.items.reserve(names.size());
    for (const auto& u : urls) us.items.push_back(u ? ScriptValue::text(*u) : ScriptValue::missing());
    for (const auto& n : names) ns.items.push_back(n ? ScriptValue::text(*n) : ScriptValue::missing());
    ScriptValue item = ScriptValue::list({ScriptValue::integer(windowNumber), std::move(us), std::move(ns)});
    // A fourth list of 1/0 pinned flags is added only when some tab is pinned, e.g. {false, true}
    // adds {0, 1}; with none pinned the item keeps the three entries of the script's own result.
    if (std::find(pinned.begin(), pinned.end(), true) != pinned.end()) {
        ScriptValue flags = ScriptValue::list();
        for (const bool p : pinned) flags.items.push_back(ScriptValue::integer(p ? 1 : 0));
        item.items.push_back(std::move(flags));
    }
    return item;
}

} // namespace kobalind::browserscripts
