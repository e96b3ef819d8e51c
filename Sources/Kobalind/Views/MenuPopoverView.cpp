#include <Kobalind/Views/MenuPopoverView.h>

#include <Kobalind/Model/ProbeStamps.h>
#include <Kobalind/Services/DisplayText.h>
#include <Kobalind/Views/CheckRow.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/LinkButtonStyle.h>
#include <Kobalind/Views/PetrolButtonStyle.h>
#include <Kobalind/Views/Theme.h>

#include <KobalindCore/Values/Fmt.h>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <QVBoxLayout>

namespace kobalind::app {

namespace {

constexpr int insetX = 22;
constexpr int insetY = 20;
const QColor popoverBackground(246, 246, 248);
const QColor badgeText(138, 109, 31);
const QColor badgeFill(255, 243, 214);

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// A label whose contents margins stand for the space around its text. QFrame recomputes a frame's
// contents margins from its frame width when the style changes, dropping any that do not fit the
// widget's size at that moment, so the margins are set again after every style change.
class SpacedLabel : public QLabel {
  public:
    using QLabel::QLabel;
    void setSpace(const QMargins& space) {
        space_ = space;
        setContentsMargins(space);
    }

  protected:
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::StyleChange && contentsMargins() != space_) setContentsMargins(space_);
    }

  private:
    QMargins space_;
};

// A text line of the popover: its font, colour, the space above it (as a top margin, so that hiding
// the label hides the space too) and whether it wraps at full height.
QLabel* lineLabel(QWidget* parent, const char* name, double size, QFont::Weight weight, const QColor& color,
                  int spaceAbove, bool wraps) {
    auto* label = new SpacedLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    setLabelLook(*label, {.font = Fonts::ui(size, weight), .color = color, .wraps = wraps,
                          .alignment = Qt::AlignLeft | Qt::AlignTop});
    label->setSpace(QMargins(0, spaceAbove, 0, 0));
    if (wraps) label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// The demo badge: its text on a capsule, as wide as the text.
class CapsuleLabel : public SpacedLabel {
  public:
    using SpacedLabel::SpacedLabel;

  protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF capsule = QRectF(rect()).adjusted(0, 0, 0, -bottomSpace);
        QPainterPath path;
        path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.fillPath(path, badgeFill);
        painter.end();
        QLabel::paintEvent(event);
    }

  public:
    int bottomSpace = 0;
};

// The result of a finished run: a green rounded rectangle that holds its text 16 px inside. The
// space is the layout's margin, which no style change or first show touches.
class ResultCard : public QWidget {
  public:
    explicit ResultCard(QWidget* parent) : QWidget(parent) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 16);
        text = new QLabel(this);
        layout->addWidget(text);
    }
    QLabel* text;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(path, Theme::green());
    }
};

class Hairline : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), Theme::line());
    }
};

// A thin capsule bar in the accent colour. Without a range (0, 0) it is indeterminate: a segment
// sweeps along the track while the bar is visible (the style's own busy look would read as "full").
class ThinProgressBar : public QProgressBar {
  public:
    explicit ThinProgressBar(QWidget* parent) : QProgressBar(parent) {
        sweep_.setInterval(16);
        connect(&sweep_, &QTimer::timeout, this, [this] {
            phase_ = std::fmod(phase_ + 0.012, 1.0);
            update();
        });
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        const bool indeterminate = maximum() == minimum();
        if (indeterminate && isVisible() && !sweep_.isActive()) sweep_.start();
        if (!indeterminate) sweep_.stop();

        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF track(rect());
        const double radius = track.height() / 2;
        QPainterPath trackPath;
        trackPath.addRoundedRect(track, radius, radius);
        painter.fillPath(trackPath, trackColor);
        QRectF fill = track;
        if (indeterminate) {
            // A third of the track, entering from the left and leaving at the right.
            const double width = track.width() / 3;
            fill = QRectF(track.left() - width + phase_ * (track.width() + width), track.top(), width, track.height());
            painter.setClipPath(trackPath);
        } else {
            const double share = double(value() - minimum()) / double(maximum() - minimum());
            fill.setWidth(track.width() * std::clamp(share, 0.0, 1.0));
        }
        QPainterPath fillPath;
        fillPath.addRoundedRect(fill, radius, radius);
        painter.fillPath(fillPath, palette().color(QPalette::Highlight));
    }
    void hideEvent(QHideEvent* event) override {
        sweep_.stop();
        QProgressBar::hideEvent(event);
    }

