#pragma once
// `kobalind-cli browser-host`: the native-messaging host the browser starts for our extension. It
// speaks the browser's framing on standard input and output, offers a Unix socket to the app (same
// user only) and relays the app's requests to the extension one at a time, in order. Each engine is
// read and written only when it is ready; a request whose browser stays silent too long is answered
// "timedOut", one that finds too many waiting "busy", and what a departed engine asked is dropped, the
// request the browser is working on included: the next one goes out at once. It ends with status 0
// when the browser closes standard input or a stop signal (TERM, INT, HUP) comes, whenever it comes,
// with 1 on a protocol error from the browser, and with 2 when it was not started for our extension. Its socket appears only once it listens and is
// removed when the host ends; the host holds the socket's lock meanwhile, so that the app removes
// the socket of a killed host and never that of a live one.

#include <KobalindCore/System/CoreEnvironment.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kobalind::cli {

enum class BrowserCaller { chromium, firefox };

// Who started the host, from the arguments the browser passes: Chromium the extension's origin
// ("chrome-extension://<id>/", perhaps followed by a window handle option), Firefox the manifest's
// path and the extension's id. None unless it is our extension.
std::optional<BrowserCaller> browserCaller(const std::vector<std::string>& arguments);

// True when `arguments` (without the program name) are what a browser passes to a host it starts,
// whatever the extension: so that the host manifest can name the program alone.
bool looksLikeBrowserStart(const std::vector<std::string>& arguments);

// An engine's request checked against the four operations, their fields and the link's counts: the
// request with only its known fields, or the refusal to send back (its id echoed when it is an
// integer).
struct CheckedRequest {
    std::optional<nlohmann::json> request;
    nlohmann::json refusal;
};
CheckedRequest checkRequest(const nlohmann::json& message);

struct BrowserHost {
    std::vector<std::string> callerArguments;
    // Where the socket goes and how patient the host is with a silent browser.
    CoreEnvironment environment;
    // Runs the host on the given descriptors until the browser closes `input`.
    int run(int input = 0, int output = 1) const;
};

} // namespace kobalind::cli
