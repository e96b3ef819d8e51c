#include <KobalindCore/UseCases/BrowserBridge.h>

#include <KobalindCore/Platform/BrowserScripts.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/ExtensionBrowser.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Values/Unicode.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace kobalind {

// MARK: - BrowserError

BrowserError::BrowserError(Kind kind, std::int64_t number, std::string message, std::string_view browser)
    : Error(describe(kind, number, message, browser)), kind_(kind), number_(number), message_(std::move(message)) {}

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
    return {};
}

BrowserError BrowserError::scriptFailed(std::int64_t number, std::string message, std::string_view browser) {
    return BrowserError(Kind::scriptFailed, number, std::move(message), browser);
}
BrowserError BrowserError::notRunning(std::string reason) { return BrowserError(Kind::notRunning, 0, std::move(reason), {}); }
BrowserError BrowserError::permissionDenied(std::string_view browser) {
    return BrowserError(Kind::permissionDenied, 0, {}, browser);
}

bool operator==(const BrowserError& a, const BrowserError& b) {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ != BrowserError::Kind::scriptFailed) return true;
    return a.number_ == b.number_ && a.message_ == b.message_;
}

// MARK: - Construction

namespace {

// The browser of this machine, chosen at each call: the simulated browser while
// KOBALIND_BROWSER_STATE names a state file (demo set-ups and tests), else the real browser through
// its extension.
class ChosenBrowser : public ScriptEngine, public RunningApplications {
  public:
    explicit ChosenBrowser(std::shared_ptr<SimulatedBrowser> simulated) : simulated_(std::move(simulated)) {}

    bool isRunning(std::string_view app) const override {
        return simulated() ? simulated_->isRunning(app) : real_.isRunning(app);
    }
    std::string whyNotRunning(std::string_view app) const override {
        return simulated() ? simulated_->whyNotRunning(app) : real_.whyNotRunning(app);
    }
    std::string browserName() const override { return simulated() ? simulated_->browserName() : real_.browserName(); }
    ScriptOutcome execute(std::string_view source) override {
        return simulated() ? simulated_->execute(source) : real_.execute(source);
    }

  private:
    bool simulated() const { return simulated_->statePath().has_value(); }

    std::shared_ptr<SimulatedBrowser> simulated_;
    ExtensionBrowser real_;
};

} // namespace

BrowserBridge::BrowserBridge() {
    auto simulated = std::make_shared<SimulatedBrowser>();
    auto browser = std::make_shared<ChosenBrowser>(simulated);
    engine_ = browser;
    running_ = browser;
    // Without a simulated browser the workspace hands addresses to the desktop's web handler.
    workspace_ = std::make_shared<DesktopWorkspace>(simulated);
}

BrowserBridge::BrowserBridge(std::shared_ptr<ScriptEngine> engine, std::shared_ptr<RunningApplications> running,
                           std::shared_ptr<Workspace> workspace)
    : engine_(std::move(engine)), running_(std::move(running)), workspace_(std::move(workspace)) {
    if (!engine_ || !running_ || !workspace_) throw std::invalid_argument("BrowserBridge needs an engine, a running check and a workspace");
}

bool BrowserBridge::isBrowserRunning() const { return running_->isRunning(browserID); }

BrowserError BrowserBridge::notRunningError() const {
    try {
        return BrowserError::notRunning(running_->whyNotRunning(browserID));
    } catch (...) {
        return BrowserError::notRunning();
    }
}

std::string BrowserBridge::browserName() const { return engine_->browserName(); }

// MARK: - Scripts

std::string BrowserBridge::snapshotScript() { return browserscripts::snapshotText(); }

std::string BrowserBridge::countScript() { return browserscripts::countText(); }

std::string BrowserBridge::scriptLiteral(std::string_view text) { return browserscripts::literal(text); }

namespace {

// Plain string order: code points after canonical composition. Each key is normalised once, so
// sorting tens of thousands of addresses stays n log n string comparisons; the raw bytes break ties
// between different spellings of the same text so the script is always the same.
std::vector<std::string> sortedPlain(const std::set<std::string>& texts) {
    std::vector<std::pair<std::string, const std::string*>> keyed;
    keyed.reserve(texts.size());
    for (const std::string& t : texts) keyed.emplace_back(unicode::nfc(t), &t);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first; // UTF-8 byte order is code-point order
        return *a.second < *b.second;
    });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (const auto& k : keyed) out.push_back(*k.second);
    return out;
}

} // namespace

std::string describeFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) { // the bridge's own errors included: what() is their description
        return e.what();
    } catch (...) {
        return "Unbekannter Fehler";
    }
}

