// The tray item: its title and tooltip for the due reminders, the icon, the popover that a left click
// opens (counting the browser's tabs first) or closes, the short menu of a right click, and where the
// popover goes.

#include "ShellFixture.h"

#include <Kobalind/Shell/MainMenu.h>
#include <Kobalind/Shell/AppIcon.h>
#include <Kobalind/Shell/AppViews.h>
#include <Kobalind/Views/MenuPopoverView.h>
#include <Kobalind/Shell/PopoverWindow.h>

#include <QGuiApplication>
#include <QScreen>
#include <Kobalind/Shell/TrayItem.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include <future>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;
using namespace std::chrono_literals;

namespace {

struct RecordingCommands : ShellCommands {
    QStringList calls;
    std::function<void()> onCall;
    void note(const char* name) {
        calls << name;
        if (onCall) onCall();
    }
    void openLibrary() override { note("openLibrary"); }
    void openChat() override { note("openChat"); }
    void openContext() override { note("openContext"); }
    void openSettings() override { note("openSettings"); }
    void loadDemo() override { note("loadDemo"); }
    void toggleDemo() override { note("toggleDemo"); }
    void regroup() override { note("regroup"); }
    void findHints() override { note("findHints"); }
    void clearLibrary() override { note("clearLibrary"); }
};

// A running simulated browser with `tabs` tabs in one window.
struct Browser {
    QTemporaryDir dir;
    QString path = dir.path() + "/browser.json";
    explicit Browser(int tabs) {
        set(tabs);
        qputenv("KOBALIND_BROWSER_STATE", path.toUtf8());
    }
    ~Browser() { qunsetenv("KOBALIND_BROWSER_STATE"); }
    void set(int tabs) {
        QString list;
        for (int i = 0; i < tabs; ++i) list += QStringLiteral("%1{\"url\": \"https://example.org/%2\"}").arg(i ? "," : "").arg(i);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QStringLiteral("{\"running\": true, \"windows\": [{\"tabs\": [%1]}]}").arg(list).toUtf8());
    }
};

struct Tray {
    ShellFixture fixture;
    std::unique_ptr<AppModel> model;
    RecordingCommands commands;
    TrayItem::PopoverActions actions;
    std::unique_ptr<TrayItem> tray;

    explicit Tray(const LibraryData& data = {}) : fixture(data) {
        model = fixture.model();
        tray = std::make_unique<TrayItem>(*model, commands, [this](AppModel&, TrayItem::PopoverActions given, QWidget*) {
            actions = given;
            return standInView("popoverView", QSize(420, 300));
        });
    }
};

SavedTab withReminder(Date at) {
    SavedTab tab = makeTab("https://example.org/" + Uuid::random().string());
    tab.reminderAt = at;
    return tab;
}

} // namespace

class TrayItemTests : public QObject {
    Q_OBJECT
  private slots:
    void titleAndToolTip_data();
    void titleAndToolTip();
    void countsOnlyDueReminders();
    void iconShowsTheCount();
    void iconsOfOneCountStayAlikeWhateverWasDrawnBefore_data();
    void iconsOfOneCountStayAlikeWhateverWasDrawnBefore();
    void installedIconIsThePictureWrittenOnce_data();
    void installedIconIsThePictureWrittenOnce();
    void leftClickOpensAfterCountingAndClosesWithout();
    void thePopoverIsMadeOnceAndShowsTheMenuInFull();
    void rightClickOpensTheMenuNotThePopover();
    void popoverActionsCloseThePopoverFirst();
    void popoverPlacement_data();
    void popoverPlacement();
    void popoverKeepsTheEdgeFacingTheIcon_data();
    void popoverKeepsTheEdgeFacingTheIcon();
    void popoverFrameShowsAnEdge();
};

void TrayItemTests::titleAndToolTip_data() {
    QTest::addColumn<int>("due");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("toolTip");
    QTest::newRow("none") << 0 << "" << "Kobalind";
    QTest::newRow("one") << 1 << " ⏰ 1" << "Kobalind: 1 fällige Erinnerungen";
    QTest::newRow("two") << 2 << " ⏰ 2" << "Kobalind: 2 fällige Erinnerungen";
    QTest::newRow("no grouping") << 1234 << " ⏰ 1234" << "Kobalind: 1234 fällige Erinnerungen";
}

