// The context window's view: connecting folders through the folder picker and removing them, the
// folder rows' counts and states, the free text, the hint schedule, the configuration block, the
// hint search button and the notice; the project counter off the main thread (only while shown,
// stale counts dropped); and a rendered image.

#include "AppTestEnvironment.h"
#include "ViewTestHelpers.h"
#include "WindowTestModel.h"

#include <Kobalind/Shell/QtTranslations.h>
#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ContextView.h>
#include <Kobalind/Views/FolderPicker.h>
#include <Kobalind/Views/LinkButtonStyle.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Services/ProjectCounter.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ViewRenderer.h>
#include <Kobalind/Views/WrappingLabel.h>

#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/Values/DemoData.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QtTest>

#include <atomic>
#include <map>
#include <mutex>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

// Runs the event loop twice, so that events posted while the first pass is handled are also
// delivered before the test reads any widget, such as a rebuild queued by a model update.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// Creates folder/name and writes text into its CLAUDE.md. QVERIFY inside this void helper records
// a failed open as a test failure, but it returns only from the helper, so the calling test keeps
// running.
void writeProject(const QString& folder, const QString& name, const QString& text) {
    QDir().mkpath(folder + "/" + name);
    QFile file(folder + "/" + name + "/CLAUDE.md");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// Reads the context as stored in the fixture's library, so assertions check what was saved rather
// than what the view displays.
const UserContext& context(WindowTestModel& fixture) { return fixture.library().data().context; }

// A count function whose answers a test controls: each folder's calls are counted, and a folder
// listed in `held` waits until the test releases it (or gives up after a while, so a failing test
// cannot hang).
struct ScriptedCounts {
    // Guards calls, answers and held inside the count function, which the counter may call off the
    // main thread.
    std::mutex mutex;
    // Calls made so far for each folder. The value before the increment is the index of the
    // current call.
    std::map<std::string, int> calls;
    // With answers {1, 5}, call 0 gets 1, and calls 1, 2 and later all get 5.
    std::map<std::string, std::vector<FolderStatus>> answers; // per call, the last one repeats
    // A gate applies only to a folder's first call. Later calls of the same folder return without
    // waiting.
    std::map<std::string, QSemaphore*> held;
    // Calls across all folders. It is atomic so tests can read it while counts run, without taking
    // the mutex.
    std::atomic<int> total{0};

    // The returned function captures this, so the ScriptedCounts must outlive every counter that
    // uses it and any count still running. A folder with no scripted answers gets
    // FolderStatus{true, 0}.
    ProjectCounter::CountFunction function() {
        return [this](const std::string& folder) {
            QSemaphore* gate = nullptr;
            FolderStatus status{true, 0};
            {
                const std::lock_guard lock(mutex);
                // Post-increment: the first call for a folder sees 0, the second sees 1.
                const int call = calls[folder]++;
                if (auto it = answers.find(folder); it != answers.end() && !it->second.empty())
                    status = it->second[std::min<std::size_t>(call, it->second.size() - 1)];
                // Only call 0 is gated. This lets a recount of the same folder answer at once
                // while its first call still waits.
                if (call == 0)
                    if (auto it = held.find(folder); it != held.end()) gate = it->second;
            }
            // Counted before waiting, so a held call already shows in total.
            ++total;
            // Waits at most 20000 ms. A timeout is ignored, and the scripted status is returned
            // either way.
            if (gate) gate->tryAcquire(1, 20000);
            return status;
        };
    }
};

} // namespace

