#pragma once
// The workspace on this machine. The browser "known" to it is the simulated browser: while its state
// file exists, addresses handed to the browser become its tabs. Otherwise each address goes to the
// desktop's default handler (xdg-open), and only web addresses do: another scheme (file:,
// javascript:, a custom handler) could start an arbitrary program from a saved page's address.

#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Platform/Workspace.h>

#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

class DesktopWorkspace : public Workspace {
public:
    // `handler` is the program that opens one address (looked up in PATH); `waitForHandler` makes
    // each open wait for it to end (for tests), otherwise it is reaped in the background.
    explicit DesktopWorkspace(std::shared_ptr<SimulatedBrowser> browser, std::string handler = "xdg-open",
                              bool waitForHandler = false);

    bool knowsApplication(std::string_view appID) const override;
    void openWithApplication(const std::vector<std::string>& urls, std::string_view appID, bool activate) override;
    // Starts the handler with the address as its one argument: no shell, standard input and output
    // on /dev/null (so a protocol on standard output is never disturbed). Anything but an http or
    // https address without control characters is dropped.
    void openWithDefaultHandler(const std::string& url) override;
    // The same, and false when the address is no web address, the handler cannot be started, or it
    // ends with a failure within `handlerGrace` (a handler that is still running then, as one
    // that runs the browser itself may be, has taken the address). Blocks for at most that long.
    bool tryOpenWithDefaultHandler(const std::string& url) override;

    static constexpr int handlerGraceMs = 3000;

    // http:// or https:// (scheme in any case), no control characters or spaces.
    static bool isWebAddress(std::string_view url);

private:
    // The handler started for `url`; none when it could not be.
    std::optional<pid_t> spawnHandler(const std::string& url) const;

    std::shared_ptr<SimulatedBrowser> browser_;
    std::string handler_;
    bool waitForHandler_;
};

} // namespace kobalind