void TrayItemTests::titleAndToolTip() {
    QFETCH(int, due);
    QFETCH(QString, title);
    QFETCH(QString, toolTip);
    QCOMPARE(TrayItem::titleFor(due), title);
    QCOMPARE(TrayItem::toolTipFor(due), toolTip);
}

void TrayItemTests::countsOnlyDueReminders() {
    const Date now = kobalind::dateNow();
    LibraryData data;
    data.tabs = {withReminder(now - 1h), withReminder(now), withReminder(now + 1h), makeTab("https://example.org/x")};
    Tray t(data);
    t.fixture.clock = now;
    t.tray->updateStatusTitle();
    QCOMPARE(t.tray->dueCount(), 2);
    QCOMPARE(t.tray->title(), QStringLiteral(" ⏰ 2"));
    QCOMPARE(t.tray->icon().toolTip(), QStringLiteral("Kobalind: 2 fällige Erinnerungen"));

    // The third reminder's time passes while nothing else changes.
    t.fixture.clock = now + 2h;
    t.tray->updateStatusTitle();
    QCOMPARE(t.tray->title(), QStringLiteral(" ⏰ 3"));

    // A reminder taken away is no longer counted; one set back into the future neither.
    t.fixture.library->mutate([](LibraryData& d) { d.tabs.edit(0).reminderAt.reset(); });
    t.tray->updateStatusTitle();
    QCOMPARE(t.tray->dueCount(), 2);
    t.fixture.clock = now - 30min;
    t.tray->updateStatusTitle();
    QCOMPARE(t.tray->dueCount(), 0);
}

void TrayItemTests::iconShowsTheCount() {
    const QImage plain = TrayItem::iconFor(0).pixmap(64, 64).toImage();
    const QImage counted = TrayItem::iconFor(7).pixmap(64, 64).toImage();
    QCOMPARE(plain.size(), QSize(64, 64));
    QVERIFY(plain != counted);
    // The badge sits in the lower right corner; the upper left is the same moon in both.
    QCOMPARE(plain.copy(0, 0, 24, 24), counted.copy(0, 0, 24, 24));
    QVERIFY(plain.pixelColor(56, 50) != counted.pixelColor(56, 50));
}

void TrayItemTests::installedIconIsThePictureWrittenOnce_data() {
    QTest::addColumn<bool>("background");
    QTest::newRow("now") << false;
    QTest::newRow("in the background") << true;
}

// The autostart entry's picture: the 256 px moon as a PNG file, its folders made; a file with the same
// bytes is left as it is, and a path that cannot be written says so.
void TrayItemTests::installedIconIsThePictureWrittenOnce() {
    QFETCH(bool, background);
    const auto install = [&](const QString& path) {
        if (!background) return AppIcon::install(path);
        std::promise<bool> written;
        std::future<bool> result = written.get_future();
        AppIcon::installInBackground(path, [&written](bool ok) { written.set_value(ok); });
        return result.get();
    };
    const auto inode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("icons/hicolor/kobalind.png"));
    QVERIFY(install(path));
    const QImage written(path);
    const QImage drawn = AppIcon::pixmap(256).toImage();
    QCOMPARE(written.size(), QSize(256, 256));
    QCOMPARE(written.convertToFormat(drawn.format()), drawn);
    const ino_t first = inode(path);
    QVERIFY(first != 0);
    QVERIFY(install(path));
    QCOMPARE(inode(path), first);

    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!install(dir.filePath(QStringLiteral("file/kobalind.png"))));
}

void TrayItemTests::iconsOfOneCountStayAlikeWhateverWasDrawnBefore_data() {
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("due");
    QTest::addColumn<int>("shownAs"); // the count drawn the same (above 99: "99+")
    for (const int side : {16, 22, 32, 64, 256}) {
        QTest::addRow("%d px, 1", side) << side << 1 << 1;
        QTest::addRow("%d px, 42", side) << side << 42 << 42;
        QTest::addRow("%d px, 250", side) << side << 250 << 100;
    }
}

