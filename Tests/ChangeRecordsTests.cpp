#include <KobalindCore/Store/ChangeRecords.h>
#include <KobalindCore/Store/LibraryMerge.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include "NumberedTabs.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace kobalind;
using kobalind::testing::numberedId;
using kobalind::testing::numberedTab;
using kobalind::test::TempFolder;

namespace {

// Tabs 1-12, each with a cached vector.
LibraryData library() {
    LibraryData data;
    for (int n = 1; n <= 12; ++n) {
        data.tabs.push_back(numberedTab(n));
        data.embeddings[numberedId(n).string()] = std::vector<float>(4, static_cast<float>(n));
    }
    data.embedderKind = "k1";
    return data;
}

LibraryData withNote(LibraryData data, int n, const std::string& note) {
    LibraryEdits::setNote(data, numberedId(n), note);
    return data;
}

std::string noteOf(const LibraryData& data, int n) {
    const SavedTab* tab = data.tab(numberedId(n));
    return tab ? tab->note : "<kein Tab>";
}

LibraryData onDisk(const std::filesystem::path& file) {
    LibraryStore::ReadResult read = LibraryStore(file).read();
    EXPECT_EQ(read.status, LibraryStore::ReadResult::Status::ok);
    return read.data;
}

// The change records lying beside the library file.
std::vector<std::string> recordsBeside(const std::filesystem::path& file) {
    std::vector<std::string> records;
    for (const std::string& name : TempFolder::listing(file.parent_path()))
        if (name.find(".change-") != std::string::npos) records.push_back(name);
    return records;
}

// Waits (without a time limit of its own: ctest's guards a hang) until `done` holds.
void waitUntil(const std::function<bool()>& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// A writer as the app's and the server's saves are: its change against the value it last read,
// merged into the file when another program wrote meanwhile, handed over when the lock is taken.
struct Writer {
    std::filesystem::path file;
    LibraryData base;
    LibraryData mine;
    FileIdentity expected;

    LibraryStore::SaveResult save() {
        LibraryStore store(file);
        return store.save(
            mine, expected,
            [&](const LibraryData* current) -> std::optional<LibraryData> {
                if (!current) return mine;
                return LibraryMerge::merge(base, mine, *current);
            },
            {}, {}, [&] { return ChangeRecord::between(base, mine); });
    }
};

Writer noteWriter(const std::filesystem::path& file, int n, const std::string& note) {
    const LibraryData base = onDisk(file);
    return Writer{file, base, withNote(base, n, note), *fileio::identityOf(file)};
}

// Runs `watch` at every save step of any thread while it lives.
struct StepWatch {
    std::function<void(SaveStep)> watch;
    explicit StepWatch(std::function<void(SaveStep)> w) : watch(std::move(w)) {
        watchSaveSteps([](SaveStep step, void* self) { static_cast<StepWatch*>(self)->watch(step); }, this);
    }
    ~StepWatch() { watchSaveSteps(nullptr, nullptr); }
};

// Runs `body` in a child process and gives its exit status; the child ends with _exit(0) when
// `body` returns, or where `body` ends it (a kill at that very step, as far as the files go: open
// descriptors and their locks go with the process).
int inChild(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// ------------------------------------------------------------------------------------------------
// The record of a change

TEST(ChangeRecord, TellsWhichChangesCanBeHandedOver) {
    struct Case {
        const char* name;
        std::function<void(LibraryData&)> change;
        bool handed;
        std::size_t tabs;
        std::size_t droppedVectors;
    };
    const std::vector<Case> cases = {
        {"nothing", [](LibraryData&) {}, true, 0, 0},
        {"a note (its vector goes)", [](LibraryData& d) { LibraryEdits::setNote(d, numberedId(3), "n"); }, true, 1, 1},
        {"a reminder", [](LibraryData& d) { LibraryEdits::setReminder(d, numberedId(4), Date{std::chrono::hours(5)}); }, true, 1, 0},
        {"two tabs", [](LibraryData& d) {
             LibraryEdits::setReminder(d, numberedId(4), Date{std::chrono::hours(5)});
             d.tabs.edit(7).title = "neu";
         }, true, 2, 0},
        {"a tab added", [](LibraryData& d) { d.tabs.push_back(numberedTab(40)); }, false, 0, 0},
        {"a tab removed", [](LibraryData& d) { d.tabs.pop_back(); }, false, 0, 0},
        {"tabs moved", [](LibraryData& d) { std::swap(d.tabs.edit(0), d.tabs.edit(1)); }, false, 0, 0},
        {"a window", [](LibraryData& d) { d.windows.push_back(SavedWindow{}); }, false, 0, 0},
        {"the context", [](LibraryData& d) { d.context.hintsPerDay = 7; }, false, 0, 0},
        {"a vector changed", [](LibraryData& d) { d.embeddings[numberedId(2).string()][0] = 9; }, false, 0, 0},
        {"a vector dropped alone", [](LibraryData& d) { LibraryEdits::dropVector(d, numberedId(2)); }, false, 0, 0},
    };
    const LibraryData base = library();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryData mine = base;
        c.change(mine);
        const std::optional<ChangeRecord> record = ChangeRecord::between(base, mine);
        ASSERT_EQ(record.has_value(), c.handed);
        if (!record) continue;
        EXPECT_EQ(record->after.size(), c.tabs);
        EXPECT_EQ(record->droppedVectors.size(), c.droppedVectors);
        // Read back from its bytes and carried into the base, it gives the changed value; cut short
        // anywhere, it is no record.
        const std::string bytes = record->encode();
        std::optional<ChangeRecord> read = ChangeRecord::decode(bytes);
        ASSERT_TRUE(read.has_value());
        LibraryData applied = base;
        read->applyTo(applied);
        EXPECT_EQ(LibraryStore::encode(applied), LibraryStore::encode(mine));
        for (std::size_t cut : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1})
            EXPECT_FALSE(ChangeRecord::decode(std::string_view(bytes).substr(0, cut)).has_value()) << cut;
    }
}

// Carried into a library another program changed meanwhile, a record changes only what its writer
// changed: a field set meanwhile stays, a tab removed meanwhile stays removed.
TEST(ChangeRecord, KeepsWhatOthersChangedMeanwhile) {
    const LibraryData base = library();
    LibraryData mine = base;
    LibraryEdits::setNote(mine, numberedId(1), "meine Notiz");
    LibraryEdits::setNote(mine, numberedId(2), "für einen entfernten Tab");
    const ChangeRecord record = *ChangeRecord::between(base, mine);

    LibraryData theirs = base;
    LibraryEdits::setReminder(theirs, numberedId(1), Date{std::chrono::hours(9)});
    theirs.tabs.edit(0).title = "ihr Titel";
    theirs.tabs.erase(theirs.tabs.begin() + 1);
    record.applyTo(theirs);
    EXPECT_EQ(noteOf(theirs, 1), "meine Notiz");
    EXPECT_EQ(theirs.tab(numberedId(1))->title, "ihr Titel");
    EXPECT_EQ(theirs.tab(numberedId(1))->reminderAt, Date{std::chrono::hours(9)});
    EXPECT_EQ(theirs.tab(numberedId(2)), nullptr);
    EXPECT_EQ(theirs.tabs.size(), 11u);
    EXPECT_EQ(theirs.embeddings.count(numberedId(1).string()), 0u);
}

// ------------------------------------------------------------------------------------------------
// One save for every writer that waits

// Writers that find the lock taken hand their changes over; the first to get it saves them all in
// one file, and the others are answered by it: one rename for all, every change on disk, no record
// left behind.
TEST(ChangeRecords, OneSaveCarriesEveryWaitingChange) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(library());
    constexpr int writers = 6;
    std::vector<Writer> waiting;
    for (int n = 1; n <= writers; ++n) waiting.push_back(noteWriter(file, n, "Notiz " + std::to_string(n)));

