#include <KobalindCore/System/FileIO.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include "NumberedTabs.h"
#include "TempFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

using namespace kobalind;
using test::readFile;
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
    big.tabs[0].text.assign(256 * 1024, 'x');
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
    EXPECT_EQ(TempFolder::listing(folder.path()), (std::vector<std::string>{".library.json.lock", "library.json"}));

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
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_TRUE(library.data().tabs.empty());
    EXPECT_EQ(readFile(folder / "library.defekt-1750230000.json"), "{kaputt");
    // The next change writes the empty library plus that change over the broken file.
    library.mutate([](LibraryData& d) { d.embedderKind = "k"; });
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(LibraryStore(file).load().embedderKind, "k");
}

// A file that exists but could not be read must survive every change made on the empty stand-in.
TEST(Library, NeverSavesOverAFileItCouldNotRead) {
    TempFolder folder;
    const auto file = folder / "library.json";
    std::filesystem::create_directory(file); // stands for any read error
    Library library{LibraryStore(file)};
    EXPECT_TRUE(library.data().tabs.empty());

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

    // Readable again, even with an older date: the check takes the real library over, and saving works.
    std::filesystem::remove(file);
    writeByOtherProgram(file, libraryWithTab("Echt"), Date(seconds(100)));
    library.reloadIfChangedOnDisk();
    library.flush(); // the file is read on the writer thread
    EXPECT_EQ(library.data().tabs.at(0).title, "Echt");
    library.mutate([](LibraryData& d) { d.tabs[0].note = "ok"; });
    library.flush();
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).note, "ok");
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

// Two programs writing the one file in turn as fast as they can: the app's library (notes on tabs 1-150,
// new tabs 1001-1150) and the MCP server in another process (notes on tabs 151-300). Every change either
// side was told is saved must be in the file at the end.
TEST(Library, TwoProcessesWritingInTurnLoseNoAcknowledgedChange) {
    TempFolder folder;
    const auto file = folder / "library.json";
    constexpr int rounds = 150;
    LibraryStore(file).save(libraryWithTabs(2 * rounds));

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MCPServer server{LibraryStore(file)};
        int failures = 0;
        for (int n = rounds + 1; n <= 2 * rounds; ++n) {
            nlohmann::json result =
                server.callTool("add_note", {{"id", numberedId(n).string()}, {"note", "mcp " + std::to_string(n)}});
            if (result.at("isError").get<bool>()) ++failures;
        }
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
