#pragma once
// The fixed names of the link between the browser extension, the browser host (`kobalind-cli
// browser-host`, started by the browser through native messaging) and the engine in the app: the
// extension ids the host accepts, the native-messaging host name and the private folder in which
// each running host offers its socket.

#include <KobalindCore/System/CoreEnvironment.h>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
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

// The name of a browser of ours ("Chromium", "Firefox", "Google Chrome") that runs as this user,
// read from the process table below `processes` (normally /proc); none when none runs. Only a
// browser's main process counts, and only one with a window: a headless browser (a test's, a
// script's) is none the user could load the extension into.
std::optional<std::string> runningBrowser(const std::filesystem::path& processes = "/proc");
// The name the user knows a host's browser by, read from its socket's file name: "Chromium",
// "Firefox", or "" for any other name (texts then speak of "the browser").
std::string browserDisplayName(const std::filesystem::path& socket);

} // namespace kobalind::browserlink
