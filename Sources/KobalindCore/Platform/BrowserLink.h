#pragma once
// The fixed names of the link between the browser extension, the browser host (`kobalind-cli
// browser-host`, started by the browser through native messaging) and the engine in the app: the
// extension ids the host accepts, the native-messaging host name and the private folder in which
// each running host offers its socket.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kobalind::browserlink {

inline constexpr std::string_view hostName = "com.kobalind.browser";
// Chromium derives the id from the public key in the extension's manifest, so it stays the same
// for the unpacked extension on every machine.
inline constexpr std::string_view chromiumExtensionId = "bnleeiknbfocdjacpoanjjogcbiofdmh";
inline constexpr std::string_view firefoxExtensionId = "{cd400ae5-85c7-422a-9b3e-0d1ed8453b17}";

// Messages between the engine and the host over the socket, each way.
inline constexpr std::size_t socketMessageLimit = std::size_t{64} << 20;

// "chrome-extension://<id>/", the origin Chromium passes to the host and names in its manifest.
std::string chromiumOrigin();

// $XDG_RUNTIME_DIR/kobalind-browsers, or /tmp/kobalind-browsers-<uid> without a runtime folder.
std::filesystem::path socketFolder();

// "<browser>-<pid>.socket" for a browser name of lower-case letters (anything else: "browser").
std::string socketName(std::string_view browser, long pid);

// The name the user knows a host's browser by, read from its socket's file name: "Chromium",
// "Firefox", or "" for any other name (texts then speak of "the browser").
std::string browserDisplayName(const std::filesystem::path& socket);

} // namespace kobalind::browserlink
