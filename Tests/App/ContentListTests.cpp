// The library window's content column: the header's titles and subtitles for every kind of list, what
// the column shows (first-run panel, message, rows), the header's buttons, the notice banner, and the
// long list that lays out only what comes into view.

#include "AppModelFixture.h"
#include "AppTestEnvironment.h"
#include "LibraryViewFixture.h"
#include "ViewTestHelpers.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ContentList.h>
#include <Kobalind/Views/LinkButtonStyle.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/TabListModel.h>
#include <Kobalind/Views/TabListView.h>
#include <Kobalind/Views/TabRow.h>
#include <Kobalind/Views/ViewRenderer.h>

#include <QScrollBar>

#include <filesystem>
#include <set>
#include <QSignalSpy>
#include <QDir>
#include <QLabel>
#include <QFile>
#include <QtTest>

#include <set>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

Uuid id(const char* text) { return *Uuid::parse(text); }

const Uuid w1 = id("00000000-0000-4000-8000-000000000001");
const Uuid w2 = id("00000000-0000-4000-8000-000000000002");
const Uuid travel = id("00000000-0000-4000-8000-0000000000A1");
const Uuid office = id("00000000-0000-4000-8000-0000000000A2");
const Uuid unsorted = id("00000000-0000-4000-8000-0000000000A3");
const Uuid gone = id("00000000-0000-4000-8000-0000000000FF");

// Two windows and three topics: "Reisen" (two tabs of window 1), "Büro" (one tab of each window) and
// the unsorted topic (one tab of window 2). One tab has a note, one an open hint, none a reminder.
LibraryData library(bool topicsByAI) {
    LibraryData data;
    const Date saved = daysAfter(fixtureNow(), -2);
    std::vector<SavedTab> tabs{makeTab("Hotels in Alfama", "booking.com", saved, w1, 1),
                               makeTab("Tram 28", "visitlisboa.com", saved, w1, 2),
                               makeTab("Desk lamps", "ikea.com", saved, w1, 3),
                               makeTab("Monitor arms", "digitec.ch", saved, w2, 1),
                               makeTab("Misc", "example.org", saved, w2, 2)};
    tabs[2].note = "Die hellere";
    data.tabs = tabs;
    data.windows = {SavedWindow{w1, saved, SavedWindow::makeTitle(1, saved), {tabs[0].id, tabs[1].id, tabs[2].id}},
                    SavedWindow{w2, saved, SavedWindow::makeTitle(2, saved), {tabs[3].id, tabs[4].id}}};
    data.topics = {Topic{travel, "Reisen", "gelb", {tabs[0].id, tabs[1].id}, false},
                   Topic{office, "Büro", "blau", {tabs[2].id, tabs[3].id}, false},
                   Topic{unsorted, "Sonstiges", "grau", {tabs[4].id}, true}};
    data.hints = {Hint{Uuid::random(), tabs[1].id, "Passt zu Lisbon trip", saved, false}};
    data.topicsByAI = topicsByAI;
    return data;
}

SidebarSelection selectionNamed(const QString& name) {
    if (name == "travel") return SidebarSelection::topic(travel);
    if (name == "office") return SidebarSelection::topic(office);
    if (name == "unsorted") return SidebarSelection::topic(unsorted);
    if (name == "gone topic") return SidebarSelection::topic(gone);
    if (name == "window 1") return SidebarSelection::window(w1);
    if (name == "gone window") return SidebarSelection::window(gone);
    if (name == "reminders") return SidebarSelection::reminders();
    if (name == "notes") return SidebarSelection::notes();
    if (name == "hints") return SidebarSelection::hints();
    return SidebarSelection::all();
}

std::vector<const SavedTab*> shownTabs(const AppModel& model) { return model.visibleTabRefs(); }

// How many different tabs the list shows (the hints list may show one tab for two hints).
std::size_t distinctShown(const AppModel& model) {
    std::set<Uuid> ids;
    for (const SavedTab* tab : shownTabs(model)) ids.insert(tab->id);
    return ids.size();
}

} // namespace

Q_DECLARE_METATYPE(ContentList::Shown)

class ContentListTests : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { applyAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance())); }
    void titlesAndContent_data();
    void titlesAndContent();
    void oneTabInOneWindow();
    void emptyLibraryShowsFirstRunPanel();
    void unreadableLibraryIsNamedNotStartedOver_data();
    void unreadableLibraryIsNamedNotStartedOver();
    void searchHitsAndAskButton();
    void noticeBannerUntilOk();
    void aFailureIsNotShownInTheLookOfNews();
    void failedSaveShowsUntilASaveSucceeds();
    void reopenButtonOpensShownTabsInOrder();
    void rowClickOpensDetail();
    void longListLaysOutOnlyWhatIsSeen();
    void scrollingUpKeepsContentInPlace();
    void aListComingUpIsLaidOutOnceAtItsWidth_data();
    void aListComingUpIsLaidOutOnceAtItsWidth();
    void aFreshListIsLaidOutAFewRowsPerTurnBeforeItComes_data();
    void aFreshListIsLaidOutAFewRowsPerTurnBeforeItComes();
    void libraryChangeKeepsTopRow();
    void slicedListShowsTheRowsOfOneGo_data();
    void slicedListShowsTheRowsOfOneGo();
    void changesDuringAPendingListShowTheNewest();
    void searchDuringAPendingListShowsTheNewestResults();
    void deletionsLeaveTheRowsAFreshListWouldShow_data();
    void deletionsLeaveTheRowsAFreshListWouldShow();
    void clearingASearchBringsBackTheListBeforeIt();
    void rowHeightsAfterARemovalAreThoseOfTheRowsLeft_data();
    void rowHeightsAfterARemovalAreThoseOfTheRowsLeft();
    void deletedRowsLeaveTheOthersLaidOutAsAFreshList_data();
    void deletedRowsLeaveTheOthersLaidOutAsAFreshList();
};

