#include <KobalindCore/Platform/BrowserLink.h>

#include <cstdlib>
#include <unistd.h>

namespace kobalind::browserlink {

std::string chromiumOrigin() { return "chrome-extension://" + std::string(chromiumExtensionId) + "/"; }

std::filesystem::path socketFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime folder must be absolute to be used at all (XDG base directory rules).
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "kobalind-browsers";
    return std::filesystem::path("/tmp") / ("kobalind-browsers-" + std::to_string(::geteuid()));
}

std::string socketName(std::string_view browser, long pid) {
    bool plain = !browser.empty() && browser.size() <= 32;
    for (char c : browser) plain = plain && c >= 'a' && c <= 'z';
    return (plain ? std::string(browser) : std::string("browser")) + "-" + std::to_string(pid) + ".socket";
}

std::string browserDisplayName(const std::filesystem::path& socket) {
    const std::string file = socket.filename().string();
    const std::string announced = file.substr(0, file.find('-'));
    if (announced == "chromium") return "Chromium";
    if (announced == "firefox") return "Firefox";
    return "";
}

} // namespace kobalind::browserlink
