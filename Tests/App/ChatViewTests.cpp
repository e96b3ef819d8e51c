// The chat window's view: the input and its button, sending, the transcript rows (intro, messages,
// busy row), what each link and card button of an answer calls, the reminder date, scrolling to the
// newest message, and a rendered image with the demo library.

#include "AppTestEnvironment.h"
#include "ViewTestHelpers.h"
#include "WindowTestModel.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ChatTranscript.h>
#include <Kobalind/Views/ChatView.h>
#include <Kobalind/Views/MessageView.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ViewRenderer.h>

#include <KobalindCore/UseCases/Chat.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Values/Fmt.h>

#include <QDateTime>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QApplication>
#include <QtTest>

#include <chrono>

using namespace kobalind;
using namespace kobalind::app;
using namespace kobalind::app::test;
using Hit = MessageView::Hit;

namespace {

// Drives a ChatView built on a WindowTestModel fixture through real key and mouse events, then
// checks the fixture's chat model, library and workspace rather than the widgets alone. The
// helpers in the anonymous namespace build local-time dates, saved tabs and chat messages; settle
// pumps the event loop so the view's refresh has rebuilt its rows before rows or target rects are
// read. Clicks on answer links need the order settle, scrollToMessage, targetRect, click, because
// targets are measured in viewport coordinates. Answers to asked questions arrive asynchronously,
// so those tests wait with QTRY for up to 60 seconds. localTime itself reads the given wall-clock
// time in the machine's time zone and turns its milliseconds since the epoch into a Date.
Date localTime(int year, int month, int day, int hour, int minute) {
    const QDateTime at(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
    return Date(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
}

// Each call gives fresh random ids. With read set, readAt gets the fixture's default time; without
// it the tab stays as SavedTab::make builds it, and cardLinksCallTheModel relies on that having no
// readAt.
SavedTab makeTab(const std::string& url, const std::string& title, bool read = false) {
    SavedTab tab = SavedTab::make(Uuid::random(), url, title, std::nullopt, WindowTestModel::defaultNow(), Uuid::random());
    if (read) tab.readAt = WindowTestModel::defaultNow();
    return tab;
}

// A user message with no cards; the final false sits in the byAI position, as the ChatMessage
// built in renderForReview shows.
ChatMessage question(const std::string& text) { return {Uuid::random(), ChatMessage::Role::user, text, {}, false}; }

// One card per tab, in the given order, each with the reason "Passt, weil " plus the title, e.g.
// "Passt, weil Erster Tab".
ChatMessage answer(const std::string& text, const std::vector<SavedTab>& tabs) {
    ChatMessage message{Uuid::random(), ChatMessage::Role::assistant, text, {}, false};
    for (const SavedTab& tab : tabs) message.cards.push_back({tab, "Passt, weil " + tab.title});
    return message;
}

// Lets the view's coalesced refresh run.
void settle() {
    // The second pass delivers anything that the first pass posted.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

} // namespace

class ChatViewTests : public QObject {
    Q_OBJECT
  private slots:
    // Applied once for the whole run, so every view below is built and rendered with the app's
    // appearance.
    void initTestCase() { applyAppearance(*qApp); }
    void askButtonShowsWhileInputHasText_data();
    void askButtonShowsWhileInputHasText();
    void sendingEmptiesFieldAndAsksTrimmed();
    void blankQuestionLeavesNoTrace();
    void questionSentWhileBusyIsDropped();
    void introOnlyWhileTranscriptEmpty();
    void openLabel_data();
    void openLabel();
    void nextMonday_data();
    void nextMonday();
    void reminderLabelAlwaysEndsAtNine();
    void cardLinksCallTheModel();
    void cardOfDeletedTabStillOpensItsCopy();
    void answerWithoutCardsHasNoLinks();
    void newMessagesScrollToTheBottom();
    void replacedTranscriptResetsRows();
    void renderForReview();
};

// Blanks still count as text here; trimming happens only when sending, as
// blankQuestionLeavesNoTrace shows.
void ChatViewTests::askButtonShowsWhileInputHasText_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("visible");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("a letter") << "a" << true;
    QTest::newRow("only blanks") << "   " << true;
}

void ChatViewTests::askButtonShowsWhileInputHasText() {
    QFETCH(QString, typed);
    QFETCH(bool, visible);
    WindowTestModel fixture;
    ChatView view(fixture.model());
    view.resize(820, 680);
    // The view must be shown, because isVisible is false for any child of a hidden widget,
    // whatever the text.
    view.show();
    QTest::keyClicks(view.inputField(), typed);
    QCOMPARE(view.askButton()->isVisible(), visible);
    QCOMPARE(view.askButton()->text(), QStringLiteral("Fragen"));
    QCOMPARE(view.askButton()->buttonStyle().height, 34.0);
    QCOMPARE(view.askButton()->buttonStyle().fontSize, 14.0);
}

void ChatViewTests::sendingEmptiesFieldAndAsksTrimmed() {
    LibraryData data;
    data.tabs.push_back(makeTab("https://example.org/lisbon", "Lisbon hotels"));
    WindowTestModel fixture(data);
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();

    // Return sends; the stored question is the trimmed "Lisbon hotels".
    QTest::keyClicks(view.inputField(), "  Lisbon hotels  ");
    QTest::keyClick(view.inputField(), Qt::Key_Return);
    QCOMPARE(view.inputField()->text(), QString());
    QVERIFY(!view.askButton()->isVisible());
    // Until the answer arrives, the chat holds only the question and the model reports busy.
    QCOMPARE(fixture.model().chat().size(), 1u);
    QCOMPARE(fixture.model().chat()[0].text, std::string("Lisbon hotels"));
    QVERIFY(fixture.model().chatBusy());
    // Only the view's own refresh: the answer, posted to the model, may already be waiting too.
    QCoreApplication::sendPostedEvents(&view, QEvent::MetaCall);
    // A non-negative busyRow means the refresh added the busy row under the question.
    QVERIFY(view.transcriptModel()->busyRow() >= 0);

    // The answer is computed away from the view, hence the long wait; settle then lets the view
    // catch up with the finished chat.
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.model().chatBusy(), 60000);
    settle();
    QCOMPARE(fixture.model().chat().size(), 2u);
    // With the answer in, the busy row is gone (-1) and exactly two message rows remain.
    QCOMPARE(view.transcriptModel()->busyRow(), -1);
    QCOMPARE(view.transcriptModel()->messageCount(), 2u);
}

void ChatViewTests::blankQuestionLeavesNoTrace() {
    WindowTestModel fixture;
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();
    // Spaces and a tab: the field is still emptied, but nothing reaches the model.
    QTest::keyClicks(view.inputField(), " \t ");
    QTest::mouseClick(view.askButton(), Qt::LeftButton);
    QCOMPARE(view.inputField()->text(), QString());
    settle();
    QVERIFY(fixture.model().chat().empty());
    QVERIFY(!fixture.model().chatBusy());
    // Row 1, not 0, because row 0 is a spacer; the intro stays since the chat is still empty.
    QCOMPARE(view.transcriptModel()->kind(1), ChatTranscriptModel::Kind::intro);
}

void ChatViewTests::questionSentWhileBusyIsDropped() {
    WindowTestModel fixture;
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();
    QTest::keyClicks(view.inputField(), "erste Frage");
    // Calling send directly skips the button, so this checks the guard inside send itself.
    view.send();
    QTest::keyClicks(view.inputField(), "zweite Frage");
    view.send();
    QCOMPARE(view.inputField()->text(), QString());
    // The second question was cleared from the field but never added while the first was busy.
    QCOMPARE(fixture.model().chat().size(), 1u);
    QTRY_VERIFY_WITH_TIMEOUT(!fixture.model().chatBusy(), 60000);
    QCOMPARE(fixture.model().chat().size(), 2u);
    QCOMPARE(fixture.model().chat()[0].text, std::string("erste Frage"));
    QCOMPARE(fixture.model().chat()[1].role, ChatMessage::Role::assistant);
}

void ChatViewTests::introOnlyWhileTranscriptEmpty() {
    WindowTestModel fixture;
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();
    ChatTranscriptModel& rows = *view.transcriptModel();
    QCOMPARE(rows.rowCount(), 3); // spacer, intro, spacer
    QCOMPARE(rows.kind(1), ChatTranscriptModel::Kind::intro);
    QCOMPARE(rows.index(1).data().toString(), QStringLiteral("Frag deine gespeicherten Tabs."));

    // setChat replaces the whole chat; the row count stays at three because the intro row turns
    // into the message row.
    fixture.model().setChat({question("Hallo")});
    settle();
    QCOMPARE(rows.rowCount(), 3); // spacer, the question, spacer
    QCOMPARE(rows.kind(1), ChatTranscriptModel::Kind::message);
    QCOMPARE(rows.index(1).data().toString(), QStringLiteral("Hallo"));
}

void ChatViewTests::openLabel_data() {
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("label");
    // One card reads "Öffnen", two "Beide öffnen", three spells "drei", and from four on the count
    // is written in digits.
    QTest::newRow("one") << 1 << QString::fromUtf8("Öffnen");
    QTest::newRow("two") << 2 << QString::fromUtf8("Beide öffnen");
    QTest::newRow("three") << 3 << QString::fromUtf8("Alle drei öffnen");
    QTest::newRow("four") << 4 << QString::fromUtf8("Alle 4 öffnen");
    QTest::newRow("twelve") << 12 << QString::fromUtf8("Alle 12 öffnen");
}

void ChatViewTests::openLabel() {
    QFETCH(int, cards);
    QFETCH(QString, label);
    QCOMPARE(MessageView::openLabel(static_cast<std::size_t>(cards)), label);
}

void ChatViewTests::nextMonday_data() {
    QTest::addColumn<qint64>("now");
    QTest::addColumn<qint64>("expected");
    // Converts a Date to plain milliseconds so it fits a qint64 data column.
    const auto ms = [](Date d) { return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(d.time_since_epoch()).count()); };
    // 2026-05-04 is a Monday.
    QTest::newRow("Monday before nine: that day") << ms(localTime(2026, 5, 4, 8, 59)) << ms(localTime(2026, 5, 4, 9, 0));
    // Exactly 09:00 on a Monday counts as passed, so only times strictly before nine give the same
    // day.
    QTest::newRow("Monday at nine: next week") << ms(localTime(2026, 5, 4, 9, 0)) << ms(localTime(2026, 5, 11, 9, 0));
    QTest::newRow("Monday evening: next week") << ms(localTime(2026, 5, 4, 20, 0)) << ms(localTime(2026, 5, 11, 9, 0));
    // Sunday 23:30 on 10 May gives the next morning, Monday 11 May 09:00.
    QTest::newRow("Sunday night: next day") << ms(localTime(2026, 5, 10, 23, 30)) << ms(localTime(2026, 5, 11, 9, 0));
    QTest::newRow("Tuesday") << ms(localTime(2026, 5, 5, 7, 0)) << ms(localTime(2026, 5, 11, 9, 0));
    // Wednesday 30 December 2026 rolls over to Monday 4 January 2027, crossing both month and
    // year.
    QTest::newRow("over the year's end") << ms(localTime(2026, 12, 30, 12, 0)) << ms(localTime(2027, 1, 4, 9, 0));
}

