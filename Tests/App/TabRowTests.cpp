// One tab row of the library list: what it shows for each combination of the tab's fields, how its
// texts are cut, when a reminder counts as due, and its context menu with the menu's actions.

#include "AppTestEnvironment.h"
#include "LibraryViewFixture.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ContentList.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/TabListModel.h>
#include <Kobalind/Views/TabListView.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/TabRow.h>
#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/ViewRenderer.h>

#include <KobalindCore/Values/Fmt.h>

#include <QAction>
#include <QMenu>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

// Collects a menu's entry texts in order, writing each separator as "—" so the expected lists in
// menuItems_data can mark where the separator sits.
QStringList menuTexts(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << (a->isSeparator() ? QString("—") : a->text());
    return out;
}

// Returns the first entry whose text matches, or nullptr when none does. Callers either
// dereference the result directly or test it for absence after a hint is dismissed.
QAction* action(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Two tabs saved together in one window, as the hint and menu cases need them.
LibraryData oneWindowWith(const SavedTab& first, const SavedTab& second) {
    LibraryData data;
    data.tabs = {first, second};
    // The window lists both tab ids in the given order and takes its id from the first tab.
    // Callers build both tabs with the same window id, so the window owns both.
    data.windows = {SavedWindow{first.windowId, fixtureNow(), "Fenster 1", {first.id, second.id}}};
    return data;
}

// The hint list's two tabs of one window: "Zweimal" gets two hints in its tests, "Einmal" one.
struct HintedTabs {
    SavedTab twice;
    SavedTab once;
    LibraryData data;
};
HintedTabs hintedTabs() {
    const Uuid window = Uuid::random();
    // Both tabs share one random window id, so oneWindowWith puts them in the same saved window.
    SavedTab twice = makeTab("Zweimal", "booking.com", fixtureNow(), window, 1);
    SavedTab once = makeTab("Einmal", "nzz.ch", fixtureNow(), window, 2);
    LibraryData data = oneWindowWith(twice, once);
    // The tabs are copied into the window data before being moved into the returned aggregate, so
    // callers get both the tabs and a library that holds them.
    return {std::move(twice), std::move(once), std::move(data)};
}

// The hint list of the fixture's model, shown and laid out.
std::unique_ptr<ContentList> shownHintList(LibraryFixture& f) {
    // The selection is switched to hints before the list is built, so the list starts out showing
    // the hint rows.
    f.model->setSelection(SidebarSelection::hints());
    auto list = std::make_unique<ContentList>(*f.model, ContentList::OpenChat{});
    // A fixed size keeps the viewport width, and with it every measured row height, the same from
    // run to run. Showing and settling the list before returning means callers read row rects and
    // header texts from a list that is already laid out.
    list->resize(900, 700);
    list->show();
    settle();
    return list;
}

} // namespace

class TabRowTests : public QObject {
    Q_OBJECT
  private slots:
    // The app's appearance is applied once for the whole case, so the fonts the row layouts
    // measure with are the app's own. The cast relies on the QApplication that the test main
    // creates.
    void initTestCase() { applyAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance())); }
    void content_data();
    void content();
    void hintLineOnlyInHintsList_data();
    void hintLineOnlyInHintsList();
    void reminderDueAtOrBeforeNow();
    void textsAreCut();
    void heightFollowsContent();
    void menuItems_data();
    void menuItems();
    void menuActions();
    void hintsListRowPerHint();
    void hintsListReopensEachTabOnce();
    void linesShapedAsWrapped_data();
    void linesShapedAsWrapped();
    void toolTipShowsTheTitleLiterally();
};