// Each private slot runs as one test. initTestCase runs once before all of them.
class ContextViewTests : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { applyAppearance(*qApp); }
    void connectingThroughThePicker();
    void theFolderDialogSpeaksGermanAndStartsAtHome();
    void qtSpeaksTheSystemsGermanOrSwissGerman_data();
    void qtSpeaksTheSystemsGermanOrSwissGerman();
    void removingAFolder();
    void folderRowsShowCountsAndState();
    void folderSubtitle_data();
    void folderSubtitle();
    void hintScheduleReachesTheLibrary_data();
    void hintScheduleReachesTheLibrary();
    void pickersOfferTheirValues();
    void freeTextIsStoredOnlyByDone();
    void copyingTheConfigBlock();
    void searchingHintsSelectsTheHintList();
    void noticeFromElsewhereShows();
    void countsOnlyWhileShown();
    void staleCountsAreDropped();
    void slowFolderDoesNotBlockTheView();
    void renderForReview();
};

// Replaces the folder picker with a lambda that counts its calls and returns whatever answer holds
// at that moment.
void ContextViewTests::connectingThroughThePicker() {
    WindowTestModel fixture;
    ContextView view(fixture.model());
    // Captured by reference, so resetting it later turns the picker into a cancelled dialog.
    std::optional<QString> answer = fixture.folder() + "/Projekte";
    int asked = 0;
    view.setFolderPicker([&](QWidget*) {
        ++asked;
        return answer;
    });
    view.show();
    QCOMPARE(view.folderRowCount(), 0);
    QVERIFY(view.findChildren<QLabel*>().size() > 0);

    QTest::mouseClick(view.chooseFolderButton(), Qt::LeftButton);
    QCOMPARE(asked, 1);
    // Checked before settle: the stored list changes during the click, while the new row only
    // appears once events are processed.
    QCOMPARE(context(fixture).folderPaths, std::vector<std::string>{answer->toStdString()});
    settle();
    QCOMPARE(view.folderRowCount(), 1);
    QVERIFY(view.folderRowText(0).startsWith("Ordner: Projekte\n"));

    // The same folder again changes nothing; cancelling changes nothing.
    QTest::mouseClick(view.chooseFolderButton(), Qt::LeftButton);
    // The picker now returns nullopt, which is how a cancel is signalled.
    answer.reset();
    QTest::mouseClick(view.chooseFolderButton(), Qt::LeftButton);
    settle();
    // Three asks, one for each click, including the duplicate and the cancel. Neither of those
    // changed the stored list.
    QCOMPARE(asked, 3);
    QCOMPARE(context(fixture).folderPaths, std::vector<std::string>{(fixture.folder() + "/Projekte").toStdString()});
    QCOMPARE(view.folderRowCount(), 1);
}

void ContextViewTests::removingAFolder() {
    LibraryData data;
    // The duplicate path gets its own row, so three rows show for three entries.
    data.context.folderPaths = {"/tmp/eins", "/tmp/zwei", "/tmp/eins"};
    WindowTestModel fixture(data);
    // The third argument replaces the count function and reports every folder as not found, so
    // nothing touches the disk.
    ContextView view(fixture.model(), nullptr, [](const std::string&) { return FolderStatus{false, 0}; });
    view.show();
    QCOMPARE(view.folderRowCount(), 3);
    // Removing row 0, one of the two "/tmp/eins" rows, drops both entries with that path.
    QTest::mouseClick(view.removeButton(0), Qt::LeftButton);
    // Every equal entry goes, at once and without asking.
    QCOMPARE(context(fixture).folderPaths, std::vector<std::string>{"/tmp/zwei"});
    settle();
    QCOMPARE(view.folderRowCount(), 1);
    QVERIFY(view.folderRowText(0).startsWith("Ordner: zwei\n"));
}

