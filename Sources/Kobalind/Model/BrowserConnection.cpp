// The browser link's published state: connected, the live count of tabs and windows, the browser's
// message and name. The browser is asked on the model's pool; answers arrive on the main thread.
#include "AppModel.h"

#include "AppModelPrivate.h"

#include <exception>

namespace kobalind::app {

void AppModel::setLiveCount(std::optional<int> tabs, std::optional<int> windows) {
    if (liveTabs_ == tabs && liveWindows_ == windows) return;
    liveTabs_ = tabs;
    liveWindows_ = windows;
    emit liveCountChanged();
    emit changed();
}

void AppModel::setBrowserMessage(const std::optional<std::string>& message) {
    if (browserMessage_ == message) return;
    browserMessage_ = message;
    emit browserMessageChanged();
    emit changed();
}

void AppModel::setBrowserName(const std::string& name) {
    if (browserName_ == name) return;
    browserName_ = name;
    emit changed();
}

std::string AppModel::openInBrowserText() const {
    if (browserConnected_ && !demoMode_ && liveTabs_ && !browserName_.empty())
        return "In " + browserName_ + " \xC3\xB6" "ffnen";
    return "Im Browser \xC3\xB6" "ffnen";
}

// MARK: - Browser connection and live count

// Both ask the browser on the pool, whether it runs as well as how many tabs it has: the running
// check reads the simulated browser's state file or asks the extension's host, and either may be
// slow or large. The window stays free meanwhile; the answer arrives on the model's thread.
void AppModel::connectBrowser() {
    setBrowserMessage(std::nullopt);
    countTabs(true);
}

void AppModel::refreshLiveCount() {
    if (!browserConnected_) return;
    if (sleepStage_.isRunning()) return;
    countTabs(false);
}

void AppModel::countTabs(bool connecting) {
    const std::uint64_t epoch = d_->browser.epoch;
    struct Count {
        bool running = false;
        std::optional<BrowserTabCount> count;
        std::string error;
        std::string browser;
    };
    d_->background(
        [bridge = bridge_, hook = d_->browser.afterCount] {
            Count result;
            result.running = bridge->isBrowserRunning();
            if (!result.running) result.error = bridge->notRunningError().errorDescription();
            if (result.running) {
                try {
                    result.count = bridge->countTabs();
                } catch (...) {
                    result.error = describeFailure(std::current_exception());
                }
            }
            result.browser = bridge->browserName();
            if (hook) hook();
            return result;
        },
        [epoch, connecting](AppModel& model, Count result) {
            model.setBrowserName(result.browser);
            if (!result.running) {
                if (connecting) {
                    model.setBrowserMessage(result.error);
                } else {
                    model.setLiveCount(std::nullopt, std::nullopt);
                    model.setBrowserMessage(std::string("Kein Browser mit der Kobalind-Erweiterung ist ge\xC3\xB6" "ffnet."));
                }
                return;
            }
            if (!result.count) {
                model.setBrowserMessage(result.error);
                return;
            }
            // A count that began before a sleep run closed tabs would bring back the old number.
            if (model.d_->browser.epoch == epoch) model.setLiveCount(result.count->tabs, result.count->windows);
            if (connecting) {
                model.setBrowserConnected(true);
                model.setDemoMode(false);
            } else {
                model.setBrowserMessage(std::nullopt);
            }
        });
}

} // namespace kobalind::app
