// The library window's lists: which tabs each sidebar choice lists and in which order, the open
// hint of a tab, and the search with its pause after typing and its stale-result rule.

#include "AppModelFixture.h"

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

SavedTab tab(const std::string& title, double savedAt, std::int64_t tabIndex = 1) {
    const std::string url = "https://example.org/" + title;
    return SavedTab::make(Uuid::random(), url, title, std::nullopt, at(savedAt), Uuid::random(), 1, tabIndex);
}

std::vector<std::string> titles(const std::vector<SavedTab>& tabs) {
    std::vector<std::string> out;
    for (const SavedTab& t : tabs) out.push_back(t.title);
    return out;
}

// A small library with every kind of list in it.
struct Lists {
    LibraryData data;
    Uuid topic = Uuid::random(), window = Uuid::random();
    Lists() {
        // Library order: a run at 1000 saved b2 (position 2) before b1 (position 1); c later.
        SavedTab b2 = tab("b2", 1000, 2), b1 = tab("b1", 1000, 1), c = tab("c", 2000, 5), d = tab("d", 500, 1);
        SavedTab e = tab("e", 1000, 2); // same time and position as b2: keeps library order after it
        b2.reminderAt = at(9000);
        c.reminderAt = at(100); // in the past
        d.reminderAt = at(9000); // same date as b2: library order
        b1.note = " \n"; // blank but not empty
        c.note = "lesen";
        data.tabs = {b2, b1, c, d, e};
        data.topics = {{topic, "Thema", "gelb", {d.id, b1.id, c.id}, false}};
        data.windows = {{window, at(1000), "Fenster 1", {b1.id, b2.id}}};
        const Uuid gone = Uuid::random();
        data.hints = {{Uuid::random(), c.id, "Passt zu Reise", at(1), false},
                      {Uuid::random(), gone, "Tab gelöscht", at(2), false},
                      {Uuid::random(), d.id, "Verworfen", at(3), true},
                      {Uuid::random(), b2.id, "Zweiter", at(4), false},
                      {Uuid::random(), c.id, "Nochmals c", at(5), false}};
    }
};

} // namespace

class AppModelSearchTests : public QObject {
    Q_OBJECT
  private slots:
    void init() { CoreEnvironment::set({.languageModelOff = true}); }

    void listsBySelection_data();
    void listsBySelection();
    void listsAreCopiesOfTheReferences();
    void listsFollowEveryLibraryChange();
    void hintOfATab();
    void selectionEqualityAndHash();

    void typingQuicklyRunsOneSearchAfterThePause();
    void staleResultIsDropped();
    void blankQueryClearsAtOnce();
    void visibleTabsFollowTheQuery();
    void searchFollowsEditsOfTheLibrary();
    void aQueryTypedWhileTheLibraryLoadsSearchesItsTabs();
    void vectorsTheFileLacksAreKeptUntilTheNextSave();
};

// MARK: - Lists

void AppModelSearchTests::listsBySelection_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("all: newest first, position breaks ties") << 0 << QStringList{"c", "b1", "b2", "e", "d"};
    QTest::newRow("topic") << 1 << QStringList{"c", "b1", "d"};
    QTest::newRow("window") << 2 << QStringList{"b1", "b2"};
    QTest::newRow("unknown topic") << 3 << QStringList{};
    QTest::newRow("window id as topic") << 4 << QStringList{};
    QTest::newRow("reminders: earliest first, past ones too") << 5 << QStringList{"c", "b2", "d"};
    QTest::newRow("notes: blank counts") << 6 << QStringList{"c", "b1"};
    QTest::newRow("hints: once per open hint, in hint order") << 7 << QStringList{"c", "b2", "c"};
}

void AppModelSearchTests::listsBySelection() {
    QFETCH(int, which);
    QFETCH(QStringList, expected);
    Lists lists;
    ModelFixture f(lists.data);
    auto model = f.model();
    const SidebarSelection selections[] = {SidebarSelection::all(),           SidebarSelection::topic(lists.topic),
                                           SidebarSelection::window(lists.window), SidebarSelection::topic(Uuid::random()),
                                           SidebarSelection::topic(lists.window), SidebarSelection::reminders(),
                                           SidebarSelection::notes(),         SidebarSelection::hints()};
    QStringList got;
    for (const std::string& t : titles(model->tabs(selections[which]))) got << QString::fromStdString(t);
    QCOMPARE(got, expected);
}