void ContextViewTests::folderRowsShowCountsAndState() {
    WindowTestModel fixture;
    const QString two = fixture.folder() + "/Zwei";
    writeProject(two, "Lisbon trip", "# Lisbon trip\nTwo weeks in Lisbon.");
    writeProject(two, "Home office", "# Home office\nNew desk.");
    // The trailing slash is deliberate. The row is still expected to read "Ordner: Eins".
    const QString one = fixture.folder() + "/Eins/";
    writeProject(one, "Garden", "# Garden\nRaised beds.");
    const QString missing = fixture.folder() + "/Fehlt";
    fixture.model().addContextFolder(two.toStdString());
    fixture.model().addContextFolder(one.toStdString());
    fixture.model().addContextFolder(missing.toStdString());

    // No count function is passed, so this view counts the project folders actually written above.
    ContextView view(fixture.model()); // counted on disk
    view.show();
    // The missing folder having a status shows that its count ran too. A finished count alone
    // could also mean counting never started.
    QTRY_VERIFY(!view.projectCounter().isCounting() && view.projectCounter().status(missing.toStdString()));
    settle();
    // Zwei holds two CLAUDE.md projects and Eins one. Fehlt was never created, so its row shows 0
    // and "nicht gefunden" instead of "✓ verbunden".
    QCOMPARE(view.folderRowText(0), QString::fromUtf8("Ordner: Zwei\nliest nur CLAUDE.md, TODO.yaml und README.md, 2 Projekte erkannt\n✓ verbunden"));
    QCOMPARE(view.folderRowText(1), QString::fromUtf8("Ordner: Eins\nliest nur CLAUDE.md, TODO.yaml und README.md, 1 Projekt erkannt\n✓ verbunden"));
    QCOMPARE(view.folderRowText(2), QString::fromUtf8("Ordner: Fehlt\nliest nur CLAUDE.md, TODO.yaml und README.md, 0 Projekte erkannt\nnicht gefunden"));
    QVERIFY(showsText(view, "Weiteren Ordner verbinden"));
}

void ContextViewTests::folderSubtitle_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("ending");
    // The singular "Projekt" is expected only for exactly 1. The 1234 row checks that no thousands
    // separator is inserted.
    QTest::newRow("none") << 0 << "0 Projekte erkannt";
    QTest::newRow("one") << 1 << "1 Projekt erkannt";
    QTest::newRow("two") << 2 << "2 Projekte erkannt";
    QTest::newRow("plain digits") << 1234 << "1234 Projekte erkannt";
}

void ContextViewTests::folderSubtitle() {
    QFETCH(int, count);
    QFETCH(QString, ending);
    QCOMPARE(ContextView::folderSubtitle(static_cast<std::size_t>(count)),
             "liest nur CLAUDE.md, TODO.yaml und README.md, " + ending);
}

// Indices into the two pickers, paired with the values they should store. The hour list starts at
// 05:00, so hour = 5 + index: index 2 gives 7 and index 17 gives 22.
void ContextViewTests::hintScheduleReachesTheLibrary_data() {
    QTest::addColumn<int>("perDayIndex");
    QTest::addColumn<int>("hourIndex");
    QTest::addColumn<int>("perDay");
    QTest::addColumn<int>("hour");
    QTest::newRow("none a day, first hour") << 0 << 0 << 0 << 5;
    QTest::newRow("five a day, last hour") << 5 << 17 << 5 << 22;
    QTest::newRow("three a day at seven") << 3 << 2 << 3 << 7;
}

void ContextViewTests::hintScheduleReachesTheLibrary() {
    QFETCH(int, perDayIndex);
    QFETCH(int, hourIndex);
    QFETCH(int, perDay);
    QFETCH(int, hour);
    WindowTestModel fixture;
    ContextView view(fixture.model());
    view.show();
    // The defaults of a fresh fixture: 2 hints a day at 09:00.
    QCOMPARE(view.hintsPerDayPicker()->currentText(), QString("2"));
    QCOMPARE(view.hintHourPicker()->currentText(), QString("09:00"));
    view.hintsPerDayPicker()->setCurrentIndex(perDayIndex);
    QCOMPARE(context(fixture).hintsPerDay, perDay);
    view.hintHourPicker()->setCurrentIndex(hourIndex);
    QCOMPARE(context(fixture).hintHour, hour);
    // Checked again to show that changing the hour leaves the stored count as it was.
    QCOMPARE(context(fixture).hintsPerDay, perDay);

    // The pickers read the stored context: a change made elsewhere shows, and storing nothing back.
    fixture.model().updateContext([](UserContext& c) { c.hintHour = 12; });
    settle();
    QCOMPARE(view.hintHourPicker()->currentText(), QString("12:00"));
    // The picker following the outside change must not write a different hour back.
    QCOMPARE(context(fixture).hintHour, 12);
}

