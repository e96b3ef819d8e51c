// The settings window's view: the pinned-sites editor's splitting and trimming, storing on every
// keystroke and refilling when shown, the two switches, the language-model lines, the configuration
// block shown and copied, the library path, and a rendered image.

#include "AppTestEnvironment.h"
#include "ViewTestHelpers.h"
#include "WindowTestModel.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/SettingsView.h>
#include <Kobalind/Views/ToggleSwitch.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ViewRenderer.h>

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/Values/DemoData.h>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;

// Lets a data column carry the expected list as a vector of strings.
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// Runs the event loop twice, so that a queued update and whatever it posts in turn both reach the
// view before a check.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

class SettingsViewTests : public QObject {
    Q_OBJECT
  private slots:
    // Applies the app's appearance once for all tests, before any view is built.
    void initTestCase() { applyAppearance(*qApp); }
    void pinnedDomains_data();
    void pinnedDomains();
    void typingStoresOnEveryKeystroke();
    void editorShowsTheStoredListWhenShown();
    void keepPinnedSwitchIsBoundToOptions();
    void loginSwitchShowsWhatWasReadBack();
    void languageModelLines();
    void copiedTextIsTheConfigBlock();
    void libraryLineNamesTheFile();
    void renderForReview();
};

void SettingsViewTests::pinnedDomains_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::vector<std::string>>("stored");
    using V = std::vector<std::string>;
    QTest::newRow("empty editor") << QString() << V{};
    QTest::newRow("line feed") << "a.com\nb.com" << V{"a.com", "b.com"};
    QTest::newRow("carriage return") << "a.com\rb.com" << V{"a.com", "b.com"};
    // CR LF counts as a single break, and a trailing break adds no empty entry.
    QTest::newRow("CR LF is one break") << "a.com\r\nb.com\r\n" << V{"a.com", "b.com"};
    QTest::newRow("vertical tab") << "a.com\vb.com" << V{"a.com", "b.com"};
    QTest::newRow("form feed") << "a.com\fb.com" << V{"a.com", "b.com"};
    // U+0085, U+2028 and U+2029 split lines just as LF does.
    QTest::newRow("next line") << QString::fromUtf16(u"a.com\u0085b.com") << V{"a.com", "b.com"};
    QTest::newRow("line separator") << QString::fromUtf16(u"a.com\u2028b.com") << V{"a.com", "b.com"};
    QTest::newRow("paragraph separator") << QString::fromUtf16(u"a.com\u2029b.com") << V{"a.com", "b.com"};
    QTest::newRow("blank lines dropped") << "\n\na.com\n\n\nb.com\n" << V{"a.com", "b.com"};
    // U+2002 (en space) is whitespace, so a line holding only it counts as blank.
    QTest::newRow("only blanks") << QString::fromUtf16(u"  \t \n \u2002\n\t") << V{};
    QTest::newRow("spaces and tabs trimmed") << " \t a.com \t" << V{"a.com"};
    // No-break space, em space and ideographic space are trimmed at both ends, just as spaces and
    // tabs are.
    QTest::newRow("unicode space separators trimmed") << QString::fromUtf16(u"\u00A0\u2003a.com\u3000") << V{"a.com"};
    // Only the ends are trimmed; no check is made that an entry looks like a domain.
    QTest::newRow("blank inside kept") << "my site.com" << V{"my site.com"};
    QTest::newRow("capitals kept") << "GitHub.COM" << V{"GitHub.COM"};
    // Duplicates are neither merged nor reordered.
    QTest::newRow("duplicates kept") << "a.com\na.com" << V{"a.com", "a.com"};
    // U+200B is a format character rather than a space separator, so it is kept.
    QTest::newRow("a format character is no blank") << QString::fromUtf16(u"\u200Ba.com") << V{"\u200Ba.com"};
    QTest::newRow("two entries, blanks, an empty line, CR LF")
        << "  youtube.com\t\n\n\tmail.google.com \r\n" << V{"youtube.com", "mail.google.com"};
    // The stored string is UTF-8, so ü takes two bytes.
    QTest::newRow("non-ASCII kept") << QString::fromUtf8(" zürich.ch ") << V{"z\xC3\xBCrich.ch"};
}

void SettingsViewTests::pinnedDomains() {
    QFETCH(QString, text);
    QFETCH(std::vector<std::string>, stored);
    // pinnedDomains is static, so the splitting is tested without a view.
    QCOMPARE(SettingsView::pinnedDomains(text), stored);
}