void TabRowTests::content_data() {
    // Each row names a case_ that content() turns into changes on a default tab, together with the
    // meta text, summary, chips, note flag and reminder flag the row is expected to show.
    QTest::addColumn<QString>("case_");
    QTest::addColumn<QString>("meta");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QStringList>("chips");
    QTest::addColumn<bool>("note");
    QTest::addColumn<bool>("reminder");

    // The suffix comes from the same day-month formatter, so the expectation follows it. Every
    // case's tab is saved at fixtureNow.
    const QString saved = QString::fromStdString(" · gespeichert " + Fmt::dayMonth(fixtureNow()));
    QTest::newRow("bare tab") << "bare" << "nzz.ch" + saved << "" << QStringList{} << false << false;
    // Five tags give three chips: only the first three are shown.
    QTest::newRow("five tags show three") << "five tags" << "nzz.ch" + saved << ""
                                          << QStringList{"a", "b", "c"} << false << false;
    // Project tags become chips prefixed "Projekt ", and they come after plain tags, as the next
    // row shows.
    QTest::newRow("projects without tags") << "projects" << "nzz.ch" + saved << ""
                                           << QStringList{"Projekt Lisbon trip", "Projekt Home office"} << false << false;
    QTest::newRow("tags then projects") << "tags and projects" << "nzz.ch" + saved << ""
                                        << QStringList{"a", "Projekt Lisbon trip"} << false << false;
    QTest::newRow("read") << "read" << "nzz.ch" + saved + " · gelesen" << "" << QStringList{} << false << false;
    // With no domain the meta line is the saved part alone, including its leading " · ".
    QTest::newRow("empty domain") << "empty domain" << saved << "" << QStringList{} << false << false;
    // A note made only of blanks and a line break still sets the note flag.
    QTest::newRow("note of blanks") << "blank note" << "nzz.ch" + saved << "" << QStringList{} << true << false;
    // The shown summary carries the "Zusammenfassung: " prefix before the tab's own text.
    QTest::newRow("summary") << "summary" << "nzz.ch" + saved << "Zusammenfassung: Kurz." << QStringList{} << false
                             << false;
    QTest::newRow("reminder") << "reminder" << "nzz.ch" + saved << "" << QStringList{} << false << true;
}

void TabRowTests::content() {
    QFETCH(QString, case_);
    QFETCH(QString, meta);
    QFETCH(QString, summary);
    QFETCH(QStringList, chips);
    QFETCH(bool, note);
    QFETCH(bool, reminder);

    // The default tab in every case: title "Titel", saved now, in a random window, with no tags,
    // note, summary or reminder until a case adds them.
    SavedTab tab = makeTab("Titel", "nzz.ch", fixtureNow(), Uuid::random());
    if (case_ == "five tags") tab.tags = {"a", "b", "c", "d", "e"};
    if (case_ == "projects") tab.projectTags = {"Lisbon trip", "Home office"};
    if (case_ == "tags and projects") {
        tab.tags = {"a"};
        tab.projectTags = {"Lisbon trip"};
    }
    if (case_ == "read") tab.readAt = fixtureNow();
    if (case_ == "empty domain") tab.domain = "";
    if (case_ == "blank note") tab.note = "  \n ";
    if (case_ == "summary") tab.summary = "Kurz.";
    // One day ahead, so the reminder exists but is not yet due. Its text is still formatted as
    // weekday plus day and month.
    if (case_ == "reminder") tab.reminderAt = daysAfter(fixtureNow(), 1);
    LibraryData data;
    data.tabs = {tab};
    // The fixture's model holds only this tab, so no hints exist and the hint checks below must
    // come out empty.
    LibraryFixture f(data);

    const TabRow::Content c = TabRow::content(*f.model, tab);
    QCOMPARE(c.title, QString("Titel"));
    QCOMPARE(c.meta, meta);
    QCOMPARE(c.summary, summary);
    QCOMPARE(c.chips, chips);
    QCOMPARE(c.note, note);
    QCOMPARE(c.reminderAt.has_value(), reminder);
    // Without a reminder the reminder text is an empty QString, not a formatted date.
    QCOMPARE(c.reminder, reminder ? QString::fromStdString(Fmt::weekdayDayMonth(*tab.reminderAt)) : QString());
    QVERIFY(c.hintLine.isEmpty());
    QVERIFY(!c.hint);

    // A bare tab lays out the badge, the title and the meta line only.
    TabRow row(*f.model);
    // At width 700 every case fits its title and meta on one line each.
    const TabRow::Layout l = row.layout(tab, 700);
    QCOMPARE(l.title.size(), std::size_t(1));
    QCOMPARE(l.meta.size(), std::size_t(1));
    // Summary lines are laid out exactly when the content has a summary, and one chip layout is
    // made per chip.
    QCOMPARE(l.summary.empty(), summary.isEmpty());
    QCOMPARE(l.chips.size(), static_cast<std::size_t>(chips.size()));
    QVERIFY(l.hint.empty());
}