void AppModelSearchTests::listsAreCopiesOfTheReferences() {
    Lists lists;
    ModelFixture f(lists.data);
    auto model = f.model();
    for (const SidebarSelection& s : {SidebarSelection::all(), SidebarSelection::reminders(), SidebarSelection::hints()}) {
        const auto refs = model->tabRefs(s);
        const auto tabs = model->tabs(s);
        QCOMPARE(refs.size(), tabs.size());
        for (std::size_t i = 0; i < refs.size(); ++i) QVERIFY(*refs[i] == tabs[i]);
    }
}

void AppModelSearchTests::hintOfATab() {
    Lists lists;
    ModelFixture f(lists.data);
    auto model = f.model();
    const LibraryData& data = f.library->data();
    QCOMPARE(model->hint(data.tabs[2])->reason, std::string("Passt zu Reise")); // the first open one
    QVERIFY(!model->hint(data.tabs[3]));                                         // only a dismissed hint
    QVERIFY(!model->hint(data.tabs[4]));                                         // none at all
}

void AppModelSearchTests::selectionEqualityAndHash() {
    const Uuid x = Uuid::random();
    QVERIFY(SidebarSelection::topic(x) == SidebarSelection::topic(x));
    QVERIFY(!(SidebarSelection::topic(x) == SidebarSelection::window(x)));
    QVERIFY(!(SidebarSelection::topic(x) == SidebarSelection::topic(Uuid::random())));
    QCOMPARE(hashValue(SidebarSelection::topic(x)), hashValue(SidebarSelection::topic(x)));
    QVERIFY(hashValue(SidebarSelection::topic(x)) != hashValue(SidebarSelection::window(x)));
    // The id of a case without one plays no part.
    SidebarSelection withStray{SidebarSelection::Kind::notes, x};
    QVERIFY(withStray == SidebarSelection::notes());
    QCOMPARE(hashValue(withStray), hashValue(SidebarSelection::notes()));
}

// MARK: - Search

void AppModelSearchTests::typingQuicklyRunsOneSearchAfterThePause() {
    Lists lists;
    lists.data.tabs[2].title = "Lissabon Reise";
    ModelFixture f(lists.data);
    auto model = f.model();
    std::mutex mutex;
    std::vector<std::string> searched;
    QElapsedTimer typed;
    qint64 firstSearchAfter = -1;
    AppModelProbe::d(*model).search.before = [&](const std::string& q) {
        std::lock_guard lock(mutex);
        if (firstSearchAfter < 0) firstSearchAfter = typed.elapsed();
        searched.push_back(q);
    };
    typed.start();
    model->setQuery("l");
    model->setQuery("lis");
    QCoreApplication::processEvents();
    model->setQuery("lissabon");
    QCoreApplication::processEvents();
    QVERIFY(model->searchResults().empty());
    QTRY_COMPARE(model->searchResults().size(), std::size_t{1});
    QCOMPARE(model->searchResults().front().title, std::string("Lissabon Reise"));
    AppModelProbe::waitForBackgroundWork(*model);
    std::lock_guard lock(mutex);
    QCOMPARE(searched, std::vector<std::string>{"lissabon"});
    QVERIFY2(firstSearchAfter >= 200, "the search waits for the pause after the last keystroke");
}

void AppModelSearchTests::staleResultIsDropped() {
    Lists lists;
    lists.data.tabs[2].title = "Lissabon Reise";
    lists.data.tabs[3].title = "Kamera Test";
    ModelFixture f(lists.data);
    auto model = f.model();
    // The first search is held until the user has typed again.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> entered{0};
    AppModelProbe::d(*model).search.before = [&](const std::string& q) {
        ++entered;
        if (q != "lissabon") return;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
    };
    QSignalSpy published(model.get(), &AppModel::searchResultsChanged);
    model->setQuery("lissabon");
    QTRY_COMPARE(entered.load(), 1);
    model->setQuery("kamera");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    QTRY_COMPARE(model->searchResults().size(), std::size_t{1});
    AppModelProbe::waitForBackgroundWork(*model);
    QCOMPARE(model->searchResults().front().title, std::string("Kamera Test"));
    QCOMPARE(published.count(), 1); // the stale result was never shown
}

void AppModelSearchTests::blankQueryClearsAtOnce() {
    Lists lists;
    lists.data.tabs[2].title = "Lissabon Reise";
    ModelFixture f(lists.data);
    auto model = f.model();
    std::atomic<int> searches{0};
    AppModelProbe::d(*model).search.before = [&](const std::string&) { ++searches; };
    model->setQuery("lissabon");
    QTRY_COMPARE(model->searchResults().size(), std::size_t{1});

    model->setQuery("lissabon r");
    model->setQuery(" \t\xC2\xA0"); // blank: cleared now, the pending search never runs
    QVERIFY(model->searchResults().empty());
    QVERIFY(model->visibleTabs().empty()); // the query is not empty, so the (empty) results show
    QTest::qWait(400);
    AppModelProbe::waitForBackgroundWork(*model);
    QCOMPARE(searches.load(), 1);
    QVERIFY(model->searchResults().empty());
}

