#include "ContentList.h"

#include "Fonts.h"
#include "HeaderTitles.h"
#include "LinkButtonStyle.h"
#include "PetrolButtonStyle.h"
#include "TabListModel.h"
#include "TabListView.h"
#include "TabRow.h"
#include "TextLines.h"
#include "Theme.h"

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Model/ProbeStamps.h>
#include <Kobalind/Model/TabLister.h>
#include <Kobalind/Views/Appearance.h>
#include <KobalindCore/Values/Fmt.h>

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <unordered_set>

namespace kobalind::app {

namespace {

constexpr const char* emptyInvitation = "Klick in der Leiste deines Desktops auf den Mond und dann auf «Alle Tabs "
                                        "schlafen legen». Zum Ausprobieren ohne Browser gibt es Beispiel-Daten.";

QString number(std::size_t n) { return q(Fmt::number(static_cast<std::int64_t>(n))); }

constexpr Qt::Alignment topLeft = Qt::AlignLeft | Qt::AlignTop;

// The green banner of the model's latest notice, and the red one of a failed save.
class NoticeBanner final : public QWidget {
  public:
    static QColor newsFill() { return QColor(227, 242, 234); }
    static QColor problemFill() { return QColor(250, 231, 226); }

    explicit NoticeBanner(QWidget* parent, QColor fill = newsFill()) : QWidget(parent), fill_(fill) {}

    void setFill(const QColor& fill) {
        if (fill_ == fill) return;
        fill_ = fill;
        update();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The banner's own 30 px at the sides and 8 px below lie outside the coloured box.
        path.addRoundedRect(QRectF(rect()).adjusted(30, 0, -30, -8), 8, 8);
        p.fillPath(path, fill_);
    }

