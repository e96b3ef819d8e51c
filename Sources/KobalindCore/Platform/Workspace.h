#pragma once
// The desktop's service for opening addresses: either with one named application in one call, or
// one by one with whatever handler the desktop picks. Opening needs no automation permission.
// Implemented on this machine by DesktopWorkspace.

#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

class Workspace {
public:
    virtual ~Workspace() = default;
    // True when the application with this application identifier is known (installed) here.
    virtual bool knowsApplication(std::string_view appID) const = 0;
    // Hands all `urls` to that application in one call, bringing it to the front when `activate`.
    // Nothing is reported back; never throws.
    virtual void openWithApplication(const std::vector<std::string>& urls, std::string_view appID,
                                     bool activate) = 0;
    // Hands one address to the desktop's default handler. Nothing is reported back; never throws.
    virtual void openWithDefaultHandler(const std::string& url) = 0;
    // The same, and whether the desktop took it: false when it could not (where the workspace can
    // tell; one that cannot says true). Never throws.
    virtual bool tryOpenWithDefaultHandler(const std::string& url) {
        openWithDefaultHandler(url);
        return true;
    }
};

} // namespace kobalind
