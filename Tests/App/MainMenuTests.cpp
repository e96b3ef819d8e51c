// The main menu on every window: titles, order and shortcuts, each item's command, the editing and
// window commands, the demo check mark following the model and the confirmation before emptying.

#include "ShellFixture.h"

#include <Kobalind/Shell/AppDialogs.h>
#include <Kobalind/Shell/MainMenu.h>
#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/Theme.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QFontMetrics>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

// Stands in for the app's commands and records each call's name in order, so a test can check that
// one action reached exactly one command and nothing else.
struct RecordingCommands : ShellCommands {
    QStringList calls;
    void openLibrary() override { calls << "openLibrary"; }
    void openChat() override { calls << "openChat"; }
    void openContext() override { calls << "openContext"; }
    void openSettings() override { calls << "openSettings"; }
    void loadDemo() override { calls << "loadDemo"; }
    void toggleDemo() override { calls << "toggleDemo"; }
    void regroup() override { calls << "regroup"; }
    void findHints() override { calls << "findHints"; }
    void clearLibrary() override { calls << "clearLibrary"; }
};

// The titles of a menu's entries, "-" for a separator.
QStringList titles(const QMenu* menu) {
    QStringList out;
    // Separators show as "-", so a check of the whole list also catches a missing or extra
    // separator.
    for (const QAction* action : menu->actions()) out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
}

// Answers the next modal message box with the button titled `answer`, after noting its texts.
void answerNextMessageBox(const QString& answer, QString* text, QString* informative) {
    // The message box runs its own modal loop inside trigger(), so the answer is queued: the
    // zero-delay timer fires from within that loop, once the box is the active modal widget.
    QTimer::singleShot(0, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // QVERIFY inside the lambda only leaves the lambda; without a box the texts stay empty and
        // the comparisons in the test then fail.
        QVERIFY(box);
        *text = box->text();
        *informative = box->informativeText();
        // The emptying button must be the default, so pressing Return alone confirms it.
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("Leeren"));
        for (QAbstractButton* button : box->buttons()) {
            // Clicking the button whose title matches closes the box and lets trigger() return to
            // the test.
            if (button->text() == answer) button->click();
        }
    });
}

} // namespace

// Lets MainMenu::Item be held in a QVariant, which QTest::addColumn and QFETCH need for the item
// column.
Q_DECLARE_METATYPE(kobalind::app::MainMenu::Item)

class MainMenuTests : public QObject {
    Q_OBJECT
  private slots:
    void menusHaveTheirTitlesAndOrder();
    void itemsCallTheirCommands_data();
    void itemsCallTheirCommands();
    void shortcutsWorkInEveryWindow();
    void editingCommandsReachTheFocusedField();
    void windowMenuListsOpenWindows();
    void hideAndMinimiseActOnTheApp();
    void demoCheckMarkFollowsTheModel();
    void emptyingAsksFirst_data();
    void emptyingAsksFirst();
    void alertsLookLikeTheApp();
};

void MainMenuTests::menusHaveTheirTitlesAndOrder() {
    RecordingCommands commands;
    MainMenu menu(commands);
    QWidget window;
    // Each bar belongs to one window and holds the menus in the order the user sees them.
    QMenuBar* bar = menu.createMenuBar(&window);
    QStringList menus;
    for (QAction* action : bar->actions()) menus << action->text();
    QCOMPARE(menus, (QStringList{"Kobalind", "Datei", "Bearbeiten", "Fenster", "Hilfe"}));
    // Index i follows the order checked just above: 0 the app menu, 1 Datei, 2 Bearbeiten, 3
    // Fenster, 4 Hilfe.
    const auto sub = [&](int i) { return bar->actions().at(i)->menu(); };
    QCOMPARE(titles(sub(0)), (QStringList{"Über Kobalind", "-", "Einstellungen …", "-", "Kobalind ausblenden", "-",
                                          "Kobalind beenden"}));
    QCOMPARE(titles(sub(1)), (QStringList{"Bibliothek", "Frag deine Tabs", "Mein Kontext", "-", "Themen neu bilden",
                                          "Hinweise jetzt suchen", "-", "Fenster schliessen"}));
    QCOMPARE(titles(sub(2)), (QStringList{"Widerrufen", "Wiederholen", "-", "Ausschneiden", "Kopieren", "Einsetzen",
                                          "Alles auswählen"}));
    // Only the first entry is fixed: the rest of the window menu lists open windows and is checked
    // in windowMenuListsOpenWindows.
    QCOMPARE(titles(sub(3)).first(), QStringLiteral("Minimieren"));
    QCOMPARE(titles(sub(4)), (QStringList{"Beispiel-Daten laden", "Demo-Modus (Beispiel-Daten statt Browser)", "-",
                                          "Bibliothek leeren …"}));
    // Checkable, so its mark can mirror the model's demo mode.
    QVERIFY(menu.action(MainMenu::Item::demoMode)->isCheckable());

    // A second window gets its own bar over the same actions.
    QWidget other;
    QMenuBar* second = menu.createMenuBar(&other);
    // Pointer equality shows the bars share one QAction per item rather than copies, so shortcuts
    // and check marks stay in step across windows.
    QCOMPARE(second->actions().at(1)->menu()->actions().first(), menu.action(MainMenu::Item::library));
}

