#include <KobalindCore/Platform/ExtensionBrowser.h>

#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/Platform/BrowserScripts.h>
#include <KobalindCore/System/MessageFrame.h>
#include <KobalindCore/Values/Unicode.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

namespace kobalind {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// One open request to the extension after another on one connection. Each request waits for its
// answer as long as the extension keeps reporting it at work; only silence longer than the time-out
// ends the wait, so a large browser that is busy never times out.
class Exchange {
  public:
    Exchange(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

    // The request's `result` object, or the failure the script ends with.
    std::variant<json, ScriptOutcome> send(json request) {
        const std::int64_t id = ++lastId_;
        request["id"] = id;
        const auto patience = browserlink::linkLimits().patienceFor(timeout_, browserlink::tabsInRequest(request));
        Clock::time_point deadline = Clock::now() + patience;
        if (!frame::writeObject(fd_, request, browserlink::socketMessageLimit, deadline)) return broken();
        for (;;) {
            frame::ObjectResult reply = frame::readObject(fd_, browserlink::socketMessageLimit, deadline);
            switch (reply.status) {
            case frame::ObjectStatus::object: break;
            case frame::ObjectStatus::timedOut: return timedOut();
            case frame::ObjectStatus::tooLarge:
            case frame::ObjectStatus::notAnObject: return unreadable();
            case frame::ObjectStatus::endOfInput:
            case frame::ObjectStatus::truncated:
            case frame::ObjectStatus::failed: return broken();
            }
            const json& r = reply.value;
            const auto rid = r.find("id");
            if (rid == r.end() || !rid->is_number_integer() || rid->get<std::int64_t>() != id) continue; // not ours
            if (r.value("type", json()) == "progress") {
                deadline = Clock::now() + patience;
                continue;
            }
            return outcome(r);
        }
    }

    ScriptOutcome unreadable() const {
        return ScriptOutcome::failed(ExtensionBrowser::failedNumber, "Die Antwort des Browsers ist unlesbar.");
    }

  private:
    std::variant<json, ScriptOutcome> outcome(const json& r) const {
        const auto ok = r.find("ok");
        if (ok == r.end() || !ok->is_boolean()) return unreadable();
        if (ok->get<bool>()) {
            const auto result = r.find("result");
            if (result == r.end() || !result->is_object()) return unreadable();
            return *result;
        }
        const auto error = r.find("error");
        const auto message = r.find("message");
        std::string text = message != r.end() && message->is_string() ? message->get<std::string>() : "unbekannt";
        const std::string kind = error != r.end() && error->is_string() ? error->get<std::string>() : "";
        if (kind == "refused") return ScriptOutcome::failed(ExtensionBrowser::refusedNumber, std::move(text));
        // The host gave up on a browser that stopped answering, or has too much waiting already.
        if (kind == "timedOut") return timedOut();
        if (kind == "busy")
            return ScriptOutcome::failed(ExtensionBrowser::failedNumber,
                                         "Der Browser hat zu viele Anfragen offen. Versuche es gleich nochmals.");
        return ScriptOutcome::failed(ExtensionBrowser::failedNumber, "Der Browser meldet: " + text);
    }
    ScriptOutcome broken() const {
        return ScriptOutcome::failed(ExtensionBrowser::failedNumber, "Die Verbindung zum Browser ist abgebrochen.");
    }
    ScriptOutcome timedOut() const {
        const auto seconds = std::max<long long>(1, (timeout_.count() + 999) / 1000);
        return ScriptOutcome::failed(ExtensionBrowser::timedOutNumber,
                                     "Keine Antwort innert " + std::to_string(seconds) + " s.");
    }

    int fd_;
    std::chrono::milliseconds timeout_;
    std::int64_t lastId_ = 0;
};

// The browser's own time in the requests of one script, as the extension timed it.
struct BrowserTime {
    double browserMs = 0;
    double callMs = 0;

    void add(const json& result) {
        const auto sum = [&](const char* key, double& into) {
            const auto ms = result.find(key);
            if (ms != result.end() && ms->is_number() && ms->get<double>() >= 0) into += ms->get<double>();
        };
        sum("browserMs", browserMs);
        sum("callMs", callMs);
    }
};

std::int32_t clamped(const json& value) {
    if (!value.is_number_integer()) return 0;
    const auto v = value.get<std::int64_t>();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::int32_t>::max()));
}

