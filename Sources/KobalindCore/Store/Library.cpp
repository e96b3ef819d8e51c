#include <KobalindCore/Store/Library.h>

#include <algorithm>
#include <chrono>

namespace kobalind {

namespace {
// Another program's write within this time after our own reference date is taken as our own (file
// systems and copies may shift the recorded date a little).
constexpr auto reloadTolerance = std::chrono::milliseconds(500);
} // namespace

Library::Library(LibraryStore store, Clock clock) : store_(std::move(store)), clock_(std::move(clock)) {
    data_ = store_.load();
    lastWrite_ = store_.modificationDate();
}

Date Library::now() const {
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

Library::ObserverId Library::addObserver(Observer observer) {
    ObserverId id = nextObserverId_++;
    observers_.emplace_back(id, std::move(observer));
    return id;
}

void Library::removeObserver(ObserverId id) {
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void Library::notify(Event event) {
    // A copy, so an observer may add or remove observers while being told.
    auto observers = observers_;
    for (const auto& [id, observer] : observers)
        observer(event);
}

void Library::setData(LibraryData data) {
    notify(Event::dataWillChange);
    data_ = std::move(data);
    notify(Event::dataDidChange);
}

void Library::setLastError(std::optional<std::string> error) {
    notify(Event::lastErrorWillChange);
    lastError_ = std::move(error);
    notify(Event::lastErrorDidChange);
}

void Library::replace(LibraryData data) {
    setData(std::move(data));
    persist();
}

void Library::mutate(const std::function<void(LibraryData&)>& change) {
    LibraryData copy = data_;
    change(copy);
    setData(std::move(copy));
    persist();
}

void Library::updateTab(const Uuid& id, const std::function<void(SavedTab&)>& change) {
    LibraryData copy = data_;
    auto tab =
        std::find_if(copy.tabs.begin(), copy.tabs.end(), [&](const SavedTab& t) { return t.id == id; });
    if (tab != copy.tabs.end()) change(*tab);
    setData(std::move(copy));
    persist();
}

void Library::persist() {
    try {
        store_.save(data_);
    } catch (const StoreError& error) {
        setLastError("Speichern fehlgeschlagen: " + std::string(error.what()));
        return;
    }
    lastWrite_ = store_.modificationDate().value_or(now());
    setLastError(std::nullopt);
}

void Library::reloadIfChangedOnDisk() {
    const std::optional<Date> fileDate = store_.modificationDate();
    if (!fileDate) return;
    const bool refused = store_.saveRefusal().has_value();
    // While the file could not be read, its date may not move when it becomes readable again (a change
    // of permissions), so a refused store is retried at every check.
    if (!refused && lastWrite_ && *fileDate <= *lastWrite_ + reloadTolerance) return;
    LibraryData loaded = store_.load();
    if (store_.saveRefusal()) {
        // The file could not be read (or a broken one could not be copied aside): the value in memory is
        // the better copy of the library, so it stays.
        return;
    }
    setData(std::move(loaded));
    lastWrite_ = fileDate;
}

} // namespace kobalind
