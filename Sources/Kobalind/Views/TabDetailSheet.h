#pragma once
// The sheet over the library window in which the user looks at one saved tab and edits what belongs to
// the user: the note, the reminder and the projects the page matters for. It works on a copy of the tab
// (the draft); only "Speichern" hands the edited copy to the model. "Abbrechen", Escape or closing the
// window drop the edits; "Im Browser öffnen" (or "In Chromium öffnen", naming the browser in use) opens
// the page and leaves the sheet as it is.
//
// A window-modal dialog; every way of closing it calls `onClose` once (the library window's clears the
// model's detail tab). Return in the project field adds the name; elsewhere (but in the note) it saves.

#include <KobalindCore/Values/Models.h>

#include <QDateTime>
#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QDateTimeEdit;
class QHBoxLayout;
class QVBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kobalind::app {

class AppModel;
class PetrolButton;
class WrappingLabel;

class TabDetailSheet final : public QDialog {
    Q_OBJECT
  public:
    static constexpr int sheetWidth = 600;

    TabDetailSheet(AppModel& model, const SavedTab& tab, std::function<void()> onClose, QWidget* parent = nullptr);
    ~TabDetailSheet() override;

    // 09:00 local time on the calendar day 24 hours after `now`.
    static QDateTime defaultReminder(Date now);
    // The line under the title: domain, the saved window and the topic, as far as the library has them.
    static QString originLine(const LibraryData& data, const SavedTab& tab);
    static QString originLine(const SavedWindow* window, const Topic* topic, const SavedTab& tab);

    const Uuid& tabId() const { return draft_.id; }
    // The draft with the sheet's edits so far (the note as typed, the reminder as set).
    SavedTab editedTab() const;
    // What "Speichern" hands to the model: the tab as the library holds it now (`current`; none when
    // it is gone), with only the fields the user changed in the sheet taken from the edits. A field
    // left alone keeps what another program (the command-line server, through a reload) wrote while
    // the sheet was open.
    SavedTab changesOnto(const SavedTab* current) const;
    bool hasReminder() const;
    QDateTime reminderDate() const;
    QStringList projects() const;
    QString reminderText() const;

    void addProject();
    void removeProject(const QString& name);
    void save();
    // Closes without calling onClose (the owner closed it).
    void dismiss();

    QPlainTextEdit* noteEditor() const { return note_; }
    QCheckBox* reminderCheck() const { return reminderCheck_; }
    QDateTimeEdit* datePicker() const { return picker_; }
    QLineEdit* projectField() const { return projectField_; }
    QPushButton* openButton() const { return openButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    PetrolButton* saveButton() const { return saveButton_; }
    QString titleText() const;
    QString originText() const;

    void reject() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The sheet's parts, top to bottom, each added to `column`.
    void addHeader(QVBoxLayout* column);
    void addSummary(QVBoxLayout* column);
    void addNote(QVBoxLayout* column);
    void addReminder(QVBoxLayout* column);
    void addProjects(QVBoxLayout* column);
    void addButtons(QVBoxLayout* column);
    void finish(bool notify);
    void rebuildChips();
    void updateReminder();
    void refreshOrigin();
    // The library changed (a reload, another program's note or reminder): the fields left alone
    // take over the library's values.
    void followLibrary();

    AppModel& model_;
    SavedTab draft_;
    // The editable fields as the sheet first showed them.
    struct Shown {
        QString note;
        bool hasReminder = false;
        QDateTime reminderDate;
        std::vector<std::string> projects;
    } shown_;
    std::function<void()> onClose_;
    bool closed_ = false;

    WrappingLabel* title_ = nullptr;
    QLabel* origin_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QCheckBox* reminderCheck_ = nullptr;
    QDateTimeEdit* picker_ = nullptr;
    QLabel* reminderLabel_ = nullptr;
    QHBoxLayout* projectRow_ = nullptr;
    QList<QWidget*> chips_;
    QLineEdit* projectField_ = nullptr;
    QPushButton* openButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
    PetrolButton* saveButton_ = nullptr;
};

} // namespace kobalind::app
