#pragma once
// The real browser (Chromium, Firefox), reached through our browser extension: the extension talks
// native messaging with the browser host (`kobalind-cli browser-host`), and each running host offers
// a Unix socket in a private folder, reachable by the same user only. This engine carries out the
// bridge's four scripts as requests to the extension (list, count, close, open) with the scripts'
// own rules: windows numbered in the browser's order, the close rules of BrowserScripts, the reply
// shapes the bridge reads.
//
// Errors come back as the script errors the bridge maps: no host that accepts → -600 (the browser
// does not run); a request the extension refuses → -1743 (not permitted); no answer within the
// time-out → -1712; a broken connection, a failed browser call or a reply of the wrong shape →
// -2700 with a German message.

#include <KobalindCore/Platform/RunningApplications.h>
#include <KobalindCore/Platform/ScriptEngine.h>
#include <KobalindCore/System/LocalSocket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace kobalind {

class ExtensionBrowser : public ScriptEngine, public RunningApplications {
public:
    static constexpr std::string_view bundleID = "com.apple.Safari";
    static constexpr std::chrono::milliseconds defaultTimeout{10000};

    static constexpr std::int64_t notRunningNumber = -600;
    static constexpr std::int64_t refusedNumber = -1743;
    static constexpr std::int64_t timedOutNumber = -1712;
    static constexpr std::int64_t failedNumber = -2700;
    static constexpr std::int64_t syntaxNumber = -2740;

    // Hosts in the standard socket folder (looked up at each call).
    ExtensionBrowser() = default;
    // Hosts in `folder`; answers awaited for at most `timeout`.
    explicit ExtensionBrowser(std::filesystem::path folder, std::chrono::milliseconds timeout = defaultTimeout);

    // How long a script waits for the extension's answer.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    std::chrono::milliseconds timeout() const { return timeout_; }

    // True for the browser's bundle identifier while some host accepts a connection.
    bool isRunning(std::string_view bundleID) const override;

    // The four scripts of the bridge; any other text fails as a syntax error (-2740), text that is
    // not UTF-8 is rejected. Never throws.
    ScriptOutcome execute(std::string_view source) override;

    // The browser of the host the last connection reached, from its socket's name ("" when no host
    // accepted).
    std::string browserName() const override;

    // The newest host's socket that accepts, connected and checked to be the same user; sockets
    // that refuse (their host has ended) are removed. Invalid when no host accepts.
    localsocket::Descriptor connectHost() const;

private:
    std::filesystem::path folder() const;

    std::optional<std::filesystem::path> folder_;
    std::atomic<std::chrono::milliseconds> timeout_{defaultTimeout};
    mutable std::mutex nameLock_;
    mutable std::string browserName_;
};

} // namespace kobalind
