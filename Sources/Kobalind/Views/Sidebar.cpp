/*
 * Builds the sidebar: a search field above a list view whose entries come from SidebarModel and
 * are drawn by SidebarDelegate, with a badge shown while demo tabs exist. SidebarModel::entries
 * flattens the AppModel into headings, topic rows, window rows in WindowOrder's sorted order, four
 * fixed rows and a bottom spacer. Each row remembers its source index, so later count changes can
 * be patched in place. The selection lives in the AppModel. Clicks, arrow keys and Return write it
 * there, and the delegate reads it back when painting. Library changes mark the entries dirty, and
 * a coalesced refresh then patches counts, updates rows or rebuilds them.
 */
#include "Sidebar.h"

#include "Fonts.h"
#include "SearchField.h"
#include "Symbols.h"
#include "TextLines.h"
#include "Theme.h"

#include <KobalindCore/Values/Fmt.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kobalind::app {

namespace {

constexpr qreal stackPadding = 10; // the list's padding left and right
constexpr qreal stackSpacing = 2;
// The height of the trailing bottom entry, leaving room under the last row.
constexpr qreal bottomPadding = 16;

// Created once in fonts(), so every row shares the same font objects.
struct SidebarFonts {
    QFont section = [] {
        QFont f = Fonts::ui(12, QFont::DemiBold);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
        return f;
    }();
    QFont label = Fonts::ui(15);
    QFont selectedLabel = Fonts::ui(15, QFont::DemiBold);
    QFont count = Fonts::ui(14);
    QFont emoji = Fonts::ui(14);
};

const SidebarFonts& fonts() {
    static const SidebarFonts f;
    return f;
}

qreal rowHeight() {
    const SidebarFonts& f = fonts();
    return 8 + std::max({QFontMetricsF(f.label).height(), QFontMetricsF(f.emoji).height(), 13.0}) + 8;
}

// 6 above and below the heading font's line, plus 14 when the heading is set apart from what
// precedes it.
qreal sectionHeight(bool extra) { return (extra ? 14 : 0) + 6 + QFontMetricsF(fonts().section).height() + 6; }

// The Finder's order for titles: case ignored, runs of digits compared as numbers ("Fenster 2" before
// "Fenster 10"), the rest in the user's locale. Written out because the collator's numeric mode is
// missing in the C locale.
int compareTitles(const QString& a, const QString& b) {
    qsizetype i = 0, j = 0;
    // Walks both strings one run at a time, a run being the longest stretch of digits or of
    // non-digits.
    while (i < a.size() && j < b.size()) {
        const bool da = a[i].isDigit(), db = b[j].isDigit();
        qsizetype ei = i, ej = j;
        while (ei < a.size() && a[ei].isDigit() == da) ++ei;
        while (ej < b.size() && b[ej].isDigit() == db) ++ej;
        int c = 0;
        if (da && db) {
            // Leading zeros aside, the longer run is the larger number.
            qsizetype si = i, sj = j;
            while (si < ei - 1 && a[si] == QLatin1Char('0')) ++si;
            while (sj < ej - 1 && b[sj] == QLatin1Char('0')) ++sj;
            // Example: "007" against "12". The zeros are skipped to "7", one digit against two, so
            // -1. Equal lengths compare the digits, so "12" against "10" gives 1. The ei - 1 bound
            // keeps one digit, so "000" reduces to "0".
            c = ei - si != ej - sj ? (ei - si < ej - sj ? -1 : 1) : QStringView(a).sliced(si, ei - si).compare(QStringView(b).sliced(sj, ej - sj));
        } else {
            // Two text runs, or a digit run against a text run, are compared case-folded in the
            // locale.
            c = QString::localeAwareCompare(a.sliced(i, ei - i).toCaseFolded(), b.sliced(j, ej - j).toCaseFolded());
        }
        // Any nonzero result is reduced to -1 or 1.
        if (c != 0) return c < 0 ? -1 : 1;
        i = ei;
        j = ej;
    }
    // All runs matched so far, so the string with runs left over sorts after the other.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

} // namespace

// --- SidebarModel -----------------------------------------------------------------------------------

bool SidebarModel::WindowOrder::sameKey(const Key& key, const SavedWindow& window) {
    // A window counts as unchanged only when its id, save time and title all match. Any difference
    // means its title is taken again.
    return key.id == window.id && key.savedAt == window.savedAt && key.title == window.title;
}

const std::vector<std::size_t>& SidebarModel::WindowOrder::order(const std::vector<SavedWindow>& windows) {
    // With a budget as large as the list, prepare always finishes, so order_ is complete on
    // return.
    prepare(windows, windows.size());
    return order_;
}

bool SidebarModel::WindowOrder::prepare(const std::vector<SavedWindow>& windows, std::size_t budget) {
    // Returns true once order_ matches windows. Each call takes at most budget new titles. Titles
    // taken earlier wait in nextKeys_ and nextTitles_ up to the first window that has changed, so
    // a long list is converted over several calls.
    bool same = keys_.size() == windows.size();
    for (std::size_t i = 0; same && i < windows.size(); ++i) same = sameKey(keys_[i], windows[i]);
    if (same) {
        nextKeys_.clear();
        nextTitles_.clear();
        return true;
    }
    // What was taken so far holds up to the first window that changed since.
    std::size_t kept = 0;
    while (kept < nextKeys_.size() && kept < windows.size() && sameKey(nextKeys_[kept], windows[kept])) ++kept;
    nextKeys_.resize(kept);
    nextTitles_.resize(kept);
    nextKeys_.reserve(windows.size());
    nextTitles_.reserve(windows.size());
    // Continues where the last call stopped; the size of nextKeys_ is the index of the next window
    // to take.
    for (std::size_t taken = 0; nextKeys_.size() < windows.size() && taken < budget; ++taken) {
        const SavedWindow& w = windows[nextKeys_.size()];
        nextKeys_.push_back({w.id, w.savedAt, w.title});
        nextTitles_.push_back(q(w.title));
    }
    // Not finished yet: keys_, titles_ and order_ still describe the last list that was completed.
    if (nextKeys_.size() < windows.size()) return false;
    // The exchange also empties the staging vectors for the next change.
    keys_ = std::exchange(nextKeys_, {});
    titles_ = std::exchange(nextTitles_, {});
    order_.resize(windows.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    // Newest save first; equal save times sort by title. The stable sort keeps the input order for
    // titles that compare equal.
    std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
        if (keys_[a].savedAt != keys_[b].savedAt) return keys_[a].savedAt > keys_[b].savedAt;
        return compareTitles(titles_[a], titles_[b]) < 0;
    });
    return true;
}

