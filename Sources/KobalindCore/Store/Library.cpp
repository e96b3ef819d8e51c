#include <KobalindCore/Store/Library.h>

#include <KobalindCore/Store/ChangeRecords.h>
#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Store/LibraryMerge.h>
#include <KobalindCore/System/Assert.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace kobalind {

struct Library::Completion {
    std::uint64_t version = 0;
    std::optional<std::string> error;
    // Set when another program had written meanwhile: the value this library saved and what was written
    // instead (its changes merged into the file).
    std::shared_ptr<const LibraryData> mine;
    std::shared_ptr<const LibraryData> merged;
    // A read's value for the owner to take as it is, copied from `merged` on the writer thread (copying
    // a large library takes seconds); none when the owner had changed its value when the read ended.
    std::unique_ptr<LibraryData> forOwner;
    // A read of the file for the owner: no save, so it says nothing about lastError.
    bool read = false;
    bool initial = false; // the first read of a library loaded in the background
    // The file could not be read before: the owner's value only stood in for it and gives way whole.
    bool standIn = false;
    // A read whose value the owner takes over: why that value is only a stand-in, if it is one.
    std::optional<LibraryStore::ReadResult> problem;
};

// What a posted completion reaches the library through; emptied (on the owner thread) when the library
// goes, so that a completion posted shortly before finds nothing to run.
struct Library::Inbox {
    Library* library = nullptr;
};

Library::Library(LibraryStore store, Clock clock, Post post, Load load)
    : store_(std::move(store)), clock_(std::move(clock)), post_(std::move(post)),
      inbox_(std::make_shared<Inbox>(Inbox{this})) {
    // A save cut short by a kill leaves its temporary file (up to the library's size); it goes at the
    // next start rather than waiting for the next change.
    store_.removeLeftoverTemporaries();
    if (load == Load::now) {
        LibraryStore::ReadResult read = store_.read();
        fileIdentity_ = read.identity;
        loadProblem_ = problemOf(read);
        data_ = read.data;
        data_.tabs.reserveWithRoom(data_.tabs.size() + 1); // a copy has no room for a run's new tabs
        fileValue_ = std::make_shared<const LibraryData>(std::move(read.data));
    } else {
        // The empty value is what the owner's changes until the takeover build on: the merge adds
        // them to the file's value.
        fileValue_ = std::make_shared<const LibraryData>();
        loaded_ = false;
        state_.wantRead(true);
    }
    writer_ = std::jthread([this](std::stop_token stop) { writerLoop(stop); });
}

Library::~Library() {
    // Whoever listens is going away with the library: the last saves are waited for, not announced.
    observers_.clear();
    whenSettled_.clear();
    whenSaved_.clear();
    flush();
    writer_.request_stop();
    writer_.join();
    inbox_->library = nullptr;
}

FileIdentity Library::fileIdentity() const {
    std::lock_guard lock(mutex_);
    return fileIdentity_;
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
    {
        std::lock_guard lock(mutex_);
        std::swap(data_, data);
        ++version_;
    }
    notify(Event::dataDidChange);
    retire(std::move(data));
}

void Library::retire(LibraryData old) { retire(std::make_shared<const LibraryData>(std::move(old))); }

void Library::retire(std::shared_ptr<const LibraryData> old) {
    // Freeing a large library takes a while: the writer thread lets go of it (and frees it, unless it
    // is still the base of merges).
    if (!old) return;
    std::lock_guard lock(mutex_);
    retired_.push_back(std::move(old));
    wake_.notify_one();
}

void Library::setLastError(std::optional<std::string> error) {
    if (error == lastError_) return;
    notify(Event::lastErrorWillChange);
    lastError_ = std::move(error);
    notify(Event::lastErrorDidChange);
}

// Called under mutex_ after data_ changed: hands the newest value to the writer.
void Library::changed() {
    KOBALIND_ASSERT(state_.queuedVersion() <= version_ && state_.savedVersion() <= version_ && fileVersion_ <= version_,
                    "no version ahead of the value's own");
    ++version_;
    state_.queue(version_);
    // A save of an older value still being made is given up for this one, which holds its changes
    // too (a sleep run stores its steps in quick succession, each a whole save at 100,000 tabs); but
    // not more than twice in a row, so that changes coming faster than saves still reach the disk.
    // A save that has not got past the vectors yet and began with the same ones goes on with this
    // value instead (see saveNewest).
    const bool carriedOn = state_.saving() && !pastVectors_ && savingValue_ &&
                           libraryformat::sameHeadAndVectors(*savingValue_, data_);
    if (state_.saving() && abandonedInARow_ < 2 && !carriedOn) saveStop_.request_stop();
    wake_.notify_one();
    carryOn_.notify_all();
}