void ChatViewTests::nextMonday() {
    QFETCH(qint64, now);
    QFETCH(qint64, expected);
    const Date at{std::chrono::milliseconds(now)};
    const Date monday = MessageView::nextMonday(at);
    QCOMPARE(static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(monday.time_since_epoch()).count()),
             expected);
}

void ChatViewTests::reminderLabelAlwaysEndsAtNine() {
    // The time is fixed text, also for a date that is not at 09:00 (the seven-day fallback).
    const Date odd = localTime(2026, 5, 7, 14, 33);
    // 7 May 2026 is a Thursday at 14:33, yet the label still ends in " 09:00", with the date part
    // from Fmt::weekdayDayMonth.
    const QString label = MessageView::reminderLabel(odd);
    QCOMPARE(label, QString::fromUtf8("→ Erinnere mich ") + QString::fromStdString(Fmt::weekdayDayMonth(odd)) + " 09:00");
}

void ChatViewTests::cardLinksCallTheModel() {
    LibraryData data;
    const SavedTab first = makeTab("https://example.org/one", "Erster Tab");
    const SavedTab second = makeTab("https://example.org/two", "Zweiter Tab");
    data.tabs = {first, second};
    WindowTestModel fixture(data);
    fixture.model().setChat({question("Was habe ich?"), answer("Zwei passen.", {first, second})});
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    settle();
    QWidget* viewport = view.transcriptView()->viewport();
    // Message 1 is the answer (message 0 is the question); it is scrolled into view first so its
    // target rect lies inside the viewport that receives the click.
    const auto click = [&](Hit hit) {
        view.scrollToMessage(1);
        const QRect rect = view.targetRect(1, hit);
        QVERIFY2(!rect.isEmpty(), "target not laid out");
        QTest::mouseClick(viewport, Qt::LeftButton, {}, rect.center());
        settle();
    };
    // Looks the tab up in the library on each call, since opening or reminding changes the
    // library's copy, not the local SavedTab.
    const auto readAt = [&](const SavedTab& tab) { return fixture.library().data().tab(tab.id)->readAt; };

    // The second card's "Öffnen": that tab only.
    click({Hit::Target::openCard, 1});
    // opened() keeps every URL from the whole test, so later comparisons include this first one.
    QTRY_COMPARE(fixture.workspace().opened(), std::vector<std::string>{second.url});
    QVERIFY(readAt(second).has_value());
    QVERIFY(!readAt(first).has_value());

    // "→ Beide öffnen": every card's tab, in card order.
    click({Hit::Target::openAll, -1});
    // After the earlier second.url, openAll adds first then second, matching card order.
    QTRY_COMPARE(fixture.workspace().opened(), (std::vector<std::string>{second.url, first.url, second.url}));
    QVERIFY(readAt(first).has_value());

    // "→ Erinnere mich …": both tabs get next Monday 09:00, taken at the click.
    fixture.now = localTime(2026, 5, 5, 12, 0); // a Tuesday
    click({Hit::Target::remindAll, -1});
    const Date monday = localTime(2026, 5, 11, 9, 0);
    QCOMPARE(fixture.library().data().tab(first.id)->reminderAt, std::optional<Date>(monday));
    QCOMPARE(fixture.library().data().tab(second.id)->reminderAt, std::optional<Date>(monday));
    // The notice formats that same Monday with Fmt::full.
    QCOMPARE(fixture.model().notice(), std::optional<std::string>("Erinnerung gesetzt: " + Fmt::full(monday)));
}