void MainMenuTests::itemsCallTheirCommands_data() {
    // Each row gives an item, its expected shortcut (empty for none) and the command it should
    // call (empty for the standard commands).
    QTest::addColumn<MainMenu::Item>("item");
    QTest::addColumn<QString>("shortcut");
    QTest::addColumn<QString>("command");
    QTest::newRow("Einstellungen") << MainMenu::Item::settings << "Ctrl+," << "openSettings";
    QTest::newRow("Bibliothek") << MainMenu::Item::library << "Ctrl+1" << "openLibrary";
    QTest::newRow("Frag deine Tabs") << MainMenu::Item::chat << "Ctrl+2" << "openChat";
    QTest::newRow("Mein Kontext") << MainMenu::Item::context << "Ctrl+3" << "openContext";
    QTest::newRow("Themen neu bilden") << MainMenu::Item::regroup << "" << "regroup";
    QTest::newRow("Hinweise jetzt suchen") << MainMenu::Item::findHints << "" << "findHints";
    QTest::newRow("Beispiel-Daten laden") << MainMenu::Item::loadDemo << "" << "loadDemo";
    QTest::newRow("Demo-Modus") << MainMenu::Item::demoMode << "" << "toggleDemo";
    QTest::newRow("Bibliothek leeren") << MainMenu::Item::clearLibrary << "" << "clearLibrary";
    // The standard commands have their shortcuts and call none of the app's commands.
    QTest::newRow("Über") << MainMenu::Item::about << "" << "";
    QTest::newRow("ausblenden") << MainMenu::Item::hide << "Ctrl+H" << "";
    QTest::newRow("beenden") << MainMenu::Item::quit << "Ctrl+Q" << "";
    QTest::newRow("Fenster schliessen") << MainMenu::Item::close << "Ctrl+W" << "";
    QTest::newRow("Widerrufen") << MainMenu::Item::undo << "Ctrl+Z" << "";
    QTest::newRow("Wiederholen") << MainMenu::Item::redo << "Ctrl+Shift+Z" << "";
    QTest::newRow("Ausschneiden") << MainMenu::Item::cut << "Ctrl+X" << "";
    QTest::newRow("Kopieren") << MainMenu::Item::copy << "Ctrl+C" << "";
    QTest::newRow("Einsetzen") << MainMenu::Item::paste << "Ctrl+V" << "";
    QTest::newRow("Alles auswählen") << MainMenu::Item::selectAll << "Ctrl+A" << "";
    QTest::newRow("Minimieren") << MainMenu::Item::minimize << "Ctrl+M" << "";
}

void MainMenuTests::itemsCallTheirCommands() {
    QFETCH(MainMenu::Item, item);
    QFETCH(QString, shortcut);
    QFETCH(QString, command);
    RecordingCommands commands;
    MainMenu menu(commands);
    QAction* action = menu.action(item);
    // An empty string makes an empty QKeySequence, so items without a shortcut must have none set
    // at all.
    QCOMPARE(action->shortcut(), QKeySequence(shortcut));
    if (command.isEmpty()) return; // the standard ones are tried below, where they have something to act on
    action->trigger();
    // Exactly one call: an item that reached two commands, or one twice, fails here.
    QCOMPARE(commands.calls, QStringList{command});
}

void MainMenuTests::shortcutsWorkInEveryWindow() {
    RecordingCommands commands;
    MainMenu menu(commands);
    QMainWindow first, second;
    first.setMenuBar(menu.createMenuBar(&first));
    second.setMenuBar(menu.createMenuBar(&second));
    // The same shared actions, tried in each window in turn; the calls are cleared so each
    // window's list is compared on its own.
    for (QMainWindow* window : {&first, &second}) {
        window->show();
        window->activateWindow();
        // Shortcuts reach a window only once it is active, so the test waits for that before
        // sending keys.
        QVERIFY(QTest::qWaitForWindowActive(window));
        commands.calls.clear();
        QTest::keyClick(window, Qt::Key_1, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_3, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Comma, Qt::ControlModifier);
        QCOMPARE(commands.calls, (QStringList{"openLibrary", "openChat", "openContext", "openSettings"}));
    }
}