void ContextViewTests::pickersOfferTheirValues() {
    WindowTestModel fixture;
    ContextView view(fixture.model());
    QStringList counts, hours;
    for (int i = 0; i < view.hintsPerDayPicker()->count(); ++i) counts << view.hintsPerDayPicker()->itemText(i);
    for (int i = 0; i < view.hintHourPicker()->count(); ++i) hours << view.hintHourPicker()->itemText(i);
    QCOMPARE(counts, QStringList({"0", "1", "2", "3", "4", "5"}));
    // Hours 05 to 22 inclusive: 22 - 5 + 1 = 18 entries.
    QCOMPARE(hours.size(), 18);
    QCOMPARE(hours.first(), QString("05:00"));
    QCOMPARE(hours.last(), QString("22:00"));
    // Fixed widths, checked without showing the view.
    QCOMPARE(view.hintsPerDayPicker()->width(), 60);
    QCOMPARE(view.hintHourPicker()->width(), 90);
}

void ContextViewTests::freeTextIsStoredOnlyByDone() {
    WindowTestModel fixture;
    ContextView view(fixture.model());
    view.show();
    const QString placeholder = QString::fromUtf8("Noch leer. Schreib in ein, zwei Sätzen, woran du arbeitest.");
    QVERIFY(showsText(view, placeholder));
    QCOMPARE(view.editButton()->text(), QString("bearbeiten"));
    QVERIFY(!view.freeTextEditor()->isVisible());

    QTest::mouseClick(view.editButton(), Qt::LeftButton);
    QVERIFY(view.editing());
    QVERIFY(view.freeTextEditor()->isVisible());
    QCOMPARE(view.editButton()->text(), QString("Fertig"));
    // Leading and trailing spaces test that the text is stored untrimmed.
    QTest::keyClicks(view.freeTextEditor(), "  Ein Garten  ");
    settle();
    QCOMPARE(context(fixture).freeText, std::string()); // not yet stored
    // While editing, the display still shows the placeholder and not the typed text.
    QVERIFY(showsText(view, placeholder));

    QTest::mouseClick(view.editButton(), Qt::LeftButton);
    QVERIFY(!view.editing());
    QCOMPARE(context(fixture).freeText, std::string("  Ein Garten  ")); // exactly as typed
    settle();
    // The stored text is shown between guillemets, spaces included.
    QVERIFY(showsText(view, QString::fromUtf8("«  Ein Garten  »")));
    QVERIFY(!view.freeTextEditor()->isVisible());

    // Editing again starts from the stored text; an emptied editor brings the placeholder back.
    QTest::mouseClick(view.editButton(), Qt::LeftButton);
    QCOMPARE(view.freeTextEditor()->toPlainText(), QString("  Ein Garten  "));
    // Clearing the editor and pressing Done stores an empty string, and the placeholder returns.
    view.freeTextEditor()->clear();
    QTest::mouseClick(view.editButton(), Qt::LeftButton);
    QCOMPARE(context(fixture).freeText, std::string());
    settle();
    QVERIFY(showsText(view, placeholder));
}