std::vector<SidebarEntry> SidebarModel::entries(const AppModel& model, WindowOrder& windowOrder) {
    const std::vector<Topic>& topics = model.topics();
    const std::vector<SavedWindow>& windows = model.windows();
    const AppModel::LibraryCounts& counts = model.libraryCounts();
    std::vector<SidebarEntry> out;
    // Reserves one entry per topic and window, plus room for headings, the fixed rows and the
    // bottom entry.
    out.reserve(topics.size() + windows.size() + 9);
    const auto section = [&](const QString& text, bool extra) {
        SidebarEntry e;
        e.kind = SidebarEntry::Kind::section;
        e.text = text;
        e.extraSpaceAbove = extra;
        out.push_back(std::move(e));
    };
    const auto row = [&](SidebarEntry::Icon icon, const QColor& color, const QString& name, const QString& text,
                         std::int64_t count, const SidebarSelection& selection) {
        SidebarEntry e;
        e.icon = icon;
        e.iconColor = color;
        e.iconName = name;
        e.text = text;
        e.count = count;
        e.selection = selection;
        out.push_back(std::move(e));
    };

    if (!topics.empty()) {
        section(model.topicsByAI() ? QStringLiteral("Nach Thema (KI)") : QStringLiteral("Nach Thema"), false);
        for (const Topic& topic : topics) {
            row(SidebarEntry::Icon::square, Theme::topicColor(topic.color), {}, q(topic.name),
                static_cast<std::int64_t>(topic.tabIds.size()), SidebarSelection::topic(topic.id));
            // source is the topic's index in the model's list. updateCounts uses it to find the
            // topic again without a rebuild.
            out.back().source = static_cast<std::size_t>(&topic - topics.data());
        }
    }
    if (!windows.empty()) {
        section(QStringLiteral("Nach Fenster (wie es war)"), true);
        const QColor windowColor(192, 80, 77);
        const QString windowSymbol = QStringLiteral("macwindow");
        // Rows follow the sorted order, while source keeps the index into windows itself.
        for (const std::size_t at : windowOrder.order(windows)) {
            row(SidebarEntry::Icon::symbol, windowColor, windowSymbol, windowOrder.title(at),
                static_cast<std::int64_t>(windows[at].tabIds.size()), SidebarSelection::window(windows[at].id));
            out.back().source = at;
        }
    }
    // This heading and its four rows are always present, even when every count is zero.
    section(QStringLiteral("Für später"), true);
    row(SidebarEntry::Icon::emoji, {}, QStringLiteral("⏰"), QStringLiteral("Erinnerungen"), counts.reminders,
        SidebarSelection::reminders());
    row(SidebarEntry::Icon::emoji, {}, QStringLiteral("📝"), QStringLiteral("Mit Notiz"), counts.notes,
        SidebarSelection::notes());
    row(SidebarEntry::Icon::emoji, {}, QStringLiteral("💡"), QStringLiteral("Hinweise zu Projekten"), counts.openHints,
        SidebarSelection::hints());
    row(SidebarEntry::Icon::symbol, Theme::secondary(), QStringLiteral("tray.full"), QStringLiteral("Alle Tabs"),
        counts.tabs, SidebarSelection::all());
    // An empty bottom entry whose only job is the padding under the list.
    SidebarEntry bottom;
    bottom.kind = SidebarEntry::Kind::bottom;
    out.push_back(bottom);
    return out;
}

