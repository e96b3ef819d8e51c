#pragma once
// The chat window's content: the transcript of questions and answers about the saved tabs, and the
// input row. Keeps only the text being typed; the transcript, the busy flag and the availability of
// the language model belong to the AppModel, and every action is one of its operations. Redraws once
// per turn of the event loop after `changed()`.

#include <Kobalind/Views/MessageView.h>
#include <Kobalind/Views/ViewParts.h>

#include <QWidget>

#include <cstddef>

class QLineEdit;
class QListView;
class QTimer;
class QVariantAnimation;

namespace kobalind::app {

class AppModel;
class ChatTranscriptModel;
class PetrolButton;
class TranscriptDelegate;

class ChatView final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int minimumWidth = 720;
    static constexpr int minimumHeight = 560;

    explicit ChatView(AppModel& model, QWidget* parent = nullptr);
    ~ChatView() override;

    // Takes the input as it stands, empties the field and hands the text to AppModel::ask (which trims
    // it and ignores blanks and questions sent while an answer is being computed).
    void send();

    // Parts, for tests and the render helper.
    QLineEdit* inputField() const { return input_; }
    PetrolButton* askButton() const { return askButton_; }
    QListView* transcriptView() const { return list_; }
    ChatTranscriptModel* transcriptModel() const { return rows_; }
    // Where a message's link or card button lies, in the transcript viewport's coordinates.
    QRect targetRect(std::size_t messageIndex, MessageView::Hit hit) const;
    // Brings the message into view at once.
    void scrollToMessage(std::size_t messageIndex);

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void refresh();
    void scrollToNewest();
    void updateSpinner();

    AppModel& model_;
    QListView* list_ = nullptr;
    ChatTranscriptModel* rows_ = nullptr;
    TranscriptDelegate* delegate_ = nullptr;
    QLineEdit* input_ = nullptr;
    PetrolButton* askButton_ = nullptr;
    QTimer* spinner_ = nullptr;
    QVariantAnimation* scrollAnimation_ = nullptr;
    CoalescedRefresh refreshLater_{this, [this] { refresh(); }};
};

} // namespace kobalind::app
