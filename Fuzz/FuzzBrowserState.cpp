// The simulated browser's state file, which tests and users write by hand: every script either
// runs or fails with an error, never crashes.
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/UseCases/BrowserBridge.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kobalind;
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("kobalind-fuzz-browser-" + std::to_string(::getpid()) + ".json")).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SimulatedBrowser browser(path);
    (void)browser.isRunning(SimulatedBrowser::browserID);
    (void)browser.execute(BrowserBridge::snapshotScript());
    (void)browser.execute(BrowserBridge::countScript());
    (void)browser.execute(BrowserBridge::closeScript({"https://a.example/"}, {"keep.example"}));
    (void)browser.execute(BrowserBridge::reopenScript({"https://b.example/"}, false));
    return 0;
}
