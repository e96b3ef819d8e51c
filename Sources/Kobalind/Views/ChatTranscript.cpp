/*
 * Maps AppModel's chat onto list rows and paints them. ChatTranscriptModel keeps a snapshot of the
 * message count, the last message's id and the intro and busy flags. Every row count and row kind
 * is worked out from that snapshot, so the rows change only when sync() compares it with the
 * AppModel and announces inserts, removals or a reset. TranscriptDelegate measures and paints each
 * row kind, keeping message heights by id for one viewport width. It remembers the target under a
 * left press, and a release on that same target turns into AppModel calls. Both sizeHint and paint
 * choose their branch through kind().
 */
#include <Kobalind/Views/ChatTranscript.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/TextBlock.h>
#include <Kobalind/Views/Theme.h>

#include <Kobalind/Model/AppModel.h>

#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <cmath>
#include <numbers>

namespace kobalind::app {

namespace {
// The first item row already carries MessageView::itemGap above it, so this spacer adds only what
// is left of the 24 px. The footer has no such subtraction because each gap sits above its item,
// not below it.
constexpr int headerHeight = 24 - static_cast<int>(MessageView::itemGap); // 24 above the first item in all
constexpr int footerHeight = 24;
// The spinner's square side, which is also the least height of the busy row's content.
constexpr double spinnerSize = 16;
// The number of spokes; spinnerStep_ is read modulo this value, so the bright spoke goes round
// once every twelve steps.
constexpr int spinnerTicks = 12;

// The same title feeds DisplayRole, introHeight() and paintIntro(), so the measured height and the
// drawn text agree.
QString introTitle() { return QStringLiteral("Frag deine gespeicherten Tabs."); }
// Both introHeight() and paintIntro() ask the model for aiAvailable() each time they run, so the
// height and the drawing use the same variant.
QString introText(bool aiAvailable) {
    return aiAvailable ? QString::fromUtf8("Das Sprachmodell sucht die passenden Tabs und sagt dir, warum sie "
                                           "passen. Alles bleibt auf deinem Computer.")
                       : QString::fromUtf8("Auf diesem Computer gibt es kein Sprachmodell. Du bekommst trotzdem die "
                                           "besten Treffer nach Stichwörtern, nur ohne Begründung.");
}
// Shared by data(), sizeHint() and paintBusy().
QString busyText() { return QString::fromUtf8("Suche in deinen Tabs …"); }
} // namespace

// --- rows -----------------------------------------------------------------------------------------

ChatTranscriptModel::ChatTranscriptModel(const AppModel& model, QObject* parent)
    : QAbstractListModel(parent), model_(model) {
    // The snapshot is taken here so the first rowCount() matches the chat without a sync() call.
    // lastId_ stays empty only while the chat is empty.
    const auto& chat = model_.chat();
    intro_ = chat.empty();
    count_ = chat.size();
    if (!chat.empty()) lastId_ = chat.back().id;
    busy_ = model_.chatBusy();
}

int ChatTranscriptModel::rowCount(const QModelIndex& parent) const {
    // A flat list: no index has children.
    if (parent.isValid()) return 0;
    // The count comes from the snapshot, not from chat().size(). Example: an empty chat with no
    // answer pending gives 3 rows (header, intro, footer). Two messages with an answer pending
    // give 5 rows.
    return 2 + (intro_ ? 1 : 0) + static_cast<int>(count_) + (busy_ ? 1 : 0);
}

ChatTranscriptModel::Kind ChatTranscriptModel::kind(int row) const {
    // The checks run in order, so the spacers win over every other kind. Any row at or below 0 is
    // the header, and any row at or past the last is the footer. Example with 2 messages and busy:
    // 0 header, 1–2 messages, 3 busy, 4 footer.
    const int last = rowCount() - 1;
    if (row <= 0) return Kind::header;
    if (row >= last) return Kind::footer;
    if (intro_ && row == 1) return Kind::intro;
    // With the intro and busy both on, busy is row 2, between the intro at row 1 and the footer at
    // row 3.
    if (busy_ && row == last - 1) return Kind::busy;
    return Kind::message;
}

const ChatMessage* ChatTranscriptModel::message(int row) const {
    if (kind(row) != Kind::message) return nullptr;
    // The row is turned into an index into the chat by subtracting firstMessageRow(), which is 1
    // or 2 depending on the intro.
    const std::size_t index = static_cast<std::size_t>(row - firstMessageRow());
    const auto& chat = model_.chat();
    // The index is checked against both the live chat and count_. If the chat shrank before sync()
    // ran, rows from the old snapshot give null instead of reading past the end.
    return index < chat.size() && index < count_ ? &chat[index] : nullptr;
}

int ChatTranscriptModel::rowOfMessage(std::size_t messageIndex) const {
    // Returns -1 for messages that are not rows yet because sync() has not counted them.
    return messageIndex < count_ ? firstMessageRow() + static_cast<int>(messageIndex) : -1;
}

// Busy is always the row just above the footer.
int ChatTranscriptModel::busyRow() const { return busy_ ? rowCount() - 2 : -1; }

QVariant ChatTranscriptModel::data(const QModelIndex& index, int role) const {
    // An invalid index or a row past the end gives an empty QVariant for every role.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Kind k = kind(index.row());
    if (role == kindRole) return static_cast<int>(k);
    // Only message rows answer this role; other kinds fall through to the empty result at the end.
    if (role == messageIndexRole && k == Kind::message) return index.row() - firstMessageRow();
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        switch (k) {
        case Kind::intro: return introTitle();
        case Kind::busy: return busyText();
        case Kind::message:
            // A row whose message has gone since the last sync gives empty text, not a dangling
            // read.
            if (const ChatMessage* m = message(index.row())) return QString::fromStdString(m->text);
            return {};
        // The spacers carry no text.
        default: return {};
        }
    }
    return {};
}

