#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Text/VectorFill.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include "MadeFiles.h"
#include "NumberedTabs.h"
#include "SyntheticLibrary.h"
#include "TempFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

using namespace kobalind;
using test::MadeFiles;
using test::readFile;
using test::savesBegun;
using test::TempFolder;
using test::writeFile;

using kobalind::testing::numberedId;
using kobalind::testing::numberedTab;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Event = Library::Event;

LibraryData libraryWithTab(const std::string& title) {
    LibraryData data;
    SavedTab tab;
    tab.id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    tab.url = "https://example.com/";
    tab.domain = "example.com";
    tab.title = title;
    tab.savedAt = Date(seconds(1750230000));
    data.tabs.push_back(tab);
    return data;
}

// Sets the file's modification date, as another program's write at that moment would.
void touch(const std::filesystem::path& file, Date when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Another program (the MCP server) writes the file and its date lands `after` the given moment.
void writeByOtherProgram(const std::filesystem::path& file, const LibraryData& data, Date at) {
    writeFile(file, LibraryStore::encode(data));
    touch(file, at);
}

struct Recorder {
    std::vector<Event> events;
    void attach(Library& library) {
        library.addObserver([this](Event e) { events.push_back(e); });
    }
};

const std::vector<Event> dataChanged{Event::dataWillChange, Event::dataDidChange};

} // namespace

TEST(Library, ChangesArePublishedAtOnceAndWrittenByTheWriter) {
    TempFolder folder;
    const auto file = folder / "Kobalind" / "library.json";
    Library library{LibraryStore(file)};
    EXPECT_TRUE(library.data().tabs.empty());
    Recorder recorder;
    recorder.attach(library);

    // Observers hear of the change before it takes effect and again after.
    std::vector<std::size_t> seenBefore;
    library.addObserver([&](Event e) {
        if (e == Event::dataWillChange) seenBefore.push_back(library.data().tabs.size());
    });
    library.replace(libraryWithTab("Eins"));
    EXPECT_EQ(recorder.events, dataChanged);
    EXPECT_EQ(seenBefore, std::vector<std::size_t>{0});
    EXPECT_EQ(library.data().tabs.at(0).title, "Eins");
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(readFile(file), LibraryStore::encode(library.data()));
    // A successful save after a successful save changes no error, so nobody hears of it.
    EXPECT_EQ(recorder.events, dataChanged);

    library.mutate([](LibraryData& d) { d.tabs[0].note = "Notiz"; });
    library.flush();
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).note, "Notiz");

    // An unknown id changes nothing but is still published and written.
    recorder.events.clear();
    touch(file, Date(seconds(1)));
    library.reloadIfChangedOnDisk(); // the touch is another program's write
    library.flush(); // the file is read on the writer thread
    library.updateTab(Uuid::random(), [](SavedTab& t) { t.title = "nie"; });
    library.flush();
    EXPECT_EQ(recorder.events, (std::vector<Event>{Event::dataWillChange, Event::dataDidChange,
                                                   Event::dataWillChange, Event::dataDidChange}));
    EXPECT_GT(library.store().modificationDate(), Date(seconds(1)));
    EXPECT_EQ(library.data().tabs.at(0).title, "Eins");

    library.updateTab(library.data().tabs[0].id, [](SavedTab& t) { t.title = "Zwei"; });
    library.flush();
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).title, "Zwei");
}

TEST(Library, FailedSaveKeepsTheValueInMemoryAndTheOldFile) {
    TempFolder folder;
    const auto file = folder / "library.json";
    Library library{LibraryStore(file)};
    library.replace(libraryWithTab("Alt"));
    library.flush();
    const std::string before = readFile(file);

    // The file size limit makes the write fail part way.
    LibraryData big = libraryWithTab("Neu");
    big.tabs[0].text = std::string(256 * 1024, 'x');
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    limit.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    library.replace(big);
    EXPECT_EQ(library.data().tabs.at(0).title, "Neu"); // published before it is written
    library.flush();
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);

    ASSERT_TRUE(library.lastError());
    EXPECT_EQ(library.lastError()->rfind("Speichern fehlgeschlagen: ", 0), 0u) << library.lastError().value_or("");
    EXPECT_EQ(library.data().tabs.at(0).title, "Neu");
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(TempFolder::listing(folder.path()), (std::vector<std::string>{"library.json"}));

    // The next successful save writes everything, the failed change included, and clears the error.
    library.mutate([](LibraryData& d) { d.tabs[0].note = "danach"; });
    library.flush();
    EXPECT_FALSE(library.lastError());
    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(onDisk.tabs.at(0).title, "Neu");
    EXPECT_EQ(onDisk.tabs.at(0).text.size(), 256u * 1024);
}

// The file's identity (device, inode, size, modification and change time) tells another program's write
// from the library's own, however close in time the two are.
TEST(Library, ReloadsEveryWriteOfAnotherProgramAndNeverItsOwn) {
    TempFolder folder;
    const auto file = folder / "library.json";
    Library library{LibraryStore(file)};
    library.replace(libraryWithTab("Eigen"));
    library.flush();
    Recorder recorder;
    recorder.attach(library);
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_TRUE(recorder.events.empty()); // its own write

    const Date own = *library.store().modificationDate();
    struct Case {
        const char* title;
        Date at;
    };
    for (const Case& c : {Case{"Fremd nach 0.3 s", own + milliseconds(300)}, Case{"Fremd zur selben Zeit", own},
                          Case{"Fremd früher", own - seconds(5)}}) {
        recorder.events.clear();
        writeByOtherProgram(file, libraryWithTab(c.title), c.at);
        library.reloadIfChangedOnDisk();
        library.flush(); // the file is read on the writer thread
        EXPECT_EQ(library.data().tabs.at(0).title, c.title);
        EXPECT_EQ(recorder.events, dataChanged) << c.title;
        // The same file again does not reload a second time.
        library.reloadIfChangedOnDisk();
        library.flush(); // the file is read on the writer thread
        EXPECT_EQ(recorder.events.size(), 2u) << c.title;
    }

    // A deleted file leaves the value alone; the next change writes the file anew.
    std::filesystem::remove(file);
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_EQ(library.data().tabs.at(0).title, "Fremd früher");
    library.mutate([](LibraryData&) {});
    library.flush();
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).title, "Fremd früher");
}

TEST(Library, LoadsAFileThatAppearsAfterConstruction) {
    TempFolder folder;
    const auto file = folder / "library.json";
    Library library{LibraryStore(file)};
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_TRUE(library.data().tabs.empty());
    writeByOtherProgram(file, libraryWithTab("Neu da"), Date(seconds(1750230000)));
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_EQ(library.data().tabs.at(0).title, "Neu da");
}

