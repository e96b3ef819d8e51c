// The library window as a whole: the sidebar's sections, rows, counts and highlight, the search field
// bound to the query, the detail sheet following the model's detail tab, and the demo badge. With
// KOBALIND_PNG_DIR set, it also renders the window and the sheet with the demo library to PNG files.

#include "AppTestEnvironment.h"
#include "LibraryViewFixture.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ContentList.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/HeaderTitles.h>
#include <Kobalind/Views/LibraryView.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/SearchField.h>
#include <Kobalind/Views/Sidebar.h>
#include <Kobalind/Views/TabListView.h>
#include <Kobalind/Views/TabDetailSheet.h>
#include <Kobalind/Views/ViewRenderer.h>

#include <KobalindCore/Text/ContextHints.h>
#include <KobalindCore/Text/TopicClusterer.h>
#include <KobalindCore/Values/DemoData.h>

#include <QFile>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

struct Line {
    QString text;
    std::int64_t count;
    friend bool operator==(const Line&, const Line&) = default;
};

// The sidebar as (text, count) lines; section titles count -1.
std::vector<Line> lines(const Sidebar& sidebar) {
    std::vector<Line> out;
    for (const SidebarEntry& e : sidebar.entries()->entries()) {
        if (e.kind == SidebarEntry::Kind::section) out.push_back({e.text, -1});
        if (e.kind == SidebarEntry::Kind::row) out.push_back({e.text, e.count});
    }
    return out;
}

void clickRow(Sidebar& sidebar, int row) {
    QListView* list = sidebar.listView();
    const QRect rect = list->visualRect(sidebar.entries()->index(row));
    QVERIFY(rect.isValid());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

} // namespace

namespace QTest {
template <> char* toString(const std::vector<Line>& v) {
    QStringList parts;
    for (const auto& l : v) parts << QString("%1 (%2)").arg(l.text).arg(l.count);
    return qstrdup(qPrintable(parts.join(", ")));
}
} // namespace QTest

class LibraryViewTests : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { applyAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance())); }
    void emptyLibrary();
    void sectionsAndCounts_data();
    void sectionsAndCounts();
    void windowOrder();
    void sidebarAfterEachEditIsTheSidebarMadeAnew_data();
    void sidebarAfterEachEditIsTheSidebarMadeAnew();
    void slicedSidebarShowsTheEntriesOfOneGo();
    void typingAndClickingRows();
    void clearButton();
    void detailSheetFollowsModel();
    void demoBadge();
    void layout();
    void headerTextsFit_data();
    void headerTextsFit();
    void keyboard();
    void theKeyThatOpensTheSheetWritesNoNote_data();
    void theKeyThatOpensTheSheetWritesNoNote();
    void theSheetShowsTheTabAsTheLibraryHoldsIt();
    void highlightedRowsKeepTheirChipsAndIcons();
    void renderPngs();
};

void LibraryViewTests::emptyLibrary() {
    LibraryFixture f;
    LibraryView view(*f.model);
    settle();
    const std::vector<Line> expected{{"Für später", -1}, {"Erinnerungen", 0}, {"Mit Notiz", 0},
                                     {"Hinweise zu Projekten", 0}, {"Alle Tabs", 0}};
    QCOMPARE(lines(*view.sidebar()), expected);
    QVERIFY(!view.sidebar()->demoBadgeShown());
    QCOMPARE(view.sidebar()->searchField()->lineEdit()->placeholderText(), QString("Suchen oder fragen …"));
    // The empty library starts on all tabs, whose row is highlighted.
    QCOMPARE(view.sidebar()->selectedRow(), view.sidebar()->rowOf(SidebarSelection::all()));
}

void LibraryViewTests::sectionsAndCounts_data() {
    QTest::addColumn<bool>("topicsByAI");
    QTest::addColumn<QString>("caption");
    QTest::newRow("grouped by keywords") << false << "Nach Thema";
    QTest::newRow("grouped by the model") << true << "Nach Thema (KI)";
}

void LibraryViewTests::sectionsAndCounts() {
    QFETCH(bool, topicsByAI);
    QFETCH(QString, caption);
    LibraryData data;
    const Uuid w = Uuid::random();
    const Date saved = daysAfter(fixtureNow(), -1);
    data.tabs = {makeTab("A", "a.ch", saved, w, 1), makeTab("B", "b.ch", saved, w, 2), makeTab("C", "c.ch", saved, w, 3)};
    data.tabs[0].reminderAt = daysAfter(fixtureNow(), -5); // past reminders count too
    data.tabs[1].reminderAt = daysAfter(fixtureNow(), 5);
    data.tabs[2].note = "   ";                            // a note of blanks counts
    data.windows = {SavedWindow{w, saved, "Fenster 1 · 06.05. 19:12", {data.tabs[0].id, data.tabs[1].id, data.tabs[2].id}}};
    const Uuid t1 = Uuid::random(), t2 = Uuid::random();
    data.topics = {Topic{t1, "Zürich", "rot", {data.tabs[0].id, data.tabs[1].id}, false},
                   Topic{t2, "Sonstiges", "grau", {data.tabs[2].id}, true}};
    data.hints = {Hint{Uuid::random(), data.tabs[0].id, "r", saved, false},
                  Hint{Uuid::random(), data.tabs[1].id, "r", saved, true}};
    data.topicsByAI = topicsByAI;
    LibraryFixture f(data);
    LibraryView view(*f.model);
    settle();
    const std::vector<Line> expected{{caption, -1},
                                     {"Zürich", 2},
                                     {"Sonstiges", 1},
                                     {"Nach Fenster (wie es war)", -1},
                                     {"Fenster 1 · 06.05. 19:12", 3},
                                     {"Für später", -1},
                                     {"Erinnerungen", 2},
                                     {"Mit Notiz", 1},
                                     {"Hinweise zu Projekten", 1},
                                     {"Alle Tabs", 3}};
    QCOMPARE(lines(*view.sidebar()), expected);
    // A library with topics starts on the first one.
    QCOMPARE(view.sidebar()->selectedRow(), 1);
}

