#pragma once
// The app's one owner of the current library value. Every change goes through replace, mutate or
// updateTab, is published to the observers and written to the file at once; reloadIfChangedOnDisk
// takes over a newer file that another program (the MCP server) wrote. No thread of its own and no
// lock: call it from one thread (the app's main thread).
//
// Observers hear of every change of `data` and `lastError`, once before the change takes effect and once
// after; the app bridges these callbacks to its own signals. Observers must not destroy the Library
// from inside a callback; adding or removing observers there is allowed.

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Store/Store.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kobalind {

class Library {
  public:
    enum class Event { dataWillChange, dataDidChange, lastErrorWillChange, lastErrorDidChange };
    using Observer = std::function<void(Event)>;
    using ObserverId = std::uint64_t;
    using Clock = std::function<Date()>;

    // Loads the store's file (never fails; see LibraryStore::load) and records its modification date.
    explicit Library(LibraryStore store, Clock clock = {});

    const LibraryData& data() const { return data_; }
    const LibraryStore& store() const { return store_; }
    // "Speichern fehlgeschlagen: " + the reason of the last failed save; none after a successful save.
    const std::optional<std::string>& lastError() const { return lastError_; }

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    // Each of these publishes the new value and then saves it. A failed save never throws: the new value
    // stays in memory, lastError says why, the file keeps its old content, and the next successful save
    // writes everything.
    void replace(LibraryData data);
    // Publishes and saves even when the change altered nothing.
    void mutate(const std::function<void(LibraryData&)>& change);
    // Changes the first tab with this id; publishes and saves also when there is none.
    void updateTab(const Uuid& id, const std::function<void(SavedTab&)>& change);

    // Reloads the file when its modification date is more than 0.5 s after the one recorded at the last
    // own load, write or reload (or when none was recorded). While saving is refused because the file
    // could not be read, every check tries to read it again; a read that fails again keeps the value in
    // memory as it is.
    void reloadIfChangedOnDisk();

  private:
    void notify(Event event);
    void setData(LibraryData data);
    void setLastError(std::optional<std::string> error);
    void persist();
    Date now() const;

    LibraryStore store_;
    Clock clock_;
    LibraryData data_;
    std::optional<Date> lastWrite_;
    std::optional<std::string> lastError_;
    std::vector<std::pair<ObserverId, Observer>> observers_;
    ObserverId nextObserverId_ = 1;
};

} // namespace kobalind