// The moon is drawn once per size and the count painted over a copy: a count must never stay on the
// moon of a later picture, nor one count's picture change after others were drawn.
void TrayItemTests::iconsOfOneCountStayAlikeWhateverWasDrawnBefore() {
    QFETCH(int, side);
    QFETCH(int, due);
    QFETCH(int, shownAs);
    const QImage plain = AppIcon::pixmap(side).toImage();
    const QImage counted = AppIcon::pixmap(side, due).toImage();
    QCOMPARE(counted.size(), QSize(side, side));
    QVERIFY(counted != plain);
    for (const int other : {7, 0, 123, 3})
        QCOMPARE(AppIcon::pixmap(side, other).toImage() == plain, other == 0);
    QCOMPARE(AppIcon::pixmap(side).toImage(), plain);
    QCOMPARE(AppIcon::pixmap(side, due).toImage(), counted);
    QCOMPARE(AppIcon::pixmap(side, shownAs).toImage(), counted);
    // The icon holds the same pictures at its sizes, also after the icon of another count was shown.
    QVERIFY(AppIcon::icon(due == 1 ? 2 : 1).pixmap(side, side).toImage().convertToFormat(counted.format()) != counted);
    QCOMPARE(AppIcon::icon(due).pixmap(side, side).toImage().convertToFormat(counted.format()), counted);
    QCOMPARE(AppIcon::icon().pixmap(side, side).toImage().convertToFormat(plain.format()), plain);
}

// The app's own popover content: made once (by the launch, or else by the first click), inside the
// popover's window, which opens as large as the whole menu asks for.
void TrayItemTests::thePopoverIsMadeOnceAndShowsTheMenuInFull() {
    ShellFixture fixture;
    std::unique_ptr<AppModel> model = fixture.model();
    RecordingCommands commands;
    int made = 0;
    const TrayItem::PopoverContent content = popoverView();
    TrayItem tray(*model, commands, [&](AppModel& m, TrayItem::PopoverActions actions, QWidget* parent) {
        ++made;
        return content(m, std::move(actions), parent);
    });
    QCOMPARE(made, 0);
    tray.buildPopover();
    QCOMPARE(made, 1);
    auto* menu = tray.popover().findChild<MenuPopoverView*>();
    QVERIFY(menu && menu->parentWidget() == &tray.popover() && !menu->isWindow());

    tray.statusClicked(TrayItem::Click::left);
    QVERIFY(tray.popover().isVisible());
    QCOMPARE(made, 1);
    QCOMPARE(menu->size(), menu->sizeHint());
    QCOMPARE(tray.popover().size(), menu->size());
    tray.popover().close();
}

void TrayItemTests::leftClickOpensAfterCountingAndClosesWithout() {
    Browser browser(3);
    Tray t;
    t.model->setBrowserConnected(true);
    QVERIFY(!t.model->liveTabs());

    t.tray->statusClicked(TrayItem::Click::left);
    QVERIFY(t.tray->popover().isVisible());
    QTRY_COMPARE(t.model->liveTabs(), std::optional<int>(3));

    // A left click while it is open closes it, without counting.
    browser.set(5);
    t.tray->statusClicked(TrayItem::Click::left);
    QVERIFY(!t.tray->popover().isVisible());
    QTest::qWait(400);
    QCOMPARE(t.model->liveTabs(), std::optional<int>(3));

    // Each opening counts again.
    t.tray->statusClicked(TrayItem::Click::left);
    QVERIFY(t.tray->popover().isVisible());
    QTRY_COMPARE(t.model->liveTabs(), std::optional<int>(5));
    t.tray->popover().close();
}

void TrayItemTests::rightClickOpensTheMenuNotThePopover() {
    Tray t;
    QStringList titles;
    for (QAction* action : t.tray->menu().actions()) titles << (action->isSeparator() ? "-" : action->text());
    QCOMPARE(titles, (QStringList{"Bibliothek öffnen", "Frag deine Tabs", "Mein Kontext", "Einstellungen …", "-",
                                  "Kobalind beenden"}));
    QCOMPARE(t.tray->icon().contextMenu(), &t.tray->menu());

    t.tray->statusClicked(TrayItem::Click::right);
    QVERIFY(!t.tray->popover().isVisible());
    QVERIFY(t.tray->menu().isVisible());
    t.tray->menu().close();

    const QStringList expected{"openLibrary", "openChat", "openContext", "openSettings"};
    for (int i = 0; i < 4; ++i) t.tray->menu().actions().at(i)->trigger();
    QCOMPARE(t.commands.calls, expected);

    // A left click after the menu has closed opens the popover.
    QTest::qWait(300);
    t.tray->statusClicked(TrayItem::Click::left);
    QVERIFY(t.tray->popover().isVisible());
    t.tray->popover().close();
}