void SidebarModel::setEntries(std::vector<SidebarEntry> entries) {
    // A full reset: attached views drop their state and read every entry again.
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

void SidebarModel::updateEntries(std::vector<SidebarEntry> entries) {
    const auto sameBut = [](const SidebarEntry& a, const SidebarEntry& b) {
        return a.kind == b.kind && a.text == b.text && a.extraSpaceAbove == b.extraSpaceAbove && a.icon == b.icon &&
               a.iconColor == b.iconColor && a.iconName == b.iconName && a.selection == b.selection &&
               a.selection.id == b.selection.id;
    };
    // Compares everything except count and source. If all entries match in order, only the changed
    // counts are signalled and no reset happens.
    bool sameRows = entries.size() == entries_.size();
    for (std::size_t i = 0; sameRows && i < entries.size(); ++i) sameRows = sameBut(entries[i], entries_[i]);
    if (!sameRows) {
        setEntries(std::move(entries));
        return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Sources can move while the rows stay the same, since window rows follow their own sort,
        // so source is copied every time.
        entries_[i].source = entries[i].source;
        if (entries[i].count == entries_[i].count) continue;
        entries_[i].count = entries[i].count;
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

bool SidebarModel::updateCounts(const AppModel& model) {
    // Patches counts in place when every topic and window row still finds an item with the same id
    // at its source index. Otherwise it returns false and the caller makes the entries anew.
    const std::vector<Topic>& topics = model.topics();
    const std::vector<SavedWindow>& windows = model.windows();
    const AppModel::LibraryCounts& counts = model.libraryCounts();
    std::size_t topicRows = 0, windowRows = 0;
    // Counts are gathered first and written only after every check passes, so a false return
    // leaves the entries untouched.
    std::vector<std::int64_t> fresh(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const SidebarEntry& e = entries_[i];
        fresh[i] = e.count;
        if (e.kind != SidebarEntry::Kind::row) continue;
        switch (e.selection.kind) {
        case SidebarSelection::Kind::topic:
            if (e.source >= topics.size() || topics[e.source].id != e.selection.id) return false;
            fresh[i] = static_cast<std::int64_t>(topics[e.source].tabIds.size());
            ++topicRows;
            break;
        case SidebarSelection::Kind::window:
            if (e.source >= windows.size() || windows[e.source].id != e.selection.id) return false;
            fresh[i] = static_cast<std::int64_t>(windows[e.source].tabIds.size());
            ++windowRows;
            break;
        case SidebarSelection::Kind::reminders: fresh[i] = counts.reminders; break;
        case SidebarSelection::Kind::notes: fresh[i] = counts.notes; break;
        case SidebarSelection::Kind::hints: fresh[i] = counts.openHints; break;
        case SidebarSelection::Kind::all: fresh[i] = counts.tabs; break;
        }
    }
    // A row for every topic and window, each once (the ids matched their places above).
    if (topicRows != topics.size() || windowRows != windows.size()) return false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (fresh[i] == entries_[i].count) continue;
        entries_[i].count = fresh[i];
        const QModelIndex at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
    return true;
}

const SidebarEntry* SidebarModel::entry(int row) const {
    // Out of range gives nullptr. Callers use that to stop, for example when nextRow steps past
    // either end.
    if (row < 0 || row >= static_cast<int>(entries_.size())) return nullptr;
    return &entries_[static_cast<std::size_t>(row)];
}

int SidebarModel::rowCount(const QModelIndex& parent) const {
    // A flat list: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant SidebarModel::data(const QModelIndex& index, int role) const {
    const SidebarEntry* e = entry(index.row());
    if (!e) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return e->text;
    case EntryRole:
        // EntryRole gives the row number itself; entries are looked up by row through entry().
        return index.row();
    default:
        return {};
    }
}

// --- SidebarDelegate --------------------------------------------------------------------------------

SidebarDelegate::SidebarDelegate(const AppModel& model, const SidebarModel& entries, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), entries_(entries) {}

bool SidebarDelegate::isSelected(const SidebarEntry& entry) const {
    // Highlighted only while the query is empty. During a search the selection remains, but no row
    // shows the fill.
    return entry.kind == SidebarEntry::Kind::row && model_.query().empty() && model_.selection() == entry.selection;
}

bool SidebarDelegate::isCurrent(const SidebarEntry& entry) const {
    // Ignores the query, so the keyboard ring still marks the selection during a search.
    return entry.kind == SidebarEntry::Kind::row && model_.selection() == entry.selection;
}

QSize SidebarDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const SidebarEntry* e = entries_.entry(index.row());
    if (!e) return {};
    qreal h = 0;
    switch (e->kind) {
    case SidebarEntry::Kind::section: h = sectionHeight(e->extraSpaceAbove); break;
    case SidebarEntry::Kind::row: h = rowHeight(); break;
    // The bottom spacer gets no stack spacing on top.
    case SidebarEntry::Kind::bottom: return {option.rect.width(), static_cast<int>(bottomPadding)};
    }
    // Every entry after the first carries the gap above itself, so a 34-pixel row takes 36. paint
    // skips the same gap.
    if (index.row() > 0) h += stackSpacing;
    return {option.rect.width(), static_cast<int>(std::round(h))};
}

void SidebarDelegate::prepareToPaint(qreal dpr) const {
    for (const SidebarEntry& e : entries_.entries())
        if (e.kind == SidebarEntry::Kind::row && e.icon == SidebarEntry::Icon::emoji) prepareEmoji(e.iconName, fonts().emoji, dpr);
}

void SidebarDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const SidebarEntry* e = entries_.entry(index.row());
    if (!e || e->kind == SidebarEntry::Kind::bottom) return;
    const SidebarFonts& f = fonts();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::TextAntialiasing);
    // Insets by the list's side padding and skips the gap that sizeHint added above every entry
    // but the first.
    QRectF r = QRectF(option.rect).adjusted(stackPadding, index.row() > 0 ? stackSpacing : 0, -stackPadding, 0);

    if (e->kind == SidebarEntry::Kind::section) {
        // Skips the 14 extra pixels that sectionHeight added.
        if (e->extraSpaceAbove) r.adjust(0, 14, 0, 0);
        const QFontMetricsF fm(f.section);
        p->setFont(f.section);
        p->setPen(Theme::secondary());
        // The heading keeps 6 pixels clear on each side. It is upper-cased and elided to fit.
        const qreal width = r.width() - 12;
        p->drawText(QPointF(r.left() + 6, r.top() + 6 + fm.ascent()),
                    fm.elidedText(e->text.toUpper(), Qt::ElideRight, width));
        p->restore();
        return;
    }

    const bool selected = isSelected(*e);
    if (selected) {
        QPainterPath path;
        path.addRoundedRect(r, 8, 8);
        p->fillPath(path, Theme::petrol());
    }
    if (option.widget && option.widget->hasFocus() && isCurrent(*e)) {
        // The keyboard's row: a ring around it, also when a search hides its highlight.
        QPainterPath ring;
        // The ring grows 1.5 beyond the row, and its radius grows alike from 8 to 9.5, so it
        // follows the highlight's outline.
        ring.addRoundedRect(r.adjusted(-1.5, -1.5, 1.5, 1.5), 9.5, 9.5);
        QColor accent = Theme::petrol();
        accent.setAlphaF(0.45);
        p->setPen(QPen(accent, 2.5));
        p->drawPath(ring);
        p->setPen(Qt::NoPen);
    }
    // The vertical inset of 8 matches the padding in rowHeight.
    const QRectF inner = r.adjusted(10, 8, -10, -8);
    // Every icon kind gets the same 18-wide column, so all labels start at the same x.
    const QRectF iconFrame(inner.left(), inner.top(), 18, inner.height());
    switch (e->icon) {
    case SidebarEntry::Icon::square: {
        QPainterPath square;
        square.addRoundedRect(QRectF(iconFrame.center() - QPointF(6.5, 6.5), QSizeF(13, 13)), 3, 3);
        p->fillPath(square, e->iconColor);
        break;
    }
    case SidebarEntry::Icon::symbol:
        // On the petrol of the selected row a grey or red symbol would all but vanish.
        Symbols::paint(*p, iconFrame, e->iconName.toStdString(), 13, selected ? QColor(Qt::white) : e->iconColor);
        break;
    case SidebarEntry::Icon::emoji:
        paintEmojiCentred(*p, iconFrame, e->iconName, f.emoji);
        break;
    case SidebarEntry::Icon::none: break;
    }

    const QString count = QString::fromStdString(Fmt::number(e->count));
    const QFontMetricsF countMetrics(f.count);
    const qreal countWidth = tabularWidth(count, f.count);
    p->setPen(selected ? QColor(Qt::white) : Theme::secondary());
    // Monospaced digits, so the counts of the rows line up; centred on the row like the label.
    const qreal countBaseline = inner.center().y() - countMetrics.height() / 2 + countMetrics.ascent();
    // Right-aligned against the inner edge at its tabular width.
    paintTabular(*p, QPointF(inner.right() - countWidth, countBaseline), count, f.count);

    const QFont& labelFont = selected ? f.selectedLabel : f.label;
    const QFontMetricsF lm(labelFont);
    const qreal labelLeft = iconFrame.right() + 10;
    // The label runs from the icon column to 6 before the count and shrinks to 0 when a wide count
    // leaves no room.
    const qreal labelWidth = std::max<qreal>(inner.right() - countWidth - 6 - labelLeft, 0);
    p->setFont(labelFont);
    p->setPen(selected ? QColor(Qt::white) : Theme::ink());
    drawText(*p, QRectF(labelLeft, inner.top(), labelWidth, inner.height()), Qt::AlignVCenter | Qt::AlignLeft,
             lm.elidedText(e->text, Qt::ElideRight, labelWidth));
    p->restore();
}