Qt::ItemFlags ChatTranscriptModel::flags(const QModelIndex& index) const {
    // Rows are enabled but never selectable or editable.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

bool ChatTranscriptModel::sync() {
    const auto& chat = model_.chat();
    const bool busy = model_.chatBusy();
    // A replacement is detected in one of three ways: the chat got shorter; the message at the old
    // last position has a different id; or the chat is empty while the intro is hidden. lastId_
    // always holds a value when count_ > 0, so the dereference only happens then.
    const bool replaced = chat.size() < count_ || (count_ > 0 && chat[count_ - 1].id != *lastId_) ||
                          (chat.empty() && !intro_);
    // Kept so the return value reports whether the message count moved, which ChatView uses to
    // decide whether to scroll.
    const std::size_t before = count_;
    if (replaced) {
        // Everything is reset at once, because a changed transcript cannot be described as plain
        // inserts.
        beginResetModel();
        intro_ = chat.empty();
        count_ = chat.size();
        busy_ = busy;
        lastId_ = chat.empty() ? std::nullopt : std::optional(chat.back().id);
        endResetModel();
        // Even after a reset this is false when the new transcript has as many messages as the old
        // one.
        return count_ != before;
    }
    // The steps below go in a fixed order: remove busy, remove intro, insert messages, insert
    // busy. Each begin call then works out its rows from the layout as the earlier steps left it.
    if (busy_ && !busy) {
        // This must run before busy_ is cleared, because busyRow() depends on it.
        const int row = busyRow();
        beginRemoveRows({}, row, row);
        busy_ = false;
        endRemoveRows();
    }
    if (intro_ && !chat.empty()) {
        // The intro is always row 1, just under the header.
        beginRemoveRows({}, 1, 1);
        intro_ = false;
        endRemoveRows();
    }
    if (chat.size() > count_) {
        // New rows go right after the last known message. Example: no intro, count_ 2, chat size 4
        // gives first = 1 + 2 = 3, so rows 3–4 are inserted.
        const int first = firstMessageRow() + static_cast<int>(count_);
        beginInsertRows({}, first, first + static_cast<int>(chat.size() - count_) - 1);
        count_ = chat.size();
        lastId_ = chat.back().id;
        endInsertRows();
    }
    if (!busy_ && busy) {
        // The old footer's position; the busy row goes in there and pushes the footer down one
        // row.
        const int row = rowCount() - 1;
        beginInsertRows({}, row, row);
        busy_ = true;
        endInsertRows();
    }
    return count_ != before;
}

// --- painting and clicks --------------------------------------------------------------------------

TranscriptDelegate::TranscriptDelegate(AppModel& model, QListView* view)
    : QStyledItemDelegate(view), model_(model), view_(view) {}

// Both sizing and painting use the viewport width, so the measured heights fit what is drawn.
double TranscriptDelegate::rowWidth() const { return view_->viewport()->width(); }

// A fresh layout is built on every call, using the model's current time; only heights are cached.
MessageView::Layout TranscriptDelegate::layoutFor(const ChatMessage& message) const {
    return MessageView::Layout(message, rowWidth(), model_.now(), view_);
}

double TranscriptDelegate::introHeight() const {
    // The text width is the row less both side insets, but never below 100 px.
    const double width = std::max(100.0, rowWidth() - 2 * MessageView::sideInset);
    // Title height, 8 px, then body height: the same spacing that paintIntro() uses.
    return TextBlock(introTitle(), Fonts::ui(22, QFont::Bold), width).height() + 8 +
           TextBlock(introText(model_.aiAvailable()), Fonts::ui(15), width).height();
}

QSize TranscriptDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const auto* rows = qobject_cast<const ChatTranscriptModel*>(index.model());
    const int width = static_cast<int>(rowWidth());
    // A model of any other type gets zero-height rows.
    if (!rows) return {width, 0};
    switch (rows->kind(index.row())) {
    case ChatTranscriptModel::Kind::header: return {width, headerHeight};
    case ChatTranscriptModel::Kind::footer: return {width, footerHeight};
    case ChatTranscriptModel::Kind::intro:
        // Heights are rounded up so that fractional text heights never clip the row.
        return {width, static_cast<int>(std::ceil(MessageView::itemGap + introHeight()))};
    case ChatTranscriptModel::Kind::busy: {
        // Measured at width 1000, the same width paintBusy() draws it at.
        const double text = TextBlock(busyText(), Fonts::ui(14), 1000).height();
        return {width, static_cast<int>(std::ceil(MessageView::itemGap + std::max(spinnerSize, text)))};
    }
    case ChatTranscriptModel::Kind::message: break;
    }
    const ChatMessage* message = rows->message(index.row());
    // A row whose message has gone still keeps its gap height.
    if (!message) return {width, static_cast<int>(MessageView::itemGap)};
    // Cached heights are valid for one width only. Any change of viewport width drops them all,
    // and they are measured again as rows are asked for.
    if (heightsWidth_ != width) {
        heights_.clear();
        heightsWidth_ = width;
    }
    const auto cached = heights_.find(message->id);
    // A cache hit by message id; the entry is not checked against the message's content.
    if (cached != heights_.end()) return {width, cached->second};
    const int height =
        static_cast<int>(std::ceil(MessageView::Layout(*message, rowWidth(), model_.now(), view_, true).height()));
    heights_.emplace(message->id, height);
    return {width, height};
}

void TranscriptDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* rows = qobject_cast<const ChatTranscriptModel*>(index.model());
    if (!rows) return;
    switch (rows->kind(index.row())) {
    case ChatTranscriptModel::Kind::intro: paintIntro(*painter, option.rect); return;
    case ChatTranscriptModel::Kind::busy: paintBusy(*painter, option.rect); return;
    case ChatTranscriptModel::Kind::message: break;
    // The header and footer paint nothing.
    default: return;
    }
    const ChatMessage* message = rows->message(index.row());
    if (!message) return;
    const MessageView::Hit pressed =
        pressed_ && pressed_->index == index ? pressed_->hit : MessageView::Hit{};
    layoutFor(*message).paint(*painter, option.rect.topLeft(), pressed, view_);
}

void TranscriptDelegate::paintIntro(QPainter& painter, const QRect& rect) const {
    const double width = std::max(100.0, rowWidth() - 2 * MessageView::sideInset);
    // The drawing starts below the itemGap that sizeHint() added above the content.
    const QPointF at(rect.left() + MessageView::sideInset, rect.top() + MessageView::itemGap);
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    const TextBlock title(introTitle(), Fonts::ui(22, QFont::Bold), width);
    painter.setPen(Theme::ink());
    title.draw(painter, at);
    painter.setPen(Theme::secondary());
    TextBlock(introText(model_.aiAvailable()), Fonts::ui(15), width).draw(painter, at + QPointF(0, title.height() + 8));
    painter.restore();
}

