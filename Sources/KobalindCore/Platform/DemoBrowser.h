#pragma once
// The demo's browser: a script engine whose windows are always the built-in demo snapshot. It reads
// and counts them like any browser; it closes nothing and opens nothing, so every demo run finds the
// same tabs and the user's real browser is never touched.

#include <KobalindCore/Platform/RunningApplications.h>
#include <KobalindCore/Platform/ScriptEngine.h>

#include <string_view>

namespace kobalind {

class DemoBrowser : public ScriptEngine, public RunningApplications {
public:
    static constexpr std::string_view browserID = "kobalind.browser";

    // Always open.
    bool isRunning(std::string_view appID) const override;
    // The four scripts of the bridge: the demo windows, their count, no tab closed (0), nothing
    // opened. Any other text fails as a syntax error (-2740). Never throws.
    ScriptOutcome execute(std::string_view source) override;
};

} // namespace kobalind