void Library::replace(LibraryData data) {
    if (!post_) pollCompletions();
    notify(Event::dataWillChange);
    {
        std::lock_guard lock(mutex_);
        std::swap(data_, data);
        changed();
    }
    notify(Event::dataDidChange);
    retire(std::move(data));
}

void Library::mutate(const std::function<void(LibraryData&)>& change) {
    if (!post_) pollCompletions();
    notify(Event::dataWillChange);
    {
        std::unique_lock lock(mutex_);
        try {
            change(data_);
        } catch (...) {
            changed();
            lock.unlock();
            notify(Event::dataDidChange);
            throw;
        }
        changed();
    }
    notify(Event::dataDidChange);
}

bool Library::keepVectors(AddedVectors added) {
    if (!data_.embeddings.sameAs(added.before) || data_.embedderKind != added.beforeKind ||
        !data_.tabs.sameAs(added.tabs))
        return false;
    notify(Event::vectorsWillChange);
    {
        std::lock_guard lock(mutex_);
        std::swap(data_.embeddings, added.after);
        std::swap(data_.embedderKind, added.kind);
    }
    notify(Event::vectorsDidChange);
    // The shards the new cache replaced are freed on the writer thread.
    LibraryData old;
    old.embeddings = std::move(added.after);
    old.tabs = std::move(added.tabs);
    added.before = VectorCache();
    retire(std::move(old));
    return true;
}

void Library::updateTab(const Uuid& id, const std::function<void(SavedTab&)>& change) {
    mutate([&](LibraryData& data) {
        // Only the changed tab is copied from a snapshot that shares it.
        if (const std::optional<std::size_t> at = data.tabs.find(id)) change(data.tabs.edit(*at));
    });
}

void Library::writerLoop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    auto saveWanted = [&] { return state_.saveWanted(); };
    auto held = [&] { return vectorsBy_ && std::chrono::steady_clock::now() < *vectorsBy_; };
    auto work = [&] { return state_.readWanted() || !retired_.empty() || (saveWanted() && !held()); };
    for (;;) {
        // (The wait reads its time without the lock: it gets a copy, taken anew when it was moved.)
        while (!work() && !stop.stop_requested()) {
            if (saveWanted()) {
                const auto until = *vectorsBy_;
                wake_.wait_until(lock, stop, until, work);
            } else {
                wake_.wait(lock, stop, work);
            }
        }
        if (stop.stop_requested()) return; // the owner flushed before asking to stop
        if (!retired_.empty()) {
            std::vector<std::shared_ptr<const LibraryData>> retired;
            retired.swap(retired_);
            lock.unlock();
            retired.clear();
            lock.lock();
            continue;
        }
        if (state_.readWanted()) {
            readForOwner(lock);
            continue;
        }
        saveNewest(lock);
    }
}