void TabRowTests::hintLineOnlyInHintsList_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("query");
    QTest::addColumn<bool>("line");
    // The reason line appears in the hints list whether or not a search is running, and never in
    // the all or notes lists.
    QTest::newRow("hints list") << "hints" << "" << true;
    QTest::newRow("hints list during a search") << "hints" << "lisbon" << true;
    QTest::newRow("all") << "all" << "" << false;
    QTest::newRow("notes") << "notes" << "" << false;
}

void TabRowTests::hintLineOnlyInHintsList() {
    QFETCH(QString, list);
    QFETCH(QString, query);
    QFETCH(bool, line);
    SavedTab tab = makeTab("Titel", "nzz.ch", fixtureNow(), Uuid::random());
    LibraryData data;
    data.tabs = {tab};
    // The first hint is dismissed and the second is open, so the expected reason is the second
    // one's. The line shows the first open hint, not the first stored one.
    data.hints = {Hint{Uuid::random(), tab.id, "Alt", fixtureNow(), true},
                  Hint{Uuid::random(), tab.id, "Passt zu Lisbon trip", fixtureNow(), false}};
    LibraryFixture f(data);
    f.model->setSelection(list == "hints" ? SidebarSelection::hints()
                          : list == "notes" ? SidebarSelection::notes()
                                            : SidebarSelection::all());
    // The query is set in every row, even when empty; a search in the hints list must not hide the
    // line.
    f.model->setQuery(query.toStdString());
    const TabRow::Content c = TabRow::content(*f.model, tab);
    // The indicator shows in every list; the reason only in the hints list (the first open hint's).
    QVERIFY(c.hint);
    // The line is the reason prefixed with the bulb emoji and a space.
    QCOMPARE(c.hintLine, line ? QString("💡 Passt zu Lisbon trip") : QString());

    // Once dismissed, both are gone.
    f.library->mutate([](LibraryData& d) {
        // Dismissing every hint through the library, without rebuilding the fixture, checks that
        // content() reads the hints fresh from the model.
        for (auto& h : d.hints) h.dismissed = true;
    });
    const TabRow::Content after = TabRow::content(*f.model, tab);
    QVERIFY(!after.hint);
    QVERIFY(after.hintLine.isEmpty());
}

void TabRowTests::reminderDueAtOrBeforeNow() {
    LibraryFixture f;
    SavedTab tab = makeTab("Titel", "nzz.ch", fixtureNow(), Uuid::random());
    // Boundaries of isDue: a reminder exactly at now is due, so is one three days past, one second
    // later is not, and a tab without a reminder never is.
    tab.reminderAt = fixtureNow();
    QVERIFY(TabRow::isDue(*f.model, tab));
    tab.reminderAt = daysAfter(fixtureNow(), -3);
    QVERIFY(TabRow::isDue(*f.model, tab));
    tab.reminderAt = fixtureNow() + std::chrono::seconds(1);
    QVERIFY(!TabRow::isDue(*f.model, tab));
    tab.reminderAt.reset();
    QVERIFY(!TabRow::isDue(*f.model, tab));
}

void TabRowTests::textsAreCut() {
    LibraryFixture f;
    SavedTab tab = makeTab("", "", fixtureNow(), Uuid::random());
    // 200 repetitions of "wort " give a 1000-character text that has to wrap and be cut.
    const QString words = QString("wort ").repeated(200);
    tab.title = words.toStdString();
    tab.summary = words.toStdString();
    // A 362-character domain with no spaces, only dots, which the meta line has to wrap without
    // cutting.
    tab.domain = QString("sehr-lange-domain.").repeated(20).toStdString() + "ch";
    // The tab and a hint with the long reason go in through the library. Switching to the hints
    // list makes the row lay out the reason line too.
    f.library->mutate([&](LibraryData& d) {
        d.tabs = {tab};
        d.hints = {Hint{Uuid::random(), tab.id, words.toStdString(), fixtureNow(), false}};
    });
    f.model->setSelection(SidebarSelection::hints());
    TabRow row(*f.model);
    const TabRow::Layout l = row.layout(tab, 600);
    QCOMPARE(l.title.size(), std::size_t(1));
    // The title is cut to one line ending in an ellipsis (U+2026).
    QVERIFY(l.title[0].text.endsWith(QChar(0x2026)));
    // The summary keeps at most two lines, the second ending in an ellipsis. The reason also stops
    // at two lines.
    QCOMPARE(l.summary.size(), std::size_t(2));
    QVERIFY(l.summary[1].text.endsWith(QChar(0x2026)));
    QCOMPARE(l.hint.size(), std::size_t(2));
    QVERIFY(l.meta.size() >= 2); // the meta line wraps freely
    // No meta line is ever cut with an ellipsis.
    for (const auto& line : l.meta) QVERIFY(!line.text.endsWith(QChar(0x2026)));
}