// One open tab as the extension lists it.
struct ListedTab {
    std::int64_t id = 0;
    std::optional<std::string> url;
    std::optional<std::string> title;
    bool pinned = false;
};

// The windows of a list reply in the browser's order; none when the reply has the wrong shape.
std::optional<std::vector<std::vector<ListedTab>>> listedWindows(const json& result) {
    const auto windows = result.find("windows");
    if (windows == result.end() || !windows->is_array()) return std::nullopt;
    std::vector<std::vector<ListedTab>> out;
    out.reserve(windows->size());
    for (const json& w : *windows) {
        if (!w.is_object()) return std::nullopt;
        const auto tabs = w.find("tabs");
        if (tabs == w.end() || !tabs->is_array()) return std::nullopt;
        std::vector<ListedTab> listed;
        listed.reserve(tabs->size());
        for (const json& t : *tabs) {
            if (!t.is_object()) return std::nullopt;
            ListedTab tab;
            const auto id = t.find("id");
            if (id == t.end() || !id->is_number_integer()) return std::nullopt;
            tab.id = id->get<std::int64_t>();
            if (const auto url = t.find("url"); url != t.end() && url->is_string()) tab.url = url->get<std::string>();
            // A page without a title is shown by its address, as a tab without a name is.
            if (const auto title = t.find("title"); title != t.end() && title->is_string()) {
                const std::string& text = title->get_ref<const std::string&>();
                if (!text.empty()) tab.title = text;
            }
            if (const auto pinned = t.find("pinned"); pinned != t.end() && pinned->is_boolean()) tab.pinned = pinned->get<bool>();
            listed.push_back(std::move(tab));
        }
        out.push_back(std::move(listed));
    }
    return out;
}

ScriptValue snapshotReply(const std::vector<std::vector<ListedTab>>& windows) {
    ScriptValue out = ScriptValue::list();
    std::int32_t number = 0;
    for (const auto& tabs : windows) {
        ++number;
        std::vector<std::optional<std::string>> urls, names;
        std::vector<bool> pinned;
        urls.reserve(tabs.size());
        names.reserve(tabs.size());
        for (const ListedTab& t : tabs) {
            urls.push_back(t.url);
            names.push_back(t.title);
            pinned.push_back(t.pinned);
        }
        out.items.push_back(browserscripts::snapshotItem(number, urls, names, pinned));
    }
    return out;
}

// One window of a reopen: its addresses, where the first of them go ("new" window or the "front"
// one), and what became of them: a flag per address the browser reported opened, the window the
// browser put them in (for the rest of a window too large for one request) and the failure that
// stopped the window.
struct Opening {
    const std::vector<std::string>* urls = nullptr;
    json into;
    std::vector<bool> opened;
    std::optional<std::int64_t> windowId;
    std::optional<ScriptOutcome> failure;
};

// The part of one window that goes in one request.
struct OpeningPart {
    std::size_t window = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

ScriptOutcome browserSays(std::string text) {
    return ScriptOutcome::failed(ExtensionBrowser::failedNumber, "Der Browser meldet: " + std::move(text));
}

std::size_t sizeInRequest(const std::string& url) {
    return json(url).dump(-1, ' ', false, json::error_handler_t::replace).size() + 1;
}

// Opens the windows in order through as few requests as the link's limits allow (addresses and
// bytes per request, all windows of a request together): the browser is busy loading the pages of
// one window while the next is asked for, and every message to it waits its turn there. A window
// too large for one request goes on in the next ones, into the window the browser opened for it.
class Opener {
  public:
    Opener(Exchange& exchange, BrowserTime& time, std::vector<Opening>& windows)
        : exchange_(exchange), time_(time), windows_(windows) {}

    void run() {
        while (window_ < windows_.size()) {
            const auto [request, parts] = nextRequest();
            if (parts.empty()) continue;
            auto reply = exchange_.send(request);
            if (auto* failure = std::get_if<ScriptOutcome>(&reply)) return failRest(parts, *failure);
            if (!take(std::get<json>(reply), parts)) return failRest(parts, exchange_.unreadable());
        }
    }

