// The tray popover: what its header, stage block and footer show in each state of the app model,
// which controls are visible, and which model operation or action each control triggers. Every state
// is also rendered to a PNG (ratio 2) in the test's temporary folder, and into KOBALIND_PNG_DIR when
// that is set, for looking at.

#include "AppTestEnvironment.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Model/ProbeStamps.h>
#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/CheckRow.h>
#include <Kobalind/Views/MenuPopoverView.h>
#include <Kobalind/Views/TabDetailSheet.h>
#include <Kobalind/Views/TabRow.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ViewRenderer.h>

#include <KobalindCore/Platform/DesktopWorkspace.h>
#include <KobalindCore/Platform/BrowserLink.h>
#include <KobalindCore/Platform/SimulatedBrowser.h>
#include <KobalindCore/System/LocalSocket.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/UseCases/BrowserBridge.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace kobalind;
using namespace kobalind::app;

namespace {

// Noon of a fixed day in the local time zone.
Date localTime(int dayOffset, int hour, int minute) {
    // The fixed day shifted by dayOffset, at the given local clock time, so tests can place
    // reminders just before and after local midnight.
    const QDateTime moment(QDate(2026, 5, 7).addDays(dayOffset), QTime(hour, minute), Qt::LocalTime);
    // Converted through seconds since the epoch into the model's Date.
    return dateFromSeconds(static_cast<double>(moment.toSecsSinceEpoch()));
}
// Noon of day 0, given to every model below as its clock, so "today" and the time in the caption
// are fixed.
const Date fixedNow = localTime(0, 12, 0);

// Builds the JSON the simulated browser reads: one entry per window holding that many tabs, plus a
// running flag; running false with no windows stands for a closed browser.
QByteArray browserState(const std::vector<int>& tabsPerWindow, bool running = true) {
    QJsonArray windows;
    // n runs across all windows, so every URL is unique: {2, 1} gives site0 and site1 in the first
    // window and site2 in the second.
    int n = 0;
    for (const int count : tabsPerWindow) {
        QJsonArray tabs;
        for (int i = 0; i < count; ++i, ++n)
            tabs.append(QJsonObject{{"url", QString("https://site%1.example/").arg(n)}, {"name", "Seite"}});
        windows.append(QJsonObject{{"tabs", tabs}});
    }
    return QJsonDocument(QJsonObject{{"running", running}, {"windows", windows}}).toJson();
}

// The simulated browser as the host of the named browser would answer for it, and as the link
// tells what is missing while none answers.
class NamedBrowser : public SimulatedBrowser {
  public:
    // An empty name is the case the generic "Browser" texts are for.
    explicit NamedBrowser(std::string name) : name_(std::move(name)) {}
    std::string browserName() const override { return name_; }
    // The sentence of the gap that is set, or empty when none is, which is how a test makes the
    // link report a chosen cause.
    std::string whyNotRunning(std::string_view) const override { return why ? why->sentence() : std::string(); }

    // Public, so a test can rename the browser or change the gap mid-test.
    std::string name_;
    std::optional<browserlink::LinkGap> why;
};

// A model over its own library, settings and simulated browser, and the popover on it.
struct Fixture {
    // Holds the library file, settings file and browser state file; all go with the fixture.
    QTemporaryDir dir;
    std::shared_ptr<Library> library;
    std::shared_ptr<Embedder> embedder = std::make_shared<Embedder>(false);
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MenuPopoverView> view;
    // Left null unless a test sets it and calls makeModelAndView again.
    std::shared_ptr<BrowserBridge> bridge; // none: the model's own
    // Counters bumped by the popover's library and chat actions, so tests can check which link
    // ran.
    int libraryOpened = 0;
    int chatOpened = 0;

    // data is saved to a library file first and the Library reads it back; stored can preset
    // settings, which the model reads since it is made last.
    explicit Fixture(LibraryData data = {}, std::function<void(QSettings&)> stored = {}) {
        const std::string file = (dir.path() + "/library.json").toStdString();
        LibraryStore(file).save(data);
        library = std::make_shared<Library>(LibraryStore{file});
        settings = std::make_unique<QSettings>(dir.path() + "/settings.conf", QSettings::IniFormat);
        if (stored) stored(*settings);
        // Points the browser state at a file that does not exist yet, so the browser starts
        // absent.
        setBrowser(std::nullopt);
        makeModelAndView();
    }

    // Called again after changing bridge or settings, to stand in for a restart.
    void makeModelAndView() {
        // The view holds a reference to the model, so it goes before the model it points to is
        // replaced.
        view.reset();
        AppEnvironment env;
        // A fixed clock for every time the model asks.
        env.now = [] { return fixedNow; };
        env.settings = settings.get();
        env.bridge = bridge;
        model = std::make_unique<AppModel>(library, embedder, env);
        view = std::make_unique<MenuPopoverView>(
            *model, [this] { ++libraryOpened; }, [this] { ++chatOpened; });
    }

    // No state file: the browser is not there at all.
    void setBrowser(const std::optional<QByteArray>& state) {
        const QString path = dir.path() + "/browser.json";
        if (!state) {
            QFile::remove(path);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(*state);
        }
        // The variable is set even when the file is removed; finding no file means no browser.
        qputenv("KOBALIND_BROWSER_STATE", path.toUtf8());
    }

    template <class T = QWidget> T* find(const char* name) const {
        T* widget = view->findChild<T*>(QString::fromLatin1(name));
        // Stops the run on a missing name rather than handing back null, so a renamed widget gives
        // one clear message.
        if (!widget) qFatal("no widget named %s", name);
        return widget;
    }
    // isVisibleTo asks whether the widget would show if the popover did, so the popover never has
    // to appear on screen.
    bool shows(const char* name) const { return find(name)->isVisibleTo(view.get()); }
    QString text(const char* name) const { return find<QLabel>(name)->text(); }
    QString buttonText(const char* name) const { return find<QAbstractButton>(name)->text(); }
    // Lets the coalesced refresh run.
    void settle() const { QCoreApplication::processEvents(); }
    // Lays the popover out as it would be shown, so that positions and sizes can be read.
    void layOut() const {
        settle();
        // A height of 0 lets layoutSize pick the height for the fixed popover width.
        view->resize(ViewRenderer::layoutSize(*view, QSize(MenuPopoverView::popoverWidth, 0)));
        // Posted layout requests are handled before activating, so nested layouts take their new
        // sizes too.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        view->layout()->activate();
    }
    void click(const char* name) const {
        layOut();
        QAbstractButton* button = find<QAbstractButton>(name);
        // The name doubles as the failure message, so a hidden or disabled button is named.
        QVERIFY2(button->isVisibleTo(view.get()) && button->isEnabled(), name);
        // Clicks 4 px in from the left at mid-height, inside the button even when its label is
        // short.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(4, button->height() / 2));
        // The click's model change goes through the coalesced refresh before the test reads the
        // view.
        settle();
    }
    int top(const char* name) const {
        layOut();
        // Position in popover coordinates, used to check top-to-bottom order.
        return find(name)->mapTo(view.get(), QPoint(0, 0)).y();
    }
};

QTemporaryDir& pictureFolder() {
    // One folder for the whole run, removed at exit; copies to keep go to KOBALIND_PNG_DIR.
    static QTemporaryDir dir;
    return dir;
}

// Renders the popover as it stands and checks the picture's size; keeps a copy when asked to.
void render(Fixture& f, const QString& name) {
    f.settle();
    const QString path = pictureFolder().filePath("popover-" + name + ".png");
    // Rendered at ratio 2, so every size in the picture is twice the popover's.
    QVERIFY(ViewRenderer::savePng(*f.view, path, QSize(MenuPopoverView::popoverWidth, 0)));
    const QImage image(path);
    QCOMPARE(image.width(), MenuPopoverView::popoverWidth * 2);
    QCOMPARE(image.height(), f.view->sizeHint().height() * 2);
    // The render must give the popover exactly its size hint, with no spare height.
    QCOMPARE(f.view->height(), f.view->sizeHint().height());
    // The popover's own background fills the margins.
    QCOMPARE(image.pixelColor(4, 4).rgb(), qRgb(246, 246, 248));
    // Any older copy is removed first, because QFile::copy does not overwrite an existing file.
    const QString keep = qEnvironmentVariable("KOBALIND_PNG_DIR");
    if (!keep.isEmpty()) {
        QDir().mkpath(keep);
        QFile::remove(keep + "/popover-" + name + ".png");
        QFile::copy(path, keep + "/popover-" + name + ".png");
    }
}


// The label the big button shows whenever it would start a run; tests compare against it to tell
// "sleep" from "connect".
const QString sleepLabel = QStringLiteral("\U0001F319  Alle Tabs schlafen legen");

} // namespace

