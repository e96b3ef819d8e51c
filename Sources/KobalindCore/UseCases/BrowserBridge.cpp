/*
 * Connects the app's tab rules to a browser engine and turns the engine's failures into German,
 * user-facing BrowserError texts. The default engine is a ChosenBrowser, which passes each call
 * either to the simulated browser or to the extension browser. The static rules (snapshotOf,
 * closePlan, tabsToClose, errorFor) are pure functions over listed windows. Every browser
 * operation goes through run: an optional running check, one turn at the serial gate, the engine
 * call, and reading the answering browser's name. Only after the gate is left does a failure
 * become a thrown BrowserError. The close operations pass the engine a TabChooser, which decides
 * which tabs to close from the windows the engine finds open.
 */
#include <KobalindCore/UseCases/BrowserBridge.h>

#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/ExtensionBrowser.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <variant>

namespace kobalind {

// MARK: - BrowserError

BrowserError::BrowserError(Kind kind, std::int64_t number, std::string message, std::string_view browser)
    : Error(describe(kind, number, message, browser)), kind_(kind), number_(number), message_(std::move(message)) {}

// Builds the what() text once, at construction. scriptFailed carries number and message and says
// "Der Browser" when unnamed. notRunning shows the given reason, or the plain install hint when
// the reason is empty. permissionDenied ignores number and message.
std::string BrowserError::describe(Kind kind, std::int64_t number, const std::string& message,
                                  std::string_view browser) {
    const std::string name(browser);
    const bool named = !name.empty();
    switch (kind) {
    case Kind::scriptFailed:
        return (named ? name : "Der Browser") + " hat nicht geantwortet (Fehler " + std::to_string(number) +
               "): " + message;
    case Kind::notRunning:
        return message.empty() ? "Kein Browser mit der Kobalind-Erweiterung ist geöffnet. Öffne den Browser und "
                                 "versuche es nochmals. Fehlt die Erweiterung: lade den Ordner «Extension» im "
                                 "Browser und führe «kobalind-cli browser install» aus."
                               : message;
    case Kind::permissionDenied:
        // The extension refuses what does not match its host's build; installing both anew fixes that.
        return "Die Kobalind-Erweiterung " + (named ? "in " + name : std::string("im Browser")) +
               " hat die Anfrage abgelehnt. Führe «kobalind-cli browser install» aus und lade die "
               "Erweiterung neu.";
    }
    // Reached only for a Kind value outside the enum; gives an empty description.
    return {};
}

BrowserError BrowserError::scriptFailed(std::int64_t number, std::string message, std::string_view browser) {
    return BrowserError(Kind::scriptFailed, number, std::move(message), browser);
}
// Number 0 and no browser name, so a notRunning description never names a browser.
BrowserError BrowserError::notRunning(std::string reason) { return BrowserError(Kind::notRunning, 0, std::move(reason), {}); }
BrowserError BrowserError::permissionDenied(std::string_view browser) {
    return BrowserError(Kind::permissionDenied, 0, {}, browser);
}

// Ignores the browser name built into the description.
bool operator==(const BrowserError& a, const BrowserError& b) {
    if (a.kind_ != b.kind_) return false;
    // For notRunning and permissionDenied only the kind counts: two notRunning errors with
    // different reasons compare equal.
    if (a.kind_ != BrowserError::Kind::scriptFailed) return true;
    return a.number_ == b.number_ && a.message_ == b.message_;
}

// MARK: - Construction

namespace {

// The browser of this machine, chosen at each call: the simulated browser while
// KOBALIND_BROWSER_STATE names a state file (demo set-ups and tests), else the real browser through
// its extension.
class ChosenBrowser : public BrowserEngine, public RunningApplications {
  public:
    // `simulated` must not be null, since every call dereferences it through statePath.
    explicit ChosenBrowser(std::shared_ptr<SimulatedBrowser> simulated) : simulated_(std::move(simulated)) {}