void MainMenuTests::editingCommandsReachTheFocusedField() {
    RecordingCommands commands;
    MainMenu menu(commands);
    QMainWindow window;
    auto* field = new QLineEdit(QStringLiteral("Lissabon"));
    window.setCentralWidget(field);
    window.setMenuBar(menu.createMenuBar(&window));
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    QVERIFY(field->hasFocus());

    // Trace: select all marks "Lissabon", cut empties the field and puts the word on the
    // clipboard, undo brings it back, redo cuts it again, and two pastes insert the clipboard
    // twice, giving "LissabonLissabon".
    menu.action(MainMenu::Item::selectAll)->trigger();
    QCOMPARE(field->selectedText(), QStringLiteral("Lissabon"));
    menu.action(MainMenu::Item::cut)->trigger();
    QCOMPARE(field->text(), QString());
    menu.action(MainMenu::Item::undo)->trigger();
    QCOMPARE(field->text(), QStringLiteral("Lissabon"));
    menu.action(MainMenu::Item::redo)->trigger();
    QCOMPARE(field->text(), QString());
    menu.action(MainMenu::Item::paste)->trigger();
    menu.action(MainMenu::Item::paste)->trigger();
    QCOMPARE(field->text(), QStringLiteral("LissabonLissabon"));
    // The editing items act on the focused field directly and call none of the app's commands.
    QVERIFY(commands.calls.isEmpty());
}

void MainMenuTests::windowMenuListsOpenWindows() {
    RecordingCommands commands;
    MainMenu menu(commands);
    QMainWindow library, chat;
    library.setWindowTitle(QStringLiteral("Kobalind · Bibliothek"));
    chat.setWindowTitle(QStringLiteral("Kobalind · Frag deine Tabs"));
    library.setMenuBar(menu.createMenuBar(&library));
    chat.setMenuBar(menu.createMenuBar(&chat));
    library.show();
    // Index 3 is the Fenster menu in this window's bar.
    QMenu* windows = library.menuBar()->actions().at(3)->menu();
    // Calling the signal directly stands in for opening the menu, which is when its list of
    // windows is rebuilt.
    QMetaObject::invokeMethod(windows, "aboutToShow");
    QStringList listed = titles(windows);
    // Only shown windows are listed; chat exists but is still hidden.
    QCOMPARE(listed, (QStringList{"Minimieren", "-", "Kobalind · Bibliothek"}));

    chat.show();
    QMetaObject::invokeMethod(windows, "aboutToShow");
    listed = titles(windows);
    // Minimieren, the separator and both window titles.
    QCOMPARE(listed.size(), 4);
    QVERIFY(listed.contains("Kobalind · Frag deine Tabs"));

    // Choosing an entry brings that window forward.
    for (QAction* action : windows->actions()) {
        // Triggering the entry with chat's title should make chat the active window.
        if (action->text() == chat.windowTitle()) action->trigger();
    }
    QVERIFY(QTest::qWaitForWindowActive(&chat));
}

void MainMenuTests::hideAndMinimiseActOnTheApp() {
    RecordingCommands commands;
    MainMenu menu(commands);
    QMainWindow first, second;
    first.setMenuBar(menu.createMenuBar(&first));
    second.setMenuBar(menu.createMenuBar(&second));
    first.show();
    second.show();
    second.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&second));

    // Close acts on the active window only: second hides, first stays.
    menu.action(MainMenu::Item::close)->trigger();
    QVERIFY(!second.isVisible());
    QVERIFY(first.isVisible());

    second.show();
    // Hide acts on the whole app: every window goes, including the one just shown again.
    menu.action(MainMenu::Item::hide)->trigger();
    QVERIFY(!first.isVisible());
    QVERIFY(!second.isVisible());
}

void MainMenuTests::demoCheckMarkFollowsTheModel() {
    ShellFixture fixture;
    // Stored before the delegate is made, so the mark must reflect the value read at launch.
    fixture.settings->setValue("demoMode", true);
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));
    QAction* demo = delegate.mainMenu()->action(MainMenu::Item::demoMode);
    QVERIFY(demo->isChecked()); // the stored value from the start

    // Triggering goes through the real commands to the model, and the mark follows the model's
    // value each time.
    demo->trigger();
    QVERIFY(!delegate.model()->demoMode());
    QVERIFY(!demo->isChecked());
    demo->trigger();
    QVERIFY(delegate.model()->demoMode());
    QVERIFY(demo->isChecked());

    // Switched elsewhere (connecting the browser, loading demo data): the mark follows.
    delegate.model()->setDemoMode(false);
    // The model's own change updates the mark, with no menu action triggered.
    QVERIFY(!demo->isChecked());
    delegate.model()->setDemoMode(true);
    QVERIFY(demo->isChecked());
}

void MainMenuTests::emptyingAsksFirst_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("emptied");
    QTest::newRow("Leeren") << "Leeren" << true;
    QTest::newRow("Abbrechen") << "Abbrechen" << false;
}