void LibraryViewTests::windowOrder() {
    LibraryData data;
    const Date run = daysAfter(fixtureNow(), -3);
    const Date later = daysAfter(fixtureNow(), -1);
    data.windows = {SavedWindow{Uuid::random(), run, "Fenster 10 · 04.05. 19:12", {}},
                    SavedWindow{Uuid::random(), run, "fenster 2 · 04.05. 19:12", {}},
                    SavedWindow{Uuid::random(), later, "Fenster 1 · 06.05. 08:00", {}}};
    LibraryFixture f(data);
    Sidebar sidebar(*f.model);
    QStringList windows;
    for (const SidebarEntry& e : sidebar.entries()->entries())
        if (e.selection.kind == SidebarSelection::Kind::window) windows << e.text;
    QCOMPARE(windows, (QStringList{"Fenster 1 · 06.05. 08:00", "fenster 2 · 04.05. 19:12", "Fenster 10 · 04.05. 19:12"}));
    // The library keeps its own order.
    QCOMPARE(f.data().windows[0].title, std::string("Fenster 10 · 04.05. 19:12"));
}

namespace {

// Three windows and three topics over six tabs, with reminders, a note and hints.
struct EditLibrary {
    Uuid w1 = Uuid::random(), w2 = Uuid::random(), w3 = Uuid::random();
    LibraryData data;
    EditLibrary() {
        const Date saved = daysAfter(fixtureNow(), -2);
        data.tabs = {makeTab("A", "a.ch", saved, w1, 1), makeTab("B", "b.ch", saved, w1, 2), makeTab("C", "c.ch", saved, w1, 3),
                     makeTab("D", "d.ch", saved, w2, 1), makeTab("E", "e.ch", saved, w3, 1), makeTab("F", "f.ch", saved, w3, 2)};
        data.tabs[0].reminderAt = daysAfter(fixtureNow(), -1);
        data.tabs[1].reminderAt = daysAfter(fixtureNow(), 3);
        data.tabs[2].note = "Notiz";
        const auto ids = [&](std::initializer_list<int> at) {
            std::vector<Uuid> out;
            for (int i : at) out.push_back(data.tabs[static_cast<std::size_t>(i)].id);
            return out;
        };
        data.windows = {SavedWindow{w1, saved, "Fenster 1", ids({0, 1, 2})},
                        SavedWindow{w2, daysAfter(saved, -1), "Fenster 2", ids({3})},
                        SavedWindow{w3, daysAfter(saved, 1), "Fenster 3", ids({4, 5})}};
        data.topics = {Topic{Uuid::random(), "Eins", "gelb", ids({0, 3}), false},
                       Topic{Uuid::random(), "Zwei", "blau", ids({1, 2, 4}), false},
                       Topic{Uuid::random(), "Drei", "grau", ids({5}), true}};
        data.hints = {Hint{Uuid::random(), data.tabs[4].id, "Passt", saved, false},
                      Hint{Uuid::random(), data.tabs[5].id, "Verworfen", saved, true}};
    }
};

// What differs between the sidebar's entries and those made anew from the model; empty when nothing.
QString entriesDiffer(const Sidebar& sidebar, const AppModel& model) {
    SidebarModel::WindowOrder order;
    const std::vector<SidebarEntry> fresh = SidebarModel::entries(model, order);
    const std::vector<SidebarEntry>& shown = sidebar.entries()->entries();
    if (shown.size() != fresh.size())
        return QString("%1 entries instead of %2").arg(shown.size()).arg(fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const SidebarEntry& a = shown[i];
        const SidebarEntry& b = fresh[i];
        if (a.kind != b.kind || a.text != b.text || a.extraSpaceAbove != b.extraSpaceAbove || a.icon != b.icon ||
            a.iconColor != b.iconColor || a.iconName != b.iconName || a.count != b.count ||
            !(a.selection == b.selection) || a.selection.id != b.selection.id || a.source != b.source)
            return QString("entry %1 (%2, %3) differs from (%4, %5)").arg(i).arg(a.text).arg(a.count).arg(b.text).arg(b.count);
    }
    return {};
}

using SidebarEdit = std::function<void(LibraryFixture&, const EditLibrary&)>;

} // namespace

Q_DECLARE_METATYPE(SidebarEdit)

