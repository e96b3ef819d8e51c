// The tab detail sheet: the default reminder moment, the origin line, the reminder box, the project
// chips, and the ways out: saving (button and Return), cancelling (button, Escape) and opening the page.

#include "AppTestEnvironment.h"
#include "LibraryViewFixture.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/TabDetailSheet.h>
#include <Kobalind/Views/ViewRenderer.h>

#include <KobalindCore/Values/Fmt.h>

#include <QCheckBox>

#include <filesystem>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLabel>
#include <QToolTip>
#include <QStyle>
#include <QStyleOptionButton>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

// Builds a Date from a wall-clock time with no zone given, so QDateTime reads it as local time;
// the epoch milliseconds then depend on the machine's zone, while the shown "05.05. 19:12" stays
// fixed.
Date localDate(int y, int m, int d, int h, int min) {
    return Date(std::chrono::milliseconds(QDateTime(QDate(y, m, d), QTime(h, min)).toMSecsSinceEpoch()));
}

// Fixed ids let the tab, its window and its topic refer to each other across fixtures; each parse
// result is dereferenced without a check, so each literal must be a well-formed id.
const Uuid windowId = *Uuid::parse("00000000-0000-4000-8000-000000000001");
const Uuid topicId = *Uuid::parse("00000000-0000-4000-8000-0000000000A1");

// Shared setup for the sheet tests: one tab saved two days before fixtureNow(), listed in one
// window and one topic, loaded into a LibraryFixture, with a sheet open on it whose close callback
// adds one to closes.
struct SheetFixture {
    SavedTab tab;
    std::unique_ptr<LibraryFixture> f;
    int closes = 0;
    std::unique_ptr<TabDetailSheet> sheet;

    // change runs after the defaults are set and before the data is stored, so a reminder or tags
    // it adds are what both the library and the sheet start from; tab keeps that first stored
    // state, which the cancel tests compare against.
    explicit SheetFixture(const std::function<void(SavedTab&)>& change = {}) {
        tab = makeTab("Hotels in Alfama", "booking.com", daysAfter(fixtureNow(), -2), windowId);
        tab.topicId = topicId;
        tab.summary = "Small hotels in the old town.";
        if (change) change(tab);
        LibraryData data;
        data.tabs = {tab};
        // The title has the form "name · day time", from which the origin line takes "Fenster 3"
        // and "05.05.".
        data.windows = {SavedWindow{windowId, localDate(2026, 5, 5, 19, 12), "Fenster 3 · 05.05. 19:12", {tab.id}}};
        data.topics = {Topic{topicId, "Reisen", "gelb", {tab.id}, false}};
        f = std::make_unique<LibraryFixture>(data);
        // The close callback captures this, so the fixture must stay in place for as long as the
        // sheet lives.
        sheet = std::make_unique<TabDetailSheet>(*f->model, tab, [this] { ++closes; });
    }
    // Reads the tab back from the library by id, so checks see what save wrote rather than the
    // sheet's own copy; the result is dereferenced, so the tab must still exist.
    const SavedTab& stored() const { return *f->tab(tab.id); }
};

} // namespace

class TabDetailSheetTests : public QObject {
    Q_OBJECT
  private slots:
    // Applies the app's appearance once before any sheet is built, so fonts, sizes and rendered
    // pixels match the app; the cast relies on the test main creating a QApplication, which the
    // macro below is given.
    void initTestCase() { applyAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance())); }
    void defaultReminder_data();
    void defaultReminder();
    void originLine_data();
    void originLine();
    void header();
    void withoutReminder();
    void pastReminderIsKept();
    void untickingRemovesReminder();
    void projects();
    void unsubmittedProjectIsSaved();
    void removingChipRemovesEveryEqualEntry();
    void escapeAndCancelSaveNothing_data();
    void escapeAndCancelSaveNothing();
    void returnKeys();
    void openKeepsSheetAndReadMark();
    void markupIsShownLiterally();
    void savingKeepsWhatAnotherProgramChanged_data();
    void savingKeepsWhatAnotherProgramChanged();
    void reminderCaptionsShareABaseline_data();
    void reminderCaptionsShareABaseline();
};