TEST(Library, ABrokenFileWrittenByAnotherProgramIsCopiedAsideAndGivesTheEmptyLibrary) {
    TempFolder folder;
    const auto file = folder / "library.json";
    const Date now = Date(seconds(1750230000));
    Library library{LibraryStore(file, [now] { return now; })};
    library.replace(libraryWithTab("Eigen"));
    library.flush();
    writeFile(file, "{kaputt");
    touch(file, *library.store().modificationDate() + seconds(2));
    EXPECT_FALSE(library.loadProblem());
    Recorder recorder;
    recorder.attach(library);
    std::optional<LibraryStore::ReadResult> problemWhenTold;
    library.addObserver([&](Event e) {
        if (e == Event::dataDidChange) problemWhenTold = library.loadProblem();
    });
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_TRUE(library.data().tabs.empty());
    EXPECT_EQ(readFile(folder / "library.defekt-1750230000.json"), "{kaputt");
    // The observers find the reason with the emptied value.
    EXPECT_EQ(recorder.events, dataChanged);
    ASSERT_TRUE(problemWhenTold);
    EXPECT_EQ(problemWhenTold->status, LibraryStore::ReadResult::Status::broken);
    EXPECT_EQ(problemWhenTold->brokenCopy, folder / "library.defekt-1750230000.json");
    // The next change writes the empty library plus that change over the broken file.
    library.mutate([](LibraryData& d) { d.embedderKind = "k"; });
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(LibraryStore(file).load().embedderKind, "k");
    EXPECT_TRUE(library.loadProblem()); // the copy still holds the tabs

    // A library written by another program is read again, and the reason goes.
    writeByOtherProgram(file, libraryWithTab("Wieder da"), Date(seconds(1750230100)));
    library.reloadIfChangedOnDisk();
    library.flush();
    ASSERT_EQ(library.data().tabs.size(), 1u);
    EXPECT_FALSE(library.loadProblem());
}

TEST(Library, ABrokenFileReadInTheBackgroundIsNamedWithItsValue) {
    TempFolder folder;
    const auto file = folder / "library.json";
    writeFile(file, "{kaputt");
    Library library{LibraryStore(file, [] { return Date(seconds(1750230000)); }), {}, {}, Library::Load::inBackground};
    std::optional<LibraryStore::ReadResult> problemWhenTold;
    library.addObserver([&](Event e) {
        if (e == Event::dataDidChange) problemWhenTold = library.loadProblem();
    });
    EXPECT_FALSE(library.loadProblem());
    library.flush();
    ASSERT_TRUE(library.isLoaded());
    ASSERT_TRUE(problemWhenTold);
    EXPECT_EQ(problemWhenTold->brokenCopy, folder / "library.defekt-1750230000.json");
    EXPECT_EQ(library.loadProblem()->status, LibraryStore::ReadResult::Status::broken);
}

TEST(Library, ABrokenFileAtConstructionIsNamedWithItsCopy) {
    TempFolder folder;
    const auto file = folder / "library.json";
    writeFile(file, "{\"tabs\": [");
    Library library{LibraryStore(file, [] { return Date(seconds(1750230000)); })};
    EXPECT_TRUE(library.data().tabs.empty());
    ASSERT_TRUE(library.loadProblem());
    EXPECT_EQ(library.loadProblem()->status, LibraryStore::ReadResult::Status::broken);
    EXPECT_EQ(library.loadProblem()->brokenCopy, folder / "library.defekt-1750230000.json");
    EXPECT_EQ(library.loadProblem()->failure, "Die Bibliothek «" + file.string() + "» ist beschädigt.");
    EXPECT_EQ(readFile(folder / "library.defekt-1750230000.json"), "{\"tabs\": [");
}

// A file that exists but could not be read must survive every change made on the empty stand-in.
TEST(Library, NeverSavesOverAFileItCouldNotRead) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::filesystem::create_directory(file); // stands for any read error
    Library library{LibraryStore(file)};
    EXPECT_TRUE(library.data().tabs.empty());
    ASSERT_TRUE(library.loadProblem());
    EXPECT_EQ(library.loadProblem()->status, LibraryStore::ReadResult::Status::unreadable);
    EXPECT_FALSE(library.loadProblem()->brokenCopy);
    EXPECT_EQ(library.loadProblem()->failure, library.store().saveRefusal());

    library.replace(libraryWithTab("Neu"));
    library.flush();
    ASSERT_TRUE(library.lastError());
    EXPECT_EQ(*library.lastError(), "Speichern fehlgeschlagen: Die Bibliothek «" + file.string() +
                                        "» konnte nicht gelesen werden (Am Ort der Datei liegt ein Ordner). "
                                        "Sie wird nicht überschrieben, damit nichts verloren geht.");
    EXPECT_TRUE(std::filesystem::is_directory(file));

    // Still unreadable at the next check: the value in memory stays.
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_EQ(library.data().tabs.at(0).title, "Neu");
    EXPECT_TRUE(library.loadProblem());

    // Readable again, even with an older date: the check takes the real library over, keeps the change
    // made meanwhile on the stand-in (merged into it, and saved), and saving works.
    std::filesystem::remove(file);
    LibraryData real;
    real.tabs.push_back(numberedTab(7));
    real.tabs[0].title = "Echt";
    writeByOtherProgram(file, real, Date(seconds(100)));
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    ASSERT_EQ(library.data().tabs.size(), 2u);
    EXPECT_EQ(library.data().tab(numberedId(7))->title, "Echt");
    EXPECT_FALSE(library.loadProblem());
    library.updateTab(numberedId(7), [](SavedTab& t) { t.note = "ok"; });
    library.flush();
    EXPECT_FALSE(library.lastError());
    const LibraryData onDisk = LibraryStore(file).load();
    ASSERT_EQ(onDisk.tabs.size(), 2u);
    EXPECT_EQ(onDisk.tab(numberedId(7))->note, "ok");
}

namespace {

LibraryData libraryWithTabs(int count) {
    LibraryData data;
    for (int n = 1; n <= count; ++n) data.tabs.push_back(numberedTab(n));
    return data;
}

const SavedTab* findTab(const LibraryData& data, int n) {
    return data.tab(numberedId(n));
}

} // namespace

