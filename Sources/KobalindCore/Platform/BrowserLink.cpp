#include <KobalindCore/Platform/BrowserLink.h>

#include <KobalindCore/System/Paths.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kobalind::browserlink {

const LinkLimits& linkLimits() {
    static const LinkLimits limits{KOBALIND_LINK_maxTabIdsPerRequest, KOBALIND_LINK_maxUrlsPerRequest,
                                   KOBALIND_LINK_maxUrlLength, KOBALIND_LINK_maxRequestBytes,
                                   std::chrono::milliseconds(KOBALIND_LINK_heartbeatMs),
                                   std::chrono::milliseconds(KOBALIND_LINK_patiencePerTabMs)};
    return limits;
}

std::size_t tabsInRequest(const nlohmann::json& request) {
    if (const auto ids = request.find("tabIds"); ids != request.end() && ids->is_array()) return ids->size();
    std::size_t tabs = 0;
    if (const auto windows = request.find("windows"); windows != request.end() && windows->is_array())
        for (const nlohmann::json& w : *windows)
            if (const auto urls = w.find("urls"); w.is_object() && urls != w.end() && urls->is_array()) tabs += urls->size();
    return tabs;
}

std::string chromiumOrigin() { return "chrome-extension://" + std::string(chromiumExtensionId) + "/"; }

std::filesystem::path socketFolder(const CoreEnvironment& environment) {
    const std::string& runtime = environment.runtimeFolder;
    // The runtime folder must be absolute to be used at all (XDG base directory rules).
    if (runtime.starts_with('/')) return std::filesystem::path(runtime) / "kobalind-browsers";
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

namespace kobalind::browserlink {

namespace {

std::filesystem::path homeOf(const CoreEnvironment& environment) {
    return environment.home.empty() ? paths::homeDirectory() : std::filesystem::path(environment.home);
}

std::filesystem::path configHome(const CoreEnvironment& environment) {
    if (environment.configHome.starts_with('/')) return environment.configHome;
    return homeOf(environment) / ".config";
}

} // namespace

std::vector<HostManifestPlace> hostManifestPlaces(const CoreEnvironment& environment, bool withChrome) {
    const std::filesystem::path config = configHome(environment);
    const std::string name = std::string(hostName) + ".json";
    std::vector<HostManifestPlace> out{
        {"Chromium", config / "chromium" / "NativeMessagingHosts" / name, true},
        {"Firefox", homeOf(environment) / ".mozilla" / "native-messaging-hosts" / name, false},
    };
    std::error_code error;
    if (withChrome || std::filesystem::is_directory(config / "google-chrome", error))
        out.push_back({"Google Chrome", config / "google-chrome" / "NativeMessagingHosts" / name, true});
    return out;
}

namespace {

// Whether a browser process with these arguments is a browser the user has open: its main process
// (a browser's helpers carry "--type=..."), not one started without a window (a test's or a
// script's, "--headless"), and not one that has ended (a zombie's argument list reads empty). A
// process whose arguments cannot be read counts by its name alone. Chromium rewrites its argument
// list into one line with spaces between the arguments, so spaces part them as well.
bool isUsersBrowser(const std::filesystem::path& cmdline) {
    std::ifstream in(cmdline, std::ios::binary);
    if (!in) return true;
    std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (arguments.empty()) return false;
    std::size_t begin = 0;
    while (begin < arguments.size()) {
        std::size_t end = arguments.find_first_of(std::string_view("\0 ", 2), begin);
        if (end == std::string::npos) end = arguments.size();
        const std::string_view argument(arguments.data() + begin, end - begin);
        if (argument.starts_with("--type=") || argument == "--headless" || argument.starts_with("--headless=") ||
            argument == "-headless") return false;
        begin = end + 1;
    }
    return true;
}

} // namespace

std::optional<std::string> runningBrowser(const std::filesystem::path& processes) {
    // The kernel's short program names of the browsers' main processes.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> names{{
        {"chromium", "Chromium"},
        {"firefox-esr", "Firefox"},
        {"firefox", "Firefox"},
        {"firefox-bin", "Firefox"},
        {"chrome", "Google Chrome"},
    }};
    std::error_code error;
    for (std::filesystem::directory_iterator it(processes, error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st{};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        std::ifstream comm(it->path() / "comm");
        std::string program;
        if (!std::getline(comm, program)) continue;
        for (const auto& [process, browser] : names)
            if (program == process && isUsersBrowser(it->path() / "cmdline")) return std::string(browser);
    }
    return std::nullopt;
}

} // namespace kobalind::browserlink