// --- Sidebar ----------------------------------------------------------------------------------------

namespace {

class DemoBadge final : public QWidget {
  public:
    explicit DemoBadge(QWidget* parent) : QWidget(parent) {
        font_ = Fonts::ui(12, QFont::DemiBold);
        const QFontMetricsF fm(font_);
        const QSizeF capsule(fm.horizontalAdvance(text()) + 20, fm.height() + 10);
        // The capsule is the text's width plus 20 by its height plus 10. The extra 28 is a
        // 14-pixel margin on every side, which paintEvent insets again.
        setFixedSize(static_cast<int>(std::ceil(capsule.width())) + 28, static_cast<int>(std::ceil(capsule.height())) + 28);
    }
    static QString text() { return QStringLiteral("Beispiel-Daten geladen"); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF capsule = QRectF(rect()).adjusted(14, 14, -14, -14);
        QPainterPath path;
        // A radius of half the height gives fully round ends.
        path.addRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        p.fillPath(path, QColor(255, 243, 214));
        p.setFont(font_);
        p.setPen(QColor(138, 109, 31));
        p.drawText(capsule, Qt::AlignCenter, text());
    }

  private:
    QFont font_;
};

} // namespace

Sidebar::Sidebar(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setFixedWidth(width);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Theme::sidebar());
    setPalette(pal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* searchBox = new QVBoxLayout;
    searchBox->setContentsMargins(14, 16, 14, 12);
    search_ = new SearchField(QStringLiteral("Suchen oder fragen …"), this);
    searchBox->addWidget(search_);
    column->addLayout(searchBox);

    entries_ = new SidebarModel(this);
    delegate_ = new SidebarDelegate(model_, *entries_, this);
    list_ = new QListView(this);
    list_->setModel(entries_);
    list_->setItemDelegate(delegate_);
    list_->setFrameShape(QFrame::NoFrame);
    // The view keeps no selection of its own; the highlight comes from the AppModel.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFocusPolicy(Qt::StrongFocus);
    // The filter handles keys and the focus ring; StrongFocus above lets the list take keyboard
    // focus.
    list_->installEventFilter(this);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->verticalScrollBar()->setSingleStep(12);
    list_->setMouseTracking(false);
    QPalette listPal = list_->palette();
    listPal.setColor(QPalette::Base, Theme::sidebar());
    listPal.setColor(QPalette::Window, Theme::sidebar());
    list_->setPalette(listPal);
    // The viewport is set too, because it paints the list's background.
    list_->viewport()->setPalette(listPal);
    column->addWidget(list_, 1);
    connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { activate(index.row()); });

    badge_ = new DemoBadge(this);
    column->addWidget(badge_, 0, Qt::AlignLeft);

    // Only user edits reach the model. Refresh pushes the query back with setText, which does not
    // emit, so nothing loops.
    connect(search_, &SearchField::textEdited, this, [this](const QString& text) { model_.setQuery(text.toStdString()); });
    connect(&model_, &AppModel::libraryChanged, this, [this] {
        entriesDirty_ = true;
        // When lastTabChange() reports none, this change cannot be handled by patching counts
        // alone, and the next update must make the entries anew.
        if (!model_.lastTabChange()) onlyCountsChanged_ = false;
    });
    connect(&model_, &AppModel::changed, this, [this] { refreshLater_.request(); });
    // whole is true here, so the first entries are complete before the sidebar is shown.
    refresh();
    // On a turn of its own, before the window that holds the sidebar is shown and painted.
    QMetaObject::invokeMethod(
        this, [this] { delegate_->prepareToPaint(list_->viewport()->devicePixelRatioF()); }, Qt::QueuedConnection);
}