  private:
    // The next request: the addresses of the windows from the current one on, as many as fit.
    std::pair<json, std::vector<OpeningPart>> nextRequest() {
        const browserlink::LinkLimits& limits = browserlink::linkLimits();
        // Room for the envelope and the id the host puts in.
        const std::size_t budget = limits.maxRequestBytes - 1024;
        constexpr std::size_t entrySize = 64; // {"urls":[],"into":...} with the widest window id
        json entries = json::array();
        std::vector<OpeningPart> parts;
        std::size_t size = 0;
        std::size_t count = 0;
        while (window_ < windows_.size()) {
            Opening& w = windows_[window_];
            if (w.failure || w.urls->empty()) {
                advance();
                continue;
            }
            std::size_t end = next_;
            std::size_t added = entrySize;
            while (end < w.urls->size() && count + (end - next_) < limits.maxUrlsPerRequest) {
                const std::size_t itemSize = sizeInRequest((*w.urls)[end]);
                if (size + added + itemSize > budget) break;
                added += itemSize;
                ++end;
            }
            if (end == next_) {
                if (!parts.empty()) break; // the request is full: the rest goes in the next one
                // One address alone is too long for a message: the window stops before it.
                w.failure = ScriptOutcome::failed(ExtensionBrowser::failedNumber, "Eine Adresse ist zu lang für den Browser.");
                advance();
                continue;
            }
            const json into = next_ == 0 ? w.into : json(*w.windowId);
            json urls = json::array();
            for (std::size_t i = next_; i < end; ++i) urls.push_back((*w.urls)[i]);
            entries.push_back(json{{"urls", std::move(urls)}, {"into", into}});
            parts.push_back({window_, next_, end});
            size += added;
            count += end - next_;
            if (end < w.urls->size()) {
                next_ = end;
                break; // the window goes on into the window this request opens
            }
            advance();
        }
        return {json{{"op", "open"}, {"windows", std::move(entries)}}, std::move(parts)};
    }

    void advance() {
        ++window_;
        next_ = 0;
    }

    // Takes the extension's answer for each window of the request; false when it has the wrong shape.
    bool take(const json& result, const std::vector<OpeningPart>& parts) {
        const auto answers = result.find("windows");
        if (answers == result.end() || !answers->is_array() || answers->size() != parts.size()) return false;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const json& a = (*answers)[i];
            const auto opened = a.is_object() ? a.find("opened") : a.end();
            if (opened == a.end() || !opened->is_array() || opened->size() != parts[i].end - parts[i].begin) return false;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const json& a = (*answers)[i];
            const OpeningPart& part = parts[i];
            const json* opened = &a.at("opened");
            Opening& w = windows_[part.window];
            for (std::size_t j = 0; j < opened->size(); ++j)
                w.opened[part.begin + j] = (*opened)[j].is_boolean() && (*opened)[j].get<bool>();
            if (const auto id = a.find("windowId"); id != a.end() && id->is_number_integer() && id->get<std::int64_t>() >= 0)
                w.windowId = id->get<std::int64_t>();
            if (const auto error = a.find("error"); error != a.end())
                w.failure = browserSays(error->is_string() ? error->get<std::string>() : "unbekannt");
            // Without its window the rest of this one has nowhere to go.
            else if (!w.windowId && part.end < w.urls->size())
                w.failure = browserSays("kein Fenster für die weiteren Tabs");
        }
        time_.add(result);
        return true;
    }

    // The request got no answer: what it asked may or may not have happened, and nothing after it
    // is asked for. None of it counts as opened.
    void failRest(const std::vector<OpeningPart>& parts, const ScriptOutcome& failure) {
        for (const OpeningPart& part : parts) windows_[part.window].failure = failure;
        for (std::size_t w = window_; w < windows_.size(); ++w)
            if (!windows_[w].failure) windows_[w].failure = failure;
        window_ = windows_.size();
    }

    Exchange& exchange_;
    BrowserTime& time_;
    std::vector<Opening>& windows_;
    std::size_t window_ = 0; // the window that goes next
    std::size_t next_ = 0;   // its first address not yet sent
};

// The tab ids in close requests of at most the extension's count each (ids are short: the count
// bounds the size as well).
std::vector<json> closeRequests(const json& ids) {
    const std::size_t most = browserlink::linkLimits().maxTabIdsPerRequest;
    std::vector<json> out;
    for (std::size_t begin = 0; begin < ids.size(); begin += most) {
        const auto first = ids.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto last = ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), begin + most));
        out.push_back(json{{"op", "close"}, {"tabIds", json(first, last)}});
    }
    return out;
}

} // namespace

ExtensionBrowser::ExtensionBrowser(std::filesystem::path folder, std::chrono::milliseconds timeout)
    : folder_(std::move(folder)), timeout_(timeout) {}