// Each row expects 9:00 on the day after now, whatever the hour: even at 00:10 the default is the
// next day rather than that same morning, and 31 December rolls over into the next year.
void TabDetailSheetTests::defaultReminder_data() {
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QDateTime>("expected");
    QTest::newRow("evening") << QDateTime(QDate(2026, 5, 7), QTime(19, 40)) << QDateTime(QDate(2026, 5, 8), QTime(9, 0));
    QTest::newRow("23:59") << QDateTime(QDate(2026, 5, 7), QTime(23, 59)) << QDateTime(QDate(2026, 5, 8), QTime(9, 0));
    QTest::newRow("just after midnight") << QDateTime(QDate(2026, 5, 7), QTime(0, 10))
                                         << QDateTime(QDate(2026, 5, 8), QTime(9, 0));
    QTest::newRow("end of year") << QDateTime(QDate(2026, 12, 31), QTime(12, 0))
                                 << QDateTime(QDate(2027, 1, 1), QTime(9, 0));
}

void TabDetailSheetTests::defaultReminder() {
    QFETCH(QDateTime, now);
    QFETCH(QDateTime, expected);
    // now becomes the epoch milliseconds a Date holds, and the result comes back as a local
    // QDateTime for comparison.
    QCOMPARE(TabDetailSheet::defaultReminder(Date(std::chrono::milliseconds(now.toMSecsSinceEpoch()))), expected);
}

// Rows join the origin line's parts with " · ": the domain, then "aus <name> vom <day>" from the
// window, then "Thema <name>" from the topic.
void TabDetailSheetTests::originLine_data() {
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("windowTitle"); // "" = no window in the library
    QTest::addColumn<bool>("topic");
    QTest::addColumn<QString>("expected");
    QTest::newRow("all parts") << "booking.com" << "Fenster 3 · 05.05. 19:12" << true
                               << "booking.com · aus Fenster 3 vom 05.05. · Thema Reisen";
    // With no " · " in the title, the whole title is the name, and the day still comes out as
    // 05.05., the day of the window's saved moment.
    QTest::newRow("title without separator") << "booking.com" << "Leseliste" << false
                                             << "booking.com · aus Leseliste vom 05.05.";
    QTest::newRow("window gone") << "booking.com" << "" << true << "booking.com · Thema Reisen";
    // An empty domain still keeps its place, so the line begins with the separator; only with
    // every part missing is the line empty.
    QTest::newRow("empty domain kept") << "" << "Fenster 3 · 05.05. 19:12" << false << " · aus Fenster 3 vom 05.05.";
    QTest::newRow("nothing at all") << "" << "" << false << "";
}

void TabDetailSheetTests::originLine() {
    QFETCH(QString, domain);
    QFETCH(QString, windowTitle);
    QFETCH(bool, topic);
    QFETCH(QString, expected);
    // The domain is assigned again after makeTab, so originLine sees the row's value exactly, the
    // empty one included.
    SavedTab tab = makeTab("T", domain.toStdString(), fixtureNow(), windowId);
    tab.domain = domain.toStdString();
    tab.topicId = topicId;
    LibraryData data;
    data.tabs = {tab};
    if (!windowTitle.isEmpty())
        data.windows = {SavedWindow{windowId, localDate(2026, 5, 5, 19, 12), windowTitle.toStdString(), {tab.id}}};
    if (topic) data.topics = {Topic{topicId, "Reisen", "gelb", {tab.id}, false}};
    QCOMPARE(TabDetailSheet::originLine(data, tab), expected);
}

void TabDetailSheetTests::header() {
    SheetFixture s;
    QCOMPARE(s.sheet->titleText(), QString("Tab: Hotels in Alfama"));
    QCOMPARE(s.sheet->originText(), QString("booking.com · aus Fenster 3 vom 05.05. · Thema Reisen"));
    // Window modality blocks only the parent window, not the whole app.
    QCOMPARE(s.sheet->width(), 600);
    QVERIFY(s.sheet->isModal());
    QCOMPARE(s.sheet->windowModality(), Qt::WindowModal);
}