std::string BrowserBridge::closeScript(const std::set<std::string>& savedURLs,
                                      const std::vector<std::string>& keepDomains) {
    std::vector<std::string> keep;
    keep.reserve(keepDomains.size());
    for (const std::string& k : keepDomains) keep.push_back(unicode::lowercased(k));
    return browserscripts::closeText(sortedPlain(savedURLs), keep);
}

std::string BrowserBridge::reopenScript(const std::vector<std::string>& urls, bool newWindow) {
    return browserscripts::reopenText(urls, newWindow);
}

std::string BrowserBridge::reopenWindowsScript(const std::vector<std::vector<std::string>>& windows) {
    return browserscripts::reopenWindowsText(windows);
}

// MARK: - Running a script

BrowserError BrowserBridge::errorForFailure(std::optional<std::int64_t> number, std::optional<std::string> message,
                                          std::string_view browser) {
    const std::int64_t n = number.value_or(0);
    if (n == -1743 || n == -1744) return BrowserError::permissionDenied(browser);
    if (n == -600 || n == -609) return BrowserError::notRunning();
    if (n == ExtensionBrowser::notConnectedNumber) return BrowserError::notRunning(message.value_or(""));
    if (n == ExtensionBrowser::refusedNumber) return BrowserError::permissionDenied(browser);
    return BrowserError::scriptFailed(n, message.value_or("unbekannt"), browser);
}

ScriptValue BrowserBridge::run(const std::string& source, bool requireRunning, std::stop_token stop) {
    if (requireRunning && !isBrowserRunning()) throw notRunningError();

    // Scripts run one at a time and in the order they were handed over.
    ScriptOutcome outcome;
    std::string browser; // the browser that answered this script, read before the next one runs
    {
        std::optional<SerialGate::Pass> turn = gate_.enter(stop);
        if (!turn || stop.stop_requested()) throw Cancelled();
        try {
            outcome = engine_->execute(source);
        } catch (const std::exception& e) {
            outcome = ScriptOutcome::failed(std::nullopt, std::string(e.what()));
        } catch (...) {
            outcome = ScriptOutcome::failed(std::nullopt, std::nullopt);
        }
        browser = engine_->browserName();
    }

    switch (outcome.status) {
    case ScriptOutcome::Status::completed:
        return std::move(outcome.reply);
    case ScriptOutcome::Status::sourceRejected:
        throw BrowserError::scriptFailed(0, "Skript ungültig");
    case ScriptOutcome::Status::failed:
        break;
    }
    throw errorForFailure(outcome.errorNumber, std::move(outcome.errorMessage), browser);
}

// MARK: - Operations

std::vector<BrowserWindow> BrowserBridge::snapshotWindows(std::stop_token stop) {
    return parseWindows(run(snapshotScript(), true, std::move(stop)));
}

BrowserTabCount BrowserBridge::countTabs(std::stop_token stop) {
    const ScriptValue reply = run(countScript(), true, std::move(stop));
    if (reply.itemCount() < 2) return {};
    const ScriptValue* tabs = reply.item(1);
    const ScriptValue* windows = reply.item(2);
    if (!tabs || !windows) return {};
    return {tabs->int32Value(), windows->int32Value()};
}

std::int32_t BrowserBridge::closeTabs(const std::set<std::string>& savedURLs,
                                     const std::vector<std::string>& keepDomains, std::stop_token stop) {
    return run(closeScript(savedURLs, keepDomains), true, std::move(stop)).int32Value();
}

bool BrowserBridge::canReopen(std::string_view url) { return DesktopWorkspace::isWebAddress(url); }

ClosePlan BrowserBridge::closePlan(const std::vector<BrowserWindow>& windows, bool keepPinned,
                                  const std::vector<std::string>& pinnedDomains) {
    std::vector<std::string> keep;
    if (keepPinned)
        for (const std::string& k : pinnedDomains) keep.push_back(browserscripts::folded(k));
    // The close script's own test: the address contains a keep entry, ignoring case.
    const auto onPinnedDomain = [&](const std::string& url) {
        if (keep.empty()) return false;
        const std::string u = browserscripts::folded(url);
        return std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return u.find(k) != std::string::npos; });
    };
    std::set<std::string> kept;
    for (const BrowserWindow& w : windows)
        for (const BrowserTab& t : w.tabs)
            if ((keepPinned && t.pinned) || !canReopen(t.url)) kept.insert(t.url);
    ClosePlan plan;
    for (const BrowserWindow& w : windows)
        for (const BrowserTab& t : w.tabs) {
            if (kept.count(t.url)) {
                ++plan.keptOpen;
                continue;
            }
            // The browser keeps it by the keep list sent along: counted, but its address is sent.
            plan.urls.insert(t.url);
            ++(onPinnedDomain(t.url) ? plan.keptOpen : plan.closing);
        }
    return plan;
}