// Another program's save between this library's load and its save: each keeps its own change.
TEST(Library, ASaveAfterAnotherProgramsWriteMergesBothChanges) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(libraryWithTabs(3));
    Library library{LibraryStore(file)};
    Recorder recorder;
    recorder.attach(library);

    // The MCP server's way: read, change, save.
    LibraryStore other(file);
    LibraryData theirs = other.load();
    theirs.tabs[0].note = "von dort";
    theirs.tabs.erase(theirs.tabs.begin() + 2); // tab 3 deleted there
    other.save(theirs);

    library.updateTab(numberedId(2), [](SavedTab& t) { t.summary = "von hier"; });
    library.updateTab(numberedId(3), [](SavedTab& t) { t.summary = "zu spät"; });
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(4)); });
    library.flush();
    EXPECT_FALSE(library.lastError());

    const LibraryData onDisk = LibraryStore(file).load();
    ASSERT_EQ(onDisk.tabs.size(), 3u);
    EXPECT_EQ(findTab(onDisk, 1)->note, "von dort");
    EXPECT_EQ(findTab(onDisk, 2)->summary, "von hier");
    EXPECT_EQ(findTab(onDisk, 3), nullptr); // deleted meanwhile stays deleted
    EXPECT_NE(findTab(onDisk, 4), nullptr);
    // The library took the merge over and published it.
    EXPECT_EQ(library.data().tabs, onDisk.tabs);
    EXPECT_EQ(recorder.events.size(), 8u); // three changes and the merge, each before and after

    // The merge is now the file's known state: checking finds nothing new.
    recorder.events.clear();
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_TRUE(recorder.events.empty());
}

// A whole new value (the app's runs) lands by tab id in what another program saved meanwhile.
TEST(Library, ReplaceMergesByTabIdIntoTheFileAsItIsNow) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(libraryWithTabs(3));
    Library library{LibraryStore(file)};

    LibraryStore other(file);
    LibraryData theirs = other.load();
    theirs.tabs[0].note = "Notiz";
    theirs.tabs[0].reminderAt = Date(seconds(1760000000));
    theirs.tabs[1].projectTags = {"Kobalind"};
    theirs.tabs[1].readAt = Date(seconds(1750300000));
    theirs.tabs.erase(theirs.tabs.begin() + 2);
    other.save(theirs);

    LibraryData mine = library.data();
    for (SavedTab& tab : mine.tabs) tab.summary = "Zusammenfassung " + tab.title;
    mine.tabs.insert(mine.tabs.begin(), numberedTab(9));
    library.replace(mine);
    library.flush();

    const LibraryData onDisk = LibraryStore(file).load();
    ASSERT_EQ(onDisk.tabs.size(), 3u);
    EXPECT_EQ(onDisk.tabs[0].id, numberedId(9));
    EXPECT_EQ(findTab(onDisk, 1)->summary, "Zusammenfassung Tab 1");
    EXPECT_EQ(findTab(onDisk, 1)->note, "Notiz");
    EXPECT_TRUE(findTab(onDisk, 1)->reminderAt);
    EXPECT_EQ(findTab(onDisk, 2)->projectTags, std::vector<std::string>{"Kobalind"});
    EXPECT_TRUE(findTab(onDisk, 2)->readAt);
    EXPECT_EQ(findTab(onDisk, 3), nullptr);
    EXPECT_EQ(library.data().tabs, onDisk.tabs);
}

// Results of saves reach the library through the owner's post function, never from the writer thread.
TEST(Library, CompletionsRunWhereTheOwnerPostsThem) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::filesystem::create_directory(file); // every save fails
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    auto library = std::make_unique<Library>(LibraryStore(file), Library::Clock{}, [&](std::function<void()> f) {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(f));
    });
    library->mutate([](LibraryData& d) { d.embedderKind = "x"; });
    // Wait until the writer posts the save's result.
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (!posted.empty()) break;
        }
        std::this_thread::yield();
    }
    EXPECT_FALSE(library->lastError()); // not before the owner runs the completion
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mutex);
        run.swap(posted);
    }
    for (auto& f : run) f();
    ASSERT_TRUE(library->lastError());

    // A completion posted for a library that is gone does nothing.
    library->mutate([](LibraryData& d) { d.embedderKind = "y"; });
    library.reset(); // flushes
    std::lock_guard lock(mutex);
    ASSERT_FALSE(posted.empty());
    for (auto& f : posted) f();
}

// Waiting for the saves without asking again and again: the callback runs once, on the owner thread,
// when the report of the last save is handed to it, and not before.
TEST(Library, WhenSettledRunsOnceTheLastSaveHasReportedBack) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    auto takePosted = [&] {
        std::lock_guard lock(mutex);
        std::vector<std::function<void()>> run;
        run.swap(posted);
        return run;
    };
    Library library{LibraryStore(file), Library::Clock{}, [&](std::function<void()> f) {
                        std::lock_guard lock(mutex);
                        posted.push_back(std::move(f));
                    }};

    int calls = 0;
    library.whenSettled([&] { ++calls; }); // nothing to save: at once
    EXPECT_EQ(calls, 1);

    std::optional<std::optional<std::string>> seen;
    {
        // Another program holds the lock: the save cannot finish yet.
        fileio::FileLock held(fileio::lockFileFor(file));
        ASSERT_TRUE(held.held());
        library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(1)); });
        library.whenSettled([&] { seen = library.lastError(); });
        library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(2)); });
        std::this_thread::sleep_for(milliseconds(50));
        for (auto& f : takePosted()) f();
        EXPECT_FALSE(seen);
    }
    // Both changes saved and reported: the callback has run once, with no error.
    while (!seen) {
        for (auto& f : takePosted()) f();
        std::this_thread::yield();
    }
    EXPECT_FALSE(*seen);
    EXPECT_EQ(LibraryStore(file).load().tabs.size(), 2u);

    // A failed save is settled too, and the callback sees why it failed.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    seen.reset();
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(3)); });
    library.whenSettled([&] { seen = library.lastError(); });
    while (!seen) {
        for (auto& f : takePosted()) f();
        std::this_thread::yield();
    }
    ASSERT_TRUE(*seen);
    EXPECT_EQ((*seen)->rfind("Speichern fehlgeschlagen: ", 0), 0u);
}

