// The app model's state: construction from the stored settings, the settings it writes back, the
// library's changes forwarded as its own, the tab lists of the sidebar and the search.

#include "AppTestEnvironment.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Services/LoginItem.h>

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Fmt.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <chrono>
#include <memory>
#include <variant>

using namespace kobalind;
using namespace kobalind::app;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(std::string)

namespace {

Date at(double seconds) { return dateFromSeconds(seconds); }

SavedTab tab(const std::string& url, Date savedAt, std::int64_t tabIndex = 1) {
    return SavedTab::make(Uuid::random(), url, url, std::nullopt, savedAt, Uuid::random(), 1, tabIndex);
}

// A model over its own library file and settings file, with a fixed clock.
struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<Library> library;
    std::shared_ptr<Embedder> embedder = std::make_shared<Embedder>(false);
    std::unique_ptr<QSettings> settings;

    std::string file;

    explicit Fixture(LibraryData data = {}) {
        file = (dir.path() + "/library.json").toStdString();
        LibraryStore store{file};
        store.save(data);
        library = std::make_shared<Library>(LibraryStore{file});
        settings = std::make_unique<QSettings>(dir.path() + "/settings.conf", QSettings::IniFormat);
    }

    std::unique_ptr<AppModel> model() {
        AppEnvironment env;
        env.now = [] { return at(1'778'174'000); };
        env.settings = settings.get();
        return std::make_unique<AppModel>(library, embedder, env);
    }

    // What another reader of the settings file finds.
    QVariant stored(const char* key) const {
        QSettings other(dir.path() + "/settings.conf", QSettings::IniFormat);
        return other.value(key);
    }
};

} // namespace

class AppModelTests : public QObject {
    Q_OBJECT
  private slots:
    void firstLaunchReadsDefaults();
    void storedOptionsAreRead_data();
    void storedOptionsAreRead();
    void settingOptionsStoresThemEvenWhenUnchanged();
    void booleanSettingsRoundTrip();
    void selectionStartsOnFirstTopic();
    void aRunAskedForWhileTheLibraryLoadsWaitsForIt();
    void emptyingWhileTheLibraryLoadsEmptiesWhatWasLoaded();
    void libraryChangesAreForwardedOnce();
    void countsFollowEveryChangeAsACountOverAllTabsWould_data();
    void countsFollowEveryChangeAsACountOverAllTabsWould();
    void saveFailureReachesTheModelThroughTheEventLoop();
    void aBrokenFileReadLaterIsNamedOnce();
    void aBrokenFileReadInTheBackgroundIsNamedWhenItArrives();
    void launchAtLoginFollowsTheAutostartEntry_data();
    void launchAtLoginFollowsTheAutostartEntry();
};

void AppModelTests::firstLaunchReadsDefaults() {
    Fixture f;
    auto model = f.model();
    QCOMPARE(model->browserConnected(), false);
    QCOMPARE(model->demoMode(), false);
    QVERIFY(model->options() == SleepOptions{});
    QVERIFY(model->selection() == SidebarSelection::all());
    QVERIFY(model->sleepStage() == SleepStage::idle());
    QVERIFY(!model->liveTabs());
    QVERIFY(!f.stored("sleepOptions").isValid()); // nothing written at construction
}

void AppModelTests::storedOptionsAreRead_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("readsDefaults");
    QTest::newRow("complete") << QByteArray(R"({"groupByWindow":false,"sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":["mail"]})") << false;
    QTest::newRow("key missing") << QByteArray(R"({"groupByWindow":false,"sortByTopic":true,"saveContent":false,"keepPinned":true})") << true;
    QTest::newRow("wrong type") << QByteArray(R"({"groupByWindow":"no","sortByTopic":true,"saveContent":false,"keepPinned":true,"pinnedDomains":[]})") << true;
    QTest::newRow("not json") << QByteArray("kaputt") << true;
    QTest::newRow("empty") << QByteArray() << true;
}

