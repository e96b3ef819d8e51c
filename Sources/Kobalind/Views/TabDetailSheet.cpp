/*
 * Builds a modal sheet for editing one saved tab's note, reminder and project tags. The
 * constructor calls the add* steps top to bottom, and later steps use widgets that earlier ones
 * made. The sheet edits draft_, a copy refreshed from the library when it opens, and records in
 * shown_ what each field first showed. followLibrary brings untouched fields up to date when the
 * library changes. changesOnto writes back only the fields the user changed, onto the library's
 * current tab. Every way of closing goes through finish, which acts once and may call onClose_.
 */
#include "TabDetailSheet.h"

#include "Fonts.h"
#include "LetterChip.h"
#include "PetrolButtonStyle.h"
#include "PlainToolTip.h"
#include "RoundedBox.h"
#include "Symbols.h"
#include "TextLines.h"
#include "Theme.h"
#include "ViewParts.h"
#include "WrappingLabel.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Views/Appearance.h>
#include <KobalindCore/Values/Fmt.h>

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimeZone>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kobalind::app {

namespace {

// Stroke colour shared by the note box and the reminder box.
const QColor borderGrey(216, 216, 221);

// Both conversions go through whole milliseconds since the epoch; toDateTime truncates anything
// finer in a Date.
Date toDate(const QDateTime& dt) { return Date(std::chrono::milliseconds(dt.toMSecsSinceEpoch())); }

QDateTime toDateTime(Date date) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// The small caption above a field, with its 6 px below.
QLabel* fieldLabel(const QString& text, QWidget* parent) {
    auto* l = makeLabel(text, {.font = Fonts::ui(14.5), .color = Theme::secondary()}, parent);
    l->setContentsMargins(0, 0, 0, 6);
    return l;
}

// Where the text of a check box at the top of its row stands: the style centres its label's line in
// the contents rectangle, as tall as the check box asks to be.
qreal checkBoxBaseline(const QCheckBox& check) {
    // The option describes the check box as the style would see it at its size hint, so
    // SE_CheckBoxContents gives the rectangle its label is laid out in.
    QStyleOptionButton option;
    option.initFrom(&check);
    option.text = check.text();
    option.rect = QRect(QPoint(0, 0), check.sizeHint());
    const QRect contents = check.style()->subElementRect(QStyle::SE_CheckBoxContents, &option, &check);
    const QFontMetricsF metrics(check.font());
    // The text line (ascent plus descent) is centred in the contents. For example, top 2, height
    // 20, ascent 13 and descent 4 give 2 + (20 − 17) / 2 + 13 = 16.5.
    return contents.top() + (contents.height() - metrics.ascent() - metrics.descent()) / 2 + metrics.ascent();
}

// A caption and a check box side by side at the top of `row`, their texts on one baseline: whichever
// text would stand higher is moved down by the difference, to the nearest pixel.
void addOnOneBaseline(QHBoxLayout& row, QLabel& caption, QCheckBox& check) {
    caption.setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const QMargins margins = caption.contentsMargins();
    const qreal captionBaseline = margins.top() + QFontMetricsF(caption.font()).ascent();
    // A positive shift means the check box's text stands lower, so the caption gets extra top
    // margin; a negative shift pushes the check box column down instead. Example: a check baseline
    // of 16.5 against a caption baseline of 14 gives a shift of 3.
    const int shift = qRound(checkBoxBaseline(check) - captionBaseline);
    caption.setContentsMargins(margins.left(), margins.top() + std::max(shift, 0), margins.right(), margins.bottom());
    auto* checkColumn = new QVBoxLayout;
    checkColumn->setContentsMargins(0, std::max(-shift, 0), 0, 0);
    checkColumn->addWidget(&check);
    // The stretch keeps the check box at the top of its column instead of centred in the row's
    // height.
    checkColumn->addStretch(1);
    row.addWidget(&caption, 0, Qt::AlignTop);
    row.addStretch(1);
    row.addLayout(checkColumn);
}

// A box with rounded corners (radius 10) stroked 1.5 px in the border grey, filled white or not.
RoundedBox* fieldBox(bool filled, QWidget* parent) {
    return new RoundedBox({.radius = 10, .fill = filled ? std::optional<QColor>(Qt::white) : std::nullopt,
                           .stroke = borderGrey, .strokeWidth = 1.5},
                          parent);
}

// A capsule behind its children.
class Capsule final : public QWidget {
  public:
    Capsule(const QColor& fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // A radius of half the height makes both ends full semicircles whatever the width.
        const qreal r = height() / 2.0;
        path.addRoundedRect(QRectF(rect()), r, r);
        p.fillPath(path, fill_);
    }

  private:
    QColor fill_;
};

} // namespace

// Header: badge, title and origin.
void TabDetailSheet::addHeader(QVBoxLayout* column) {
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    header->setContentsMargins(0, 0, 0, 14);
    header->addWidget(new LetterChip(draft_, 30, this), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    title_ = new WrappingLabel(QStringLiteral("Tab: ") + q(draft_.title), Fonts::ui(19, QFont::Bold), Theme::ink(), 2,
                               this);
    // 56 is the column's 28 px margin on both sides, 30 the chip and 12 the header's spacing, so
    // the title gets exactly the width beside the chip.
    title_->setFixedWidth(sheetWidth - 56 - 30 - 12);
    titles->addWidget(title_);
    origin_ = makeLabel({}, {.font = Fonts::ui(14), .color = Theme::secondary()}, this);
    origin_->setFixedWidth(sheetWidth - 56 - 30 - 12);
    titles->addWidget(origin_);
    header->addLayout(titles, 1);
    column->addLayout(header);
    // refreshOrigin elides to origin_->width(), so it must run after the fixed width is set.
    refreshOrigin();
    connect(&model_, &AppModel::libraryChanged, this, &TabDetailSheet::followLibrary);
    // The browser in use may connect or leave while the sheet is open.
    connect(&model_, &AppModel::changed, this, [this] {
        const QString text = QString::fromStdString(model_.openInBrowserText());
        // Comparing first avoids setting the text again on every model change.
        if (openButton_->text() != text) openButton_->setText(text);
    });
}

void TabDetailSheet::addSummary(QVBoxLayout* column) {
    // Without a summary there is neither label nor spacing, and the note follows the header
    // directly.
    if (draft_.summary.empty()) return;
    QColor ink = Theme::ink();
    ink.setAlphaF(0.85f);
    auto* summary =
        new WrappingLabel(QStringLiteral("Zusammenfassung: ") + q(draft_.summary), Fonts::ui(14), ink, 0, this);
    summary->setFixedWidth(sheetWidth - 56);
    // Fixing the height to heightForWidth at that width lets the fixed-size column make room for
    // the whole wrapped summary.
    summary->setFixedHeight(summary->heightForWidth(sheetWidth - 56));
    summary->setContentsMargins(0, 0, 0, 0);
    column->addWidget(summary);
    column->addSpacing(14);
}

// Note.
void TabDetailSheet::addNote(QVBoxLayout* column) {
    column->addWidget(fieldLabel(QStringLiteral("Deine Notiz"), this));
    auto* noteBox = fieldBox(true, this);
    noteBox->setFixedHeight(96);
    auto* noteLayout = new QVBoxLayout(noteBox);
    noteLayout->setContentsMargins(10, 10, 10, 10);
    note_ = new QPlainTextEdit(noteBox);
    note_->setFrameShape(QFrame::NoFrame);
    note_->setFont(Fonts::ui(15));
    note_->setPlainText(q(draft_.note));
    // Tab moves the focus instead of inserting a tab character, which keeps Tab able to lead
    // through the sheet.
    note_->setTabChangesFocus(true);
    note_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    note_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With no document margin, the layout's 10 px margins alone set the text inside the box's
    // stroke.
    note_->document()->setDocumentMargin(0);
    QPalette notePal = note_->palette();
    // A transparent base and no autofilled viewport let the white RoundedBox show through.
    notePal.setColor(QPalette::Base, Qt::transparent);
    notePal.setColor(QPalette::Text, Theme::ink());
    note_->setPalette(notePal);
    note_->viewport()->setAutoFillBackground(false);
    noteLayout->addWidget(note_);
    column->addWidget(noteBox);
    column->addSpacing(14);
}

// Reminder.
void TabDetailSheet::addReminder(QVBoxLayout* column) {
    auto* reminderCaption = new QHBoxLayout;
    reminderCheck_ = new QCheckBox(QStringLiteral("Erinnerung an"), this);
    reminderCheck_->setFont(Fonts::ui(14));
    reminderCheck_->setChecked(draft_.reminderAt.has_value());
    // The caption label belongs to the sheet; addOnOneBaseline only places it next to the check
    // box.
    addOnOneBaseline(*reminderCaption, *fieldLabel(QStringLiteral("Erinnere mich"), this), *reminderCheck_);
    column->addLayout(reminderCaption);

    auto* reminderBox = fieldBox(false, this);
    auto* reminderRow = new QHBoxLayout(reminderBox);
    reminderRow->setContentsMargins(10, 10, 10, 10);
    reminderRow->setSpacing(12);
    picker_ = new QDateTimeEdit(reminderBox);
    // Shown the Swiss way whatever the user's locale.
    picker_->setLocale(QLocale(QStringLiteral("de_CH")));
    picker_->setDisplayFormat(QStringLiteral("dd.MM.yyyy, HH:mm"));
    picker_->setCalendarPopup(false);
    picker_->setFont(Fonts::ui(14));
    // Without a reminder the picker still proposes a date (tomorrow at nine), so ticking the box
    // gives a ready value.
    picker_->setDateTime(draft_.reminderAt ? toDateTime(*draft_.reminderAt) : defaultReminder(model_.now()));
    reminderRow->addWidget(picker_);
    reminderLabel_ = makeLabel({}, {.font = Fonts::ui(14), .color = Theme::ink()}, reminderBox);
    reminderRow->addWidget(reminderLabel_);
    reminderRow->addStretch(1);
    column->addWidget(reminderBox);
    column->addSpacing(14);
    connect(reminderCheck_, &QCheckBox::toggled, this, &TabDetailSheet::updateReminder);
    connect(picker_, &QDateTimeEdit::dateTimeChanged, this, &TabDetailSheet::updateReminder);
    // Both signals lead to updateReminder; this call sets the label and the picker's enabled state
    // for the starting values.
    updateReminder();
}

// Projects.
void TabDetailSheet::addProjects(QVBoxLayout* column) {
    column->addWidget(fieldLabel(QStringLiteral("Für welche Projekte ist das wichtig?"), this));
    projectRow_ = new QHBoxLayout;
    projectRow_->setSpacing(6);
    projectRow_->setContentsMargins(0, 0, 0, 20);
    auto* fieldCapsule = new Capsule([] {
        QColor c = Theme::petrolSoft();
        // The field's capsule is the chips' colour at 60 % opacity, so the input stands apart from
        // the tags.
        c.setAlphaF(0.6f);
        return c;
    }(), this);
    auto* fieldLayout = new QHBoxLayout(fieldCapsule);
    fieldLayout->setContentsMargins(10, 4, 10, 4);
    projectField_ = new QLineEdit(fieldCapsule);
    projectField_->setFrame(false);
    projectField_->setFont(Fonts::ui(13.5));
    projectField_->setPlaceholderText(QStringLiteral("+ Projekt"));
    projectField_->setFixedWidth(110);
    projectField_->setTextMargins(0, 0, 0, 0);
    // With no frame or padding, the field can be exactly one text line tall inside the capsule's 4
    // px margins.
    projectField_->setStyleSheet(QStringLiteral("QLineEdit { border: none; padding: 0; background: transparent; }"));
    // The line height is rounded up, e.g. 17.3 gives 18 px.
    projectField_->setFixedHeight(static_cast<int>(std::ceil(QFontMetricsF(projectField_->font()).height())));
    QPalette fieldPal = projectField_->palette();
    fieldPal.setColor(QPalette::Base, Qt::transparent);
    fieldPal.setColor(QPalette::Text, Theme::ink());
    projectField_->setPalette(fieldPal);
    // eventFilter takes Return here, so it adds a project instead of saving the sheet.
    projectField_->installEventFilter(this);
    fieldLayout->addWidget(projectField_);
    projectRow_->addWidget(fieldCapsule, 0, Qt::AlignVCenter);
    // rebuildChips inserts chips from index 0, so they stand before the field capsule and this
    // stretch.
    projectRow_->addStretch(1);
    column->addLayout(projectRow_);
    rebuildChips();
}

// Buttons.
void TabDetailSheet::addButtons(QVBoxLayout* column) {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    openButton_ = new QPushButton(QString::fromStdString(model_.openInBrowserText()), this);
    cancelButton_ = new QPushButton(QStringLiteral("Abbrechen"), this);
    for (QPushButton* b : {openButton_, cancelButton_}) {
        // With neither button default, Return is not taken by a push button; keyPressEvent decides
        // what Return does.
        b->setAutoDefault(false);
        b->setDefault(false);
        buttons->addWidget(b, 0, Qt::AlignVCenter);
    }
    saveButton_ = new PetrolButton(QStringLiteral("Speichern"), PetrolButtonStyle{44, 17}, this);
    // Expanding, with stretch 1 below, lets the save button fill the rest of the row.
    saveButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    buttons->addWidget(saveButton_, 1, Qt::AlignVCenter);
    column->addLayout(buttons);

    // It passes draft_, which holds the project changes but not the note or reminder as currently
    // edited.
    connect(openButton_, &QPushButton::clicked, this, [this] { model_.open({draft_}); });
    // Cancel calls onClose_ as saving does, but writes nothing.
    connect(cancelButton_, &QPushButton::clicked, this, [this] { finish(true); });
    connect(saveButton_, &QAbstractButton::clicked, this, &TabDetailSheet::save);
}

TabDetailSheet::TabDetailSheet(AppModel& model, const SavedTab& tab, std::function<void()> onClose, QWidget* parent)
    : QDialog(parent), model_(model), draft_(tab), onClose_(std::move(onClose)) {
    // The tab handed in is a copy from the moment of the click (or of the notification); another
    // program may have changed it since. The sheet starts from the library as it is now and asks
    // whether the file changed meanwhile; what that brings is taken over below (followLibrary).
    model_.reloadIfChangedOnDisk();
    // If the library no longer holds the tab, the copy handed in stays the draft.
    if (const SavedTab* current = model_.savedTab(tab.id)) draft_ = *current;
    setWindowModality(Qt::WindowModal);
    setWindowTitle(q(tab.title));
    setModal(true);
    setFixedWidth(sheetWidth);
    fillWhite(*this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(0);
    // SetFixedSize makes the sheet exactly as tall as its content asks.
    column->setSizeConstraint(QLayout::SetFixedSize);
    addHeader(column);
    addSummary(column);
    addNote(column);
    addReminder(column);
    addProjects(column);
    addButtons(column);

    // shown_ is taken after every field is filled, so it holds exactly what the user first sees,
    // the proposed reminder date included; later comparisons with it tell touched fields from
    // untouched ones.
    shown_ = Shown{note_->toPlainText(), reminderCheck_->isChecked(), picker_->dateTime(), draft_.projectTags};

    // No field has the focus at first: a Return right after the sheet opened (the key that opened it
    // from the list, still held, or the next one) is the sheet's, not a line in the note. Tab leads
    // into the note.
    setFocusPolicy(Qt::StrongFocus);
    // The dialog itself takes the focus, so the first Return reaches keyPressEvent instead of a
    // field.
    setFocus(Qt::OtherFocusReason);
}

TabDetailSheet::~TabDetailSheet() = default;

QDateTime TabDetailSheet::defaultReminder(Date now) {
    // One day ahead, then 09:00 local time on that date: at Tuesday 22:30 this gives Wednesday
    // 09:00. If that time is invalid, the reminder is now.
    const QDateTime tomorrow = toDateTime(now + std::chrono::seconds(86400));
    // Qt moves a time that a clock change skips forward to the next existing one, and takes the first
    // of two when the clock goes back.
    QDateTime nine(tomorrow.date(), QTime(9, 0), Qt::LocalTime);
    return nine.isValid() ? nine : toDateTime(now);
}

QString TabDetailSheet::originLine(const LibraryData& data, const SavedTab& tab) {
    return originLine(data.windowOf(tab), data.topicOf(tab), tab);
}

QString TabDetailSheet::originLine(const SavedWindow* window, const Topic* topic, const SavedTab& tab) {
    // The domain always comes first; without a window or topic the line is the domain alone.
    QStringList parts{q(tab.domain)};
    if (window) {
        QString title = q(window->title);
        // Only the window title's part before its first separator is kept, e.g. "Recherche · 12
        // Tabs" becomes "Recherche".
        if (const auto cut = title.indexOf(QStringLiteral(" · ")); cut >= 0) title.truncate(cut);
        parts << QStringLiteral("aus ") + title + QStringLiteral(" vom ") + q(Fmt::dayMonth(window->savedAt));
    }
    if (topic) parts << QStringLiteral("Thema ") + q(topic->name);
    return parts.join(QStringLiteral(" · "));
}

void TabDetailSheet::followLibrary() {
    // The origin is refreshed even when the tab has left the library.
    refreshOrigin();
    const SavedTab* current = model_.savedTab(draft_.id);
    // Once the tab is gone, the fields stay as they are.
    if (!current) return;
    // Each field the user has not touched shows what the library holds now; edits stay as typed.
    if (note_->toPlainText() == shown_.note) {
        const QString note = q(current->note);
        if (note != shown_.note) {
            note_->setPlainText(note);
            shown_.note = note;
        }
    }
    const bool reminderTouched =
        reminderCheck_->isChecked() != shown_.hasReminder || picker_->dateTime() != shown_.reminderDate;
    if (!reminderTouched) {
        const bool has = current->reminderAt.has_value();
        if (has != shown_.hasReminder || (has && toDateTime(*current->reminderAt) != shown_.reminderDate)) {
            // The picker is set before the tick, so updateReminder, run by the toggle, reads the
            // new date. With no reminder in the library, the picker keeps its date and only the
            // tick goes off.
            if (has) picker_->setDateTime(toDateTime(*current->reminderAt));
            reminderCheck_->setChecked(has);
            shown_.hasReminder = has;
            // The date is read back from the picker, so a later comparison with
            // picker_->dateTime() matches while the field stays untouched.
            shown_.reminderDate = picker_->dateTime();
        }
    }
    // The projects follow the library only while the user has added or removed none.
    if (draft_.projectTags == shown_.projects && current->projectTags != shown_.projects) {
        draft_.projectTags = current->projectTags;
        shown_.projects = draft_.projectTags;
        rebuildChips();
    }
}

void TabDetailSheet::refreshOrigin() {
    const QString text = originLine(model_.windowOf(draft_), model_.topicOf(draft_), draft_);
    origin_->setToolTip(plainToolTip(text));
    // The label shows the line elided to its fixed width, and the tooltip the whole line;
    // originText gives it unelided.
    origin_->setText(QFontMetricsF(origin_->font()).elidedText(text, Qt::ElideRight, origin_->width()));
}

QString TabDetailSheet::titleText() const { return title_->text(); }
QString TabDetailSheet::originText() const { return originLine(model_.windowOf(draft_), model_.topicOf(draft_), draft_); }

bool TabDetailSheet::hasReminder() const { return reminderCheck_->isChecked(); }
QDateTime TabDetailSheet::reminderDate() const { return picker_->dateTime(); }
QString TabDetailSheet::reminderText() const { return reminderLabel_->text(); }

QStringList TabDetailSheet::projects() const {
    QStringList out;
    for (const auto& p : draft_.projectTags) out << q(p);
    return out;
}

void TabDetailSheet::updateReminder() {
    const bool on = reminderCheck_->isChecked();
    // Unticked keeps the picker's date, so ticking again brings it back.
    picker_->setEnabled(on);
    // When off, the label shows the "no reminder" text in the secondary colour; the picker's date
    // is kept.
    reminderLabel_->setText(on ? q(Fmt::full(toDate(picker_->dateTime()))) : QStringLiteral("keine Erinnerung"));
    QPalette pal = reminderLabel_->palette();
    pal.setColor(QPalette::WindowText, on ? Theme::ink() : Theme::secondary());
    reminderLabel_->setPalette(pal);
}

void TabDetailSheet::rebuildChips() {
    // Old chips leave the layout at once but are deleted later, so the chip whose remove button
    // led here through removeProject is not destroyed inside its own clicked signal.
    for (QWidget* chip : chips_) {
        projectRow_->removeWidget(chip);
        chip->deleteLater();
    }
    chips_.clear();
    int at = 0;
    for (const auto& project : draft_.projectTags) {
        const QString name = q(project);
        auto* chip = new Capsule(Theme::petrolSoft(), this);
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(10, 4, 10, 4);
        row->setSpacing(4);
        row->addWidget(makeLabel(name, {.font = Fonts::ui(13.5, QFont::Medium), .color = Theme::petrol()}, chip), 0,
                       Qt::AlignVCenter);
        auto* remove = new QToolButton(chip);
        remove->setAutoRaise(true);
        remove->setFocusPolicy(Qt::NoFocus);
        remove->setIcon(Symbols::icon("xmark", 9, Theme::petrol()));
        remove->setIconSize(QSize(9, 9));
        remove->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
        remove->setAccessibleName(QStringLiteral("Projekt entfernen: ") + name);
        row->addWidget(remove, 0, Qt::AlignVCenter);
        // The name is captured by value, so the handler does not depend on the loop's variable.
        connect(remove, &QToolButton::clicked, this, [this, name] { removeProject(name); });
        // at counts up from 0, so the chips keep draft_'s order ahead of the field capsule.
        projectRow_->insertWidget(at++, chip, 0, Qt::AlignVCenter);
        chips_ << chip;
    }
}

void TabDetailSheet::addProject() {
    // Blanks and tabs only: a line break typed into the name stays.
    QString name = projectField_->text();
    // Trimmed by hand because QString::trimmed would also drop line breaks.
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (!name.isEmpty() && blank(name.front())) name.remove(0, 1);
    while (!name.isEmpty() && blank(name.back())) name.chop(1);
    const std::string value = name.toStdString();
    // Empty or already listed names add nothing; the field is cleared either way.
    if (!value.empty() && std::find(draft_.projectTags.begin(), draft_.projectTags.end(), value) == draft_.projectTags.end()) {
        draft_.projectTags.push_back(value);
        rebuildChips();
    }
    projectField_->clear();
}

void TabDetailSheet::removeProject(const QString& name) {
    const std::string value = name.toStdString();
    // Removes every equal entry and rebuilds the chips.
    std::erase(draft_.projectTags, value);
    rebuildChips();
}

SavedTab TabDetailSheet::editedTab() const {
    SavedTab tab = draft_;
    // Only blanks and line breaks are no note: "Mit Notiz" must not count it.
    const QString note = note_->toPlainText();
    // A note of only whitespace is saved as empty; any other note is kept exactly as typed.
    tab.note = note.trimmed().isEmpty() ? std::string() : note.toStdString();
    if (reminderCheck_->isChecked())
        tab.reminderAt = toDate(picker_->dateTime());
    else
        tab.reminderAt.reset();
    return tab;
}

// Only fields the user changed go onto current, so the library's changes to untouched fields made
// meanwhile survive. If the tab is gone, the whole edited tab is returned.
SavedTab TabDetailSheet::changesOnto(const SavedTab* current) const {
    const SavedTab edited = editedTab();
    if (!current) return edited;
    SavedTab tab = *current;
    if (note_->toPlainText() != shown_.note) tab.note = edited.note;
    const bool reminderChanged = reminderCheck_->isChecked() != shown_.hasReminder ||
                                 (reminderCheck_->isChecked() && picker_->dateTime() != shown_.reminderDate);
    if (reminderChanged) tab.reminderAt = edited.reminderAt;
    // The projects are compared through draft_, because adding and removing edit draft_ directly.
    if (draft_.projectTags != shown_.projects) tab.projectTags = edited.projectTags;
    return tab;
}

void TabDetailSheet::save() {
    // After closing, a further Return or click writes nothing.
    if (closed_) return;
    // A project name still typed in the field is taken in before saving.
    addProject();
    model_.save(changesOnto(model_.savedTab(draft_.id)));
    finish(true);
}

void TabDetailSheet::finish(bool notify) {
    if (closed_) return;
    closed_ = true;
    // The base class's reject closes the dialog for save and cancel alike, so onClose_, not the
    // dialog's result, tells the caller the sheet closed.
    QDialog::reject();
    if (notify && onClose_) onClose_();
}

// Closes without calling onClose_.
void TabDetailSheet::dismiss() { finish(false); }

// Escape and closing the window reach reject, and so finish(true).
void TabDetailSheet::reject() { finish(true); }

void TabDetailSheet::keyPressEvent(QKeyEvent* event) {
    // Only a bare Return or Enter counts; with modifiers the key goes on to QDialog. A Return
    // typed in the note is handled by the note itself.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
        // A held key repeats: the Return that opened the sheet from the list must not also save it.
        if (!event->isAutoRepeat()) save();
        // A repeated Return is swallowed, not passed on.
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TabDetailSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == projectField_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Return or Enter, with any modifiers, adds the project and never reaches the dialog.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            addProject();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

} // namespace kobalind::app
