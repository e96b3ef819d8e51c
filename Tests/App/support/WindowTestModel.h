#pragma once
// An AppModel over a library in a temporary folder, for the window views' tests: no embedder model,
// a simulated browser that is not installed, and a workspace that records what it was asked to open
// instead of starting programs. The clock stands still at `now` unless a test moves it.

#include <Kobalind/Model/AppModel.h>

#include <KobalindCore/Platform/Workspace.h>

#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kobalind::app::test {

class RecordingWorkspace final : public Workspace {
  public:
    bool knowsApplication(std::string_view) const override { return true; }
    void openWithApplication(const std::vector<std::string>& urls, std::string_view, bool) override;
    void openWithDefaultHandler(const std::string& url) override;
    // Every address handed over so far, in order.
    std::vector<std::string> opened() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

class WindowTestModel {
  public:
    explicit WindowTestModel(LibraryData data = {}, Date now = defaultNow());
    ~WindowTestModel();

    // Monday 2026-05-04 10:00 local time.
    static Date defaultNow();

    AppModel& model() { return *model_; }
    Library& library() { return *library_; }
    RecordingWorkspace& workspace() { return *workspace_; }
    const QString& folder() const { return folderPath_; }
    Date now = {};

  private:
    QTemporaryDir dir_;
    QString folderPath_;
    std::shared_ptr<Library> library_;
    std::shared_ptr<RecordingWorkspace> workspace_;
    std::unique_ptr<AppModel> model_;
};

// The folder for PNGs a test renders for people to look at: $KOBALIND_PNG_DIR when set, else a
// folder under the test's private temporary root.
QString reviewImageFolder();

} // namespace kobalind::app::test