void TrayItemTests::popoverActionsCloseThePopoverFirst() {
    Tray t;
    QList<bool> openAtCall;
    t.commands.onCall = [&] { openAtCall << t.tray->popover().isVisible(); };
    t.tray->statusClicked(TrayItem::Click::left);
    QVERIFY(t.tray->popover().isVisible());
    t.actions.openLibrary();
    QTest::qWait(300);
    t.tray->statusClicked(TrayItem::Click::left);
    QVERIFY(t.tray->popover().isVisible());
    t.actions.openChat();
    QCOMPARE(t.commands.calls, (QStringList{"openLibrary", "openChat"}));
    QCOMPARE(openAtCall, (QList<bool>{false, false}));
}

void TrayItemTests::popoverPlacement_data() {
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QPoint>("cursor");
    QTest::addColumn<QPoint>("expected");
    // Popover 420 × 300 on a 1920 × 1080 screen.
    QTest::newRow("under an icon at the top") << QRect(1500, 0, 24, 24) << QPoint() << QPoint(1301, 30);
    QTest::newRow("above an icon at the bottom") << QRect(1500, 1056, 24, 24) << QPoint() << QPoint(1301, 750);
    QTest::newRow("kept on screen at the right edge") << QRect(1900, 0, 20, 24) << QPoint() << QPoint(1500, 30);
    QTest::newRow("at the cursor without an icon") << QRect() << QPoint(600, 10) << QPoint(390, 16);
    QTest::newRow("above the cursor near the bottom") << QRect() << QPoint(600, 1070) << QPoint(390, 764);
}

void TrayItemTests::popoverPlacement() {
    QFETCH(QRect, anchor);
    QFETCH(QPoint, cursor);
    QFETCH(QPoint, expected);
    QCOMPARE(PopoverWindow::placement(QSize(420, 300), anchor, cursor, QRect(0, 0, 1920, 1080)), expected);
}

void TrayItemTests::popoverKeepsTheEdgeFacingTheIcon_data() {
    QTest::addColumn<bool>("iconAtBottom");
    QTest::newRow("icon at the top: the top edge stays") << false;
    QTest::newRow("icon at the bottom: the bottom edge stays") << true;
}

void TrayItemTests::popoverKeepsTheEdgeFacingTheIcon() {
    QFETCH(bool, iconAtBottom);
    auto* content = new QWidget;
    content->setFixedSize(420, 380);
    PopoverWindow popover(content);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect icon = iconAtBottom ? QRect(area.center().x(), area.bottom() - 23, 24, 24)
                                    : QRect(area.center().x(), area.top(), 24, 24);
    popover.popUp(icon, QPoint());
    QCoreApplication::processEvents();
    const QRect before = popover.geometry();
    QCOMPARE(before.height(), 380);
    QVERIFY(iconAtBottom ? before.bottom() < icon.top() : before.top() > icon.bottom());

    // The content shrinks while the popover is open (a finished run shows its shorter result).
    content->setFixedSize(420, 300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    const QRect after = popover.geometry();
    QCOMPARE(after.height(), 300);
    QCOMPARE(after.left(), before.left());
    if (iconAtBottom) QCOMPARE(after.bottom(), before.bottom());
    else QCOMPARE(after.top(), before.top());
    popover.close();
}

void TrayItemTests::popoverFrameShowsAnEdge() {
    // A white content: the frame's outline must still show on it, as it would against a white window.
    auto* content = new QWidget;
    content->setFixedSize(200, 120);
    content->setAutoFillBackground(true);
    QPalette white = content->palette();
    white.setColor(QPalette::Window, Qt::white);
    content->setPalette(white);
    PopoverWindow popover(content);
    popover.popUp(QRect(100, 0, 24, 24), QPoint());
    QCoreApplication::processEvents();
    const QImage image = popover.grab().toImage();
    const auto darkness = [&](int x, int y) { return 255 - qGray(image.pixel(x, y)); };
    // The outline along the top, the left, the right and the bottom edge, off the corners.
    for (const QPoint at : {QPoint(100, 0), QPoint(0, 60), QPoint(199, 60), QPoint(100, 119)})
        QVERIFY2(darkness(at.x(), at.y()) >= 40, qPrintable(QString("edge at %1,%2").arg(at.x()).arg(at.y())));
    // Inside, the content as it is.
    QCOMPARE(darkness(100, 60), 0);
    popover.close();
}

KOBALIND_APP_TEST_MAIN(TrayItemTests, QApplication)
#include "TrayItemTests.moc"