void TabDetailSheetTests::withoutReminder() {
    SheetFixture s;
    TabDetailSheet& sheet = *s.sheet;
    // While unticked, the picker already holds the default moment, 9:00 on the day after
    // fixtureNow(), and it is disabled.
    const QDateTime nine = TabDetailSheet::defaultReminder(fixtureNow());
    QVERIFY(!sheet.hasReminder());
    QVERIFY(!sheet.datePicker()->isEnabled());
    QCOMPARE(sheet.datePicker()->dateTime(), nine);
    QCOMPARE(sheet.reminderText(), QString("keine Erinnerung"));

    sheet.reminderCheck()->setChecked(true);
    QVERIFY(sheet.datePicker()->isEnabled());
    const Date at(std::chrono::milliseconds(nine.toMSecsSinceEpoch()));
    // Once ticked, the reminder text is the picker's moment in Fmt::full, here that next-day 9:00
    // as a Date.
    QCOMPARE(sheet.reminderText(), QString::fromStdString(Fmt::full(at)));

    // Unticking keeps the date; ticking again brings it back.
    sheet.reminderCheck()->setChecked(false);
    QCOMPARE(sheet.datePicker()->dateTime(), nine);
    sheet.reminderCheck()->setChecked(true);
    // The save button stores the picker's moment and calls the close callback once.
    QTest::mouseClick(sheet.saveButton(), Qt::LeftButton);
    QCOMPARE(s.closes, 1);
    QVERIFY(s.stored().reminderAt.has_value());
    QCOMPARE(*s.stored().reminderAt, at);
}

void TabDetailSheetTests::pastReminderIsKept() {
    // A stored reminder is shown ticked and saved unchanged, even when it is earlier than now; the
    // sheet does not move it to the default.
    const Date past = localDate(2026, 5, 1, 8, 30);
    SheetFixture s([&](SavedTab& t) { t.reminderAt = past; });
    QVERIFY(s.sheet->hasReminder());
    QVERIFY(s.sheet->datePicker()->isEnabled());
    QCOMPARE(s.sheet->reminderText(), QString::fromStdString(Fmt::full(past)));
    s.sheet->save();
    QCOMPARE(s.stored().reminderAt, std::optional<Date>(past));
}

void TabDetailSheetTests::untickingRemovesReminder() {
    // A reminder three days ahead, unticked and then saved, leaves the tab with no reminder at
    // all.
    SheetFixture s([&](SavedTab& t) { t.reminderAt = daysAfter(fixtureNow(), 3); });
    s.sheet->reminderCheck()->setChecked(false);
    QCOMPARE(s.sheet->reminderText(), QString("keine Erinnerung"));
    s.sheet->save();
    QVERIFY(!s.stored().reminderAt.has_value());
}

void TabDetailSheetTests::projects() {
    SheetFixture s;
    TabDetailSheet& sheet = *s.sheet;
    QLineEdit* field = sheet.projectField();
    // Names are trimmed of spaces and tabs, an exact duplicate is dropped, a name that differs
    // only in case is kept as a second entry, and a blank name adds nothing; each attempt empties
    // the field.
    QCOMPARE(field->placeholderText(), QString("+ Projekt"));
    field->setText(" \tLisbon trip  ");
    sheet.addProject();
    QCOMPARE(sheet.projects(), QStringList{"Lisbon trip"});
    QCOMPARE(field->text(), QString());
    field->setText("Lisbon trip");
    sheet.addProject();
    QCOMPARE(sheet.projects(), QStringList{"Lisbon trip"});
    QCOMPARE(field->text(), QString());
    field->setText("lisbon trip");
    sheet.addProject();
    QCOMPARE(sheet.projects(), (QStringList{"Lisbon trip", "lisbon trip"}));
    field->setText("   ");
    sheet.addProject();
    QCOMPARE(sheet.projects().size(), 2);
    QCOMPARE(field->text(), QString());
}

void TabDetailSheetTests::unsubmittedProjectIsSaved() {
    SheetFixture s;
    // Text still in the project field when saving is added as a project, and the note keeps its
    // line break.
    s.sheet->noteEditor()->setPlainText("Zwei Nächte\nim Mai");
    s.sheet->projectField()->setText("Home office");
    QTest::mouseClick(s.sheet->saveButton(), Qt::LeftButton);
    QCOMPARE(s.stored().projectTags, std::vector<std::string>{"Home office"});
    QCOMPARE(s.stored().note, std::string("Zwei Nächte\nim Mai"));
    QCOMPARE(s.closes, 1);
}

void TabDetailSheetTests::removingChipRemovesEveryEqualEntry() {
    // Duplicate tags are shown as stored; removing by name drops every equal entry, not just the
    // first, so "A", "B", "A" becomes "B".
    SheetFixture s([](SavedTab& t) { t.projectTags = {"A", "B", "A"}; });
    QCOMPARE(s.sheet->projects(), (QStringList{"A", "B", "A"}));
    s.sheet->removeProject("A");
    QCOMPARE(s.sheet->projects(), QStringList{"B"});
    s.sheet->save();
    QCOMPARE(s.stored().projectTags, std::vector<std::string>{"B"});
}