void TabRowTests::heightFollowsContent() {
    LibraryFixture f;
    TabRow row(*f.model);
    SavedTab bare = makeTab("Titel", "nzz.ch", fixtureNow(), Uuid::random());
    SavedTab full = bare;
    // 400 unbroken characters plus a word, and one tag chip, make the full row more than 20 taller
    // than the bare one at width 700.
    full.summary = std::string(400, 'x') + " Ende";
    full.tags = {"reise"};
    const int bareHeight = row.height(bare, 700);
    const int fullHeight = row.height(full, 700);
    // 14 above and below around the badge at least.
    QVERIFY(bareHeight >= 14 + 2 + 30 + 14);
    QVERIFY(fullHeight > bareHeight + 20);
    // Narrower rows wrap the meta line and the summary more, never less.
    QVERIFY(row.height(full, 300) >= fullHeight);
}

void TabRowTests::menuItems_data() {
    QTest::addColumn<bool>("withHint");
    QTest::addColumn<QStringList>("items");
    // Expected texts in menu order. An open hint adds the dismiss entry just before the separator,
    // and delete always comes last.
    QTest::newRow("without hint") << false
                                  << QStringList{"Im Browser öffnen", "Notiz und Erinnerung …", "—",
                                                 "Aus der Bibliothek löschen"};
    QTest::newRow("with an open hint") << true
                                       << QStringList{"Im Browser öffnen", "Notiz und Erinnerung …",
                                                      "Hinweis: nicht relevant", "—", "Aus der Bibliothek löschen"};
}

void TabRowTests::menuItems() {
    QFETCH(bool, withHint);
    QFETCH(QStringList, items);
    SavedTab tab = makeTab("Titel", "nzz.ch", fixtureNow(), Uuid::random());
    LibraryData data;
    data.tabs = {tab};
    // The last field false makes the hint open, which is what adds the dismiss entry.
    if (withHint) data.hints = {Hint{Uuid::random(), tab.id, "Grund", fixtureNow(), false}};
    LibraryFixture f(data);
    // The menu is built without a parent and held in a unique_ptr, so the test deletes it.
    std::unique_ptr<QMenu> menu(TabRow::makeMenu(*f.model, tab, nullptr));
    QCOMPARE(menuTexts(menu.get()), items);
    // No entry carries a keyboard shortcut.
    for (QAction* a : menu->actions()) QVERIFY(a->shortcut().isEmpty());
}