  private:
    const QColor trackColor{0, 0, 0, 26};
    QTimer sweep_;
    double phase_ = 0.3; // a still picture shows the segment in the first half
};

QVBoxLayout* blockLayout(QWidget* block, int spaceAbove, int spacing) {
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, spaceAbove, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

const char* const optionRowNames[4] = {"groupByWindowRow", "sortByTopicRow", "saveContentRow", "keepPinnedRow"};

} // namespace

MenuPopoverView::MenuPopoverView(AppModel& model, std::function<void()> openLibrary, std::function<void()> openChat,
                                 std::optional<PreviewCount> previewCount, QWidget* parent)
    : QWidget(parent), model_(model), openLibrary_(std::move(openLibrary)), openChat_(std::move(openChat)),
      previewCount_(previewCount) {
    setFixedWidth(popoverWidth);
    build();
    connect(&model_, &AppModel::changed, this, [this] { refreshLater_.request(); });
    refresh();
}

MenuPopoverView::~MenuPopoverView() = default;

// ---------------------------------------------------------------------------------------------------
// Derived values

std::optional<TabCounts> MenuPopoverView::counts() const {
    if (previewCount_) return previewCount_;
    if (model_.demoMode() && !model_.browserConnected()) {
        const AppModel::OpenCounts demo = AppModel::demoSnapshotCounts();
        return TabCounts{demo.tabs, demo.windows};
    }
    if (model_.liveTabs() && model_.liveWindows()) return TabCounts{*model_.liveTabs(), *model_.liveWindows()};
    return std::nullopt;
}

bool MenuPopoverView::connects() const {
    return !model_.demoMode() && !previewCount_ && model_.link().action() == browserlink::LinkState::Action::connect;
}

std::string MenuPopoverView::countLine(TabCounts counts) {
    return Fmt::number(counts.tabs) + (counts.tabs == 1 ? " Tab" : " Tabs") + " in " + Fmt::number(counts.windows) +
           (counts.windows == 1 ? " Fenster" : " Fenstern");
}

std::string MenuPopoverView::memoryEstimate(std::int64_t tabs) {
    // Whole arithmetic in half megabytes (7.5 MB = 15 halves), so ties are decided on the exact
    // decimal value rather than on its binary approximation.
    const std::int64_t halves = tabs * 15;
    if (halves < 2000) {
        const std::int64_t megabytes = halves >= 0 ? (halves + 1) / 2 : -((-halves + 1) / 2);
        return std::to_string(megabytes) + " MB";
    }
    // Tenths of a gigabyte = halves / 200, ties to even.
    std::int64_t tenths = halves / 200;
    const std::int64_t rest = halves % 200;
    if (rest > 100 || (rest == 100 && tenths % 2 != 0)) ++tenths;
    return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " GB";
}

std::string MenuPopoverView::groupCount(std::optional<TabCounts> counts) {
    if (!counts) return {};
    return " (" + Fmt::number(counts->windows) + (counts->windows == 1 ? " Gruppe" : " Gruppen") + ")";
}

std::int64_t MenuPopoverView::remindersToday(const LibraryData& data, Date now) {
    const std::string today = Fmt::dayKey(now);
    // No local day lasts 27 hours: a reminder further ahead is on a later day, and only the few
    // nearer ones need the calendar (formatting every tab's date takes long over a large library).
    const Date beyondToday = now + std::chrono::hours(27);
    std::int64_t count = 0;
    for (const SavedTab& tab : data.tabs) {
        if (!tab.reminderAt || *tab.reminderAt >= beyondToday) continue;
        if (*tab.reminderAt < now || Fmt::dayKey(*tab.reminderAt) == today) ++count;
    }
    return count;
}

std::string MenuPopoverView::footerLine(std::int64_t reminders, std::int64_t hints) {
    return "\u23F0  " + std::to_string(reminders) + (reminders == 1 ? " Erinnerung" : " Erinnerungen") +
           " heute \u00B7 \U0001F4A1  " + std::to_string(hints) + (hints == 1 ? " neuer Hinweis" : " neue Hinweise") +
           " zu deinen Projekten";
}

// ---------------------------------------------------------------------------------------------------
// Building

void MenuPopoverView::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(insetX, insetY, insetX, insetY);
    root->setSpacing(0);
    // The height follows the wrapped texts at the fixed width (heightForWidth); the layout's plain
    // minimum size measures wrapped labels at a narrower width and would make the view too tall.
    root->setSizeConstraint(QLayout::SetNoConstraint);
    buildHeader(root);
    buildControls(root);
    buildProgress(root);
    buildResult(root);
    buildFooter(root);
}

