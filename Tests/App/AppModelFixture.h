#pragma once
// A model over its own library file, settings file and simulated browser, for the app model's tests.

#include "AppTestEnvironment.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Model/AppModelPrivate.h>

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace kobalind::app {

// The model's private bookkeeping, for tests only.
struct AppModelProbe {
    static AppModel::Private& d(AppModel& model) { return *model.d_; }

    // Waits until the model's background work has ended, serving the main thread meanwhile (the
    // work may need it).
    static void waitForBackgroundWork(AppModel& model) {
        while (!model.d_->pool.waitForDone(2)) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
    }
};

namespace test {

inline Date at(double seconds) { return dateFromSeconds(seconds); }

struct ModelFixture {
    QTemporaryDir dir;
    std::string libraryFile;
    std::string browserFile;
    std::shared_ptr<Library> library;
    std::shared_ptr<Embedder> embedder = std::make_shared<Embedder>(false);
    std::unique_ptr<QSettings> settings;
    Date clock = at(1'778'174'000);

    explicit ModelFixture(const LibraryData& data = {}) {
        libraryFile = (dir.path() + "/library.json").toStdString();
        browserFile = (dir.path() + "/browser.json").toStdString();
        LibraryStore{libraryFile}.save(data);
        library = std::make_shared<Library>(LibraryStore{libraryFile});
        settings = std::make_unique<QSettings>(dir.path() + "/settings.conf", QSettings::IniFormat);
        ::setenv("KOBALIND_BROWSER_STATE", browserFile.c_str(), 1);
    }
    ~ModelFixture() { ::unsetenv("KOBALIND_BROWSER_STATE"); }

    std::unique_ptr<AppModel> model() {
        AppEnvironment env;
        env.now = [this] { return clock; };
        env.settings = settings.get();
        return std::make_unique<AppModel>(library, embedder, env);
    }

    // What another reader of the settings file finds.
    QVariant stored(const char* key) const {
        QSettings other(dir.path() + "/settings.conf", QSettings::IniFormat);
        return other.value(key);
    }

    void writeBrowser(const nlohmann::json& state) const {
        QFile file(QString::fromStdString(browserFile));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QByteArray::fromStdString(state.dump()));
    }
    nlohmann::json readBrowser() const {
        QFile file(QString::fromStdString(browserFile));
        file.open(QIODevice::ReadOnly);
        return nlohmann::json::parse(file.readAll().toStdString());
    }
    std::size_t openTabs() const {
        std::size_t n = 0;
        const nlohmann::json state = readBrowser();
        for (const auto& w : state.at("windows")) n += w.at("tabs").size();
        return n;
    }
    // Two windows with three tabs whose pages cannot be downloaded (nothing listens on port 9).
    void writeThreeTabs() const {
        writeBrowser({{"windows",
                       {{{"tabs", {{{"url", "http://127.0.0.1:9/reise"}, {"name", "Reise nach Lissabon"}},
                                   {{"url", "http://127.0.0.1:9/kamera"}, {"name", "Kamera Test"}}}}},
                        {{"tabs", {{{"url", "http://127.0.0.1:9/kaffee"}, {"name", "Kaffee am Morgen"}}}}}}}});
    }
};

} // namespace test
} // namespace kobalind::app
