#include <KobalindCore/UseCases/SleepSources.h>

#include <KobalindCore/Platform/DemoBrowser.h>
#include <KobalindCore/Platform/DesktopWorkspace.h>

namespace kobalind {

SleepSources SleepSources::browser(std::shared_ptr<BrowserBridge> bridge) {
    return {bridge, bridge, std::make_shared<WebPages>()};
}

SleepSources SleepSources::demo() {
    auto browser = std::make_shared<DemoBrowser>();
    // The demo opens nothing anywhere; an empty handler name makes the workspace drop every address.
    auto bridge = std::make_shared<BrowserBridge>(browser, browser, std::make_shared<DesktopWorkspace>(nullptr, ""));
    return {std::move(bridge), nullptr, std::make_shared<DemoPages>()};
}

} // namespace kobalind
