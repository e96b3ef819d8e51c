#pragma once
// The real browser (Chromium, Firefox), reached through our browser extension: the extension talks
// native messaging with the browser host (`kobalind-cli browser-host`), and each running host offers
// a Unix socket in a private folder, reachable by the same user only. Each call of the bridge is one
// or a few requests to the extension (list, count, close, open), split within the link's limits.
//
// Failures: no host that accepts → notRunning with the sentence that says what is missing (the host
// not installed, no browser running, or the browser running without the extension) and the one step
// that fixes it; a request the extension refuses → refused with the extension's reason; silence
// longer than the time-out (the extension reports a request at work once a second, and the host
// gives up on a browser that stopped answering) → failed, -1712; a broken connection, a failed
// browser call or a reply of the wrong shape → failed, -2700, with a German message.

#include <KobalindCore/Platform/RunningApplications.h>
#include <KobalindCore/Platform/BrowserEngine.h>
#include <KobalindCore/System/LocalSocket.h>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

class ExtensionBrowser : public BrowserEngine, public RunningApplications {
public:
    static constexpr std::string_view browserID = "kobalind.browser";
    // Silence, not work: a busy browser (hundreds of tabs loading on a loaded machine) can hold back
    // every message, its reports of work included, for tens of seconds and still be fine.
    static constexpr std::chrono::milliseconds defaultTimeout{60000};

    // The numbers the user reads beside a failure's message.
    static constexpr std::int64_t timedOutNumber = -1712;
    static constexpr std::int64_t failedNumber = -2700;

    // Hosts in the standard socket folder (looked up at each call).
    ExtensionBrowser() = default;
    // Hosts in `folder`; answers awaited for at most `timeout` of silence.
    explicit ExtensionBrowser(std::filesystem::path folder, std::chrono::milliseconds timeout = defaultTimeout);

    // Where the engine looks to tell why no host answers: the host manifests `browser install`
    // writes and the process table. The standard places unless set (tests set their own).
    struct Surroundings {
        std::vector<std::filesystem::path> hostManifests;
        std::filesystem::path processes = "/proc";
    };
    void setSurroundings(Surroundings surroundings) { surroundings_ = std::move(surroundings); }

    // How long a call waits on a silent extension.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // True for the browser's application identifier while some host accepts a connection.
    bool isRunning(std::string_view appID) const override;
    // Why no host accepts, as the sentence the user reads: what is missing and the one step that
    // fixes it.
    std::string whyNotRunning(std::string_view appID) const override;
    std::string whyNotConnected() const;

    // The calls of the bridge. Never throw.
    BrowserAnswer<std::vector<BrowserWindow>> listWindows() override;
    BrowserAnswer<BrowserTabCount> countTabs() override;
    BrowserAnswer<ClosedTabs> closeTabs(const TabChooser& choose) override;
    BrowserAnswer<std::vector<OpenedWindow>> open(const std::vector<WindowToOpen>& windows) override;

    // How long the browser's own calls (windows.getAll, tabs.remove, windows.create, tabs.create)
    // took in the last listing, close or opening (all its windows together), as the extension timed
    // them: the floor under what the call took. For measurements only.
    double lastBrowserMilliseconds() const { return browserMilliseconds_.load(); }
    // Of that, the close calls alone: a browser may settle their promise before it has closed the
    // windows they emptied, and the extension waits for that before it answers.
    double lastBrowserCallMilliseconds() const { return callMilliseconds_.load(); }

    // The browser of the host the last connection reached, from its socket's name ("" when no host
    // accepted).
    std::string browserName() const override;

    // The newest host's socket that accepts, connected and checked to be the same user; sockets
    // that refuse and whose host has ended (its lock is free) are removed. Invalid when no host
    // accepts.
    localsocket::Descriptor connectHost() const;

private:
    std::filesystem::path folder() const;
    void noteTime(double browserMs, double callMs);

    std::optional<std::filesystem::path> folder_;
    std::optional<Surroundings> surroundings_;
    std::atomic<std::chrono::milliseconds> timeout_{defaultTimeout};
    std::atomic<double> browserMilliseconds_{0};
    std::atomic<double> callMilliseconds_{0};

    mutable std::mutex nameLock_;
    mutable std::string browserName_;
};

} // namespace kobalind