    // The choice is made again at every call, so the answering browser can switch between two
    // calls without rebuilding the bridge.
    bool isRunning(std::string_view app) const override {
        return simulated() ? simulated_->isRunning(app) : real_.isRunning(app);
    }
    std::string whyNotRunning(std::string_view app) const override {
        return simulated() ? simulated_->whyNotRunning(app) : real_.whyNotRunning(app);
    }
    std::string browserName() const override { return simulated() ? simulated_->browserName() : real_.browserName(); }
    BrowserAnswer<std::vector<BrowserWindow>> listWindows() override { return chosen().listWindows(); }
    BrowserAnswer<BrowserTabCount> countTabs() override { return chosen().countTabs(); }
    BrowserAnswer<ClosedTabs> closeTabs(const TabChooser& choose) override { return chosen().closeTabs(choose); }
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>& windows) override {
        return chosen().open(windows);
    }

  private:
    bool simulated() const { return simulated_->statePath().has_value(); }
    // The cast gives both branches of the conditional one common type, BrowserEngine&.
    BrowserEngine& chosen() { return simulated() ? static_cast<BrowserEngine&>(*simulated_) : real_; }

    std::shared_ptr<SimulatedBrowser> simulated_;
    ExtensionBrowser real_;
};

// Text as the rules compare it: ignoring case.
std::string folded(std::string_view text) { return unicode::lowercased(text); }

} // namespace

// One shared object serves as both engine and running check, so the check and the calls always
// look at the same browser.
BrowserBridge::BrowserBridge() {
    auto simulated = std::make_shared<SimulatedBrowser>();
    auto browser = std::make_shared<ChosenBrowser>(simulated);
    engine_ = browser;
    running_ = browser;
    // Without a simulated browser the workspace hands addresses to the desktop's web handler.
    workspace_ = std::make_shared<DesktopWorkspace>(simulated);
}

BrowserBridge::BrowserBridge(std::shared_ptr<BrowserEngine> engine, std::shared_ptr<RunningApplications> running,
                           std::shared_ptr<Workspace> workspace)
    : engine_(std::move(engine)), running_(std::move(running)), workspace_(std::move(workspace)) {
    // Checked here because every later method dereferences these pointers without a test.
    if (!engine_ || !running_ || !workspace_) throw std::invalid_argument("BrowserBridge needs an engine, a running check and a workspace");
}

bool BrowserBridge::isBrowserRunning() const { return running_->isRunning(browserID); }

// whyNotRunning may throw; the plain notRunning text is the fallback, so this method never
// propagates that exception.
BrowserError BrowserBridge::notRunningError() const {
    try {
        return BrowserError::notRunning(running_->whyNotRunning(browserID));
    } catch (...) {
        return BrowserError::notRunning();
    }
}

std::string BrowserBridge::browserName() const { return engine_->browserName(); }

std::string describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) { // the bridge's own errors included: what() is their description
        return e.what();
    } catch (...) {
        return "Unbekannter Fehler";
    }
}

// MARK: - The rules

bool BrowserBridge::canReopen(std::string_view url) { return DesktopWorkspace::isWebAddress(url); }

std::vector<BrowserWindow> BrowserBridge::snapshotOf(std::vector<BrowserWindow> listed) {
    std::vector<BrowserWindow> windows;
    windows.reserve(listed.size());
    for (BrowserWindow& window : listed) {
        std::erase_if(window.tabs, [](const BrowserTab& t) {
            return t.url.empty() || t.url.starts_with("favorites:") || t.url == "about:blank";
        });
        if (!window.tabs.empty()) windows.push_back(std::move(window));
    }
    return windows;
}

