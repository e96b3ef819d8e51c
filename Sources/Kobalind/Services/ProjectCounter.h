#pragma once
// Counts the projects of the context window's connected folders away from the main thread. A folder
// on a slow network mount, or one with many subfolders, takes as long as the disk takes; the window
// shows its rows at once and fills each count in when it arrives. Counting runs only while the
// window is shown. Every change of the folder list starts a new round, and a count that belongs to
// an older round is dropped when it arrives, so a slow old answer never overwrites a newer one.

#include <QObject>
#include <QThreadPool>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kobalind::app {

struct FolderStatus {
    bool exists = false;      // something exists at the path (after "~" expansion)
    std::size_t projects = 0; // ContextReader::projectCount of the folder

    friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
};

class ProjectCounter final : public QObject {
    Q_OBJECT
  public:
    // Runs on a pool thread; must be safe to call from several threads at once.
    using CountFunction = std::function<FolderStatus(const std::string& folderPath)>;

    // The default count function asks ContextReader and the file system.
    explicit ProjectCounter(QObject* parent = nullptr, CountFunction count = {});
    ~ProjectCounter() override; // waits for counts in flight

    static FolderStatus countOnDisk(const std::string& folderPath);

    // The folders to count, in the window's order. A list that differs from the current one starts a
    // new round (when active); counts of folders no longer listed are forgotten.
    void setFolders(const std::vector<std::string>& folders);
    // Counting happens only while active; each activation counts every folder afresh.
    void setActive(bool active);
    bool isActive() const { return active_; }

    // The latest count of the folder, none until one arrived for the current list.
    std::optional<FolderStatus> status(const std::string& folderPath) const;
    // True while a count of the current round is still running.
    bool isCounting() const { return pending_ > 0; }

    // For tests and the render helper: blocks until every count in flight has ended.
    void waitForDone();

  signals:
    void updated(); // a count of the current round arrived

  private:
    void startRound();

    CountFunction count_;
    QThreadPool pool_;
    std::vector<std::string> folders_;
    std::map<std::string, FolderStatus> results_;
    std::uint64_t round_ = 0;
    int pending_ = 0;
    bool active_ = false;
};

} // namespace kobalind::app
