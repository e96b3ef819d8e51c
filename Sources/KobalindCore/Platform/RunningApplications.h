#pragma once
// Which applications are running, asked by application identifier. The bridge uses it to refuse a
// script before it is made when the browser is not open. ExtensionBrowser and SimulatedBrowser answer.

#include <string>
#include <string_view>

namespace kobalind {

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // True when at least one running application has this application identifier. Never throws.
    virtual bool isRunning(std::string_view appID) const = 0;
    // Why the application does not run as far as it can be told, as a sentence for the user; empty
    // when there is nothing to add to "not running". Never throws.
    virtual std::string whyNotRunning(std::string_view) const { return {}; }
};

} // namespace kobalind
