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

constexpr std::int64_t kGeneralError = -2700;
constexpr std::int64_t kCannotGet = -1728;

// MARK: - State

struct Failure {
    std::optional<std::int64_t> number;
    std::optional<std::string> message;
    std::set<std::string> scripts; // empty: every script
};

struct Tab {
    std::optional<std::string> url;
    std::optional<std::string> name;
    bool pinned = false;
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

// One tab of window `where`; an error text for a tab of the wrong shape.
std::variant<Tab, std::string> decodeTab(const json& tj, const std::string& where) {
    if (!tj.is_object()) return where + " muss ein Objekt sein";
    std::string error;
    Tab tab;
    tab.url = optionalText(tj, "url", where, error);
    tab.name = optionalText(tj, "name", where, error);
    if (!error.empty()) return error;
    if (auto p = tj.find("pinned"); p != tj.end()) {
        if (!p->is_boolean()) return where + ": \"pinned\" muss true oder false sein";
        tab.pinned = p->get<bool>();
    }
    tab.raw = tj;
    return tab;
}

std::variant<Window, std::string> decodeWindow(const json& w, const std::string& where) {
    if (!w.is_object()) return where + " muss ein Objekt sein";
    Window window;
    window.raw = w;
    if (auto u = w.find("unreadable"); u != w.end()) {
        if (!u->is_boolean()) return where + ": \"unreadable\" muss true oder false sein";
        window.unreadable = u->get<bool>();
    }
    const auto t = w.find("tabs");
    if (t == w.end()) return window;
    if (!t->is_array()) return where + ": \"tabs\" muss eine Liste sein";
    for (std::size_t ti = 0; ti < t->size(); ++ti) {
        auto tab = decodeTab((*t)[ti], where + ", Tab " + std::to_string(ti + 1));
        if (auto* error = std::get_if<std::string>(&tab)) return std::move(*error);
        window.tabs.push_back(std::move(std::get<Tab>(tab)));
    }
    return window;
}

std::variant<Failure, std::string> decodeFailure(const json& f) {
    if (!f.is_object()) return std::string("\"failWith\" muss ein Objekt sein");
    Failure failure;
    if (auto n = f.find("number"); n != f.end() && (n->is_number_integer())) failure.number = n->get<std::int64_t>();
    if (auto m = f.find("message"); m != f.end() && m->is_string()) failure.message = m->get<std::string>();
    const auto s = f.find("scripts");
    if (s == f.end()) return failure;
    if (!s->is_array()) return std::string("\"failWith.scripts\" muss eine Liste sein");
    for (const json& name : *s) {
        static const std::set<std::string> known{"snapshot", "count", "close", "reopen", "reopenWindows"};
        if (!name.is_string() || !known.contains(name.get<std::string>()))
            return std::string("\"failWith.scripts\" kennt nur snapshot, count, close, reopen und reopenWindows");
        failure.scripts.insert(name.get<std::string>());
    }
    return failure;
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
            auto window = decodeWindow((*it)[wi], "Fenster " + std::to_string(wi + 1));
            if (auto* error = std::get_if<std::string>(&window)) return std::move(*error);
            state.windows.push_back(std::move(std::get<Window>(window)));
        }
    }
    if (auto it = doc.find("failWith"); it != doc.end() && !it->is_null()) {
        auto failure = decodeFailure(*it);
        if (auto* error = std::get_if<std::string>(&failure)) return std::move(*error);
        state.failWith = std::move(std::get<Failure>(failure));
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

// Writes beside the file and renames over it, so a reader sees either the old or the new state. Not
// synced to the disk: a browser keeps its windows in memory and closes tabs without waiting for a
// disk, and an fsync here, just after a library save of a few hundred megabytes, waits for the file
// system to free the old library's blocks (a quarter of a second) where the browser would not.
std::optional<std::string> writeAtomically(const std::string& path, const std::string& text) {
    const auto failure = fileio::writeAtomically(path, text, {.keepMode = true, .durable = false});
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

BrowserFailure notRunningFailure() { return BrowserFailure::notRunning(); }

BrowserFailure stateFailure(const std::string& path, const std::string& why) {
    return BrowserFailure::failed(kGeneralError, "Browser-Zustand " + path + ": " + why);
}

// The failure the state file asks for, by the numbers a browser's automation answers with: -1743
// and -1744 (not permitted) a refusal, -600 and -609 (no such program, no connection) a browser
// that does not run, any other number (0 when none is given) a failed call with its message.
BrowserFailure injected(const Failure& failure) {
    const std::int64_t number = failure.number.value_or(0);
    if (number == -1743 || number == -1744) return BrowserFailure::refused(failure.message.value_or(""));
    if (number == -600 || number == -609) return BrowserFailure::notRunning();
    return BrowserFailure::failed(number, failure.message.value_or(""));
}

// MARK: - Carrying out the calls

// Every window with every tab, numbered from the front; `unreadable` windows left out (`keepUnreadable`:
// kept without tabs, so that places count every window).
std::vector<BrowserWindow> listed(const State& state, bool keepUnreadable) {
    std::vector<BrowserWindow> out;
    out.reserve(state.windows.size());
    std::int64_t number = 0;
    for (const Window& w : state.windows) {
        BrowserWindow window;
        window.index = ++number;
        if (w.unreadable) {
            if (keepUnreadable) out.push_back(std::move(window));
            continue;
        }
        window.tabs.reserve(w.tabs.size());
        for (const Tab& t : w.tabs) {
            BrowserTab tab;
            tab.url = t.url.value_or("");
            tab.title = t.name ? *t.name : tab.url;
            tab.index = static_cast<std::int64_t>(window.tabs.size()) + 1;
            tab.pinned = t.pinned;
            window.tabs.push_back(std::move(tab));
        }
        out.push_back(std::move(window));
    }
    return out;
}

BrowserTabCount count(const State& state) {
    std::int64_t total = 0, windows = 0;
    for (const Window& w : state.windows) {
        if (w.unreadable || w.tabs.empty()) continue;
        total += static_cast<std::int64_t>(w.tabs.size());
        ++windows;
    }
    return {static_cast<std::int32_t>(total), static_cast<std::int32_t>(windows)};
}

ClosedTabs closeTabs(State& state, const TabChooser& choose) {
    std::vector<std::vector<bool>> close(state.windows.size());
    for (std::size_t wi = 0; wi < state.windows.size(); ++wi) close[wi].assign(state.windows[wi].tabs.size(), false);
    std::int32_t closed = 0;
    for (const TabPlace& place : choose(listed(state, true))) {
        // A window that cannot be read gives no tab to pick; a place picked twice closes once.
        if (place.window >= close.size() || place.tab >= close[place.window].size() || close[place.window][place.tab]) continue;
        close[place.window][place.tab] = true;
        ++closed;
    }

    std::vector<Window> leftWindows;
    leftWindows.reserve(state.windows.size());
    for (std::size_t wi = 0; wi < state.windows.size(); ++wi) {
        Window& w = state.windows[wi];
        const bool hadTabs = !w.tabs.empty();
        std::vector<Tab> left;
        left.reserve(w.tabs.size());
        for (std::size_t ti = 0; ti < w.tabs.size(); ++ti)
            if (!close[wi][ti]) left.push_back(std::move(w.tabs[ti]));
        w.tabs = std::move(left);
        // Closing the last tab of a window closes the window.
        if (!(hadTabs && w.tabs.empty())) leftWindows.push_back(std::move(w));
    }
    state.windows = std::move(leftWindows);
    return {closed, count(state).tabs};
}

// Opens one window's addresses; a failure is raised before anything changed.
std::optional<BrowserFailure> openAddresses(State& state, const std::vector<std::string>& urls, bool useNew) {
    std::size_t startAt = 0;
    if (useNew || state.windows.empty()) {
        if (urls.empty()) return BrowserFailure::failed(kCannotGet, "„item 1 of {}“ kann nicht gelesen werden.");
        Window w;
        w.raw = json::object();
        w.tabs.push_back(newTab(urls[0]));
        state.windows.insert(state.windows.begin(), std::move(w));
        startAt = 1;
    }
    Window& front = state.windows.front();
    if (front.unreadable && startAt < urls.size())
        return BrowserFailure::failed(kCannotGet, "Das vorderste Fenster kann nicht gelesen werden.");
    for (std::size_t i = startAt; i < urls.size(); ++i) front.tabs.push_back(newTab(urls[i]));
    state.running = true; // activate
    return std::nullopt;
}

// Each window opened in full, or its failure with nothing opened.
std::vector<OpenedWindow> openWindows(State& state, const std::vector<WindowToOpen>& windows) {
    std::vector<OpenedWindow> out;
    out.reserve(windows.size());
    for (const WindowToOpen& w : windows) {
        if (auto failure = openAddresses(state, w.urls, w.newWindow)) {
            out.push_back({std::vector<bool>(w.urls.size(), false), std::move(failure)});
            continue;
        }
        out.push_back({std::vector<bool>(w.urls.size(), true), std::nullopt});
    }
    return out;
}

} // namespace

// MARK: - SimulatedBrowser

std::optional<std::string> SimulatedBrowser::statePath() const {
    if (fixedPath_) return fixedPath_;
    std::string named = CoreEnvironment::current().browserState;
    if (named.empty()) return std::nullopt;
    return named;
}

bool SimulatedBrowser::isInstalled() const {
    const auto path = statePath();
    return path && fileExists(*path);
}

bool SimulatedBrowser::isRunning(std::string_view app) const {
    if (app != browserID) return false;
    const auto path = statePath();
    if (!path || !fileExists(*path)) return false;
    // The file is only ever replaced by rename, so reading it unlocked sees a whole state.
    const auto text = readWhole(*path);
    if (!text) return true;
    auto decoded = decodeState(*text);
    if (auto* state = std::get_if<State>(&decoded)) return state->running;
    return true;
}

namespace {

// One call on the state file, under its lock: the state read, the failure the file asks for when it
// names this call (`call`, as the file's "scripts" name it), else `change` on the state, written
// back when it says it changed.
template <class T, class Change>
BrowserAnswer<T> withState(const std::optional<std::string>& path, std::string_view call, Change change) {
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

    const auto& failWith = state.failWith;
    const bool named = failWith && (failWith->scripts.contains(std::string(call)) ||
                                    // Both names of opening stand for the one call that opens.
                                    (call == "reopen" && failWith->scripts.contains("reopenWindows")));
    if (failWith && (failWith->scripts.empty() || named)) return injected(*failWith);

    // Addressing the browser launches it when it is not open.
    bool changed = !state.running;
    state.running = true;
    BrowserAnswer<T> answer = change(state, changed);
    if (changed) {
        if (auto error = writeState(*path, state)) return stateFailure(*path, *error);
    }
    return answer;
}

} // namespace

BrowserAnswer<std::vector<BrowserWindow>> SimulatedBrowser::listWindows() {
    return withState<std::vector<BrowserWindow>>(statePath(), "snapshot", [](State& state, bool&) { return listed(state, false); });
}

BrowserAnswer<BrowserTabCount> SimulatedBrowser::countTabs() {
    return withState<BrowserTabCount>(statePath(), "count", [](State& state, bool&) { return count(state); });
}

BrowserAnswer<ClosedTabs> SimulatedBrowser::closeTabs(const TabChooser& choose) {
    return withState<ClosedTabs>(statePath(), "close", [&](State& state, bool& changed) {
        const ClosedTabs closed = kobalind::closeTabs(state, choose);
        changed = changed || closed.closed > 0;
        return closed;
    });
}

BrowserAnswer<std::vector<OpenedWindow>> SimulatedBrowser::open(const std::vector<WindowToOpen>& windows) {
    return withState<std::vector<OpenedWindow>>(statePath(), "reopen", [&](State& state, bool& changed) {
        changed = true;
        return openWindows(state, windows);
    });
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