// Header: its lines sit directly in the stack; only their own margins separate them.
void MenuPopoverView::buildHeader(QVBoxLayout* root) {
    auto* badge = new CapsuleLabel(this);
    badge->setObjectName(QStringLiteral("demoBadge"));
    badge->setFont(Fonts::ui(12, QFont::DemiBold));
    setTextColor(badge, badgeText);
    badge->bottomSpace = 8;
    badge->setSpace(QMargins(8, 3, 8, 3 + badge->bottomSpace));
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    demoBadge_ = badge;
    root->addWidget(demoBadge_, 0, Qt::AlignLeft);

    caption_ = lineLabel(this, "caption", 14, QFont::Normal, Theme::secondary(), 0, false);
    root->addWidget(caption_);

    countLine_ = lineLabel(this, "countLine", 26, QFont::Bold, Theme::ink(), 2, false);
    estimateLine_ = lineLabel(this, "estimateLine", 14.5, QFont::Normal, Theme::red(), 4, true);
    notConnectedTitle_ = lineLabel(this, "notConnectedTitle", 22, QFont::Bold, Theme::ink(), 2, true);
    permissionText_ = lineLabel(this, "permissionText", 13.5, QFont::Normal, Theme::secondary(), 4, true);
    connectedLine_ = lineLabel(this, "connectedLine", 16, QFont::DemiBold, Theme::ink(), 2, true);
    stepLine_ = lineLabel(this, "stepLine", 13.5, QFont::Normal, Theme::secondary(), 4, true);
    browserMessageLine_ = lineLabel(this, "browserMessageLine", 13.5, QFont::Normal, Theme::red(), 6, true);
    othersLine_ = lineLabel(this, "othersLine", 13.5, QFont::Normal, Theme::secondary(), 6, true);
    for (QLabel* label : {countLine_, estimateLine_, notConnectedTitle_, permissionText_, connectedLine_, stepLine_,
                          browserMessageLine_, othersLine_})
        root->addWidget(label);
}

// Stage block, controls: the big button, a failure message, the four options.
void MenuPopoverView::buildControls(QVBoxLayout* root) {
    controlsBlock_ = new QWidget(this);
    controlsBlock_->setObjectName(QStringLiteral("controlsBlock"));
    auto* controls = blockLayout(controlsBlock_, 18, 0);
    sleepButton_ = new PetrolButton(QString(), PetrolButtonStyle{54, 18}, controlsBlock_);
    sleepButton_->setObjectName(QStringLiteral("sleepButton"));
    sleepButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(sleepButton_, &QAbstractButton::clicked, this, [this] {
        if (connects()) model_.connectBrowser();
        else model_.sleepAllTabs();
    });
    controls->addWidget(sleepButton_);
    failureMessage_ = lineLabel(controlsBlock_, "failureMessage", 13.5, QFont::Normal, Theme::red(), 10, true);
    controls->addWidget(failureMessage_);
    auto* rows = new QWidget(controlsBlock_);
    auto* rowsLayout = blockLayout(rows, 16, 9);
    bool SleepOptions::*const fields[4] = {&SleepOptions::groupByWindow, &SleepOptions::sortByTopic,
                                           &SleepOptions::saveContent, &SleepOptions::keepPinned};
    for (int i = 0; i < 4; ++i) {
        bool SleepOptions::*field = fields[i];
        optionRows_[i] = new CheckRow(
            QString(), [this, field] { return model_.options().*field; },
            [this, field](bool on) { setOption(field, on); }, rows);
        optionRows_[i]->setObjectName(QString::fromLatin1(optionRowNames[i]));
        rowsLayout->addWidget(optionRows_[i], 0, Qt::AlignLeft);
    }
    optionRows_[2]->setTitle(QStringLiteral("Seiteninhalt speichern, damit die Suche ihn kennt"));
    optionRows_[3]->setTitle(QStringLiteral("Angepinnte Tabs offen lassen (siehe Einstellungen)"));
    controls->addWidget(rows);
    root->addWidget(controlsBlock_);
}

