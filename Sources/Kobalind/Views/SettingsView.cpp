/*
 * Lays out the settings column and wires each control so that a change is written straight into
 * the AppModel. Model changes request a deferred refresh that rereads every switch and label;
 * constructing and showing the view refresh too. The pinned-domains editor works differently. Its
 * text is loaded only at construction and on show, and only when it differs from the stored list.
 * Each keystroke is parsed by pinnedDomains and stored. loadingPinned_ brackets loading, so text
 * put in by the view is never written back.
 */
#include <Kobalind/Views/SettingsView.h>

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/ConfigBlock.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/RoundedBox.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ToggleSwitch.h>

#include <Kobalind/Model/AppModel.h>


#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPushButton>
#include <QVBoxLayout>

namespace kobalind::app {

namespace {

// The grey explanation under a heading, wrapped to the column.
LabelLook explanation(double size = 13) { return {.font = Fonts::ui(size), .color = Theme::secondary(), .wraps = true}; }

LabelLook heading() { return {.font = Fonts::ui(15, QFont::DemiBold), .color = std::nullopt}; }

// The system's fixed-width font at a pixel size, used by the domain editor and the configuration
// block.
QFont monospaced(double size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    Fonts::setPixelSize(font, size);
    return font;
}

// A label column (title and optional subtitle) with a switch at the trailing edge.
QWidget* switchRow(ToggleSwitch* toggle, const QString& title, const QString& subtitle) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    labels->addWidget(makeLabel(title, heading()));
    // Without a subtitle, the title sits alone beside the switch.
    if (!subtitle.isEmpty()) labels->addWidget(makeLabel(subtitle, explanation()));
    // The label column takes all the stretch, which pushes the switch to the trailing edge.
    layout->addLayout(labels, 1);
    layout->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// Checks UTF-16 code units. Every listed break is a single unit, so no surrogate pairs need
// handling.
bool isLineBreak(char16_t c) {
    switch (c) {
    case u'\n': case u'\r': case u'\v': case u'\f': case u'\u0085': case u'\u2028': case u'\u2029':
        return true;
    default:
        return false;
    }
}

// Tabs plus every Unicode space separator, such as the no-break space. Line breaks are not blanks,
// since the text is split at them first.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

} // namespace

std::vector<std::string> SettingsView::pinnedDomains(const QString& text) {
    // A CR LF pair needs no rule of its own: it yields an empty piece between the two, which is
    // dropped like every other empty one.
    std::vector<std::string> domains;
    // Example: " a.com\r\n\n  b.com\t" gives the pieces " a.com", "", "" and "  b.com\t". Trimmed
    // and with the empties dropped, that leaves "a.com" and "b.com".
    qsizetype start = 0;
    // take trims the piece from start up to end on both sides and keeps it only if something is
    // left. It reads start when it is called, so start must be moved on after each call.
    const auto take = [&](qsizetype end) {
        qsizetype from = start, to = end;
        while (from < to && isBlank(text[from])) ++from;
        while (to > from && isBlank(text[to - 1])) --to;
        // The kept piece is stored as UTF-8.
        if (to > from) domains.push_back(text.mid(from, to - from).toStdString());
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isLineBreak(text[i].unicode())) continue;
        take(i);
        start = i + 1;
    }
    // The last piece has no break after it. After a trailing break this piece is empty and is
    // dropped.
    take(text.size());
    return domains;
}

void SettingsView::addLoginRow(QVBoxLayout* column) {
    loginSwitch_ = new ToggleSwitch;
    loginSwitch_->setAccessibleName(QStringLiteral("Beim Anmelden starten"));
    column->addWidget(switchRow(loginSwitch_, QStringLiteral("Beim Anmelden starten"),
                                QString::fromUtf8("Der Mond ist nach jedem Neustart in der Leiste deines Desktops.")));
    // clicked is raised only by user action, not by setChecked, so correcting the switch below
    // does not run this handler again.
    connect(loginSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        model_.setLaunchAtLogin(on);
        // Show what the system reports back, which may differ from what was asked for.
        loginSwitch_->setChecked(model_.launchAtLogin());
    });
}