void AppModelSearchTests::visibleTabsFollowTheQuery() {
    Lists lists;
    lists.data.tabs[2].title = "Lissabon Reise";
    ModelFixture f(lists.data);
    auto model = f.model();
    model->setSelection(SidebarSelection::notes());
    QCOMPARE(titles(model->visibleTabs()), (std::vector<std::string>{"Lissabon Reise", "b1"}));
    model->setQuery("lissabon");
    QTRY_COMPARE(model->visibleTabs().size(), std::size_t{1});
    QCOMPARE(model->visibleTabRefs().size(), std::size_t{1});
    // A line break is not trimmed: "\n" is a query, with no hit.
    model->setQuery("\n");
    QTest::qWait(300);
    QTRY_VERIFY(model->visibleTabs().empty());
    model->setQuery("");
    QCOMPARE(titles(model->visibleTabs()), (std::vector<std::string>{"Lissabon Reise", "b1"}));
}

// The index stems the library ahead of the first query and again after a change; a query must
// see every change, whether the index has caught up with it yet or not.
// The model keeps the last list it made for as long as the library stays the same; each change,
// whatever it touches, gives the list anew.
void AppModelSearchTests::listsFollowEveryLibraryChange() {
    Lists lists;
    ModelFixture f(lists.data);
    auto model = f.model();
    const auto listed = [&](const SidebarSelection& s) {
        QStringList got;
        for (const SavedTab* t : model->tabRefs(s)) got << QString::fromStdString(t->title);
        return got;
    };
    const SidebarSelection all = SidebarSelection::all(), notes = SidebarSelection::notes(),
                           topic = SidebarSelection::topic(lists.topic), hints = SidebarSelection::hints();
    QCOMPARE(listed(all), (QStringList{"c", "b1", "b2", "e", "d"}));
    QCOMPARE(listed(all), (QStringList{"c", "b1", "b2", "e", "d"})); // the same list again
    f.library->updateTab(lists.data.tabs[3].id, [](SavedTab& t) { t.savedAt = at(3000); });
    QCOMPARE(listed(all), (QStringList{"d", "c", "b1", "b2", "e"}));

    QCOMPARE(listed(notes), (QStringList{"c", "b1"}));
    f.library->updateTab(lists.data.tabs[4].id, [](SavedTab& t) { t.note = "merken"; });
    QCOMPARE(listed(notes), (QStringList{"c", "b1", "e"}));

    QCOMPARE(listed(topic), (QStringList{"d", "c", "b1"}));
    f.library->mutate([&](LibraryData& data) { data.topics.front().tabIds.pop_back(); });
    QCOMPARE(listed(topic), (QStringList{"d", "b1"}));
    // Another list in between, then the topic again: its list follows the change made meanwhile.
    QCOMPARE(listed(all), (QStringList{"d", "c", "b1", "b2", "e"}));
    f.library->mutate([&](LibraryData& data) { data.topics.front().tabIds.push_back(lists.data.tabs[4].id); });
    QCOMPARE(listed(topic), (QStringList{"d", "b1", "e"}));

    QCOMPARE(listed(hints), (QStringList{"c", "b2", "c"}));
    f.library->mutate([](LibraryData& data) { data.hints[3].dismissed = true; });
    QCOMPARE(listed(hints), (QStringList{"c", "c"}));
}

void AppModelSearchTests::searchFollowsEditsOfTheLibrary() {
    Lists lists;
    lists.data.tabs[2].title = "Lissabon Reise";
    ModelFixture f(lists.data);
    auto model = f.model();
    auto passes = [&] { return AppModelProbe::d(*model).search.preparedPasses.load(); };
    // A tab's text changed as every writer of the file changes it: its vector goes with the old text
    // (the model computes the vectors the library lacks after the read and after changes).
    const auto retext = [&](const Uuid& id, const std::function<void(SavedTab&)>& change) {
        f.library->mutate([&](LibraryData& data) {
            change(data.tabs.edit(*data.tabs.find(id)));
            data.embeddings.erase(id.string());
        });
    };
    QTRY_COMPARE(passes(), 1); // at launch
    model->setQuery("lissabon");
    QTRY_COMPARE(titles(model->searchResults()), std::vector<std::string>{"Lissabon Reise"});

    // Searched at once, before the index has gone over the change.
    retext(lists.data.tabs[0].id, [](SavedTab& t) { t.title = "Lissabon Hafen"; });
    model->setQuery("lissabon");
    QTRY_COMPARE(model->searchResults().size(), std::size_t{2});
    QTRY_COMPARE(passes(), 2); // after the change

    // Searched after the index went over the change.
    retext(lists.data.tabs[2].id, [](SavedTab& t) { t.title = "Porto Reise"; });
    QTRY_COMPARE(passes(), 3);
    model->setQuery("lissabon");
    QTRY_COMPARE(titles(model->searchResults()), std::vector<std::string>{"Lissabon Hafen"});
    retext(lists.data.tabs[3].id, [](SavedTab& t) { t.text = "Ein Abend in Lissabon"; });
    QTRY_COMPARE(passes(), 4);
    model->setQuery("lissabon");
    QTRY_COMPARE(model->searchResults().size(), std::size_t{2});
    QCOMPARE(model->searchResults().front().title, std::string("Lissabon Hafen")); // title before page text
}