    std::mutex mutex;
    int renames = 0;
    fileio::watchDurableCalls([&](fileio::DurableCall call, const std::filesystem::path& path) {
        std::lock_guard lock(mutex);
        if (call == fileio::DurableCall::rename && path == file) ++renames;
    });
    std::vector<std::future<LibraryStore::SaveResult>> results;
    {
        fileio::FileLock held(fileio::lockFileFor(file));
        for (Writer& writer : waiting) results.push_back(std::async(std::launch::async, [&writer] { return writer.save(); }));
        waitUntil([&] { return recordsBeside(file).size() == static_cast<std::size_t>(writers); });
    }
    int carried = 0;
    for (auto& result : results) carried += result.get().carried ? 1 : 0;
    fileio::watchDurableCalls({});

    EXPECT_EQ(renames, 1);
    EXPECT_EQ(carried, writers - 1);
    const LibraryData saved = onDisk(file);
    for (int n = 1; n <= writers; ++n) EXPECT_EQ(noteOf(saved, n), "Notiz " + std::to_string(n));
    EXPECT_EQ(saved.embeddings.size(), 12u - writers);
    EXPECT_TRUE(recordsBeside(file).empty());
}

// A record handed over while the holder writes is carried by one more save of the holder's, before
// it lets go of the lock; another program's file is merged as ever.
TEST(ChangeRecords, TheHolderCarriesRecordsThatCameWhileItSaved) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(library());
    Writer holder = noteWriter(file, 1, "vom Halter");
    Writer late = noteWriter(file, 2, "kam später");
    // Another program (ignoring the lock) wrote a reminder meanwhile: the holder merges it.
    LibraryStore(file).save(withNote(onDisk(file), 5, "von nebenan"));

    std::future<LibraryStore::SaveResult> lateResult;
    std::once_flag once;
    StepWatch watch([&](SaveStep step) {
        if (step != SaveStep::locked) return;
        std::call_once(once, [&] {
            lateResult = std::async(std::launch::async, [&] { return late.save(); });
            waitUntil([&] { return recordsBeside(file).size() == 1; });
        });
    });
    const LibraryStore::SaveResult result = holder.save();
    EXPECT_FALSE(result.carried);
    ASSERT_TRUE(result.rebased.has_value());
    EXPECT_EQ(noteOf(*result.rebased, 2), "kam später");
    EXPECT_TRUE(lateResult.get().carried);
    const LibraryData saved = onDisk(file);
    EXPECT_EQ(noteOf(saved, 1), "vom Halter");
    EXPECT_EQ(noteOf(saved, 2), "kam später");
    EXPECT_EQ(noteOf(saved, 5), "von nebenan");
    EXPECT_TRUE(recordsBeside(file).empty());
}

