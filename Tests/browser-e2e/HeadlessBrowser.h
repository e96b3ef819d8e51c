#pragma once
// A real browser (Chromium or Firefox ESR) started headless for one test, with Kobalind's extension
// loaded from the source tree, a private profile under the test's own home folder and every
// request that is not for 127.0.0.1 sent to a proxy on 127.0.0.1, so nothing leaves the machine.
// The browser runs in a process group of its own; stopping it ends that group.
//
// Where the browsers look for the native host's manifest with such a profile (checked with Debian
// 12's Chromium and Firefox ESR): Chromium in `<user-data-dir>/NativeMessagingHosts/`, Firefox in
// `$HOME/.mozilla/native-messaging-hosts/`. Chromium's user-data-dir is put at
// `$HOME/.config/chromium`, its default place, so a host installed for the private home is found by
// both.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kobalind::test {

class HeadlessBrowser {
public:
    enum class Kind { chromium, firefox };

    struct Setup {
        std::filesystem::path home;       // private HOME (created); profiles live below it
        std::filesystem::path runtimeDir; // XDG_RUNTIME_DIR for the browser and the host it starts
        std::uint16_t proxyPort = 0;      // a server on 127.0.0.1 that stands in for the proxy
        std::filesystem::path extensionDir;
        std::vector<std::string> extraArguments; // appended before the start page
        // More unpacked extensions loaded beside Kobalind's (their Firefox id read from the manifest).
        std::vector<std::filesystem::path> helperExtensions;
    };

    // The browser's program found on PATH, or none when it is not installed.
    static std::optional<std::filesystem::path> executable(Kind kind);
    static std::string name(Kind kind);

    // Prepares the profile and starts the browser on about:blank. Throws std::runtime_error when the
    // browser is not installed or cannot be started.
    HeadlessBrowser(Kind kind, Setup setup);
    ~HeadlessBrowser(); // stop()
    HeadlessBrowser(const HeadlessBrowser&) = delete;
    HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

    Kind kind() const { return kind_; }
    pid_t pid() const { return pid_; }
    // True while the browser's main process has not ended.
    bool running();
    // Asks the whole process group to end, waits up to `grace` for the main process and kills what
    // is left. Safe to call more than once.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // The last `maxBytes` of what the browser wrote to its standard output and error.
    std::string logTail(std::size_t maxBytes = 4000) const;

    // The environment the browser runs with: the test's own, with HOME, XDG_CONFIG_HOME,
    // XDG_RUNTIME_DIR set to the private folders.
    static std::map<std::string, std::string> environmentFor(const Setup& setup);

    // Runs `kobalind-cli browser install` as the private home's user and returns its exit status
    // (-1 when it could not be started); what it printed goes to `output`.
    static int installHost(const std::filesystem::path& cli, const Setup& setup, std::string* output = nullptr);
    // Where the browser reads the host's manifest with this setup.
    static std::filesystem::path hostManifest(Kind kind, const Setup& setup);

private:
    std::vector<std::string> chromiumArguments() const;
    std::vector<std::string> firefoxArguments() const;
    void writeFirefoxProfile() const;

    Kind kind_;
    Setup setup_;
    std::filesystem::path profile_;
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// For test names and messages: "Chromium" or "Firefox".
inline void PrintTo(HeadlessBrowser::Kind kind, std::ostream* out) { *out << HeadlessBrowser::name(kind); }

// Polls `condition` until it holds or `limit` has passed; returns whether it held. Waits between
// tries grow from 20 ms to 250 ms.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

} // namespace kobalind::test