// Stage block, progress: bar, step, cancel.
void MenuPopoverView::buildProgress(QVBoxLayout* root) {
    progressBlock_ = new QWidget(this);
    progressBlock_->setObjectName(QStringLiteral("progressBlock"));
    auto* progress = blockLayout(progressBlock_, 18, 10);
    progressBar_ = new ThinProgressBar(progressBlock_);
    progressBar_->setObjectName(QStringLiteral("progressBar"));
    progressBar_->setTextVisible(false);
    progressBar_->setFixedHeight(6);
    QPalette barPalette = progressBar_->palette();
    barPalette.setColor(QPalette::Highlight, Theme::petrol());
    progressBar_->setPalette(barPalette);
    progress->addWidget(progressBar_);
    stageLabel_ = lineLabel(progressBlock_, "stageLabel", 15, QFont::Normal, Theme::ink(), 0, false);
    progress->addWidget(stageLabel_);
    cancelLink_ = new LinkButton(QStringLiteral("Abbrechen"), progressBlock_);
    cancelLink_->setObjectName(QStringLiteral("cancelLink"));
    cancelLink_->setFont(Fonts::ui(13.5));
    connect(cancelLink_, &QAbstractButton::clicked, this, [this] { model_.cancelSleep(); });
    progress->addWidget(cancelLink_, 0, Qt::AlignLeft);
    root->addWidget(progressBlock_);
}

// Stage block, result: the green card, then "Bibliothek öffnen" and "OK".
void MenuPopoverView::buildResult(QVBoxLayout* root) {
    resultBlock_ = new QWidget(this);
    resultBlock_->setObjectName(QStringLiteral("resultBlock"));
    auto* result = blockLayout(resultBlock_, 18, 12);
    auto* card = new ResultCard(resultBlock_);
    card->setObjectName(QStringLiteral("resultCard"));
    resultCard_ = card->text;
    resultCard_->setObjectName(QStringLiteral("resultCardText"));
    resultCard_->setFont(Fonts::ui(19, QFont::Bold));
    setTextColor(resultCard_, Qt::white);
    resultCard_->setTextFormat(Qt::PlainText);
    resultCard_->setWordWrap(true);
    resultCard_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    result->addWidget(card);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    resultLibraryButton_ = new PetrolButton(QStringLiteral("Bibliothek öffnen"), PetrolButtonStyle{38, 15}, resultBlock_);
    resultLibraryButton_->setObjectName(QStringLiteral("resultLibraryButton"));
    connect(resultLibraryButton_, &QAbstractButton::clicked, this, [this] {
        if (openLibrary_) openLibrary_();
    });
    resultOkButton_ = new QPushButton(QStringLiteral("OK"), resultBlock_);
    resultOkButton_->setObjectName(QStringLiteral("resultOkButton"));
    connect(resultOkButton_, &QAbstractButton::clicked, this, [this] { model_.setSleepStage(SleepStage::idle()); });
    buttons->addWidget(resultLibraryButton_, 0, Qt::AlignVCenter);
    buttons->addWidget(resultOkButton_, 0, Qt::AlignVCenter);
    buttons->addStretch();
    result->addLayout(buttons);
    root->addWidget(resultBlock_);
}