void TabRowTests::menuActions() {
    const Uuid window = Uuid::random();
    // A second tab in the same window checks that deleting removes only the deleted tab from the
    // window's list.
    SavedTab keep = makeTab("Bleibt", "nzz.ch", fixtureNow(), window, 1);
    SavedTab tab = makeTab("Titel", "booking.com", fixtureNow(), window, 2);
    LibraryData data = oneWindowWith(keep, tab);
    data.hints = {Hint{Uuid::random(), tab.id, "Grund", fixtureNow(), false},
                  Hint{Uuid::random(), tab.id, "Noch einer", fixtureNow(), false}};
    LibraryFixture f(data);

    std::unique_ptr<QMenu> menu(TabRow::makeMenu(*f.model, tab, nullptr));
    // Opening sends the tab's url to the workspace and marks the tab read. QTRY_COMPARE waits in
    // case the open lands after the trigger returns.
    action(menu.get(), "Im Browser öffnen")->trigger();
    QTRY_COMPARE(f.workspace->opened, std::vector<std::string>{tab.url});
    QVERIFY(f.tab(tab.id)->readAt.has_value());

    // The note and reminder entry makes this tab the model's detail tab.
    action(menu.get(), "Notiz und Erinnerung …")->trigger();
    QVERIFY(f.model->detailTab().has_value());
    QCOMPARE(f.model->detailTab()->id, tab.id);

    action(menu.get(), "Hinweis: nicht relevant")->trigger();
    // Dismissing keeps both hints but marks each dismissed. A freshly built menu then lacks the
    // dismiss entry, while the old menu keeps its entries and is reused for delete.
    QCOMPARE(f.data().hints.size(), std::size_t(2));
    for (const Hint& h : f.data().hints) QVERIFY(h.dismissed);
    std::unique_ptr<QMenu> after(TabRow::makeMenu(*f.model, tab, nullptr));
    QVERIFY(!action(after.get(), "Hinweis: nicht relevant"));

    // Deleted at once, without a question.
    action(menu.get(), "Aus der Bibliothek löschen")->trigger();
    QVERIFY(!f.tab(tab.id));
    QVERIFY(f.tab(keep.id));
    // The window's tab list drops the deleted id and keeps the other tab.
    QCOMPARE(f.data().windows.at(0).tabIds, std::vector<Uuid>{keep.id});
}