void AppModelTests::storedOptionsAreRead() {
    QFETCH(QByteArray, stored);
    QFETCH(bool, readsDefaults);
    Fixture f;
    f.settings->setValue("sleepOptions", stored);
    f.settings->sync();
    auto model = f.model();
    if (readsDefaults) {
        QVERIFY(model->options() == SleepOptions{});
        // The unreadable value stays until the options are next set.
        QCOMPARE(f.stored("sleepOptions").toByteArray(), stored);
        SleepOptions changed;
        changed.keepPinned = true;
        model->setOptions(changed);
        QCOMPARE(SleepOptions::decode(f.stored("sleepOptions").toByteArray().toStdString()), changed);
    } else {
        SleepOptions expected;
        expected.groupByWindow = false;
        expected.saveContent = false;
        expected.keepPinned = true;
        expected.pinnedDomains = {"mail"};
        QVERIFY(model->options() == expected);
    }
}

void AppModelTests::settingOptionsStoresThemEvenWhenUnchanged() {
    Fixture f;
    auto model = f.model();
    QSignalSpy changed(model.get(), &AppModel::optionsChanged);
    model->setOptions(SleepOptions{});
    QCOMPARE(changed.count(), 0);
    QCOMPARE(f.stored("sleepOptions").toByteArray(),
             QByteArray(R"({"groupByWindow":true,"sortByTopic":true,"saveContent":true,"keepPinned":false,"pinnedDomains":[]})"));

    SleepOptions options;
    options.pinnedDomains = {"b\xC3\xBC" "ro", "mail"};
    model->setOptions(options);
    QCOMPARE(changed.count(), 1);
    QVERIFY(model->options() == options);
    QCOMPARE(SleepOptions::decode(f.stored("sleepOptions").toByteArray().toStdString()), options);
    // A new model reads back what the last one stored.
    auto next = f.model();
    QVERIFY(next->options() == options);
}

void AppModelTests::booleanSettingsRoundTrip() {
    Fixture f;
    {
        auto model = f.model();
        QSignalSpy demo(model.get(), &AppModel::demoModeChanged);
        QSignalSpy any(model.get(), &AppModel::changed);
        model->setDemoMode(true);
        QCOMPARE(f.stored("demoMode").toBool(), true);
        QCOMPARE(demo.count(), 1);
        QCOMPARE(any.count(), 1);
        model->setBrowserConnected(true);
        QCOMPARE(f.stored("safariConnected").toBool(), true);
    }
    auto model = f.model();
    QCOMPARE(model->demoMode(), true);
    QCOMPARE(model->browserConnected(), true);
    model->setDemoMode(false);
    QCOMPARE(f.stored("demoMode").toBool(), false);
}

void AppModelTests::selectionStartsOnFirstTopic() {
    LibraryData data;
    const SavedTab a = tab("https://a.example/", at(1000));
    data.tabs = {a};
    const Uuid first = Uuid::random();
    data.topics = {{first, "Reisen", "gelb", {a.id}, false}, {Uuid::random(), "Rest", "grau", {}, true}};
    Fixture withTopics(data);
    QVERIFY(withTopics.model()->selection() == SidebarSelection::topic(first));

    LibraryData noTopics;
    noTopics.tabs = {a};
    Fixture without(noTopics);
    QVERIFY(without.model()->selection() == SidebarSelection::all());
}

void AppModelTests::libraryChangesAreForwardedOnce() {
    Fixture f;
    auto model = f.model();
    QSignalSpy library(model.get(), &AppModel::libraryChanged);
    QSignalSpy any(model.get(), &AppModel::changed);
    f.library->mutate([](LibraryData& d) { d.context.freeText = "x"; });
    QCOMPARE(library.count(), 1);
    QCOMPARE(any.count(), 1);
}

// The counts the views show are kept from what each change touched; after every kind of change they
// must equal a count over every tab: the model's own edits (which name their tabs), and changes that
// name none (a reload or a merge replacing the value, a sleep run writing into it).
void AppModelTests::countsFollowEveryChangeAsACountOverAllTabsWould_data() {
    QTest::addColumn<int>("more");
    // A few tabs, and so many that counting them anew goes over several runs of tabs at once.
    QTest::newRow("14 tabs") << 0;
    QTest::newRow("9014 tabs") << 9000;
}

