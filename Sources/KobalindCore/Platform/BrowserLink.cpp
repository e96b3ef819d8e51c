/*
 * Works out the link between the app's engine and the browser hosts: its fixed limits and names,
 * where each host's socket and each browser's host manifest lie, and which browsers run or answer.
 * runningBrowser scans a process table for a main browser process of this user on the given
 * desktop. answeringBrowsers connects to each socket in the private folder, newest first. findGap
 * and gapAfter turn these findings into one LinkGap, which renders as a German headline and step;
 * fromSentence recovers a gap by rebuilding each possible sentence and comparing. LinkState
 * derives its button, label and message texts from its fields alone.
 */
#include <KobalindCore/Platform/BrowserLink.h>

#include <KobalindCore/System/LocalSocket.h>
#include <KobalindCore/System/Paths.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace kobalind::browserlink {

// Built once, on the first call, from the KOBALIND_LINK_ build constants; every later call returns
// the same object.
const LinkLimits& linkLimits() {
    static const LinkLimits limits{KOBALIND_LINK_maxTabIdsPerRequest, KOBALIND_LINK_maxUrlsPerRequest,
                                   KOBALIND_LINK_maxUrlLength, KOBALIND_LINK_maxRequestBytes,
                                   std::chrono::milliseconds(KOBALIND_LINK_heartbeatMs),
                                   std::chrono::milliseconds(KOBALIND_LINK_patiencePerTabMs)};
    return limits;
}

// A tabIds array decides alone, even an empty one (0). Otherwise the urls arrays of the object
// entries in windows are summed: {"windows":[{"urls":[a,b]},{"urls":[c]}]} gives 3. A request with
// neither counts 0 tabs.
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
    // A relative or empty runtime folder falls back to /tmp with the effective uid in the name,
    // e.g. /tmp/kobalind-browsers-1000 for uid 1000, so users sharing /tmp get separate folders.
    return std::filesystem::path("/tmp") / ("kobalind-browsers-" + std::to_string(::geteuid()));
}

std::string socketName(std::string_view browser, long pid) {
    // Only names of 1 to 32 ASCII lower-case letters are used as they stand: socketName("firefox",
    // 4321) gives "firefox-4321.socket", while "Firefox" or "" gives "browser-4321.socket".
    bool plain = !browser.empty() && browser.size() <= 32;
    for (char c : browser) plain = plain && c >= 'a' && c <= 'z';
    return (plain ? std::string(browser) : std::string("browser")) + "-" + std::to_string(pid) + ".socket";
}

std::string browserDisplayName(const std::filesystem::path& socket) {
    const std::string file = socket.filename().string();
    // The text before the first '-' is the name socketName wrote; without any '-' the whole file
    // name is compared. "chromium-12.socket" gives "Chromium", while "browser-12.socket" and
    // "chrome-12.socket" give "".
    const std::string announced = file.substr(0, file.find('-'));
    if (announced == "chromium") return "Chromium";
    if (announced == "firefox") return "Firefox";
    return "";
}

} // namespace kobalind::browserlink

namespace kobalind::browserlink {

namespace {

// An empty home in the environment falls back to paths::homeDirectory().
std::filesystem::path homeOf(const CoreEnvironment& environment) {
    return environment.home.empty() ? paths::homeDirectory() : std::filesystem::path(environment.home);
}

std::filesystem::path configHome(const CoreEnvironment& environment) {
    // Only an absolute configHome is taken; an empty or relative one means <home>/.config.
    if (environment.configHome.starts_with('/')) return environment.configHome;
    return homeOf(environment) / ".config";
}

} // namespace

std::vector<HostManifestPlace> hostManifestPlaces(const CoreEnvironment& environment, bool withChrome) {
    const std::filesystem::path config = configHome(environment);
    const std::string name = std::string(hostName) + ".json";
    // The Chromium and Firefox places are always listed, in that order; Firefox's is the one not
    // in Chromium's style.
    std::vector<HostManifestPlace> out{
        {"Chromium", config / "chromium" / "NativeMessagingHosts" / name, true},
        {"Firefox", homeOf(environment) / ".mozilla" / "native-messaging-hosts" / name, false},
    };
    std::error_code error;
    // A failed check counts as no folder, since the error is only collected, so Chrome's place is
    // then left out unless withChrome asks for it.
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
    // An unreadable argument list (no permission, process gone) lets the program name decide
    // alone.
    if (!in) return true;
    std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty argument list is a zombie's, or that of any process started without arguments.
    if (arguments.empty()) return false;
    std::size_t begin = 0;
    while (begin < arguments.size()) {
        // The view has length 2 so that the NUL is a separator too; consecutive separators yield
        // empty arguments, which match none of the tests below.
        std::size_t end = arguments.find_first_of(std::string_view("\0 ", 2), begin);
        if (end == std::string::npos) end = arguments.size();
        const std::string_view argument(arguments.data() + begin, end - begin);
        if (argument.starts_with("--type=") || argument == "--headless" || argument.starts_with("--headless=") ||
            argument == "-headless") return false;
        begin = end + 1;
    }
    return true;
}

// Whether a process whose environment is in `environ` shows its windows on `desktop`: it does unless
// it names a display that differs from one the desktop names. A process whose environment cannot
// be read counts as on it.
bool isOnDesktop(const std::filesystem::path& environ, const Desktop& desktop) {
    std::ifstream in(environ, std::ios::binary);
    if (!in) return true;
    std::string variable;
    // Each environment entry ends in a NUL, so each getline yields one NAME=value.
    while (std::getline(in, variable, '\0')) {
        for (const auto& [name, ours] : {std::pair<std::string_view, const std::string&>{"DISPLAY=", desktop.display},
                                         std::pair<std::string_view, const std::string&>{"WAYLAND_DISPLAY=", desktop.waylandDisplay}}) {
            // An unset name on either side never excludes: with desktop.display ":0", DISPLAY=:1
            // excludes the process, while a process with no DISPLAY at all stays on the desktop.
            if (!ours.empty() && variable.starts_with(name) && variable.substr(name.size()) != ours) return false;
        }
    }
    return true;
}

} // namespace