void ContentListTests::titlesAndContent_data() {
    QTest::addColumn<QString>("selection");
    QTest::addColumn<bool>("topicsByAI");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<ContentList::Shown>("shown");
    QTest::addColumn<QString>("message");

    const auto list = ContentList::Shown::list;
    const auto message = ContentList::Shown::message;
    const QString none = "Hier ist noch nichts.";
    QTest::newRow("blank query") << "all" << false << "   " << "Suche: «   »"
                                 << "0 Treffer nach Bedeutung und Stichwort" << message << "Keine Treffer für «   ».";
    QTest::newRow("topic by keywords, one window")
        << "travel" << false << "" << "Reisen" << "2 Tabs aus 1 Fenster · nach Stichwörtern" << list << "";
    QTest::newRow("topic by the model, two windows")
        << "office" << true << "" << "Büro" << "2 Tabs aus 2 Fenstern · von der KI gruppiert" << list << "";
    QTest::newRow("unsorted topic, by keywords")
        << "unsorted" << false << "" << "Sonstiges" << "1 Tabs aus 1 Fenster · passt zu keinem Thema" << list << "";
    QTest::newRow("unsorted topic, by the model")
        << "unsorted" << true << "" << "Sonstiges" << "1 Tabs aus 1 Fenster · passt zu keinem Thema" << list << "";
    QTest::newRow("missing topic, by keywords")
        << "gone topic" << false << "" << "Thema" << "0 Tabs aus 0 Fenstern · nach Stichwörtern" << message << none;
    QTest::newRow("missing topic, by the model")
        << "gone topic" << true << "" << "Thema" << "0 Tabs aus 0 Fenstern · von der KI gruppiert" << message << none;
    QTest::newRow("one window") << "window 1" << false << ""
                                << QString::fromStdString(SavedWindow::makeTitle(1, daysAfter(fixtureNow(), -2)))
                                << "3 Tabs, so wie sie im Browser offen waren" << list << "";
    QTest::newRow("missing window") << "gone window" << false << "" << "Fenster"
                                    << "0 Tabs, so wie sie im Browser offen waren" << message << none;
    QTest::newRow("all") << "all" << false << "" << "Alle Tabs" << "5 gespeicherte Tabs aus 2 Fenstern" << list << "";
    QTest::newRow("no reminders") << "reminders" << false << "" << "Erinnerungen"
                                  << "0 Tabs mit Erinnerung, die nächste zuoberst" << message << none;
    QTest::newRow("notes") << "notes" << false << "" << "Mit Notiz" << "1 Tabs mit deiner Notiz" << list << "";
    QTest::newRow("hints") << "hints" << false << "" << "Hinweise zu deinen Projekten"
                           << "1 ungelesene Tabs, die zu deinem Kontext passen" << list << "";
    QTest::newRow("hints selected during a blank search")
        << "hints" << false << " " << "Suche: « »" << "0 Treffer nach Bedeutung und Stichwort" << message
        << "Keine Treffer für « ».";
}