// Without a way to report back, the library waits for its saves inside the call.
TEST(Library, WhenSettledWithoutPostWaitsInTheCall) {
    TempFolder folder;
    Library library{LibraryStore(folder / "library.json")};
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(1)); });
    bool ran = false;
    library.whenSettled([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(LibraryStore(folder / "library.json").load().tabs.size(), 1u);
}

// Waiting for one change to be in the file, not for the changes behind it: the callback runs once a
// save of that value (or a later one) has reported back, with the value the file then holds.
TEST(Library, WhenSavedWaitsForThatChangeOnly) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
    auto runPosted = [&] {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            run.swap(posted);
        }
        for (auto& f : run) f();
    };
    Library library{LibraryStore(file), Library::Clock{}, [&](std::function<void()> f) {
                        std::lock_guard lock(mutex);
                        posted.push_back(std::move(f));
                    }};
    struct Seen {
        std::shared_ptr<const LibraryData> file;
        std::optional<std::string> error;
    };
    auto recorder = [&](std::optional<Seen>& seen) {
        return [&](std::shared_ptr<const LibraryData> value) { seen = Seen{std::move(value), library.lastError()}; };
    };

    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(1)); });
    const std::uint64_t first = library.changeCount();
    library.flush();
    {
        // Another program holds the lock: the save of the second change cannot finish yet.
        std::optional<fileio::FileLock> held(std::in_place, fileio::lockFileFor(file));
        ASSERT_TRUE(held->held());
        library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(2)); });
        const std::uint64_t second = library.changeCount();
        std::optional<Seen> ofFirst, ofSecond;
        bool settled = false;
        library.whenSettled([&] { settled = true; });
        library.whenSaved(first, recorder(ofFirst));
        ASSERT_TRUE(ofFirst) << "the first change is saved already: at once";
        ASSERT_TRUE(ofFirst->file);
        EXPECT_EQ(ofFirst->file->tabs.size(), 1u);
        EXPECT_FALSE(ofFirst->error);
        library.whenSaved(second, recorder(ofSecond));
        std::this_thread::sleep_for(milliseconds(50));
        runPosted();
        EXPECT_FALSE(ofSecond);
        EXPECT_FALSE(settled);
        held.reset();
        while (!ofSecond) {
            runPosted();
            std::this_thread::yield();
        }
        ASSERT_TRUE(ofSecond->file);
        EXPECT_EQ(ofSecond->file->tabs.size(), 2u);
        EXPECT_FALSE(ofSecond->error);
    }

    // A failed save reports back too: the callback sees why, and the file's value is the old one.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(3)); });
    std::optional<Seen> ofThird;
    library.whenSaved(library.changeCount(), recorder(ofThird));
    while (!ofThird) {
        runPosted();
        std::this_thread::yield();
    }
    ASSERT_TRUE(ofThird->error);
    EXPECT_EQ(ofThird->error->rfind("Speichern fehlgeschlagen: ", 0), 0u);
    ASSERT_TRUE(ofThird->file);
    EXPECT_EQ(ofThird->file->tabs.size(), 2u);
}

// Without a way to report back, the library waits for that save inside the call.
TEST(Library, WhenSavedWithoutPostWaitsInTheCall) {
    TempFolder folder;
    Library library{LibraryStore(folder / "library.json")};
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(1)); });
    std::shared_ptr<const LibraryData> seen;
    library.whenSaved(library.changeCount(), [&](std::shared_ptr<const LibraryData> file) { seen = std::move(file); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->tabs.size(), 1u);
    EXPECT_EQ(LibraryStore(folder / "library.json").load().tabs.size(), 1u);
}

// While a save waits (here for the lock another program holds), further changes queue up; only the
// newest value is written after it.
TEST(Library, ChangesQueuedBehindASaveAreWrittenOnceAsTheNewest) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::atomic<int> saves = 0;
    Library library{LibraryStore(file), Library::Clock{}, [&](std::function<void()>) { ++saves; }};
    {
        fileio::FileLock held(fileio::lockFileFor(file));
        ASSERT_TRUE(held.held());
        for (int n = 1; n <= 20; ++n) library.mutate([n](LibraryData& d) { d.tabs.push_back(numberedTab(n)); });
    }
    library.flush();
    EXPECT_LE(saves.load(), 2);
    EXPECT_EQ(LibraryStore(file).load().tabs.size(), 20u);
}

// A save that has not written its bytes yet (here it waits for the lock another program holds) is
// given up for a newer value: only the newest value is written, and only its save reports back.
TEST(Library, ASaveNotYetWrittenIsGivenUpForTheNewerValue) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::atomic<int> saves = 0;
    {
        Library library{LibraryStore(file), Library::Clock{}, [&](std::function<void()>) { ++saves; }};
        {
            fileio::FileLock held(fileio::lockFileFor(file));
            ASSERT_TRUE(held.held());
            library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(1)); });
            library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(2)); });
        }
        library.flush();
        EXPECT_FALSE(library.lastError());
    }
    // Counted once the library is gone: its writer posts a save's report just after handing it over.
    EXPECT_EQ(saves.load(), 1);
    EXPECT_EQ(LibraryStore(file).load().tabs.size(), 2u);
}

// A sleep run stores its vectors, announces its topics and stores them once found: the save the
// vectors began waits after them and is carried on by the topics, so one save writes both and
// reports for both. An announcement withdrawn, or one the owner flushes past, holds no save back.
TEST(Library, AnAnnouncedChangeCarriesTheSaveOfTheVectorsOn) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(SyntheticLibrary::make(3000, 41));
    std::vector<std::uint64_t> reported;
    std::shared_ptr<const LibraryData> last;
    Library library{LibraryStore(file)};
    MadeFiles made(folder.path());
    const std::string firstTab = library.data().tabs[0].id.string();

    library.mutate([&](LibraryData& d) { d.embeddings[firstTab] = std::vector<float>(256, 0.0625f); });
    const std::uint64_t vectors = library.changeCount();
    library.announceChange(true, std::chrono::hours(1)); // waited for as long as it takes
    EXPECT_EQ(savesBegun(made.take(true, [](const auto& names) { return savesBegun(names) > 0; })), 1u); // the save of the vectors is under way
    library.mutate([&](LibraryData& d) {
        for (std::size_t i = 0; i < d.tabs.size(); ++i) d.tabs.edit(i).topicId = d.topics.front().id;
    });
    library.announceChange(false);
    for (std::uint64_t count : {vectors, library.changeCount()})
        library.whenSaved(count, [&, count](std::shared_ptr<const LibraryData> file) {
            reported.push_back(count);
            last = std::move(file);
        });
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(savesBegun(made.take(false)), 0u);
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{vectors, library.changeCount()}));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->tabs[5].topicId, library.data().topics.front().id);
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(library.data()));

    // Announced, and then nothing comes: withdrawn, or flushed past.
    for (bool withdrawn : {true, false}) {
        library.announceChange(true, std::chrono::hours(1));
        library.mutate([&](LibraryData& d) { d.embeddings[firstTab] = std::vector<float>(256, withdrawn ? 0.125f : 0.25f); });
        EXPECT_EQ(savesBegun(made.take(true, [](const auto& names) { return savesBegun(names) > 0; })), 1u);
        if (withdrawn) library.announceChange(false);
        library.flush();
        EXPECT_FALSE(library.lastError());
        EXPECT_TRUE(readFile(file) == LibraryStore::encode(library.data()));
    }
    // Announced, and nothing comes in the time given: the save goes on by itself.
    library.announceChange(true, milliseconds(0));
    library.mutate([&](LibraryData& d) { d.embeddings[firstTab] = std::vector<float>(256, 0.5f); });
    while (!library.isSettled()) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_FALSE(library.lastError());
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(library.data()));
}

