#pragma once
// A model for the shell's tests: its own library file, settings file, clock and simulated browser,
// all in one temporary folder.

#include "AppTestEnvironment.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Shell/AppDelegate.h>

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <chrono>
#include <memory>

namespace kobalind::app::test {

inline SavedTab makeTab(const std::string& url, Date savedAt = kobalind::dateNow()) {
    return SavedTab::make(Uuid::random(), url, "Titel " + url, std::nullopt, savedAt, Uuid::random(), 1, 1);
}

struct ShellFixture {
    QTemporaryDir dir;
    std::shared_ptr<Library> library;
    std::shared_ptr<Embedder> embedder = std::make_shared<Embedder>(false);
    std::unique_ptr<QSettings> settings;
    Date clock = kobalind::dateNow();

    explicit ShellFixture(const LibraryData& data = {}) {
        LibraryStore(libraryPath().toStdString()).save(data);
        library = std::make_shared<Library>(LibraryStore{libraryPath().toStdString()});
        settings = std::make_unique<QSettings>(settingsPath(), QSettings::IniFormat);
    }

    QString libraryPath() const { return dir.path() + "/library.json"; }
    QString settingsPath() const { return dir.path() + "/settings.conf"; }

    AppEnvironment environment() {
        AppEnvironment env;
        env.now = [this] { return clock; };
        env.settings = settings.get();
        return env;
    }

    std::unique_ptr<AppModel> model() { return std::make_unique<AppModel>(library, embedder, environment()); }
};

// A plain view for a window, named so tests can find it.
inline QWidget* standInView(const QString& name, QSize size = QSize(400, 300)) {
    auto* view = new QWidget;
    view->setObjectName(name);
    view->setMinimumSize(size);
    return view;
}

inline WindowManager::Views standInViews() {
    WindowManager::Views views;
    views.library = [](AppModel&, std::function<void(const QString&)>) { return standInView("libraryView"); };
    views.chat = [](AppModel&) { return standInView("chatView"); };
    views.context = [](AppModel&) { return standInView("contextView"); };
    views.settings = [](AppModel&) { return standInView("settingsView"); };
    return views;
}

// Launches the delegate and lets the event loop run until every stage of the launch has run; false
// when it did not finish in time.
[[nodiscard]] inline bool launchAndWait(AppDelegate& delegate) {
    delegate.launch();
    return QTest::qWaitFor([&] { return delegate.isLaunched(); }, 5000);
}

// Launch parts over the fixture: its library, model environment and settings, stand-in views and
// no notification centre unless the test gives one.
inline AppDelegate::Parts delegateParts(ShellFixture& fixture) {
    AppDelegate::Parts parts;
    parts.library = [&fixture] { return fixture.library; };
    parts.embedder = [&fixture] { return fixture.embedder; };
    parts.model = [&fixture](std::shared_ptr<Library> library, std::shared_ptr<Embedder> embedder) {
        return std::make_unique<AppModel>(std::move(library), std::move(embedder), fixture.environment());
    };
    parts.views = standInViews();
    parts.popover = [](AppModel&, TrayItem::PopoverActions, QWidget*) { return standInView("popoverView", QSize(420, 300)); };
    parts.notifications = [] { return std::shared_ptr<NotificationCenter>(); };
    parts.settings = fixture.settings.get();
    return parts;
}

} // namespace kobalind::app::test
