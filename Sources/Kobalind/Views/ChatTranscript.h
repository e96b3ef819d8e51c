#pragma once
// The chat window's transcript as a list: a model of rows over AppModel::chat and a delegate that
// paints each row (MessageView) and turns clicks on its links and buttons into AppModel calls. Only
// rows in view are painted; row heights are kept per message for the current width, so a long
// transcript costs its visible messages.
//
// Rows, top to bottom: a spacer, the intro (only while the transcript is empty), one row per message,
// the busy row (only while an answer is being computed), a spacer. Every item row carries the 18 px
// gap above it; the two spacers make the 24 px above the first item and below the last.

#include <Kobalind/Views/MessageView.h>

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <cstddef>
#include <optional>
#include <unordered_map>

class QListView;

namespace kobalind::app {

class AppModel;

class ChatTranscriptModel final : public QAbstractListModel {
    Q_OBJECT
  public:
    enum class Kind { header, intro, message, busy, footer };
    static constexpr int kindRole = Qt::UserRole + 1;         // int(Kind)
    static constexpr int messageIndexRole = Qt::UserRole + 2; // index into AppModel::chat

    explicit ChatTranscriptModel(const AppModel& model, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    Kind kind(int row) const;
    // The message shown in a row, or null when the row shows none (or the transcript changed since the
    // last sync).
    const ChatMessage* message(int row) const;
    int rowOfMessage(std::size_t messageIndex) const;
    int busyRow() const; // -1 while not busy
    std::size_t messageCount() const { return count_; }

    // Brings the rows in line with the model: appended messages become inserted rows, a replaced
    // transcript resets the list. True when the number of messages changed.
    bool sync();

  private:
    int firstMessageRow() const { return intro_ ? 2 : 1; }

    const AppModel& model_;
    bool intro_ = true;
    std::size_t count_ = 0;
    std::optional<Uuid> lastId_;
    bool busy_ = false;
};

class TranscriptDelegate final : public QStyledItemDelegate {
    Q_OBJECT
  public:
    TranscriptDelegate(AppModel& model, QListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // The target's rectangle in viewport coordinates (empty when the row has no such target).
    QRect targetRect(const QModelIndex& index, MessageView::Hit hit) const;

    // Advances the busy row's spinner by one step.
    void stepSpinner() { ++spinnerStep_; }

  private:
    double rowWidth() const;
    MessageView::Layout layoutFor(const ChatMessage& message) const;
    void perform(const ChatMessage& message, MessageView::Hit hit);
    void paintIntro(QPainter& painter, const QRect& rect) const;
    void paintBusy(QPainter& painter, const QRect& rect) const;
    double introHeight() const;

    AppModel& model_;
    QListView* view_;
    mutable std::unordered_map<Uuid, int> heights_; // per message at heightsWidth_
    mutable double heightsWidth_ = -1;
    struct Pressed {
        QPersistentModelIndex index;
        MessageView::Hit hit;
    };
    std::optional<Pressed> pressed_;
    int spinnerStep_ = 0;
};

} // namespace kobalind::app