Desktop Desktop::current() {
    // An unset variable reads as "", which isOnDesktop treats as no restriction.
    const auto read = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::string(value) : std::string();
    };
    return {read("DISPLAY"), read("WAYLAND_DISPLAY")};
}

std::optional<std::string> runningBrowser(const std::filesystem::path& processes, const Desktop& desktop) {
    // The kernel's short program names of the browsers' main processes.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> names{{
        {"chromium", "Chromium"},
        {"firefox-esr", "Firefox"},
        {"firefox", "Firefox"},
        {"firefox-bin", "Firefox"},
        {"chrome", "Google Chrome"},
    }};
    std::error_code error;
    // An unreadable process folder, or an error while iterating, ends the scan; the browsers not
    // reached by then are not found.
    for (std::filesystem::directory_iterator it(processes, error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        // Only numeric entries are processes; the others (self, sys and the like) are skipped.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st{};
        // The process folder's owner is the process's user; only this process's effective uid
        // counts.
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        std::ifstream comm(it->path() / "comm");
        std::string program;
        if (!std::getline(comm, program)) continue;
        // The first process in directory order that passes all three tests decides, so which of
        // several open browsers is reported follows the process table's order.
        for (const auto& [process, browser] : names)
            if (program == process && isUsersBrowser(it->path() / "cmdline") && isOnDesktop(it->path() / "environ", desktop))
                return std::string(browser);
    }
    return std::nullopt;
}

std::vector<std::string> answeringBrowsers(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    // A folder that localsocket::isPrivateFolder rejects yields an empty list without being
    // listed.
    if (!localsocket::isPrivateFolder(folder)) return out;
    struct Candidate {
        std::filesystem::path path;
        std::int64_t modified;
    };
    std::vector<Candidate> candidates;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.extension() != ".socket") continue;
        struct stat st{};
        // lstat, so a symbolic link named *.socket is not followed and is skipped; only sockets
        // owned by this effective uid are kept.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // The modification time in nanoseconds, so two sockets made within the same second still
        // sort apart.
        candidates.push_back({path, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
    // Newest first, as the engine tries them.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Equal times fall back to the path, descending, so the order does not depend on the
        // directory listing.
        return a.modified != b.modified ? a.modified > b.modified : a.path > b.path;
    });
    // Each connect waits up to one second and they run one after another; a socket nobody listens
    // on is left out. Several hosts of one browser each add its name again.
    for (const Candidate& c : candidates)
        if (localsocket::connectTo(c.path, std::chrono::milliseconds(1000)).status == localsocket::ConnectStatus::connected)
            out.push_back(browserDisplayName(c.path));
    return out;
}

// MARK: - What is missing

namespace {

constexpr std::string_view openWithout = " ist geöffnet, aber die Kobalind-Erweiterung ist nicht verbunden.";
constexpr std::string_view noLonger = " ist nicht mehr verbunden.";

} // namespace

std::string LinkGap::headline() const {
    switch (missing) {
    case Missing::hostSetup: return "Die Browser-Anbindung von Kobalind ist nicht eingerichtet.";
    // An empty browser is written as "Der Browser", which fromSentence maps back to "".
    case Missing::extension: return (browser.empty() ? std::string("Der Browser") : browser) + std::string(openWithout);
    case Missing::browser: return "Kein Browser mit der Kobalind-Erweiterung ist geöffnet.";
    case Missing::lost: return (browser.empty() ? std::string("Der Browser") : browser) + std::string(noLonger);
    }
    // Reached only for a value outside the four listed kinds.
    return {};
}