void ContextViewTests::copyingTheConfigBlock() {
    WindowTestModel fixture;
    ContextView view(fixture.model());
    view.show();
    QCOMPARE(view.copyButton()->text(), QString("Einstellung kopieren"));
    // Seeds the clipboard, so the comparison below proves that the click replaced it.
    QGuiApplication::clipboard()->setText("vorher");
    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    // The expected snippet is built from a kobalind-cli path in the running binary's directory.
    QCOMPARE(QGuiApplication::clipboard()->text().toStdString(),
             MCPServer::claudeConfigSnippet((QCoreApplication::applicationDirPath() + "/kobalind-cli").toStdString()));
    QCOMPARE(view.copyButton()->text(), QString::fromUtf8("Kopiert ✓"));
    // A notice and an event pass must leave the "copied" label in place.
    fixture.model().setNotice(std::string("x"));
    settle();
    QCOMPARE(view.copyButton()->text(), QString::fromUtf8("Kopiert ✓"));
}

void ContextViewTests::searchingHintsSelectsTheHintList() {
    WindowTestModel fixture;
    ContextView view(fixture.model());
    view.show();
    QVERIFY(!view.noticeLabel()->isVisible());
    QCOMPARE(view.searchHintsButton()->text(), QString("Jetzt Hinweise suchen"));
    QTest::mouseClick(view.searchHintsButton(), Qt::LeftButton);
    // The sidebar switches to the hint list during the click. The notice only comes later, hence
    // the QTRY below.
    QCOMPARE(fixture.model().selection(), SidebarSelection::hints());
    QTRY_VERIFY(fixture.model().notice().has_value()); // the search's outcome, even with nothing to search
    settle();
    QVERIFY(view.noticeLabel()->isVisible());
    // The label shows the notice text exactly as set on the model.
    QCOMPARE(view.noticeLabel()->text().toStdString(), *fixture.model().notice());
}

void ContextViewTests::noticeFromElsewhereShows() {
    WindowTestModel fixture;
    ContextView view(fixture.model());
    view.show();
    fixture.model().setNotice(std::string("Beispiel-Daten geladen: 52 Tabs in 3 Fenstern."));
    settle();
    QVERIFY(view.noticeLabel()->isVisible());
    QCOMPARE(view.noticeLabel()->text(), QString("Beispiel-Daten geladen: 52 Tabs in 3 Fenstern."));
    // Clearing the notice hides the label again.
    fixture.model().setNotice(std::nullopt);
    settle();
    QVERIFY(!view.noticeLabel()->isVisible());
}

void ContextViewTests::countsOnlyWhileShown() {
    LibraryData data;
    data.context.folderPaths = {"/a", "/b"};
    WindowTestModel fixture(data);
    // Declared before the view, so it is destroyed after the view whose counter calls into it.
    ScriptedCounts counts;
    ContextView view(fixture.model(), nullptr, counts.function());
    // Added while the view was never shown.
    fixture.model().addContextFolder("/c");
    settle();
    // Waits for any count in flight, so the zero below cannot come from a count that had not yet
    // started.
    view.projectCounter().waitForDone();
    QCOMPARE(counts.total.load(), 0); // never shown: nothing counted

    view.show();
    // 3 calls: /a, /b and /c, once each.
    QTRY_COMPARE(counts.total.load(), 3);
    QTRY_VERIFY(!view.projectCounter().isCounting());
    view.hide();
    // Added while hidden. The count below stays at 3.
    fixture.model().addContextFolder("/d");
    settle();
    view.projectCounter().waitForDone();
    QCOMPARE(counts.total.load(), 3); // hidden: the new folder waits
    view.show();
    // 7 = the earlier 3 plus a fresh count of all four folders /a, /b, /c and /d.
    QTRY_COMPARE(counts.total.load(), 7); // shown again: every folder afresh
}