void ChatViewTests::cardOfDeletedTabStillOpensItsCopy() {
    LibraryData data;
    const SavedTab gone = makeTab("https://example.org/gone", "Weg");
    WindowTestModel fixture(data); // the tab is not (or no longer) in the library
    fixture.model().setChat({question("Frage"), answer("Eine Antwort.", {gone})});
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    settle();
    view.scrollToMessage(1);
    // Card 0 holds its own copy of the tab, so its URL is opened even though the library has no
    // such tab.
    QTest::mouseClick(view.transcriptView()->viewport(), Qt::LeftButton, {}, view.targetRect(1, {Hit::Target::openCard, 0}).center());
    QTRY_COMPARE(fixture.workspace().opened(), std::vector<std::string>{gone.url});
}

void ChatViewTests::answerWithoutCardsHasNoLinks() {
    WindowTestModel fixture;
    // The nothingFound text with no cards yields no openAll, remindAll or card targets, so all
    // three rects are empty.
    fixture.model().setChat({question("Frage"), answer(std::string(Chat::nothingFound), {})});
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();
    settle();
    QVERIFY(view.targetRect(1, {Hit::Target::openAll, -1}).isEmpty());
    QVERIFY(view.targetRect(1, {Hit::Target::remindAll, -1}).isEmpty());
    QVERIFY(view.targetRect(1, {Hit::Target::openCard, 0}).isEmpty());
    // A click anywhere on it calls nothing.
    QTest::mouseClick(view.transcriptView()->viewport(), Qt::LeftButton, {},
                      view.transcriptView()->visualRect(view.transcriptModel()->index(view.transcriptModel()->rowOfMessage(1))).center());
    // Nothing was opened by the click on the answer's row.
    QVERIFY(fixture.workspace().opened().empty());
}

