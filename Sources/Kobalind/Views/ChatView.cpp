/*
 * Builds the chat screen: a list view over ChatTranscriptModel, painted by TranscriptDelegate,
 * above a rounded input row. Each AppModel::changed signal requests a coalesced refresh. That
 * refresh runs sync() on the rows, starts or stops the spinner timer and repaints. When the
 * message count changed, it also scrolls to the newest message with a short animation. Sending
 * empties the field and passes the text to AppModel::ask. A filter on the list's viewport asks the
 * delegate for target rects to decide the mouse cursor.
 */
#include <Kobalind/Views/ChatView.h>

#include <Kobalind/Views/ChatTranscript.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/RoundedBox.h>
#include <Kobalind/Views/Theme.h>

#include <Kobalind/Model/AppModel.h>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace kobalind::app {

ChatView::ChatView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    white.setColor(QPalette::Base, Qt::white);
    setPalette(white);
    // Uses the class's own size constants, 720 × 560.
    setMinimumSize(minimumWidth, minimumHeight);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    list_ = new QListView;
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::NoFocus);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Scrolling by pixel suits rows whose heights differ widely.
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With Adjust, the list lays out again on resize, so sizeHint() is asked again at the new
    // width and the delegate's height cache starts over.
    list_->setResizeMode(QListView::Adjust);
    list_->setUniformItemSizes(false);
    list_->setPalette(white);
    list_->viewport()->setAutoFillBackground(true);
    // Tracking is needed so eventFilter() gets MouseMove events with no button held.
    list_->viewport()->setMouseTracking(true);
    list_->viewport()->installEventFilter(this);
    list_->verticalScrollBar()->setSingleStep(20);
    // The rows take this widget as parent, and the delegate takes the list as its view and parent.
    rows_ = new ChatTranscriptModel(model_, this);
    delegate_ = new TranscriptDelegate(model_, list_);
    list_->setItemDelegate(delegate_);
    list_->setModel(rows_);
    column->addWidget(list_, 1);

    auto* inputArea = new QWidget;
    auto* inputOuter = new QHBoxLayout(inputArea);
    inputOuter->setContentsMargins(30, 6, 30, 26);
    auto* box = new RoundedBox({.radius = 12, .fill = Theme::field(), .stroke = {}, .strokeWidth = 0});
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(10);
    input_ = new QLineEdit;
    input_->setFrame(false);
    input_->setFont(Fonts::ui(16));
    input_->setPlaceholderText(QString::fromUtf8("Frag nach Thema, Projekt oder «was habe ich zu X gespeichert?» …"));
    input_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    input_->setAttribute(Qt::WA_MacShowFocusRect, false);
    row->addWidget(input_, 1, Qt::AlignVCenter);
    // Stays hidden until the field holds text; see the textChanged connection below.
    askButton_ = new PetrolButton(QStringLiteral("Fragen"), PetrolButtonStyle{34, 14});
    askButton_->hide();
    row->addWidget(askButton_, 0, Qt::AlignVCenter);
    inputOuter->addWidget(box);
    column->addWidget(inputArea, 0);

    connect(input_, &QLineEdit::returnPressed, this, &ChatView::send);
    connect(askButton_, &QAbstractButton::clicked, this, &ChatView::send);
    // Any character counts, blanks too: the button only says there is something to send.
    connect(input_, &QLineEdit::textChanged, this, [this](const QString& text) { askButton_->setVisible(!text.isEmpty()); });

    spinner_ = new QTimer(this);
    // 83 ms per step times 12 spokes is about one full turn per second.
    spinner_->setInterval(83);
    connect(spinner_, &QTimer::timeout, this, [this] {
        delegate_->stepSpinner();
        const int row = rows_->busyRow();
        // Only the busy row's rect is repainted, and only while such a row exists.
        if (row >= 0) list_->viewport()->update(list_->visualRect(rows_->index(row)));
    });

    scrollAnimation_ = new QVariantAnimation(this);
    scrollAnimation_->setDuration(250);
    scrollAnimation_->setEasingCurve(QEasingCurve::InOutQuad);
    connect(scrollAnimation_, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { list_->verticalScrollBar()->setValue(value.toInt()); });

    // A burst of changed signals becomes a single refresh() call.
    connect(&model_, &AppModel::changed, this, [this] { refreshLater_.request(); });
    // Focusing the view puts the cursor in the input field.
    setFocusProxy(input_);
}