void LibraryViewTests::sidebarAfterEachEditIsTheSidebarMadeAnew_data() {
    QTest::addColumn<SidebarEdit>("edit");
    const auto tab = [](LibraryFixture& f, const EditLibrary& l, int i) {
        return *f.tab(l.data.tabs[static_cast<std::size_t>(i)].id);
    };
    QTest::newRow("delete a tab") << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) { f.model->remove(tab(f, l, 1)); });
    QTest::newRow("delete a window's only tab")
        << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) { f.model->remove(tab(f, l, 3)); });
    QTest::newRow("delete a topic's only tab")
        << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) { f.model->remove(tab(f, l, 5)); });
    QTest::newRow("two deletions in one turn") << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) {
        f.model->remove(tab(f, l, 4));
        f.model->remove(tab(f, l, 0));
    });
    QTest::newRow("write a note") << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) {
        SavedTab t = tab(f, l, 0);
        t.note = "neu";
        f.model->save(t);
    });
    QTest::newRow("clear a reminder") << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) {
        SavedTab t = tab(f, l, 1);
        t.reminderAt.reset();
        f.model->save(t);
    });
    QTest::newRow("remind of two tabs") << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) {
        f.model->setReminder({tab(f, l, 2), tab(f, l, 4)}, daysAfter(fixtureNow(), 1));
    });
    QTest::newRow("dismiss a hint") << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) { f.model->dismissHint(tab(f, l, 4)); });
    QTest::newRow("rename a window and a topic elsewhere") << SidebarEdit([](LibraryFixture& f, const EditLibrary&) {
        f.library->mutate([](LibraryData& d) {
            d.windows[0].title = "Umbenannt";
            d.topics[1].name = "Auch umbenannt";
        });
    });
    QTest::newRow("a change naming no tab, then a deletion") << SidebarEdit([=](LibraryFixture& f, const EditLibrary& l) {
        f.library->mutate([](LibraryData& d) { d.windows[2].savedAt = daysAfter(d.windows[2].savedAt, -9); });
        f.model->remove(tab(f, l, 1));
    });
}

// The sidebar keeps its rows from the model's own edits (counts only) and makes them anew otherwise;
// after any edit its entries, and then those after one more deletion, are the ones made anew.
void LibraryViewTests::sidebarAfterEachEditIsTheSidebarMadeAnew() {
    QFETCH(SidebarEdit, edit);
    const EditLibrary l;
    LibraryFixture f(l.data);
    Sidebar sidebar(*f.model);
    settle();
    QVERIFY2(entriesDiffer(sidebar, *f.model).isEmpty(), qPrintable(entriesDiffer(sidebar, *f.model)));
    edit(f, l);
    settle();
    QVERIFY2(entriesDiffer(sidebar, *f.model).isEmpty(), qPrintable(entriesDiffer(sidebar, *f.model)));
    // The rows as they are now are the base of the next edit.
    const SavedTab* c = f.tab(l.data.tabs[2].id);
    QVERIFY(c);
    f.model->remove(*c);
    settle();
    QVERIFY2(entriesDiffer(sidebar, *f.model).isEmpty(), qPrintable(entriesDiffer(sidebar, *f.model)));
}

// Entries made anew take the windows' titles in a few per turn, the rows shown meanwhile staying; a
// window renamed or added between two turns still ends up as the entries made in one go show it.
void LibraryViewTests::slicedSidebarShowsTheEntriesOfOneGo() {
    EditLibrary l;
    for (int i = 4; i <= 9; ++i)
        l.data.windows.push_back(SavedWindow{Uuid::random(), daysAfter(fixtureNow(), -i % 3), "Fenster " + std::to_string(i), {}});
    LibraryFixture f(l.data);
    Sidebar sidebar(*f.model);
    sidebar.setWindowSlice(2);
    QVERIFY2(entriesDiffer(sidebar, *f.model).isEmpty(), qPrintable(entriesDiffer(sidebar, *f.model)));

    f.library->mutate([](LibraryData& d) { d.windows[1].title = "Fenster 2 neu"; });
    QCoreApplication::processEvents();
    QVERIFY(sidebar.entriesPending());
    const int renamed = sidebar.rowOf(SidebarSelection::window(f.data().windows[1].id));
    QCOMPARE(sidebar.entries()->entry(renamed)->text, QString("Fenster 2")); // still the rows from before
    f.library->mutate([&](LibraryData& d) {
        d.windows[0].title = "Fenster 1 neu";
        d.windows.push_back(SavedWindow{Uuid::random(), fixtureNow(), "Fenster 10", {}});
    });
    for (int turn = 0; turn < 100 && sidebar.entriesPending(); ++turn) QCoreApplication::processEvents();
    QVERIFY(!sidebar.entriesPending());
    QVERIFY2(entriesDiffer(sidebar, *f.model).isEmpty(), qPrintable(entriesDiffer(sidebar, *f.model)));
}