void TranscriptDelegate::paintBusy(QPainter& painter, const QRect& rect) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const TextBlock text(busyText(), Fonts::ui(14), 1000);
    // The content band is as tall as the taller of the spinner and the text; both are centred in
    // it.
    const double rowHeight = std::max(spinnerSize, text.height());
    const double top = rect.top() + MessageView::itemGap;
    const QPointF centre(rect.left() + MessageView::sideInset + spinnerSize / 2, top + rowHeight / 2);
    // An indeterminate spinner: twelve spokes, the brightest one moving on with every step.
    for (int i = 0; i < spinnerTicks; ++i) {
        // Spokes run clockwise from the top. The direction below is (sin, -cos) because y grows
        // downward, so i = 0 points up and i = 3 points right.
        const double angle = 2 * std::numbers::pi * i / spinnerTicks;
        // This is how many steps ago spoke i was the brightest; the second modulo keeps it in 0–11
        // when spinnerStep_ - i is negative. Example: step 1 and i = 3 give (-2 % 12 + 12) % 12 =
        // 10.
        const int age = ((spinnerStep_ - i) % spinnerTicks + spinnerTicks) % spinnerTicks;
        QColor color = Theme::secondary();
        // Opacity falls from 1.0 at age 0 to 0.25 at age 11. Example: age 10 gives 1 - 0.75 * 10 /
        // 11 ≈ 0.32.
        color.setAlphaF(1.0 - 0.75 * age / (spinnerTicks - 1));
        painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
        const QPointF direction(std::sin(angle), -std::cos(angle));
        // Each spoke runs from radius 3.8 to 7.2, inside the 8 px half-size of the square.
        painter.drawLine(centre + direction * 3.8, centre + direction * 7.2);
    }
    painter.setPen(Theme::secondary());
    // The text starts 8 px to the right of the spinner square.
    text.draw(painter, QPointF(rect.left() + MessageView::sideInset + spinnerSize + 8, top + (rowHeight - text.height()) / 2));
    painter.restore();
}

QRect TranscriptDelegate::targetRect(const QModelIndex& index, MessageView::Hit hit) const {
    const auto* rows = qobject_cast<const ChatTranscriptModel*>(index.model());
    const ChatMessage* message = rows ? rows->message(index.row()) : nullptr;
    if (!message) return {};
    // The layout gives the rect relative to the row's top-left corner.
    const QRectF rect = layoutFor(*message).rectOf(hit);
    if (rect.isEmpty()) return {};
    // Moved by the row's position in the viewport, then rounded outward to whole pixels.
    return rect.translated(view_->visualRect(index).topLeft()).toAlignedRect();
}

bool TranscriptDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const auto* rows = qobject_cast<const ChatTranscriptModel*>(index.model());
    const ChatMessage* message = rows ? rows->message(index.row()) : nullptr;
    MessageView::Hit hit;
    std::optional<MessageView::Layout> layout;
    // Only a left button on a message row is hit-tested; in every other case hit stays
    // default-constructed.
    if (message && mouse->button() == Qt::LeftButton) {
        layout.emplace(layoutFor(*message));
        // The hit test works in row-local coordinates, like rectOf() in targetRect().
        hit = layout->hitTest(mouse->position() - QPointF(option.rect.topLeft()));
    }
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        if (hit.target == MessageView::Hit::Target::none) return false;
        // A persistent index follows the row if rows are inserted above it before the release.
        pressed_ = Pressed{QPersistentModelIndex(index), hit};
        view_->viewport()->update(option.rect);
        // The press is consumed, so the view does not handle it as well.
        return true;
    }
    // Release: act only when it ends on the target that was pressed.
    if (!pressed_) return false;
    const bool same = pressed_->index == index && pressed_->hit == hit;
    // The pressed row's rect is read before pressed_ is reset, so its pressed look can be
    // repainted away.
    const QRect pressedRect = view_->visualRect(pressed_->index);
    pressed_.reset();
    view_->viewport()->update(pressedRect);
    // The action runs only after the pressed state is cleared. perform() changes the model, which
    // can trigger a sync and new rows.
    if (same && message) perform(*message, hit);
    return true;
}

void TranscriptDelegate::perform(const ChatMessage& message, MessageView::Hit hit) {
    // Copies first: the calls below change the model, which may replace what `message` refers to.
    std::vector<SavedTab> tabs;
    // Each card's tab is copied in card order, so hit.card indexes this vector the way it indexes
    // message.cards.
    for (const ChatCard& card : message.cards) tabs.push_back(card.tab);
    switch (hit.target) {
    case MessageView::Hit::Target::openAll: model_.open(tabs); break;
    // The reminder date comes from MessageView::nextMonday applied to the model's current time.
    case MessageView::Hit::Target::remindAll: model_.setReminder(tabs, MessageView::nextMonday(model_.now())); break;
    case MessageView::Hit::Target::openCard:
        // A card index outside the copied tabs does nothing.
        if (hit.card >= 0 && hit.card < static_cast<int>(tabs.size())) model_.open({tabs[hit.card]});
        break;
    case MessageView::Hit::Target::none: break;
    }
}

} // namespace kobalind::app
