// The four windows: one per key, their titles and sizes, fixed size for context and settings, frames
// stored under the autosave names and put back after a restart, centred the first time.

#include "ShellFixture.h"

#include <Kobalind/Shell/WindowManager.h>

#include <QApplication>
#include <QLayout>
#include <QScreen>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

namespace {

WindowManager::Views countingViews(int* made = nullptr) {
    WindowManager::Views views;
    views.library = [made](AppModel&, std::function<void(const QString&)>) {
        if (made) ++*made;
        return standInView("libraryView", QSize(300, 200));
    };
    views.chat = [made](AppModel&) {
        if (made) ++*made;
        return standInView("chatView", QSize(300, 200));
    };
    views.context = [made](AppModel&) {
        if (made) ++*made;
        return standInView("contextView", QSize(560, 610));
    };
    views.settings = [made](AppModel&) {
        if (made) ++*made;
        return standInView("settingsView", QSize(520, 480));
    };
    return views;
}

} // namespace

// Lets QTest::addColumn and QFETCH carry the Key enum as a data column.
Q_DECLARE_METATYPE(kobalind::app::WindowManager::Key)

class WindowManagerTests : public QObject {
    Q_OBJECT
  private slots:
    void eachWindowIsMadeOnceAndComesForward_data();
    void eachWindowIsMadeOnceAndComesForward();
    void resizableWindowsTakeTheirSizes();
    void contextAndSettingsCannotBeResized();
    void firstShowIsCentred();
    void framesComeBackAfterARestart();
    void closedWindowComesBackWithItsContent();
    void libraryViewOpensTheChat();
};

// Each row ties a key to the title and the autosave name the manager must give that window.
void WindowManagerTests::eachWindowIsMadeOnceAndComesForward_data() {
    QTest::addColumn<WindowManager::Key>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("autosaveName");
    QTest::newRow("library") << WindowManager::Key::library << "Kobalind · Bibliothek" << "Kobalind.library";
    QTest::newRow("chat") << WindowManager::Key::chat << "Kobalind · Frag deine Tabs" << "Kobalind.chat";
    QTest::newRow("context") << WindowManager::Key::context << "Mein Kontext" << "Kobalind.context";
    QTest::newRow("settings") << WindowManager::Key::settings << "Kobalind · Einstellungen" << "Kobalind.settings";
}

// A window exists only after the first show (null before). A second show after hiding must return
// the same window, keep windows() at one entry, leave the factory count at 1 and make the window
// active again.
void WindowManagerTests::eachWindowIsMadeOnceAndComesForward() {
    QFETCH(WindowManager::Key, key);
    QFETCH(QString, title);
    QFETCH(QString, autosaveName);
    ShellFixture fixture;
    auto model = fixture.model();
    int made = 0;
    WindowManager windows(*model, countingViews(&made), *fixture.settings);
    QVERIFY(!windows.window(key));

    windows.show(key);
    AppWindow* first = windows.window(key);
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QCOMPARE(first->windowTitle(), title);
    QCOMPARE(first->autosaveName(), autosaveName);

    // Hidden rather than closed, so the second show has to bring back this very object instead of
    // making a new one.
    first->hide();
    windows.show(key);
    QCOMPARE(windows.window(key), first);
    QCOMPARE(windows.windows().size(), 1);
    QCOMPARE(made, 1);
    QVERIFY(first->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(first));
}

void WindowManagerTests::resizableWindowsTakeTheirSizes() {
    ShellFixture fixture;
    auto model = fixture.model();
    WindowManager windows(*model, countingViews(), *fixture.settings);
    windows.showLibrary();
    windows.showChat();
    QWidget* library = windows.window(WindowManager::Key::library)->centralWidget();
    QWidget* chat = windows.window(WindowManager::Key::chat)->centralWidget();
    QCOMPARE(library->size(), QSize(1180, 720));
    QCOMPARE(library->minimumSize(), QSize(1040, 640));
    QCOMPARE(chat->size(), QSize(820, 680));
    QCOMPARE(chat->minimumSize(), QSize(720, 560));
}