ChatView::~ChatView() = default;

void ChatView::send() {
    const QString text = input_->text();
    // Clearing the field fires textChanged, which hides the button again.
    input_->clear();
    model_.ask(text.toStdString());
}

void ChatView::refresh() {
    // The rows are synced first, so that busyRow() and rowOfMessage() see the new rows.
    const bool grew = rows_->sync();
    updateSpinner();
    list_->viewport()->update();
    // Any change in the message count scrolls, a shrinking reset included, as long as a message is
    // left.
    if (grew && rows_->messageCount() > 0) scrollToNewest();
}

void ChatView::updateSpinner() {
    // The timer runs only while an answer is pending and the view is shown.
    const bool spin = model_.chatBusy() && isVisible();
    if (spin && !spinner_->isActive()) spinner_->start();
    if (!spin) spinner_->stop();
}

void ChatView::scrollToNewest() {
    // Callers must make sure messageCount() > 0, or the index below wraps around.
    const QModelIndex last = rows_->index(rows_->rowOfMessage(rows_->messageCount() - 1));
    QScrollBar* bar = list_->verticalScrollBar();
    // Stopped first, so a running animation does not pull the bar back.
    scrollAnimation_->stop();
    list_->doItemsLayout(); // the inserted rows' places, before aiming at them
    const int from = bar->value();
    const QRect rect = list_->visualRect(last);
    // Lines up the newest row's bottom with the viewport's bottom; +1 is needed because
    // QRect::bottom() is inclusive. Example: a value of 100, a row bottom of 700 and a viewport
    // 500 tall give 301, clamped to the bar's range.
    const int to = std::clamp(from + rect.bottom() + 1 - list_->viewport()->height(), bar->minimum(), bar->maximum());
    // While hidden, or when there is nothing to move, the bar jumps straight to the target.
    if (!isVisible() || to == from) {
        bar->setValue(to);
        return;
    }
    scrollAnimation_->setStartValue(from);
    scrollAnimation_->setEndValue(to);
    scrollAnimation_->start();
}

QRect ChatView::targetRect(std::size_t messageIndex, MessageView::Hit hit) const {
    const int row = rows_->rowOfMessage(messageIndex);
    // Messages not yet synced into rows give an empty rect.
    if (row < 0) return {};
    return delegate_->targetRect(rows_->index(row), hit);
}

void ChatView::scrollToMessage(std::size_t messageIndex) {
    const int row = rows_->rowOfMessage(messageIndex);
    if (row < 0) return;
    scrollAnimation_->stop();
    list_->doItemsLayout();
    // This jumps with no animation; the one stopped above would otherwise move the bar afterwards.
    list_->scrollTo(rows_->index(row), QAbstractItemView::PositionAtTop);
}

void ChatView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Catches up on changes made while hidden and restarts the spinner, which updateSpinner()
    // starts only while visible.
    refresh();
}

void ChatView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Stops the spinner, because isVisible() is now false.
    updateSpinner();
}

bool ChatView::eventFilter(QObject* watched, QEvent* event) {
    // A pointing hand over the links and buttons painted in the transcript.
    if (watched == list_->viewport() && event->type() == QEvent::MouseMove) {
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        const QModelIndex index = list_->indexAt(at);
        bool onTarget = false;
        if (index.isValid())
            for (auto target : {MessageView::Hit::Target::openAll, MessageView::Hit::Target::remindAll})
                onTarget = onTarget || delegate_->targetRect(index, {target, -1}).contains(at);
        if (const ChatMessage* message = index.isValid() ? rows_->message(index.row()) : nullptr)
            for (int card = 0; card < static_cast<int>(message->cards.size()) && !onTarget; ++card)
                onTarget = delegate_->targetRect(index, {MessageView::Hit::Target::openCard, card}).contains(at);
        list_->viewport()->setCursor(onTarget ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
    // The event is never consumed; the list still gets every move.
    return QWidget::eventFilter(watched, event);
}

} // namespace kobalind::app