// A holder whose save fails carries nobody: the waiter saves its change itself. A waiter whose own
// save fails leaves no record that a later save could still carry.
TEST(ChangeRecords, AFailedSaveCarriesNothing) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(library());
    Writer holder = noteWriter(file, 1, "verloren");
    Writer waiter = noteWriter(file, 2, "selbst gespeichert");

    // The thread whose save fails once it holds the lock; the holder first lets the waiter hand over.
    std::mutex mutex;
    std::thread::id failing;
    bool startWaiter = true;
    std::future<LibraryStore::SaveResult> waiterResult;
    auto fail = [&](std::thread::id id, bool start) {
        std::lock_guard lock(mutex);
        failing = id;
        startWaiter = start;
    };
    StepWatch watch([&](SaveStep step) {
        std::unique_lock lock(mutex);
        if (step != SaveStep::locked || std::this_thread::get_id() != failing) return;
        if (startWaiter) {
            waiterResult = std::async(std::launch::async, [&] { return waiter.save(); });
            lock.unlock();
            waitUntil([&] { return recordsBeside(file).size() == 1; });
        }
        throw StoreError("Platte voll");
    });
    fail(std::this_thread::get_id(), true);
    EXPECT_THROW(holder.save(), StoreError);
    const LibraryStore::SaveResult saved = waiterResult.get();
    EXPECT_FALSE(saved.carried);
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(noteOf(onDisk(file), 1), "");
    EXPECT_EQ(noteOf(onDisk(file), 2), "selbst gespeichert");
    EXPECT_TRUE(recordsBeside(file).empty());

    // Now the waiter's own save fails once it holds the lock: its record must not outlive the call.
    Writer unlucky = noteWriter(file, 3, "gescheitert");
    std::future<LibraryStore::SaveResult> unluckyResult;
    {
        fileio::FileLock held(fileio::lockFileFor(file));
        unluckyResult = std::async(std::launch::async, [&] {
            fail(std::this_thread::get_id(), false);
            return unlucky.save();
        });
        waitUntil([&] { return recordsBeside(file).size() == 1; });
    }
    EXPECT_THROW(unluckyResult.get(), StoreError);
    fail(std::thread::id(), false);
    Writer next = noteWriter(file, 4, "danach");
    EXPECT_TRUE(next.save().written);
    EXPECT_EQ(noteOf(onDisk(file), 3), "");
    EXPECT_EQ(noteOf(onDisk(file), 4), "danach");
    EXPECT_TRUE(recordsBeside(file).empty());
}

// ------------------------------------------------------------------------------------------------
// Killed at any step

// A waiter killed after handing its change over was never answered: its record is dropped, not
// carried into a later save (where it could undo a change made after it).
TEST(ChangeRecords, AKilledWaitersRecordIsDropped) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(library());
    Writer killed = noteWriter(file, 1, "nie beantwortet");
    {
        fileio::FileLock held(fileio::lockFileFor(file));
        const int status = inChild([&] {
            watchSaveSteps([](SaveStep step, void*) {
                if (step == SaveStep::recordHanded) ::_exit(7);
            }, nullptr);
            killed.save();
        });
        ASSERT_EQ(status, 7);
        EXPECT_EQ(recordsBeside(file).size(), 1u);
    }
    Writer next = noteWriter(file, 1, "später gesetzt");
    EXPECT_TRUE(next.save().written);
    EXPECT_EQ(noteOf(onDisk(file), 1), "später gesetzt");
    EXPECT_TRUE(recordsBeside(file).empty());
}