void ContentListTests::titlesAndContent() {
    QFETCH(QString, selection);
    QFETCH(bool, topicsByAI);
    QFETCH(QString, query);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(ContentList::Shown, shown);
    QFETCH(QString, message);

    LibraryFixture f(library(topicsByAI));
    f.model->setSelection(selectionNamed(selection));
    f.model->setQuery(query.toStdString());
    ContentList view(*f.model, {});
    settle();

    const ContentList::Titles expected{title, subtitle};
    QCOMPARE(ContentList::titles(*f.model, shownTabs(*f.model), distinctShown(*f.model)), expected);
    QCOMPARE(view.headerTitles(), expected);
    QCOMPARE(view.shown(), shown);
    QCOMPARE(view.messageText(), message);
    QCOMPARE(view.askButtonShown(), !query.isEmpty());
    const auto n = distinctShown(*f.model);
    QCOMPARE(view.reopenButtonText(), n == 0 ? QString() : QString("Alle %1 wieder öffnen").arg(n));
    QCOMPARE(view.listModel()->rowCount(), static_cast<int>(n));
    if (const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR"); !folder.isEmpty() && selection == "window 1")
        QVERIFY(ViewRenderer::savePng(view, folder + "/content-window.png", QSize(880, 420)));
}

void ContentListTests::oneTabInOneWindow() {
    LibraryData data;
    const Uuid w = Uuid::random();
    data.tabs = {makeTab("Only", "example.org", fixtureNow(), w)};
    data.windows = {SavedWindow{w, fixtureNow(), "Fenster 1", {data.tabs[0].id}}};
    LibraryFixture f(data);
    ContentList view(*f.model, {});
    settle();
    QCOMPARE(view.headerTitles(), (ContentList::Titles{"Alle Tabs", "1 gespeicherte Tabs aus 1 Fenstern"}));
    QCOMPARE(view.reopenButtonText(), QString("Alle 1 wieder öffnen"));
    QCOMPARE(view.shown(), ContentList::Shown::list);
}

void ContentListTests::emptyLibraryShowsFirstRunPanel() {
    LibraryFixture f;
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    QCOMPARE(view.shown(), ContentList::Shown::emptyLibrary);
    QCOMPARE(view.headerTitles(), (ContentList::Titles{"Alle Tabs", "0 gespeicherte Tabs aus 0 Fenstern"}));
    QVERIFY(!view.askButtonShown());
    QCOMPARE(view.reopenButtonText(), QString());
    if (const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR"); !folder.isEmpty())
        QVERIFY(ViewRenderer::savePng(view, folder + "/content-empty-library.png", QSize(880, 420)));

    // The panel stays while a search text is typed; the header follows the search.
    f.model->setQuery("lisbon");
    settle();
    QCOMPARE(view.shown(), ContentList::Shown::emptyLibrary);
    QCOMPARE(view.headerTitles().title, QString("Suche: «lisbon»"));
    QVERIFY(view.askButtonShown());

    // Its button loads the demo library (after returning).
    QVERIFY(view.demoButton());
    QTest::mouseClick(view.demoButton(), Qt::LeftButton);
    QVERIFY(f.data().tabs.empty());
    QTRY_VERIFY_WITH_TIMEOUT(!f.data().tabs.empty(), 20000);
    settle();
    QVERIFY(view.shown() != ContentList::Shown::emptyLibrary); // the search text still stands: its hits, or none
    QVERIFY(view.noticeShown());
}

// A library file that cannot be read gives an empty library; the window says so and where the file's
// bytes are, and its first-run panel offers no demo data to start over on top of it.
void ContentListTests::unreadableLibraryIsNamedNotStartedOver_data() {
    QTest::addColumn<bool>("broken"); // else: not readable at all (a folder at its place)
    QTest::newRow("broken file, copied aside") << true;
    QTest::newRow("unreadable file") << false;
}

void ContentListTests::unreadableLibraryIsNamedNotStartedOver() {
    QFETCH(bool, broken);
    QString file;
    LibraryFixture f({}, [&](const std::string& path) {
        file = QString::fromStdString(path);
        QFile::remove(file);
        if (broken) {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("{\"tabs\": [ kaputt");
        } else {
            QVERIFY(QDir().mkpath(file));
        }
    });
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    QCOMPARE(view.shown(), ContentList::Shown::emptyLibrary);
    QVERIFY(view.noticeShown());
    const QString notice = QString::fromStdString(f.model->notice().value_or(""));
    if (broken) {
        const QStringList copies = QDir(f.dir.path()).entryList({"library.defekt-*.json"}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(notice, "Bibliothek nicht lesbar: Die Datei ist beschädigt; eine Kopie davon liegt unter «" +
                             f.dir.path() + "/" + copies.front() + "».");
    } else {
        QVERIFY2(notice.startsWith("Bibliothek nicht lesbar: Die Bibliothek «" + file + "» konnte nicht gelesen werden"),
                 qPrintable(notice));
    }
    QVERIFY(view.demoButton());
    QVERIFY(!view.demoButton()->isVisible());
    const auto panelTexts = [&] {
        QStringList texts;
        for (QLabel* label : view.findChildren<QLabel*>())
            if (label->isVisible()) texts << label->text();
        return texts;
    };
    QVERIFY(panelTexts().contains("Die Bibliothek konnte nicht gelesen werden."));
    QVERIFY(panelTexts().contains(notice.mid(QString("Bibliothek nicht lesbar: ").size())));
    QVERIFY(!panelTexts().contains("Noch keine Tabs gespeichert."));
    if (const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR"); !folder.isEmpty())
        QVERIFY(renderPng(view, folder + (broken ? "/content-broken-library.png" : "/content-unreadable-library.png")));

    // "OK" takes the notice away; the panel still tells why the library is empty.
    f.model->setNotice(std::nullopt);
    settle();
    QVERIFY(!view.noticeShown());
    QVERIFY(!view.demoButton()->isVisible());
    QVERIFY(panelTexts().contains("Die Bibliothek konnte nicht gelesen werden."));
}

void ContentListTests::searchHitsAndAskButton() {
    LibraryFixture f(library(false));
    std::vector<std::string> asked;
    ContentList view(*f.model, [&](const std::string& q) { asked.push_back(q); });
    view.resize(880, 720);
    QSignalSpy results(f.model.get(), &AppModel::searchResultsChanged);
    f.model->setQuery("  Alfama  ");
    settle();
    QCOMPARE(view.headerTitles().title, QString("Suche: «  Alfama  »"));
    QVERIFY(results.wait(5000));
    settle();
    QVERIFY(!f.model->searchResults().empty());
    QCOMPARE(view.shown(), ContentList::Shown::list);
    QCOMPARE(view.listModel()->tab(0)->title, std::string("Hotels in Alfama"));
    QCOMPARE(view.headerTitles().subtitle,
             QString("%1 Treffer nach Bedeutung und Stichwort").arg(f.model->searchResults().size()));

    // The question goes to the chat exactly as typed.
    QTest::mouseClick(view.askButton(), Qt::LeftButton);
    QCOMPARE(asked, std::vector<std::string>{"  Alfama  "});
}

void ContentListTests::noticeBannerUntilOk() {
    LibraryFixture f(library(false));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    QVERIFY(!view.noticeShown());
    f.model->setNotice(std::string("Erinnerung gesetzt: Freitag, 08.05.2026, 09:00"));
    settle();
    QVERIFY(view.noticeShown());
    QCOMPARE(view.noticeText(), QString("Erinnerung gesetzt: Freitag, 08.05.2026, 09:00"));
    QTest::mouseClick(view.noticeOkButton(), Qt::LeftButton);
    QVERIFY(!f.model->notice());
    settle();
    QVERIFY(!view.noticeShown());
    f.model->setNotice(std::string("Neu"));
    settle();
    QCOMPARE(view.noticeText(), QString("Neu"));
}

// "Nicht geöffnet: …" reports a failure: red on the light red of a problem, like a failed save, not
// green on the green of news.
void ContentListTests::aFailureIsNotShownInTheLookOfNews() {
    LibraryData data = library(false);
    data.tabs.edit(0).url = "about:config";
    LibraryFixture f(data);
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    const auto fill = [&] {
        settle();
        const QImage image = view.noticeBanner()->grab().toImage();
        return image.pixelColor(static_cast<int>(40 * image.devicePixelRatio()), static_cast<int>(4 * image.devicePixelRatio())).rgb();
    };
    const auto ink = [&] { return view.noticeLabel()->palette().color(QPalette::WindowText); };
    f.model->open({f.data().tabs[0]});
    settle();
    QVERIFY(view.noticeShown());
    QVERIFY(view.noticeText().startsWith(QStringLiteral("Nicht geöffnet: ")));
    QCOMPARE(fill(), qRgb(250, 231, 226));
    QCOMPARE(ink(), Theme::red());
    if (const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR"); !folder.isEmpty())
        QVERIFY(ViewRenderer::savePng(view, folder + "/content-notice-problem.png", QSize(880, 420)));

    f.model->setNotice(std::string("Erinnerung gesetzt: Freitag, 08.05.2026, 09:00"));
    QCOMPARE(fill(), qRgb(227, 242, 234));
    QCOMPARE(ink(), Theme::green());
}

// A save that fails (here: a folder with content stands where the file belongs, which stops root
// too) shows its reason in a line of its own under the header, next to any notice; the line stays
// until a save succeeds, which the next check tries once the cause has gone.
void ContentListTests::failedSaveShowsUntilASaveSucceeds() {
    LibraryFixture f(library(false));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    QCOMPARE(view.saveErrorText(), QString());

    const std::filesystem::path file = f.library->store().fileURL();
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "belegt");
    f.model->setNotice(std::string("Erinnerung gesetzt: Freitag, 08.05.2026, 09:00"));
    f.library->mutate([](LibraryData& d) { d.tabs[0].note = "Neu"; });
    f.library->flush();
    settle();
    QVERIFY(view.saveErrorText().startsWith(QStringLiteral("Speichern fehlgeschlagen: ")));
    QVERIFY(view.noticeShown());
    if (const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR"); !folder.isEmpty())
        QVERIFY(ViewRenderer::savePng(view, folder + "/content-save-failed.png", QSize(880, 420)));

    std::filesystem::remove_all(file);
    f.library->reloadIfChangedOnDisk();
    f.library->flush();
    settle();
    QCOMPARE(view.saveErrorText(), QString());
    QCOMPARE(LibraryStore(file).load().tabs.at(0).note, std::string("Neu"));
}

void ContentListTests::reopenButtonOpensShownTabsInOrder() {
    LibraryFixture f(library(false));
    f.model->setSelection(SidebarSelection::topic(travel));
    ContentList view(*f.model, {});
    settle();
    std::vector<std::string> expected;
    std::vector<Uuid> ids;
    for (const SavedTab* tab : shownTabs(*f.model)) {
        expected.push_back(tab->url);
        ids.push_back(tab->id);
    }
    QCOMPARE(expected.size(), std::size_t(2));
    QTest::mouseClick(view.reopenButton(), Qt::LeftButton);
    QTRY_COMPARE(f.workspace->opened, expected);
    for (const Uuid& tabId : ids) QVERIFY(f.tab(tabId)->readAt.has_value());
}

void ContentListTests::rowClickOpensDetail() {
    LibraryFixture f(library(false));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    TabListView* list = view.listView();
    const QRect second = list->rowRect(1);
    QVERIFY(second.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
    QVERIFY(f.model->detailTab().has_value());
    QCOMPARE(f.model->detailTab()->id, view.listModel()->tab(1)->id);
}

namespace {

LibraryData manyTabs(int n) {
    LibraryData data;
    const Uuid w = Uuid::random();
    SavedWindow window{w, fixtureNow(), "Fenster 1", {}};
    data.tabs.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        SavedTab t = makeTab("Tab " + std::to_string(i), "example.org", daysAfter(fixtureNow(), -i / 100.0), w, i + 1);
        // Every third row is taller: a summary and chips.
        if (i % 3 == 0) {
            t.summary = "A summary long enough to wrap onto a second line in a list of ordinary width, so "
                        "that rows differ in height as they do in a real library.";
            t.tags = {"reise", "lissabon"};
        }
        window.tabIds.push_back(t.id);
        data.tabs.push_back(std::move(t));
    }
    data.windows = {window};
    return data;
}

} // namespace

void ContentListTests::longListLaysOutOnlyWhatIsSeen() {
    LibraryFixture f(manyTabs(20000));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    TabListView* list = view.listView();
    QCOMPARE(view.listModel()->rowCount(), 20000);
    QVERIFY2(list->measuredRows() < 60, qPrintable(QString::number(list->measuredRows())));

    // At the very end the last row is on screen, fully laid out, with the bottom padding under it.
    QScrollBar* bar = list->verticalScrollBar();
    bar->setValue(bar->maximum());
    settle();
    bar->setValue(bar->maximum()); // the range may have changed once the last rows were measured
    settle();
    const QRect last = list->rowRect(19999);
    QVERIFY(last.isValid());
    QCOMPARE(last.bottom() + 1 + 1 + TabListView::bottomPadding, list->viewport()->height());
    QCOMPARE(list->rowAt(last.center()), 19999);
    QVERIFY2(list->measuredRows() < 120, qPrintable(QString::number(list->measuredRows())));
}

void ContentListTests::scrollingUpKeepsContentInPlace() {
    LibraryFixture f(manyTabs(5000));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    TabListView* list = view.listView();
    // Jump into the middle: the rows above are still estimates.
    list->scrollToRow(2500);
    settle();
    const int top = list->firstVisibleRow();
    QCOMPARE(top, 2500);
    const int before = list->rowRect(top).top();
    for (int step = 1; step <= 6; ++step) {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() - 40);
        settle();
        // However tall the rows measured above turned out, what was on screen moved down by the scroll.
        QCOMPARE(list->rowRect(top).top(), before + 40 * step);
    }
}

void ContentListTests::libraryChangeKeepsTopRow() {
    LibraryFixture f(manyTabs(3000));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    TabListView* list = view.listView();
    list->scrollToRow(1200, 7);
    settle();
    const Uuid topId = view.listModel()->tab(1200)->id;
    // Another tab changes: the list is rebuilt, the same tab stays at the top.
    const Uuid other = view.listModel()->tab(5)->id;
    f.library->updateTab(other, [](SavedTab& t) { t.note = "neu"; });
    settle();
    QCOMPARE(view.listModel()->tab(list->firstVisibleRow())->id, topId);
    QCOMPARE(list->offsetInFirstRow(), 7);
}

namespace {

// Forty tabs in three windows and three topics, with notes, reminders (some at the same minute) and
// hints (two on one tab, one dismissed, one for a tab that is gone); saved at a few moments only, so
// that many rows tie on the date and their order comes from the place in the window and the library.
LibraryData mixedLibrary(int tabs = 40) {
    LibraryData data;
    const Uuid windows[] = {Uuid::random(), Uuid::random(), Uuid::random()};
    for (const Uuid& w : windows) data.windows.push_back(SavedWindow{w, fixtureNow(), "Fenster", {}});
    for (int i = 0; i < tabs; ++i) {
        const std::size_t w = static_cast<std::size_t>(i % 3);
        SavedTab t = makeTab("Tab " + std::to_string(i), "example.org", daysAfter(fixtureNow(), -(i % 4)), windows[w],
                             (i * 7) % 5);
        if (i % 5 == 1) t.note = "Notiz " + std::to_string(i);
        if (i % 6 == 2) t.reminderAt = daysAfter(fixtureNow(), (i % 4) - 1.0);
        data.windows[w].tabIds.push_back(t.id);
        data.tabs.push_back(std::move(t));
    }
    const auto idOf = [&](int i) { return data.tabs[static_cast<std::size_t>(i)].id; };
    data.topics = {Topic{Uuid::random(), "Gerade", "gelb", {}, false}, Topic{Uuid::random(), "Ungerade", "blau", {}, false},
                   Topic{Uuid::random(), "Sonstiges", "grau", {idOf(tabs - 1), Uuid::random()}, true}};
    for (int i = 0; i < tabs - 1; ++i) data.topics[static_cast<std::size_t>(i % 2)].tabIds.push_back(idOf(i));
    data.hints = {Hint{Uuid::random(), idOf(17), "Passt", fixtureNow(), false},
                  Hint{Uuid::random(), idOf(3), "Passt auch", fixtureNow(), false},
                  Hint{Uuid::random(), idOf(17), "Passt noch einmal", fixtureNow(), false},
                  Hint{Uuid::random(), idOf(5), "Verworfen", fixtureNow(), true},
                  Hint{Uuid::random(), Uuid::random(), "Tab gelöscht", fixtureNow(), false}};
    return data;
}

// Every kind of list over mixedLibrary(), in the order the data rows of the list tests number them.
std::vector<SidebarSelection> mixedSelections(const LibraryData& data) {
    return {SidebarSelection::all(),          SidebarSelection::topic(data.topics[0].id),
            SidebarSelection::topic(data.topics[2].id), SidebarSelection::window(data.windows[1].id),
            SidebarSelection::notes(),        SidebarSelection::reminders(),
            SidebarSelection::hints()};
}

// The rows of a list as the library window listed them so far: the tabs filtered over the library,
// then ordered newest first by place in the window (stably), reminders soonest first (stably), and
// the hints list once per open hint of a tab that exists.
std::vector<std::pair<Uuid, Uuid>> expectedRows(const LibraryData& data, const SidebarSelection& selection) {
    std::vector<const SavedTab*> tabs;
    std::vector<std::pair<Uuid, Uuid>> rows; // tab, and the row's own hint in the hints list
    const auto members = [&](const std::vector<Uuid>& ids) {
        const std::set<Uuid> wanted(ids.begin(), ids.end());
        for (const SavedTab& tab : data.tabs)
            if (wanted.count(tab.id)) tabs.push_back(&tab);
    };
    switch (selection.kind) {
    case SidebarSelection::Kind::all:
        for (const SavedTab& tab : data.tabs) tabs.push_back(&tab);
        break;
    case SidebarSelection::Kind::topic:
        for (const Topic& topic : data.topics)
            if (topic.id == selection.id) members(topic.tabIds);
        break;
    case SidebarSelection::Kind::window:
        for (const SavedWindow& window : data.windows)
            if (window.id == selection.id) members(window.tabIds);
        break;
    case SidebarSelection::Kind::notes:
        for (const SavedTab& tab : data.tabs)
            if (!tab.note.empty()) tabs.push_back(&tab);
        break;
    case SidebarSelection::Kind::reminders:
        for (const SavedTab& tab : data.tabs)
            if (tab.reminderAt) tabs.push_back(&tab);
        std::stable_sort(tabs.begin(), tabs.end(), [](auto a, auto b) { return *a->reminderAt < *b->reminderAt; });
        for (const SavedTab* tab : tabs) rows.emplace_back(tab->id, Uuid{});
        return rows;
    case SidebarSelection::Kind::hints:
        for (const Hint& hint : data.hints)
            if (!hint.dismissed && data.tab(hint.tabId)) rows.emplace_back(hint.tabId, hint.id);
        return rows;
    }
    std::stable_sort(tabs.begin(), tabs.end(), [](auto a, auto b) {
        return a->savedAt != b->savedAt ? a->savedAt > b->savedAt : a->tabIndex < b->tabIndex;
    });
    for (const SavedTab* tab : tabs) rows.emplace_back(tab->id, Uuid{});
    return rows;
}

std::vector<std::pair<Uuid, Uuid>> listedRows(const ContentList& view) {
    std::vector<std::pair<Uuid, Uuid>> rows;
    for (int r = 0; r < view.listModel()->rowCount(); ++r) {
        const SavedTab* tab = view.listModel()->tab(r);
        const Hint* hint = view.listModel()->hint(r);
        rows.emplace_back(tab ? tab->id : Uuid{}, hint ? hint->id : Uuid{});
    }
    return rows;
}

// Serves the event loop until the view's list is complete (the first turn starts what was asked for).
bool listed(const ContentList& view) {
    QCoreApplication::processEvents();
    for (int turn = 0; turn < 1000 && view.listPending(); ++turn) QCoreApplication::processEvents();
    settle();
    return !view.listPending();
}

// Three thousand tabs in one window, and two newer ones in the window `shortWindow`.
LibraryData longAndShortWindows(const Uuid& shortWindow) {
    LibraryData data = manyTabs(3000);
    SavedWindow two{shortWindow, fixtureNow(), "Fenster 2", {}};
    for (int i = 0; i < 2; ++i) {
        SavedTab t = makeTab("Kurz " + std::to_string(i), "example.com", fixtureNow(), shortWindow, i + 1);
        two.tabIds.push_back(t.id);
        data.tabs.push_back(std::move(t));
    }
    data.windows.push_back(two);
    return data;
}

} // namespace

void ContentListTests::aListComingUpIsLaidOutOnceAtItsWidth_data() {
    QTest::addColumn<bool>("fromEmpty");
    // The list page comes up for the first time (it never had a size of its own), and a short list
    // without a scroll bar gives way to a long one that needs it (narrower rows).
    QTest::newRow("first list after an empty library") << true;
    QTest::newRow("a short list, then a long one") << false;
}

void ContentListTests::aListComingUpIsLaidOutOnceAtItsWidth() {
    QFETCH(bool, fromEmpty);
    const Uuid shortWindow = Uuid::random();
    const LibraryData data = longAndShortWindows(shortWindow);

    LibraryFixture f(fromEmpty ? LibraryData{} : data);
    // The view starts on the short list: none of the long list's rows was laid out before.
    if (!fromEmpty) f.model->setSelection(SidebarSelection::window(shortWindow));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    if (!fromEmpty) {
        QVERIFY(listed(view));
        QCOMPARE(view.listModel()->rowCount(), 2);
        QVERIFY(!view.listView()->verticalScrollBar()->isVisible());
    } else {
        QCOMPARE(view.shown(), ContentList::Shown::emptyLibrary);
    }
    const int before = view.rowDelegate()->layoutsMade();

    if (fromEmpty) f.library->replace(data);
    else f.model->setSelection(SidebarSelection::all());
    QVERIFY(listed(view));
    settle();
    TabListView* list = view.listView();
    QCOMPARE(view.shown(), ContentList::Shown::list);
    QCOMPARE(view.listModel()->rowCount(), 3002);
    QVERIFY(list->verticalScrollBar()->isVisible());
    // Every row laid out was laid out at the width it is shown at, once: none at a width that the page
    // coming up or the scroll bar appearing then changed.
    const int made = view.rowDelegate()->layoutsMade() - before;
    QVERIFY(made > 0);
    QVERIFY2(made <= list->measuredRows(),
             qPrintable(QStringLiteral("%1 layouts for %2 rows").arg(made).arg(list->measuredRows())));
}

void ContentListTests::aFreshListIsLaidOutAFewRowsPerTurnBeforeItComes_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("slice");
    QTest::newRow("first list after an empty library") << "library" << 2;
    QTest::newRow("a short list, then a long one") << "selection" << 3;
    QTest::newRow("search results") << "search" << 2;
    QTest::newRow("search results, one row per turn") << "search" << 1;
}

// The rows a fresh list shows when it comes up are laid out before it does, a few per turn, at the
// width they are shown at: the turn that swaps the list in and the frame after it lay out none.
void ContentListTests::aFreshListIsLaidOutAFewRowsPerTurnBeforeItComes() {
    QFETCH(QString, change);
    QFETCH(int, slice);
    const Uuid shortWindow = Uuid::random();
    const LibraryData data = longAndShortWindows(shortWindow);

    LibraryFixture f(change == "library" ? LibraryData{} : data);
    // The view starts on the short list: none of the long list's rows was laid out before.
    if (change != "library") f.model->setSelection(SidebarSelection::window(shortWindow));
    ContentList view(*f.model, {});
    view.setListSlice(500);
    view.setPrepareSlice(static_cast<std::size_t>(slice));
    view.resize(880, 720);
    view.show();
    settle();
    // The vectors the fixture's library lacks are computed after the read; a search that ends before
    // them is searched again once they are there, which would bring a second fresh list.
    AppModelProbe::waitForBackgroundWork(*f.model);
    settle();
    if (change != "library") QCOMPARE(view.listModel()->rowCount(), 2);
    const int before = view.rowDelegate()->layoutsMade();

    if (change == "library") {
        f.library->replace(data);
    } else if (change == "selection") {
        f.model->setSelection(SidebarSelection::all());
    } else {
        QSignalSpy results(f.model.get(), &AppModel::searchResultsChanged);
        f.model->setQuery("lissabon");
        QVERIFY(results.wait());
        QVERIFY(f.model->searchResults().size() > static_cast<std::size_t>(TabListView::sampleRows));
    }
    // Turn by turn until the fresh list is shown.
    int turns = 0, preparingTurns = 0;
    int made = view.rowDelegate()->layoutsMade();
    do {
        QCoreApplication::processEvents();
        const int now = view.rowDelegate()->layoutsMade();
        if (view.listPending()) {
            QVERIFY2(now - made <= slice, qPrintable(QStringLiteral("%1 rows laid out in one turn").arg(now - made)));
            if (now > made) ++preparingTurns;
        } else {
            QCOMPARE(now - made, 0); // the swap-in
        }
        made = now;
    } while (view.listPending() && ++turns < 1000);
    QVERIFY(!view.listPending());
    QVERIFY(preparingTurns > 1);
    settle(); // the frame
    QCOMPARE(view.rowDelegate()->layoutsMade(), made);
    QCOMPARE(view.shown(), ContentList::Shown::list);
    QVERIFY(view.listModel()->rowCount() > TabListView::sampleRows);
    // No row was laid out twice (the short list's rows may be among them, laid out before).
    QVERIFY(made > before);
    QVERIFY2(made - before <= view.listView()->measuredRows(),
             qPrintable(QStringLiteral("%1 layouts for %2 rows").arg(made - before).arg(view.listView()->measuredRows())));
}

void ContentListTests::slicedListShowsTheRowsOfOneGo_data() {
    QTest::addColumn<int>("tabs");
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("slice");
    QTest::addColumn<int>("rows");
    // Slices of one tab, of a few, and more than the library: each list comes out the same. A larger
    // library is read in several runs at once within a slice, and its slices end inside a run.
    const char* names[] = {"all", "topic", "unsorted topic", "window", "notes", "reminders", "hints"};
    const int counts[] = {40, 20, 1, 13, 8, 7, 3};
    const int countsOf2000[] = {2000, 1000, 1, 667, 400, 333, 3};
    for (int which = 0; which < 7; ++which) {
        for (const int slice : {1, 7, 1000})
            QTest::addRow("%s, slices of %d", names[which], slice) << 40 << which << slice << counts[which];
        for (const int slice : {700, 5000})
            QTest::addRow("%s of 2000 tabs, slices of %d", names[which], slice) << 2000 << which << slice
                                                                               << countsOf2000[which];
    }
}

void ContentListTests::slicedListShowsTheRowsOfOneGo() {
    QFETCH(int, tabs);
    QFETCH(int, which);
    QFETCH(int, slice);
    QFETCH(int, rows);
    const LibraryData data = mixedLibrary(tabs);
    const std::vector<SidebarSelection> selections = mixedSelections(data);
    LibraryFixture f(data);
    ContentList view(*f.model, {});
    view.setListSlice(static_cast<std::size_t>(slice));
    view.resize(880, 720);
    view.show();
    settle();
    f.model->setSelection(selections[which]);
    QVERIFY(listed(view));

    const auto expected = expectedRows(f.data(), selections[which]);
    QCOMPARE(static_cast<int>(expected.size()), rows);
    QCOMPARE(listedRows(view), expected);
    // What the model lists in one go for the window's other uses, and the hints of the hints list.
    const auto refs = f.model->visibleTabRefs();
    QCOMPARE(refs.size(), expected.size());
    for (std::size_t i = 0; i < refs.size(); ++i) QCOMPARE(refs[i]->id, expected[i].first);
    if (selections[which].kind == SidebarSelection::Kind::hints) {
        const auto hints = f.model->hintRows();
        QCOMPARE(hints.size(), expected.size());
        for (std::size_t i = 0; i < hints.size(); ++i) QCOMPARE(hints[i].id, expected[i].second);
    }
    // The header counts the rows it shows (the hints list counts a tab once).
    std::set<Uuid> distinct;
    for (const auto& row : expected) distinct.insert(row.first);
    QCOMPARE(view.headerTitles(), ContentList::titles(*f.model, refs, distinct.size()));
}

// A list shown with 600 tabs made 50 per turn, once its first list is in place (none if it never is).
static std::unique_ptr<ContentList> listedInSlices(AppModel& model) {
    auto view = std::make_unique<ContentList>(model, ContentList::OpenChat{});
    view->setListSlice(50);
    view->resize(880, 720);
    view->show();
    if (!listed(*view)) return nullptr;
    return view;
}

// While a long list is made over several turns the previous rows stay on screen and readable (they
// hold their tabs through library changes); a newer selection or library change meanwhile wins.
void ContentListTests::changesDuringAPendingListShowTheNewest() {
    LibraryFixture f(manyTabs(600));
    const std::unique_ptr<ContentList> shown = listedInSlices(*f.model);
    QVERIFY(shown);
    ContentList& view = *shown;
    QCOMPARE(view.listModel()->rowCount(), 600);
    const QString allTitle = view.headerTitles().title;

    f.model->setSelection(SidebarSelection::notes());
    QCoreApplication::processEvents();
    QVERIFY(view.listPending());
    QCOMPARE(view.listModel()->rowCount(), 600);
    QCOMPARE(view.headerTitles().title, allTitle); // the header goes with the rows shown

    // The library changes under the pending list: two tabs get notes, one tab goes.
    const SavedTab shownFirst = *view.listModel()->tab(0);
    const Uuid noted1 = f.data().tabs[10].id, noted2 = f.data().tabs[400].id;
    f.library->updateTab(noted1, [](SavedTab& t) { t.note = "eins"; });
    f.library->updateTab(shownFirst.id, [](SavedTab& t) { t.title = "Umbenannt"; });
    QCoreApplication::processEvents();
    QVERIFY(view.listPending());
    // The rows shown are still the previous ones, with their values as they were.
    QCOMPARE(view.listModel()->tab(0)->id, shownFirst.id);
    QCOMPARE(view.listModel()->tab(0)->title, shownFirst.title);
    f.library->updateTab(noted2, [](SavedTab& t) { t.note = "zwei"; });

    QVERIFY(listed(view));
    QCOMPARE(listedRows(view), expectedRows(f.data(), SidebarSelection::notes()));
    QCOMPARE(view.listModel()->rowCount(), 2);
    QCOMPARE(view.headerTitles(), (ContentList::Titles{"Mit Notiz", "2 Tabs mit deiner Notiz"}));
    QCOMPARE(view.shown(), ContentList::Shown::list);

    // A selection made while another list is pending: the last one chosen is the one shown.
    f.model->setSelection(SidebarSelection::all());
    QCoreApplication::processEvents();
    QVERIFY(view.listPending());
    f.model->setSelection(SidebarSelection::reminders());
    QVERIFY(listed(view));
    QCOMPARE(view.listModel()->rowCount(), 0);
    QCOMPARE(view.shown(), ContentList::Shown::message);
    QCOMPARE(view.messageText(), QString("Hier ist noch nichts."));
    QCOMPARE(view.headerTitles().title, QString("Erinnerungen"));
}

// A query typed while a long list is still being made shows its results, not the finished list; a
// query after a change of the library shows results of the changed tabs.
void ContentListTests::searchDuringAPendingListShowsTheNewestResults() {
    LibraryFixture f(manyTabs(600));
    const std::unique_ptr<ContentList> shown = listedInSlices(*f.model);
    QVERIFY(shown);
    ContentList& view = *shown;

    const Uuid renamed = f.data().tabs[321].id;
    f.library->updateTab(renamed, [](SavedTab& t) { t.title = "Zebrastreifen in Lissabon"; });
    QCoreApplication::processEvents();
    QVERIFY(view.listPending());
    f.model->setQuery("zebrastreifen");
    QTRY_COMPARE(f.model->searchResults().size(), std::size_t{1});
    QVERIFY(listed(view));
    QCOMPARE(view.listModel()->rowCount(), 1);
    QCOMPARE(view.listModel()->tab(0)->id, renamed);
    QCOMPARE(view.headerTitles().title, QString("Suche: «zebrastreifen»"));

    // Renamed again: the next search shows the tab under its newest title.
    f.library->updateTab(renamed, [](SavedTab& t) { t.title = "Zebrastreifen in Porto"; });
    f.model->setQuery("zebrastreifen porto");
    QTRY_VERIFY(!f.model->searchResults().empty() && f.model->searchResults().front().title == "Zebrastreifen in Porto");
    QVERIFY(listed(view));
    QCOMPARE(view.listModel()->tab(0)->title, std::string("Zebrastreifen in Porto"));

    // Cleared: back to the whole (changed) library.
    f.model->setQuery("");
    QVERIFY(listed(view));
    QCOMPARE(listedRows(view), expectedRows(f.data(), SidebarSelection::all()));
}


void ContentListTests::deletionsLeaveTheRowsAFreshListWouldShow_data() {
    QTest::addColumn<int>("which");
    for (int which = 0; which < 7; ++which) QTest::addRow("list %d", which) << which;
}

// Deleting listed tabs through the model takes their rows out of the list on screen at once, without
// listing the library anew (which, one slice per turn, would still be pending after one turn); any
// other change in between lists it anew. Either way the rows and the header are those of a list made
// anew over the changed library, in every kind of list.
void ContentListTests::deletionsLeaveTheRowsAFreshListWouldShow() {
    QFETCH(int, which);
    const LibraryData data = mixedLibrary();
    const std::vector<SidebarSelection> selections = mixedSelections(data);
    const SidebarSelection selection = selections[which];
    LibraryFixture f(data);
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    f.model->setSelection(selection);
    QVERIFY(listed(view));
    view.setListSlice(1);

    const auto matchesAFreshList = [&](const char* step) {
        const auto expected = expectedRows(f.data(), selection);
        if (listedRows(view) != expected) return QString("rows differ after ") + step;
        std::set<Uuid> distinct;
        for (const auto& row : expected) distinct.insert(row.first);
        if (!(view.headerTitles() == ContentList::titles(*f.model, f.model->visibleTabRefs(), distinct.size())))
            return QString("header differs after ") + step;
        return QString();
    };
    const auto listedTab = [&](int row) { return *f.model->savedTab(view.listModel()->tab(row)->id); };
    const bool inPlace = selection.kind != SidebarSelection::Kind::hints; // its hints go with the tab

    // Two deletions in one turn, the first row and the last (the one-tab topic: its only tab, and
    // the topic goes with it).
    const int rows = view.listModel()->rowCount();
    QVERIFY(rows >= 1);
    const SavedTab first = listedTab(0), last = listedTab(rows - 1);
    f.model->remove(first);
    if (rows > 1) f.model->remove(last);
    QCoreApplication::processEvents();
    if (inPlace && rows > 1) QVERIFY(!view.listPending());
    QVERIFY(listed(view));
    QVERIFY2(matchesAFreshList("two deletions").isEmpty(), qPrintable(matchesAFreshList("two deletions")));

    // A note written, then a deletion: listed anew, the note's list included.
    if (view.listModel()->rowCount() >= 2) {
        SavedTab noted = listedTab(0);
        noted.note = "Neu notiert";
        f.model->save(noted);
        f.model->remove(listedTab(1));
        QVERIFY(listed(view));
        QVERIFY2(matchesAFreshList("a note and a deletion").isEmpty(), qPrintable(matchesAFreshList("a note and a deletion")));
    }

    // A tab that is not listed goes: the rows stay as they are.
    const auto shown = listedRows(view);
    for (const SavedTab& tab : f.data().tabs) {
        if (std::none_of(shown.begin(), shown.end(), [&](const auto& row) { return row.first == tab.id; })) {
            f.model->remove(tab);
            break;
        }
    }
    QVERIFY(listed(view));
    QVERIFY2(matchesAFreshList("deleting an unlisted tab").isEmpty(), qPrintable(matchesAFreshList("deleting an unlisted tab")));
}

// Clearing a search over an unchanged library shows the list from before the search at once (a list
// made anew one slice per turn would still be pending after one turn); after a change during the
// search the list is made anew, with the change.
void ContentListTests::clearingASearchBringsBackTheListBeforeIt() {
    LibraryData data = mixedLibrary();
    data.tabs.edit(4).title = "Zebrastreifen in Lissabon";
    const SidebarSelection selection = SidebarSelection::topic(data.topics[0].id);
    LibraryFixture f(data);
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    f.model->setSelection(selection);
    QVERIFY(listed(view));
    const auto before = listedRows(view);
    view.setListSlice(1);

    f.model->setQuery("zebrastreifen");
    QTRY_VERIFY(!f.model->searchResults().empty());
    QVERIFY(listed(view));
    QVERIFY(view.askButtonShown());
    f.model->setQuery("");
    QCoreApplication::processEvents();
    QVERIFY(!view.listPending());
    QCOMPARE(listedRows(view), before);
    QCOMPARE(listedRows(view), expectedRows(f.data(), selection));

    f.model->setQuery("zebrastreifen");
    QTRY_VERIFY(!f.model->searchResults().empty());
    QVERIFY(listed(view));
    f.model->remove(*f.model->savedTab(before.front().first));
    f.model->setQuery("");
    QVERIFY(listed(view));
    QCOMPARE(listedRows(view), expectedRows(f.data(), selection));
    QCOMPARE(static_cast<int>(listedRows(view).size()), static_cast<int>(before.size()) - 1);
}

void ContentListTests::rowHeightsAfterARemovalAreThoseOfTheRowsLeft_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::newRow("the first row") << 0 << 0;
    QTest::newRow("the last row") << 36 << 36;
    QTest::newRow("one in the middle") << 17 << 17;
    QTest::newRow("a run") << 3 << 9;
    QTest::newRow("a run to the end") << 30 << 36;
    QTest::newRow("every row") << 0 << 36;
}

// Removing rows keeps the heights of the others, measured or estimated, and every offset and lookup
// is the one of a list made of the rows left.
void ContentListTests::rowHeightsAfterARemovalAreThoseOfTheRowsLeft() {
    QFETCH(int, first);
    QFETCH(int, last);
    const int n = 37, estimate = 50;
    const auto heightOf = [](int row) { return 20 + (row * 37) % 41; };
    const auto measured = [](int row) { return row % 3 != 1; };
    RowHeights heights;
    heights.reset(n, estimate);
    for (int r = 0; r < n; ++r)
        if (measured(r)) heights.setMeasured(r, heightOf(r));
    heights.remove(first, last);

    RowHeights fresh;
    std::vector<int> left;
    for (int r = 0; r < n; ++r)
        if (r < first || r > last) left.push_back(r);
    fresh.reset(static_cast<int>(left.size()), estimate);
    for (std::size_t i = 0; i < left.size(); ++i)
        if (measured(left[i])) fresh.setMeasured(static_cast<int>(i), heightOf(left[i]));

    QCOMPARE(heights.size(), fresh.size());
    QCOMPARE(heights.total(), fresh.total());
    for (int r = 0; r <= heights.size(); ++r) QCOMPARE(heights.offset(r), fresh.offset(r));
    for (int r = 0; r < heights.size(); ++r) {
        QCOMPARE(heights.height(r), fresh.height(r));
        QCOMPARE(heights.isMeasured(r), fresh.isMeasured(r));
    }
    for (std::int64_t y = -1; y <= fresh.total() + 1; ++y) QCOMPARE(heights.rowAt(y), fresh.rowAt(y));
}

void ContentListTests::deletedRowsLeaveTheOthersLaidOutAsAFreshList_data() {
    QTest::addColumn<QList<int>>("deleted");
    QTest::addColumn<int>("topAfter"); // the row (before the deletion) at the top afterwards
    QTest::addColumn<int>("withinAfter");
    QTest::newRow("a row above the top") << QList<int>{5} << 1200 << 7;
    QTest::newRow("the row at the top") << QList<int>{1200} << 1201 << 0;
    QTest::newRow("rows in view") << QList<int>{1201, 1203} << 1200 << 7;
    QTest::newRow("a row far below") << QList<int>{2900} << 1200 << 7;
    QTest::newRow("rows above, at the top and below") << QList<int>{0, 1199, 1200, 1202} << 1201 << 0;
}

// Deleting listed tabs takes their rows out of the list on screen (no new list): the tab at the top
// stays there (when it went, the next one takes its place), and the rows in view stand where a list
// made anew over the changed library, scrolled to that tab, shows them.
void ContentListTests::deletedRowsLeaveTheOthersLaidOutAsAFreshList() {
    QFETCH(QList<int>, deleted);
    QFETCH(int, topAfter);
    QFETCH(int, withinAfter);
    LibraryFixture f(manyTabs(3000));
    ContentList view(*f.model, {});
    view.resize(880, 720);
    view.show();
    settle();
    TabListView* list = view.listView();
    list->scrollToRow(1200, 7);
    settle();
    const Uuid topId = view.listModel()->tab(topAfter)->id;
    std::vector<SavedTab> going;
    for (int row : deleted) going.push_back(*f.model->savedTab(view.listModel()->tab(row)->id));
    QSignalSpy resets(view.listModel(), &QAbstractItemModel::modelReset);
    for (const SavedTab& tab : going) f.model->remove(tab);
    settle();

    QCOMPARE(resets.count(), 0);
    QCOMPARE(listedRows(view), expectedRows(f.data(), SidebarSelection::all()));
    const int top = list->firstVisibleRow();
    QCOMPARE(view.listModel()->tab(top)->id, topId);
    QCOMPARE(list->offsetInFirstRow(), withinAfter);

    ContentList fresh(*f.model, {});
    fresh.resize(880, 720);
    fresh.show();
    settle();
    fresh.listView()->scrollToRow(top, withinAfter);
    settle();
    QCOMPARE(fresh.listView()->firstVisibleRow(), top);
    for (int r = top; r < view.listModel()->rowCount() && list->rowRect(r).top() < list->viewport()->height(); ++r) {
        QCOMPARE(list->rowRect(r), fresh.listView()->rowRect(r));
        QCOMPARE(list->rowAt(list->rowRect(r).center()), r);
    }
}

KOBALIND_APP_TEST_MAIN(ContentListTests, QApplication)
#include "ContentListTests.moc"
