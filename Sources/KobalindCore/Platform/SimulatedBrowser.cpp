#include <KobalindCore/Platform/SimulatedBrowser.h>

#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/System/JsonShape.h>

#include <KobalindCore/Values/Unicode.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <variant>

namespace kobalind {

using nlohmann::json;

namespace {

// MARK: - The scripts this browser understands
// The browser's own copy of the texts: it knows the scripts by their wording, as a real scripting
// engine knows its language, and shares nothing with the code that writes them.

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
constexpr std::string_view kCloseMiddle = "}\n"
                                          "    set keepList to {";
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

constexpr std::int64_t kNotRunning = -600;
constexpr std::int64_t kGeneralError = -2700;
constexpr std::int64_t kSyntaxError = -2740;
constexpr std::int64_t kCannotGet = -1728;

enum class ScriptKind { snapshot, count, close, reopen };

std::string_view kindName(ScriptKind k) {
    switch (k) {
    case ScriptKind::snapshot: return "snapshot";
    case ScriptKind::count: return "count";
    case ScriptKind::close: return "close";
    case ScriptKind::reopen: return "reopen";
    }
    return "";
}

struct Script {
    ScriptKind kind = ScriptKind::snapshot;
    std::vector<std::string> saved; // close
    std::vector<std::string> keep;  // close
    std::vector<std::string> urls;  // reopen
    bool useNew = false;            // reopen
};

// Reads a list of string literals up to (not past) its closing brace: the strict inverse of the
// writer's escaping. Only \\ and \" are escapes; items are separated by exactly ", ".
bool readLiterals(std::string_view s, std::size_t& pos, std::vector<std::string>& out) {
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
                if (e != '\\' && e != '"') return false;
                item.push_back(e);
                continue;
            }
            item.push_back(c);
        }
        out.push_back(std::move(item));
        if (pos < s.size() && s[pos] == '}') return true;
        if (s.substr(pos, 2) != ", ") return false;
        pos += 2;
    }
}

bool expect(std::string_view s, std::size_t& pos, std::string_view piece) {
    if (s.substr(pos, piece.size()) != piece) return false;
    pos += piece.size();
    return true;
}

std::optional<Script> recognise(std::string_view source) {
    Script script;
    if (source == kSnapshot) return script;
    if (source == kCount) {
        script.kind = ScriptKind::count;
        return script;
    }
    std::size_t pos = 0;
    if (expect(source, pos, kCloseHead)) {
        script.kind = ScriptKind::close;
        if (readLiterals(source, pos, script.saved) && expect(source, pos, kCloseMiddle) &&
            readLiterals(source, pos, script.keep) && source.substr(pos) == kCloseTail)
            return script;
        return std::nullopt;
    }
    pos = 0;
    if (expect(source, pos, kReopenHead)) {
        script.kind = ScriptKind::reopen;
        if (!readLiterals(source, pos, script.urls) || !expect(source, pos, kReopenMiddle)) return std::nullopt;
        if (expect(source, pos, "true")) script.useNew = true;
        else if (!expect(source, pos, "false")) return std::nullopt;
        if (source.substr(pos) == kReopenTail) return script;
    }
    return std::nullopt;
}