void ChatViewTests::newMessagesScrollToTheBottom() {
    WindowTestModel fixture;
    std::vector<ChatMessage> long_;
    // Even indices are questions and odd ones answers, so the 60 messages end on an answer and the
    // appended question becomes message 60.
    for (int i = 0; i < 60; ++i) long_.push_back(i % 2 ? answer("Antwort " + std::to_string(i), {}) : question("Frage " + std::to_string(i)));
    fixture.model().setChat(long_);
    ChatView view(fixture.model());
    view.resize(820, 680);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    settle();
    QScrollBar* bar = view.transcriptView()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), 0); // showing the view does not scroll

    // Only a change to the chat scrolls; the first showing left the bar at the top.
    long_.push_back(question("Noch eine Frage"));
    fixture.model().setChat(long_);
    settle();
    // The last message's bottom edge reaches the bottom of the visible area (after the animation).
    const QModelIndex last = view.transcriptModel()->index(view.transcriptModel()->rowOfMessage(60));
    // QRect::bottom is top plus height minus one, hence the +1; equality means the message sits
    // flush with the viewport's lower edge.
    QTRY_COMPARE(view.transcriptView()->visualRect(last).bottom() + 1, view.transcriptView()->viewport()->height());
}

void ChatViewTests::replacedTranscriptResetsRows() {
    WindowTestModel fixture;
    fixture.model().setChat({question("a"), answer("b", {})});
    // Never shown: the transcript model follows the chat even for a hidden view.
    ChatView view(fixture.model());
    settle();
    QCOMPARE(view.transcriptModel()->messageCount(), 2u);
    fixture.model().setChat({question("c")});
    settle();
    QCOMPARE(view.transcriptModel()->messageCount(), 1u);
    // index(1) is the single message, between the two spacers.
    QCOMPARE(view.transcriptModel()->index(1).data().toString(), QStringLiteral("c"));
    fixture.model().setChat({});
    settle();
    // Clearing the chat brings the intro row back.
    QCOMPARE(view.transcriptModel()->kind(1), ChatTranscriptModel::Kind::intro);
}