void LibraryViewTests::typingAndClickingRows() {
    LibraryData data;
    const Uuid w = Uuid::random();
    data.tabs = {makeTab("A", "a.ch", fixtureNow(), w)};
    data.tabs[0].note = "n";
    data.windows = {SavedWindow{w, fixtureNow(), "Fenster 1", {data.tabs[0].id}}};
    LibraryFixture f(data);
    LibraryView view(*f.model);
    view.resize(1180, 720);
    view.show();
    settle();
    Sidebar& sidebar = *view.sidebar();
    QCOMPARE(sidebar.selectedRow(), sidebar.rowOf(SidebarSelection::all()));

    QTest::keyClicks(sidebar.searchField()->lineEdit(), "a");
    QCOMPARE(f.model->query(), std::string("a"));
    settle();
    QCOMPARE(sidebar.selectedRow(), -1);
    QCOMPARE(view.contentList()->headerTitles().title, QString("Suche: «a»"));

    clickRow(sidebar, sidebar.rowOf(SidebarSelection::notes()));
    QCOMPARE(f.model->query(), std::string());
    QVERIFY(f.model->selection() == SidebarSelection::notes());
    QVERIFY(f.model->searchResults().empty());
    settle();
    QCOMPARE(sidebar.searchField()->text(), QString());
    QCOMPARE(sidebar.selectedRow(), sidebar.rowOf(SidebarSelection::notes()));
    QCOMPARE(view.contentList()->headerTitles().title, QString("Mit Notiz"));

    // Clicking the selected row again does the same again.
    f.model->setQuery("x");
    clickRow(sidebar, sidebar.rowOf(SidebarSelection::notes()));
    QCOMPARE(f.model->query(), std::string());
    QVERIFY(f.model->selection() == SidebarSelection::notes());
}

void LibraryViewTests::clearButton() {
    LibraryFixture f;
    LibraryView view(*f.model);
    view.resize(1180, 720);
    view.show();
    settle();
    SearchField* field = view.sidebar()->searchField();
    QVERIFY(field->clearButton()->isHidden());
    QTest::keyClicks(field->lineEdit(), "lisbon");
    QVERIFY(!field->clearButton()->isHidden());
    settle();
    QCOMPARE(view.sidebar()->selectedRow(), -1);
    QTest::mouseClick(field->clearButton(), Qt::LeftButton);
    QCOMPARE(f.model->query(), std::string());
    QVERIFY(field->clearButton()->isHidden());
    settle();
    QVERIFY(f.model->selection() == SidebarSelection::all());
    QCOMPARE(view.sidebar()->selectedRow(), view.sidebar()->rowOf(SidebarSelection::all()));
}

void LibraryViewTests::detailSheetFollowsModel() {
    LibraryData data;
    const Uuid w = Uuid::random();
    data.tabs = {makeTab("A", "a.ch", fixtureNow(), w, 1), makeTab("B", "b.ch", fixtureNow(), w, 2)};
    LibraryFixture f(data);
    LibraryView view(*f.model);
    view.resize(1180, 720);
    view.show();
    settle();
    QVERIFY(!view.detailSheet());

    f.model->setDetailTab(data.tabs[0]);
    settle();
    QVERIFY(view.detailSheet());
    QVERIFY(view.detailSheet()->isVisible());
    QCOMPARE(view.detailSheet()->tabId(), data.tabs[0].id);

    // Another tab replaces the sheet's tab.
    f.model->setDetailTab(data.tabs[1]);
    settle();
    QCOMPARE(view.detailSheet()->tabId(), data.tabs[1].id);

    // Closing it in any way leaves the detail tab empty.
    QTest::mouseClick(view.detailSheet()->cancelButton(), Qt::LeftButton);
    QVERIFY(!f.model->detailTab());
    settle();
    QVERIFY(!view.detailSheet());

    // The model closes it too.
    f.model->setDetailTab(data.tabs[0]);
    settle();
    QVERIFY(view.detailSheet());
    f.model->setDetailTab(std::nullopt);
    settle();
    QVERIFY(!view.detailSheet());
}

void LibraryViewTests::demoBadge() {
    LibraryData data;
    const Uuid w = Uuid::random();
    data.tabs = {makeTab("A", "a.ch", fixtureNow(), w, 1), makeTab("B", "b.ch", fixtureNow(), w, 2)};
    data.tabs[1].isDemo = true;
    LibraryFixture f(data);
    Sidebar sidebar(*f.model);
    QVERIFY(sidebar.demoBadgeShown());
    f.library->mutate([](LibraryData& d) { d.tabs.pop_back(); });
    settle();
    QVERIFY(!sidebar.demoBadgeShown());
}

void LibraryViewTests::layout() {
    LibraryFixture f;
    LibraryView view(*f.model);
    view.resize(1180, 720);
    view.show();
    settle();
    QCOMPARE(view.minimumSize(), QSize(1040, 640));
    QCOMPARE(view.sidebar()->geometry(), QRect(0, 0, 300, 720));
    QCOMPARE(view.contentList()->geometry(), QRect(301, 0, 1180 - 301, 720));
}

namespace {

// The demo library as the screenshot mode builds it: grouped into topics and with project hints.
LibraryData demoLibrary(const Embedder& embedder, const std::shared_ptr<Embedder>& shared) {
    LibraryData data = DemoData::library(fixtureNow());
    data.context.freeText = std::string(DemoData::contextFreeText);
    TopicClusterer(embedder).cluster(data, false);
    const std::vector<ProjectText> projects{
        {"Lisbon trip", "", "Two weeks in Lisbon in May: flights, hotel in Alfama, tram 28, day trip to Sintra, restaurants."},
        {"Home office", "", "New desk, monitor, chair, keyboard and lighting for working from home."}};
    HintEngine(shared).generateHints(data, projects, 3);
    return data;
}

} // namespace