std::int32_t BrowserBridge::closeAllTabs(const std::vector<BrowserWindow>& windows, bool keepPinned,
                                        const std::vector<std::string>& pinnedDomains, std::stop_token stop) {
    return closeTabs(closePlan(windows, keepPinned, pinnedDomains).urls,
                     keepPinned ? pinnedDomains : std::vector<std::string>{}, std::move(stop));
}

void BrowserBridge::reopen(const std::vector<std::string>& urls, bool newWindow, std::stop_token stop) {
    if (urls.empty()) return;
    run(reopenScript(urls, newWindow), false, std::move(stop));
}

std::vector<ReopenedWindow> BrowserBridge::reopenWindows(const std::vector<std::vector<std::string>>& windows,
                                                        std::stop_token stop) {
    std::vector<ReopenedWindow> out(windows.size());
    std::vector<std::vector<std::string>> asked;
    std::vector<std::size_t> askedFor; // the entry of `out` each window of the script answers for
    for (std::size_t i = 0; i < windows.size(); ++i) {
        out[i].opened.assign(windows[i].size(), false);
        if (windows[i].empty()) continue;
        asked.push_back(windows[i]);
        askedFor.push_back(i);
    }
    if (asked.empty()) return out;
    const ScriptValue reply = run(reopenWindowsScript(asked), false, std::move(stop));
    const std::string browser = engine_->browserName();
    for (std::size_t k = 0; k < askedFor.size(); ++k) {
        ReopenedWindow& window = out[askedFor[k]];
        const ScriptValue* item = reply.item(k + 1);
        if (!item) {
            // The browser said nothing about this window: whether it opened is not known.
            window.failure = BrowserError::scriptFailed(0, "unbekannt", browser);
            continue;
        }
        if (const ScriptValue* flags = item->item(1))
            for (std::size_t j = 0; j < window.opened.size(); ++j) {
                const ScriptValue* flag = flags->item(j + 1);
                window.opened[j] = flag && flag->int32Value() == 1;
            }
        if (const ScriptValue* number = item->item(2)) {
            const ScriptValue* message = item->item(3);
            window.failure = errorForFailure(number->int32Value(), message ? message->stringValue() : std::nullopt, browser);
        }
    }
    return out;
}

bool BrowserBridge::openWithWorkspace(const std::vector<std::string>& urls) {
    try {
        if (workspace_->knowsApplication(browserID)) {
            workspace_->openWithApplication(urls, browserID, true);
            return true;
        }
        bool all = true;
        for (const std::string& url : urls) all = workspace_->tryOpenWithDefaultHandler(url) && all;
        return all;
    } catch (...) {
        return false;
    }
}

// MARK: - Replies

std::vector<std::optional<std::string>> BrowserBridge::strings(const ScriptValue* value) {
    std::vector<std::optional<std::string>> out;
    if (!value || value->isMissing()) return out;
    if (!value->isList() && value->itemCount() == 0) {
        out.push_back(value->stringValue());
        return out;
    }
    const std::size_t n = value->itemCount();
    out.reserve(n);
    for (std::size_t i = 1; i <= n; ++i) {
        const ScriptValue* item = value->item(i);
        out.push_back(item ? item->stringValue() : std::nullopt);
    }
    return out;
}

std::vector<BrowserWindow> BrowserBridge::parseWindows(const ScriptValue& reply) {
    std::vector<BrowserWindow> windows;
    const std::size_t n = reply.itemCount();
    for (std::size_t i = 1; i <= n; ++i) {
        const ScriptValue* item = reply.item(i);
        if (!item || item->itemCount() < 3) continue;
        const ScriptValue* number = item->item(1);
        BrowserWindow window;
        window.index = number ? number->int32Value() : static_cast<std::int64_t>(i);
        const auto urls = strings(item->item(2));
        const auto names = strings(item->item(3));
        // The browsers here also tell which tabs are pinned (a fourth entry, when any is).
        const ScriptValue* pinned = item->item(4);
        for (std::size_t j = 0; j < urls.size(); ++j) {
            const auto& url = urls[j];
            if (!url || url->empty() || url->starts_with("favorites:") || *url == "about:blank") continue;
            BrowserTab tab;
            tab.url = *url;
            tab.title = (j < names.size() && names[j]) ? *names[j] : *url;
            tab.index = static_cast<std::int64_t>(j) + 1;
            const ScriptValue* flag = pinned ? pinned->item(j + 1) : nullptr;
            tab.pinned = flag && flag->int32Value() != 0;
            window.tabs.push_back(std::move(tab));
        }
        if (!window.tabs.empty()) windows.push_back(std::move(window));
    }
    return windows;
}

} // namespace kobalind
