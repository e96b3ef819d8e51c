/*
 * Counts each listed folder on a two-thread pool and delivers the result back on this object's
 * thread. setFolders and setActive decide when startRound runs. round_ tags every job, so a result
 * from an earlier round is ignored. results_ keeps only folders still listed, and pending_ tracks
 * the current round's unfinished jobs.
 */
#include <Kobalind/Services/ProjectCounter.h>

#include <KobalindCore/System/Paths.h>
#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/UseCases/ContextReader.h>

#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <filesystem>

namespace kobalind::app {

ProjectCounter::ProjectCounter(QObject* parent, CountFunction count)
    : QObject(parent), count_(count ? std::move(count) : CountFunction(&ProjectCounter::countOnDisk)) {
    // Two threads, so one folder on a hanging mount does not hold up the others.
    pool_.setMaxThreadCount(2);
}

// Blocks until every pool job has returned, so no count is still running while the pool and
// members are destroyed.
ProjectCounter::~ProjectCounter() { pool_.waitForDone(); }

FolderStatus ProjectCounter::countOnDisk(const std::string& folderPath) {
    FolderStatus status;
    std::error_code error;
    // A failed check counts as missing, just like a path that does not exist.
    status.exists = std::filesystem::exists(paths::expandingTilde(folderPath), error) && !error;
    status.projects = ContextReader::projectCount(folderPath);
    return status;
}

void ProjectCounter::setFolders(const std::vector<std::string>& folders) {
    if (folders == folders_) return;
    folders_ = folders;
    // Going from {a, b} to {b} erases a's result and keeps b's until its new count arrives.
    std::erase_if(results_, [&](const auto& entry) {
        return std::find(folders_.begin(), folders_.end(), entry.first) == folders_.end();
    });
    if (active_) startRound();
    else ++round_; // anything still in flight belongs to the old list
}

void ProjectCounter::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (active_) startRound();
}

std::optional<FolderStatus> ProjectCounter::status(const std::string& folderPath) const {
    const auto it = results_.find(folderPath);
    if (it == results_.end()) return std::nullopt;
    return it->second;
}

void ProjectCounter::waitForDone() { pool_.waitForDone(); }

void ProjectCounter::startRound() {
    const std::uint64_t round = ++round_;
    // Stale continuations return before decrementing, so resetting here cannot drive pending_
    // negative.
    pending_ = 0;
    std::vector<std::string> unique;
    for (const std::string& folder : folders_)
        if (std::find(unique.begin(), unique.end(), folder) == unique.end()) unique.push_back(folder);
    for (const std::string& folder : unique) {
        ++pending_;
        // The job captures a copy of count_, so pool threads never read the member.
        QtConcurrent::run(&pool_, [count = count_, folder] { return count(folder); })
            .then(this, [this, round, folder](FolderStatus status) {
                if (round != round_) return; // the folder list changed meanwhile: a stale count
                --pending_;
                results_[folder] = status;
                emit updated();
            });
    }
}

} // namespace kobalind::app
