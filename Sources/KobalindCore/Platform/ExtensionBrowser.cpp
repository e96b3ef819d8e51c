#include <KobalindCore/Platform/ExtensionBrowser.h>

#include <KobalindCore/Platform/BrowserLink.h>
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

    // The request's `result` object, or the failure the call ends with.
    std::variant<json, BrowserFailure> send(json request) {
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

    BrowserFailure unreadable() const {
        return BrowserFailure::failed(ExtensionBrowser::failedNumber, "Die Antwort des Browsers ist unlesbar.");
    }

  private:
    std::variant<json, BrowserFailure> outcome(const json& r) const {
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
        if (kind == "refused") return BrowserFailure::refused(std::move(text));
        // The host gave up on a browser that stopped answering, or has too much waiting already.
        if (kind == "timedOut") return timedOut();
        if (kind == "busy")
            return BrowserFailure::failed(ExtensionBrowser::failedNumber,
                                          "Der Browser hat zu viele Anfragen offen. Versuche es gleich nochmals.");
        return BrowserFailure::failed(ExtensionBrowser::failedNumber, "Der Browser meldet: " + text);
    }
    BrowserFailure broken() const {
        return BrowserFailure::failed(ExtensionBrowser::failedNumber, "Die Verbindung zum Browser ist abgebrochen.");
    }
    BrowserFailure timedOut() const {
        const auto seconds = std::max<long long>(1, (timeout_.count() + 999) / 1000);
        return BrowserFailure::failed(ExtensionBrowser::timedOutNumber,
                                     "Keine Antwort innert " + std::to_string(seconds) + " s.");
    }

    int fd_;
    std::chrono::milliseconds timeout_;
    std::int64_t lastId_ = 0;
};

// The browser's own time in the requests of one call, as the extension timed it.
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

// The open windows of a list reply in the browser's order, as the bridge takes them, and the
// browser's id of each tab, by the same places.
struct Listing {
    std::vector<BrowserWindow> windows;
    std::vector<std::vector<std::int64_t>> ids;
    std::int64_t tabs = 0;
};

