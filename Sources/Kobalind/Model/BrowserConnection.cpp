// The browser link's published state, one value: connected, which browser answers, what is missing
// while none does, the live count of tabs and windows and when it was taken. The browser is asked on
// the model's pool; answers arrive on the main thread.
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <KobalindCore/System/CoreEnvironment.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace kobalind::app {

std::optional<int> AppModel::liveTabs() const {
    if (!link_.counts) return std::nullopt;
    return static_cast<int>(link_.counts->tabs);
}

std::optional<int> AppModel::liveWindows() const {
    if (!link_.counts || !link_.counts->windows) return std::nullopt;
    return static_cast<int>(*link_.counts->windows);
}

void AppModel::setLink(browserlink::LinkState link) {
    if (link == link_) return;
    const auto numbers = [](const browserlink::LinkState& state) {
        return state.counts ? std::optional(std::pair(state.counts->tabs, state.counts->windows)) : std::nullopt;
    };
    const bool connectedChanged = link.connected != link_.connected;
    const bool countChanged = numbers(link) != numbers(link_);
    const bool messageChanged = link.message() != link_.message();
    // A count taken anew with the same numbers changes nothing that is shown, unless the time it
    // was taken is shown (beside a failed ask).
    browserlink::LinkState seen = link_;
    if (seen.counts && link.counts && !link.problem) seen.counts->at = link.counts->at;
    const bool shown = !(seen == link);
    link_ = std::move(link);
    if (connectedChanged) emit browserConnectedChanged();
    if (countChanged) emit liveCountChanged();
    if (messageChanged) emit browserMessageChanged();
    if (shown) emit changed();
}

void AppModel::setLiveCount(std::optional<int> tabs, std::optional<int> windows) {
    browserlink::LinkState link = link_;
    if (tabs) link.counts = browserlink::LinkState::Counts{*tabs, windows ? std::optional<std::int64_t>(*windows) : std::nullopt, now()};
    else link.counts.reset();
    setLink(std::move(link));
}

void AppModel::clearLinkMessage() {
    browserlink::LinkState link = link_;
    link.gap.reset();
    link.problem.reset();
    setLink(std::move(link));
}

std::string AppModel::openInBrowserText() const {
    if (link_.connected && !demoMode_ && link_.counts && !link_.browser.empty())
        return "In " + link_.browser + " \xC3\xB6" "ffnen";
    return "Im Browser \xC3\xB6" "ffnen";
}

// MARK: - Browser connection and live count

// Both ask the browser on the pool, whether it runs as well as how many tabs it has: the running
// check reads the simulated browser's state file or asks the extension's host, and either may be
// slow or large. The window stays free meanwhile; the answer arrives on the model's thread.
void AppModel::connectBrowser() {
    clearLinkMessage();
    countTabs(true);
}

void AppModel::refreshLiveCount() {
    if (!link_.connected) return;
    if (sleepStage_.isRunning()) return;
    countTabs(false);
}

void AppModel::countTabs(bool connecting) {
    const std::uint64_t epoch = d_->browser.epoch;
    struct Count {
        std::optional<BrowserTabCount> count;
        std::string error;
        bool gone = false; // no browser answers: `error` says what is missing
        std::string browser;
        std::vector<std::string> others;
    };
    d_->background(
        [bridge = bridge_, hook = d_->browser.afterCount] {
            Count result;
            if (!bridge->isBrowserRunning()) {
                result.error = bridge->notRunningError().errorDescription();
                result.gone = true;
            } else {
                try {
                    result.count = bridge->countTabs();
                } catch (const BrowserError& error) {
                    result.error = error.errorDescription();
                    result.gone = error.kind() == BrowserError::Kind::notRunning;
                } catch (...) {
                    result.error = describeFailure(std::current_exception());
                }
            }
            result.browser = bridge->browserName();
            if (result.count && !result.browser.empty()) {
                // The browsers that answer besides the one counted (the newest, which the bridge
                // talks to): a run leaves their tabs alone.
                result.others = browserlink::answeringBrowsers(browserlink::socketFolder(CoreEnvironment::current()));
                const auto used = std::find(result.others.begin(), result.others.end(), result.browser);
                if (used != result.others.end()) result.others.erase(used);
                else result.others.clear();
            }
            if (hook) hook();
            return result;
        },
        [epoch, connecting](AppModel& model, Count result) {
            browserlink::LinkState link = model.link_;
            if (result.gone) {
                // What is missing. Once a browser had answered, that browser is what went away, not
                // whatever else runs; connecting asks anew, as the user has done a step meanwhile.
                std::string former;
                if (!connecting)
                    former = !link.browser.empty() ? link.browser
                             : link.gap && link.gap->missing == browserlink::LinkGap::Missing::lost ? link.gap->browser
                                                                                                     : std::string();
                const browserlink::LinkGap found =
                    browserlink::LinkGap::fromSentence(result.error).value_or(browserlink::LinkGap{});
                link.gap = browserlink::gapAfter(former, found);
                link.browser.clear();
                link.problem.reset();
                link.counts.reset(); // counted in a browser that no longer answers
                link.others.clear();
                model.setLink(std::move(link));
                return;
            }
            link.browser = result.browser;
            link.gap.reset();
            if (!result.count) {
                link.problem = result.error;
                model.setLink(std::move(link));
                return;
            }
            link.problem.reset();
            link.others = std::move(result.others);
            // A count that began before a sleep run closed tabs would bring back the old number.
            if (model.d_->browser.epoch == epoch)
                link.counts = browserlink::LinkState::Counts{result.count->tabs, result.count->windows, model.now()};
            model.setLink(std::move(link));
            if (connecting) {
                model.setBrowserConnected(true);
                model.setDemoMode(false);
            }
        });
}

} // namespace kobalind::app
