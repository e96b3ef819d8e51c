/*
 * Writes and removes the native-messaging host manifests at the places the core lists for this
 * user. Each manifest names the running program by its absolute path, which comes from
 * /proc/self/exe. installBrowserHost builds each manifest's JSON with manifestText, writes it
 * atomically, and then prints how to load the extension from the folder it finds.
 * uninstallBrowserHost deletes the manifest at every place. Both carry on past a file that fails,
 * print a line about it on the error stream and end with status 1.
 */
#include "BrowserSetup.h"

#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/System/FileIO.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <unistd.h>

namespace kobalind::cli {

namespace fs = std::filesystem;

namespace {

// The unpacked extension beside the program (installed), or in the source tree the build came from,
// wherever the build folder lies.
std::optional<fs::path> extensionFolder(const fs::path& program) {
    // The candidates are tried in order: an Extension folder beside the program, then the
    // installed share folder one level up, then the source tree's folder. For example,
    // /usr/bin/kobalind-cli gives /usr/bin/Extension and then /usr/share/kobalind/Extension. The
    // first one that holds a manifest.json wins.
    const fs::path dir = program.parent_path();
    for (const fs::path& candidate : {dir / "Extension", dir.parent_path() / "share" / "kobalind" / "Extension",
                                      fs::path(KOBALIND_SOURCE_EXTENSION_DIR)}) {
        std::error_code error;
        // An error while checking counts as absent. weakly_canonical resolves ".." and symlinks so
        // the printed path is plain.
        if (fs::is_regular_file(candidate / "manifest.json", error)) return fs::weakly_canonical(candidate, error);
    }
    return std::nullopt;
}

} // namespace

// Copies the core's places one for one into this command's own manifest type, keeping their order.
std::vector<HostManifest> hostManifests(const CoreEnvironment& environment) {
    std::vector<HostManifest> out;
    for (const browserlink::HostManifestPlace& place : browserlink::hostManifestPlaces(environment))
        out.push_back({place.browser, place.file, place.chromiumStyle});
    return out;
}

// ordered_json keeps the keys in the order they are inserted. The text is indented by two and ends
// in a newline.
std::string manifestText(const HostManifest& manifest, const fs::path& program) {
    nlohmann::ordered_json doc{{"name", browserlink::hostName},
                               {"description", "Kobalind: puts the browser's tabs to sleep"},
                               {"path", program.string()},
                               {"type", "stdio"}};
    // Exactly one of the two keys is set: Chromium-style browsers admit the extension by origin,
    // and Firefox admits it by extension id.
    if (manifest.chromiumStyle) doc["allowed_origins"] = {browserlink::chromiumOrigin()};
    else doc["allowed_extensions"] = {browserlink::firefoxExtensionId};
    return doc.dump(2) + "\n";
}

fs::path runningProgram() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    // An empty path on failure tells the caller that the program's path is unknown.
    return error ? fs::path() : self;
}

int installBrowserHost(const CoreEnvironment& environment, std::ostream& out, std::ostream& err) {
    const fs::path program = runningProgram();
    // The browser starts the host by the path in the manifest, so a relative or unknown path would
    // make a manifest that cannot start anything.
    if (program.empty() || !program.is_absolute()) {
        err << "Error: Der Pfad von kobalind-cli ist nicht bestimmbar.\n";
        return 1;
    }
    int status = 0;
    for (const HostManifest& manifest : hostManifests(environment)) {
        std::error_code error;
        fs::create_directories(manifest.file.parent_path(), error);
        // A failed folder creation is reported as a createTemporary failure carrying the same
        // error number. That way one message path covers both cases, and the manifest is not
        // written.
        const auto failure =
            error ? std::optional<fileio::WriteFailure>(fileio::WriteFailure{fileio::WriteFailure::Step::createTemporary, error.value()})
                  : fileio::writeAtomically(manifest.file, manifestText(manifest, program), {.mode = 0644});
        if (failure) {
            err << "Error: " << manifest.file.string() << ": " << std::strerror(failure->error) << '\n';
            status = 1;
            // A failed manifest sets status 1, but the remaining manifests are still written.
            continue;
        }
        out << manifest.browser << ": " << manifest.file.string() << '\n';
    }
    const auto extension = extensionFolder(program);
    // When no folder holds a manifest.json, the instructions describe the source tree's folder in
    // words instead of printing a path.
    const std::string folder = extension ? extension->string() : std::string("Extension (im Quellbaum von Kobalind)");
    out << "\nDann die Erweiterung laden:\n"
        << "  Chromium: chrome://extensions öffnen, «Entwicklermodus» einschalten, «Entpackte Erweiterung laden» und "
           "den Ordner "
        << folder << " wählen.\n"
        << "  Firefox: about:debugging#/runtime/this-firefox öffnen, «Temporäres Add-on laden…» und "
        << (extension ? (*extension / "manifest.json").string() : "die Datei manifest.json im Ordner " + folder)
        << " wählen (bis zum Neustart von Firefox). Dauerhaft in Firefox ESR oder Developer Edition: in about:config "
           "xpinstall.signatures.required auf false setzen und die Erweiterung unsigniert installieren.\n"
        << "Danach im Menü von Kobalind «Chromium verbinden» bzw. «Firefox verbinden» drücken.\n";
    return status;
}

int uninstallBrowserHost(const CoreEnvironment& environment, std::ostream& out, std::ostream& err) {
    // Google Chrome's folder too, also when Chrome's settings were removed since the install.
    std::vector<HostManifest> manifests;
    for (const browserlink::HostManifestPlace& place : browserlink::hostManifestPlaces(environment, true))
        manifests.push_back({place.browser, place.file, place.chromiumStyle});
    int status = 0;
    bool removedAny = false;
    for (const HostManifest& manifest : manifests) {
        std::error_code error;
        // fs::remove returns false with no error when the file is absent, so a missing manifest is
        // skipped silently. Only a real error is reported and sets status 1.
        if (fs::remove(manifest.file, error)) {
            out << manifest.browser << ": " << manifest.file.string() << " entfernt\n";
            removedAny = true;
        } else if (error) {
            err << "Error: " << manifest.file.string() << ": " << error.message() << '\n';
            status = 1;
        }
    }
    // The "nothing set up" note appears only when nothing was removed and nothing failed.
    if (!removedAny && status == 0) out << "Keine Browser-Anbindung eingerichtet.\n";
    return status;
}

} // namespace kobalind::cli