// A sleep run says its vectors are coming before it stores its tabs: the save those tabs would start
// waits for the vectors, and the save the vectors then begin is carried on by the topics, so the run
// writes the file once. The hold ends with the vectors, after the time given, or with flush().
TEST(Library, AnnouncedVectorsHoldTheSaveOfTheTabsBackUntilTheyCome) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(SyntheticLibrary::make(3000, 43));
    std::vector<std::uint64_t> reported;
    Library library{LibraryStore(file)};
    MadeFiles made(folder.path());
    const std::string firstTab = library.data().tabs[0].id.string();

    library.announceVectors(std::chrono::hours(1));
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(1)); });
    const std::uint64_t tabs = library.changeCount();
    // Long enough for a save that does not wait to show its temporary file.
    std::this_thread::sleep_for(milliseconds(250));
    EXPECT_EQ(savesBegun(made.take(false)), 0u);
    EXPECT_FALSE(library.isSettled());
    library.mutate([&](LibraryData& d) { d.embeddings[firstTab] = std::vector<float>(256, 0.0625f); });
    library.announceChange(true, std::chrono::hours(1));
    EXPECT_EQ(savesBegun(made.take(true, [](const auto& names) { return savesBegun(names) > 0; })), 1u);
    library.mutate([&](LibraryData& d) {
        for (std::size_t i = 0; i < d.tabs.size(); ++i) d.tabs.edit(i).topicId = d.topics.front().id;
    });
    library.announceChange(false);
    for (std::uint64_t count : {tabs, library.changeCount()})
        library.whenSaved(count, [&, count](std::shared_ptr<const LibraryData>) { reported.push_back(count); });
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(savesBegun(made.take(false)), 0u);
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{tabs, library.changeCount()}));
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(library.data()));

    // Nothing comes in the time given: the save begins by itself.
    library.announceVectors(milliseconds(0));
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(2)); });
    EXPECT_EQ(savesBegun(made.take(true, [](const auto& names) { return savesBegun(names) > 0; })), 1u);
    // The owner flushes while the vectors are announced: nothing can come meanwhile.
    library.announceVectors(std::chrono::hours(1));
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(3)); });
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_TRUE(readFile(file) == LibraryStore::encode(library.data()));
}

// Two programs writing the one file in turn as fast as they can: the app's library (notes on tabs 1-150,
// new tabs 1001-1150) and the MCP server in another process (notes on tabs 151-300). Every change either
// side was told is saved must be in the file at the end.
// Vectors computed after the read are kept in memory without a save of their own; the next save,
// made for another change, writes them. A step that began from another cache is refused.
TEST(Library, KeptVectorsWaitForTheNextSaveThatHappensAnyway) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryData written = SyntheticLibrary::make(50, 21);
    written.embeddings.clear();
    written.embedderKind.clear();
    writeFile(file, LibraryStore::encode(written));
    const std::string onDisk = readFile(file);
    Library library{LibraryStore(file)};
    Recorder recorder;
    recorder.attach(library);
    MadeFiles made(folder.path());
    const std::uint64_t count = library.changeCount();

    LibraryData filled = library.data();
    const Embedder embedder(false);
    embedder.ensureEmbeddings(filled);
    AddedVectors step{.before = library.data().embeddings, .beforeKind = "", .after = filled.embeddings,
                      .kind = filled.embedderKind, .added = 50, .tabs = library.data().tabs};
    AddedVectors stale = step;
    stale.before = filled.embeddings;
    EXPECT_FALSE(library.keepVectors(stale));
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_TRUE(library.keepVectors(step));
    EXPECT_EQ(recorder.events, (std::vector<Event>{Event::vectorsWillChange, Event::vectorsDidChange}));
    EXPECT_TRUE(library.data().embeddings.sameAs(filled.embeddings));
    EXPECT_EQ(library.data().embedderKind, embedder.kind());
    EXPECT_EQ(library.changeCount(), count);

    // No save for the vectors alone: the writer has nothing to do, the file stays as it was.
    EXPECT_TRUE(library.isSettled());
    library.flush();
    EXPECT_EQ(savesBegun(made.take(false)), 0u);
    EXPECT_EQ(readFile(file), onDisk);
    EXPECT_FALSE(library.saveBeforeQuit());
    EXPECT_EQ(readFile(file), onDisk);

    // A note is saved, and the vectors with it.
    library.updateTab(library.data().tabs[3].id, [](SavedTab& t) { t.note = "Notiz"; });
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(savesBegun(made.take(false)), 1u);
    const LibraryData saved = LibraryStore(file).load();
    EXPECT_EQ(saved.tabs.at(3).note, "Notiz");
    EXPECT_EQ(saved.embedderKind, embedder.kind());
    EXPECT_EQ(saved.embeddings, filled.embeddings);
}