// The window takes a query while the file is still being read; the search over the empty stand-in
// finds nothing, and once the tabs are there it runs again over them.
void AppModelSearchTests::aQueryTypedWhileTheLibraryLoadsSearchesItsTabs() {
    Lists lists;
    lists.data.tabs[2].title = "Lissabon Reise";
    ModelFixture f(lists.data);
    f.library = std::make_shared<Library>(LibraryStore{f.libraryFile}, Library::Clock{}, Library::Post{},
                                          Library::Load::inBackground);
    auto model = f.model();
    QVERIFY(model->libraryLoading());
    std::atomic<int> ended{0};
    AppModelProbe::d(*model).search.after = [&](const std::string&) { ++ended; };
    model->setQuery("lissabon");
    QTRY_COMPARE(ended.load(), 1); // over the empty stand-in
    QVERIFY(model->libraryLoading());
    QVERIFY(model->searchResults().empty());

    f.library->flush(); // the read has ended and its value is taken over
    QTRY_VERIFY(!model->libraryLoading());
    QTRY_COMPARE(titles(model->searchResults()), std::vector<std::string>{"Lissabon Reise"});
}

// A file without vectors: the model computes them once after the read and keeps them without a save
// of their own; searches then answer as over a file that held them, and the next save (for a note)
// writes them.
void AppModelSearchTests::vectorsTheFileLacksAreKeptUntilTheNextSave() {
    LibraryData data;
    for (int i = 0; i < 40; ++i)
        data.tabs.push_back(tab(i % 2 ? "Lissabon Reise " + std::to_string(i) : "Kamera Test " + std::to_string(i), 1000 + i));
    data.tabs.edit(3).text = "Ein Abend in Lissabon am Hafen";
    ModelFixture f(data);
    const auto fileBytes = [&] {
        QFile file(QString::fromStdString(f.libraryFile));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    };
    const QByteArray written = fileBytes();
    auto model = f.model();
    TabVectors& vectors = *AppModelProbe::d(*model).vectors;
    QTRY_COMPARE(vectors.wholePasses.load(), 1);
    QVERIFY(!vectors.coming);
    LibraryData withVectors = f.library->data();
    QCOMPARE(withVectors.embedderKind, f.embedder->kind());
    QCOMPARE(withVectors.embeddings.size(), data.tabs.size());
    LibraryData expected = f.library->data();
    expected.embeddings.clear();
    f.embedder->ensureEmbeddings(expected);
    QVERIFY(withVectors.embeddings == expected.embeddings);

    // No save for the vectors alone.
    QVERIFY(f.library->isSettled());
    f.library->flush();
    QCOMPARE(fileBytes(), written);

    model->setQuery("lissabon hafen");
    const std::vector<SavedTab> wanted = SearchIndex(f.embedder).search("lissabon hafen", expected, 60);
    QVERIFY(!wanted.empty());
    QTRY_COMPARE(titles(model->searchResults()), titles(wanted));

    model->save([&] {
        SavedTab edited = f.library->data().tabs[0];
        edited.note = "Notiz";
        return edited;
    }());
    f.library->flush();
    const LibraryData saved = LibraryStore{f.libraryFile}.load();
    QCOMPARE(saved.tabs[0].note, std::string("Notiz"));
    QCOMPARE(saved.embedderKind, f.embedder->kind());
    // The edited tab's vector goes with its note, to be computed from the new text; the others are kept.
    QCOMPARE(saved.embeddings.size(), data.tabs.size() - 1);
    QCOMPARE(vectors.wholePasses.load(), 1);
    QTRY_COMPARE(vectors.wholePasses.load(), 2); // the change asks for the one vector it dropped
    QCOMPARE(f.library->data().embeddings.size(), data.tabs.size());
}

KOBALIND_APP_TEST_MAIN(AppModelSearchTests, QCoreApplication)
#include "AppModelSearchTests.moc"