void SettingsViewTests::typingStoresOnEveryKeystroke() {
    WindowTestModel fixture;
    SettingsView view(fixture.model());
    view.show();
    // After only "  a.c" the stored list is already {"a.c"}, trimmed, which shows that each
    // keystroke stores.
    QTest::keyClicks(view.pinnedEditor(), "  a.c");
    QCOMPARE(fixture.model().options().pinnedDomains, std::vector<std::string>{"a.c"});
    QTest::keyClicks(view.pinnedEditor(), "om");
    // Two Returns leave an empty line between the entries, and it is dropped.
    QTest::keyClick(view.pinnedEditor(), Qt::Key_Return);
    QTest::keyClick(view.pinnedEditor(), Qt::Key_Return);
    QTest::keyClicks(view.pinnedEditor(), "\tb.com ");
    QCOMPARE(fixture.model().options().pinnedDomains, (std::vector<std::string>{"a.com", "b.com"}));
    // The setting is written at once, so closing the window right now loses nothing.
    QSettings settings("Kobalind", "Kobalind");
    // Parsing without exceptions gives a discarded value on bad JSON, and the next check turns
    // that into a test failure instead of a throw.
    const nlohmann::json stored = nlohmann::json::parse(settings.value("sleepOptions").toByteArray().toStdString(),
                                                        nullptr, false);
    QVERIFY(!stored.is_discarded());
    QCOMPARE(stored["pinnedDomains"], nlohmann::json::parse(R"(["a.com","b.com"])"));
    // The other options stay as they were.
    QCOMPARE(fixture.model().options().keepPinned, false);
    QCOMPARE(fixture.model().options().groupByWindow, true);
}

void SettingsViewTests::editorShowsTheStoredListWhenShown() {
    WindowTestModel fixture;
    SettingsView view(fixture.model());
    view.show();
    view.pinnedEditor()->setPlainText("  Mail.google.com \n\n\tyoutube.com\r\n");
    QCOMPARE(fixture.model().options().pinnedDomains, (std::vector<std::string>{"Mail.google.com", "youtube.com"}));
    // While shown, the text is the user's own.
    QCOMPARE(view.pinnedEditor()->toPlainText(), QString("  Mail.google.com \n\n\tyoutube.com\n"));
    view.hide();
    // Showing the view again refills the editor from the stored list, joined by LF, trimmed and
    // with no trailing break.
    view.show();
    QCOMPARE(view.pinnedEditor()->toPlainText(), QString("Mail.google.com\nyoutube.com"));

    // A list changed elsewhere shows the next time the view is shown, and showing it stores nothing.
    SleepOptions options = fixture.model().options();
    options.pinnedDomains = {"x.org", "x.org"};
    fixture.model().setOptions(options);
    settle();
    // A change made elsewhere while the view is shown does not overwrite the editor.
    QCOMPARE(view.pinnedEditor()->toPlainText(), QString("Mail.google.com\nyoutube.com"));
    view.hide();
    view.show();
    // The refill keeps both copies, and the model's list is unchanged by it.
    QCOMPARE(view.pinnedEditor()->toPlainText(), QString("x.org\nx.org"));
    QCOMPARE(fixture.model().options().pinnedDomains, (std::vector<std::string>{"x.org", "x.org"}));
}

void SettingsViewTests::keepPinnedSwitchIsBoundToOptions() {
    WindowTestModel fixture;
    SettingsView view(fixture.model());
    view.show();
    // The help under the switch says what a run does as the switch stands: off (the default),
    // pinned tabs are saved and closed like the others; on, they stay open with the listed addresses.
    const QString off = QString::fromUtf8("Ausgeschaltet speichert und schliesst Kobalind auch die Tabs, die du im "
                                          "Browser angepinnt hast, und die Tabs mit den Adressen unten. Eingeschaltet "
                                          "bleiben sie offen (eine Adresse pro Zeile, z. B. mail.google.com).");
    const QString on = QString::fromUtf8("Tabs, die du im Browser angepinnt hast, bleiben offen. Trag zusätzlich die "
                                         "Adressen ein, die immer offen bleiben sollen (eine pro Zeile, z. B. "
                                         "mail.google.com).");
    QVERIFY(!view.keepPinnedSwitch()->isChecked());
    QCOMPARE(view.pinnedHelpLabel()->text(), off);
    // The "on" help must appear nowhere in the view while the switch is off.
    QVERIFY(!showsText(view, on));
    QTest::mouseClick(view.keepPinnedSwitch(), Qt::LeftButton);
    QVERIFY(fixture.model().options().keepPinned);
    // The help label updates through the event loop, so settle runs before it is checked.
    settle();
    QCOMPARE(view.pinnedHelpLabel()->text(), on);
    // A change made elsewhere (the popover's check row) shows here.
    SleepOptions options = fixture.model().options();
    options.keepPinned = false;
    // Stands for a change made from the popover's check row.
    fixture.model().setOptions(options);
    settle();
    QVERIFY(!view.keepPinnedSwitch()->isChecked());
    QCOMPARE(view.pinnedHelpLabel()->text(), off);
}