// A tab that had no vector yet is removed or edited while the missing vectors are computed: the cache
// stays as it was, but the step computed from the tab as it was no longer fits. Begun again, the fill
// gives every tab the vector of its text as it is now, and none to a tab that is gone.
TEST(Library, VectorsComputedBeforeAChangeOfAVectorlessTabAreNotKept) {
    const std::vector<std::pair<std::string, std::function<void(Library&, const Uuid&)>>> changes = {
        {"removed", [](Library& library, const Uuid& id) {
             library.mutate([&](LibraryData& data) { data.tabs.eraseId(id); });
         }},
        {"note", [](Library& library, const Uuid& id) {
             library.mutate([&](LibraryData& data) { LibraryEdits::setNote(data, id, "neu geschrieben"); });
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        TempFolder folder;
        const auto file = folder / "library.json";
        LibraryData written = SyntheticLibrary::make(40, 22);
        written.embeddings.clear();
        written.embedderKind.clear();
        writeFile(file, LibraryStore::encode(written));
        Library library{LibraryStore(file)};
        const auto embedder = std::make_shared<const Embedder>(false);
        VectorFill fill(embedder);

        ASSERT_EQ(fill.begin(library.data()), 40u);
        std::optional<AddedVectors> step = fill.next();
        ASSERT_TRUE(step);
        const Uuid touched = library.data().tabs[7].id;
        change(library, touched);
        ASSERT_TRUE(library.data().embeddings.sameAs(step->before)); // the change erased no vector
        EXPECT_FALSE(library.keepVectors(std::move(*step)));
        EXPECT_TRUE(library.data().embeddings.empty());

        fill.begin(library.data());
        while ((step = fill.next())) ASSERT_TRUE(library.keepVectors(std::move(*step)));
        LibraryData expected = library.data();
        expected.embeddings.clear();
        ASSERT_TRUE(embedder->ensureEmbeddings(expected));
        EXPECT_EQ(library.data().embeddings, expected.embeddings);
        EXPECT_EQ(library.data().embeddings.size(), library.data().tabs.size());
    }
}

TEST(Library, TwoProcessesWritingInTurnLoseNoAcknowledgedChange) {
    TempFolder folder;
    const auto file = folder / "library.json";
    constexpr int rounds = 150;
    LibraryStore(file).save(libraryWithTabs(2 * rounds));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        {
            // Each answer comes once its note is saved; a failed save is that call's error.
            MCPServer server{LibraryStore(file)};
            for (int n = rounds + 1; n <= 2 * rounds; ++n) {
                nlohmann::json result =
                    server.callTool("add_note", {{"id", numberedId(n).string()}, {"note", "mcp " + std::to_string(n)}});
                if (result.at("isError").get<bool>()) ++failures;
            }
        } // the server and its threads end before the child does
        ::_exit(failures == 0 ? 0 : 1);
    }

    Library library{LibraryStore(file)};
    std::vector<int> acknowledged;
    for (int n = 1; n <= rounds; ++n) {
        library.updateTab(numberedId(n), [n](SavedTab& t) { t.note = "app " + std::to_string(n); });
        library.mutate([n](LibraryData& d) { d.tabs.push_back(numberedTab(1000 + n)); });
        library.flush();
        if (!library.lastError()) acknowledged.push_back(n);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the MCP server failed to save a note";
    EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(rounds)) << library.lastError().value_or("");

    const LibraryData onDisk = LibraryStore(file).load();
    for (int n : acknowledged) {
        ASSERT_NE(findTab(onDisk, n), nullptr);
        EXPECT_EQ(findTab(onDisk, n)->note, "app " + std::to_string(n));
        EXPECT_NE(findTab(onDisk, 1000 + n), nullptr) << 1000 + n;
    }
    for (int n = rounds + 1; n <= 2 * rounds; ++n) {
        ASSERT_NE(findTab(onDisk, n), nullptr);
        EXPECT_EQ(findTab(onDisk, n)->note, "mcp " + std::to_string(n));
    }
    // The library ends with what the file holds.
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_EQ(library.data().tabs, onDisk.tabs);
}

// A check for another program's write while a save is still queued leaves the file to that save, which
// merges both sides; nothing of either is lost, and the check does not wait.
TEST(Library, ACheckWhileASaveIsQueuedLeavesTheMergeToTheSave) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(libraryWithTabs(2));
    Library library{LibraryStore(file)};
    {
        fileio::FileLock held(fileio::lockFileFor(file)); // the writer waits for this lock
        library.updateTab(numberedId(1), [](SavedTab& t) { t.note = "hier"; });
        LibraryStore other(file);
        LibraryData theirs = other.load();
        theirs.tabs[1].note = "dort";
        ASSERT_TRUE(fileio::writeAtomically(file, LibraryStore::encode(theirs)) == std::nullopt);
        library.reloadIfChangedOnDisk();
        EXPECT_EQ(findTab(library.data(), 1)->note, "hier");
    }
    library.flush();
    EXPECT_EQ(findTab(library.data(), 1)->note, "hier");
    EXPECT_EQ(findTab(library.data(), 2)->note, "dort");
    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(findTab(onDisk, 1)->note, "hier");
    EXPECT_EQ(findTab(onDisk, 2)->note, "dort");
}

// Loading in the background: the library starts empty, the writer reads the file, and the owner
// takes its value over; changes made before that are merged into it, and nothing is written over
// the file before the takeover.
TEST(Library, ABackgroundLoadTakesTheFileOverWithTheOwnersChangesOfTheMeantime) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(libraryWithTabs(3));
    const std::string before = readFile(file);
    Library library{LibraryStore(file), {}, {}, Library::Load::inBackground};
    Recorder recorder;
    recorder.attach(library);
    EXPECT_FALSE(library.isLoaded());
    EXPECT_TRUE(library.data().tabs.empty());

    library.mutate([](LibraryData& d) { d.context.folderPaths.push_back("/projekte/a"); });
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(4)); });
    // The value is taken over on the owner's thread only (here: when a change polls, or at flush).
    if (!library.isLoaded()) {
        EXPECT_EQ(readFile(file), before);
    }

    library.flush();
    EXPECT_TRUE(library.isLoaded());
    EXPECT_FALSE(library.lastError());
    ASSERT_EQ(library.data().tabs.size(), 4u);
    for (int n = 1; n <= 4; ++n) EXPECT_NE(findTab(library.data(), n), nullptr) << n;
    EXPECT_EQ(library.data().context.folderPaths, std::vector<std::string>{"/projekte/a"});
    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(onDisk.tabs, library.data().tabs);
    EXPECT_EQ(onDisk.context.folderPaths, std::vector<std::string>{"/projekte/a"});
    // The two changes and the takeover, each before and after.
    EXPECT_EQ(recorder.events.size(), 6u);
}

// Without changes of its own the library takes the file over whole; a missing file gives the
// empty library and a later change writes it.
TEST(Library, ABackgroundLoadOfAMissingFileGivesTheEmptyLibrary) {
    TempFolder folder;
    const auto file = folder / "library.json";
    Library library{LibraryStore(file), {}, {}, Library::Load::inBackground};
    library.flush();
    EXPECT_TRUE(library.isLoaded());
    EXPECT_TRUE(library.data().tabs.empty());
    EXPECT_FALSE(std::filesystem::exists(file));
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(1)); });
    library.flush();
    EXPECT_EQ(LibraryStore(file).load().tabs.size(), 1u);
}

// The value read, loaded at once or in the background, has room for a run's new tabs: the first
// run's appends move none of the tabs read (at 100,000 tabs, several milliseconds of the owner's thread).
TEST(Library, TheValueReadHasRoomForTheTabsOfARun) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(libraryWithTabs(3000));
    for (const Library::Load load : {Library::Load::now, Library::Load::inBackground}) {
        Library library{LibraryStore(file), {}, {}, load};
        library.flush();
        ASSERT_TRUE(library.isLoaded());
        const TabList& tabs = library.data().tabs;
        ASSERT_EQ(tabs.size(), 3000u);
        EXPECT_GE(tabs.capacity(), 3000u + 1024u) << (load == Library::Load::now ? "now" : "in background");
    }
}

// The owner's value after a background load is a copy of its own: its later changes stay out of the
// base that saves merge another program's write against, so both sides' notes reach the file.
TEST(Library, AfterABackgroundLoadTheOwnersAndAnotherProgramsChangesMeetInTheFile) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(libraryWithTabs(3));
    Library library{LibraryStore(file), {}, {}, Library::Load::inBackground};
    library.flush();
    ASSERT_TRUE(library.isLoaded());
    library.updateTab(numberedId(1), [](SavedTab& t) { t.note = "hier"; });
    library.flush();

    LibraryData theirs = LibraryStore(file).load();
    for (SavedTab& tab : theirs.tabs)
        if (tab.id == numberedId(2)) tab.note = "dort";
    writeByOtherProgram(file, theirs, *library.store().modificationDate() + seconds(2));
    library.updateTab(numberedId(3), [](SavedTab& t) { t.note = "auch"; });
    library.flush();

    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(findTab(onDisk, 1)->note, "hier");
    EXPECT_EQ(findTab(onDisk, 2)->note, "dort");
    EXPECT_EQ(findTab(onDisk, 3)->note, "auch");
    EXPECT_EQ(onDisk.tabs, library.data().tabs);
}