void ChatViewTests::renderForReview() {
    // The demo library, the fixture question of the screenshot mode and its answer (keyword fallback
    // without a language model), at the size the screenshot mode uses.
    const Date now = WindowTestModel::defaultNow();
    // The demo library and the fixture use the same now, so rendered dates follow that fixed time.
    WindowTestModel fixture(DemoData::library(now), now);
    const std::string asked = "For my Lisbon trip: which of my saved tabs about hotels and day trips should I still read?";
    const ChatAnswer reply = Chat(std::make_shared<Embedder>(false)).answer(asked, fixture.library().data());
    // The rendering is meant to show cards, so the answer must have found at least one tab.
    QVERIFY(!reply.cards.empty());
    fixture.model().setChat({question(asked), ChatMessage{Uuid::random(), ChatMessage::Role::assistant, reply.text, reply.cards, reply.byAI}});

    ChatView view(fixture.model());
    // Typed text makes the render show a filled field and the ask button.
    QTest::keyClicks(view.inputField(), "Was war das mit dem Zug nach Sintra?");
    const QString folder = reviewImageFolder();
    QVERIFY(renderPng(view, folder + "/chat.png", QSize(820, 760)));
    const QImage image(folder + "/chat.png");
    // 1640×1520 is twice 820×760, so renderPng writes at a device pixel ratio of 2.
    QCOMPARE(image.size(), QSize(1640, 1520));

    WindowTestModel empty;
    // The same empty fixture serves the intro render and then the busy render below.
    ChatView intro(empty.model());
    QVERIFY(renderPng(intro, folder + "/chat-empty.png", QSize(820, 680)));

    // While an answer is being computed: the question and the busy row under it.
    ChatView waiting(empty.model());
    // Shown without a window on screen so that layout runs before the render.
    waiting.setAttribute(Qt::WA_DontShowOnScreen);
    waiting.resize(820, 680);
    waiting.show();
    // ask adds the question and makes the model busy; its answer is posted and stays pending.
    empty.model().ask("Wo ist der Zug nach Sintra?");
    QCoreApplication::sendPostedEvents(&waiting); // the view's refresh, not yet the answer
    QVERIFY(ViewRenderer::savePng(waiting, folder + "/chat-busy.png", QSize(820, 680)));

    // A transcript taller than the window, scrolled to its end: answers without cards, with one and
    // with two, and a question with an emoji; the thin scroll bar at the right.
    const TabList& tabs = fixture.library().data().tabs;
    fixture.model().setChat({question("Was war mit Sintra? \U0001F686"), answer("Eine passt.", {tabs[0]}),
                             question("Und Hotels?"), answer("Zwei passen.", {tabs[1], tabs[2]}),
                             question("Kameras?"), answer(std::string(Chat::nothingFound), {}),
                             question("Noch etwas?"), answer(std::string(Chat::nothingFound), {})});
    ChatView longer(fixture.model());
    longer.setAttribute(Qt::WA_DontShowOnScreen);
    longer.resize(820, 680);
    longer.show();
    QCoreApplication::sendPostedEvents(&longer);
    // Every scroll bar among the view's children is moved to its end, the transcript's included,
    // so the render shows the last messages.
    for (QScrollBar* bar : longer.findChildren<QScrollBar*>()) bar->setValue(bar->maximum());
    QVERIFY(ViewRenderer::savePng(longer, folder + "/chat-long.png", QSize(820, 680)));
}

// Runs these tests under a QApplication, which the widgets need.
KOBALIND_APP_TEST_MAIN(ChatViewTests, QApplication)
#include "ChatViewTests.moc"
