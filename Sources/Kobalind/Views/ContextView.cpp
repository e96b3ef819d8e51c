/*
 * Builds the context window's content as one fixed-width column and keeps it in step with the
 * AppModel. The constructor adds the folder rows, the free-text row and the schedule line in that
 * order, then calls refresh(). refresh() reads the model's context, rebuilds the folder rows only
 * when the folder list differs from shownFolders_, and sets titles, pickers and the notice from
 * that context. User actions write only to the model, and each model change requests a later
 * refresh. Folder subtitles and statuses come from counter_, which is active only between
 * showEvent and hideEvent, and its updated signal reapplies them without rebuilding the rows.
 */
#include <Kobalind/Views/ContextView.h>

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ConfigBlock.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/TextLines.h>
#include <Kobalind/Views/LinkButtonStyle.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/RoundedBox.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ViewParts.h>
#include <Kobalind/Views/WrappingLabel.h>

#include <Kobalind/Model/AppModel.h>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QVBoxLayout>

#include <filesystem>

namespace kobalind::app {

namespace {

// One outline color shared by the rounded boxes of the editor and the schedule line; the
// function-local static is built on first use.
const QColor& outlineColor() {
    static const QColor color(216, 216, 221);
    return color;
}

// A 1 px line that shows Theme::line() by filling its background; without autoFillBackground the
// palette's Window color would never be painted.
QWidget* divider() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::line());
    line->setPalette(palette);
    return line;
}

// The loop stops once the path has no relative part, so a root such as "/" keeps its empty
// filename and yields an empty name instead of looping forever.
QString lastComponent(const std::string& path) {
    std::filesystem::path p(path);
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path(); // "a/b/" names b
    return QString::fromStdString(p.filename().string());
}

} // namespace

// One line of the window: an emoji, a title over a subtitle of at most two lines, and at the
// trailing edge an optional status over the row's own control.
class ContextView::Row final : public QWidget {
  public:
    // Three columns: the icon pinned to the top, the text column taking all stretch (factor 1),
    // and the trailing column at its natural width. The stretch under the trailing control keeps
    // the status and control at the top when the subtitle wraps to two lines.
    Row(const QString& icon, const QString& title, const QString& subtitle, QWidget* trailing) {
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 12, 0, 12);
        layout->setSpacing(14);

        layout->addWidget(new EmojiLabel(icon, Fonts::ui(20), 30), 0, Qt::AlignTop);

        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        title_ = makeLabel(title, {.font = Fonts::ui(17, QFont::DemiBold), .color = Theme::ink()});
        subtitle_ = new WrappingLabel(subtitle, Fonts::ui(14.5), Theme::secondary(), 2);
        texts->addWidget(title_);
        texts->addWidget(subtitle_);
        layout->addLayout(texts, 1);

        auto* end = new QVBoxLayout;
        end->setSpacing(4);
        status_ = makeLabel({}, {.font = Fonts::ui(15), .color = Theme::secondary()});
        status_->setAlignment(Qt::AlignRight);
        status_->hide();
        end->addWidget(status_, 0, Qt::AlignRight);
        end->addWidget(trailing, 0, Qt::AlignRight);
        end->addStretch(1);
        layout->addLayout(end, 0);
    }

    void setTitle(const QString& title) { title_->setText(title); }
    void setSubtitle(const QString& subtitle) { subtitle_->setText(subtitle); }
    // Visibility follows the text, so an empty status takes no room in the trailing column.
    void setStatus(const QString& status) {
        status_->setText(status);
        status_->setVisible(!status.isEmpty());
    }
    // Always three lines; the third is empty while the status is hidden, so "Ordner: b\n…\n" is
    // the shape of a row that has not been counted yet.
    QString text() const {
        return title_->text() + u'\n' + subtitle_->text() + u'\n' + (status_->isVisible() ? status_->text() : QString());
    }

  private:
    QLabel* title_;
    WrappingLabel* subtitle_;
    QLabel* status_;
};