ClosePlan BrowserBridge::closePlan(const std::vector<BrowserWindow>& windows, bool keepPinned,
                                  const std::vector<std::string>& pinnedDomains) {
    // Stays empty without keepPinned, so onPinnedDomain is then always false.
    std::vector<std::string> keep;
    if (keepPinned)
        for (const std::string& k : pinnedDomains) keep.push_back(folded(k));
    // The close's own test: the address contains a keep entry, ignoring case.
    const auto onPinnedDomain = [&](const std::string& foldedURL) {
        return std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return foldedURL.find(k) != std::string::npos; });
    };
    // The close matches addresses ignoring case, so a kept address keeps every spelling of it open.
    std::unordered_set<std::string> kept;
    for (const BrowserWindow& w : windows)
        for (const BrowserTab& t : w.tabs)
            if ((keepPinned && t.pinned) || !canReopen(t.url)) kept.insert(folded(t.url));
    ClosePlan plan;
    for (const BrowserWindow& w : windows)
        for (const BrowserTab& t : w.tabs) {
            const std::string u = folded(t.url);
            if (kept.count(u)) {
                ++plan.keptOpen;
                continue;
            }
            // The browser keeps it by the keep list sent along: counted, but its address is sent.
            plan.urls.insert(t.url);
            ++(onPinnedDomain(u) ? plan.keptOpen : plan.closing);
        }
    return plan;
}

std::vector<TabPlace> BrowserBridge::tabsToClose(const std::vector<BrowserWindow>& open,
                                                 const std::set<std::string>& savedURLs,
                                                 const std::vector<std::string>& keepDomains) {
    // One hashed pass: linear in tabs plus saved addresses (times the few keep entries).
    std::unordered_set<std::string> saved;
    // Saved addresses are folded once up front, so each tab costs one hash lookup.
    saved.reserve(savedURLs.size());
    for (const std::string& s : savedURLs) saved.insert(folded(s));
    std::vector<std::string> keep;
    keep.reserve(keepDomains.size());
    for (const std::string& k : keepDomains) keep.push_back(folded(k));

    std::vector<TabPlace> out;
    // The `wi-- > 0` form counts down without wrapping the unsigned index. With two windows of two
    // matching tabs each, the order is (1,1), (1,0), (0,1), (0,0).
    for (std::size_t wi = open.size(); wi-- > 0;) {
        const std::vector<BrowserTab>& tabs = open[wi].tabs;
        for (std::size_t ti = tabs.size(); ti-- > 0;) {
            // Empty addresses are skipped before folding, so they are never taken.
            if (tabs[ti].url.empty()) continue;
            const std::string u = folded(tabs[ti].url);
            // The keep test is by substring; an empty keep entry is contained in every address and
            // keeps every tab.
            const bool keepIt =
                std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return u.find(k) != std::string::npos; });
            // Saved addresses match only in full (after folding), unlike the substring keep test.
            if (!keepIt && saved.contains(u)) out.push_back({wi, ti});
        }
    }
    return out;
}

BrowserError BrowserBridge::errorFor(const BrowserFailure& failure, std::string_view browser) {
    switch (failure.kind) {
    case BrowserFailure::Kind::notRunning: return BrowserError::notRunning(failure.message);
    case BrowserFailure::Kind::refused: return BrowserError::permissionDenied(browser);
    // Falls through to the scriptFailed result after the switch.
    case BrowserFailure::Kind::failed: break;
    }
    // An empty message becomes "unbekannt", so the description never ends in a bare colon.
    return BrowserError::scriptFailed(failure.number, failure.message.empty() ? "unbekannt" : failure.message, browser);
}

// MARK: - Calling the browser

