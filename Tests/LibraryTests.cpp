#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include "TempFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

using namespace kobalind;
using test::readFile;
using test::TempFolder;
using test::writeFile;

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

const std::vector<Event> dataThenSaved{Event::dataWillChange, Event::dataDidChange,
                                       Event::lastErrorWillChange, Event::lastErrorDidChange};

} // namespace

TEST(Library, ChangesArePublishedThenWrittenAtOnce) {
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
    EXPECT_EQ(recorder.events, dataThenSaved);
    EXPECT_EQ(seenBefore, std::vector<std::size_t>{0});
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(readFile(file), LibraryStore::encode(library.data()));

    library.mutate([](LibraryData& d) { d.tabs[0].note = "Notiz"; });
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).note, "Notiz");

    // An unknown id changes nothing but is still published and written.
    recorder.events.clear();
    touch(file, Date(seconds(1)));
    library.updateTab(Uuid::random(), [](SavedTab& t) { t.title = "nie"; });
    EXPECT_EQ(recorder.events, dataThenSaved);
    EXPECT_GT(library.store().modificationDate(), Date(seconds(1)));
    EXPECT_EQ(library.data().tabs.at(0).title, "Eins");

    library.updateTab(library.data().tabs[0].id, [](SavedTab& t) { t.title = "Zwei"; });
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).title, "Zwei");
}

TEST(Library, FailedSaveKeepsTheValueInMemoryAndTheOldFile) {
    TempFolder folder;
    const auto file = folder / "library.json";
    Library library{LibraryStore(file)};
    library.replace(libraryWithTab("Alt"));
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
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);

    ASSERT_TRUE(library.lastError());
    EXPECT_EQ(library.lastError()->rfind("Speichern fehlgeschlagen: ", 0), 0u) << *library.lastError();
    EXPECT_EQ(library.data().tabs.at(0).title, "Neu");
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(TempFolder::listing(folder.path()), std::vector<std::string>{"library.json"});

    // The next successful save writes everything, the failed change included, and clears the error.
    library.mutate([](LibraryData& d) { d.tabs[0].note = "danach"; });
    EXPECT_FALSE(library.lastError());
    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(onDisk.tabs.at(0).title, "Neu");
    EXPECT_EQ(onDisk.tabs.at(0).text.size(), 256u * 1024);
}

TEST(Library, ReloadsOnlyWritesMoreThanHalfASecondAfterItsOwn) {
    TempFolder folder;
    const auto file = folder / "library.json";
    Library library{LibraryStore(file)};
    library.replace(libraryWithTab("Eigen"));
    const Date own = *library.store().modificationDate();

    writeByOtherProgram(file, libraryWithTab("Fremd 0.3 s"), own + milliseconds(300));
    library.reloadIfChangedOnDisk();
    EXPECT_EQ(library.data().tabs.at(0).title, "Eigen");

    writeByOtherProgram(file, libraryWithTab("Fremd 1 s"), own + seconds(1));
    Recorder recorder;
    recorder.attach(library);
    library.reloadIfChangedOnDisk();
    EXPECT_EQ(library.data().tabs.at(0).title, "Fremd 1 s");
    EXPECT_EQ(recorder.events, (std::vector<Event>{Event::dataWillChange, Event::dataDidChange}));

    // The same date again does not reload a second time.
    library.reloadIfChangedOnDisk();
    EXPECT_EQ(recorder.events.size(), 2u);

    // A deleted file leaves the value alone; the next change writes the file anew.
    std::filesystem::remove(file);
    library.reloadIfChangedOnDisk();
    EXPECT_EQ(library.data().tabs.at(0).title, "Fremd 1 s");
    library.mutate([](LibraryData&) {});
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).title, "Fremd 1 s");
}

TEST(Library, LoadsAFileThatAppearsAfterConstruction) {
    TempFolder folder;
    const auto file = folder / "library.json";
    Library library{LibraryStore(file)};
    library.reloadIfChangedOnDisk();
    EXPECT_TRUE(library.data().tabs.empty());
    writeByOtherProgram(file, libraryWithTab("Neu da"), Date(seconds(1750230000)));
    library.reloadIfChangedOnDisk();
    EXPECT_EQ(library.data().tabs.at(0).title, "Neu da");
}

TEST(Library, ABrokenFileWrittenByAnotherProgramIsCopiedAsideAndGivesTheEmptyLibrary) {
    TempFolder folder;
    const auto file = folder / "library.json";
    const Date now = Date(seconds(1750230000));
    Library library{LibraryStore(file, [now] { return now; })};
    library.replace(libraryWithTab("Eigen"));
    writeFile(file, "{kaputt");
    touch(file, *library.store().modificationDate() + seconds(2));
    library.reloadIfChangedOnDisk();
    EXPECT_TRUE(library.data().tabs.empty());
    EXPECT_EQ(readFile(folder / "library.defekt-1750230000.json"), "{kaputt");
    // The next change writes the empty library plus that change over the broken file.
    library.mutate([](LibraryData& d) { d.embedderKind = "k"; });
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
    ASSERT_TRUE(library.lastError());
    EXPECT_EQ(*library.lastError(), "Speichern fehlgeschlagen: Die Bibliothek «" + file.string() +
                                        "» konnte nicht gelesen werden (Am Ort der Datei liegt ein Ordner). "
                                        "Sie wird nicht überschrieben, damit nichts verloren geht.");
    EXPECT_TRUE(std::filesystem::is_directory(file));

    // Still unreadable at the next check: the value in memory stays.
    library.reloadIfChangedOnDisk();
    EXPECT_EQ(library.data().tabs.at(0).title, "Neu");

    // Readable again, even with an older date: the check takes the real library over, and saving works.
    std::filesystem::remove(file);
    writeByOtherProgram(file, libraryWithTab("Echt"), Date(seconds(100)));
    library.reloadIfChangedOnDisk();
    EXPECT_EQ(library.data().tabs.at(0).title, "Echt");
    library.mutate([](LibraryData& d) { d.tabs[0].note = "ok"; });
    EXPECT_FALSE(library.lastError());
    EXPECT_EQ(LibraryStore(file).load().tabs.at(0).note, "ok");
}