void Sidebar::refresh() { updateFromModel(true); }

void Sidebar::updateFromModel(bool whole) {
    refreshLater_.done();
    bool repaint = false;
    if (entriesDirty_) {
        // The rows whose count changed repaint themselves; entries made anew repaint the list. Those
        // take the windows' titles in over several turns, the rows shown meanwhile staying as they are.
        bool ready = onlyCountsChanged_ && entries_->updateCounts(model_);
        // With whole, the entries are rebuilt at once, since entries() sorts with no budget.
        // Otherwise WindowOrder takes windowSlice_ titles per turn, and the rebuild waits until it
        // reports ready.
        if (!ready && (whole || windowOrder_.prepare(model_.windows(), windowSlice_))) {
            // The scroll position is saved and restored, because updating the entries can reset
            // the list.
            const int scroll = list_->verticalScrollBar()->value();
            entries_->updateEntries(SidebarModel::entries(model_, windowOrder_));
            list_->verticalScrollBar()->setValue(scroll);
            repaint = ready = true;
        }
        if (ready) {
            badge_->setVisible(model_.libraryCounts().demoTabs > 0);
            entriesDirty_ = false;
            onlyCountsChanged_ = true;
        } else {
            // Not finished: another turn is requested, and the entries stay dirty until one
            // succeeds.
            refreshLater_.request();
        }
    }
    // setText leaves the field alone when it already holds the query, so typing keeps the cursor.
    search_->setText(QString::fromStdString(model_.query()));
    // Whether a search is active and which item is selected decide the highlight, so any change to
    // either repaints the list.
    const Painted now{!model_.query().empty(), model_.selection()};
    if (repaint || !painted_ || !(*painted_ == now)) list_->viewport()->update();
    painted_ = now;
}