class MenuPopoverViewTests : public QObject {
    Q_OBJECT

  private slots:
    // Applies the app's styling once, before any popover is made, so sizes and colours match the
    // program.
    void initTestCase() { applyAppearance(*qApp); }

    void memoryEstimate_data() {
        QTest::addColumn<qint64>("tabs");
        QTest::addColumn<QString>("expected");
        // The rows fit 7.5 MB per tab rounded to whole MB, switching to GB with one decimal from
        // 1000 MB on: 51 tabs give 382.5, shown as 383; 134 give 1005 MB, shown as 1,0 GB.
        QTest::newRow("0") << qint64(0) << "0 MB";
        QTest::newRow("50") << qint64(50) << "375 MB";
        QTest::newRow("51: halves round up") << qint64(51) << "383 MB";
        QTest::newRow("133") << qint64(133) << "998 MB";
        QTest::newRow("134: one decimal in GB") << qint64(134) << "1,0 GB";
        // 140 tabs make 1050 MB, exactly 1,05 GB, and the tie goes to 1,0; 420 make 3,15 GB and go
        // to 3,2.
        QTest::newRow("140: a tie goes to the even tenth") << qint64(140) << "1,0 GB";
        QTest::newRow("420: a tie goes to the even tenth") << qint64(420) << "3,2 GB";
        QTest::newRow("1284") << qint64(1284) << "9,6 GB";
        // 1 500 000 MB show as 1500,0 GB, with no thousands separator.
        QTest::newRow("200000: no grouping") << qint64(200000) << "1500,0 GB";
    }
    void memoryEstimate() {
        QFETCH(qint64, tabs);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(MenuPopoverView::memoryEstimate(tabs)), expected);
    }

    void countTexts() {
        // The count line groups thousands with an apostrophe and uses the singular Tab and Fenster
        // only for 1; 0 takes the plural.
        QCOMPARE(QString::fromStdString(MenuPopoverView::countLine({1284, 23})), "1'284 Tabs in 23 Fenstern");
        QCOMPARE(QString::fromStdString(MenuPopoverView::countLine({1, 1})), "1 Tab in 1 Fenster");
        QCOMPARE(QString::fromStdString(MenuPopoverView::countLine({0, 0})), "0 Tabs in 0 Fenstern");
        // No counts yet gives no suffix at all; otherwise the suffix is built from the second
        // count.
        QCOMPARE(QString::fromStdString(MenuPopoverView::groupCount(std::nullopt)), "");
        QCOMPARE(QString::fromStdString(MenuPopoverView::groupCount(TabCounts{5, 1})), " (1 Gruppe)");
        QCOMPARE(QString::fromStdString(MenuPopoverView::groupCount(TabCounts{5, 1023})), " (1'023 Gruppen)");
        // Plain digits in the footer, singular only for exactly 1.
        QCOMPARE(QString::fromStdString(MenuPopoverView::footerLine(1284, 0)),
                 QStringLiteral("\u23F0  1284 Erinnerungen heute \u00B7 \U0001F4A1  0 neue Hinweise zu deinen Projekten"));
        QCOMPARE(QString::fromStdString(MenuPopoverView::footerLine(1, 1)),
                 QStringLiteral("\u23F0  1 Erinnerung heute \u00B7 \U0001F4A1  1 neuer Hinweis zu deinen Projekten"));
    }

    void remindersOfToday() {
        LibraryData data;
        // Adds one tab with the given reminder time, or with none.
        auto withReminder = [&](std::optional<Date> at) {
            SavedTab tab = SavedTab::make(Uuid::random(), "https://a.example/", "A", std::nullopt, fixedNow, Uuid::random());
            tab.reminderAt = at;
            data.tabs.push_back(tab);
        };
        withReminder(localTime(0, 23, 59)); // later today
        withReminder(localTime(-1, 9, 0));  // yesterday, overdue
        withReminder(localTime(1, 0, 1));   // tomorrow
        withReminder(localTime(30, 12, 0)); // next month
        withReminder(std::nullopt);
        // Later today and the overdue one from yesterday count; tomorrow, next month and no
        // reminder do not, so 2.
        QCOMPARE(MenuPopoverView::remindersToday(data, fixedNow), 2);
        withReminder(localTime(0, 0, 0)); // earlier today
        withReminder(localTime(-400, 0, 0));
        // Earlier today and one 400 days overdue join, making 4: any reminder up to the end of
        // today counts, however old.
        QCOMPARE(MenuPopoverView::remindersToday(data, fixedNow), 4);
    }

    void notConnected() {
        // A fresh fixture: no stored connection, demo off, no browser.
        Fixture f;
        QVERIFY(!f.shows("demoBadge"));
        QVERIFY(!f.shows("countLine"));
        QVERIFY(!f.shows("estimateLine"));
        QVERIFY(f.shows("notConnectedTitle"));
        QVERIFY(f.shows("permissionText"));
        QVERIFY(!f.shows("connectedLine"));
        QVERIFY(!f.shows("browserMessageLine"));
        QVERIFY(f.shows("controlsBlock"));
        QVERIFY(!f.shows("progressBlock"));
        QVERIFY(!f.shows("resultBlock"));
        QCOMPARE(f.buttonText("sleepButton"), "Browser verbinden");
        QVERIFY(!f.shows("failureMessage"));
        QCOMPARE(f.buttonText("groupByWindowRow"), "Gruppen wie meine Fenster");
        QCOMPARE(f.buttonText("sortByTopicRow"), QStringLiteral("Zusätzlich nach Thema sortieren (Stichwörter)"));
        QCOMPARE(f.buttonText("saveContentRow"), "Seiteninhalt speichern, damit die Suche ihn kennt");
        QCOMPARE(f.buttonText("keepPinnedRow"), "Angepinnte Tabs offen lassen (siehe Einstellungen)");
        // The rows show the default options.
        QVERIFY(f.find<CheckRow>("groupByWindowRow")->isChecked());
        QVERIFY(f.find<CheckRow>("sortByTopicRow")->isChecked());
        QVERIFY(f.find<CheckRow>("saveContentRow")->isChecked());
        QVERIFY(!f.find<CheckRow>("keepPinnedRow")->isChecked());
        QCOMPARE(f.text("footerLine"),
                 QStringLiteral("\u23F0  0 Erinnerungen heute \u00B7 \U0001F4A1  0 neue Hinweise zu deinen Projekten"));
        QCOMPARE(f.buttonText("libraryLink"), QStringLiteral("Bibliothek öffnen"));
        QCOMPARE(f.buttonText("chatLink"), "Frag deine Tabs");
        // Top to bottom: caption, title, permission text, button, rows, footer.
        QVERIFY(f.top("caption") < f.top("notConnectedTitle"));
        QVERIFY(f.top("notConnectedTitle") < f.top("permissionText"));
        QVERIFY(f.top("permissionText") < f.top("sleepButton"));
        QVERIFY(f.top("sleepButton") < f.top("groupByWindowRow"));
        QVERIFY(f.top("keepPinnedRow") < f.top("footerLine"));
        QVERIFY(f.top("footerLine") < f.top("libraryLink"));
        f.layOut();
        // The big button is 54 px tall and 44 px narrower than the popover.
        QCOMPARE(f.find("sleepButton")->height(), 54);
        QCOMPARE(f.find("sleepButton")->width(), MenuPopoverView::popoverWidth - 44);
        render(f, "not-connected");
    }

    void connectButtonConnectsAndShowsTheMessage() {
        Fixture f;
        // The browser is not open: the header says what is missing and the step, in place of the
        // not-connected lines, and the button still connects.
        f.setBrowser(browserState({}, false));
        f.click("sleepButton");
        QTRY_VERIFY(f.shows("stepLine"));
        const browserlink::LinkGap noBrowser{browserlink::LinkGap::Missing::browser, {}};
        // The header shows the gap's own headline and step texts.
        QCOMPARE(f.text("connectedLine"), q(noBrowser.headline()));
        QCOMPARE(f.text("stepLine"), q(noBrowser.step()));
        QVERIFY(!f.shows("notConnectedTitle"));
        QVERIFY(!f.shows("permissionText"));
        QVERIFY(!f.shows("browserMessageLine"));
        QCOMPARE(f.buttonText("sleepButton"), "Browser verbinden");
        // Connecting only connects: the stage stays idle.
        QVERIFY(f.model->sleepStage() == SleepStage::idle()); // it did not start a run
        QVERIFY(f.top("connectedLine") < f.top("stepLine"));
        QVERIFY(f.top("stepLine") < f.top("sleepButton"));
        render(f, "not-connected-message");

        // The browser is open with 2 windows: connected, and the live count shows.
        f.setBrowser(browserState({2, 1}));
        f.click("sleepButton");
        QTRY_VERIFY(f.shows("countLine"));
        QVERIFY(f.model->browserConnected());
        // 2 + 1 tabs in two windows; 3 tabs are too few for an estimate line.
        QCOMPARE(f.text("countLine"), "3 Tabs in 2 Fenstern");
        QVERIFY(!f.shows("estimateLine"));
        QVERIFY(!f.shows("browserMessageLine"));
        QVERIFY(!f.shows("notConnectedTitle"));
        QCOMPARE(f.buttonText("sleepButton"), sleepLabel);
        // The suffix on the first option row follows the window count.
        QCOMPARE(f.buttonText("groupByWindowRow"), "Gruppen wie meine Fenster (2 Gruppen)");
    }

    void connectedWithCounts() {
        // A stored connection: the model starts connected, with no count back yet.
        Fixture f({}, [](QSettings& s) { s.setValue("safariConnected", true); });
        f.setBrowser(browserState({30, 20, 10}));
        // Connected, the first count not back yet.
        QVERIFY(f.shows("connectedLine"));
        QCOMPARE(f.text("connectedLine"), QStringLiteral("Zähle die Tabs …"));
        QVERIFY(!f.shows("browserMessageLine"));
        QVERIFY(!f.shows("notConnectedTitle"));
        QCOMPARE(f.buttonText("sleepButton"), sleepLabel);
        render(f, "connected-counting");

        // Asks for a count; the answer comes later, so QTRY waits for the line.
        f.model->refreshLiveCount();
        QTRY_VERIFY(f.shows("countLine"));
        QCOMPARE(f.text("countLine"), "60 Tabs in 3 Fenstern");
        QVERIFY(f.shows("estimateLine"));
        // 30 + 20 + 10 = 60 tabs at 7.5 MB each give 450 MB.
        QCOMPARE(f.text("estimateLine"),
                 QStringLiteral("Belegen geschätzt 450 MB Arbeitsspeicher und sind der grösste Akku-Verbraucher."));
        QVERIFY(!f.shows("connectedLine"));
        QVERIFY(!f.shows("demoBadge"));
        QCOMPARE(f.buttonText("groupByWindowRow"), "Gruppen wie meine Fenster (3 Gruppen)");
        QVERIFY(f.top("countLine") < f.top("estimateLine"));
        QVERIFY(f.top("estimateLine") < f.top("sleepButton"));
        render(f, "connected-counts");

        // 49 tabs: no estimate line.
        f.setBrowser(browserState({49}));
        f.model->refreshLiveCount();
        QTRY_COMPARE(f.text("countLine"), "49 Tabs in 1 Fenster");
        QVERIFY(!f.shows("estimateLine"));
        // A single window gives the singular suffix.
        QCOMPARE(f.buttonText("groupByWindowRow"), "Gruppen wie meine Fenster (1 Gruppe)");

        // One tab in one window; the sleep button starts a run.
        f.setBrowser(browserState({1}));
        f.model->refreshLiveCount();
        // Singular for both the tab and the window.
        QTRY_COMPARE(f.text("countLine"), "1 Tab in 1 Fenster");
    }

    // Every text of the popover that speaks of the browser, with the name of the browser whose host
    // answered and without one. The host refuses the count, so the popover stays unconnected.
    void textsNameTheBrowser_data() {
        QTest::addColumn<QString>("browser");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("explanation");
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("notConnected");
        QTest::addColumn<QString>("reading");
        QTest::addColumn<QString>("closing");
        QTest::addColumn<QString>("badge");
        // Each row gives the browser's name and every text expected with it; QTEST below compares
        // a value against the column of that name.
        QTest::newRow("named")
            << "Chromium" << "Gerade offen in Chromium" << "Chromium ist noch nicht verbunden."
            << "Beim Verbinden musst du nichts erlauben: die Kobalind-Erweiterung in Chromium liest und schliesst die Tabs."
            << "Chromium verbinden"
            << "Die Kobalind-Erweiterung in Chromium hat die Anfrage abgelehnt. Führe «kobalind-cli browser install» "
               "aus und lade die Erweiterung neu."
            << "Verbinde zuerst Chromium (Knopf «Chromium verbinden») oder schalte im Menü Hilfe den Demo-Modus ein."
            << "Lese die offenen Tabs aus dem Browser …" << "Schliesse die Tabs im Browser …"
            << "Demo-Modus: Beispiel-Daten statt Chromium";
        QTest::newRow("generic")
            << "" << "Gerade offen im Browser" << "Der Browser ist noch nicht verbunden."
            << "Zum Verbinden braucht der Browser die Kobalind-Erweiterung: führe «kobalind-cli browser install» aus "
               "und lade den Ordner «Extension» im Browser, sonst kann Kobalind keine Tabs lesen und schliessen."
            << "Browser verbinden"
            << "Die Kobalind-Erweiterung im Browser hat die Anfrage abgelehnt. Führe «kobalind-cli browser install» "
               "aus und lade die Erweiterung neu."
            << "Verbinde zuerst den Browser (Knopf «Browser verbinden») oder schalte im Menü Hilfe den Demo-Modus ein."
            << "Lese die offenen Tabs aus dem Browser …" << "Schliesse die Tabs im Browser …"
            << "Demo-Modus: Beispiel-Daten statt Browser";
    }
    void textsNameTheBrowser() {
        QFETCH(QString, browser);
        Fixture f;
        auto engine = std::make_shared<NamedBrowser>(browser.toStdString());
        f.bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
        f.makeModelAndView();
        // The failWith entry makes the simulated browser refuse the ask, so connecting fails with
        // the refusal message and the not-connected texts stay.
        f.setBrowser(QByteArray("{\"windows\": [{\"tabs\": [{\"url\": \"https://a.example/\"}]}], "
                                "\"failWith\": {\"number\": -1743}}"));
        f.model->connectBrowser();
        QTRY_VERIFY(f.shows("browserMessageLine"));
        QVERIFY(!f.model->browserConnected());
        // The name comes from the engine even though connecting failed.
        QCOMPARE(f.model->browserName(), browser.toStdString());
        QTEST(f.text("browserMessageLine"), "refused");
        QTEST(f.text("caption"), "caption");
        QTEST(f.text("notConnectedTitle"), "title");
        QTEST(f.text("permissionText"), "explanation");
        QTEST(f.buttonText("sleepButton"), "button");
        render(f, "not-connected-" + (browser.isEmpty() ? QStringLiteral("generic") : browser));

        // A run while not connected fails at once; its message tells how to connect, naming the
        // browser.
        f.model->sleepAllTabs();
        f.settle();
        QTEST(f.text("failureMessage"), "notConnected");

        // Stages are set directly to read their labels; both rows expect the generic reading and
        // closing labels here, since no run has read from a browser.
        f.model->setSleepStage(SleepStage::reading());
        f.settle();
        QTEST(f.text("stageLabel"), "reading");
        render(f, "reading-" + (browser.isEmpty() ? QStringLiteral("generic") : browser));
        f.model->setSleepStage(SleepStage::closing());
        f.settle();
        QTEST(f.text("stageLabel"), "closing");

        // The demo's counts come from no browser; the badge names the one they stand in for.
        f.model->setSleepStage(SleepStage::idle());
        f.model->setDemoMode(true);
        f.settle();
        QTEST(f.text("demoBadge"), "badge");
        // In demo mode the caption is generic, whichever browser answered.
        QCOMPARE(f.text("caption"), QStringLiteral("Gerade offen im Browser"));
        f.model->setSleepStage(SleepStage::reading());
        f.settle();
        QCOMPARE(f.text("stageLabel"), QStringLiteral("Lese die offenen Tabs aus dem Browser …"));
        f.model->setSleepStage(SleepStage::idle());
        render(f, "demo-" + (browser.isEmpty() ? QStringLiteral("generic") : browser));
    }

    // The header's lines and the big button all say one thing about the link, whatever it went
    // through: each case is what the browser says to one ask, and what the popover shows after it.
    void headerLinesAndButtonSayOneThing() {
        using Missing = browserlink::LinkGap::Missing;
        // One ask per case: whether a connection was stored, what the link finds missing, whether
        // the button or a count asks, and the header, step and button texts expected after it.
        struct Case {
            const char* what;
            bool connected;                           // stored before the app starts
            std::optional<browserlink::LinkGap> why;  // what the link finds missing; none: the browser answers
            bool clickButton;                         // else the popover's opening counts
            QString header;                           // the line under the caption
            QString step;                             // the line under it; empty: none
            QString button;
        };
        const browserlink::LinkGap firefoxWithout{Missing::extension, "Firefox"};
        const browserlink::LinkGap noBrowser{Missing::browser, {}};
        const browserlink::LinkGap notSetUp{Missing::hostSetup, {}};
        const Case cases[] = {
            {"connecting finds Firefox without the extension", false, firefoxWithout, true,
             q(firefoxWithout.headline()), q(firefoxWithout.step()), "Firefox verbinden"},
            {"connected, no browser open", true, noBrowser, false, q(noBrowser.headline()), q(noBrowser.step()),
             "Browser verbinden"},
            {"connected, the host not set up", true, notSetUp, false, q(notSetUp.headline()), q(notSetUp.step()),
             "Browser verbinden"},
            {"connected, Firefox answers", true, std::nullopt, false, "4 Tabs in 1 Fenster", {}, sleepLabel},
        };
        for (const Case& c : cases) {
            Fixture f({}, [&](QSettings& s) { s.setValue("safariConnected", c.connected); });
            // With a gap set the engine has no name of its own, so any browser name must come from
            // the gap, as Firefox does in the first case.
            auto engine = std::make_shared<NamedBrowser>(c.why ? std::string() : std::string("Firefox"));
            engine->why = c.why;
            f.bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
            f.makeModelAndView();
            // The browser runs only in the case where nothing is missing.
            f.setBrowser(browserState({4}, !c.why));
            // In the unconnected case the button asks; in the connected ones a count asks, as
            // opening the popover would.
            if (c.clickButton) f.click("sleepButton");
            else f.model->refreshLiveCount();
            // Waits for either outcome: a count line or a step line.
            QTRY_VERIFY2(f.shows("countLine") || f.shows("stepLine"), c.what);
            // Whichever line holds the header in this state.
            const QString header = f.shows("countLine") ? f.text("countLine") : f.text("connectedLine");
            QVERIFY2(header == c.header, qPrintable(QString(c.what) + ": " + header));
            QCOMPARE(f.shows("stepLine"), !c.step.isEmpty());
            if (!c.step.isEmpty()) QCOMPARE(f.text("stepLine"), c.step);
            // Nothing else speaks of the link: no second title, no red line that says otherwise.
            QVERIFY2(!f.shows("notConnectedTitle") && !f.shows("permissionText"), c.what);
            QVERIFY2(!f.shows("browserMessageLine"), c.what);
            QCOMPARE(f.buttonText("sleepButton"), c.button);
            // The picture's name comes from the case text, with spaces turned into dashes and
            // commas dropped.
            render(f, QString("link-") + QString(c.what).replace(' ', '-').replace(',', QString()));
        }
    }

    void aMendedLinkLeavesNoOldMessage() {
        // Connecting found the set-up missing; once it is done, the next connect shows the count and
        // nothing of the old message.
        Fixture f;
        auto engine = std::make_shared<NamedBrowser>("");
        // A set-up gap with no name, so the button keeps the generic "Browser verbinden".
        engine->why = browserlink::LinkGap{browserlink::LinkGap::Missing::hostSetup, {}};
        f.bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
        f.makeModelAndView();
        f.setBrowser(browserState({}, false));
        f.click("sleepButton");
        QTRY_VERIFY(f.shows("stepLine"));
        QCOMPARE(f.buttonText("sleepButton"), "Browser verbinden");

        // Mending the link: no gap, a named browser that runs.
        engine->why.reset();
        engine->name_ = "Firefox";
        f.setBrowser(browserState({4}));
        f.click("sleepButton");
        QTRY_VERIFY(f.shows("countLine"));
        QCOMPARE(f.text("caption"), "Gerade offen in Firefox");
        QCOMPARE(f.text("countLine"), "4 Tabs in 1 Fenster");
        QVERIFY(!f.shows("stepLine"));
        QVERIFY(!f.shows("connectedLine"));
        QVERIFY(!f.shows("browserMessageLine"));
        QCOMPARE(f.buttonText("sleepButton"), sleepLabel);

        // A later count that fails keeps the count, says when it was taken and why it is not new.
        f.setBrowser(QByteArray("{\"windows\": [{\"tabs\": [{\"url\": \"https://a.example/\"}]}], "
                                "\"failWith\": {\"number\": -1712, \"scripts\": [\"count\"]}}"));
        // scripts limits the failure to the count ask, and the time shown comes from the fixture's
        // fixed clock.
        f.model->refreshLiveCount();
        QTRY_VERIFY(f.shows("browserMessageLine"));
        QCOMPARE(f.text("countLine"), "4 Tabs in 1 Fenster");
        QCOMPARE(f.text("caption"), QStringLiteral("Offen in Firefox, gezählt am 07.05. 12:00"));
        // The button still offers a run: the connection is kept though the count is old.
        QCOMPARE(f.buttonText("sleepButton"), sleepLabel);
        render(f, "count-not-renewed");
    }

    void aBrowserGoneMidRunLeavesNoOldCount() {
        Fixture f({}, [](QSettings& s) { s.setValue("safariConnected", true); });
        auto engine = std::make_shared<NamedBrowser>("Firefox");
        f.bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
        f.makeModelAndView();
        SleepOptions options = f.model->options();
        // Without saving content the run does not save page contents first, so it goes straight on
        // to closing.
        options.saveContent = false;
        f.model->setOptions(options);
        f.setBrowser(browserState({10, 10, 10, 10}));
        f.model->refreshLiveCount();
        QTRY_COMPARE(f.text("countLine"), "40 Tabs in 4 Fenstern");

        // The run reads the tabs; then Firefox is gone: its host answers neither the close nor a count.
        QJsonObject state = QJsonDocument::fromJson(browserState({10, 10, 10, 10})).object();
        // Only the close and count asks fail, so the run still reads and saves the tabs before the
        // close fails.
        state["failWith"] = QJsonObject{{"number", -600}, {"scripts", QJsonArray{"close", "count"}}};
        f.setBrowser(QJsonDocument(state).toJson());
        f.model->sleepAllTabs();
        // Up to 60 s for the run to end Failed.
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<SleepStage::Failed>(f.model->sleepStage().value), 60000);
        QTRY_VERIFY(f.shows("stepLine"));
        QVERIFY(!f.shows("countLine"));
        // The last count is dropped, not left on show as still true.
        QVERIFY(!f.model->liveTabs());
        const browserlink::LinkGap lost{browserlink::LinkGap::Missing::lost, "Firefox"};
        QCOMPARE(f.text("connectedLine"), q(lost.headline()));
        QCOMPARE(f.text("stepLine"), q(lost.step()));
        QCOMPARE(f.buttonText("sleepButton"), "Firefox verbinden");
        // The run's own failure says the tabs are saved and what happened to Firefox.
        QVERIFY(f.shows("failureMessage"));
        // The message counts the saved tabs: 4 windows of 10.
        QVERIFY(f.text("failureMessage").startsWith("40 Tabs sind gespeichert, aber das Schliessen schlug fehl: "));
        QVERIFY(f.text("failureMessage").contains("Firefox"));
        render(f, "browser-gone-mid-run");
    }

    void aRunNamesOnlyTheBrowserItReads() {
        // Chromium was counted last; the run reads from Firefox. Its first frame names no browser of
        // an earlier ask, and once it has read it names Firefox.
        Fixture f({}, [](QSettings& s) { s.setValue("safariConnected", true); });
        auto engine = std::make_shared<NamedBrowser>("Chromium");
        f.bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
        f.makeModelAndView();
        SleepOptions options = f.model->options();
        options.saveContent = false;
        f.model->setOptions(options);
        f.setBrowser(browserState({2}));
        f.model->refreshLiveCount();
        QTRY_COMPARE(f.text("caption"), "Gerade offen in Chromium");

        // Renamed after the count, so only a fresh read can learn the new name.
        engine->name_ = "Firefox";
        f.model->sleepAllTabs();
        f.settle();
        // Before the run has read anything, the label names no browser at all, not Chromium from
        // the count.
        QCOMPARE(f.text("stageLabel"), QStringLiteral("Lese die offenen Tabs aus dem Browser …"));
        QTRY_VERIFY_WITH_TIMEOUT(std::holds_alternative<SleepStage::Done>(f.model->sleepStage().value), 60000);
        // The run records the browser it read from.
        QCOMPARE(f.model->sleepBrowser(), std::string("Firefox"));
        f.model->setSleepStage(SleepStage::closing());
        f.settle();
        // From then on the closing label names that browser.
        QCOMPARE(f.text("stageLabel"), QStringLiteral("Schliesse die Tabs in Firefox …"));
        f.model->setSleepStage(SleepStage::idle());
    }

    void twoBrowsersAnsweringNameTheOneInUse() {
        // Two hosts accept, Firefox's the newer: the app counts and closes in Firefox and says that
        // Chromium's tabs stay as they are.
        QTemporaryDir runtime;
        // Saved to put back at the end; the runtime folder points the app at this test's socket
        // folder.
        const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        const std::filesystem::path folder = std::filesystem::path(runtime.path().toStdString()) / "kobalind-browsers";
        // nullopt means the folder was made without error.
        QCOMPARE(localsocket::ensurePrivateFolder(folder), std::nullopt);
        std::string error;
        // Kept in an optional, so its socket can be closed mid-test by reset.
        auto chromium = std::make_optional(localsocket::listenAt(folder / "chromium-200.socket", error));
        QVERIFY2(chromium->valid(), error.c_str());
        const localsocket::Descriptor firefox = localsocket::listenAt(folder / "firefox-300.socket", error);
        QVERIFY2(firefox.valid(), error.c_str());
        const auto now = std::filesystem::file_time_type::clock::now();
        // Chromium's socket is 20 s older, so Firefox's counts as the newer host.
        std::filesystem::last_write_time(folder / "chromium-200.socket", now - std::chrono::seconds(20));
        std::filesystem::last_write_time(folder / "firefox-300.socket", now);

        Fixture f({}, [](QSettings& s) { s.setValue("safariConnected", true); });
        auto engine = std::make_shared<NamedBrowser>("Firefox");
        f.bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
        f.makeModelAndView();
        f.setBrowser(browserState({3}));
        f.model->refreshLiveCount();
        // The line shows only while a second host is listening.
        QTRY_VERIFY(f.shows("othersLine"));
        QCOMPARE(f.text("caption"), "Gerade offen in Firefox");
        QCOMPARE(f.text("othersLine"), QStringLiteral("Kobalind liest und schliesst nur die Tabs in Firefox, dem zuletzt "
                                                      "verbundenen Browser. Die Tabs in Chromium bleiben, wie sie sind."));
        // Above the button, where it is read before a run starts.
        QVERIFY(f.top("othersLine") < f.top("sleepButton"));
        render(f, "two-browsers");

        // Chromium's host ended: nothing more to say about it.
        chromium.reset();
        // A fresh count sees one host fewer.
        f.model->refreshLiveCount();
        QTRY_VERIFY(!f.shows("othersLine"));
        qputenv("XDG_RUNTIME_DIR", oldRuntime);
    }

    void openingNamesTheBrowserInUse() {
        // One tab opens in the browser that answers through its extension: the row's menu and the
        // detail sheet name it; without one (or in the demo) the desktop's default browser takes it.
        Fixture f;
        auto engine = std::make_shared<NamedBrowser>("Firefox");
        f.bridge = std::make_shared<BrowserBridge>(engine, engine, std::make_shared<DesktopWorkspace>(nullptr, ""));
        f.makeModelAndView();
        const SavedTab tab = SavedTab::make(Uuid::random(), "https://a.example/", "A", std::nullopt, fixedNow, Uuid::random());
        const auto menuText = [&] {
            // The menu is made with no parent, so the unique_ptr owns it; its first action is the
            // open entry.
            std::unique_ptr<QMenu> menu(TabRow::makeMenu(*f.model, tab, nullptr));
            return menu->actions().front()->text();
        };
        // No browser has answered yet, so the generic text.
        QCOMPARE(menuText(), QStringLiteral("Im Browser öffnen"));

        f.setBrowser(browserState({2}));
        f.model->connectBrowser();
        QTRY_VERIFY(f.model->liveTabs());
        QCOMPARE(f.model->openInBrowserText(), std::string("In Firefox öffnen"));
        QCOMPARE(menuText(), QStringLiteral("In Firefox öffnen"));
        {
            // Scoped, so the sheet is gone before the model changes below.
            TabDetailSheet sheet(*f.model, tab, [] {});
            const auto buttons = sheet.findChildren<QPushButton*>();
            QVERIFY(std::any_of(buttons.begin(), buttons.end(),
                                [](const QPushButton* b) { return b->text() == QStringLiteral("In Firefox öffnen"); }));
            QVERIFY(ViewRenderer::savePng(sheet, pictureFolder().filePath("detail-sheet-firefox.png"), QSize()));
        }

        f.model->setDemoMode(true);
        // In demo mode the text is generic, since the demo's tabs come from no browser.
        QCOMPARE(f.model->openInBrowserText(), std::string("Im Browser öffnen"));
        f.model->setDemoMode(false);

        f.setBrowser(std::nullopt); // the browser went away
        f.model->refreshLiveCount();
        // Once a count finds no browser, liveTabs clears and the text goes back to generic.
        QTRY_VERIFY(!f.model->liveTabs());
        QCOMPARE(menuText(), QStringLiteral("Im Browser öffnen"));
    }

    void browserNotRunning() {
        Fixture f({}, [](QSettings& s) { s.setValue("safariConnected", true); });
        f.setBrowser(browserState({}, false));
        f.model->refreshLiveCount();
        // The message takes the place of the count, in ink, and is not repeated in red.
        QTRY_COMPARE(f.text("connectedLine"), QStringLiteral("Kein Browser mit der Kobalind-Erweiterung ist geöffnet."));
        QVERIFY(f.shows("connectedLine"));
        // The header names the step, and the button is the one that takes it.
        QCOMPARE(f.text("stepLine"), QStringLiteral("Öffne den Browser mit der Kobalind-Erweiterung und versuche es nochmals."));
        QCOMPARE(f.buttonText("sleepButton"), "Browser verbinden");
        QVERIFY(!f.shows("browserMessageLine"));
        QVERIFY(!f.shows("countLine"));
        QVERIFY(!f.shows("notConnectedTitle"));
        render(f, "browser-not-running");
    }

    void demoMode() {
        // Demo stored, so demo data shows from the start.
        Fixture f({}, [](QSettings& s) { s.setValue("demoMode", true); });
        QVERIFY(f.shows("demoBadge"));
        QCOMPARE(f.text("demoBadge"), "Demo-Modus: Beispiel-Daten statt Browser");
        // 52 tabs in 3 windows; 52 × 7.5 = 390 MB.
        QCOMPARE(f.text("countLine"), "52 Tabs in 3 Fenstern");
        QCOMPARE(f.text("estimateLine"),
                 QStringLiteral("Belegen geschätzt 390 MB Arbeitsspeicher und sind der grösste Akku-Verbraucher."));
        QCOMPARE(f.buttonText("sleepButton"), sleepLabel);
        QCOMPARE(f.buttonText("groupByWindowRow"), "Gruppen wie meine Fenster (3 Gruppen)");
        // The badge sits above everything, the caption included.
        QVERIFY(f.top("demoBadge") < f.top("caption"));
        render(f, "demo");

        // A failed connection in demo mode: the demo counts stay, the message follows in red.
        f.setBrowser(browserState({}, false));
        f.model->connectBrowser();
        QTRY_VERIFY(f.shows("browserMessageLine"));
        // In demo mode a failed connect goes to the message line while the counts stay.
        QCOMPARE(f.text("browserMessageLine"), q(browserlink::LinkGap{browserlink::LinkGap::Missing::browser, {}}.sentence()));
        QCOMPARE(f.text("countLine"), "52 Tabs in 3 Fenstern");
        QVERIFY(f.top("estimateLine") < f.top("browserMessageLine"));
        render(f, "demo-message");

        // Demo mode while connected: the live counts (none yet) and still the badge.
        f.model->setBrowserConnected(true);
        f.settle();
        QVERIFY(f.shows("demoBadge"));
        // No live count yet, so connectedLine shows the waiting text.
        QVERIFY(!f.shows("countLine"));
        QVERIFY(f.shows("connectedLine"));

        // The view follows the model on its own: demo mode off again.
        f.model->setDemoMode(false);
        f.model->setBrowserConnected(false);
        // Both changes reach the view without the test asking it to refresh.
        QTRY_VERIFY(!f.shows("demoBadge"));
        QCOMPARE(f.buttonText("sleepButton"), "Browser verbinden");
    }

    void previewCount() {
        Fixture f({}, [](QSettings& s) { s.setValue("demoMode", true); });
        // A preview count takes the place of the model's counts and hides the demo badge; no
        // actions are given.
        f.view = std::make_unique<MenuPopoverView>(*f.model, nullptr, nullptr, MenuPopoverView::PreviewCount{1284, 23});
        QVERIFY(!f.shows("demoBadge"));
        QCOMPARE(f.text("countLine"), "1'284 Tabs in 23 Fenstern");
        // 1284 × 7.5 = 9630 MB, shown as 9,6 GB.
        QCOMPARE(f.text("estimateLine"),
                 QStringLiteral("Belegen geschätzt 9,6 GB Arbeitsspeicher und sind der grösste Akku-Verbraucher."));
        QCOMPARE(f.buttonText("groupByWindowRow"), "Gruppen wie meine Fenster (23 Gruppen)");
        render(f, "preview");
    }

    void sleepButtonStartsARunAndFailureShows() {
        // Not connected, demo off, but a preview count: the button starts a run, which the model
        // refuses at once for want of a connection; the failure shows under the button.
        Fixture f;
        // With a preview count on the existing view, the button offers a run even though nothing
        // is connected.
        f.view->setPreviewCount(TabCounts{12, 2});
        QCOMPARE(f.buttonText("sleepButton"), sleepLabel);
        f.click("sleepButton");
        // The model refused at once: the stage is Failed right after the click, with no waiting.
        QVERIFY(std::holds_alternative<SleepStage::Failed>(f.model->sleepStage().value));
        QVERIFY(!f.model->browserConnected());
        QVERIFY(f.shows("failureMessage"));
        // The failure line shows the stage's own label.
        QCOMPARE(f.text("failureMessage").toStdString(), f.model->sleepStage().label());

        f.model->setSleepStage(SleepStage::failed("Im Browser ist gerade kein Tab offen."));
        f.settle();
        QVERIFY(f.shows("controlsBlock"));
        QCOMPARE(f.text("failureMessage"), "Im Browser ist gerade kein Tab offen.");
        // The message sits between the button and the first option row.
        QVERIFY(f.top("sleepButton") < f.top("failureMessage"));
        QVERIFY(f.top("failureMessage") < f.top("groupByWindowRow"));
        // A failure does not lock the controls, so the user can try again.
        QVERIFY(f.find("sleepButton")->isEnabled());
        QVERIFY(f.find("groupByWindowRow")->isEnabled());
        render(f, "failed");

        // The next stage change takes the message away.
        f.model->setSleepStage(SleepStage::idle());
        f.settle();
        QVERIFY(!f.shows("failureMessage"));
    }

    void runningStages_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<double>("fraction"); // negative: indeterminate
        QTest::addColumn<QString>("label");
        QTest::newRow("reading") << 0 << -1.0 << QStringLiteral("Lese die offenen Tabs aus dem Browser …");
        QTest::newRow("fetching 3 of 12") << 1 << 0.1625 << QStringLiteral("Speichere Seiteninhalte: 3 von 12");
        // With a total of 0 there is nothing to divide by, so the bar is indeterminate.
        QTest::newRow("fetching 0 of 0") << 2 << -1.0 << QStringLiteral("Speichere Seiteninhalte: 0 von 0");
        // 0.5 plus 0.35 times 1000/1284, about 0.773.
        QTest::newRow("summarizing 1000 of 1284") << 3 << 0.5 + 0.35 * 1000 / 1284
                                                  << QStringLiteral("Fasse zusammen: 1'000 von 1'284");
        QTest::newRow("grouping") << 4 << 0.88 << QStringLiteral("Sortiere nach Thema …");
        QTest::newRow("closing") << 5 << 0.95 << QStringLiteral("Schliesse die Tabs im Browser …");
    }
    void runningStages() {
        QFETCH(int, which);
        QFETCH(double, fraction);
        QFETCH(QString, label);
        // Picked by the row's which column.
        const SleepStage stages[] = {SleepStage::reading(),           SleepStage::fetching(3, 12),
                                     SleepStage::fetching(0, 0),      SleepStage::summarizing(1000, 1284),
                                     SleepStage::grouping(),          SleepStage::closing()};
        Fixture f({}, [](QSettings& s) { s.setValue("demoMode", true); });
        f.model->setSleepStage(stages[which]);
        f.settle();
        QVERIFY(f.shows("progressBlock"));
        QVERIFY(!f.shows("controlsBlock"));
        QVERIFY(!f.shows("resultBlock"));
        QCOMPARE(f.text("stageLabel"), label);
        auto* bar = f.find<QProgressBar>("progressBar");
        if (fraction < 0) {
            // A maximum of 0 makes QProgressBar draw a busy bar with no fraction.
            QCOMPARE(bar->maximum(), 0); // indeterminate
        } else {
            QVERIFY(bar->maximum() > 0);
            // A tolerance of 0.001 allows for the bar's whole-number steps; on failure the value
            // is printed.
            QVERIFY2(std::abs(double(bar->value()) / bar->maximum() - fraction) <= 0.001,
                     qPrintable(QString::number(bar->value())));
        }
        QCOMPARE(bar->palette().color(QPalette::Highlight).rgb(), Theme::petrol().rgb());
        QVERIFY(f.top("progressBar") < f.top("stageLabel"));
        QVERIFY(f.top("stageLabel") < f.top("cancelLink"));
        QCOMPARE(f.buttonText("cancelLink"), "Abbrechen");
        // The picture is named after the data tag, with spaces turned into dashes.
        render(f, QString("stage-%1").arg(QTest::currentDataTag()).replace(' ', '-'));

        // Cancel: the controls at once.
        f.click("cancelLink");
        // Cancel sets the stage back to idle at once, and after the click's settle the controls
        // are back.
        QVERIFY(f.model->sleepStage() == SleepStage::idle());
        QVERIFY(f.shows("controlsBlock"));
        QVERIFY(!f.shows("progressBlock"));
    }

    void done_data() {
        QTest::addColumn<qint64>("tabs");
        QTest::addColumn<qint64>("groups");
        QTest::addColumn<qint64>("topics");
        QTest::addColumn<QString>("card");
        QTest::newRow("52 3 5") << qint64(52) << qint64(3) << qint64(5)
                                << QStringLiteral("\u2713 52 Tabs schlafen, 3 Gruppen, 5 Themen.");
        QTest::newRow("1 1 1") << qint64(1) << qint64(1) << qint64(1)
                               << QStringLiteral("\u2713 1 Tab schläft, 1 Gruppe, 1 Thema.");
        QTest::newRow("1284 23 12") << qint64(1284) << qint64(23) << qint64(12)
                                    << QStringLiteral("\u2713 1'284 Tabs schlafen, 23 Gruppen, 12 Themen.");
    }
    void done() {
        QFETCH(qint64, tabs);
        QFETCH(qint64, groups);
        QFETCH(qint64, topics);
        QFETCH(QString, card);
        Fixture f({}, [](QSettings& s) { s.setValue("demoMode", true); });
        // SleepStats repeats the tab count in its last two fields.
        f.model->setSleepStage(SleepStage::done(SleepStats{tabs, groups, topics, tabs, tabs}));
        f.settle();
        QVERIFY(f.shows("resultBlock"));
        QVERIFY(!f.shows("controlsBlock"));
        QVERIFY(!f.shows("progressBlock"));
        QCOMPARE(f.text("resultCardText"), card);
        QCOMPARE(f.buttonText("resultLibraryButton"), QStringLiteral("Bibliothek öffnen"));
        QCOMPARE(f.buttonText("resultOkButton"), "OK");
        // One "Bibliothek öffnen": the card's button stands in for the footer's link.
        QVERIFY(!f.shows("libraryLink"));
        // Rendered exactly as the program first shows it: the text sits 16 px inside the green card on
        // every side, so no white text pixel lies in the card's 16 px border.
        const QImage image = ViewRenderer::render(*f.view, QSize(MenuPopoverView::popoverWidth, 0), 2);
        QWidget* cardBox = f.find("resultCard");
        auto* cardText = f.find<QLabel>("resultCardText");
        QCOMPARE(cardBox->width(), MenuPopoverView::popoverWidth - 44);
        // The text label lies 16 px inside the card on each side.
        QCOMPARE(cardText->geometry(), cardBox->rect().adjusted(16, 16, -16, -16));
        // The card's rectangle in image pixels: popover coordinates times 2.
        const QRect cardRect(cardBox->mapTo(f.view.get(), QPoint(0, 0)) * 2, cardBox->size() * 2);
        int whiteInside = 0, whiteInBorder = 0;
        for (int y = cardRect.top(); y <= cardRect.bottom(); ++y)
            for (int x = cardRect.left(); x <= cardRect.right(); ++x) {
                // The rounded corners show the popover's light background.
                const bool corner = (x < cardRect.left() + 22 || x > cardRect.right() - 22) &&
                                    (y < cardRect.top() + 22 || y > cardRect.bottom() - 22);
                const QColor pixel = image.pixelColor(x, y);
                // Skips corners and any pixel that is not near white in both red and blue; the
                // green card fails that test, so only text pixels remain.
                if (corner || pixel.red() < 200 || pixel.blue() < 200) continue;
                // 32 image pixels is the 16 px padding at ratio 2.
                const bool border = x < cardRect.left() + 32 || x > cardRect.right() - 32 || y < cardRect.top() + 32 ||
                                    y > cardRect.bottom() - 32;
                ++(border ? whiteInBorder : whiteInside);
            }
        // Over 100 white pixels inside shows the text was drawn at all, so the zero in the border
        // means something.
        QVERIFY(whiteInside > 100);
        QCOMPARE(whiteInBorder, 0);
        f.layOut();
        // The library button is 38 px tall.
        QCOMPARE(f.find("resultLibraryButton")->height(), 38);
        // "OK" is the theme's bordered button, as tall as the app's other bordered buttons.
        QCOMPARE(f.find("resultOkButton")->height(), 32);
        render(f, QString("done-%1").arg(QTest::currentDataTag()).replace(' ', '-'));

        // "Bibliothek öffnen" opens the library and keeps the card, also in a popover opened anew.
        f.click("resultLibraryButton");
        QCOMPARE(f.libraryOpened, 1);
        QVERIFY(f.shows("resultBlock"));
        // A new popover on the same model: the card comes from the model's Done stage, not from
        // the old view.
        f.view = std::make_unique<MenuPopoverView>(*f.model);
        QVERIFY(f.shows("resultBlock"));
        // "OK" goes back to the controls.
        f.click("resultOkButton");
        QVERIFY(f.model->sleepStage() == SleepStage::idle());
        QVERIFY(f.shows("controlsBlock"));
        QVERIFY(!f.shows("resultBlock"));
        QVERIFY(f.shows("libraryLink"));
    }

    // A message built from outside text (a page title in a browser's error) is shown without the
    // controls that would turn the words around it or draw as boxes.
    void outsideTextIsShownWithoutControls() {
        Fixture f({}, [](QSettings& s) { s.setValue("demoMode", true); });
        // The failure text holds a direction override and a bell character around outside words.
        f.model->setSleepStage(SleepStage::failed("Tab \u00AB\u202Eexe.txt\u00BB kann nicht gelesen werden\u0007."));
        f.settle();
        QVERIFY(f.shows("failureMessage"));
        // Both control characters are gone and the rest is kept as it was.
        QCOMPARE(f.text("failureMessage"), QString::fromUtf8("Tab «exe.txt» kann nicht gelesen werden."));
    }

    void optionRowsWriteTheOptions_data() {
        QTest::addColumn<QString>("row");
        QTest::newRow("groupByWindow") << "groupByWindowRow";
        QTest::newRow("sortByTopic") << "sortByTopicRow";
        QTest::newRow("saveContent") << "saveContentRow";
        QTest::newRow("keepPinned") << "keepPinnedRow";
    }
    void optionRowsWriteTheOptions() {
        QFETCH(QString, row);
        Fixture f;
        SleepOptions before = f.model->options();
        // A field no row shows, set to a non-default value, so the comparison proves it survives
        // the click.
        before.pinnedDomains = {"mail.example"};
        f.model->setOptions(before);
        const QByteArray name = row.toLatin1();
        const bool was = f.find<CheckRow>(name.constData())->isChecked();
        f.click(name.constData());
        // Exactly the bound field changed, the rest of the value kept.
        SleepOptions expected = before;
        // Member pointers in the same order as names, so the row's index picks the field it should
        // flip.
        bool SleepOptions::*fields[] = {&SleepOptions::groupByWindow, &SleepOptions::sortByTopic,
                                        &SleepOptions::saveContent, &SleepOptions::keepPinned};
        const QStringList names{"groupByWindowRow", "sortByTopicRow", "saveContentRow", "keepPinnedRow"};
        expected.*fields[names.indexOf(row)] = !was;
        QVERIFY(f.model->options() == expected);
        QCOMPARE(f.find<CheckRow>(name.constData())->isChecked(), !was);
        // Stored at once: a model and popover made anew (a restart) show the same.
        f.settings->sync();
        f.makeModelAndView();
        QVERIFY(f.model->options() == expected);
        QCOMPARE(f.find<CheckRow>(name.constData())->isChecked(), !was);
        // A change from elsewhere (the settings window) reaches the row.
        f.model->setOptions(before);
        f.settle();
        // After settling, the coalesced refresh has run and the row shows the old value again.
        QCOMPARE(f.find<CheckRow>(name.constData())->isChecked(), was);
    }

    void footer() {
        LibraryData data;
        auto add = [&](std::optional<Date> reminder) {
            // The URL carries the index, so each tab is distinct.
            SavedTab tab = SavedTab::make(Uuid::random(), "https://a.example/" + std::to_string(data.tabs.size()), "A",
                                          std::nullopt, fixedNow, Uuid::random());
            tab.reminderAt = reminder;
            data.tabs.push_back(tab);
            return tab.id;
        };
        add(localTime(0, 23, 59));
        add(localTime(-1, 8, 0));
        const Uuid later = add(localTime(1, 8, 0));
        // Both hints point at tomorrow's tab; the second has true in its last field and is not
        // counted as new.
        data.hints.push_back(Hint{Uuid::random(), later, "Passt zu Reise", fixedNow, false});
        data.hints.push_back(Hint{Uuid::random(), later, "Passt zu Büro", fixedNow, true});
        Fixture f(data);
        // Today's and yesterday's reminders count, tomorrow's does not: 2; one new hint gives the
        // singular.
        QCOMPARE(f.text("footerLine"),
                 QStringLiteral("\u23F0  2 Erinnerungen heute \u00B7 \U0001F4A1  1 neuer Hinweis zu deinen Projekten"));
        render(f, "footer");
        f.click("libraryLink");
        QCOMPARE(f.libraryOpened, 1);
        QCOMPARE(f.chatOpened, 0);
        f.click("chatLink");
        QCOMPARE(f.chatOpened, 1);
        // A change of the library reaches the footer through the model.
        f.library->mutate([](LibraryData& d) { d.hints.clear(); });
        // QTRY: the library change reaches the view through the model, not at once.
        QTRY_COMPARE(f.text("footerLine"),
                     QStringLiteral("\u23F0  2 Erinnerungen heute \u00B7 \U0001F4A1  0 neue Hinweise zu deinen Projekten"));
    }

    void changesOfOneTurnGiveOneRefresh() {
        Fixture f;
        // refreshed is emitted once for each refresh the view applies.
        QSignalSpy refreshed(f.view.get(), &MenuPopoverView::refreshed);
        f.model->setDemoMode(true);
        f.model->setSleepStage(SleepStage::grouping());
        SleepOptions options = f.model->options();
        options.keepPinned = true;
        f.model->setOptions(options);
        QCOMPARE(refreshed.count(), 0); // nothing redrawn inside the caller's turn
        f.settle();
        // Three changes, one refresh.
        QCOMPARE(refreshed.count(), 1);
        QVERIFY(f.shows("demoBadge"));
        QVERIFY(f.shows("progressBlock"));
        QVERIFY(f.find<CheckRow>("keepPinnedRow")->isChecked());
        f.settle();
        // Nothing is left pending: no second refresh.
        QCOMPARE(refreshed.count(), 1);
    }

    // A probe outside the app finds where to click and what a frame shows from these lines alone.
    void framesAreStampedForAProbe() {
        QTemporaryDir stampDir;
        const QString stampPath = stampDir.filePath("stamps.txt");
        // Stamps are switched on before the fixture, so every frame painted afterwards is written.
        ProbeStamps::writeTo(stampPath.toStdString());
        QVERIFY(ProbeStamps::enabled());
        Fixture f({}, [](QSettings& s) { s.setValue("demoMode", true); });
        f.layOut();
        // Moved so that screen coordinates differ from popover coordinates; the stamp must use
        // screen ones.
        f.view->move(300, 40);
        const auto lastStamp = [&] {
            // grab paints a frame, which writes a line to the file.
            f.view->grab();
            QFile file(stampPath);
            if (!file.open(QIODevice::ReadOnly)) return QString();
            const QList<QByteArray> lines = file.readAll().split('\n');
            // The file ends with a newline, so split leaves an empty last piece; the last stamp is
            // the one before it.
            return lines.size() > 1 ? QString::fromUtf8(lines[lines.size() - 2]) : QString();
        };
        const auto screenRect = [&](const char* name) {
            QWidget* w = f.find(name);
            const QPoint at = w->mapToGlobal(QPoint(0, 0));
            return QStringLiteral("%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(w->width()).arg(w->height());
        };
        // "<clock> frame popover stage=… button=X,Y,W,H content=X,Y,W,H on|off text=…"
        const QString idle = lastStamp();
        // The first field is a positive clock value.
        QVERIFY2(idle.section(' ', 0, 0).toLongLong() > 0, qPrintable(idle));
        // section(' ', 1) is everything after the clock.
        QCOMPARE(idle.section(' ', 1), QStringLiteral("frame popover stage=idle button=") + screenRect("sleepButton") +
                                           " content=" + screenRect("saveContentRow") + " on text=" + sleepLabel);
        // x starts at 300 plus the button's offset inside the popover.
        QVERIFY(screenRect("sleepButton").startsWith(QString::number(300 + f.find("sleepButton")->mapTo(f.view.get(), QPoint()).x())));
        f.find<CheckRow>("saveContentRow")->click();
        f.settle();
        // Unchecking the content row turns on into off in the next frame.
        QVERIFY(lastStamp().contains(" off text="));

        f.model->setSleepStage(SleepStage::grouping());
        f.settle();
        // A running stage stamps as running, with the stage label as its text.
        QVERIFY2(lastStamp().contains(" stage=running ") && lastStamp().endsWith("text=" + f.text("stageLabel")), qPrintable(lastStamp()));
        // A frame painted before the popover has taken the model's change in says what it shows.
        f.model->setSleepStage(SleepStage::done(SleepStats{1000, 67, 12, 1000, 1000}));
        // Stage changed but not yet settled: the frame still shows running, and its stamp says so.
        QVERIFY2(lastStamp().contains(" stage=running "), qPrintable(lastStamp()));
        f.settle();
        QVERIFY2(lastStamp().contains(" stage=done ") &&
                     lastStamp().endsWith(QStringLiteral("text=\u2713 1'000 Tabs schlafen, 67 Gruppen, 12 Themen.")),
                 qPrintable(lastStamp()));
        f.model->setSleepStage(SleepStage::failed("Zwei\nZeilen"));
        f.settle();
        // A newline in the text becomes a space, keeping each stamp on one line.
        QVERIFY2(lastStamp().contains(" stage=failed ") && lastStamp().endsWith("text=Zwei Zeilen"), qPrintable(lastStamp()));
    }

    void withoutActionsNothingHappens() {
        Fixture f;
        // Made with the model only: no library or chat action.
        MenuPopoverView bare(*f.model);
        // Clicks go to bare's own links, not the fixture's view; nothing may happen, and the
        // fixture's counter stays 0.
        QTest::mouseClick(bare.findChild<QAbstractButton*>("libraryLink"), Qt::LeftButton);
        QTest::mouseClick(bare.findChild<QAbstractButton*>("chatLink"), Qt::LeftButton);
        QCOMPARE(f.libraryOpened, 0);
    }
};

// A full QApplication, since the popover and its sheets are widgets.
KOBALIND_APP_TEST_MAIN(MenuPopoverViewTests, QApplication)
#include "MenuPopoverViewTests.moc"