// The divider with 14 px above and below, then the footer: the summary line and the two links.
void MenuPopoverView::buildFooter(QVBoxLayout* root) {
    root->addSpacing(14);
    auto* divider = new Hairline(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(1);
    root->addWidget(divider);
    root->addSpacing(14);

    auto* footer = new QVBoxLayout();
    footer->setSpacing(12);
    QColor footerInk = Theme::ink();
    footerInk.setAlphaF(0.85);
    footerLine_ = lineLabel(this, "footerLine", 14.5, QFont::Normal, footerInk, 0, true);
    footer->addWidget(footerLine_);
    auto* links = new QHBoxLayout();
    links->setSpacing(16);
    auto* libraryLink = new LinkButton(QStringLiteral("Bibliothek öffnen"), this);
    libraryLink->setObjectName(QStringLiteral("libraryLink"));
    footerLibraryLink_ = libraryLink;
    auto* chatLink = new LinkButton(QStringLiteral("Frag deine Tabs"), this);
    chatLink->setObjectName(QStringLiteral("chatLink"));
    for (LinkButton* link : {libraryLink, chatLink}) {
        link->setFont(Fonts::ui(14.5, QFont::Medium));
        links->addWidget(link, 0, Qt::AlignVCenter);
    }
    links->addStretch();
    connect(libraryLink, &QAbstractButton::clicked, this, [this] {
        if (openLibrary_) openLibrary_();
    });
    connect(chatLink, &QAbstractButton::clicked, this, [this] {
        if (openChat_) openChat_();
    });
    footer->addLayout(links);
    root->addLayout(footer);
}

// ---------------------------------------------------------------------------------------------------
// Refreshing

void MenuPopoverView::setPreviewCount(std::optional<TabCounts> count) {
    previewCount_ = count;
    refresh();
}

void MenuPopoverView::refresh() {
    const std::optional<TabCounts> shown = counts();
    refreshHeader(shown);
    refreshStage(shown);
    refreshFooter();
    updateGeometry();
    if (isWindow()) resize(sizeHint());
    emit refreshed();
}

void MenuPopoverView::refreshHeader(const std::optional<TabCounts>& shown) {
    // Everything the header says of the browser is read from the link's one state, so its lines and
    // the big button cannot say different things. The demo's and the preview's counts come from no
    // browser, and a preview shows nothing of the link.
    const browserlink::LinkState& link = model_.link();
    const bool linkShown = !previewCount_;
    const bool fromBrowser = shown && linkShown && !(model_.demoMode() && !link.connected);
    const QString name = q(link.name());
    demoBadge_->setVisible(model_.demoMode() && !previewCount_);
    demoBadge_->setText(QStringLiteral("Demo-Modus: Beispiel-Daten statt ") + (name.isEmpty() ? QStringLiteral("Browser") : name));
    // The browser whose extension answered; the demo's and the preview's counts come from none.
    const QString counted = linkShown && !(model_.demoMode() && !link.connected) ? q(link.browser) : QString();
    caption_->setText(counted.isEmpty() ? QStringLiteral("Gerade offen im Browser") : QStringLiteral("Gerade offen in ") + counted);
    // A count that the last ask could not renew says when it was taken.
    if (fromBrowser && link.problem && link.counts)
        caption_->setText((counted.isEmpty() ? QStringLiteral("Offen im Browser") : QStringLiteral("Offen in ") + counted) +
                          QStringLiteral(", gezählt am ") + q(Fmt::dayMonthTime(link.counts->at)));

    countLine_->setVisible(shown.has_value());
    estimateLine_->setVisible(shown && shown->tabs >= 50);
    if (shown) {
        countLine_->setText(q(countLine(*shown)));
        estimateLine_->setText(q("Belegen geschätzt " + memoryEstimate(shown->tabs) +
                                  " Arbeitsspeicher und sind der grösste Akku-Verbraucher."));
    }
    // Without counts exactly one block: what is missing and the step that mends it; else a browser
    // not connected yet; else the count on its way, or why it did not come.
    const std::optional<browserlink::LinkGap> gap = linkShown ? link.gap : std::nullopt;
    const std::optional<std::string> problem = linkShown ? link.problem : std::nullopt;
    const bool missing = !shown && gap;
    const bool notConnected = !shown && !gap && !link.connected;
    const bool waiting = !shown && !gap && link.connected;
    notConnectedTitle_->setVisible(notConnected);
    permissionText_->setVisible(notConnected);
    notConnectedTitle_->setText(name.isEmpty() ? QStringLiteral("Der Browser ist noch nicht verbunden.")
                                               : name + QStringLiteral(" ist noch nicht verbunden."));
    permissionText_->setText(
        name.isEmpty() ? QStringLiteral("Zum Verbinden braucht der Browser die Kobalind-Erweiterung: führe «kobalind-cli "
                                        "browser install» aus und lade den Ordner «Extension» im Browser, sonst kann "
                                        "Kobalind keine Tabs lesen und schliessen.")
                       : QStringLiteral("Beim Verbinden musst du nichts erlauben: die Kobalind-Erweiterung in ") + name +
                             QStringLiteral(" liest und schliesst die Tabs."));
    connectedLine_->setVisible(missing || waiting);
    stepLine_->setVisible(missing);
    if (missing) {
        connectedLine_->setText(displayText(gap->headline()));
        stepLine_->setText(displayText(gap->step()));
    } else if (waiting) {
        connectedLine_->setText(problem ? displayText(*problem) : QStringLiteral("Zähle die Tabs …"));
    }
    // What is wrong and not said above stands in red: beside counts (a failed ask, or the demo's
    // counts while a connect found something missing), or under a browser not connected yet.
    const std::optional<std::string> message = gap ? std::optional(gap->sentence()) : problem;
    browserMessageLine_->setVisible(message.has_value() && !missing && !waiting);
    if (message) browserMessageLine_->setText(displayText(*message));
    // With more browsers answering: which one's tabs a run takes, and that the others' stay.
    const std::string others = linkShown && !model_.demoMode() ? link.othersLine() : std::string();
    othersLine_->setVisible(!others.empty());
    othersLine_->setText(displayText(others));
}

void MenuPopoverView::refreshStage(const std::optional<TabCounts>& shown) {
    const SleepStage& stage = model_.sleepStage();
    const auto* done = std::get_if<SleepStage::Done>(&stage.value);
    const auto* failed = std::get_if<SleepStage::Failed>(&stage.value);
    const bool running = stage.isRunning();

    controlsBlock_->setVisible(!running && !done);
    progressBlock_->setVisible(running);
    resultBlock_->setVisible(!running && done);
    // One "Bibliothek öffnen" at a time: the result's button stands in for the footer's link.
    footerLibraryLink_->setVisible(!resultBlock_->isVisibleTo(this));

    sleepButton_->setText(connects() ? q(model_.link().connectLabel())
                                     : QStringLiteral("\U0001F319  Alle Tabs schlafen legen"));
    // A run that failed for want of the link says no more than the header already says of it.
    const bool saidAbove = failed && !previewCount_ && model_.link().gap &&
                           model_.link().gap->sentence() == failed->message;
    failureMessage_->setVisible(failed != nullptr && !saidAbove);
    if (failed) failureMessage_->setText(displayText(failed->message));
    optionRows_[0]->setTitle(QStringLiteral("Gruppen wie meine Fenster") + q(groupCount(shown)));
    optionRows_[1]->setTitle(QStringLiteral("Zusätzlich nach Thema sortieren (") +
                             (model_.aiAvailable() ? QStringLiteral("KI auf dem Computer") : QStringLiteral("Stichwörter")) +
                             QStringLiteral(")"));
    for (CheckRow* row : optionRows_) row->refresh();

    if (running) {
        if (const std::optional<double> fraction = stage.fraction()) {
            progressBar_->setRange(0, 1000);
            progressBar_->setValue(static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * 1000)));
        } else {
            progressBar_->setRange(0, 0); // indeterminate, animated
        }
        // The browser this run reads from, once it has read; never the one an earlier run read.
        stageLabel_->setText(q(stage.label(model_.sleepBrowser())));
    }
    if (done) resultCard_->setText(q("\u2713 " + done->stats.sentence() + "."));
}