  private:
    QColor fill_;
};

// The row inside a banner, holding its wrapping line of text in `ink` (set to `label`).
QHBoxLayout* bannerRow(QWidget* banner, const QColor& ink, QLabel*& label) {
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(30 + 14, 8, 30 + 14, 8 + 8);
    label = makeLabel({}, {.font = Fonts::ui(13.5), .color = ink, .wraps = true, .alignment = topLeft}, banner);
    row->addWidget(label, 1);
    return row;
}

} // namespace

namespace {

// The listed tabs, each once: the hints list shows a tab with two open hints in two rows, but it is
// still one tab to count and to reopen.
std::vector<const SavedTab*> distinctTabs(const std::vector<const SavedTab*>& shown) {
    std::vector<const SavedTab*> out;
    out.reserve(shown.size());
    std::unordered_set<const SavedTab*> seen;
    for (const SavedTab* tab : shown)
        if (seen.insert(tab).second) out.push_back(tab);
    return out;
}

} // namespace

ContentList::Titles ContentList::titles(const AppModel& model, const std::vector<const SavedTab*>& shown,
                                        std::size_t distinct) {
    return titles(model, distinct, [&] {
        std::unordered_set<Uuid> windows;
        for (const SavedTab* tab : shown) windows.insert(tab->windowId);
        return windows.size();
    });
}

ContentList::Titles ContentList::titles(const AppModel& model, std::size_t distinct,
                                        const std::function<std::size_t()>& windowsOfRows) {
    const QString n = number(distinct);
    if (!model.query().empty())
        return {QStringLiteral("Suche: «") + q(model.query()) + QStringLiteral("»"),
                n + QStringLiteral(" Treffer nach Bedeutung und Stichwort")};
    const SidebarSelection& selection = model.selection();
    switch (selection.kind) {
    case SidebarSelection::Kind::topic: {
        const Topic* topic = model.topic(selection.id);
        const std::size_t windows = windowsOfRows();
        const QString caption = topic && topic->isUnsorted ? QStringLiteral("passt zu keinem Thema")
                                : model.topicsByAI()       ? QStringLiteral("von der KI gruppiert")
                                                           : QStringLiteral("nach Stichwörtern");
        return {topic ? q(topic->name) : QStringLiteral("Thema"),
                n + QStringLiteral(" Tabs aus ") + number(windows) +
                    (windows == 1 ? QStringLiteral(" Fenster") : QStringLiteral(" Fenstern")) +
                    QStringLiteral(" · ") + caption};
    }
    case SidebarSelection::Kind::window: {
        const SavedWindow* window = model.window(selection.id);
        return {window ? q(window->title) : QStringLiteral("Fenster"),
                n + QStringLiteral(" Tabs, so wie sie im Browser offen waren")};
    }
    case SidebarSelection::Kind::all:
        return {QStringLiteral("Alle Tabs"),
                n + QStringLiteral(" gespeicherte Tabs aus ") + number(model.windows().size()) + QStringLiteral(" Fenstern")};
    case SidebarSelection::Kind::reminders:
        return {QStringLiteral("Erinnerungen"), n + QStringLiteral(" Tabs mit Erinnerung, die nächste zuoberst")};
    case SidebarSelection::Kind::notes:
        return {QStringLiteral("Mit Notiz"), n + QStringLiteral(" Tabs mit deiner Notiz")};
    case SidebarSelection::Kind::hints:
        return {QStringLiteral("Hinweise zu deinen Projekten"),
                n + QStringLiteral(" ungelesene Tabs, die zu deinem Kontext passen")};
    }
    return {};
}

ContentList::ContentList(AppModel& model, OpenChat openChat, QWidget* parent)
    : QWidget(parent), model_(model), openChat_(std::move(openChat)) {
    fillWhite(*this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildHeader(column);
    buildBanners(column);
    buildPages(column);
    buildList();
    connectModel();
    refresh();
}

// The titles, "Frag deine Tabs" and the button that reopens every listed tab.
void ContentList::buildHeader(QVBoxLayout* column) {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(30, 24, 30, 12);
    header->setSpacing(14);
    headerTitles_ = new HeaderTitles(this);
    askButton_ = new PetrolButton(QStringLiteral("Frag deine Tabs"), PetrolButtonStyle{40, 15}, this);
    reopenButton_ = new PetrolButton(QString(), PetrolButtonStyle{46, 17}, this);
    // The flexible space of at least 10 px before the buttons lies within the row's 14 px spacing.
    header->addWidget(headerTitles_, 1, Qt::AlignVCenter);
    header->addWidget(askButton_, 0, Qt::AlignVCenter);
    header->addWidget(reopenButton_, 0, Qt::AlignVCenter);
    column->addLayout(header);
    connect(askButton_, &QAbstractButton::clicked, this, [this] {
        if (openChat_) openChat_(model_.query());
    });
    connect(reopenButton_, &QAbstractButton::clicked, this, [this] {
        std::vector<SavedTab> tabs;
        for (const SavedTab* tab : distinctTabs(model_.visibleTabRefs())) tabs.push_back(*tab);
        model_.open(tabs);
    });
}

// The model's notice with its "OK", and the line of a failed save.
void ContentList::buildBanners(QVBoxLayout* column) {
    notice_ = new NoticeBanner(this);
    QHBoxLayout* noticeRow = bannerRow(notice_, Theme::green(), noticeLabel_);
    noticeOk_ = new LinkButton(QStringLiteral("OK"), notice_);
    noticeOk_->setFont(Fonts::ui(13.5));
    noticeRow->addWidget(noticeOk_, 0, Qt::AlignVCenter);
    column->addWidget(notice_);
    connect(noticeOk_, &QAbstractButton::clicked, this, [this] { model_.setNotice(std::nullopt); });

    // The library's failed save ("Speichern fehlgeschlagen: ..."): stays until a save succeeds.
    saveError_ = new NoticeBanner(this, NoticeBanner::problemFill());
    bannerRow(saveError_, Theme::red(), saveErrorLabel_);
    column->addWidget(saveError_);
}

// The pages below the banners: the empty library's panel and the one-line message (the list joins
// them in buildList).
void ContentList::buildPages(QVBoxLayout* column) {
    stack_ = new QStackedWidget(this);
    column->addWidget(stack_, 1);

    emptyLibrary_ = new QWidget(stack_);
    {
        auto* v = new QVBoxLayout(emptyLibrary_);
        v->setContentsMargins(30, 30, 30, 30);
        v->setSpacing(14);
        emptyTitle_ = makeLabel(QStringLiteral("Noch keine Tabs gespeichert."),
                                {.font = Fonts::ui(22, QFont::Bold), .color = Theme::ink(), .alignment = topLeft},
                                emptyLibrary_);
        v->addWidget(emptyTitle_);
        auto* text = emptyText_ = makeLabel(
            QString::fromUtf8(emptyInvitation),
            {.font = Fonts::ui(15), .color = Theme::secondary(), .wraps = true, .alignment = topLeft}, emptyLibrary_);
        // The column is always wider than 560 px (the window's minimum width sees to that).
        text->setFixedSize(560, text->heightForWidth(560));
        v->addWidget(text);
        demoButton_ = new PetrolButton(QStringLiteral("Beispiel-Daten laden"), PetrolButtonStyle{40, 15}, emptyLibrary_);
        v->addWidget(demoButton_, 0, Qt::AlignLeft);
        v->addStretch(1);
        // The load runs on its own; the click returns at once and may start another load.
        connect(demoButton_, &QAbstractButton::clicked, this,
                [this] { QMetaObject::invokeMethod(&model_, [m = &model_] { m->loadDemoData(); }, Qt::QueuedConnection); });
    }
    stack_->addWidget(emptyLibrary_);

    messagePage_ = new QWidget(stack_);
    {
        auto* v = new QVBoxLayout(messagePage_);
        v->setContentsMargins(30, 30, 30, 30);
        message_ = makeLabel({}, {.font = Fonts::ui(15), .color = Theme::secondary(), .wraps = true, .alignment = topLeft},
                             messagePage_);
        v->addWidget(message_);
        v->addStretch(1);
    }
    stack_->addWidget(messagePage_);
}

void ContentList::buildList() {
    listModel_ = new TabListModel(this);
    row_ = new TabRow(model_, this);
    listView_ = new TabListView(listModel_, row_, stack_);
    stack_->addWidget(listView_);
    connect(listView_, &TabListView::rowClicked, this, [this](int row) {
        if (const SavedTab* tab = listModel_->tab(row)) model_.setDetailTab(*tab);
    });
    connect(listView_, &TabListView::rowMenuRequested, this, &ContentList::showRowMenu);
    connect(listView_, &TabListView::firstVisibleRowChanged, this, [this](int row) {
        const SavedTab* tab = listModel_->tab(row);
        const Hint* hint = listModel_->hint(row);
        topTabId_ = tab ? std::optional<Uuid>(tab->id) : std::nullopt;
        topHintId_ = hint ? std::optional<Uuid>(hint->id) : std::nullopt;
    });
}

void ContentList::connectModel() {
    // The rows hold their tabs: they stay on screen until the fresh list replaces them.
    connect(&model_, &AppModel::libraryChanged, this, &ContentList::libraryChanged);
    connect(&model_, &AppModel::searchResultsChanged, this, &ContentList::listChanged);
    connect(&model_, &AppModel::selectionChanged, this, &ContentList::listChanged);
    connect(&model_, &AppModel::queryChanged, this, &ContentList::listChanged);
    connect(&model_, &AppModel::changed, this, [this] { refreshLater_.request(); });
}

ContentList::~ContentList() = default;

void ContentList::listChanged() {
    listDirty_ = true;
    onlyRemovals_ = false;
    removed_.clear();
    refreshLater_.request();
}

void ContentList::libraryChanged() {
    beforeSearch_.reset(); // made from the value before
    const std::optional<AppModel::TabChange>& change = model_.lastTabChange();
    const bool removal = change && !change->removed.empty() && change->removed.size() == change->touched.size();
    if (!removal || (listDirty_ && !onlyRemovals_)) {
        listChanged();
        return;
    }
    // The first deletion since the list was made, or one more after others.
    onlyRemovals_ = true;
    removed_.insert(removed_.end(), change->removed.begin(), change->removed.end());
    listDirty_ = true;
    refreshLater_.request();
}

bool ContentList::dropRemovedRows() {
    const bool removals = std::exchange(onlyRemovals_, false);
    std::vector<Uuid> removed = std::exchange(removed_, {});
    if (!removals || lister_ || listedSearch_ || !model_.query().empty() || !listModel_->isValid()) return false;
    const SidebarSelection selection = model_.selection();
    if (static_cast<int>(selection.kind) != listedSelectionKind_ || (selection.carriesId() && selection.id != listedSelectionId_))
        return false;
    // A topic or window that went with its last tab lists nothing any more: made anew, that says so.
    if (selection.kind == SidebarSelection::Kind::topic && !model_.topic(selection.id)) return false;
    if (selection.kind == SidebarSelection::Kind::window && !model_.window(selection.id)) return false;
    // The hints list follows the hints, which a deletion may change beside the tab.
    if (selection.kind == SidebarSelection::Kind::hints) return false;

    // The tab at the top stays there, as when the list is made anew.
    std::optional<Uuid> topTab, topHint;
    int within = 0;
    if (topTabId_) {
        topTab = topTabId_;
        topHint = topHintId_;
        within = listView_->offsetInFirstRow();
    }
    topTabId_.reset();
    topHintId_.reset();
    const bool tallied = windowTally_.generation == listGeneration_;
    const bool removedRows = listModel_->removeTabs(removed, [&](const SavedTab& tab) {
        if (!tallied) return;
        auto& rows = windowTally_.rows;
        const auto it = std::lower_bound(rows.begin(), rows.end(), tab.windowId,
                                         [](const auto& entry, const Uuid& id) { return entry.first < id; });
        if (it != rows.end() && it->first == tab.windowId && --it->second == 0) rows.erase(it);
    });
    if (!removedRows) return false;
    listedVersion_ = model_.libraryVersion();
    ++listGeneration_;
    if (tallied) windowTally_.generation = listGeneration_;
    listDirty_ = false;
    if (topTab) {
        const int row = listModel_->rowOf(*topTab, topHint);
        if (row > 0 || (row == 0 && within > 0)) listView_->scrollToRow(row, within);
    }
    return true;
}

std::size_t ContentList::topRowIn(std::size_t rows, const std::function<const SavedTab&(std::size_t)>& tabAt,
                                  const std::vector<Hint>& hints) const {
    if (!topTabId_) return 0;
    for (std::size_t r = 0; r < rows; ++r)
        if (tabAt(r).id == *topTabId_ && (!topHintId_ || (r < hints.size() && hints[r].id == *topHintId_))) return r;
    return 0;
}

bool ContentList::prepareRows(std::size_t rows, const std::function<const SavedTab&(std::size_t)>& tabAt,
                              const std::vector<Hint>& hints, std::size_t topRow) {
    // The list takes the stack's place when it comes up (see relist).
    const QSize size = stack_->contentsRect().size();
    const int width = listView_->rowWidthAt(size, static_cast<int>(std::min<std::size_t>(rows, INT32_MAX)));
    std::size_t left = prepareSlice_;
    const qreal dpr = listView_->viewport()->devicePixelRatioF();
    // The first time, decoding the indicators' pictures is this turn's work.
    if (TabRow::prepareIndicators(dpr)) return false;
    // Lays out the row unless it is laid out already; false when this turn's rows are used up.
    const auto prepared = [&](std::size_t r) {
        const SavedTab& tab = tabAt(r);
        const Hint* hint = r < hints.size() ? &hints[r] : nullptr;
        if (row_->isLaidOut(tab, width, hint)) return true;
        if (left == 0) return false;
        --left;
        // Drawn once off screen as well: the glyphs its frame draws are rasterized and kept now.
        const int height = row_->height(tab, width, hint);
        QImage scratch(QSize(width, height) * dpr, QImage::Format_ARGB32_Premultiplied);
        scratch.setDevicePixelRatio(dpr);
        scratch.fill(Qt::transparent);
        QPainter painter(&scratch);
        row_->paintRow(painter, QRect(0, 0, width, height), tab, hint);
        return true;
    };
    for (std::size_t r = 0; r < std::min<std::size_t>(rows, TabListView::sampleRows); ++r)
        if (!prepared(r)) return false;
    std::int64_t filled = 0;
    for (std::size_t r = topRow; r < rows && filled < size.height(); ++r) {
        if (!prepared(r)) return false;
        filled += row_->height(tabAt(r), width, r < hints.size() ? &hints[r] : nullptr) + 1;
    }
    // The swap-in has a turn of its own.
    return left == prepareSlice_;
}

bool ContentList::relist(bool wholeList) {
    const bool search = !model_.query().empty();
    const SidebarSelection selection = model_.selection();
    const bool sameList = isListed(search, selection);
    TabList held;
    std::vector<Hint> hints;
    preparing_ = false;
    if (search) {
        if (!takeSearchRows(wholeList, sameList, held)) return false;
    } else if (beforeSearch_ && !lister_ && beforeSearch_->version == model_.libraryVersion() &&
               beforeSearch_->selection == selection) {
        held = std::move(beforeSearch_->held);
        hints = std::move(beforeSearch_->hints);
        beforeSearch_.reset();
    } else if (!takeListedRows(wholeList, sameList, selection, held, hints)) {
        return false;
    }
    showRows(std::move(held), std::move(hints), sameList, search, selection);
    return true;
}

bool ContentList::isListed(bool search, const SidebarSelection& selection) const {
    if (search != listedSearch_) return false;
    if (search) return model_.query() == listedQuery_;
    return static_cast<int>(selection.kind) == listedSelectionKind_ &&
           (!selection.carriesId() || selection.id == listedSelectionId_);
}

bool ContentList::takeSearchRows(bool wholeList, bool sameList, TabList& held) {
    // A few dozen results: the rows keep copies of their own, as the model replaces its list.
    lister_.reset();
    const std::vector<SavedTab>& results = model_.searchResults();
    const auto resultAt = [&](std::size_t r) -> const SavedTab& { return results[r]; };
    if (!wholeList && !prepareRows(results.size(), resultAt, {}, sameList ? topRowIn(results.size(), resultAt, {}) : 0)) {
        preparing_ = true;
        return false;
    }
    if (!listedSearch_ && listModel_->isValid() && !listModel_->heldTabs().empty())
        beforeSearch_ = BeforeSearch{listModel_->heldTabs(), listModel_->rowHints(), listedVersion_,
                                     SidebarSelection{static_cast<SidebarSelection::Kind>(listedSelectionKind_),
                                                      listedSelectionId_}};
    held = TabList(model_.searchResults());
    return true;
}

bool ContentList::takeListedRows(bool wholeList, bool sameList, const SidebarSelection& selection, TabList& held,
                                 std::vector<Hint>& hints) {
    const std::uint64_t change = model_.libraryVersion();
    // A pass over an older library value or for another selection is of no use any more.
    bool fresh = false;
    if (!lister_ || listerChange_ != change || lister_->selection().kind != selection.kind ||
        lister_->selection().id != selection.id) {
        lister_ = model_.lister(selection);
        listerChange_ = change;
        fresh = true;
    }
    if (wholeList) {
        while (!lister_->step(static_cast<std::size_t>(model_.libraryCounts().tabs) + 1)) {}
    } else {
        // A list made in one slice comes at once; a longer one is swapped in on the turn after its
        // last slice (which sorts it), as laying out the first rows takes a while of its own. The
        // rows that then come into view are laid out first, a few per turn.
        if (!lister_->done() && (!lister_->step(listSlice_) || !fresh)) return false;
        const std::vector<std::size_t>& positions = lister_->positions();
        const TabList& tabs = model_.library().data().tabs;
        const auto listedAt = [&](std::size_t r) -> const SavedTab& { return tabs[positions[r]]; };
        if (!prepareRows(positions.size(), listedAt, lister_->rowHints(),
                         sameList ? topRowIn(positions.size(), listedAt, lister_->rowHints()) : 0))
            return false;
    }
    held = model_.sharedTabs(lister_->positions());
    hints = lister_->rowHints();
    lister_.reset();
    return true;
}

void ContentList::showRows(TabList held, std::vector<Hint> hints, bool sameList, bool search,
                           const SidebarSelection& selection) {
    // Staying on the same list (the library changed under it): keep the tab at the top where it was.
    std::optional<Uuid> topTab, topHint;
    int within = 0;
    if (sameList && topTabId_) {
        topTab = topTabId_;
        topHint = topHintId_;
        within = listView_->offsetInFirstRow();
    }
    topTabId_.reset();
    topHintId_.reset();
    if (!search) beforeSearch_.reset();
    listedVersion_ = model_.libraryVersion();
    // A page of the stack that is not shown keeps the size it had when it last was: the list comes up
    // (and takes its size) before its rows are laid out, so that they are laid out once, at the width
    // they are shown at. The rows it still holds meanwhile are those of a list not shown, so few or none.
    if (!held.empty() && !model_.libraryLoading() && model_.libraryCounts().tabs != 0)
        stack_->setCurrentWidget(listView_);
    // The hints list has a row per open hint, each showing its own.
    listModel_->setTabs(std::move(held), std::move(hints));
    ++listGeneration_;
    listDirty_ = false;
    listedSearch_ = search;
    listedQuery_ = model_.query();
    listedSelectionKind_ = static_cast<int>(selection.kind);
    listedSelectionId_ = selection.id;
    if (topTab) {
        const int row = listModel_->rowOf(*topTab, topHint);
        if (row > 0 || (row == 0 && within > 0)) listView_->scrollToRow(row, within);
    }
}

void ContentList::refresh() { update(true); }

void ContentList::setListSlice(std::size_t tabs) { listSlice_ = std::max<std::size_t>(tabs, 1); }

void ContentList::setPrepareSlice(std::size_t rows) { prepareSlice_ = std::max<std::size_t>(rows, 1); }

void ContentList::update(bool wholeList) {
    refreshLater_.done();
    const bool ready = (!listDirty_ && listModel_->isValid()) || dropRemovedRows() || relist(wholeList);
    if (!ready) {
        // The rest of the list on the next turns; what is shown meanwhile stays as it is.
        refreshLater_.request();
    } else {
        preparing_ = false;
        const std::vector<const SavedTab*>& shown = listModel_->tabs();
        // Only the hints list can show a tab twice; counting through a set costs a while at 100,000 rows.
        const bool hintRows = !listedSearch_ && listedSelectionKind_ == static_cast<int>(SidebarSelection::Kind::hints);
        const std::size_t distinct = hintRows ? distinctTabs(shown).size() : shown.size();

        // The header follows the rows, the query, the selection and the library; a topic's title counts
        // the windows of every row, so it is worked out again only when one of them changed, not at
        // every keystroke or change of an unrelated property.
        const TitlesMade made{listGeneration_, model_.query(), model_.selection(), model_.libraryVersion()};
        if (!titlesMade_ || !(*titlesMade_ == made)) {
            const Titles t = titles(model_, distinct, [&] { return listedWindows(); });
            headerTitles_->setTitles(t.title, t.subtitle);
            if (ProbeStamps::enabled()) listView_->setStampCaption(t.title);
            titlesMade_ = made;
        }
        askButton_->setVisible(listedSearch_);
        reopenButton_->setVisible(!shown.empty());
        if (!shown.empty()) {
            const QString text = QStringLiteral("Alle ") + number(distinct) + QStringLiteral(" wieder öffnen");
            if (reopenButton_->text() != text) reopenButton_->setText(text);
        }
    }

    notice_->setVisible(model_.notice().has_value());
    if (model_.notice()) noticeLabel_->setText(q(*model_.notice()));
    // What failed is not shown in the green of news.
    const bool problem = model_.noticeIsProblem();
    static_cast<NoticeBanner*>(notice_)->setFill(problem ? NoticeBanner::problemFill() : NoticeBanner::newsFill());
    QPalette ink = noticeLabel_->palette();
    ink.setColor(QPalette::WindowText, problem ? Theme::red() : Theme::green());
    noticeLabel_->setPalette(ink);
    const std::optional<std::string>& saveError = model_.librarySaveError();
    saveError_->setVisible(saveError.has_value());
    if (saveError) saveErrorLabel_->setText(q(*saveError));

    demoButton_->setEnabled(model_.canLoadDemoData());
    if (model_.libraryLoading()) {
        // A quiet line until the file has been read, not the empty library's invitation.
        message_->setText(QStringLiteral("Bibliothek wird geladen …"));
        stack_->setCurrentWidget(messagePage_);
    } else if (model_.libraryCounts().tabs == 0) {
        // After a file that could not be read, the panel says so and offers no fresh start over it.
        const std::optional<std::string> problem = model_.libraryProblem();
        emptyTitle_->setText(problem ? QStringLiteral("Die Bibliothek konnte nicht gelesen werden.")
                                     : QStringLiteral("Noch keine Tabs gespeichert."));
        emptyText_->setText(problem ? q(*problem) : QString::fromUtf8(emptyInvitation));
        emptyText_->setFixedSize(560, emptyText_->heightForWidth(560));
        demoButton_->setVisible(!problem);
        stack_->setCurrentWidget(emptyLibrary_);
    } else if (!ready) {
        // The page goes with the rows: it changes when they do.
    } else if (!listModel_->tabs().empty()) {
        stack_->setCurrentWidget(listView_);
    } else {
        message_->setText(listedSearch_ ? QStringLiteral("Keine Treffer für «") + q(listedQuery_) + QStringLiteral("».")
                                        : QStringLiteral("Hier ist noch nichts."));
        stack_->setCurrentWidget(messagePage_);
    }
    listView_->viewport()->update();
}

std::size_t ContentList::listedWindows() {
    if (windowTally_.generation != listGeneration_) {
        const std::vector<const SavedTab*>& tabs = listModel_->tabs();
        std::vector<Uuid> windows;
        windows.reserve(tabs.size());
        for (const SavedTab* tab : tabs) windows.push_back(tab->windowId);
        std::sort(windows.begin(), windows.end());
        auto& rows = windowTally_.rows;
        rows.clear();
        for (const Uuid& window : windows) {
            if (rows.empty() || !(rows.back().first == window)) rows.emplace_back(window, 0);
            ++rows.back().second;
        }
        windowTally_.generation = listGeneration_;
    }
    return windowTally_.rows.size();
}

void ContentList::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!ProbeStamps::enabled()) return;
    const Shown page = shown();
    ProbeStamps::stamp(std::string("frame content page=") +
                       (page == Shown::list ? "list" : page == Shown::message ? "message" : "empty") +
                       " rows=" + std::to_string(listModel_->rowCount()) + " " + headerTitles_->title().toStdString());
}

ContentList::Shown ContentList::shown() const {
    if (stack_->currentWidget() == emptyLibrary_) return Shown::emptyLibrary;
    if (stack_->currentWidget() == messagePage_) return Shown::message;
    return Shown::list;
}

ContentList::Titles ContentList::headerTitles() const { return {headerTitles_->title(), headerTitles_->subtitle()}; }
QString ContentList::messageText() const { return shown() == Shown::message ? message_->text() : QString(); }
bool ContentList::askButtonShown() const { return !askButton_->isHidden(); }
QString ContentList::reopenButtonText() const { return reopenButton_->isHidden() ? QString() : reopenButton_->text(); }
bool ContentList::noticeShown() const { return !notice_->isHidden(); }
QString ContentList::noticeText() const { return noticeShown() ? noticeLabel_->text() : QString(); }
QString ContentList::saveErrorText() const { return saveError_->isHidden() ? QString() : saveErrorLabel_->text(); }

void ContentList::showRowMenu(int row, QPoint globalPos) {
    const SavedTab* tab = listModel_->tab(row);
    if (!tab) return;
    QMenu* menu = TabRow::makeMenu(model_, *tab, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

} // namespace kobalind::app