namespace {

// What the header is asked to show in the tests and renders of its texts.
enum class HeaderState { topic, all, hints, search, longTopic };

// Topic names as a model makes them can be long; this one is wider than the title's room at 1180 px.
constexpr const char* longTopicName = "Lissabon im Mai: Flüge, Hotels in der Alfama, Tram 28 und Ausflüge";

// The demo library as grouped by the model, with one long topic name.
LibraryData headerLibrary() {
    static const LibraryData data = [] {
        auto embedder = std::make_shared<Embedder>(false);
        LibraryData d = demoLibrary(*embedder, embedder);
        d.topicsByAI = true;
        d.topics.back().name = longTopicName;
        return d;
    }();
    return data;
}

void showHeaderState(AppModel& model, HeaderState state) {
    const LibraryData& data = model.library().data();
    switch (state) {
    case HeaderState::topic: model.setSelection(SidebarSelection::topic(data.topics.front().id)); break;
    case HeaderState::longTopic: model.setSelection(SidebarSelection::topic(data.topics.back().id)); break;
    case HeaderState::all: model.setSelection(SidebarSelection::all()); break;
    case HeaderState::hints: model.setSelection(SidebarSelection::hints()); break;
    case HeaderState::search:
        model.setQuery("Lissabon Hotel");
        QTRY_VERIFY(!model.searchResults().empty());
        break;
    }
    settle();
}

} // namespace

Q_DECLARE_METATYPE(HeaderState)

// The header's title and subtitle show in full at the window's usual widths, whatever buttons stand
// beside them: the subtitle moves below the title rather than being cut. Only a text wider than all
// the room there is gets cut, and the tooltip then gives it in full. Checked on the texts as painted
// and their widths, against the room the buttons leave.
void LibraryViewTests::headerTextsFit_data() {
    QTest::addColumn<HeaderState>("state");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("titleInFull");
    QTest::addColumn<bool>("subtitleInFull");
    for (const int width : {1040, 1180, 1600}) {
        const QByteArray w = QByteArray::number(width);
        QTest::newRow("topic at " + w) << HeaderState::topic << width << true << true;
        QTest::newRow("all tabs at " + w) << HeaderState::all << width << true << true;
        QTest::newRow("hints at " + w) << HeaderState::hints << width << true << true;
        // At the narrowest window both buttons leave 287 px: the title of a search and the end of its
        // subtitle (292 px) are cut there, the count stays.
        QTest::newRow("search with both buttons at " + w) << HeaderState::search << width << (width > 1040) << (width > 1040);
        QTest::newRow("long topic name at " + w) << HeaderState::longTopic << width << (width >= 1600) << true;
    }
}

void LibraryViewTests::headerTextsFit() {
    QFETCH(HeaderState, state);
    QFETCH(int, width);
    QFETCH(bool, titleInFull);
    QFETCH(bool, subtitleInFull);
    LibraryFixture f(headerLibrary());
    LibraryView view(*f.model);
    view.resize(width, 720);
    view.show();
    showHeaderState(*f.model, state);
    ContentList& content = *view.contentList();
    // The header goes with the rows, which a list may lay out over a few turns before it shows them.
    for (int turn = 0; turn < 1000 && content.listPending(); ++turn) QCoreApplication::processEvents();
    QVERIFY(!content.listPending());
    // A new height of the texts goes up the window's layouts one posted request at a time.
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const HeaderTitles& titles = *content.titlesView();
    if (state == HeaderState::search) QVERIFY(content.askButton()->isVisible() && content.reopenButton()->isVisible());

    const HeaderTitles::Lines lines = titles.shown();
    const ContentList::Titles full = content.headerTitles();
    QCOMPARE(lines.title == full.title, titleInFull);
    QCOMPARE(lines.subtitle == full.subtitle, subtitleInFull);
    // A cut text keeps its beginning (the count of a subtitle) and ends in an ellipsis.
    for (const auto& [shown, whole] : {std::pair{lines.title, full.title}, std::pair{lines.subtitle, full.subtitle}})
        if (shown != whole) {
            QVERIFY2(shown.endsWith(QChar(0x2026)) && whole.startsWith(shown.chopped(1)) && shown.size() > 10,
                     qPrintable(shown));
        }

    // What is painted lies within the texts' room, and that room ends 14 px before the first button.
    const qreal titleRight = lines.titleBaseline.x() + QFontMetricsF(Fonts::ui(28, QFont::Bold)).horizontalAdvance(lines.title);
    const qreal subtitleRight = lines.subtitleBaseline.x() + QFontMetricsF(Fonts::ui(15)).horizontalAdvance(lines.subtitle);
    QVERIFY2(titleRight <= titles.width() && subtitleRight <= titles.width(),
             qPrintable(QString("%1 / %2 px in %3 px").arg(titleRight).arg(subtitleRight).arg(titles.width())));
    QVERIFY(titles.height() >= std::ceil(lines.height));
    const QWidget* firstButton = content.askButton()->isVisible() ? static_cast<QWidget*>(content.askButton())
                                                                  : content.reopenButton();
    QVERIFY(firstButton->isVisible());
    QCOMPARE(titles.geometry().left(), 30);
    QVERIFY(titles.geometry().right() + 1 + 14 <= firstButton->geometry().left());
    QCOMPARE(firstButton->height(), static_cast<int>(firstButton == content.askButton() ? 40 : 46));
    // The texts sit side by side on one baseline whenever they fit so.
    const QFontMetricsF t(Fonts::ui(28, QFont::Bold)), s(Fonts::ui(15));
    QCOMPARE(lines.stacked, t.horizontalAdvance(full.title) + 14 + s.horizontalAdvance(full.subtitle) > titles.width());

    // A cut text shows in full as the tooltip; texts shown in full need none.
    const QString tip = shownAsToolTip(titles.toolTip());
    QCOMPARE(tip.contains(full.title), !titleInFull);
    QCOMPARE(tip.contains(full.subtitle), !subtitleInFull);
    QCOMPARE(tip.isEmpty(), titleInFull && subtitleInFull);
}

