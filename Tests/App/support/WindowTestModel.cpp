/*
 * Builds the pieces behind WindowTestModel: a workspace that records requested addresses under a
 * mutex, a library saved in a temporary folder, and an AppModel wired to both with a clock that
 * reads the public now member.
 */
#include "WindowTestModel.h"

#include "AppTestEnvironment.h"

#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/BrowserBridge.h>

#include <QDateTime>
#include <QDir>

#include <chrono>

namespace kobalind::app::test {

// The application id and the activate flag are ignored; the addresses are appended in the order
// given.
void RecordingWorkspace::openWithApplication(const std::vector<std::string>& urls, std::string_view, bool) {
    const std::lock_guard lock(mutex_);
    opened_.insert(opened_.end(), urls.begin(), urls.end());
}

void RecordingWorkspace::openWithDefaultHandler(const std::string& url) {
    const std::lock_guard lock(mutex_);
    opened_.push_back(url);
}

// Returns a copy under the lock, so a test can read while another thread is still recording.
std::vector<std::string> RecordingWorkspace::opened() const {
    const std::lock_guard lock(mutex_);
    return opened_;
}

// Built from local wall-clock time, so the milliseconds differ between time zones while the local
// hour stays the same.
Date WindowTestModel::defaultNow() {
    const QDateTime at(QDate(2026, 5, 4), QTime(10, 0), Qt::LocalTime);
    return Date(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
}

// The library's clock and the environment's clock both capture this and read now on each call, so
// a test that assigns now moves both at once. The simulated browser points at a file in the
// temporary folder that this code does not create.
WindowTestModel::WindowTestModel(LibraryData data, Date now_) : now(now_) {
    folderPath_ = dir_.path();
    LibraryStore store(std::filesystem::path(folderPath_.toStdString()) / "library.json");
    library_ = std::make_shared<Library>(std::move(store), [this] { return now; });
    library_->replace(std::move(data));
    auto browser = std::make_shared<SimulatedBrowser>((folderPath_ + "/no-browser.json").toStdString());
    workspace_ = std::make_shared<RecordingWorkspace>();
    AppEnvironment env;
    env.now = [this] { return now; };
    env.bridge = std::make_shared<BrowserBridge>(browser, browser, workspace_);
    model_ = std::make_unique<AppModel>(library_, std::make_shared<Embedder>(false), std::move(env));
}

WindowTestModel::~WindowTestModel() = default;

// mkpath also creates missing parent folders and succeeds when the folder already exists.
QString reviewImageFolder() {
    const QByteArray chosen = qgetenv("KOBALIND_PNG_DIR");
    const QString folder = chosen.isEmpty() ? environment().root() + "/png" : QString::fromLocal8Bit(chosen);
    QDir().mkpath(folder);
    return folder;
}

} // namespace kobalind::app::test
