#pragma once
// Which applications are running, asked by bundle identifier. The bridge uses it to refuse a
// script before it is made when the browser is not open. ExtensionBrowser and SimulatedBrowser answer.

#include <string_view>

namespace kobalind {

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // True when at least one running application has this bundle identifier. Never throws.
    virtual bool isRunning(std::string_view bundleID) const = 0;
};

} // namespace kobalind