void SettingsViewTests::loginSwitchShowsWhatWasReadBack() {
    WindowTestModel fixture;
    SettingsView view(fixture.model());
    view.show();
    QCOMPARE(view.loginSwitch()->isChecked(), fixture.model().launchAtLogin());
    QTest::mouseClick(view.loginSwitch(), Qt::LeftButton);
    // After each click the switch shows what the model reads back, not merely the clicked state.
    QCOMPARE(view.loginSwitch()->isChecked(), fixture.model().launchAtLogin());
    QVERIFY(fixture.model().launchAtLogin());
    QTest::mouseClick(view.loginSwitch(), Qt::LeftButton);
    QVERIFY(!fixture.model().launchAtLogin());
    QVERIFY(!view.loginSwitch()->isChecked());
}

void SettingsViewTests::languageModelLines() {
    WindowTestModel fixture; // the fixture's embedder has no semantic part
    SettingsView view(fixture.model());
    QVERIFY(showsText(view, QString::fromUtf8("Künstliche Intelligenz")));
    // The AI status text appears exactly as AIStatus::description returns it.
    QVERIFY(showsText(view, QString::fromStdString(AIStatus::description())));
    QVERIFY(showsText(view, QString::fromUtf8("Suche nach Bedeutung: Stichwörter (kein Sprachmodell auf diesem Computer)")));
}

void SettingsViewTests::copiedTextIsTheConfigBlock() {
    WindowTestModel fixture;
    SettingsView view(fixture.model());
    view.show();
    // The block must name kobalind-cli in the folder of the running binary.
    const QString cli = QCoreApplication::applicationDirPath() + "/kobalind-cli";
    const std::string expected = MCPServer::claudeConfigSnippet(cli.toStdString());
    QCOMPARE(view.configLabel()->text().toStdString(), expected);
    QCOMPARE(view.copyButton()->text(), QStringLiteral("Kopieren"));

    // The clipboard is filled with something else first, so the click is what puts the block
    // there.
    QGuiApplication::clipboard()->setText("something else");
    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    const std::string copied = QGuiApplication::clipboard()->text().toStdString();
    QCOMPARE(copied, expected);
    const nlohmann::json block = nlohmann::json::parse(copied, nullptr, false);
    QVERIFY2(!block.is_discarded(), "the copied block is not JSON");
    // The block is JSON with mcpServers.kobalind holding the command path and the argument list
    // ["mcp"].
    QCOMPARE(block["mcpServers"]["kobalind"]["command"].get<std::string>(), cli.toStdString());
    QCOMPARE(block["mcpServers"]["kobalind"]["args"], nlohmann::json::parse(R"(["mcp"])"));
    QCOMPARE(view.copyButton()->text(), QString::fromUtf8("Kopiert ✓"));

    // Every further click copies again; the label stays, also after a refresh.
    QGuiApplication::clipboard()->setText("overwritten");
    QTest::mouseClick(view.copyButton(), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text().toStdString(), expected);
    // setNotice causes a model change that refreshes the view; "Kopiert ✓" must survive that
    // refresh.
    fixture.model().setNotice(std::string("irgendwas"));
    settle();
    QCOMPARE(view.copyButton()->text(), QString::fromUtf8("Kopiert ✓"));
}

void SettingsViewTests::libraryLineNamesTheFile() {
    WindowTestModel fixture;
    SettingsView view(fixture.model());
    // The label is "Bibliothek: " followed by the library store's file path.
    QCOMPARE(view.libraryLabel()->text(),
             QStringLiteral("Bibliothek: ") + QString::fromStdString(fixture.library().store().fileURL().string()));
    // The path is selectable, so it can be copied out of the window.
    QVERIFY(view.libraryLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

void SettingsViewTests::renderForReview() {
    // A demo library built at a fixed time, so the rendered images stay the same from run to run.
    WindowTestModel fixture(DemoData::library(WindowTestModel::defaultNow()));
    SleepOptions options;
    options.keepPinned = true;
    options.pinnedDomains = {"mail.google.com", "calendar.google.com"};
    fixture.model().setOptions(options);
    SettingsView view(fixture.model());
    QCOMPARE(view.sizeHint().width(), 560);
    const QString folder = reviewImageFolder();
    QVERIFY(renderPng(view, folder + "/settings.png"));
    const QImage image(folder + "/settings.png");
    // renderPng draws at twice the size, so the 560-wide size hint becomes 1120 pixels.
    QCOMPARE(image.width(), 1120);
    QVERIFY(image.height() > 600);
    // After copying, pinned tabs not kept.
    view.copyButton()->click();
    options.keepPinned = false;
    fixture.model().setOptions(options);
    // Delivers the events posted to the view by the options change, so the render shows the switch
    // off.
    QCoreApplication::sendPostedEvents(&view);
    QVERIFY(renderPng(view, folder + "/settings-copied.png"));
}

KOBALIND_APP_TEST_MAIN(SettingsViewTests, QApplication)
#include "SettingsViewTests.moc"