// Ties a connected folder's path to its row and remove button: updateFolderRows looks up statuses
// by path, and removeButton() reaches the button by index. The widgets belong to the view through
// Qt parenting, not to this struct.
struct ContextView::FolderRow {
    std::string path;
    Row* row;
    LinkButton* remove;
};

// The intro, the connected folders with the row that adds one, and the row that hands the
// library to Claude.
void ContextView::addFolderAndClaudeRows(QVBoxLayout* column) {
    auto* intro = makeLabel(QStringLiteral("Woran du gerade arbeitest. Daraus macht Kobalind Hinweise."),
                            {.font = Fonts::ui(16), .color = Theme::ink()});
    intro->setContentsMargins(0, 0, 0, 10);
    column->addWidget(intro);

    // Kept as a member so rebuildFolderRows can empty and refill just this sub-layout, while the
    // add row below always stays after the last folder.
    folderLayout_ = new QVBoxLayout;
    folderLayout_->setSpacing(0);
    column->addLayout(folderLayout_);

    chooseButton_ = new QPushButton(QString::fromUtf8("Ordner wählen …"));
    connect(chooseButton_, &QPushButton::clicked, this, &ContextView::chooseFolder);
    addRow_ = new Row(QString::fromUtf8("📂"), QStringLiteral("Ordner verbinden"),
                      QStringLiteral("Kobalind liest darin nur CLAUDE.md, TODO.yaml und README.md, bis zwei Ebenen tief."),
                      chooseButton_);
    column->addWidget(addRow_);
    column->addWidget(divider());

    copyButton_ = new QPushButton(QStringLiteral("Einstellung kopieren"));
    // The flag is what lasts: refresh() rewrites the button text from copied_, so setting only the
    // text would be undone by the next model change.
    connect(copyButton_, &QPushButton::clicked, this, [this] {
        ConfigBlock::copyToClipboard();
        copied_ = true;
        copyButton_->setText(QString::fromUtf8("Kopiert ✓"));
    });
    column->addWidget(new Row(QString::fromUtf8("🧠"), QString::fromUtf8("Claude (über die Verbindung zu deinem Abo)"),
                              QStringLiteral("Claude Desktop oder Claude Code kann deine Tab-Bibliothek durchsuchen (MCP)."),
                              copyButton_));
    column->addWidget(divider());
}

// The user's own text and its editor, shown while editing.
void ContextView::addFreeTextRow(QVBoxLayout* column) {
    // refresh() switches this button to "Fertig" while editing_ is true.
    editButton_ = new LinkButton(QStringLiteral("bearbeiten"));
    editButton_->setFont(Fonts::ui(15));
    connect(editButton_, &QAbstractButton::clicked, this, &ContextView::toggleEditing);
    freeTextRow_ = new Row(QString::fromUtf8("✍️"), QStringLiteral("Eigener Text"), {}, editButton_);
    column->addWidget(freeTextRow_);

    // The editor panel stays hidden until toggleEditing sets editing_ and refresh() shows it.
    editorPanel_ = new QWidget;
    auto* editorIndent = new QVBoxLayout(editorPanel_);
    editorIndent->setContentsMargins(44, 0, 0, 8);
    auto* editorBox = new RoundedBox({.radius = 10, .fill = {}, .stroke = outlineColor(), .strokeWidth = 1.5});
    editorBox->setFixedHeight(80);
    auto* editorLayout = new QVBoxLayout(editorBox);
    editorLayout->setContentsMargins(8, 8, 8, 8);
    freeTextEditor_ = new QPlainTextEdit;
    freeTextEditor_->setFrameShape(QFrame::NoFrame);
    freeTextEditor_->setFont(Fonts::ui(15));
    freeTextEditor_->document()->setDocumentMargin(0);
    // A transparent background lets the rounded box behind it show through instead of the editor's
    // own base color.
    freeTextEditor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    editorLayout->addWidget(freeTextEditor_);
    editorIndent->addWidget(editorBox);
    editorPanel_->hide();
    column->addWidget(editorPanel_);
    column->addWidget(divider());
}