template <class T, class Call>
T BrowserBridge::run(bool requireRunning, std::stop_token stop, Call call) {
    // The running check happens before the call queues, outside the gate, so a browser that is not
    // running never costs a turn.
    if (requireRunning && !isBrowserRunning()) throw notRunningError();

    // Calls run one at a time and in the order they were handed over.
    BrowserAnswer<T> answer{BrowserFailure::failed(0, {})};
    std::string browser; // the browser that answered this call, read before the next one runs
    {
        // enter gives no pass when `stop` is requested while waiting. The pass holds the turn
        // until this block closes.
        std::optional<SerialGate::Pass> turn = gate_.enter(stop);
        // Also cancels when the stop arrives at the very moment the turn does, before the engine
        // is touched.
        if (!turn || stop.stop_requested()) throw Cancelled();
        // Engine exceptions become failed answers with number 0, so they reach the user through
        // errorFor as scriptFailed.
        try {
            answer = call(*engine_);
        } catch (const std::exception& e) {
            answer = BrowserFailure::failed(0, e.what());
        } catch (...) {
            answer = BrowserFailure::failed(0, {});
        }
        // Read while still holding the turn, so a following call cannot change the name first.
        browser = engine_->browserName();
    }
    // Thrown after the gate is left, so the error never holds up the next caller.
    if (const auto* failure = std::get_if<BrowserFailure>(&answer)) throw errorFor(*failure, browser);
    return std::move(std::get<T>(answer));
}

// MARK: - Operations

std::vector<BrowserWindow> BrowserBridge::snapshotWindows(std::stop_token stop) {
    // The engine's full list is filtered through snapshotOf after the call returns.
    return snapshotOf(run<std::vector<BrowserWindow>>(true, std::move(stop), [](BrowserEngine& e) { return e.listWindows(); }));
}

BrowserTabCount BrowserBridge::countTabs(std::stop_token stop) {
    return run<BrowserTabCount>(true, std::move(stop), [](BrowserEngine& e) { return e.countTabs(); });
}

std::int32_t BrowserBridge::closeTabs(const std::set<std::string>& savedURLs,
                                     const std::vector<std::string>& keepDomains, std::stop_token stop) {
    // Captures by reference; this is valid because run blocks until the engine is done with the
    // chooser.
    const TabChooser choose = [&](const std::vector<BrowserWindow>& open) { return tabsToClose(open, savedURLs, keepDomains); };
    return run<ClosedTabs>(true, std::move(stop), [&](BrowserEngine& e) { return e.closeTabs(choose); }).closed;
}

ClosedTabs BrowserBridge::closeAllTabsAndCount(const std::vector<BrowserWindow>& windows, bool keepPinned,
                                               const std::vector<std::string>& pinnedDomains, std::stop_token stop,
                                               std::string_view readFrom) {
    // Only the addresses of the plan are used; its counts are dropped.
    const std::set<std::string> urls = closePlan(windows, keepPinned, pinnedDomains).urls;
    // Keep domains are sent only with keepPinned, matching how closePlan counted them.
    const std::vector<std::string> keep = keepPinned ? pinnedDomains : std::vector<std::string>{};
    bool another = false; // the close reached a browser other than the one read from
    const ClosedTabs closed = run<ClosedTabs>(true, std::move(stop), [&](BrowserEngine& e) {
        const TabChooser choose = [&](const std::vector<BrowserWindow>& open) {
            // The engine has reached its browser by now and names it.
            if (!readFrom.empty() && e.browserName() != readFrom) {
                another = true;
                return std::vector<TabPlace>{};
            }
            return tabsToClose(open, urls, keep);
        };
        return e.closeTabs(choose);
    });
    // Thrown after run returns; the count the engine reported is discarded.
    if (another)
        throw BrowserError::notRunning(
            browserlink::gapAfter(readFrom, browserlink::LinkGap{browserlink::LinkGap::Missing::browser, {}}).sentence());
    return closed;
}

std::int32_t BrowserBridge::closeAllTabs(const std::vector<BrowserWindow>& windows, bool keepPinned,
                                        const std::vector<std::string>& pinnedDomains, std::stop_token stop) {
    // With `readFrom` left empty, no browser identity check is made.
    return closeAllTabsAndCount(windows, keepPinned, pinnedDomains, std::move(stop)).closed;
}