std::filesystem::path ExtensionBrowser::folder() const { return folder_ ? *folder_ : browserlink::socketFolder(CoreEnvironment::current()); }

localsocket::Descriptor ExtensionBrowser::connectHost() const {
    const std::filesystem::path dir = folder();
    const auto reached = [this](std::string name) {
        const std::lock_guard<std::mutex> lock(nameLock_);
        browserName_ = std::move(name);
    };
    // A folder that others can write to could hold anybody's socket.
    if (!localsocket::isPrivateFolder(dir)) {
        reached("");
        return {};
    }
    struct Candidate {
        std::filesystem::path path;
        std::int64_t modified;
    };
    std::vector<Candidate> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".socket") continue;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) continue;
        candidates.push_back({path, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
    });
    const auto connectTimeout = std::min(timeout_.load(), std::chrono::milliseconds(2000));
    for (const Candidate& c : candidates) {
        localsocket::Connection connection = localsocket::connectTo(c.path, connectTimeout);
        if (connection.status == localsocket::ConnectStatus::connected) {
            reached(browserlink::browserDisplayName(c.path));
            return std::move(connection.fd);
        }
        // Nobody listens: the host ended without removing its socket, or it is starting or ending and
        // still holds its lock; only the first kind goes.
        if (connection.status == localsocket::ConnectStatus::refused) localsocket::removeAbandoned(c.path);
    }
    reached("");
    return {};
}

std::string ExtensionBrowser::browserName() const {
    const std::lock_guard<std::mutex> lock(nameLock_);
    return browserName_;
}

bool ExtensionBrowser::isRunning(std::string_view app) const {
    return app == browserID && connectHost().valid();
}

std::string ExtensionBrowser::whyNotRunning(std::string_view app) const {
    return app == browserID ? whyNotConnected() : std::string();
}

std::string ExtensionBrowser::whyNotConnected() const {
    std::vector<std::filesystem::path> manifests;
    std::filesystem::path processes = "/proc";
    if (surroundings_) {
        manifests = surroundings_->hostManifests;
        processes = surroundings_->processes;
    } else {
        for (const browserlink::HostManifestPlace& place : browserlink::hostManifestPlaces(CoreEnvironment::current())) manifests.push_back(place.file);
    }
    std::error_code error;
    const bool installed = std::any_of(manifests.begin(), manifests.end(), [&](const std::filesystem::path& file) {
        return std::filesystem::is_regular_file(file, error);
    });
    if (!installed)
        return "Die Browser-Anbindung von Kobalind ist nicht eingerichtet. Führe «kobalind-cli browser "
               "install» aus und lade die Kobalind-Erweiterung im Browser.";
    if (const auto browser = browserlink::runningBrowser(processes))
        return *browser + " ist geöffnet, aber die Kobalind-Erweiterung ist nicht verbunden. Lade den Ordner "
                          "«Extension», den «kobalind-cli browser install» nennt, in " +
               *browser + " und versuche es nochmals.";
    return "Kein Browser mit der Kobalind-Erweiterung ist geöffnet. Öffne den Browser mit der "
           "Kobalind-Erweiterung und versuche es nochmals.";
}