void ContextViewTests::staleCountsAreDropped() {
    // The first count of /a is slow and answers 1; before it ends the folder list changes and /a is
    // counted again, answering 5. The slow old answer must not overwrite the new one.
    ScriptedCounts counts;
    QSemaphore release;
    counts.held["/a"] = &release;
    counts.answers["/a"] = {FolderStatus{true, 1}, FolderStatus{true, 5}};
    counts.answers["/b"] = {FolderStatus{false, 0}};
    // The counter is driven directly here, with no view and no parent.
    ProjectCounter counter(nullptr, counts.function());
    // Records every updated signal, to show later that the late stale answer emitted none.
    QSignalSpy updated(&counter, &ProjectCounter::updated);
    counter.setFolders({"/a"});
    // Counting starts only once the counter is active.
    counter.setActive(true);
    // The first /a call has started and is now held at its gate.
    QTRY_COMPARE(counts.calls["/a"], 1);

    // The changed list starts a new round. /a is called a second time, which is not gated and
    // answers 5, and /b answers not found.
    counter.setFolders({"/a", "/b"});
    QTRY_VERIFY(counter.status("/a").has_value() && counter.status("/b").has_value());
    QCOMPARE(counter.status("/a")->projects, 5u);
    // Not counting, although the first /a call is still blocked: that call no longer belongs to
    // the current round.
    QVERIFY(!counter.isCounting());

    // Lets the held first call return its answer of 1, which arrives after the newer 5.
    release.release();
    counter.waitForDone();
    settle();
    // The late 1 did not replace the 5.
    QCOMPARE(counter.status("/a")->projects, 5u);
    QCOMPARE(updated.count(), 2); // the new /a and /b only

    // A folder removed while its count runs gets no row state back.
    QSemaphore second;
    // /c is held on its first call.
    counts.held["/c"] = &second;
    counter.setFolders({"/a", "/b", "/c"});
    QTRY_COMPARE(counts.calls["/c"], 1);
    // Drops /b and /c while the /c count is still held.
    counter.setFolders({"/a"});
    second.release();
    counter.waitForDone();
    settle();
    QVERIFY(!counter.status("/c").has_value());
    // /b had a status before. Removing it from the list clears that status as well.
    QVERIFY(!counter.status("/b").has_value());
}

void ContextViewTests::slowFolderDoesNotBlockTheView() {
    // A folder whose count hangs (a slow network mount) leaves the window working: its row shows
    // without a count, the other folders' counts arrive, and edits go through.
    LibraryData data;
    data.context.folderPaths = {"/netz/langsam", "/lokal"};
    WindowTestModel fixture(data);
    ScriptedCounts counts;
    QSemaphore release;
    // Only the slow folder is held. With no scripted answer, it would report {true, 0} once
    // released.
    counts.held["/netz/langsam"] = &release;
    counts.answers["/lokal"] = {FolderStatus{true, 3}};
    ContextView view(fixture.model(), nullptr, counts.function());
    view.show();
    // The local folder's count arrives while the other is still held.
    QTRY_VERIFY(view.folderRowText(1).contains("3 Projekte erkannt"));
    // The pending folder's row shows an ellipsis in place of a number.
    QVERIFY(view.folderRowText(0).contains(QString::fromUtf8("… Projekte erkannt")));
    QVERIFY(view.projectCounter().isCounting());
    // Index 4 stores 4 a day, even while a count is hanging.
    view.hintsPerDayPicker()->setCurrentIndex(4);
    QCOMPARE(context(fixture).hintsPerDay, 4);
    // Releases the held call, so its thread ends within the test instead of waiting out the 20 s
    // timeout.
    release.release();
    QTRY_VERIFY(!view.projectCounter().isCounting());
}