void TabDetailSheetTests::escapeAndCancelSaveNothing_data() {
    QTest::addColumn<QString>("way");
    QTest::newRow("Escape") << "escape";
    QTest::newRow("Abbrechen") << "cancel";
    QTest::newRow("window closed") << "close";
}

// Each way out calls the close callback once, hides the sheet and leaves the stored tab exactly as
// the fixture stored it, even after the note, reminder and project were changed.
void TabDetailSheetTests::escapeAndCancelSaveNothing() {
    QFETCH(QString, way);
    SheetFixture s;
    // Shown first, so key events reach the sheet and close() has a visible window to hide.
    s.sheet->show();
    s.sheet->noteEditor()->setPlainText("nicht speichern");
    s.sheet->reminderCheck()->setChecked(true);
    s.sheet->projectField()->setText("X");
    s.sheet->addProject();
    if (way == "escape") QTest::keyClick(s.sheet.get(), Qt::Key_Escape);
    if (way == "cancel") QTest::mouseClick(s.sheet->cancelButton(), Qt::LeftButton);
    if (way == "close") s.sheet->close();
    QCOMPARE(s.closes, 1);
    QVERIFY(!s.sheet->isVisible());
    QCOMPARE(s.stored(), s.tab);
}

void TabDetailSheetTests::returnKeys() {
    SheetFixture s;
    s.sheet->show();
    // Return in the project field adds the name and nothing else.
    s.sheet->projectField()->setFocus();
    QTest::keyClicks(s.sheet->projectField(), "Lisbon trip");
    QTest::keyClick(s.sheet->projectField(), Qt::Key_Return);
    QCOMPARE(s.sheet->projects(), QStringList{"Lisbon trip"});
    QCOMPARE(s.closes, 0);
    // Return in the note is a line break.
    QTest::keyClicks(s.sheet->noteEditor(), "eins");
    QTest::keyClick(s.sheet->noteEditor(), Qt::Key_Return);
    QTest::keyClicks(s.sheet->noteEditor(), "zwei");
    QCOMPARE(s.closes, 0);
    QCOMPARE(s.sheet->noteEditor()->toPlainText(), QString("eins\nzwei"));
    // Anywhere else it saves.
    QTest::keyClick(s.sheet->reminderCheck(), Qt::Key_Return);
    QCOMPARE(s.closes, 1);
    QCOMPARE(s.stored().note, std::string("eins\nzwei"));
    QCOMPARE(s.stored().projectTags, std::vector<std::string>{"Lisbon trip"});
}

void TabDetailSheetTests::openKeepsSheetAndReadMark() {
    SheetFixture s;
    s.sheet->show();
    s.sheet->noteEditor()->setPlainText("gelesen?");
    // The page opens through the fixture's workspace, which records the URL; the sheet stays open
    // with its unsaved note, while the library marks the tab read at once.
    QTest::mouseClick(s.sheet->openButton(), Qt::LeftButton);
    // Polled, so the open may arrive through the event loop after the click returns.
    QTRY_COMPARE(s.f->workspace->opened, std::vector<std::string>{s.tab.url});
    QVERIFY(s.sheet->isVisible());
    QCOMPARE(s.closes, 0);
    QCOMPARE(s.sheet->noteEditor()->toPlainText(), QString("gelesen?"));
    QVERIFY(s.stored().readAt.has_value());
    s.sheet->save();
    // Saving afterwards keeps the read mark that opening set.
    QVERIFY(s.stored().readAt.has_value());
    QCOMPARE(s.stored().note, std::string("gelesen?"));
}

// Builds the test main with a QApplication, which the widgets need; the moc include compiles the
// Q_OBJECT class declared above.
KOBALIND_APP_TEST_MAIN(TabDetailSheetTests, QApplication)
#include "TabDetailSheetTests.moc"