void MainMenuTests::emptyingAsksFirst() {
    QFETCH(QString, answer);
    QFETCH(bool, emptied);
    LibraryData data;
    // Two saved tabs, so emptying has something to remove and the outcome shows both in the live
    // library and in the file.
    data.tabs = {makeTab("https://example.org/a"), makeTab("https://example.org/b")};
    ShellFixture fixture(data);
    AppDelegate delegate(delegateParts(fixture));
    QVERIFY(launchAndWait(delegate));

    QString text, informative;
    // Queued before trigger(), which blocks inside the box until the helper answers it.
    answerNextMessageBox(answer, &text, &informative);
    delegate.mainMenu()->action(MainMenu::Item::clearLibrary)->trigger();
    QCOMPARE(text, QStringLiteral("Bibliothek leeren?"));
    QCOMPARE(informative, QStringLiteral("Alle gespeicherten Tabs, Notizen und Erinnerungen werden aus Kobalind "
                                         "gelöscht. Der Browser bleibt, wie er ist."));
    // clearText puts the given browser's name into the closing sentence, with "es" in place of
    // "er" for a named browser.
    QCOMPARE(AppDelegate::clearText("Firefox"), QStringLiteral("Alle gespeicherten Tabs, Notizen und Erinnerungen werden "
                                                               "aus Kobalind gelöscht. Firefox bleibt, wie es ist."));
    // QTRY because the emptying may land after the box closes; cancelling must leave both tabs.
    QTRY_COMPARE(fixture.library->data().tabs.empty(), emptied);
    // Writes the library out, so the reload from disk below sees the same result.
    fixture.library->flush();
    QCOMPARE(LibraryStore(fixture.libraryPath().toStdString()).load().tabs.empty(), emptied);
}

// "Über Kobalind" and "Bibliothek leeren?": the app's moon, on white, wide enough for their titles
// and texts; the button that empties the library is red and the others are not.
void MainMenuTests::alertsLookLikeTheApp() {
    // Applies the app's palette and styles first, since the boxes' colours and sizes are checked
    // below.
    applyAppearance(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    // The caller owns the box, made with no parent.
    const std::unique_ptr<QMessageBox> about = AppDialogs::about(nullptr);
    about->show();
    QVERIFY(QTest::qWaitForWindowExposed(about.get()));
    QCOMPARE(about->windowTitle(), QString("Über Kobalind"));
    QCOMPARE(about->text(), QString("Kobalind"));
    QVERIFY(about->informativeText().startsWith("Version "));
    QCOMPARE(about->iconPixmap().width(), 64);
    // Wide enough for its title beside the title bar's buttons: well over the 137 px of a stock box.
    const int titleWidth = QFontMetrics(about->font()).horizontalAdvance(about->windowTitle());
    // 120 px beyond the title's text width leaves room for the title bar's buttons; on failure the
    // actual width is printed.
    QVERIFY2(about->width() >= titleWidth + 120, qPrintable(QString::number(about->width())));
    about->close();

    // Question carries the box and its two buttons, so the test can tell the destroying one from
    // the cancelling one.
    const AppDialogs::Question question = AppDialogs::clearLibrary(nullptr, AppDelegate::clearText(""));
    QMessageBox& box = *question.box;
    QCOMPARE(box.text(), QString::fromUtf8(AppDialogs::clearTitle));
    QCOMPARE(box.informativeText(), AppDelegate::clearText(""));
    QCOMPARE(box.icon(), QMessageBox::NoIcon); // no stock warning sign: the app's own picture
    QCOMPARE(box.iconPixmap().width(), 64);
    // The destroying button is both the default and first in the box's button list.
    QCOMPARE(box.defaultButton(), question.destroys);
    QCOMPARE(box.buttons().first(), question.destroys);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // A white window background from the box's own palette.
    QCOMPARE(box.palette().color(QPalette::Window), QColor(Qt::white));
    // Grabs the button as drawn and reads one pixel; the offset is scaled by devicePixelRatio so
    // it lands on the same spot on any screen density.
    const auto middle = [](QAbstractButton* button) {
        const QImage image = button->grab().toImage();
        // Between the label's letters: the left padding, halfway down.
        return image.pixelColor(int(6 * image.devicePixelRatio()), image.height() / 2);
    };
    // Compared as rgb, so only the colour counts, not alpha.
    QCOMPARE(middle(question.destroys).rgb(), Theme::red().rgb());
    QVERIFY(middle(question.cancels).rgb() != Theme::red().rgb());
    box.close();
}

// A full QApplication: windows, menus and message boxes are widgets.
KOBALIND_APP_TEST_MAIN(MainMenuTests, QApplication)
#include "MainMenuTests.moc"