// A holder killed after its file (carrying a waiter's record) is on disk but before it removed the
// record: the file names the record, so the waiter is answered as saved and no later save applies
// the record again (which would undo a change made after it).
TEST(ChangeRecords, AHolderKilledAfterPublishingAppliesNoRecordTwice) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(library());
    const LibraryData base = onDisk(file);
    Writer holder = noteWriter(file, 1, "vom Halter");

    // A live waiter's record, as a writer that found the lock taken leaves it.
    ChangeRecords records(file);
    ChangeRecords::Handed handed = records.hand(*ChangeRecord::between(base, withNote(base, 2, "erste Fassung")));
    ASSERT_TRUE(handed.valid());
    const int status = inChild([&] {
        watchSaveSteps([](SaveStep step, void*) {
            if (step == SaveStep::published) ::_exit(9);
        }, nullptr);
        holder.save();
    });
    ASSERT_EQ(status, 9);
    EXPECT_EQ(noteOf(onDisk(file), 2), "erste Fassung");
    ASSERT_EQ(recordsBeside(file).size(), 1u); // not removed: the holder died first

    // The next save changes the same note; the record, still there and its writer alive, is not
    // applied over it.
    Writer later = noteWriter(file, 2, "zweite Fassung");
    EXPECT_TRUE(later.save().written);
    EXPECT_EQ(noteOf(onDisk(file), 2), "zweite Fassung");
    EXPECT_EQ(noteOf(onDisk(file), 1), "vom Halter");
    EXPECT_TRUE(recordsBeside(file).empty());
}

// The waiter of the case above, waiting for the lock when the holder dies: it finds its record named
// by the file and is answered as saved without writing again, once the folder is synced.
TEST(ChangeRecords, AWaiterFindsItsRecordNamedByTheFileOfAKilledHolder) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(library());
    Writer holder = noteWriter(file, 1, "vom Halter");
    Writer waiter = noteWriter(file, 2, "vom Wartenden");

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The holder: takes the lock, waits until the waiter's record is there, dies after publishing.
        static int toParent = pipeFds[1];
        static std::filesystem::path libraryFile = file;
        watchSaveSteps([](SaveStep step, void*) {
            if (step == SaveStep::locked) {
                [[maybe_unused]] auto n = ::write(toParent, "L", 1);
                while (recordsBeside(libraryFile).empty()) ::usleep(1000);
            }
            if (step == SaveStep::published) ::_exit(9);
        }, nullptr);
        holder.save();
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(pipeFds[0], &locked, 1), 1);
    std::mutex mutex;
    int renames = 0;
    int folderSyncs = 0;
    fileio::watchDurableCalls([&](fileio::DurableCall call, const std::filesystem::path& path) {
        std::lock_guard lock(mutex);
        if (call == fileio::DurableCall::rename && path == file) ++renames;
        if (call == fileio::DurableCall::syncFolder) ++folderSyncs;
    });
    const LibraryStore::SaveResult result = waiter.save();
    fileio::watchDurableCalls({});
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9);
    EXPECT_TRUE(result.carried);
    EXPECT_EQ(renames, 0);
    // The holder may have died before it synced the folder: the waiter does, before it counts as saved.
    EXPECT_GE(folderSyncs, 1);
    EXPECT_EQ(noteOf(onDisk(file), 1), "vom Halter");
    EXPECT_EQ(noteOf(onDisk(file), 2), "vom Wartenden");
    EXPECT_TRUE(recordsBeside(file).empty());
}

// A holder killed before its file is on disk: the waiter finds its record not carried and saves
// its change itself; the dead holder's half-written file goes.
TEST(ChangeRecords, AHolderKilledBeforePublishingLeavesTheWaiterToSave) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(library());
    Writer holder = noteWriter(file, 1, "nie beantwortet");
    Writer waiter = noteWriter(file, 2, "vom Wartenden");

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        static int toParent = pipeFds[1];
        static std::filesystem::path libraryFile = file;
        watchSaveSteps([](SaveStep step, void*) {
            if (step == SaveStep::locked) {
                [[maybe_unused]] auto n = ::write(toParent, "L", 1);
                while (recordsBeside(libraryFile).empty()) ::usleep(1000);
                ::_exit(9);
            }
        }, nullptr);
        holder.save();
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(pipeFds[0], &locked, 1), 1);
    const LibraryStore::SaveResult result = waiter.save();
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    EXPECT_FALSE(result.carried);
    EXPECT_TRUE(result.written);
    EXPECT_EQ(noteOf(onDisk(file), 1), "");
    EXPECT_EQ(noteOf(onDisk(file), 2), "vom Wartenden");
    EXPECT_TRUE(recordsBeside(file).empty());
    EXPECT_EQ(TempFolder::listing(folder.path()), std::vector<std::string>{"library.json"});
}