// The switch for pinned tabs and the addresses that stay open besides.
void SettingsView::addPinnedSection(QVBoxLayout* column) {
    auto* pinned = new QVBoxLayout;
    pinned->setSpacing(6);
    keepPinnedSwitch_ = new ToggleSwitch;
    keepPinnedSwitch_->setAccessibleName(QStringLiteral("Angepinnte Tabs offen lassen"));
    pinned->addWidget(switchRow(keepPinnedSwitch_, QStringLiteral("Angepinnte Tabs offen lassen"), {}));
    // Reads, changes and writes back the whole options, so the pinned domains and the other fields
    // keep their values.
    connect(keepPinnedSwitch_, &QAbstractButton::clicked, this, [this](bool on) {
        SleepOptions options = model_.options();
        options.keepPinned = on;
        model_.setOptions(options);
    });
    // Says what a run does with pinned tabs as the switch stands (see pinnedHelp).
    pinnedHelp_ = makeLabel({}, explanation());
    // The label starts empty; refresh fills in the text for the switch's current state.
    pinned->addWidget(pinnedHelp_);
    // Outline only, 1.5 wide. RoundedBox insets by half the stroke, so the line is not clipped.
    auto* editorBox = new RoundedBox({.radius = 8, .fill = {}, .stroke = Theme::line(), .strokeWidth = 1.5});
    editorBox->setFixedHeight(70);
    auto* editorLayout = new QVBoxLayout(editorBox);
    editorLayout->setContentsMargins(6, 6, 6, 6);
    pinnedEditor_ = new QPlainTextEdit;
    pinnedEditor_->setFrameShape(QFrame::NoFrame);
    pinnedEditor_->setFont(monospaced(14));
    // With no document margin and a transparent viewport and background, the text sits in the
    // box's 6-pixel inset and the outline stays visible.
    pinnedEditor_->document()->setDocumentMargin(0);
    pinnedEditor_->viewport()->setAutoFillBackground(false);
    pinnedEditor_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Without wrapping, one entry is one visual line. A long address scrolls sideways instead of
    // looking like two entries.
    pinnedEditor_->setLineWrapMode(QPlainTextEdit::NoWrap);
    editorLayout->addWidget(pinnedEditor_);
    pinned->addWidget(editorBox);
    // textChanged also fires for setPlainText in loadPinnedText, which is why storePinnedText
    // checks loadingPinned_.
    connect(pinnedEditor_, &QPlainTextEdit::textChanged, this, &SettingsView::storePinnedText);
    column->addLayout(pinned);
}

void SettingsView::addAISection(QVBoxLayout* column) {
    auto* ai = new QVBoxLayout;
    ai->setSpacing(4);
    ai->addWidget(makeLabel(QString::fromUtf8("Künstliche Intelligenz"), heading()));
    // Both labels stay empty until refresh writes the model's status into them.
    aiLabel_ = makeLabel({}, explanation());
    semanticLabel_ = makeLabel({}, explanation());
    ai->addWidget(aiLabel_);
    ai->addWidget(semanticLabel_);
    column->addLayout(ai);
}

// The configuration block for Claude Desktop and its copy button.
void SettingsView::addMcpSection(QVBoxLayout* column) {
    auto* mcp = new QVBoxLayout;
    mcp->setSpacing(6);
    mcp->addWidget(makeLabel(QStringLiteral("Claude Desktop verbinden (MCP)"), heading()));
    mcp->addWidget(makeLabel(QString::fromUtf8("In Claude Desktop: Einstellungen → Entwickler → Konfiguration "
                                               "bearbeiten, diesen Block einfügen, Claude neu starten."),
                             explanation()));
    // Filled, with no outline, so strokeWidth is irrelevant.
    auto* blockBox = new RoundedBox({.radius = 8, .fill = Theme::field(), .stroke = {}, .strokeWidth = 0});
    auto* blockLayout = new QVBoxLayout(blockBox);
    blockLayout->setContentsMargins(10, 10, 10, 10);
    configLabel_ = new QLabel;
    configLabel_->setFont(monospaced(12));
    // Plain text shows the block literally and never treats it as markup.
    configLabel_->setTextFormat(Qt::PlainText);
    // Selectable, so the block can also be copied by hand.
    configLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    configLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    blockLayout->addWidget(configLabel_);
    mcp->addWidget(blockBox);
    copyButton_ = new QPushButton(QStringLiteral("Kopieren"));
    connect(copyButton_, &QPushButton::clicked, this, &SettingsView::copyConfigBlock);
    mcp->addWidget(copyButton_, 0, Qt::AlignLeft);
    column->addLayout(mcp);
}