// How often hints come and the button that looks for them now; a choice is stored at once.
void ContextView::addSchedule(QVBoxLayout* column) {
    auto* caption = makeLabel(QStringLiteral("Wie oft Hinweise"), {.font = Fonts::ui(14.5), .color = Theme::secondary()});
    caption->setContentsMargins(0, 14, 0, 6);
    column->addWidget(caption);

    auto* schedule = new RoundedBox({.radius = 10, .fill = {}, .stroke = outlineColor(), .strokeWidth = 1.5});
    auto* line = new QHBoxLayout(schedule);
    line->setContentsMargins(14, 10, 14, 10);
    line->setSpacing(10);
    const LabelLook lineText{.font = Fonts::ui(16), .color = palette().color(QPalette::WindowText)};
    line->addWidget(makeLabel(QString::fromUtf8("höchstens"), lineText));
    perDayPicker_ = new QComboBox;
    perDayPicker_->setFixedWidth(60);
    // Next to the 16 px texts of the line: the pickers' own text one step smaller, as in a form.
    perDayPicker_->setFont(Fonts::ui(15));
    // Each item carries its number as data, so refresh() and the change handlers work through
    // findData and itemData rather than raw indexes.
    for (int n = 0; n <= 5; ++n) perDayPicker_->addItem(QString::number(n), n);
    line->addWidget(perDayPicker_);
    line->addWidget(makeLabel(QStringLiteral("pro Tag, morgens um"), lineText));
    hourPicker_ = new QComboBox;
    hourPicker_->setFixedWidth(90);
    hourPicker_->setFont(Fonts::ui(15));
    // Hours 5 to 22, zero-padded: hour 7 shows as "07:00". A stored hour outside this range makes
    // findData return -1 in refresh(), which leaves no item selected.
    for (int hour = 5; hour <= 22; ++hour)
        hourPicker_->addItem(QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')), hour);
    line->addWidget(hourPicker_);
    line->addStretch(1);
    searchButton_ = new PetrolButton(QStringLiteral("Jetzt Hinweise suchen"), PetrolButtonStyle{36, 14});
    connect(searchButton_, &QAbstractButton::clicked, this, &ContextView::searchHints);
    line->addWidget(searchButton_);
    column->addWidget(schedule);
    // A choice is stored at once; refresh() sets the pickers with signals blocked.
    connect(perDayPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 means no item is selected and carries no value, so nothing is stored.
        if (index < 0) return;
        const std::int64_t value = perDayPicker_->itemData(index).toInt();
        // The model's changed signal leads to a refresh that sets the pickers again with signals
        // blocked, so this handler does not fire a second time.
        model_.updateContext([value](UserContext& context) { context.hintsPerDay = value; });
    });
    connect(hourPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index < 0) return;
        const std::int64_t value = hourPicker_->itemData(index).toInt();
        model_.updateContext([value](UserContext& context) { context.hintHour = value; });
    });
}

