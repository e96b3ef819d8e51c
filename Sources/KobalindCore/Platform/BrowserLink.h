#pragma once
// The fixed names of the link between the browser extension, the browser host (`kobalind-cli
// browser-host`, started by the browser through native messaging) and the engine in the app: the
// extension ids the host accepts, the native-messaging host name and the private folder in which
// each running host offers its socket. Also what the app knows of that link as one value: which
// browser answers, what is missing when none does, and the last count.

#include <KobalindCore/System/CoreEnvironment.h>
#include <KobalindCore/Values/CoreTypes.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::browserlink {

inline constexpr std::string_view hostName = "com.kobalind.browser";
// Chromium derives the id from the public key in the extension's manifest, so it stays the same
// for the unpacked extension on every machine.
inline constexpr std::string_view chromiumExtensionId = "bnleeiknbfocdjacpoanjjogcbiofdmh";
inline constexpr std::string_view firefoxExtensionId = "{cd400ae5-85c7-422a-9b3e-0d1ed8453b17}";

// Messages between the engine and the host over the socket, each way.
inline constexpr std::size_t socketMessageLimit = std::size_t{64} << 20;

// What one request to the extension may carry, and how often the extension shows that it is still
// at work on one. The numbers come from Extension/link-limits.json, which the extension reads too,
// so the engine, the host and the extension cannot disagree.
struct LinkLimits {
    std::size_t maxTabIdsPerRequest; // ids in one close request
    std::size_t maxUrlsPerRequest;   // addresses in one open request, all its windows together
    std::size_t maxUrlLength;        // bytes of one address the extension opens
    std::size_t maxRequestBytes;     // one request as the browser delivers it to the extension
    std::chrono::milliseconds heartbeat;
    // More silence allowed per tab a request opens or closes: one large browser call (a window
    // with hundreds of tabs) keeps the browser from passing on anything, reports of work included.
    std::chrono::milliseconds patiencePerTab;

    // The silence allowed for a request of `tabs` tabs on top of `base`.
    std::chrono::milliseconds patienceFor(std::chrono::milliseconds base, std::size_t tabs) const {
        return base + patiencePerTab * static_cast<long long>(tabs);
    }
};
const LinkLimits& linkLimits();

// The tabs a request opens or closes (the addresses of all its windows, or its tab ids), for its
// patience.
std::size_t tabsInRequest(const nlohmann::json& request);

// "chrome-extension://<id>/", the origin Chromium passes to the host and names in its manifest.
std::string chromiumOrigin();

// $XDG_RUNTIME_DIR/kobalind-browsers, or /tmp/kobalind-browsers-<uid> without a runtime folder.
std::filesystem::path socketFolder(const CoreEnvironment& environment);

// "<browser>-<pid>.socket" for a browser name of lower-case letters (anything else: "browser").
std::string socketName(std::string_view browser, long pid);

// The native-messaging host manifests of this user: Chromium's, Firefox's, and Google Chrome's
// where its configuration folder exists (`withChrome` names Chrome's also without it).
struct HostManifestPlace {
    std::string browser; // "Chromium", "Firefox", "Google Chrome"
    std::filesystem::path file;
    bool chromiumStyle = true;
};
std::vector<HostManifestPlace> hostManifestPlaces(const CoreEnvironment& environment, bool withChrome = false);

// The desktop a process shows its windows on, by the display names in its environment ("" where a
// name is not set).
struct Desktop {
    std::string display;        // $DISPLAY (X11)
    std::string waylandDisplay; // $WAYLAND_DISPLAY
    // This process's own desktop.
    static Desktop current();
};

// The name of a browser of ours ("Chromium", "Firefox", "Google Chrome") that runs as this user on
// `desktop`, read from the process table below `processes` (normally /proc); none when none runs.
// Only a browser's main process counts, and only one with a window: a headless browser (a test's, a
// script's) is none the user could load the extension into, and one whose environment names
// another display is on a desktop the user does not see (another login, a virtual desktop).
std::optional<std::string> runningBrowser(const std::filesystem::path& processes = "/proc",
                                          const Desktop& desktop = Desktop::current());
// The name the user knows a host's browser by, read from its socket's file name: "Chromium",
// "Firefox", or "" for any other name (texts then speak of "the browser").
std::string browserDisplayName(const std::filesystem::path& socket);

// The browsers whose hosts accept a connection in `folder`, newest host first, by the names of
// their sockets ("" for a host of an unknown browser). The app talks to the first only.
std::vector<std::string> answeringBrowsers(const std::filesystem::path& folder);

// What keeps the app from the browser's tabs while no host answers, and the browser it concerns.
struct LinkGap {
    enum class Missing {
        hostSetup, // no host manifest: `kobalind-cli browser install` has not run
        extension, // `browser` is open, but no host of its extension runs
        browser,   // no browser of ours is open on this desktop
        lost,      // `browser` answered before and its host answers no more
    };
    Missing missing = Missing::browser;
    std::string browser;

    // What is missing, in one sentence ("Kein Browser mit der Kobalind-Erweiterung ist geöffnet.").
    std::string headline() const;
    // The one step that fixes it.
    std::string step() const;
    // Both, as the user reads them where there is room for one text only.
    std::string sentence() const { return headline() + " " + step(); }
    // A sentence() read back; none for any other text.
    static std::optional<LinkGap> fromSentence(std::string_view text);

    friend bool operator==(const LinkGap&, const LinkGap&) = default;
};

// Why no host answers, from the host manifests (the files `browser install` writes) and the
// process table: the set-up, the extension of an open browser, or an open browser at all.
LinkGap findGap(const std::vector<std::filesystem::path>& hostManifests,
                const std::filesystem::path& processes = "/proc", const Desktop& desktop = Desktop::current());

// What went missing once `former` had answered and now no host does, told about that browser and
// no other: still open without a host (what `found` says of it), else gone. Without a former
// browser, `found` as it is.
LinkGap gapAfter(std::string_view former, const LinkGap& found);

// The app's one state of its link to the browser. The popover's header, its message line and its
// big button are all read from this value, so they cannot say different things.
struct LinkState {
    struct Counts {
        std::int64_t tabs = 0;
        std::optional<std::int64_t> windows; // windows with at least one tab; none while not known
        Date at{};                           // when the browser counted them
        friend bool operator==(const Counts&, const Counts&) = default;
    };
    enum class Action { connect, sleep };

    bool connected = false;             // the user connected a browser once (kept across launches)
    std::string browser;                // whose extension answered the last ask; "" while none did
    std::optional<LinkGap> gap;         // why no host answered the last ask
    std::optional<std::string> problem; // the last ask reached a host and failed: why (refused, no answer)
    std::optional<Counts> counts;       // the browser's last count; none while not known
    std::vector<std::string> others;    // further browsers whose extension answers; the app leaves them alone

    // The browser the texts name: the one that answered, else the one the gap concerns ("" for none).
    std::string name() const;
    // What the big button does: connect while no browser was connected or while a gap stands (the
    // step is done, connecting asks again), else put the tabs to sleep.
    Action action() const;
    // "Firefox verbinden", "Browser verbinden".
    std::string connectLabel() const;
    // The sentence that says which browser's tabs a run takes and that the others' stay as they
    // are; "" with no other browser answering.
    std::string othersLine() const;
    // What the model shows as its one message: the gap's sentence or the problem; none.
    std::optional<std::string> message() const;

    friend bool operator==(const LinkState&, const LinkState&) = default;
};

} // namespace kobalind::browserlink