// The list reply read; none when it has the wrong shape.
std::optional<Listing> listing(const json& result) {
    const auto windows = result.find("windows");
    if (windows == result.end() || !windows->is_array()) return std::nullopt;
    Listing out;
    out.windows.reserve(windows->size());
    out.ids.reserve(windows->size());
    for (const json& w : *windows) {
        if (!w.is_object()) return std::nullopt;
        const auto tabs = w.find("tabs");
        if (tabs == w.end() || !tabs->is_array()) return std::nullopt;
        BrowserWindow window;
        window.index = static_cast<std::int64_t>(out.windows.size()) + 1;
        window.tabs.reserve(tabs->size());
        std::vector<std::int64_t> ids;
        ids.reserve(tabs->size());
        for (const json& t : *tabs) {
            if (!t.is_object()) return std::nullopt;
            const auto id = t.find("id");
            if (id == t.end() || !id->is_number_integer()) return std::nullopt;
            ids.push_back(id->get<std::int64_t>());
            BrowserTab tab;
            tab.index = static_cast<std::int64_t>(window.tabs.size()) + 1;
            if (const auto url = t.find("url"); url != t.end() && url->is_string()) tab.url = url->get<std::string>();
            // A page without a title is shown by its address, as a tab without a name is.
            if (const auto title = t.find("title"); title != t.end() && title->is_string()) tab.title = title->get<std::string>();
            if (tab.title.empty()) tab.title = tab.url;
            if (const auto pinned = t.find("pinned"); pinned != t.end() && pinned->is_boolean()) tab.pinned = pinned->get<bool>();
            window.tabs.push_back(std::move(tab));
        }
        out.tabs += static_cast<std::int64_t>(window.tabs.size());
        out.windows.push_back(std::move(window));
        out.ids.push_back(std::move(ids));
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
    std::optional<BrowserFailure> failure;
};

// The part of one window that goes in one request.
struct OpeningPart {
    std::size_t window = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
};

BrowserFailure browserSays(std::string text) {
    return BrowserFailure::failed(ExtensionBrowser::failedNumber, "Der Browser meldet: " + std::move(text));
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
            if (auto* failure = std::get_if<BrowserFailure>(&reply)) return failRest(parts, *failure);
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
                w.failure = BrowserFailure::failed(ExtensionBrowser::failedNumber, "Eine Adresse ist zu lang für den Browser.");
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
    void failRest(const std::vector<OpeningPart>& parts, const BrowserFailure& failure) {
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
    return browserlink::findGap(manifests, processes).sentence();
}

// MARK: - The calls

BrowserAnswer<std::vector<BrowserWindow>> ExtensionBrowser::listWindows() {
    const localsocket::Descriptor host = connectHost();
    if (!host) return BrowserFailure::notRunning(whyNotConnected());
    Exchange exchange(host.get(), timeout_.load());
    BrowserTime time;
    auto reply = exchange.send(json{{"op", "list"}});
    if (auto* failure = std::get_if<BrowserFailure>(&reply)) return *failure;
    auto listed = listing(std::get<json>(reply));
    if (!listed) return exchange.unreadable();
    time.add(std::get<json>(reply));
    noteTime(time.browserMs, time.callMs);
    return std::move(listed->windows);
}

BrowserAnswer<BrowserTabCount> ExtensionBrowser::countTabs() {
    const localsocket::Descriptor host = connectHost();
    if (!host) return BrowserFailure::notRunning(whyNotConnected());
    Exchange exchange(host.get(), timeout_.load());
    auto reply = exchange.send(json{{"op", "count"}});
    if (auto* failure = std::get_if<BrowserFailure>(&reply)) return *failure;
    const json& result = std::get<json>(reply);
    const auto tabs = result.find("tabs");
    const auto windows = result.find("windows");
    if (tabs == result.end() || windows == result.end()) return exchange.unreadable();
    noteTime(0, 0);
    return BrowserTabCount{clamped(*tabs), clamped(*windows)};
}

// Reads the open tabs, lets the bridge pick, and closes its picks by id, in its order.
BrowserAnswer<ClosedTabs> ExtensionBrowser::closeTabs(const TabChooser& choose) {
    const localsocket::Descriptor host = connectHost();
    if (!host) return BrowserFailure::notRunning(whyNotConnected());
    Exchange exchange(host.get(), timeout_.load());
    BrowserTime time;
    auto reply = exchange.send(json{{"op", "list"}});
    if (auto* failure = std::get_if<BrowserFailure>(&reply)) return *failure;
    const auto listed = listing(std::get<json>(reply));
    if (!listed) return exchange.unreadable();
    json ids = json::array();
    for (const TabPlace& place : choose(listed->windows)) ids.push_back(listed->ids.at(place.window).at(place.tab));
    std::int64_t closed = 0;
    std::int64_t opened = 0; // empty tabs the extension opened so that closing the last tabs ends no browser
    for (json& request : closeRequests(ids)) {
        auto answer = exchange.send(std::move(request));
        if (auto* failure = std::get_if<BrowserFailure>(&answer)) return *failure;
        const json& result = std::get<json>(answer);
        const auto count = result.find("closed");
        if (count == result.end()) return exchange.unreadable();
        closed += clamped(*count);
        if (const auto added = result.find("opened"); added != result.end()) opened += clamped(*added);
        time.add(result);
    }
    noteTime(time.browserMs, time.callMs);
    return ClosedTabs{clamped(json(closed)), std::max<std::int64_t>(0, listed->tabs - closed + opened)};
}

BrowserAnswer<std::vector<OpenedWindow>> ExtensionBrowser::open(const std::vector<WindowToOpen>& windows) {
    const localsocket::Descriptor host = connectHost();
    if (!host) return BrowserFailure::notRunning(whyNotConnected());
    Exchange exchange(host.get(), timeout_.load());
    BrowserTime time;
    std::vector<Opening> openings;
    openings.reserve(windows.size());
    for (const WindowToOpen& w : windows)
        openings.push_back(Opening{&w.urls, json(w.newWindow ? "new" : "front"), std::vector<bool>(w.urls.size(), false),
                                   std::nullopt, std::nullopt});
    Opener(exchange, time, openings).run();
    noteTime(time.browserMs, time.callMs);
    std::vector<OpenedWindow> out;
    out.reserve(openings.size());
    for (Opening& o : openings) out.push_back(OpenedWindow{std::move(o.opened), std::move(o.failure)});
    return out;
}

void ExtensionBrowser::noteTime(double browserMs, double callMs) {
    browserMilliseconds_ = browserMs;
    callMilliseconds_ = callMs;
}

} // namespace kobalind
