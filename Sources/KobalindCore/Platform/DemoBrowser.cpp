#include <KobalindCore/Platform/DemoBrowser.h>

#include <KobalindCore/Platform/BrowserScripts.h>
#include <KobalindCore/Values/DemoData.h>

namespace kobalind {

bool DemoBrowser::isRunning(std::string_view app) const { return app == browserID; }

ScriptOutcome DemoBrowser::execute(std::string_view source) {
    const auto script = browserscripts::read(source);
    if (!script) return ScriptOutcome::failed(-2740, "Syntaxfehler: Dieses Skript versteht der Demo-Browser nicht.");
    switch (script->kind) {
    case browserscripts::Kind::snapshot: {
        ScriptValue out = ScriptValue::list();
        for (const BrowserWindow& window : DemoData::browserSnapshot()) {
            std::vector<std::optional<std::string>> urls, names;
            for (const BrowserTab& tab : window.tabs) {
                urls.emplace_back(tab.url);
                names.emplace_back(tab.title);
            }
            out.items.push_back(browserscripts::snapshotItem(static_cast<std::int32_t>(window.index), urls, names));
        }
        return ScriptOutcome::completed(std::move(out));
    }
    case browserscripts::Kind::count: {
        std::int32_t tabs = 0, windows = 0;
        for (const BrowserWindow& window : DemoData::browserSnapshot()) {
            tabs += static_cast<std::int32_t>(window.tabs.size());
            windows += window.tabs.empty() ? 0 : 1;
        }
        return ScriptOutcome::completed(ScriptValue::list({ScriptValue::integer(tabs), ScriptValue::integer(windows)}));
    }
    case browserscripts::Kind::close: return ScriptOutcome::completed(ScriptValue::integer(0));
    case browserscripts::Kind::reopen: return ScriptOutcome::completed({});
    case browserscripts::Kind::reopenWindows: {
        // The demo opens no window: every address answers as not opened.
        ScriptValue out = ScriptValue::list();
        for (const auto& urls : script->windows) {
            ScriptValue flags = ScriptValue::list();
            flags.items.assign(urls.size(), ScriptValue::integer(0));
            out.items.push_back(ScriptValue::list({std::move(flags)}));
        }
        return ScriptOutcome::completed(std::move(out));
    }
    }
    return ScriptOutcome::completed({});
}

} // namespace kobalind