// A tab with two open hints stands twice in the hints list; each row shows its own reason (and is laid
// out for it), and the row menu's dismissal goes through the model for the tab.
void TabRowTests::hintsListRowPerHint() {
    auto [twice, once, data] = hintedTabs();
    const Hint shortHint{Uuid::random(), twice.id, "Kurzer Grund", fixtureNow(), false};
    const Hint longHint{Uuid::random(), twice.id, QString("Langer Grund ").repeated(30).toStdString(), fixtureNow(), false};
    const Hint otherHint{Uuid::random(), once.id, "Anderer Grund", fixtureNow(), false};
    // A dismissed hint of the same tab sits between the open ones. It must get no row, so the list
    // has three rows: two for "twice" and one for "once".
    data.hints = {shortHint, Hint{Uuid::random(), twice.id, "Verworfen", fixtureNow(), true}, longHint, otherHint};
    LibraryFixture f(data);
    const auto shown = shownHintList(f);
    ContentList& list = *shown;
    TabListModel& rows = *list.listModel();
    TabListView& view = *list.listView();
    TabRow& row = *list.rowDelegate();
    QCOMPARE(rows.rowCount(), 3);
    // Rows follow the open hints in their stored order: the short reason, then the long one, then
    // the other tab's.
    const std::vector<std::pair<Uuid, Hint>> expected{{twice.id, shortHint}, {twice.id, longHint}, {once.id, otherHint}};
    // Rows are laid out at the viewport width less the side padding on both sides. Using the same
    // width is what lets the heights below be compared.
    const int width = view.viewport()->width() - 2 * TabListView::sidePadding;
    for (int r = 0; r < 3; ++r) {
        const auto& [tabId, hint] = expected[static_cast<std::size_t>(r)];
        QCOMPARE(rows.tab(r)->id, tabId);
        QVERIFY(rows.hint(r));
        QCOMPARE(rows.hint(r)->id, hint.id);
        // Passing the row's hint makes the layout show that hint's reason rather than the tab's
        // first open one.
        const TabRow::Layout l = row.layout(*rows.tab(r), width, rows.hint(r));
        QCOMPARE(l.content.hintLine, "💡 " + QString::fromStdString(hint.reason));
        QVERIFY(l.content.hint);
        // What the list measured (and paints) is this row's own layout, not the other row's of the tab.
        QCOMPARE(view.rowRect(r).height(), l.height);
        QCOMPARE(row.height(*rows.tab(r), width, rows.hint(r)), l.height);
    }
    QVERIFY(view.rowRect(1).height() > view.rowRect(0).height()); // the long reason takes a second line
    // Three rows, but two tabs to count and to reopen: the tab with two hints opens once.
    QCOMPARE(list.headerTitles().subtitle, QString("2 ungelesene Tabs, die zu deinem Kontext passen"));
    QCOMPARE(list.reopenButtonText(), QString("Alle 2 wieder öffnen"));
    // The model lists one entry per row, so the tab with two hints appears twice here.
    const std::vector<const SavedTab*> listed = f.model->visibleTabRefs();
    QCOMPARE(listed.size(), 3u);
    // rowOf finds a row by tab and hint, so the long reason's row is 1.
    QCOMPARE(rows.rowOf(twice.id, longHint.id), 1);
    QCOMPARE(rows.rowOf(twice.id, Uuid::random()), 0); // a hint gone meanwhile: the tab's first row
    // The list renders offscreen to a non-null image. Setting KOBALIND_PNG_DIR also writes it to
    // disk for viewing.
    const QImage image = ViewRenderer::render(list, QSize(900, 700));
    QVERIFY(!image.isNull());
    if (const QString folder = qEnvironmentVariable("KOBALIND_PNG_DIR"); !folder.isEmpty())
        QVERIFY(ViewRenderer::savePng(list, folder + "/hints-twice.png", QSize(900, 700)));

    // Outside the hints list the tab is one row, showing the indicator and no reason.
    f.model->setSelection(SidebarSelection::all());
    settle();
    // With the all selection each tab has one row and no hint attached to it.
    QCOMPARE(rows.rowCount(), 2);
    QVERIFY(!rows.hint(0));
    QVERIFY(row.layout(*rows.tab(0), width, rows.hint(0)).content.hintLine.isEmpty());
    QVERIFY(row.layout(*rows.tab(0), width, rows.hint(0)).content.hint);

    // The menu of the tab's second row marks every hint of that tab dismissed; the other tab's row stays.
    f.model->setSelection(SidebarSelection::hints());
    settle();
    QCOMPARE(rows.rowCount(), 3);
    // Row 1 is the long reason of "twice". Its dismiss entry clears both of that tab's hints, so
    // only the other tab's row remains.
    std::unique_ptr<QMenu> menu(TabRow::makeMenu(*f.model, *rows.tab(1), nullptr));
    action(menu.get(), "Hinweis: nicht relevant")->trigger();
    settle();
    QCOMPARE(rows.rowCount(), 1);
    QCOMPARE(rows.tab(0)->id, once.id);
    QCOMPARE(rows.hint(0)->id, otherHint.id);
    QCOMPARE(row.layout(*rows.tab(0), width, rows.hint(0)).content.hintLine, QString("💡 Anderer Grund"));
    QCOMPARE(view.rowRect(0).height(), row.layout(*rows.tab(0), width, rows.hint(0)).height);
    // Exactly the hints of "twice" end dismissed, including the one that already was, and the
    // other tab's hint stays open.
    for (const Hint& h : f.data().hints) QCOMPARE(h.dismissed, h.tabId == twice.id);
}

// The header's button reopens the listed tabs: a tab listed twice for two hints opens once.
void TabRowTests::hintsListReopensEachTabOnce() {
    auto [twice, once, data] = hintedTabs();
    // Three open hints give three rows but only two distinct tabs.
    data.hints = {Hint{Uuid::random(), twice.id, "Erster Grund", fixtureNow(), false},
                  Hint{Uuid::random(), twice.id, "Zweiter Grund", fixtureNow(), false},
                  Hint{Uuid::random(), once.id, "Anderer Grund", fixtureNow(), false}};
    LibraryFixture f(data);
    const auto shown = shownHintList(f);
    ContentList& list = *shown;
    QCOMPARE(list.listModel()->rowCount(), 3);
    list.reopenButton()->click();
    // Waiting first for two opened urls, then settling, lets a late duplicate arrive before the
    // exact list is compared: "twice" once, then "once".
    QTRY_COMPARE(f.workspace->opened.size(), 2u);
    settle();
    QCOMPARE(f.workspace->opened, (std::vector<std::string>{twice.url, once.url}));
}