// The reload of another program's write is read on the writer thread; a change the owner makes
// before it is taken over is merged into it, so neither side's change is lost.
TEST(Library, AReloadKeepsTheOwnersChangesMadeWhileTheFileWasRead) {
    TempFolder folder;
    const auto file = folder / "library.json";
    LibraryStore(file).save(libraryWithTabs(2));
    Library library{LibraryStore(file)};
    LibraryData theirs = LibraryStore(file).load();
    theirs.tabs[0].note = "von dort";
    writeByOtherProgram(file, theirs, *library.store().modificationDate() + seconds(2));

    library.reloadIfChangedOnDisk();
    library.updateTab(numberedId(2), [](SavedTab& t) { t.note = "von hier"; });
    library.flush();
    EXPECT_EQ(findTab(library.data(), 1)->note, "von dort");
    EXPECT_EQ(findTab(library.data(), 2)->note, "von hier");
    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(findTab(onDisk, 1)->note, "von dort");
    EXPECT_EQ(findTab(onDisk, 2)->note, "von hier");
}

namespace {

// The names of the library's temporary files in `folder` (the lock file is not one).
std::vector<std::string> temporaryFilesOf(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const std::string& entry : TempFolder::listing(folder))
        if (entry.starts_with(".library.json.") && entry != ".library.json.lock") found.push_back(entry);
    return found;
}

// The test below runs its saving app as this test program again, told so by the environment, rather
// than as a plain fork: by then the test has threads (the library's pool), and a forked copy of a
// program with threads may start none of its own before it execs.
constexpr const char* saveUntilKilledVariable = "KOBALIND_TEST_SAVE_UNTIL_KILLED";

pid_t startSavingUntilKilled(const std::filesystem::path& file) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(saveUntilKilledVariable) + "=" + file.string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=Library.TemporaryFilesOfKilledSavesGoAtTheNextStart";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(quiet, STDOUT_FILENO);
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(quiet);
    return child;
}

} // namespace

// The app killed while it saves (ten times, each kill while a temporary file of its save is there): the
// file stays whole, the next start removes what the killed saves left, before any change, and after a
// clean save only the file and the writers' lock file are there.
TEST(Library, TemporaryFilesOfKilledSavesGoAtTheNextStart) {
    if (const char* saving = std::getenv(saveUntilKilledVariable)) {
        Library library{LibraryStore(saving)};
        const Uuid id = library.data().tabs.at(100).id;
        for (int n = 0;; ++n) {
            library.updateTab(id, [n](SavedTab& t) { t.note = "Notiz " + std::to_string(n); });
            library.flush();
        }
    }
    TempFolder folder;
    const auto file = folder / "library.json";
    SyntheticLibrary::writeTo(file, SyntheticLibrary::make(2000, 7));
    std::mt19937 random(5);
    std::size_t leftBehind = 0;
    for (int round = 0; round < 10; ++round) {
        const std::vector<std::string> before = temporaryFilesOf(folder.path());
        const pid_t child = startSavingUntilKilled(file);
        ASSERT_GE(child, 0);
        auto appeared = [&] {
            for (const std::string& name : temporaryFilesOf(folder.path()))
                if (std::find(before.begin(), before.end(), name) == before.end()) return true;
            return false;
        };
        // The kill lands while a save is half done: the app is stopped a varying while after a temporary
        // file appeared and killed only if one is still there, else it goes on to its next save.
        int status = 0;
        for (;;) {
            while (!appeared()) {
                ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the saving app ended by itself";
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
            ::kill(child, SIGSTOP);
            ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
            ASSERT_TRUE(WIFSTOPPED(status));
            if (appeared()) break;
            ::kill(child, SIGCONT);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        leftBehind = temporaryFilesOf(folder.path()).size();
        EXPECT_EQ(LibraryStore(file).load().tabs.size(), 2000u) << round;
    }
    ASSERT_GT(leftBehind, 0u) << "the last kill did not land during a write";

    {
        Library library{LibraryStore(file)};
        EXPECT_EQ(temporaryFilesOf(folder.path()), std::vector<std::string>{});
        library.mutate([](LibraryData& d) { d.tabs.at(0).note = "sauber"; });
        library.flush();
        EXPECT_FALSE(library.lastError());
    }
    EXPECT_EQ(TempFolder::listing(folder.path()), (std::vector<std::string>{"library.json"}));
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).note, "sauber");
}

namespace {

// HOME pointed at a folder of the test's own while it lives.
class HomeGuard {
  public:
    explicit HomeGuard(const std::filesystem::path& home) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeGuard() {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

  private:
    std::optional<std::string> old_;
};

std::vector<std::filesystem::path> unsavedCopies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const std::string& name : TempFolder::listing(folder))
        if (name.starts_with("library.ungespeichert-")) found.push_back(folder / name);
    return found;
}

} // namespace