void WindowManagerTests::contextAndSettingsCannotBeResized() {
    ShellFixture fixture;
    auto model = fixture.model();
    WindowManager windows(*model, countingViews(), *fixture.settings);
    for (auto key : {WindowManager::Key::context, WindowManager::Key::settings}) {
        windows.show(key);
        AppWindow* window = windows.window(key);
        QCOMPARE(window->layout()->sizeConstraint(), QLayout::SetFixedSize);
        const QSize before = window->size();
        window->resize(before + QSize(200, 200));
        QCoreApplication::processEvents();
        QCOMPARE(window->size(), before);
        QCOMPARE(window->minimumSize(), window->maximumSize());
        QCOMPARE(window->centralWidget()->size(), window->centralWidget()->sizeHint().expandedTo(window->centralWidget()->minimumSize()));
    }
}

void WindowManagerTests::firstShowIsCentred() {
    ShellFixture fixture;
    auto model = fixture.model();
    WindowManager windows(*model, countingViews(), *fixture.settings);
    windows.showChat();
    AppWindow* window = windows.window(WindowManager::Key::chat);
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    const QPoint offset = window->frameGeometry().center() - screenCentre;
    // Allows up to 2 px off centre on each axis, because halving an odd width or height rounds.
    QVERIFY2(qAbs(offset.x()) <= 2 && qAbs(offset.y()) <= 2, // rounding of odd sizes
             qPrintable(QStringLiteral("window centre %1,%2")
                            .arg(window->frameGeometry().center().x())
                            .arg(window->frameGeometry().center().y())));
}

// The first manager lives in an inner scope, so it and its window are gone before the second one
// starts. That is how the restart is modelled.
void WindowManagerTests::framesComeBackAfterARestart() {
    ShellFixture fixture;
    const QRect moved(37, 41, 1100, 700);
    {
        auto model = fixture.model();
        WindowManager windows(*model, countingViews(), *fixture.settings);
        windows.showLibrary();
        AppWindow* window = windows.window(WindowManager::Key::library);
        window->setGeometry(moved);
        QCoreApplication::processEvents();
        // Closing is the moment the frame is written under "Kobalind.library". The geometry is set
        // and events are processed first, so the moved frame is what gets stored.
        window->close(); // the frame is stored when the window goes away
    }
    // Flushes the fixture's settings to disk, so a separate QSettings on the same file sees the
    // stored key.
    fixture.settings->sync();
    QVERIFY(QSettings(fixture.settingsPath(), QSettings::IniFormat).contains("Kobalind.library"));

    // A new process reads the same settings file.
    QSettings restarted(fixture.settingsPath(), QSettings::IniFormat);
    // A fresh model and manager, reading through the new QSettings object, must put the library
    // back at exactly 37, 41, 1100 × 700.
    auto model = fixture.model();
    WindowManager windows(*model, countingViews(), restarted);
    windows.showLibrary();
    QCOMPARE(windows.window(WindowManager::Key::library)->geometry(), moved);
    // Windows without a stored frame are still centred.
    QVERIFY(!restarted.contains("Kobalind.chat"));
}

// A closed window is kept, not destroyed. The next show must return the same central widget with
// its dynamic property still set, which stands for half-typed input.
void WindowManagerTests::closedWindowComesBackWithItsContent() {
    ShellFixture fixture;
    auto model = fixture.model();
    WindowManager windows(*model, countingViews(), *fixture.settings);
    windows.showContext();
    AppWindow* window = windows.window(WindowManager::Key::context);
    QWidget* view = window->centralWidget();
    view->setProperty("typed", "halb geschrieben");
    window->close();
    QVERIFY(!window->isVisible());
    windows.showContext();
    QCOMPARE(window->centralWidget(), view);
    QCOMPARE(view->property("typed").toString(), QStringLiteral("halb geschrieben"));
}

void WindowManagerTests::libraryViewOpensTheChat() {
    ShellFixture fixture;
    auto model = fixture.model();
    std::function<void(const QString&)> handedOver;
    WindowManager::Views views = countingViews();
    // Replaces only the library factory, to capture the chat opener the manager passes in. Calling
    // it with an empty string must create the chat window, which did not exist before, and show
    // it.
    views.library = [&](AppModel&, std::function<void(const QString&)> openChat) {
        handedOver = openChat;
        return standInView("libraryView");
    };
    WindowManager windows(*model, views, *fixture.settings);
    windows.showLibrary();
    QVERIFY(handedOver);
    QVERIFY(!windows.window(WindowManager::Key::chat));
    handedOver(QString());
    QVERIFY(windows.window(WindowManager::Key::chat));
    QVERIFY(windows.window(WindowManager::Key::chat)->isVisible());
}

KOBALIND_APP_TEST_MAIN(WindowManagerTests, QApplication)
#include "WindowManagerTests.moc"
