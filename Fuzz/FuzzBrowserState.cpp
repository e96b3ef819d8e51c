// The simulated browser's state file, which tests and users write by hand: every call either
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
    (void)browser.listWindows();
    (void)browser.countTabs();
    (void)browser.closeTabs([](const std::vector<BrowserWindow>& open) {
        return BrowserBridge::tabsToClose(open, {"https://a.example/"}, {"keep.example"});
    });
    (void)browser.open({{{"https://b.example/"}, false}});
    return 0;
}