namespace {

ScriptOutcome snapshot(Exchange& exchange, BrowserTime& time) {
    auto reply = exchange.send(json{{"op", "list"}});
    if (auto* failure = std::get_if<ScriptOutcome>(&reply)) return *failure;
    const auto windows = listedWindows(std::get<json>(reply));
    if (!windows) return exchange.unreadable();
    time.add(std::get<json>(reply));
    return ScriptOutcome::completed(snapshotReply(*windows));
}

ScriptOutcome count(Exchange& exchange) {
    auto reply = exchange.send(json{{"op", "count"}});
    if (auto* failure = std::get_if<ScriptOutcome>(&reply)) return *failure;
    const json& result = std::get<json>(reply);
    const auto tabs = result.find("tabs");
    const auto windows = result.find("windows");
    if (tabs == result.end() || windows == result.end()) return exchange.unreadable();
    return ScriptOutcome::completed(
        ScriptValue::list({ScriptValue::integer(clamped(*tabs)), ScriptValue::integer(clamped(*windows))}));
}

// Reads the open tabs, picks by the close script's rules, and closes them by id.
ScriptOutcome close(Exchange& exchange, BrowserTime& time, const browserscripts::Script& script) {
    auto listed = exchange.send(json{{"op", "list"}});
    if (auto* failure = std::get_if<ScriptOutcome>(&listed)) return *failure;
    const auto windows = listedWindows(std::get<json>(listed));
    if (!windows) return exchange.unreadable();
    std::vector<std::vector<const std::string*>> open(windows->size());
    for (std::size_t wi = 0; wi < windows->size(); ++wi)
        for (const ListedTab& t : (*windows)[wi]) open[wi].push_back(t.url ? &*t.url : nullptr);
    json ids = json::array();
    for (const auto& [wi, ti] : browserscripts::tabsToClose(open, script)) ids.push_back((*windows)[wi][ti].id);
    std::int64_t closedCount = 0;
    for (json& request : closeRequests(ids)) {
        auto reply = exchange.send(std::move(request));
        if (auto* failure = std::get_if<ScriptOutcome>(&reply)) return *failure;
        const json& result = std::get<json>(reply);
        const auto closed = result.find("closed");
        if (closed == result.end()) return exchange.unreadable();
        closedCount += clamped(*closed);
        time.add(result);
    }
    return ScriptOutcome::completed(ScriptValue::integer(clamped(json(closedCount))));
}

std::vector<Opening> openings(const std::vector<std::string>& urls, std::string_view into) {
    return {Opening{&urls, json(into), std::vector<bool>(urls.size(), false), std::nullopt, std::nullopt}};
}

// The addresses as the reopen script opens them: all or the script's error.
ScriptOutcome reopen(Exchange& exchange, BrowserTime& time, const browserscripts::Script& script) {
    std::vector<Opening> windows = openings(script.urls, script.useNew ? "new" : "front");
    Opener(exchange, time, windows).run();
    if (windows.front().failure) return *windows.front().failure;
    return ScriptOutcome::completed({});
}

// Each window as the reopen-windows script answers for it: {flags} or {flags, number, message}.
ScriptOutcome reopenWindows(Exchange& exchange, BrowserTime& time, const browserscripts::Script& script) {
    std::vector<Opening> windows;
    windows.reserve(script.windows.size());
    for (const std::vector<std::string>& urls : script.windows)
        windows.push_back(Opening{&urls, json("new"), std::vector<bool>(urls.size(), false), std::nullopt, std::nullopt});
    Opener(exchange, time, windows).run();
    ScriptValue out = ScriptValue::list();
    for (const Opening& w : windows) {
        ScriptValue flags = ScriptValue::list();
        for (const bool opened : w.opened) flags.items.push_back(ScriptValue::integer(opened ? 1 : 0));
        ScriptValue item = ScriptValue::list({std::move(flags)});
        if (w.failure) {
            const auto number = w.failure->errorNumber.value_or(ExtensionBrowser::failedNumber);
            item.items.push_back(ScriptValue::integer(static_cast<std::int32_t>(number)));
            item.items.push_back(ScriptValue::text(w.failure->errorMessage.value_or("unbekannt")));
        }
        out.items.push_back(std::move(item));
    }
    return ScriptOutcome::completed(std::move(out));
}

} // namespace

ScriptOutcome ExtensionBrowser::execute(std::string_view source) {
    if (!unicode::isValidUtf8(source)) return ScriptOutcome::rejected();
    const auto script = browserscripts::read(source);
    if (!script)
        return ScriptOutcome::failed(syntaxNumber, "Syntaxfehler: Dieses Skript versteht die Browser-Erweiterung nicht.");

    // Opening nothing asks nothing of the browser.
    if (script->kind == browserscripts::Kind::reopen && script->urls.empty()) return ScriptOutcome::completed({});

    const localsocket::Descriptor host = connectHost();
    if (!host) return ScriptOutcome::failed(notConnectedNumber, whyNotConnected());
    Exchange exchange(host.get(), timeout_.load());
    BrowserTime time;
    const ScriptOutcome outcome = [&] {
        switch (script->kind) {
        case browserscripts::Kind::snapshot: return snapshot(exchange, time);
        case browserscripts::Kind::count: return count(exchange);
        case browserscripts::Kind::close: return close(exchange, time, *script);
        case browserscripts::Kind::reopen: return reopen(exchange, time, *script);
        case browserscripts::Kind::reopenWindows: return reopenWindows(exchange, time, *script);
        }
        return exchange.unreadable();
    }();
    browserMilliseconds_ = time.browserMs;
    callMilliseconds_ = time.callMs;
    return outcome;
}

} // namespace kobalind
