#pragma once

#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Values/CoreTypes.h>

#include <QSettings>

#include <functional>
#include <memory>

namespace kobalind::app {

class LoginItem;

// The seams the model talks to besides the core. Each has a working default; tests swap them.
struct AppEnvironment {
    std::function<Date()> now;            // default: the system clock
    std::shared_ptr<BrowserBridge> bridge; // default: a new bridge (the real browser, or KOBALIND_BROWSER_STATE's)
    std::shared_ptr<LoginItem> loginItem; // default: the XDG autostart entry
    QSettings* settings = nullptr;        // default: SettingsFile::open(), the user's settings
};

} // namespace kobalind::app