std::string LinkGap::step() const {
    switch (missing) {
    case Missing::hostSetup:
        return "Führe «kobalind-cli browser install» aus und lade die Kobalind-Erweiterung im Browser.";
    case Missing::extension:
        return "Lade den Ordner «Extension», den «kobalind-cli browser install» nennt, in " +
               (browser.empty() ? std::string("den Browser") : browser) + " und versuche es nochmals.";
    case Missing::browser: return "Öffne den Browser mit der Kobalind-Erweiterung und versuche es nochmals.";
    case Missing::lost:
        return browser.empty() ? "Wurde er geschlossen? Öffne den Browser mit der Kobalind-Erweiterung wieder und "
                                 "versuche es nochmals."
                               : "Wurde " + browser + " geschlossen? Öffne " + browser +
                                     " mit der Kobalind-Erweiterung wieder und versuche es nochmals.";
    }
    return {};
}

std::optional<LinkGap> LinkGap::fromSentence(std::string_view text) {
    // The browser's name is what stands before the sentence's first " ist ", if anything does.
    const std::size_t is = text.find(" ist ");
    std::string named = is == std::string_view::npos ? std::string() : std::string(text.substr(0, is));
    // The fallback name headline() writes for an empty browser is read back as empty.
    if (named == "Der Browser") named.clear();
    // Each kind's full sentence is rebuilt and compared whole, so only an exact sentence()
    // matches; hostSetup and browser take no name, so whatever stands before " ist " in theirs is
    // ignored. Example: "Firefox ist nicht mehr verbunden. Wurde Firefox geschlossen? ..." yields
    // lost with browser "Firefox".
    for (const Missing missing : {Missing::hostSetup, Missing::extension, Missing::browser, Missing::lost}) {
        const bool withName = missing == Missing::extension || missing == Missing::lost;
        LinkGap gap{missing, withName ? named : std::string()};
        if (gap.sentence() == text) return gap;
    }
    return std::nullopt;
}

LinkGap findGap(const std::vector<std::filesystem::path>& hostManifests, const std::filesystem::path& processes,
                const Desktop& desktop) {
    std::error_code error;
    // Any one manifest that is a regular file counts as installed; a file that cannot be checked
    // counts as absent.
    const bool installed = std::any_of(hostManifests.begin(), hostManifests.end(), [&](const std::filesystem::path& file) {
        return std::filesystem::is_regular_file(file, error);
    });
    if (!installed) return {LinkGap::Missing::hostSetup, {}};
    // A browser open on this desktop means its extension's host is what is missing.
    if (const auto browser = runningBrowser(processes, desktop)) return {LinkGap::Missing::extension, *browser};
    return {LinkGap::Missing::browser, {}};
}

LinkGap gapAfter(std::string_view former, const LinkGap& found) {
    // With no former browser the fresh finding stands.
    if (former.empty()) return found;
    // The former browser still open without a host stays an extension gap; any other finding is
    // told as the former browser being lost: former "Firefox" with found extension "Chromium", or
    // with found browser, gives lost "Firefox".
    if (found.missing == LinkGap::Missing::extension && found.browser == former) return found;
    return {LinkGap::Missing::lost, std::string(former)};
}

// MARK: - The link's one state

std::string LinkState::name() const {
    // The answering browser wins over the gap's browser.
    if (!browser.empty()) return browser;
    return gap ? gap->browser : std::string();
}

// A stored gap asks for connect even after a browser was once connected.
LinkState::Action LinkState::action() const { return !connected || gap ? Action::connect : Action::sleep; }

std::string LinkState::connectLabel() const {
    const std::string named = name();
    // An empty name gives "Browser verbinden".
    return (named.empty() ? std::string("Browser") : named) + " verbinden";
}

std::string LinkState::othersLine() const {
    if (others.empty()) return {};
    std::vector<std::string> places;
    for (const std::string& other : others) {
        // Each other browser becomes one phrase: "" gives "im anderen Browser", the connected
        // browser's own name gives "im anderen <name>", any other name "in <name>"; duplicate
        // phrases are kept once, in first-seen order.
        const std::string place = other.empty() ? std::string("im anderen Browser")
                                  : other == browser ? "im anderen " + other
                                                     : "in " + other;
        if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
    }
    std::string joined;
    for (std::size_t i = 0; i < places.size(); ++i)
        joined += (i == 0 ? "" : i + 1 == places.size() ? " und " : ", ") + places[i];
    const std::string used = browser.empty() ? std::string("im zuletzt verbundenen Browser")
                                             : "in " + browser + ", dem zuletzt verbundenen Browser";
    return "Kobalind liest und schliesst nur die Tabs " + used + ". Die Tabs " + joined + " bleiben, wie sie sind.";
}

std::optional<std::string> LinkState::message() const {
    // A gap's sentence takes precedence, so with both a gap and a problem set only the gap is
    // shown.
    if (gap) return gap->sentence();
    return problem;
}

} // namespace kobalind::browserlink