// The window works without a mouse: the search field has the focus at first, Tab goes on to the
// sidebar and the tab list, arrow keys move the selection in both, Return opens the current tab's
// sheet, and the focused row is drawn so.
void LibraryViewTests::keyboard() {
    LibraryData data;
    const Uuid w = Uuid::random();
    for (int i = 0; i < 30; ++i) data.tabs.push_back(makeTab("Tab " + std::to_string(i), "a.ch", fixtureNow(), w, i));
    data.tabs[0].note = "n";
    data.tabs[1].note = "m";
    std::vector<Uuid> ids;
    for (const SavedTab& tab : data.tabs) ids.push_back(tab.id);
    data.windows = {SavedWindow{w, fixtureNow(), "Fenster 1", ids}};
    LibraryFixture f(data);
    LibraryView view(*f.model);
    view.resize(1180, 720);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    settle();
    Sidebar& sidebar = *view.sidebar();
    QLineEdit* search = sidebar.searchField()->lineEdit();
    QListView* sidebarList = sidebar.listView();
    TabListView* tabList = view.contentList()->listView();
    QCOMPARE(QApplication::focusWidget(), search);

    // Tab: search field, sidebar, tab list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), sidebarList);
    // The sidebar's last row is "Alle Tabs" (selected); Up chooses the row above it, as a click would.
    QVERIFY(f.model->selection() == SidebarSelection::all());
    QTest::keyClick(sidebarList, Qt::Key_Up);
    QVERIFY(f.model->selection() == SidebarSelection::hints());
    QTest::keyClick(sidebarList, Qt::Key_Up);
    QVERIFY(f.model->selection() == SidebarSelection::notes());
    QTest::keyClick(sidebarList, Qt::Key_Down);
    QTest::keyClick(sidebarList, Qt::Key_Down);
    QVERIFY(f.model->selection() == SidebarSelection::all());
    QTest::keyClick(sidebarList, Qt::Key_Down); // nothing below the last row
    QVERIFY(f.model->selection() == SidebarSelection::all());
    // Up from the first row of "Für später" skips the section title to the last window.
    for (int i = 0; i < 4; ++i) QTest::keyClick(sidebarList, Qt::Key_Up);
    QVERIFY(f.model->selection() == SidebarSelection::window(w));
    // During a search no row is highlighted; Return chooses the selection's row again and ends it.
    f.model->setQuery("Tab");
    settle();
    QCOMPARE(sidebar.selectedRow(), -1);
    QTest::keyClick(sidebarList, Qt::Key_Return);
    QCOMPARE(f.model->query(), std::string());
    QCOMPARE(sidebar.selectedRow(), sidebar.rowOf(SidebarSelection::window(w)));
    settle();

    QTest::keyClick(sidebarList, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), tabList);
    QCOMPARE(tabList->currentRow(), 0);
    for (int i = 0; i < 25; ++i) QTest::keyClick(tabList, Qt::Key_Down);
    QCOMPARE(tabList->currentRow(), 25);
    // The current row was scrolled into view.
    const QRect current = tabList->rowRect(25);
    QVERIFY(current.top() >= 0 && current.bottom() <= tabList->viewport()->height());
    QTest::keyClick(tabList, Qt::Key_Up);
    QCOMPARE(tabList->currentRow(), 24);
    QTest::keyClick(tabList, Qt::Key_End);
    QCOMPARE(tabList->currentRow(), 29);
    QTest::keyClick(tabList, Qt::Key_Home);
    QCOMPARE(tabList->currentRow(), 0);
    QTest::keyClick(tabList, Qt::Key_Down);

    // The focused row lies on the light accent; the others on white.
    const QImage image = tabList->viewport()->grab().toImage();
    const QRect row1 = tabList->rowRect(1);
    const QRect row2 = tabList->rowRect(2);
    const qreal ratio = image.devicePixelRatio();
    const auto at = [&](int x, int y) { return image.pixelColor(int(x * ratio), int(y * ratio)).rgb(); };
    QCOMPARE(at(TabListView::sidePadding - 6, row1.center().y()), Theme::petrolSoft().rgb());
    QCOMPARE(at(TabListView::sidePadding - 6, row2.center().y()), qRgb(255, 255, 255));

    // Return opens the current tab's sheet, as a click on its row does.
    QTest::keyClick(tabList, Qt::Key_Return);
    QVERIFY(f.model->detailTab().has_value());
    QCOMPARE(f.model->detailTab()->id, f.model->visibleTabs()[1].id);
    f.model->setDetailTab(std::nullopt);
    settle();
}