void ContextViewTests::renderForReview() {
    // As the screenshot mode shows it: the demo library with one connected folder of two projects,
    // the demo free text, 2 hints a day from 09:00.
    const Date now = WindowTestModel::defaultNow();
    LibraryData data = DemoData::library(now);
    // Starts from an empty library at the fixed time and then replaces it with the demo data. The
    // folder exists only once the fixture gives a path to write into.
    WindowTestModel fixture({}, now);
    const QString projects = fixture.folder() + "/Projects";
    writeProject(projects, "Lisbon trip", "# Lisbon trip\nTwo weeks in Lisbon in May: flights, hotel in Alfama, tram 28.");
    writeProject(projects, "Home office", "# Home office\nNew desk, monitor, chair, keyboard and lighting.");
    // The second path is never created here, so its row shows as not found.
    data.context.folderPaths = {projects.toStdString(), "~/Nicht mehr da"};
    data.context.freeText = std::string(DemoData::contextFreeText);
    data.context.hintsPerDay = 2;
    data.context.hintHour = 9;
    fixture.library().replace(data);
    ContextView view(fixture.model());
    view.show();
    // Waits for the written folder's count and for counting to finish before rendering.
    QTRY_VERIFY(view.projectCounter().status(projects.toStdString()) && !view.projectCounter().isCounting());
    settle();
    const QString folder = reviewImageFolder();
    QVERIFY(renderPng(view, folder + "/context.png"));
    // The rendered image is expected to be 1440 pixels wide.
    QCOMPARE(QImage(folder + "/context.png").width(), 1440);

    // Editing, with a notice at the foot.
    QTest::mouseClick(view.editButton(), Qt::LeftButton);
    fixture.model().setNotice(std::string("Keine neuen Hinweise gefunden."));
    settle();
    QVERIFY(renderPng(view, folder + "/context-editing.png"));
}

// The dialog of "Ordner wählen …": Qt's own words in German (Debian's Qt translations), a title the
// title bar can show whole, the message inside, and the home folder to start from.
void ContextViewTests::theFolderDialogSpeaksGermanAndStartsAtHome() {
    // Fails with the package name when Qt's German translations cannot be loaded.
    QVERIFY2(loadQtTranslations(*qApp), "Qt's translations are not installed (qt6-translations-l10n)");
    // The dialog is built and inspected without ever being shown.
    const std::unique_ptr<QFileDialog> dialog = makeFolderDialog(nullptr);
    QCOMPARE(dialog->windowTitle(), QString("Ordner verbinden"));
    // Canonical paths, so that symlinks or path spelling cannot make equal folders compare
    // unequal.
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(QDir::homePath()).canonicalPath());
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    QCOMPARE(dialog->labelText(QFileDialog::Accept), QString("Verbinden"));
    // The message label is found by its object name.
    auto* message = dialog->findChild<QLabel*>("folderMessage");
    QVERIFY(message);
    QCOMPARE(message->text(), QString::fromUtf8("Wähle einen Ordner mit deinen Projekten. Kobalind liest darin nur "
                                                "CLAUDE.md, TODO.yaml und README.md."));
    QCOMPARE(dialog->labelText(QFileDialog::LookIn), QString("Suchen in:"));
    QStringList buttons;
    // Collects every push button's text. On failure the joined list is printed to show what the
    // dialog offered.
    for (const QPushButton* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
    QVERIFY2(buttons.contains("Abbrechen"), qPrintable(buttons.join(", ")));
    QVERIFY2(!buttons.contains("Cancel"), qPrintable(buttons.join(", ")));
}

void ContextViewTests::qtSpeaksTheSystemsGermanOrSwissGerman_data() {
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("loaded");
    // German locales keep their own translation. Any other language, and the C locale, fall back
    // to de_CH.
    QTest::newRow("Swiss German") << "de_CH" << "de_CH";
    QTest::newRow("Austrian German") << "de_AT" << "de_AT";
    QTest::newRow("English") << "en_US" << "de_CH";
    QTest::newRow("C") << "C" << "de_CH";
}
void ContextViewTests::qtSpeaksTheSystemsGermanOrSwissGerman() {
    QFETCH(QString, system);
    QFETCH(QString, loaded);
    // Compares locale names such as "de_CH", not the locale objects.
    QCOMPARE(qtTranslationLocale(QLocale(system)).name(), loaded);
}

KOBALIND_APP_TEST_MAIN(ContextViewTests, QApplication)
#include "ContextViewTests.moc"