// picker_ starts as the modal dialog until setFolderPicker replaces it.
ContextView::ContextView(AppModel& model, QWidget* parent, ProjectCounter::CountFunction count)
    : QWidget(parent), model_(model), counter_(nullptr, std::move(count)), picker_(&pickFolderWithDialog) {
    fillWhite(*this);
    // The width is fixed at contentWidth, the same width sizeHint uses to ask the layout for its
    // height.
    setFixedWidth(contentWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(0);
    column->setAlignment(Qt::AlignTop);

    addFolderAndClaudeRows(column);
    addFreeTextRow(column);
    addSchedule(column);

    noticeLabel_ = makeLabel({}, {.font = Fonts::ui(13.5), .color = Theme::green(), .wraps = true});
    noticeLabel_->setContentsMargins(0, 8, 0, 0);
    noticeLabel_->hide();
    column->addWidget(noticeLabel_);

    // A model change only requests a refresh; the refresh runs later instead of inside the
    // emitting call.
    connect(&model_, &AppModel::changed, this, [this] { refreshLater_.request(); });
    // Counter results touch only the folder rows' subtitles and statuses, not the rest of the
    // view.
    connect(&counter_, &ProjectCounter::updated, this, &ContextView::updateFolderRows);
    // The first refresh fills every part from the model's current state.
    refresh();
}

ContextView::~ContextView() = default;

void ContextView::setFolderPicker(FolderPicker picker) { picker_ = std::move(picker); }

// With no count, the number is "…" and the noun is plural. A count of 1 gives "1 Projekt", while 0
// or 3 give "Projekte".
QString ContextView::folderSubtitle(std::optional<std::size_t> projectCount) {
    const QString count = projectCount ? QString::number(*projectCount) : QString::fromUtf8("…");
    const QString noun = projectCount && *projectCount == 1 ? QStringLiteral("Projekt") : QStringLiteral("Projekte");
    return QStringLiteral("liest nur CLAUDE.md, TODO.yaml und README.md, ") + count + u' ' + noun +
           QStringLiteral(" erkannt");
}

// The width is fixed, so the height comes from heightForWidth at that width whenever wrapping
// content makes height depend on width; otherwise it comes from the layout's plain hint.
QSize ContextView::sizeHint() const {
    return {contentWidth, layout()->hasHeightForWidth() ? layout()->heightForWidth(contentWidth)
                                                        : layout()->sizeHint().height()};
}

// The counter works only while the view is visible; hideEvent turns it off again.
void ContextView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    counter_.setActive(true);
}

void ContextView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    counter_.setActive(false);
}

// A missing picker, a cancel (nullopt) and an empty path all return without touching the model.
// Otherwise the model adds the folder, and the refresh that follows builds its row.
void ContextView::chooseFolder() {
    if (!picker_) return;
    const std::optional<QString> folder = picker_(this);
    if (!folder || folder->isEmpty()) return;
    model_.addContextFolder(folder->toStdString());
}

int ContextView::folderRowCount() const { return static_cast<int>(folderRows_.size()); }

// at() throws std::out_of_range for an index outside the folder rows.
LinkButton* ContextView::removeButton(int folderRow) const { return folderRows_.at(folderRow).remove; }

QString ContextView::folderRowText(int folderRow) const { return folderRows_.at(folderRow).row->text(); }

void ContextView::refresh() {
    const UserContext& context = model_.context();
    // The counter gets the current folder list before the rows are rebuilt and asked for their
    // status.
    counter_.setFolders(context.folderPaths);
    // Comparing with shownFolders_ keeps the existing rows and buttons when the list is unchanged;
    // any change in content or order rebuilds every row.
    if (context.folderPaths != shownFolders_) rebuildFolderRows(context.folderPaths);
    updateFolderRows();

    addRow_->setTitle(context.folderPaths.empty() ? QStringLiteral("Ordner verbinden")
                                                  : QStringLiteral("Weiteren Ordner verbinden"));
    freeTextRow_->setSubtitle(context.freeText.empty()
                                  ? QString::fromUtf8("Noch leer. Schreib in ein, zwei Sätzen, woran du arbeitest.")
                                  : QString::fromUtf8("«") + QString::fromStdString(context.freeText) +
                                        QString::fromUtf8("»"));
    editButton_->setText(editing_ ? QStringLiteral("Fertig") : QStringLiteral("bearbeiten"));
    // "Fertig" and "bearbeiten" differ in width, so the layout must recompute the button's size.
    editButton_->updateGeometry();
    editorPanel_->setVisible(editing_);
    copyButton_->setText(copied_ ? QString::fromUtf8("Kopiert ✓") : QStringLiteral("Einstellung kopieren"));

    {
        // The blockers keep the pickers from firing currentIndexChanged here; otherwise each
        // refresh would write the same values back to the model, which would signal changed and
        // refresh again.
        const QSignalBlocker perDayBlocker(perDayPicker_);
        const QSignalBlocker hourBlocker(hourPicker_);
        perDayPicker_->setCurrentIndex(perDayPicker_->findData(static_cast<int>(context.hintsPerDay)));
        hourPicker_->setCurrentIndex(hourPicker_->findData(static_cast<int>(context.hintHour)));
    }

    const std::optional<std::string>& notice = model_.notice();
    noticeLabel_->setText(notice ? QString::fromStdString(*notice) : QString());
    QPalette ink = noticeLabel_->palette();
    // The color is set on every refresh, so a notice switches between red for problems and green
    // for the rest.
    ink.setColor(QPalette::WindowText, model_.noticeIsProblem() ? Theme::red() : Theme::green());
    noticeLabel_->setPalette(ink);
    noticeLabel_->setVisible(notice.has_value());
    // Folder rows, the editor panel and the notice can all change the column's height.
    updateGeometry();
}