// Domains, window titles and topic names come from pages and other programs: markup in them is shown
// as it stands, never loaded (an image source could be a FIFO) or laid out (deep tables exhaust the stack).
void TabDetailSheetTests::markupIsShownLiterally() {
    // A real image on disk, so an img tag pointing at it would load and show if any text were
    // taken as rich text.
    QTemporaryDir dir;
    QFile image(dir.path() + "/dot.png");
    QVERIFY(image.open(QIODevice::WriteOnly));
    QImage(4, 4, QImage::Format_RGB32).save(&image, "PNG");
    image.close();
    const std::string img = "<img src=\"" + image.fileName().toStdString() + "\">";
    QString deep;
    // Ten thousand nested table openings, placed in front of the topic name below.
    for (int i = 0; i < 10000; ++i) deep += "<table><tr><td>";
    // Title, domain, summary, window title and topic name each carry markup.
    SavedTab tab = makeTab("<i>Titel</i>" + img, img + "evil.example", fixtureNow(), windowId);
    tab.topicId = topicId;
    tab.summary = "<b>fett</b>" + img;
    LibraryData data;
    data.tabs = {tab};
    data.windows = {SavedWindow{windowId, localDate(2026, 5, 5, 19, 12), "<h1>Fenster</h1>" + img + " · 05.05. 19:12", {tab.id}}};
    data.topics = {Topic{topicId, deep.toStdString() + "Reisen", "gelb", {tab.id}, false}};
    LibraryFixture f(data);
    TabDetailSheet sheet(*f.model, tab, [] {});
    sheet.show();
    settle();

    const QString origin = sheet.originText();
    // The origin line keeps every tag character as typed.
    QVERIFY(origin.startsWith(QString::fromStdString(img + "evil.example · aus <h1>Fenster</h1>" + img)));
    QLabel* originLabel = nullptr;
    for (QLabel* label : sheet.findChildren<QLabel*>()) {
        // Every label is either set to plain text or holds nothing Qt would take as rich text.
        QVERIFY2(label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text()), qPrintable(label->text()));
        if (!label->toolTip().isEmpty()) originLabel = label;
    }
    // Each widget's tooltip, passed through shownAsToolTip, must be the origin text for the label
    // that has a tooltip and empty for every other widget.
    for (QWidget* widget : sheet.findChildren<QWidget*>())
        QCOMPARE(shownAsToolTip(widget->toolTip()), widget == originLabel ? origin : QString());
    QVERIFY(originLabel);

    // Shown for real, the tooltip lays out one paragraph of text.
    QToolTip::showText(originLabel->mapToGlobal(QPoint(2, 2)), originLabel->toolTip(), originLabel);
    settle();
    QToolTip::hideText();
}

// While the sheet is open, the command-line server gives the tab a reminder and a note, and the app
// reloads the file. "Speichern" then writes only what the user changed in the sheet.
namespace {
// The lowest row of ink (device pixels) in the given logical rectangle of a ratio-2 image: for a
// capital E, its baseline.
int lowestInk(const QImage& image, const QRect& area) {
    // Stays -1 if no pixel in the area is darker than gray level 200.
    int lowest = -1;
    // Logical coordinates are doubled to device pixels: logical rows 10 to 19 scan device rows 20
    // to 39, capped at the image size; rows run top to bottom, so the last dark row found is the
    // lowest.
    for (int y = area.top() * 2; y < (area.bottom() + 1) * 2 && y < image.height(); ++y)
        for (int x = area.left() * 2; x < (area.right() + 1) * 2 && x < image.width(); ++x)
            if (qGray(image.pixel(x, y)) < 200) lowest = y;
    return lowest;
}
} // namespace

// "Erinnere mich" and "Erinnerung an" stand on one baseline, ticked or not: the bottom of the capital
// E that begins each is on the same device pixel row of the rendered sheet.
void TabDetailSheetTests::reminderCaptionsShareABaseline_data() {
    QTest::addColumn<bool>("ticked");
    QTest::newRow("with a reminder") << true;
    QTest::newRow("without") << false;
}