void Library::saveNewest(std::unique_lock<std::mutex>& lock) {
    // The read guard: a value read for the owner (or a merge) waits to be taken over, and no save
    // may write past it.
    // Saves go in the order of the changes: never an older value after a newer one.
    KOBALIND_ASSERT(version_ >= state_.savedVersion(), "a save never goes back to an older value");
    state_.beginSave();
    saveStop_ = std::stop_source();
    const std::stop_token giveUp = saveStop_.get_token();
    // The snapshot a save needs, while the owner goes on changing data_. It shares the tabs and the
    // vector cache with data_ (see TabList), so taking it copies pointers, not the library.
    auto mine = std::make_shared<const LibraryData>(data_);
    std::uint64_t version = version_;
    std::shared_ptr<const LibraryData> base = fileValue_;
    const FileIdentity expected = fileIdentity_;
    savingValue_ = mine;
    pastVectors_ = false;
    lock.unlock();

    auto completion = std::make_unique<Completion>();
    FileIdentity written;
    bool ownWhole = false;
    bool carried = false;
    Newer newer; // a value changed meanwhile that takes the rest of this save over (see carryOn)
    try {
        LibraryStore::SaveResult result = store_.save(
            *mine, expected,
            [&](const LibraryData* current) -> std::optional<LibraryData> {
                carryOn(nullptr, version, giveUp, newer); // a merge takes no newer value over
                if (!current) { // no file any more, or a broken one that was copied aside
                    ownWhole = true;
                    return *mine;
                }
                return LibraryMerge::merge(*base, *mine, *current);
            },
            giveUp, [&](const LibraryData& done) { return carryOn(&done, version, giveUp, newer); },
            [&] { return ChangeRecord::between(*base, *mine); });
        // Another writer's save holds the change; what else the file holds is read when needed (the
        // identity stays the one this library knows, so the next save merges).
        carried = result.carried;
        if (result.stopped) {
            // Nothing written: the newer value's save follows, and this one reports nothing.
            endGivenUp(lock, mine, base, newer);
            return;
        }
        if (result.continued) {
            KOBALIND_ASSERT(result.continued == newer.value.get(), "a save goes on only with the newer value it was given");
            newer.began = std::exchange(mine, newer.value);
            version = newer.version;
        }
        written = result.identity;
        if (result.rebased && !ownWhole) {
            completion->mine = mine;
            completion->merged = std::make_shared<const LibraryData>(std::move(*result.rebased));
        }
    } catch (const std::exception& error) {
        completion->error = "Speichern fehlgeschlagen: " + std::string(error.what());
    }

    lock.lock();
    // What the last reference to goes here is let go of only after the lock is given up again.
    std::shared_ptr<const LibraryData> previous;
    if (!completion->error && !carried) {
        fileIdentity_ = written;
        previous = std::exchange(fileValue_, completion->merged ? completion->merged : mine);
        if (!completion->merged) fileVersion_ = version;
    }
    completion->version = version;
    // The next save must build on a merge, so it waits until the owner has taken it over.
    state_.endSave(version, !completion->error && !carried && completion->merged);
    std::shared_ptr<const LibraryData> wasSaving = std::move(savingValue_);
    abandonedInARow_ = 0;
    deliver(lock, std::move(completion));
    lock.unlock();
    previous.reset();
    wasSaving.reset();
    mine.reset();
    base.reset();
    newer = Newer{};
    lock.lock();
}

const LibraryData* Library::carryOn(const LibraryData* written, std::uint64_t version, const std::stop_token& giveUp,
                                    Newer& newer) {
    std::unique_lock hold(mutex_);
    // An announced change is waited for here: the rest of this value would be written for nothing.
    // (The wait reads its time without the lock: it gets a copy, taken anew when it was moved.)
    auto done = [&] { return !changeComing_ || version_ != version; };
    for (auto until = comingBy_; written && !done() && !giveUp.stop_requested(); until = comingBy_) {
        carryOn_.wait_until(hold, giveUp, until, done);
        if (comingBy_ == until) break; // the time given is up
    }
    pastVectors_ = true;
    if (!written || version_ == version || !libraryformat::sameHeadAndVectors(*written, data_)) return nullptr;
    if (!newer.value || newer.version != version_) {
        newer.value = std::make_shared<const LibraryData>(data_);
        newer.version = version_;
    }
    return newer.value.get();
}

void Library::endGivenUp(std::unique_lock<std::mutex>& lock, std::shared_ptr<const LibraryData>& mine,
                         std::shared_ptr<const LibraryData>& base, Newer& newer) {
    lock.lock();
    state_.giveUp();
    std::shared_ptr<const LibraryData> wasSaving = std::move(savingValue_);
    ++abandonedInARow_;
    lock.unlock();
    wasSaving.reset();
    mine.reset();
    base.reset();
    newer.value.reset();
    lock.lock();
}

void Library::readForOwner(std::unique_lock<std::mutex>& lock) {
    auto completion = std::make_unique<Completion>();
    completion->read = true;
    state_.beginRead();
    completion->initial = state_.initialRead();
    // What the owner's value builds on, and the version at which it was that value: a change since
    // then is merged into what is read.
    completion->version = fileVersion_;
    completion->mine = fileValue_;
    completion->standIn = store_.saveRefusal().has_value();
    lock.unlock();
    LibraryStore::ReadResult read = store_.read();
    // Not readable (or a broken one could not be copied aside): the value in memory is the better copy
    // of the library, so it stays. At the first read there is none yet, and the empty library stands in.
    const bool takeOver = completion->initial || !(read.status == LibraryStore::ReadResult::Status::unreadable ||
                                                   read.status == LibraryStore::ReadResult::Status::missing ||
                                                   store_.saveRefusal());
    if (takeOver) {
        completion->problem = problemOf(read);
        completion->merged = std::make_shared<const LibraryData>(std::move(read.data));
        // The owner's value is its own (it changes it in place), so it needs a copy of the one kept as
        // the base of merges. Made here: at 100,000 tabs copying takes seconds the owner would be stuck.
        // When the owner changed its value meanwhile, the owner merges instead and needs no copy.
        bool ownerUnchanged = completion->standIn;
        {
            std::lock_guard relock(mutex_);
            ownerUnchanged = ownerUnchanged || version_ == completion->version;
        }
        if (ownerUnchanged) {
            completion->forOwner = std::make_unique<LibraryData>(*completion->merged);
            // A copy has no room to grow: the owner's first run would move every tab to add its own.
            completion->forOwner->tabs.reserveWithRoom(completion->forOwner->tabs.size() + 1);
            completion->forOwner->tabs.indexIds();
        }
    }
    lock.lock();
    state_.endRead(takeOver);
    if (takeOver) {
        fileValue_ = completion->merged;
        fileIdentity_ = read.identity;
    }
    deliver(lock, std::move(completion));
}