void BrowserBridge::reopen(const std::vector<std::string>& urls, bool newWindow, std::stop_token stop) {
    ReopenedWindow answer = reopenTelling(urls, newWindow, std::move(stop));
    // Which addresses opened is dropped; only the failure surfaces.
    if (answer.failure) throw std::move(*answer.failure);
}

ReopenedWindow BrowserBridge::reopenTelling(const std::vector<std::string>& urls, bool newWindow, std::stop_token stop) {
    ReopenedWindow out;
    // Flags start false, so anything the browser does not confirm counts as not opened.
    out.opened.assign(urls.size(), false);
    // Returns before run, so an empty list neither queues nor throws.
    if (urls.empty()) return out;
    std::string browser;
    // The `false` argument skips the running check; a missing browser shows up as the engine's own
    // failure.
    const std::vector<OpenedWindow> answer = run<std::vector<OpenedWindow>>(false, std::move(stop), [&](BrowserEngine& e) {
        auto opened = e.open({WindowToOpen{urls, newWindow}});
        browser = e.browserName();
        return opened;
    });
    if (answer.empty()) {
        // The browser said nothing about the window: whether it opened is not known.
        out.failure = BrowserError::scriptFailed(0, "unbekannt", browser);
        return out;
    }
    // Copies up to the shorter length; flags past the answer stay false.
    for (std::size_t i = 0; i < out.opened.size() && i < answer.front().opened.size(); ++i)
        out.opened[i] = answer.front().opened[i];
    if (answer.front().failure) out.failure = errorFor(*answer.front().failure, browser);
    return out;
}

std::vector<ReopenedWindow> BrowserBridge::reopenWindows(const std::vector<std::vector<std::string>>& windows,
                                                        std::stop_token stop) {
    std::vector<ReopenedWindow> out(windows.size());
    std::vector<WindowToOpen> asked;
    std::vector<std::size_t> askedFor; // the entry of `out` each window asked for answers for
    for (std::size_t i = 0; i < windows.size(); ++i) {
        out[i].opened.assign(windows[i].size(), false);
        // Empty lists keep their empty flags and are not sent. With windows [[a],[],[b,c]], two
        // windows are asked for and askedFor is {0,2}.
        if (windows[i].empty()) continue;
        // Each list is asked for in a new window of its own.
        asked.push_back({windows[i], true});
        askedFor.push_back(i);
    }
    if (asked.empty()) return out;
    std::string browser;
    const std::vector<OpenedWindow> answers = run<std::vector<OpenedWindow>>(false, std::move(stop), [&](BrowserEngine& e) {
        auto opened = e.open(asked);
        browser = e.browserName();
        return opened;
    });
    for (std::size_t k = 0; k < askedFor.size(); ++k) {
        ReopenedWindow& window = out[askedFor[k]];
        // Answers are matched by position; a missing one marks the window failed as unknown.
        if (k >= answers.size()) {
            // The browser said nothing about this window: whether it opened is not known.
            window.failure = BrowserError::scriptFailed(0, "unbekannt", browser);
            continue;
        }
        const OpenedWindow& answer = answers[k];
        for (std::size_t j = 0; j < window.opened.size() && j < answer.opened.size(); ++j) window.opened[j] = answer.opened[j];
        if (answer.failure) window.failure = errorFor(*answer.failure, browser);
    }
    return out;
}

bool BrowserBridge::openWithWorkspace(const std::vector<std::string>& urls) {
    try {
        // A known application receives all addresses in one call, and that counts as success.
        if (workspace_->knowsApplication(browserID)) {
            workspace_->openWithApplication(urls, browserID, true);
            return true;
        }
        bool all = true;
        // The handler call comes before `&& all`, so every address is still tried after an earlier
        // one fails.
        for (const std::string& url : urls) all = workspace_->tryOpenWithDefaultHandler(url) && all;
        return all;
    } catch (...) {
        return false;
    }
}

} // namespace kobalind