bool Sidebar::demoBadgeShown() const { return !badge_->isHidden(); }

int Sidebar::rowOf(const SidebarSelection& selection) const {
    const auto& all = entries_->entries();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].kind == SidebarEntry::Kind::row && all[i].selection == selection) return static_cast<int>(i);
    // -1 when the selection has no row in the list.
    return -1;
}

int Sidebar::selectedRow() const {
    const auto& all = entries_->entries();
    for (std::size_t i = 0; i < all.size(); ++i)
        if (delegate_->isSelected(all[i])) return static_cast<int>(i);
    // -1 during a search, since isSelected requires an empty query.
    return -1;
}

int Sidebar::nextRow(int row, int step) const {
    // Skips headings and the bottom entry. Example: from -1 with step 1 it returns the first row
    // after the first heading.
    for (int r = row + step; const SidebarEntry* e = entries_->entry(r); r += step)
        if (e->kind == SidebarEntry::Kind::row) return r;
    return -1;
}

bool Sidebar::eventFilter(QObject* watched, QEvent* event) {
    // Focus changes repaint, because the ring is drawn only while the list has focus.
    if (watched == list_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        list_->viewport()->update();
    if (watched != list_ || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    const int current = rowOf(model_.selection());
    int target = -1;
    if (key == Qt::Key_Down || key == Qt::Key_Up) {
        const int step = key == Qt::Key_Down ? 1 : -1;
        // With no current row, Down starts before the first entry and Up after the last.
        target = current >= 0 ? nextRow(current, step) : nextRow(step > 0 ? -1 : entries_->rowCount(), step);
        // At either end the selection stays (the same row is chosen again only by Return).
        if (target < 0) return true;
    } else if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // Return activates the selected row again, which clears any search so that row's contents
        // show.
        target = current;
    } else {
        return QWidget::eventFilter(watched, event);
    }
    if (target >= 0) {
        activate(target);
        list_->scrollTo(entries_->index(target));
        list_->viewport()->update();
    }
    // Keys handled here are consumed, so the list's own navigation never moves its index.
    return true;
}

void Sidebar::activate(int row) {
    const SidebarEntry* e = entries_->entry(row);
    if (!e || e->kind != SidebarEntry::Kind::row) return;
    const SidebarSelection selection = e->selection; // the entries may be rebuilt by what follows
    // The query is cleared first, so the newly selected row shows highlighted.
    model_.setQuery(std::string());
    model_.setSelection(selection);
}

} // namespace kobalind::app
