#pragma once
// Shared by the library window's tests: an app model over its own library file and settings, a fixed
// clock, and a browser bridge whose desktop opener only records what it was asked to open.

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Views/Theme.h>

#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Platform/Workspace.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/BrowserBridge.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextDocument>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kobalind::app::test {

class RecordingWorkspace final : public Workspace {
  public:
    bool knowsApplication(std::string_view) const override { return true; }
    void openWithApplication(const std::vector<std::string>& urls, std::string_view, bool) override {
        opened.insert(opened.end(), urls.begin(), urls.end());
    }
    void openWithDefaultHandler(const std::string& url) override { opened.push_back(url); }
    std::vector<std::string> opened;
};

// Thursday 7 May 2026, about 19:40 in Zurich.
inline Date fixtureNow() { return dateFromSeconds(1'778'174'000); }

struct LibraryFixture {
    QTemporaryDir dir;
    std::shared_ptr<Library> library;
    std::shared_ptr<Embedder> embedder = std::make_shared<Embedder>(false);
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppModel> model;

    // `prepare` may change the file (or what lies at its path) before the library reads it.
    explicit LibraryFixture(const LibraryData& data = {}, const std::function<void(const std::string&)>& prepare = {}) {
        const std::string file = (dir.path() + "/library.json").toStdString();
        LibraryStore{file}.save(data);
        if (prepare) prepare(file);
        library = std::make_shared<Library>(LibraryStore{file});
        settings = std::make_unique<QSettings>(dir.path() + "/settings.conf", QSettings::IniFormat);
        AppEnvironment env;
        env.now = [] { return fixtureNow(); };
        env.settings = settings.get();
        auto browser = std::make_shared<SimulatedBrowser>((dir.path() + "/no-browser.json").toStdString());
        env.bridge = std::make_shared<BrowserBridge>(browser, browser, workspace);
        model = std::make_unique<AppModel>(library, embedder, env);
    }

    const LibraryData& data() const { return library->data(); }
    const SavedTab* tab(const Uuid& id) const { return data().tab(id); }
};

inline Date daysAfter(Date date, double days) {
    return date + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(days * 86400.0));
}

inline SavedTab makeTab(const std::string& title, const std::string& domain, Date savedAt, const Uuid& window,
                        std::int64_t tabIndex = 1) {
    return SavedTab::make(Uuid::random(), "https://" + (domain.empty() ? std::string("example.org") : domain) + "/" +
                                              std::to_string(tabIndex),
                          title, domain, savedAt, window, 1, tabIndex);
}

// The text a tooltip shows, read the way Qt reads it: as rich text whenever it looks like markup.
inline QString shownAsToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// Runs the queued refreshes of the views.
inline void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

} // namespace kobalind::app::test
