#pragma once
// The context window's content: what the user works on, from which project hints are made. The
// connected project folders (each with its project count and whether it still exists), a short free
// text, how often hints may come, the configuration block for desktop AI clients, and a button that
// looks for hints at once.
//
// Keeps only the free-text working copy, whether it is being edited and whether the block was
// copied; everything else is read from the AppModel at each refresh (one per turn of the event loop
// after `changed()`). Project counts come from a ProjectCounter off the main thread, only while the
// view is shown.

#include <Kobalind/Views/FolderPicker.h>
#include <Kobalind/Views/ViewParts.h>
#include <Kobalind/Services/ProjectCounter.h>

#include <QWidget>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace kobalind::app {

class AppModel;
class LinkButton;
class PetrolButton;

class ContextView final : public QWidget {
    Q_OBJECT
  public:
    static constexpr int contentWidth = 720;

    // `count` replaces the disk count of the project counter (tests); empty: ContextReader.
    explicit ContextView(AppModel& model, QWidget* parent = nullptr, ProjectCounter::CountFunction count = {});
    ~ContextView() override;

    // The folder picker used by "Ordner wählen …"; the default is the modal dialog.
    void setFolderPicker(FolderPicker picker);

    // A folder row's subtitle for a count (none: not counted yet).
    static QString folderSubtitle(std::optional<std::size_t> projectCount);

    QSize sizeHint() const override;

    // Lets the user pick a folder and connects it; cancelling changes nothing.
    void chooseFolder();

    // State and controls, for tests and the render helper.
    ProjectCounter& projectCounter() { return counter_; }
    bool editing() const { return editing_; }
    bool copied() const { return copied_; }
    QPushButton* chooseFolderButton() const { return chooseButton_; }
    QPushButton* copyButton() const { return copyButton_; }
    LinkButton* editButton() const { return editButton_; }
    QPlainTextEdit* freeTextEditor() const { return freeTextEditor_; }
    QComboBox* hintsPerDayPicker() const { return perDayPicker_; }
    QComboBox* hintHourPicker() const { return hourPicker_; }
    PetrolButton* searchHintsButton() const { return searchButton_; }
    QLabel* noticeLabel() const { return noticeLabel_; }
    int folderRowCount() const;
    LinkButton* removeButton(int folderRow) const;
    QString folderRowText(int folderRow) const; // title, subtitle and status, one per line

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    class Row;
    struct FolderRow;

    // The view's parts, top to bottom, each added to `column`.
    void addFolderAndClaudeRows(QVBoxLayout* column);
    void addFreeTextRow(QVBoxLayout* column);
    void addSchedule(QVBoxLayout* column);
    void refresh();
    void rebuildFolderRows(const std::vector<std::string>& folders);
    void updateFolderRows();
    void toggleEditing();
    void searchHints();

    AppModel& model_;
    ProjectCounter counter_;
    FolderPicker picker_;
    bool editing_ = false;
    bool copied_ = false;
    CoalescedRefresh refreshLater_{this, [this] { refresh(); }};

    QVBoxLayout* folderLayout_ = nullptr;
    std::vector<FolderRow> folderRows_;
    std::vector<std::string> shownFolders_;
    Row* addRow_ = nullptr;
    Row* freeTextRow_ = nullptr;
    QPushButton* chooseButton_ = nullptr;
    QPushButton* copyButton_ = nullptr;
    LinkButton* editButton_ = nullptr;
    QWidget* editorPanel_ = nullptr;
    QPlainTextEdit* freeTextEditor_ = nullptr;
    QComboBox* perDayPicker_ = nullptr;
    QComboBox* hourPicker_ = nullptr;
    PetrolButton* searchButton_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
};

} // namespace kobalind::app