void Library::deliver(std::unique_lock<std::mutex>& lock, std::unique_ptr<Completion> completion) {
    completions_.push_back(std::move(completion));
    settled_.notify_all();
    if (post_) {
        lock.unlock();
        post_([inbox = inbox_] {
            if (inbox->library) inbox->library->pollCompletions();
        });
        lock.lock();
    }
}

void Library::pollCompletions() {
    bool ran = false;
    for (;;) {
        std::unique_ptr<Completion> completion;
        {
            std::lock_guard lock(mutex_);
            if (completions_.empty()) break;
            completion = std::move(completions_.front());
            completions_.pop_front();
        }
        runCompletion(*completion);
        ran = true;
    }
    if (ran && !whenSaved_.empty()) runSavedCallbacks();
    if (ran && !whenSettled_.empty()) runSettledCallbacks();
}

bool Library::isSettled() {
    pollCompletions();
    std::lock_guard lock(mutex_);
    return state_.settled() && completions_.empty();
}

void Library::whenSettled(std::function<void()> callback) {
    whenSettled_.push_back(std::move(callback));
    if (!post_) flush();
    runSettledCallbacks();
}

void Library::whenSaved(std::uint64_t count, std::function<void(std::shared_ptr<const LibraryData>)> callback) {
    std::uint64_t wanted = 0;
    {
        std::lock_guard lock(mutex_);
        // A value never handed to the writer came from the file (a merge or reload taken over).
        wanted = std::min(count, state_.queuedVersion());
    }
    whenSaved_.emplace_back(wanted, std::move(callback));
    if (!post_) {
        for (;;) {
            pollCompletions();
            if (reportedVersion_ >= wanted) break;
            std::unique_lock lock(mutex_);
            settled_.wait(lock, [&] { return !completions_.empty(); });
        }
    }
    runSavedCallbacks();
}

void Library::runSavedCallbacks() {
    std::shared_ptr<const LibraryData> file;
    {
        std::lock_guard lock(mutex_);
        file = fileValue_;
    }
    // Taken out first: a callback may change the library or wait for it again.
    std::vector<std::function<void(std::shared_ptr<const LibraryData>)>> due;
    std::erase_if(whenSaved_, [&](auto& entry) {
        if (entry.first > reportedVersion_) return false;
        due.push_back(std::move(entry.second));
        return true;
    });
    for (auto& callback : due)
        callback(file);
}

void Library::runSettledCallbacks() {
    {
        std::lock_guard lock(mutex_);
        if (!state_.settled() || !completions_.empty()) return;
    }
    // Taken out first: a callback may change the library or wait for it again.
    std::vector<std::function<void()>> due;
    due.swap(whenSettled_);
    for (auto& callback : due)
        callback();
}

void Library::runCompletion(Completion& completion) {
    // Before the value is published, so that observers told of it find the library loaded.
    if (completion.initial) loaded_ = true;
    if (completion.merged) {
        // With the value, so that observers told of it find the reason beside it.
        if (completion.read) loadProblem_ = std::move(completion.problem);
        // data_ is read here without the lock: only this thread writes it.
        const bool unchangedSince = completion.standIn || version_ == completion.version;
        LibraryData next;
        if (!unchangedSince) {
            next = LibraryMerge::merge(*completion.mine, data_, *completion.merged);
            if (completion.forOwner) retire(std::move(*completion.forOwner)); // not needed after all
        } else if (completion.forOwner) {
            next = std::move(*completion.forOwner);
        } else {
            next = *completion.merged;
        }
        setData(std::move(next));
        std::lock_guard lock(mutex_);
        if (unchangedSince) fileVersion_ = version_;
        state_.ownerTookOver();
        wake_.notify_one();
    }
    if (!completion.read) {
        KOBALIND_ASSERT(completion.version <= version_, "a save reports a version the value has had");
        reportedVersion_ = std::max(reportedVersion_, completion.version);
        setLastError(completion.error);
    }
    // What the completion still holds may be an old library the writer no longer keeps.
    retire(std::move(completion.mine));
    retire(std::move(completion.merged));
}