void TabDetailSheetTests::reminderCaptionsShareABaseline() {
    QFETCH(bool, ticked);
    SheetFixture s([&](SavedTab& tab) {
        if (ticked) tab.reminderAt = daysAfter(fixtureNow(), 1);
    });
    // The sheet is rendered once; lowestInk reads this image as ratio 2.
    const QImage image = ViewRenderer::render(*s.sheet);
    QLabel* caption = nullptr;
    for (QLabel* label : s.sheet->findChildren<QLabel*>())
        if (label->text() == QStringLiteral("Erinnere mich")) caption = label;
    QVERIFY(caption);
    QCheckBox* check = s.sheet->reminderCheck();
    QCOMPARE(check->isChecked(), ticked);
    // The first letter of each: the caption's from its contents' left, the check box's from where the
    // style puts its label.
    const QRect captionText = caption->contentsRect().translated(caption->mapTo(s.sheet.get(), QPoint()));
    // Built like the option the check box paints with, so SE_CheckBoxContents gives the rectangle
    // where its label is drawn, beside the indicator.
    QStyleOptionButton option;
    option.initFrom(check);
    option.text = check->text();
    const QRect checkText = check->style()
                                ->subElementRect(QStyle::SE_CheckBoxContents, &option, check)
                                .translated(check->mapTo(s.sheet.get(), QPoint()));
    // Only a slice one capital E wide is scanned, so descenders of later letters cannot lower the
    // found baseline.
    const int letter = static_cast<int>(QFontMetricsF(check->font()).horizontalAdvance(QLatin1Char('E')));
    const int captionBaseline = lowestInk(image, QRect(captionText.left(), captionText.top(), letter, captionText.height()));
    const int checkBaseline = lowestInk(image, QRect(checkText.left(), checkText.top(), letter, checkText.height()));
    // Both must have found ink; -1 means the area had none.
    QVERIFY(captionBaseline > 0 && checkBaseline > 0);
    QCOMPARE(captionBaseline, checkBaseline);
}

void TabDetailSheetTests::savingKeepsWhatAnotherProgramChanged_data() {
    QTest::addColumn<QString>("typedNote");   // "" = the note is left alone
    QTest::addColumn<QString>("addedProject"); // "" = the projects are left alone
    QTest::newRow("nothing touched") << "" << "";
    QTest::newRow("project added") << "" << "Kobalind";
    QTest::newRow("note typed") << "Meine Notiz" << "";
}

void TabDetailSheetTests::savingKeepsWhatAnotherProgramChanged() {
    QFETCH(QString, typedNote);
    QFETCH(QString, addedProject);
    SheetFixture s([](SavedTab& t) {
        t.note = "alt";
        t.projectTags = {"Reise"};
    });
    // The reminder the other program writes; the sheet opened with none.
    const Date serverReminder = localDate(2026, 6, 1, 10, 15);

    // The other program writes the file; the app takes the newer file over.
    const std::filesystem::path file = (s.f->dir.path() + "/library.json").toStdString();
    // A second store on the same file plays the other program, writing past the library.
    LibraryStore other{file};
    LibraryData changed = other.load();
    changed.tabs.at(0).reminderAt = serverReminder;
    changed.tabs.at(0).note = "vom Server";
    // The library's own pending writes are flushed first, so they land before the other program's
    // save, not over it.
    s.f->library->flush();
    other.save(changed);
    // The modification time is moved 5 seconds ahead, so the reload sees a newer file even when
    // both writes fall in one tick of the file system's clock.
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(5));
    s.f->library->reloadIfChangedOnDisk();
    s.f->library->flush(); // the file is read on the writer thread
    QCOMPARE(s.stored().note, std::string("vom Server"));

    if (!typedNote.isEmpty()) s.sheet->noteEditor()->setPlainText(typedNote);
    if (!addedProject.isEmpty()) {
        s.sheet->projectField()->setText(addedProject);
        s.sheet->addProject();
    }
    // The sheet still holds the note "alt" and no reminder from when it opened; saving must write
    // only what was changed in the sheet.
    s.sheet->save();
    QCOMPARE(s.closes, 1);

    const SavedTab stored = s.stored();
    // The server's reminder survives although the sheet's box stayed unticked; the note is the
    // typed one or else the server's, never "alt"; the projects are "Reise" plus any that were
    // added.
    QCOMPARE(stored.reminderAt, std::optional<Date>(serverReminder));
    QCOMPARE(stored.note, typedNote.isEmpty() ? std::string("vom Server") : typedNote.toStdString());
    std::vector<std::string> projects{"Reise"};
    if (!addedProject.isEmpty()) projects.push_back(addedProject.toStdString());
    QCOMPARE(stored.projectTags, projects);
    // And the file says the same.
    s.f->library->flush();
    // Loaded fresh from the file after a flush, so this checks what was written rather than the
    // library's memory.
    const LibraryData onDisk = LibraryStore{file}.load();
    QCOMPARE(onDisk.tabs.at(0).reminderAt, std::optional<Date>(serverReminder));
    QCOMPARE(onDisk.tabs.at(0).note, stored.note);
}
