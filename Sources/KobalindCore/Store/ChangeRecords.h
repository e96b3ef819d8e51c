#pragma once
// Changes handed from a writer that found the library's lock taken to the writer holding it, so that
// one save carries the changes of every program waiting for it.
//
// A writer whose change is a few edited tabs (a note, a reminder) and that finds the lock taken
// writes the change as a record beside the library (".<name>.change-XXXXXX", see ChangeRecords::hand)
// and waits for the lock. The holder, under the lock, folds every finished record of a live writer
// into its save, names the records it folded in an extended attribute of the new file
// (user.kobalind.applied, set before the file is synced and renamed into place), and removes them
// once the file is on disk. The waiter, once it holds the lock, finds its record gone or named by
// the file and knows its change saved; otherwise it saves itself.
//
// Why this loses nothing and applies nothing twice, whoever is killed when:
// - A record counts only while its writer lives (it holds an flock on the record until it knows
//   the outcome): a dead writer was never answered, so its record is dropped, never applied late
//   over later changes.
// - A record is removed only after a file holding it is on disk, or when the file on disk names it
//   (a holder killed between the rename and the removal): a named record is never applied again.
// - A waiter whose change was not carried removes its own record under the lock before it saves or
//   fails, so a change reported failed never turns up later.
// The library file stays the one source of truth: a record is never read by anything but a holder.

#include <KobalindCore/Values/Models.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

// One writer's change as edits of existing tabs: each tab as the change found it and as it left it
// (same ids, same order), and the tabs whose cached vector it dropped.
struct ChangeRecord {
    std::vector<SavedTab> before;
    std::vector<SavedTab> after;
    std::vector<Uuid> droppedVectors;

    // What `mine` changed against `base`, when that is only fields of tabs both hold in the same
    // order (and the vectors of those tabs dropped); none for any other change (tabs added, removed
    // or moved, windows, topics, context, vectors added), which then waits for the lock itself.
    static std::optional<ChangeRecord> between(const LibraryData& base, const LibraryData& mine);
    // Carries the change into `data` as LibraryMerge would: a field the change set takes its value,
    // every other field stays; a tab gone from `data` stays gone.
    void applyTo(LibraryData& data) const;

    std::string encode() const;
    // None unless `bytes` is a whole record.
    static std::optional<ChangeRecord> decode(std::string_view bytes);
};

// The records beside one library file. Safe to use from several threads with distinct objects.
class ChangeRecords {
  public:
    explicit ChangeRecords(std::filesystem::path libraryFile);

    // A record written by this writer, locked while the object lives; removed at destruction
    // unless taken() says a holder removed it.
    class Handed {
      public:
        Handed() = default;
        Handed(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
        ~Handed();
        Handed(Handed&& other) noexcept;
        Handed& operator=(Handed&& other) noexcept;
        Handed(const Handed&) = delete;
        Handed& operator=(const Handed&) = delete;
        bool valid() const { return fd_ >= 0; }
        const std::filesystem::path& path() const { return path_; }
        std::string name() const { return path_.filename().string(); }
        // Removes the record (only while holding the library's lock) and lets it go.
        void withdraw();
        // Lets go of a record a holder carried (already removed, or removed by whoever comes next).
        void release();

      private:
        std::filesystem::path path_;
        int fd_ = -1;
    };
    // Writes `record` for a holder to find; an invalid Handed when it could not be written.
    Handed hand(const ChangeRecord& record) const;

    struct Pending {
        std::filesystem::path path;
        ChangeRecord record;
    };
    // Under the library's lock: the finished records of live writers, oldest name first. Removes the
    // records of dead writers and those `applied` names (the file on disk holds them). A live writer's
    // record still being written is waited for a moment, then left for the next holder.
    std::vector<Pending> pending(const std::vector<std::string>& applied) const;
    // Under the library's lock, after a file naming them is on disk.
    static void remove(const std::vector<Pending>& records);

    // The record names kept with the file open at `fd` (none when it keeps none).
    static std::vector<std::string> appliedIn(int fd);
    static std::vector<std::string> appliedIn(const std::filesystem::path& file);
    // Keeps `names` with the file open at `fd`; false when the file system keeps no such attribute.
    static bool keepApplied(int fd, const std::vector<std::string>& names);

  private:
    std::filesystem::path file_;
    std::string prefix_;
};

// For tests: the steps of a save that hands over or folds in records, so that a test can stop a
// process (or fail a save) right there. Called on the saving thread.
enum class SaveStep {
    locked,        // the library's lock taken, nothing read or written yet
    recordHanded,  // a record written for the holder, the lock not yet taken
    published,     // a file carrying records renamed into place and its folder synced, records still there
};
using SaveStepWatcher = void (*)(SaveStep step, void* context);
// Sees every such step from now on (null: stop). Not for use while another thread saves.
void watchSaveSteps(SaveStepWatcher watcher, void* context);
void noticeSaveStep(SaveStep step);

} // namespace kobalind