void ContextView::rebuildFolderRows(const std::vector<std::string>& folders) {
    folderRows_.clear();
    // takeAt(0) until null empties the layout, rows and dividers alike. Deleting the QLayoutItem
    // frees only the wrapper, and deleteLater removes the widget once control returns to the event
    // loop, while hide() takes it out of view at once.
    while (QLayoutItem* item = folderLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const std::string& path : folders) {
        auto* remove = new LinkButton(QStringLiteral("Entfernen"));
        remove->setFont(Fonts::ui(13));
        // The path is captured by value, so each button removes its own folder regardless of later
        // rebuilds.
        connect(remove, &QAbstractButton::clicked, this, [this, path] { model_.removeContextFolder(path); });
        auto* row = new Row(QString::fromUtf8("📁"), QStringLiteral("Ordner: ") + lastComponent(path), {}, remove);
        folderLayout_->addWidget(row);
        folderLayout_->addWidget(divider());
        folderRows_.push_back({path, row, remove});
    }
    // Recorded only after the rows exist, so the next refresh compares against what is actually
    // shown.
    shownFolders_ = folders;
}

void ContextView::updateFolderRows() {
    for (const FolderRow& folder : folderRows_) {
        // No status yet gives the "…" subtitle and a hidden status; a known status gives the
        // project count and "✓ verbunden" or "nicht gefunden" depending on exists.
        const std::optional<FolderStatus> status = counter_.status(folder.path);
        folder.row->setSubtitle(folderSubtitle(status ? std::optional(status->projects) : std::nullopt));
        folder.row->setStatus(!status ? QString()
                              : status->exists ? QString::fromUtf8("✓ verbunden")
                                               : QStringLiteral("nicht gefunden"));
    }
}

// Starting to edit copies the model's free text into the editor; finishing writes the editor's
// text back to the model. editing_ changes before the model update and the refresh, so both see
// the new state.
void ContextView::toggleEditing() {
    if (!editing_) {
        freeTextEditor_->setPlainText(QString::fromStdString(model_.context().freeText));
        editing_ = true;
    } else {
        // The raw text keeps what was typed (no-break spaces included); only block breaks become "\n".
        QString typed = freeTextEditor_->document()->toRawText();
        // QTextDocument marks block ends with U+2029 and line breaks with U+2028; both become
        // '\n', so the stored text uses plain line breaks.
        typed.replace(QChar::ParagraphSeparator, u'\n');
        typed.replace(QChar::LineSeparator, u'\n');
        const std::string text = typed.toStdString();
        editing_ = false;
        model_.updateContext([text](UserContext& context) { context.freeText = text; });
    }
    // Refreshing at once switches the button text and the editor panel without waiting for the
    // deferred refresh.
    refresh();
    // Focus comes after refresh() has shown the panel, because a hidden editor cannot take focus.
    if (editing_) freeTextEditor_->setFocus();
}

void ContextView::searchHints() {
    model_.generateHints(false);
    // After starting hint generation, the sidebar selection moves to the hints.
    model_.setSelection(SidebarSelection::hints());
}

} // namespace kobalind::app