// AppleScript compares text ignoring case by default.
std::string folded(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    if (!ascii) return unicode::lowercased(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// MARK: - State

struct Failure {
    std::optional<std::int64_t> number;
    std::optional<std::string> message;
    std::set<std::string> scripts; // empty: every script
};

struct Tab {
    std::optional<std::string> url;
    std::optional<std::string> name;
    json raw;
};

struct Window {
    std::vector<Tab> tabs;
    bool unreadable = false;
    json raw;
};

struct State {
    json doc;
    bool running = true;
    std::vector<Window> windows;
    std::optional<Failure> failWith;
};

std::optional<std::string> optionalText(const json& obj, const char* key, const std::string& where, std::string& error) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        error = where + ": \"" + key + "\" muss ein Text oder null sein";
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::variant<State, std::string> decodeState(const std::string& text) {
    State state;
    // Copying, writing and freeing a parsed value recurse once per level: refuse deep text unparsed.
    if (json_shape::exceeds(text, SimulatedBrowser::maxNestingDepth, text.size() + 1))
        return "zu tief verschachtelt (mehr als " + std::to_string(SimulatedBrowser::maxNestingDepth) + " Ebenen)";
    try {
        state.doc = json::parse(text);
    } catch (const json::exception& e) {
        return std::string("kein gültiges JSON: ") + e.what();
    }
    const json& doc = state.doc;
    if (!doc.is_object()) return std::string("die oberste Ebene muss ein Objekt sein");
    if (auto it = doc.find("running"); it != doc.end()) {
        if (!it->is_boolean()) return std::string("\"running\" muss true oder false sein");
        state.running = it->get<bool>();
    }
    if (auto it = doc.find("windows"); it != doc.end()) {
        if (!it->is_array()) return std::string("\"windows\" muss eine Liste sein");
        for (std::size_t wi = 0; wi < it->size(); ++wi) {
            const json& w = (*it)[wi];
            const std::string where = "Fenster " + std::to_string(wi + 1);
            if (!w.is_object()) return where + " muss ein Objekt sein";
            Window window;
            window.raw = w;
            if (auto u = w.find("unreadable"); u != w.end()) {
                if (!u->is_boolean()) return where + ": \"unreadable\" muss true oder false sein";
                window.unreadable = u->get<bool>();
            }
            if (auto t = w.find("tabs"); t != w.end()) {
                if (!t->is_array()) return where + ": \"tabs\" muss eine Liste sein";
                for (std::size_t ti = 0; ti < t->size(); ++ti) {
                    const json& tj = (*t)[ti];
                    const std::string tabWhere = where + ", Tab " + std::to_string(ti + 1);
                    if (!tj.is_object()) return tabWhere + " muss ein Objekt sein";
                    std::string error;
                    Tab tab;
                    tab.url = optionalText(tj, "url", tabWhere, error);
                    tab.name = optionalText(tj, "name", tabWhere, error);
                    if (!error.empty()) return error;
                    tab.raw = tj;
                    window.tabs.push_back(std::move(tab));
                }
            }
            state.windows.push_back(std::move(window));
        }
    }
    if (auto it = doc.find("failWith"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) return std::string("\"failWith\" muss ein Objekt sein");
        Failure failure;
        if (auto n = it->find("number"); n != it->end() && (n->is_number_integer()))
            failure.number = n->get<std::int64_t>();
        if (auto m = it->find("message"); m != it->end() && m->is_string()) failure.message = m->get<std::string>();
        if (auto s = it->find("scripts"); s != it->end()) {
            if (!s->is_array()) return std::string("\"failWith.scripts\" muss eine Liste sein");
            for (const json& name : *s) {
                static const std::set<std::string> known{"snapshot", "count", "close", "reopen"};
                if (!name.is_string() || !known.contains(name.get<std::string>()))
                    return std::string("\"failWith.scripts\" kennt nur snapshot, count, close und reopen");
                failure.scripts.insert(name.get<std::string>());
            }
        }
        state.failWith = std::move(failure);
    }
    return state;
}

json encodeState(const State& state) {
    json doc = state.doc;
    doc["running"] = state.running;
    json windows = json::array();
    for (const Window& w : state.windows) {
        json wj = w.raw.is_object() ? w.raw : json::object();
        json tabs = json::array();
        for (const Tab& t : w.tabs) tabs.push_back(t.raw);
        wj["tabs"] = std::move(tabs);
        windows.push_back(std::move(wj));
    }
    doc["windows"] = std::move(windows);
    return doc;
}

Tab newTab(const std::string& url) {
    Tab t;
    t.url = url;
    t.raw = json{{"url", url}};
    return t;
}

// MARK: - The state file

bool fileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whole file; none with errno set when it cannot be read (EFBIG: larger than maxStateBytes).
std::optional<std::string> readWhole(const std::string& path) {
    fileio::ReadResult result;
    std::optional<std::string> text =
        fileio::readWholeFile(path, &result, {.maxBytes = SimulatedBrowser::maxStateBytes});
    if (text && result.truncated) {
        errno = EFBIG;
        return std::nullopt;
    }
    if (!text) errno = result.missing ? ENOENT : result.notRegular ? EINVAL : result.error;
    return text;
}

std::string unreadableReason(int error) {
    if (error == EFBIG)
        return "zu gross (mehr als " + std::to_string(SimulatedBrowser::maxStateBytes / (1024 * 1024)) + " MB)";
    return std::string("nicht lesbar: ") + std::strerror(error);
}

// Writes beside the file and renames over it, so a reader sees either the old or the new state.
std::optional<std::string> writeAtomically(const std::string& path, const std::string& text) {
    const auto failure = fileio::writeAtomically(path, text, {.keepMode = true});
    if (!failure) return std::nullopt;
    const std::string error = std::strerror(failure->error);
    switch (failure->step) {
    case fileio::WriteFailure::Step::createTemporary: return "Zwischendatei nicht anlegbar: " + error;
    case fileio::WriteFailure::Step::write: return "Zustand nicht schreibbar: " + error;
    case fileio::WriteFailure::Step::replace: break;
    }
    return "Zustand nicht ersetzbar: " + error;
}

// Holds an exclusive lock on "<state file>.lock" for one read-change-write cycle. The lock lives on
// a file of its own because the state file itself is replaced by rename, which would leave a lock
// on it behind on the old inode.
class StateLock {
public:
    explicit StateLock(const std::string& statePath) {
        fd_ = ::open((statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = std::strerror(errno);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~StateLock() {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    bool held() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

std::optional<std::string> writeState(const std::string& path, const State& state) {
    std::string text;
    try {
        text = encodeState(state).dump(2) + "\n";
    } catch (const json::exception& e) {
        return std::string("nicht darstellbar: ") + e.what();
    }
    return writeAtomically(path, text);
}

ScriptOutcome notRunningFailure() { return ScriptOutcome::failed(kNotRunning, "Programm läuft nicht."); }

ScriptOutcome stateFailure(const std::string& path, const std::string& why) {
    return ScriptOutcome::failed(kGeneralError, "Browser-Zustand " + path + ": " + why);
}

// MARK: - Carrying out the scripts

ScriptValue snapshot(const State& state) {
    ScriptValue out = ScriptValue::list();
    std::int32_t wi = 0;
    for (const Window& w : state.windows) {
        ++wi;
        if (w.unreadable) continue; // the script's try skips the window; its number stays used
        ScriptValue urls = ScriptValue::list();
        ScriptValue names = ScriptValue::list();
        for (const Tab& t : w.tabs) {
            urls.items.push_back(t.url ? ScriptValue::text(*t.url) : ScriptValue::missing());
            names.items.push_back(t.name ? ScriptValue::text(*t.name) : ScriptValue::missing());
        }
        out.items.push_back(ScriptValue::list({ScriptValue::integer(wi), std::move(urls), std::move(names)}));
    }
    return out;
}

ScriptValue count(const State& state) {
    std::int64_t total = 0, windows = 0;
    for (const Window& w : state.windows) {
        if (w.unreadable || w.tabs.empty()) continue;
        total += static_cast<std::int64_t>(w.tabs.size());
        ++windows;
    }
    return ScriptValue::list({ScriptValue::integer(static_cast<std::int32_t>(total)),
                              ScriptValue::integer(static_cast<std::int32_t>(windows))});
}

// One pass over all tabs with a hashed address set: linear in tabs plus saved addresses (times the
// few keep entries), however many of each there are.
std::int32_t closeTabs(State& state, const Script& script) {
    std::unordered_set<std::string> saved;
    saved.reserve(script.saved.size());
    for (const std::string& s : script.saved) saved.insert(folded(s));
    std::vector<std::string> keep;
    for (const std::string& k : script.keep) keep.push_back(folded(k));

    std::int32_t closed = 0;
    std::vector<bool> closeWindow(state.windows.size(), false);
    for (std::size_t wi = state.windows.size(); wi-- > 0;) {
        Window& w = state.windows[wi];
        if (w.unreadable) continue;
        const bool hadTabs = !w.tabs.empty();
        std::vector<bool> close(w.tabs.size(), false);
        for (std::size_t ti = w.tabs.size(); ti-- > 0;) {
            const Tab& t = w.tabs[ti];
            if (!t.url) continue; // "contains" on a missing address fails; the tab is skipped
            const std::string u = folded(*t.url);
            bool keepIt = false;
            for (const std::string& k : keep)
                if (u.find(k) != std::string::npos) keepIt = true;
            if (!keepIt && saved.contains(u)) {
                close[ti] = true;
                ++closed;
            }
        }
        std::vector<Tab> left;
        left.reserve(w.tabs.size());
        for (std::size_t ti = 0; ti < w.tabs.size(); ++ti)
            if (!close[ti]) left.push_back(std::move(w.tabs[ti]));
        w.tabs = std::move(left);
        // Closing the last tab of a window closes the window.
        closeWindow[wi] = hadTabs && w.tabs.empty();
    }
    std::vector<Window> left;
    left.reserve(state.windows.size());
    for (std::size_t wi = 0; wi < state.windows.size(); ++wi)
        if (!closeWindow[wi]) left.push_back(std::move(state.windows[wi]));
    state.windows = std::move(left);
    return closed;
}

// The reopen script's steps; a failure is the script's own error, raised before anything changed.
std::optional<ScriptOutcome> openAddresses(State& state, const std::vector<std::string>& urls, bool useNew) {
    std::size_t startAt = 0;
    if (useNew || state.windows.empty()) {
        if (urls.empty()) return ScriptOutcome::failed(kCannotGet, "„item 1 of {}“ kann nicht gelesen werden.");
        Window w;
        w.raw = json::object();
        w.tabs.push_back(newTab(urls[0]));
        state.windows.insert(state.windows.begin(), std::move(w));
        startAt = 1;
    }
    Window& front = state.windows.front();
    if (front.unreadable && startAt < urls.size())
        return ScriptOutcome::failed(kCannotGet, "Das vorderste Fenster kann nicht gelesen werden.");
    for (std::size_t i = startAt; i < urls.size(); ++i) front.tabs.push_back(newTab(urls[i]));
    state.running = true; // activate
    return std::nullopt;
}

} // namespace

// MARK: - SimulatedBrowser

std::optional<std::string> SimulatedBrowser::statePath() const {
    if (fixedPath_) return fixedPath_;
    const char* value = std::getenv(std::string(stateVariable).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

bool SimulatedBrowser::isInstalled() const {
    const auto path = statePath();
    return path && fileExists(*path);
}

bool SimulatedBrowser::isRunning(std::string_view bundle) const {
    if (bundle != bundleID) return false;
    const auto path = statePath();
    if (!path || !fileExists(*path)) return false;
    // The file is only ever replaced by rename, so reading it unlocked sees a whole state.
    const auto text = readWhole(*path);
    if (!text) return true;
    auto decoded = decodeState(*text);
    if (auto* state = std::get_if<State>(&decoded)) return state->running;
    return true;
}

ScriptOutcome SimulatedBrowser::execute(std::string_view source) {
    if (!unicode::isValidUtf8(source)) return ScriptOutcome::rejected();
    const auto script = recognise(source);
    if (!script)
        return ScriptOutcome::failed(kSyntaxError, "Syntaxfehler: Dieses Skript versteht der simulierte Browser nicht.");

    const auto path = statePath();
    if (!path || !fileExists(*path)) return notRunningFailure();

    StateLock lock(*path);
    if (!lock.held()) return stateFailure(*path, "Sperre nicht möglich: " + lock.error());
    const auto text = readWhole(*path);
    if (!text) {
        if (errno == ENOENT) return notRunningFailure();
        return stateFailure(*path, unreadableReason(errno));
    }
    auto decoded = decodeState(*text);
    if (auto* error = std::get_if<std::string>(&decoded)) return stateFailure(*path, *error);
    State& state = std::get<State>(decoded);

    if (state.failWith &&
        (state.failWith->scripts.empty() || state.failWith->scripts.contains(std::string(kindName(script->kind)))))
        return ScriptOutcome::failed(state.failWith->number, state.failWith->message);

    // Addressing the application launches it when it is not open.
    bool changed = !state.running;
    state.running = true;

    ScriptValue reply;
    switch (script->kind) {
    case ScriptKind::snapshot:
        reply = snapshot(state);
        break;
    case ScriptKind::count:
        reply = count(state);
        break;
    case ScriptKind::close: {
        const std::int32_t closed = closeTabs(state, *script);
        changed = changed || closed > 0;
        reply = ScriptValue::integer(closed);
        break;
    }
    case ScriptKind::reopen:
        if (auto failure = openAddresses(state, script->urls, script->useNew)) return *failure;
        changed = true;
        break;
    }

    if (changed) {
        if (auto error = writeState(*path, state)) return stateFailure(*path, *error);
    }
    return ScriptOutcome::completed(std::move(reply));
}

bool SimulatedBrowser::openURLs(const std::vector<std::string>& urls) {
    const auto path = statePath();
    if (!path || !fileExists(*path)) return false;
    StateLock lock(*path);
    if (!lock.held()) return false;
    const auto text = readWhole(*path);
    if (!text) return false;
    auto decoded = decodeState(*text);
    auto* state = std::get_if<State>(&decoded);
    if (!state) return false;
    if (urls.empty()) return true;
    for (const std::string& url : urls)
        if (url.empty() || !unicode::isValidUtf8(url)) return false;
    if (openAddresses(*state, urls, false)) return false;
    return !writeState(*path, *state);
}

} // namespace kobalind