void MenuPopoverView::refreshFooter() {
    // From the model's running counts: the popover redraws at every change of the model, keystrokes
    // of a search included, and a pass over every tab each time would take longer than a frame.
    footerLine_->setText(q(footerLine(model_.remindersToday(), model_.libraryCounts().openHints)));
}

void MenuPopoverView::setOption(bool SleepOptions::*field, bool on) {
    SleepOptions options = model_.options();
    options.*field = on;
    model_.setOptions(options);
}

QSize MenuPopoverView::sizeHint() const {
    const QLayout* root = layout();
    return {popoverWidth, root->hasHeightForWidth() ? root->totalHeightForWidth(popoverWidth) : root->totalSizeHint().height()};
}

void MenuPopoverView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), popoverBackground);
    if (ProbeStamps::enabled()) stampFrame();
}

// For a probe outside the app (see ProbeStamps): the stage this frame shows, where its button and
// the page-content option lie on the screen, and the line that tells the stage.
void MenuPopoverView::stampFrame() const {
    const auto screenRect = [](const QWidget* widget) {
        const QPoint at = widget->mapToGlobal(QPoint(0, 0));
        return std::to_string(at.x()) + "," + std::to_string(at.y()) + "," + std::to_string(widget->width()) + "," +
               std::to_string(widget->height());
    };
    // What the frame shows, which is the model's stage only once the coalesced refresh has run.
    const bool done = resultBlock_->isVisibleTo(this);
    const bool running = progressBlock_->isVisibleTo(this);
    const bool failed = !done && !running && failureMessage_->isVisibleTo(this);
    const char* name = running ? "running" : done ? "done" : failed ? "failed" : "idle";
    const QLabel* line = done ? resultCard_ : running ? stageLabel_ : failed ? failureMessage_ : nullptr;
    const QString text = line ? line->text() : sleepButton_->text();
    ProbeStamps::stamp(std::string("frame popover stage=") + name + " button=" + screenRect(sleepButton_) +
                       " content=" + screenRect(optionRows_[2]) + (optionRows_[2]->isChecked() ? " on" : " off") +
                       " text=" + text.toStdString());
}

} // namespace kobalind::app