SettingsView::SettingsView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    fillWhite(*this);
    // The fixed width is what sizeHint uses for its height-for-width.
    setFixedWidth(contentWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(26, 26, 26, 26);
    column->setSpacing(18);
    column->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    column->addWidget(
        makeLabel(QStringLiteral("Einstellungen"), {.font = Fonts::ui(22, QFont::Bold), .color = Theme::ink()}));

    addLoginRow(column);
    addPinnedSection(column);
    addAISection(column);
    addMcpSection(column);

    libraryLabel_ = makeLabel({}, explanation(12));
    libraryLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(libraryLabel_);

    // Bursts of model changes collapse into one deferred refresh instead of one reread per signal.
    connect(&model_, &AppModel::changed, this, [this] { refreshLater_.request(); });
    // Switches and labels are filled first. The editor is loaded after, and loading is never
    // stored back.
    refresh();
    loadPinnedText();
}

// Asks for the height at the fixed width, since wrapped explanations grow taller as lines get
// shorter. Falls back to the layout's own hint when it has no height-for-width.
QSize SettingsView::sizeHint() const {
    return {contentWidth, layout()->hasHeightForWidth() ? layout()->heightForWidth(contentWidth)
                                                        : layout()->sizeHint().height()};
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // On reopening, the editor shows the stored, normalized list. Blank lines and surrounding
    // spaces typed earlier are gone.
    loadPinnedText();
    refresh();
}

// The browser tells which tabs are pinned, and with the switch on a run keeps those open, the
// tabs at the listed addresses too; with it off a run saves and closes them like any other tab.
QString SettingsView::pinnedHelp(bool keepPinned) {
    return keepPinned ? QString::fromUtf8("Tabs, die du im Browser angepinnt hast, bleiben offen. Trag zusätzlich die "
                                          "Adressen ein, die immer offen bleiben sollen (eine pro Zeile, z. B. "
                                          "mail.google.com).")
                      : QString::fromUtf8("Ausgeschaltet speichert und schliesst Kobalind auch die Tabs, die du im "
                                          "Browser angepinnt hast, und die Tabs mit den Adressen unten. Eingeschaltet "
                                          "bleiben sie offen (eine Adresse pro Zeile, z. B. mail.google.com).");
}

// Leaves the domain editor alone, so a refresh set off by typing there does not reset its text or
// cursor.
void SettingsView::refresh() {
    loginSwitch_->setChecked(model_.launchAtLogin());
    keepPinnedSwitch_->setChecked(model_.options().keepPinned);
    pinnedHelp_->setText(pinnedHelp(model_.options().keepPinned));
    aiLabel_->setText(QString::fromStdString(model_.aiStatusLine()));
    // Meaning-based search counts as available only when an embedder exists and reports a mode
    // other than none.
    const bool semantic = model_.embedder() && model_.embedder()->semantic() != Embedder::Semantic::none;
    semanticLabel_->setText(QStringLiteral("Suche nach Bedeutung: ") +
                            (semantic ? QStringLiteral("Sprachmodell auf dem Computer")
                                      : QString::fromUtf8("Stichwörter (kein Sprachmodell auf diesem Computer)")));
    configLabel_->setText(ConfigBlock::text());
    // Once copied_ is set it is never cleared, so every later refresh keeps the confirmation text.
    copyButton_->setText(copied_ ? QString::fromUtf8("Kopiert ✓") : QStringLiteral("Kopieren"));
    libraryLabel_->setText(QStringLiteral("Bibliothek: ") +
                           QString::fromStdString(model_.libraryFile().string()));
}

void SettingsView::loadPinnedText() {
    QStringList lines;
    for (const std::string& domain : model_.options().pinnedDomains) lines << QString::fromStdString(domain);
    // Joined with LF, the same form the editor holds for entries loaded earlier, so the comparison
    // below finds unchanged lists equal.
    const QString text = lines.join(u'\n');
    // Returning early keeps the cursor and avoids a needless store.
    if (pinnedEditor_->toPlainText() == text) return;
    // The flag must be set before setPlainText, because textChanged fires inside that call.
    loadingPinned_ = true;
    pinnedEditor_->setPlainText(text);
    loadingPinned_ = false;
}

void SettingsView::storePinnedText() {
    if (loadingPinned_) return;
    SleepOptions options = model_.options();
    // toRawText keeps the document's own separators and no-break spaces, unlike toPlainText.
    // pinnedDomains splits at those separators and trims those spaces.
    options.pinnedDomains = pinnedDomains(pinnedEditor_->document()->toRawText());
    model_.setOptions(options);
}

void SettingsView::copyConfigBlock() {
    ConfigBlock::copyToClipboard();
    copied_ = true;
    // The label changes now instead of waiting for the next refresh.
    copyButton_->setText(QString::fromUtf8("Kopiert ✓"));
}

} // namespace kobalind::app