void LibraryViewTests::theKeyThatOpensTheSheetWritesNoNote_data() {
    QTest::addColumn<bool>("byClick");
    QTest::addColumn<bool>("repeated");
    // A click opens the sheet, and the Return that follows at once is the sheet's.
    QTest::newRow("click, then Return") << true << false;
    // Return on the list's row opens it; held a little longer, the key repeats into the sheet.
    QTest::newRow("Return held on the row") << false << true;
}

// Opening a tab's sheet and pressing Return never puts a line break into its note: "Mit Notiz"
// counts only notes the user wrote.
void LibraryViewTests::theKeyThatOpensTheSheetWritesNoNote() {
    QFETCH(bool, byClick);
    QFETCH(bool, repeated);
    LibraryData data;
    const Uuid w = Uuid::random();
    data.tabs = {makeTab("Ohne Notiz", "a.ch", fixtureNow(), w, 1), makeTab("Zweiter", "b.ch", fixtureNow(), w, 2)};
    data.windows = {SavedWindow{w, fixtureNow(), "Fenster 1", {data.tabs[0].id, data.tabs[1].id}}};
    LibraryFixture f(data);
    LibraryView view(*f.model);
    view.resize(1180, 720);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    settle();
    TabListView* list = view.contentList()->listView();
    const int row = [&] {
        for (int r = 0; r < int(f.model->visibleTabs().size()); ++r)
            if (f.model->visibleTabs()[std::size_t(r)].id == data.tabs[0].id) return r;
        return -1;
    }();
    QVERIFY(row >= 0);
    if (byClick) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->rowRect(row).center());
    } else {
        list->setFocus();
        list->setCurrentRow(row);
        QTest::keyClick(list, Qt::Key_Return);
    }
    settle();
    QPointer<TabDetailSheet> sheet = view.detailSheet();
    QVERIFY(sheet && sheet->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(sheet));
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus);
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeated);
    QApplication::sendEvent(focus, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), repeated);
    QApplication::sendEvent(focus, &release);
    settle();
    if (sheet) {
        QCOMPARE(sheet->noteEditor()->toPlainText(), QString());
        sheet->save();
    }
    settle();
    QCOMPARE(f.tab(data.tabs[0].id)->note, std::string());
    QVERIFY(f.model->tabs(SidebarSelection::notes()).empty());
}

// Another program (the MCP server) changed the tab after the list was drawn: the sheet shows what the
// library holds when it opens, and takes over what a reload brings while it is open, in every field
// the user has not touched.
void LibraryViewTests::theSheetShowsTheTabAsTheLibraryHoldsIt() {
    LibraryData data;
    const Uuid w = Uuid::random();
    data.tabs = {makeTab("Geändert", "a.ch", fixtureNow(), w, 1)};
    data.windows = {SavedWindow{w, fixtureNow(), "Fenster 1", {data.tabs[0].id}}};
    LibraryFixture f(data);
    LibraryView view(*f.model);
    view.resize(1180, 720);
    settle();
    const SavedTab seen = data.tabs[0]; // the row's copy from before the change
    const Date reminder = daysAfter(fixtureNow(), 2);
    f.library->updateTab(seen.id, [&](SavedTab& tab) {
        tab.note = "vom Server";
        tab.reminderAt = reminder;
    });
    f.model->setDetailTab(seen);
    settle();
    TabDetailSheet* sheet = view.detailSheet();
    QVERIFY(sheet);
    QCOMPARE(sheet->noteEditor()->toPlainText(), QString("vom Server"));
    QVERIFY(sheet->hasReminder());

    // While open: a note written to the file comes in through a reload; the user's edit of the
    // reminder stays, the untouched note follows the file.
    sheet->reminderCheck()->setChecked(false);
    LibraryData outside = LibraryStore(f.library->store()).load();
    outside.tabs.edit(0).note = "neuer vom Server";
    outside.tabs.edit(0).reminderAt = daysAfter(fixtureNow(), 5);
    LibraryStore(f.library->store()).save(outside);
    f.model->reloadIfChangedOnDisk();
    f.library->flush();
    settle();
    QCOMPARE(sheet->noteEditor()->toPlainText(), QString("neuer vom Server"));
    QVERIFY(!sheet->hasReminder());
    sheet->save();
    settle();
    QCOMPARE(f.tab(seen.id)->note, std::string("neuer vom Server"));
    QVERIFY(!f.tab(seen.id)->reminderAt);
}