void Library::announceChange(bool coming, std::chrono::milliseconds longest) {
    std::lock_guard lock(mutex_);
    changeComing_ = coming;
    comingBy_ = std::chrono::steady_clock::now() + longest;
    vectorsBy_.reset();
    carryOn_.notify_all();
    wake_.notify_one();
}

void Library::announceVectors(std::chrono::milliseconds longest) {
    std::lock_guard lock(mutex_);
    vectorsBy_ = std::chrono::steady_clock::now() + longest;
    wake_.notify_one();
}

void Library::flush() {
    announceChange(false);
    for (;;) {
        pollCompletions();
        std::unique_lock lock(mutex_);
        auto settled = [&] { return state_.settled(); };
        if (settled() && completions_.empty()) return;
        settled_.wait(lock, [&] { return !completions_.empty() || settled(); });
    }
}

void Library::retrySave() {
    std::lock_guard lock(mutex_);
    state_.wantRetry();
    wake_.notify_one();
}

std::optional<std::string> Library::saveBeforeQuit() {
    flush();
    if (!lastError_) return std::nullopt;
    retryAfterFailure();
    flush();
    if (!lastError_) return std::nullopt;
    const std::string why = *lastError_;
    const LibraryStore::UnsavedCopy copy = store_.keepUnsavedCopy(data_);
    if (copy.path)
        return why + ". Die ungespeicherte Bibliothek liegt als Kopie in " + "«" + copy.path->string() + "».";
    return why + ". Auch eine Kopie der ungespeicherten Bibliothek konnte nicht angelegt werden (" +
           copy.failure.value_or("") + ").";
}

void Library::reloadIfChangedOnDisk() {
    pollCompletions();
    {
        // A save queued or under way checks the file itself and merges what another program wrote, so
        // the owner never waits here for the writer.
        std::lock_guard lock(mutex_);
        if (!state_.settled() || !completions_.empty()) return;
    }
    // The changes in memory are not in the file: reading it now would throw them away.
    if (lastError_) {
        retryAfterFailure();
        return;
    }
    const std::optional<FileIdentity> current = store_.identity();
    if (!current || !current->exists) return;
    // While the file could not be read, its identity may not move when it becomes readable again (a
    // change of permissions), so a refused store is retried at every check.
    if (!store_.saveRefusal()) {
        std::lock_guard lock(mutex_);
        if (*current == fileIdentity_) return;
    }
    // The writer reads and decodes it; the owner takes the value over with the read's completion.
    std::lock_guard lock(mutex_);
    state_.wantRead(false);
    wake_.notify_one();
}

void Library::retryAfterFailure() {
    if (store_.saveRefusal()) {
        // Saving waits until the file can be read again (see LibraryStore::load).
        LibraryStore::ReadResult read = store_.read();
        if (store_.saveRefusal()) return;
        loadProblem_ = problemOf(read);
        if (read.status == LibraryStore::ReadResult::Status::ok) {
            // The changes made meanwhile (on the library as it was then) are merged into the file as it
            // reads now.
            auto loaded = std::make_shared<const LibraryData>(std::move(read.data));
            setData(LibraryMerge::merge(*fileValue_, data_, *loaded));
            std::lock_guard lock(mutex_);
            fileValue_ = std::move(loaded);
            fileIdentity_ = read.identity;
        } else {
            // No file any more, or a broken one now copied aside: the value in memory is the library.
            std::lock_guard lock(mutex_);
            fileIdentity_ = read.identity;
        }
    }
    retrySave();
}

std::optional<LibraryStore::ReadResult> Library::problemOf(const LibraryStore::ReadResult& read) {
    using Status = LibraryStore::ReadResult::Status;
    if (read.status != Status::broken && read.status != Status::unreadable) return std::nullopt;
    return LibraryStore::ReadResult{{}, read.status, read.identity, read.failure, read.brokenCopy, read.restless};
}

} // namespace kobalind
