#pragma once
// What a sleep run reads, closes and takes its page texts from, chosen once by whoever starts the
// run: the user's browser and the web, or the demo (the demo browser's snapshot, the built-in demo
// pages, and no tab closed).

#include <KobalindCore/UseCases/PageSource.h>
#include <KobalindCore/UseCases/BrowserBridge.h>

#include <memory>

namespace kobalind {

struct SleepSources {
    std::shared_ptr<BrowserBridge> reader;  // the browser whose open tabs are read
    std::shared_ptr<BrowserBridge> closer;  // where the saved tabs are closed; none: nothing is closed
    std::shared_ptr<const PageSource> pages;

    // The browser behind `bridge`, read and closed, with pages from the web.
    static SleepSources browser(std::shared_ptr<BrowserBridge> bridge);
    // The demo: the demo browser's windows, the built-in demo pages, nothing closed.
    static SleepSources demo();
};

} // namespace kobalind