void TabRowTests::linesShapedAsWrapped_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("summary");
    // The cases cover short, wrapped and cut texts, an unbreakable word, trailing blanks, line
    // breaks, emoji and right-to-left scripts.
    QTest::newRow("short") << "Kurz" << "Kurz.";
    QTest::newRow("wrapped") << QString("Lang ").repeated(8).trimmed() << QString("Wort ").repeated(30).trimmed();
    QTest::newRow("cut") << QString("Sehr lang ").repeated(40) << QString("Wort ").repeated(200);
    QTest::newRow("one long word") << QString("x").repeated(300) << QString("y").repeated(600);
    QTest::newRow("trailing blanks") << "Titel   " << "Satz mit Leerzeichen am Ende   ";
    QTest::newRow("line breaks") << "Zwei\nZeilen" << "Erste Zeile\nzweite Zeile\ndritte Zeile";
    QTest::newRow("emoji") << "Reise 🧳 nach Lissabon" << QString("Strand 🏖️ und Meer ").repeated(12);
    QTest::newRow("right to left") << "שלום עולם" << QString("مرحبا بالعالم ").repeated(20);
}

// The lines a row shows are the lines the text wraps into (same breaks, same cut), each with glyphs.
void TabRowTests::linesShapedAsWrapped() {
    QFETCH(QString, title);
    QFETCH(QString, summary);
    LibraryFixture f;
    TabRow row(*f.model);
    SavedTab tab = makeTab(title.toStdString(), "nzz.ch", fixtureNow(), Uuid::random());
    tab.summary = summary.toStdString();
    // Two widths, so the breaks differ between the narrow and the wide layout.
    for (int width : {300, 700}) {
        const TabRow::Layout l = row.layout(tab, width);
        // The layout's own text column width is handed to wrapText, so both wrap at the same
        // width.
        const qreal textWidth = l.textColumn.width();
        const auto expect = [&](const std::vector<TabRow::Line>& lines, const QString& text, const QFont& font, int max) {
            const std::vector<QString> wrapped = wrapText(text, font, textWidth, max);
            QCOMPARE(lines.size(), wrapped.size());
            for (std::size_t i = 0; i < lines.size(); ++i) {
                // Lines are compared trimmed, so blanks at a break do not count as a difference.
                QCOMPARE(lines[i].text.trimmed(), wrapped[i].trimmed());
                int glyphs = 0;
                for (const QGlyphRun& run : lines[i].runs) glyphs += static_cast<int>(run.glyphIndexes().size());
                // Every non-blank line must carry shaped glyphs.
                QVERIFY(lines[i].text.trimmed().isEmpty() || glyphs > 0);
            }
        };
        QString shownTitle = title;
        // The title is shown on one line with its line breaks turned into spaces, while the
        // summary keeps its breaks.
        shownTitle.replace('\n', ' ');
        // The title wraps in demibold 16.5 into one line, the summary with its prefix in 14.5 into
        // two.
        expect(l.title, shownTitle, Fonts::ui(16.5, QFont::DemiBold), 1);
        expect(l.summary, "Zusammenfassung: " + summary, Fonts::ui(14.5), 2);
    }
}

// A page title with markup: the row's tooltip shows it as it stands, loads no image and lays out no table.
void TabRowTests::toolTipShowsTheTitleLiterally() {
    QString deep;
    // 10000 nested table openings make markup deep enough to be costly if it were laid out as rich
    // text.
    for (int i = 0; i < 10000; ++i) deep += "<table><tr><td>";
    // An image tag pointing at a device file, the deep nesting, a plain title and an empty one.
    const QStringList titles{"<img src=\"/dev/zero\">Titel", deep + "Tief", "Ganz normal", ""};
    for (const QString& title : titles) {
        SavedTab tab = makeTab(title.toStdString(), "nzz.ch", fixtureNow(), Uuid::random());
        // A bare TabListModel holding a pointer to a tab that lives only for this loop turn.
        TabListModel rows;
        rows.setTabs({&tab});
        const QString tip = rows.data(rows.index(0), Qt::ToolTipRole).toString();
        // The tooltip, read back as shown, equals the title exactly, and the display role is the
        // raw title.
        QCOMPARE(shownAsToolTip(tip), title);
        QCOMPARE(rows.data(rows.index(0), Qt::DisplayRole).toString(), title);
    }
}

KOBALIND_APP_TEST_MAIN(TabRowTests, QApplication)
#include "TabRowTests.moc"