void AppModelTests::countsFollowEveryChangeAsACountOverAllTabsWould() {
    QFETCH(int, more);
    const Date now = at(1'778'174'000);
    LibraryData data;
    for (int i = 0; i < 12; ++i) {
        SavedTab t = tab("https://t" + std::to_string(i) + ".example/", at(1'778'000'000 + i), i);
        if (i % 3 == 0) t.reminderAt = now + std::chrono::hours(i % 2 ? 30 : -5 - i); // past, today and later
        if (i % 4 == 0) t.note = i == 4 ? "  " : "note";
        t.isDemo = i == 7;
        data.tabs.push_back(t);
    }
    // Reminders at the last moment of today and at the first of tomorrow: only the first is today's.
    const Date tomorrow = Fmt::nextDayStart(now);
    for (const Date at : {tomorrow - std::chrono::microseconds(1), tomorrow}) {
        SavedTab t = tab("https://edge" + std::to_string(data.tabs.size()) + ".example/", at - std::chrono::hours(50));
        t.reminderAt = at;
        data.tabs.push_back(t);
    }
    for (int i = 0; i < more; ++i) {
        SavedTab t = tab("https://more" + std::to_string(i) + ".example/", at(1'777'000'000 + i), i % 20);
        if (i % 11 == 0) t.reminderAt = now + std::chrono::hours((i % 97) - 48);
        if (i % 7 == 0) t.note = "note " + std::to_string(i);
        t.isDemo = i % 13 == 0;
        data.tabs.push_back(t);
    }
    data.hints.push_back(Hint{Uuid::random(), data.tabs[1].id, "r", now, false});
    data.hints.push_back(Hint{Uuid::random(), data.tabs[2].id, "r", now, false});
    Fixture f(data);
    auto model = f.model();

    const auto expect = [&](const char* step) {
        const LibraryData& d = f.library->data();
        AppModel::LibraryCounts counts;
        counts.tabs = static_cast<std::int64_t>(d.tabs.size());
        std::int64_t today = 0;
        for (const SavedTab& t : d.tabs) {
            counts.reminders += t.reminderAt ? 1 : 0;
            counts.notes += t.note.empty() ? 0 : 1;
            counts.demoTabs += t.isDemo ? 1 : 0;
            today += t.reminderAt && (*t.reminderAt < now || Fmt::dayKey(*t.reminderAt) == Fmt::dayKey(now)) ? 1 : 0;
        }
        counts.openHints = static_cast<std::int64_t>(d.openHints().size());
        // The tray's count: due at the moment given, and the next one after it.
        for (const Date moment : {now - std::chrono::hours(100), now, now + std::chrono::hours(29)}) {
            AppModel::DueReminders due;
            for (const SavedTab& t : d.tabs) {
                if (!t.reminderAt) continue;
                if (*t.reminderAt <= moment) ++due.due;
                else if (!due.next || *t.reminderAt < *due.next) due.next = t.reminderAt;
            }
            if (!(model->dueReminders(moment) == due))
                QFAIL(qPrintable(QStringLiteral("due reminders differ after: ") + QString::fromUtf8(step)));
        }
        if (!(model->libraryCounts() == counts) || model->remindersToday() != today)
            QFAIL(qPrintable(QStringLiteral("counts differ after: ") + QString::fromUtf8(step)));
    };
    expect("construction");

    SavedTab edited = *f.library->data().tab(data.tabs[5].id);
    edited.note = "new note";
    edited.reminderAt = now + std::chrono::minutes(10);
    model->save(edited);
    expect("save with a note and a reminder");
    edited.note.clear();
    edited.reminderAt.reset();
    model->save(edited);
    expect("save clearing note and reminder");
    model->setReminder({*f.library->data().tab(data.tabs[1].id), *f.library->data().tab(data.tabs[2].id)}, now);
    expect("reminder for two tabs");
    model->remove(*f.library->data().tab(data.tabs[0].id)); // note and reminder go with it
    expect("delete");
    model->remove(*f.library->data().tab(data.tabs[7].id)); // the demo tab
    expect("delete of the demo tab");
    model->dismissHint(*f.library->data().tab(data.tabs[1].id));
    expect("dismissing a hint");
    f.library->mutate([](LibraryData& d) { d.tabs.edit(2).note = "written by a run"; });
    expect("a change naming no tabs");
    LibraryData replaced = f.library->data();
    replaced.tabs.push_back(tab("https://new.example/", now));
    replaced.tabs.edit(0).reminderAt = now - std::chrono::hours(48);
    f.library->replace(std::move(replaced));
    expect("a replaced value");
}

// A library made with the model's post reports a failed background save without anyone polling it.
void AppModelTests::saveFailureReachesTheModelThroughTheEventLoop() {
    QTemporaryDir dir;
    QFile blocker(dir.path() + "/kein-ordner");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto library = std::make_shared<Library>(LibraryStore{(dir.path() + "/kein-ordner/library.json").toStdString()},
                                             Library::Clock{}, AppModel::libraryPost());
    QSettings settings(dir.path() + "/settings.conf", QSettings::IniFormat);
    AppEnvironment env;
    env.settings = &settings;
    AppModel model(library, std::make_shared<Embedder>(false), env);
    QSignalSpy changes(&model, &AppModel::libraryChanged);
    library->mutate([](LibraryData& d) { d.context.freeText = "x"; });
    QCOMPARE(changes.count(), 1);
    QTRY_VERIFY(library->lastError().has_value());
    QVERIFY(library->lastError()->rfind("Speichern fehlgeschlagen: ", 0) == 0);
    QCOMPARE(changes.count(), 2);
}

// Another program leaves a broken file: the reload empties the library, and the model says why and
// where the file's bytes are once, not at every later check; a good file read later ends it.
void AppModelTests::aBrokenFileReadLaterIsNamedOnce() {
    LibraryData data;
    data.tabs.push_back(tab("https://example.com/", at(1'778'000'000)));
    Fixture f(data);
    auto model = f.model();
    QVERIFY(!model->notice());
    QVERIFY(!model->libraryProblem());
    const QString file = f.dir.path() + "/library.json";
    const auto writeOther = [&](const QByteArray& bytes) {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
    };

    writeOther("{\"tabs\": [ kaputt");
    f.library->reloadIfChangedOnDisk();
    f.library->flush(); // read on the library's thread
    QVERIFY(f.library->data().tabs.empty());
    const QStringList copies = QDir(f.dir.path()).entryList({"library.defekt-*.json"}, QDir::Files);
    QCOMPARE(copies.size(), 1);
    const std::string problem = "Die Datei ist beschädigt; eine Kopie davon liegt unter «" +
                                (f.dir.path() + "/" + copies.front()).toStdString() + "».";
    QCOMPARE(model->libraryProblem(), std::optional<std::string>(problem));
    QCOMPARE(model->notice(), std::optional<std::string>("Bibliothek nicht lesbar: " + problem));

    model->setNotice(std::nullopt);
    f.library->mutate([](LibraryData& d) { d.context.freeText = "x"; });
    f.library->flush();
    f.library->reloadIfChangedOnDisk();
    f.library->flush(); // read on the library's thread
    QVERIFY(!model->notice());

    writeOther(QByteArray::fromStdString(LibraryStore::encode(data)));
    f.library->reloadIfChangedOnDisk();
    f.library->flush(); // read on the library's thread
    QCOMPARE(f.library->data().tabs.size(), 1u);
    QVERIFY(!model->libraryProblem());
    QVERIFY(!model->notice());
}

// The app reads its library in the background: a broken file is named once its read arrives.
void AppModelTests::aBrokenFileReadInTheBackgroundIsNamedWhenItArrives() {
    QTemporaryDir dir;
    const QString file = dir.path() + "/library.json";
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write("{kaputt");
    out.close();
    auto library = std::make_shared<Library>(LibraryStore{file.toStdString()}, Library::Clock{}, Library::Post{},
                                             Library::Load::inBackground);
    QSettings settings(dir.path() + "/settings.conf", QSettings::IniFormat);
    AppEnvironment env;
    env.settings = &settings;
    AppModel model(library, std::make_shared<Embedder>(false), env);
    library->flush();
    QVERIFY(!model.libraryLoading());
    const QStringList copies = QDir(dir.path()).entryList({"library.defekt-*.json"}, QDir::Files);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(model.notice(), std::optional<std::string>("Bibliothek nicht lesbar: Die Datei ist beschädigt; eine Kopie "
                                                        "davon liegt unter «" +
                                                        (dir.path() + "/" + copies.front()).toStdString() + "»."));
}

void AppModelTests::launchAtLoginFollowsTheAutostartEntry_data() {
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("entry") << QByteArray("[Desktop Entry]\nType=Application\nExec=@\n") << true;
    QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nType=Application\nExec=@\nHidden=true\n") << false;
    QTest::newRow("hidden in another group") << QByteArray("[Desktop Entry]\nExec=@\n[Desktop Action x]\nHidden=true\n") << true;
}

void AppModelTests::launchAtLoginFollowsTheAutostartEntry() {
    QFETCH(QByteArray, entry);
    QFETCH(bool, enabled);
    const QString folder = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + "/autostart";
    QDir().mkpath(folder);
    QFile::remove(folder + "/kobalind.desktop");
    if (!entry.isNull()) {
        QFile file(folder + "/kobalind.desktop");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // "@": this program, as the entry names it.
        file.write(entry.replace("@", QByteArray::fromStdString(
                                         AutostartLoginItem::execValue(QCoreApplication::applicationFilePath().toStdString()))));
    }
    Fixture f;
    QCOMPARE(f.model()->launchAtLogin(), enabled);
    QFile::remove(folder + "/kobalind.desktop");
}

// A library whose file is read in the background: the model starts with nothing, and what is asked
// for meanwhile waits for the file's tabs or is merged into them, so nothing is lost or doubled.
void AppModelTests::aRunAskedForWhileTheLibraryLoadsWaitsForIt() {
    const LibraryData demo = DemoData::library(at(1'778'000'000));
    Fixture f(demo);
    f.library = std::make_shared<Library>(LibraryStore{f.file}, Library::Clock{}, Library::Post{}, Library::Load::inBackground);
    auto model = f.model();
    QSignalSpy loaded(model.get(), &AppModel::libraryLoaded);
    QVERIFY(model->libraryLoading());
    QVERIFY(model->library().data().tabs.empty());
    QCOMPARE(model->selection(), SidebarSelection::all());

    model->setDemoMode(true);
    model->sleepAllTabs(); // over the empty value it would save every demo tab a second time
    QCOMPARE(model->sleepStage(), SleepStage::idle());
    model->addContextFolder("/projekte/kobalind"); // merged into the file's value

    f.library->flush(); // the read has ended and its value is taken over
    QTRY_COMPARE(loaded.count(), 1);
    QVERIFY(!model->libraryLoading());
    // The demo library holds no topics, so the selection stays on all tabs.
    QVERIFY(demo.topics.empty());
    QCOMPARE(model->selection(), SidebarSelection::all());
    QVERIFY(model->sleepStage() != SleepStage::idle()); // started once the tabs were there
    QTRY_VERIFY_WITH_TIMEOUT(!model->sleepStage().isRunning(), 60000);
    const auto* done = std::get_if<SleepStage::Done>(&model->sleepStage().value);
    QVERIFY(done);
    QCOMPARE(done->stats.newTabs, std::int64_t{0});
    QCOMPARE(f.library->data().tabs.size(), demo.tabs.size());
    QCOMPARE(f.library->data().context.folderPaths, std::vector<std::string>{"/projekte/kobalind"});
    f.library->flush();
    const LibraryData onDisk = LibraryStore{f.file}.load();
    QCOMPARE(onDisk.tabs.size(), demo.tabs.size());
    QCOMPARE(onDisk.context.folderPaths, std::vector<std::string>{"/projekte/kobalind"});
}

// Emptying asked for during the load empties the library that was loaded, not the empty stand-in.
void AppModelTests::emptyingWhileTheLibraryLoadsEmptiesWhatWasLoaded() {
    LibraryData data = DemoData::library(at(1'778'000'000));
    data.context.freeText = "Reiseplanung";
    Fixture f(data);
    f.library = std::make_shared<Library>(LibraryStore{f.file}, Library::Clock{}, Library::Post{}, Library::Load::inBackground);
    auto model = f.model();
    QSignalSpy loaded(model.get(), &AppModel::libraryLoaded);
    model->clearLibrary();
    f.library->flush();
    QTRY_COMPARE(loaded.count(), 1);
    QVERIFY(f.library->data().tabs.empty());
    QVERIFY(f.library->data().topics.empty());
    QCOMPARE(f.library->data().context.freeText, std::string("Reiseplanung"));
    QCOMPARE(model->selection(), SidebarSelection::all());
    f.library->flush();
    QVERIFY(LibraryStore{f.file}.load().tabs.empty());
}

KOBALIND_APP_TEST_MAIN(AppModelTests, QCoreApplication)
#include "AppModelTests.moc"