// On the list's keyboard row (light accent) the tag chips keep a capsule of their own, in white; on
// the sidebar's selected row (petrol) the grey symbol of "Alle Tabs" turns white like its text.
void LibraryViewTests::highlightedRowsKeepTheirChipsAndIcons() {
    LibraryData data;
    const Uuid w = Uuid::random();
    SavedTab tagged = makeTab("Mit Tags", "a.ch", fixtureNow(), w, 1);
    tagged.tags = {"swift", "json"};
    data.tabs = {tagged};
    data.windows = {SavedWindow{w, fixtureNow(), "Fenster 1", {tagged.id}}};
    LibraryFixture f(data);
    f.model->setSelection(SidebarSelection::all());
    LibraryView view(*f.model);
    view.resize(1180, 720);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    settle();
    TabListView* list = view.contentList()->listView();
    list->setFocus();
    list->setCurrentRow(0);
    settle();
    // Pixels at least this light: white, or nearly so at a glyph's smoothed edge.
    const auto whitePixels = [](const QImage& image, const QRect& area, int least = 255) {
        const qreal ratio = image.devicePixelRatio();
        int white = 0;
        for (int y = int(area.top() * ratio); y < int(area.bottom() * ratio); ++y)
            for (int x = int(area.left() * ratio); x < int(area.right() * ratio); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() >= least && c.green() >= least && c.blue() >= least) ++white;
            }
        return white;
    };
    // Right of the site badge, the row holds only texts and the chips.
    const QRect row = list->rowRect(0);
    const QRect texts(row.left() + 60, row.top() + 2, row.width() - 260, row.height() - 4);
    QVERIFY2(whitePixels(list->viewport()->grab().toImage(), texts) > 100, "no chip capsule on the highlighted row");

    QListView* sidebarList = view.sidebar()->listView();
    const QRect all = sidebarList->visualRect(sidebarList->model()->index(view.sidebar()->rowOf(SidebarSelection::all()), 0));
    const QRect icon(all.left(), all.top(), 36, all.height()); // left of the label
    QVERIFY2(whitePixels(sidebarList->viewport()->grab().toImage(), icon, 220) > 10,
             "the selected row's symbol is not white");
}

void LibraryViewTests::renderPngs() {
    const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR");
    if (folder.isEmpty()) QSKIP("set KOBALIND_PNG_DIR to render the library window to PNG files");
    auto embedder = std::make_shared<Embedder>(false);
    LibraryFixture f(demoLibrary(*embedder, embedder));
    const LibraryData& data = f.data();
    const auto hotel = std::find_if(data.tabs.begin(), data.tabs.end(),
                                    [](const SavedTab& t) { return t.url.find("booking.com") != std::string::npos; });
    const SavedTab chosen = hotel != data.tabs.end() ? *hotel : data.tabs.front();
    if (const Topic* topic = data.topicOf(chosen)) f.model->setSelection(SidebarSelection::topic(topic->id));

    LibraryView view(*f.model);
    const QSize size(1180, 720);
    settle();
    QVERIFY(ViewRenderer::savePng(view, folder + "/library-topic.png", size));
    f.model->setSelection(SidebarSelection::all());
    settle();
    QVERIFY(ViewRenderer::savePng(view, folder + "/library-all.png", size));
    QScrollBar* bar = view.contentList()->listView()->verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    QVERIFY(ViewRenderer::savePng(view, folder + "/library-all-scrolled.png", size));
    bar->setValue(0);
    f.model->setSelection(SidebarSelection::hints());
    f.model->setNotice(std::string("2 neue Hinweise zu deinen Projekten"));
    settle();
    QVERIFY(ViewRenderer::savePng(view, folder + "/library-hints.png", size));
    f.model->setNotice(std::nullopt);
    f.model->setQuery("Lissabon Hotel");
    QTRY_VERIFY(!f.model->searchResults().empty());
    settle();
    QVERIFY(ViewRenderer::savePng(view, folder + "/library-search.png", size));
    f.model->setQuery("zzzz");
    QTRY_VERIFY(f.model->searchResults().empty());
    settle();
    QVERIFY(ViewRenderer::savePng(view, folder + "/library-search-none.png", size));

    // The header at the narrowest, a usual and a wide window, in each of its kinds of texts.
    {
        LibraryFixture h(headerLibrary());
        LibraryView headerView(*h.model);
        const std::pair<HeaderState, QString> states[] = {{HeaderState::topic, "topic"},
                                                          {HeaderState::all, "all"},
                                                          {HeaderState::hints, "hints"},
                                                          {HeaderState::search, "search"},
                                                          {HeaderState::longTopic, "long-topic"}};
        for (const auto& [state, name] : states) {
            h.model->setQuery("");
            showHeaderState(*h.model, state);
            for (const int width : {1040, 1180, 1600})
                QVERIFY(ViewRenderer::savePng(headerView, QString("%1/library-header-%2-%3.png").arg(folder, name).arg(width),
                                              QSize(width, 720)));
        }
    }

    TabDetailSheet sheet(*f.model, *data.tab(chosen.id), [] {});
    QVERIFY(ViewRenderer::savePng(sheet, folder + "/sheet.png"));
    SavedTab bare = chosen;
    bare.note.clear();
    bare.reminderAt.reset();
    bare.projectTags = {"Lisbon trip", "Home office"};
    bare.summary.clear();
    TabDetailSheet plain(*f.model, bare, [] {});
    QVERIFY(ViewRenderer::savePng(plain, folder + "/sheet-plain.png"));

    LibraryFixture empty;
    LibraryView emptyView(*empty.model);
    settle();
    QVERIFY(ViewRenderer::savePng(emptyView, folder + "/library-empty.png", size));

    LibraryFixture broken({}, [](const std::string& file) {
        QFile out(QString::fromStdString(file));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write("{\"tabs\": [ kaputt");
    });
    LibraryView brokenView(*broken.model);
    settle();
    QVERIFY(ViewRenderer::savePng(brokenView, folder + "/library-broken.png", size));
}

KOBALIND_APP_TEST_MAIN(LibraryViewTests, QApplication)
#include "LibraryViewTests.moc"