// Saves that fail for every user, root included: a folder with content where the file belongs (the
// rename cannot replace it), or a plain file where a folder of the path belongs. The change stays in
// memory; once the cause has passed, the next check (the app's activation or timer) saves it without
// a further change.
TEST(Library, AFailedSaveIsTriedAgainAtTheNextCheck) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> block, unblock;
    };
    const std::vector<Case> cases = {
        {"folder at the file",
         [](const std::filesystem::path& file) {
             std::filesystem::create_directories(file / "x");
         },
         [](const std::filesystem::path& file) { std::filesystem::remove_all(file); }},
        {"file in the path",
         [](const std::filesystem::path& file) {
             std::filesystem::remove_all(file.parent_path());
             writeFile(file.parent_path(), "kein Ordner");
         },
         [](const std::filesystem::path& file) {
             std::filesystem::remove(file.parent_path());
             std::filesystem::create_directories(file.parent_path());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "Kobalind" / "library.json";
        Library library{LibraryStore(file)};
        library.replace(libraryWithTab("Eins"));
        library.flush();
        ASSERT_FALSE(library.lastError());

        std::filesystem::remove(file);
        c.block(file);
        library.mutate([](LibraryData& d) { d.tabs[0].note = "Notiz"; });
        library.flush();
        ASSERT_TRUE(library.lastError());
        EXPECT_EQ(library.lastError()->rfind("Speichern fehlgeschlagen: ", 0), 0u);

        // Still blocked: the check tries again, fails again, and keeps the change in memory.
        library.reloadIfChangedOnDisk();
        library.flush();
        EXPECT_TRUE(library.lastError());
        EXPECT_EQ(library.data().tabs.at(0).note, "Notiz");

        c.unblock(file);
        library.reloadIfChangedOnDisk();
        library.flush();
        EXPECT_FALSE(library.lastError()) << library.lastError().value_or("");
        EXPECT_EQ(LibraryStore(file).load().tabs.at(0).note, "Notiz");
    }
}

// A file that could not be read (here a FIFO, which stops root too) is not written over; changes made
// meanwhile are merged into the file once it can be read, instead of being thrown away by the reload.
TEST(Library, ChangesMadeWhileTheFileWasUnreadableAreMergedIntoItLater) {
    TempFolder folder;
    const auto file = folder / "library.json";
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    Library library{LibraryStore(file)};
    library.mutate([](LibraryData& d) { d.tabs.push_back(numberedTab(2)); });
    library.flush();
    ASSERT_TRUE(library.lastError());

    std::filesystem::remove(file);
    LibraryData other;
    other.tabs.push_back(numberedTab(1));
    writeByOtherProgram(file, other, dateNow());
    library.reloadIfChangedOnDisk();
    library.flush();
    EXPECT_FALSE(library.lastError());
    const LibraryData onDisk = LibraryStore(file).load();
    ASSERT_EQ(onDisk.tabs.size(), 2u);
    EXPECT_EQ(library.data().tabs.size(), 2u);
}

// At quit a failed save is tried once more; when that fails too, the library in memory goes to a copy
// of its own (beside the file, or in the home folder when that folder cannot be written), never over
// the file, and the returned sentence says where.
TEST(Library, QuitKeepsAnUnsavedLibraryAsACopy) {
    TempFolder folder;
    TempFolder home;
    HomeGuard guard(home.path());

    {
        // The cause passed before quitting: the last try saves.
        const auto file = folder / "eins" / "library.json";
        Library library{LibraryStore(file)};
        std::filesystem::create_directories(file / "x");
        library.replace(libraryWithTab("Eins"));
        library.flush();
        ASSERT_TRUE(library.lastError());
        std::filesystem::remove_all(file);
        EXPECT_EQ(library.saveBeforeQuit(), std::nullopt);
        EXPECT_EQ(LibraryStore(file).load().tabs.at(0).title, "Eins");
        EXPECT_TRUE(unsavedCopies(file.parent_path()).empty());
    }
    {
        // A folder stands at the file: the copy goes beside it.
        const auto file = folder / "zwei" / "library.json";
        std::filesystem::create_directories(file / "x");
        Library library{LibraryStore(file, [] { return Date(seconds(1750230000)); })};
        library.replace(libraryWithTab("Zwei"));
        const std::optional<std::string> said = library.saveBeforeQuit();
        ASSERT_TRUE(said);
        const auto copy = file.parent_path() / "library.ungespeichert-1750230000.json";
        EXPECT_EQ(said->rfind("Speichern fehlgeschlagen: ", 0), 0u) << *said;
        EXPECT_NE(said->find(copy.string()), std::string::npos) << *said;
        EXPECT_EQ(readFile(copy), LibraryStore::encode(library.data()));
        EXPECT_TRUE(std::filesystem::is_directory(file));
        // A second quit keeps the first copy and makes another.
        ASSERT_TRUE(library.saveBeforeQuit());
        EXPECT_EQ(unsavedCopies(file.parent_path()).size(), 2u);
        EXPECT_EQ(readFile(copy), LibraryStore::encode(library.data()));
    }
    {
        // The folder cannot be made: the copy goes to the home folder.
        const auto file = folder / "drei" / "library.json";
        writeFile(file.parent_path(), "kein Ordner");
        Library library{LibraryStore(file)};
        library.replace(libraryWithTab("Drei"));
        const std::optional<std::string> said = library.saveBeforeQuit();
        ASSERT_TRUE(said);
        const auto copies = unsavedCopies(home.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(said->find(copies[0].string()), std::string::npos) << *said;
        EXPECT_EQ(LibraryStore(copies[0]).load().tabs.at(0).title, "Drei");
        EXPECT_EQ(readFile(file.parent_path()), "kein Ordner");
    }
}

// Edits back to back while the writer saves: each save writes the snapshot it took, and the edits made
// meanwhile follow with the next save, so after the last one the file holds every edit.
TEST(LibrarySnapshots, EditsMadeWhileASaveRunsEndUpInTheFile) {
    TempFolder folder;
    const auto file = folder / "library.json";
    SyntheticLibrary::writeTo(file, SyntheticLibrary::make(2000, 11));
    Library library{LibraryStore(file)};
    std::vector<Uuid> ids;
    for (const SavedTab& tab : library.data().tabs) ids.push_back(tab.id);

    for (int round = 0; round < 60; ++round) {
        const Uuid& id = ids[static_cast<std::size_t>(round * 37) % ids.size()];
        library.updateTab(id, [&](SavedTab& tab) { tab.note = "Notiz " + std::to_string(round); });
        if (round % 20 == 5) library.mutate([&](LibraryData& d) { d.tabs.push_back(numberedTab(round)); });
        if (round % 20 == 9) library.mutate([&](LibraryData& d) { LibraryEdits::removeTab(d, ids[0]); });
    }
    library.flush();
    ASSERT_FALSE(library.lastError());

    const LibraryData written = LibraryStore(file).load();
    EXPECT_EQ(written.tabs, library.data().tabs);
    EXPECT_EQ(written.embeddings, library.data().embeddings);
    EXPECT_EQ(written.tabs.size(), 2000u + 3u - 1u);
    for (int round = 40; round < 60; ++round) {
        const SavedTab* tab = written.tab(ids[static_cast<std::size_t>(round * 37) % ids.size()]);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->note, "Notiz " + std::to_string(round));
    }
}

// A value taken from the library (as a background check takes it) stays as it was when the library
// changes afterwards, and the library's own value is not held back by it.
TEST(LibrarySnapshots, ASnapshotTakenBeforeAnEditDoesNotSeeIt) {
    TempFolder folder;
    Library library{LibraryStore(folder.path() / "library.json")};
    library.mutate([](LibraryData& d) {
        for (int n = 1; n <= 3; ++n) d.tabs.push_back(numberedTab(n));
        d.embeddings[numberedId(2).string()] = {1.0f, 2.0f};
    });
    const LibraryData before = library.data();

    library.updateTab(numberedId(2), [](SavedTab& tab) { tab.note = "danach"; });
    library.mutate([](LibraryData& d) {
        LibraryEdits::dropVector(d, numberedId(2));
        d.tabs.erase(d.tabs.begin());
    });
    library.flush();

    EXPECT_EQ(before.tabs.size(), 3u);
    EXPECT_EQ(before.tabs[1].note, "");
    EXPECT_EQ(before.embeddings.count(numberedId(2).string()), 1u);
    ASSERT_EQ(library.data().tabs.size(), 2u);
    EXPECT_EQ(library.data().tabs[0].note, "danach");
    EXPECT_TRUE(library.data().embeddings.empty());
    EXPECT_EQ(LibraryStore(folder.path() / "library.json").load().tabs, library.data().tabs);
}
