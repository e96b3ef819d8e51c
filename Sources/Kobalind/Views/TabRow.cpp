#include "TabRow.h"

#include "Fonts.h"
#include "LetterChip.h"
#include "TabListModel.h"
#include "TagChip.h"
#include "TextLines.h"
#include "Theme.h"

#include <Kobalind/Model/AppModel.h>
#include <KobalindCore/Values/Fmt.h>

#include <QFontMetricsF>
#include <QHash>
#include <QMenu>
#include <QPainter>
#include <QPixmapCache>

#include <algorithm>
#include <cmath>

namespace kobalind::app {

namespace {

constexpr qreal padV = 14;        // above and below the row
constexpr qreal badgeSize = 30;
constexpr qreal badgeTop = 2;     // extra padding above the badge and the indicators
constexpr qreal spacing = 16;     // between the row's columns
constexpr qreal minGap = 10;      // the flexible space between text and indicators
constexpr qreal columnSpacing = 3;
constexpr qreal indicatorSpacing = 8;
constexpr qreal chipSpacing = 6;

struct RowFonts {
    QFont title = Fonts::ui(16.5, QFont::DemiBold);
    QFont meta = Fonts::ui(14);
    QFont summary = Fonts::ui(14.5);
    QFont hint = Fonts::ui(13.5);
    QFont emoji = Fonts::ui(15);
    QFont reminder = Fonts::ui(14.5);
};

const RowFonts& fonts() {
    static const RowFonts f;
    return f;
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Places `lines` from `top` down; returns the y below the last line.
// Badges and chips repeat across rows (one site, a handful of tags) and cost a text layout each time
// they are drawn; each look is drawn once per device pixel ratio and kept in the pixmap cache.
template <class Paint>
void drawCached(QPainter& painter, const QPointF& topLeft, const QSizeF& size, const QString& key, Paint paint) {
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QString fullKey = key + QLatin1Char('|') + QString::number(dpr);
    QPixmap pixmap;
    if (!QPixmapCache::find(fullKey, &pixmap)) {
        pixmap = QPixmap(QSize(static_cast<int>(std::ceil(size.width() * dpr)), static_cast<int>(std::ceil(size.height() * dpr))));
        pixmap.setDevicePixelRatio(dpr);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        paint(p);
        p.end();
        QPixmapCache::insert(fullKey, pixmap);
    }
    // Whole device pixels keep the cached image crisp.
    const QPointF device = painter.transform().map(topLeft) * dpr;
    const QPointF snapped(std::round(device.x()) / dpr, std::round(device.y()) / dpr);
    painter.drawPixmap(painter.transform().inverted().map(snapped), pixmap);
}

// Dates as the rows show them. Formatting builds a date formatter per call, and all tabs of one run share
// one date, so a list keeps the texts it made until it changes (and a new time zone shows from then on).
QHash<qint64, QString>& dayMonthCache() {
    static QHash<qint64, QString> cache;
    return cache;
}

QString dayMonth(Date date) {
    QHash<qint64, QString>& cache = dayMonthCache();
    const qint64 key = date.time_since_epoch().count();
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() > 50000) cache.clear();
        it = cache.insert(key, q(Fmt::dayMonth(date)));
    }
    return *it;
}

qreal place(std::vector<TabRow::Line>& out, const std::vector<QString>& lines, const QFont& font, qreal x, qreal top) {
    const QFontMetricsF fm(font);
    for (const QString& text : lines) {
        QStaticText shaped(text);
        shaped.setTextFormat(Qt::PlainText);
        shaped.setPerformanceHint(QStaticText::AggressiveCaching);
        out.push_back({text, QPointF(x, top + fm.ascent()), shaped});
        top += fm.lineSpacing();
    }
    return top;
}

void drawLines(QPainter& painter, const std::vector<TabRow::Line>& lines, const QPointF& origin) {
    const qreal ascent = QFontMetricsF(painter.font()).ascent();
    for (const auto& line : lines) painter.drawStaticText(origin + line.baseline - QPointF(0, ascent), line.shaped);
}

} // namespace

TabRow::TabRow(AppModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model), cache_(400) {}

size_t qHash(const TabRow::RowKey& key, size_t seed) noexcept {
    return qHashMulti(seed, key.tab, std::hash<Uuid>{}(key.hint));
}

TabRow::Content TabRow::content(const AppModel& model, const SavedTab& tab, const Hint* rowHint) {
    Content c;
    c.title = q(tab.title);
    c.title.replace(QLatin1Char('\n'), QLatin1Char(' '));
    c.meta = q(tab.domain) + QStringLiteral(" · gespeichert ") + dayMonth(tab.savedAt);
    if (tab.readAt) c.meta += QStringLiteral(" · gelesen");
    if (!tab.summary.empty()) c.summary = QStringLiteral("Zusammenfassung: ") + q(tab.summary);
    const std::optional<Hint> hint = rowHint ? std::optional<Hint>(*rowHint) : model.hint(tab);
    c.hint = hint.has_value();
    if (hint && model.selection().kind == SidebarSelection::Kind::hints)
        c.hintLine = QStringLiteral("💡 ") + q(hint->reason);
    for (std::size_t i = 0; i < tab.tags.size() && i < 3; ++i) c.chips << q(tab.tags[i]);
    for (const auto& project : tab.projectTags) c.chips << QStringLiteral("Projekt ") + q(project);
    c.note = !tab.note.empty();
    c.reminderAt = tab.reminderAt;
    if (tab.reminderAt) c.reminder = q(Fmt::weekdayDayMonth(*tab.reminderAt));
    return c;
}

bool TabRow::isDue(const AppModel& model, const SavedTab& tab) {
    return tab.reminderAt && *tab.reminderAt <= model.now();
}

TabRow::Layout TabRow::layout(const SavedTab& tab, int width, const Hint* rowHint) const {
    const RowFonts& f = fonts();
    Layout l;
    l.content = content(model_, tab, rowHint);
    l.width = width;
    const Content& c = l.content;

    // Indicator column, right-aligned: its width decides how much the text column gets.
    const QFontMetricsF emoji(f.emoji), reminder(f.reminder);
    const qreal emojiWidth = emoji.horizontalAdvance(QStringLiteral("⏰"));
    std::vector<qreal> items;
    if (c.note) items.push_back(emoji.horizontalAdvance(QStringLiteral("📝")));
    if (c.reminderAt) {
        items.push_back(emojiWidth);
        items.push_back(reminder.horizontalAdvance(c.reminder));
    }
    if (c.hint) items.push_back(emoji.horizontalAdvance(QStringLiteral("💡")));
    qreal indicatorsWidth = 0;
    for (qreal w : items) indicatorsWidth += w;
    if (!items.empty()) indicatorsWidth += indicatorSpacing * static_cast<qreal>(items.size() - 1);
    const qreal indicatorsHeight = items.empty() ? 0 : std::max(emoji.height(), c.reminderAt ? reminder.height() : 0.0);
    {
        const qreal top = padV + badgeTop;
        const qreal mid = top + indicatorsHeight / 2;
        const auto baseline = [&](const QFontMetricsF& fm) { return mid - fm.height() / 2 + fm.ascent(); };
        qreal x = width - indicatorsWidth;
        if (c.note) {
            l.note = QPointF(x, baseline(emoji));
            x += emoji.horizontalAdvance(QStringLiteral("📝")) + indicatorSpacing;
        }
        if (c.reminderAt) {
            l.clock = QPointF(x, baseline(emoji));
            x += emojiWidth + indicatorSpacing;
            l.reminder = QPointF(x, baseline(reminder));
            x += reminder.horizontalAdvance(c.reminder) + indicatorSpacing;
        }
        if (c.hint) l.bulb = QPointF(x, baseline(emoji));
    }

    l.badge = QRectF(0, padV + badgeTop, badgeSize, badgeSize);
    l.badgeLetter = q(Theme::chipLetter(tab));
    l.badgeColor = Theme::chipColor(Theme::chipKey(tab));
    const qreal x = badgeSize + spacing;
    const qreal textWidth =
        std::max<qreal>(width - x - spacing - minGap - spacing - indicatorsWidth, 20);

    qreal y = padV;
    y = place(l.title, wrapText(c.title, f.title, textWidth, 1), f.title, x, y);
    if (l.title.empty()) y += QFontMetricsF(f.title).lineSpacing(); // an empty title keeps its line
    y += columnSpacing;
    y = place(l.meta, wrapText(c.meta, f.meta, textWidth, 0), f.meta, x, y);
    if (!c.summary.isEmpty()) y = place(l.summary, wrapText(c.summary, f.summary, textWidth, 2), f.summary, x, y + columnSpacing + 2);
    if (!c.hintLine.isEmpty()) y = place(l.hint, wrapText(c.hintLine, f.hint, textWidth, 2), f.hint, x, y + columnSpacing);
    if (!c.chips.isEmpty()) {
        y += columnSpacing + 5;
        qreal chipX = x;
        qreal chipHeight = 0;
        for (const QString& chip : c.chips) {
            const QSizeF size = TagChip::sizeFor(chip);
            l.chips.push_back(QPointF(chipX, y));
            chipX += size.width() + chipSpacing;
            chipHeight = std::max(chipHeight, size.height());
        }
        y += chipHeight;
    }
    l.textColumn = QRectF(x, padV, textWidth, y - padV);

    const qreal content = std::max({badgeTop + badgeSize, y - padV, items.empty() ? 0 : badgeTop + indicatorsHeight});
    l.height = static_cast<int>(std::ceil(padV + content + padV));
    return l;
}

const TabRow::Layout& TabRow::cachedLayout(const SavedTab& tab, int width, const Hint* rowHint) const {
    const RowKey key{&tab, rowHint ? rowHint->id : Uuid{}};
    if (Layout* hit = cache_.object(key); hit && hit->width == width) return *hit;
    auto* fresh = new Layout(layout(tab, width, rowHint));
    cache_.insert(key, fresh);
    return *fresh;
}

void TabRow::clearCache() {
    cache_.clear();
    dayMonthCache().clear();
}

int TabRow::height(const SavedTab& tab, int width, const Hint* rowHint) const {
    return cachedLayout(tab, width, rowHint).height;
}

void TabRow::paintRow(QPainter& painter, const QRect& rect, const SavedTab& tab, const Hint* rowHint) const {
    const Layout& l = cachedLayout(tab, rect.width(), rowHint);
    const RowFonts& f = fonts();
    const QPointF origin = rect.topLeft();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    drawCached(painter, l.badge.translated(origin).topLeft(), l.badge.size(),
               QStringLiteral("badge|") + l.badgeLetter + QLatin1Char('|') + l.badgeColor.name(), [&](QPainter& p) {
                   LetterChip::paint(p, QRectF(QPointF(0, 0), l.badge.size()), l.badgeLetter, l.badgeColor);
               });

    painter.save();
    painter.setClipRect(l.textColumn.translated(origin), Qt::IntersectClip);
    painter.setPen(Theme::ink());
    painter.setFont(f.title);
    drawLines(painter, l.title, origin);
    painter.setPen(Theme::secondary());
    painter.setFont(f.meta);
    drawLines(painter, l.meta, origin);
    if (!l.summary.empty()) {
        // Ink at 90 % on the list's white, mixed beforehand: glyphs in a translucent pen take the raster
        // engine's slow path, several times the cost of an opaque one.
        const QColor& ink = Theme::ink();
        painter.setPen(QColor::fromRgbF(ink.redF() * 0.9f + 0.1f, ink.greenF() * 0.9f + 0.1f, ink.blueF() * 0.9f + 0.1f));
        painter.setFont(f.summary);
        drawLines(painter, l.summary, origin);
    }
    if (!l.hint.empty()) {
        painter.setPen(Theme::petrol());
        painter.setFont(f.hint);
        drawLines(painter, l.hint, origin);
    }
    for (std::size_t i = 0; i < l.chips.size(); ++i) {
        const QString& chip = l.content.chips[static_cast<int>(i)];
        drawCached(painter, origin + l.chips[i], TagChip::sizeFor(chip), QStringLiteral("chip|") + chip,
                   [&](QPainter& p) { TagChip::paint(p, QPointF(0, 0), chip); });
    }
    painter.restore();

    const Content& c = l.content;
    if (c.note) paintEmoji(painter, origin + l.note, QStringLiteral("📝"), f.emoji);
    if (c.reminderAt) {
        paintEmoji(painter, origin + l.clock, QStringLiteral("⏰"), f.emoji);
        // Due is decided when drawn, as the reminder list decides it.
        painter.setPen(isDue(model_, tab) ? Theme::red() : Theme::secondary());
        painter.setFont(f.reminder);
        painter.drawText(origin + l.reminder, c.reminder);
    }
    if (c.hint) paintEmoji(painter, origin + l.bulb, QStringLiteral("💡"), f.emoji);
}

void TabRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* tab = index.data(TabListModel::TabRole).value<const SavedTab*>();
    if (!tab) return;
    paintRow(*painter, option.rect, *tab, index.data(TabListModel::HintRole).value<const Hint*>());
}

QSize TabRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* tab = index.data(TabListModel::TabRole).value<const SavedTab*>();
    const int width = option.rect.width();
    if (!tab) return {width, 1};
    return {width, height(*tab, width, index.data(TabListModel::HintRole).value<const Hint*>())};
}

QMenu* TabRow::makeMenu(AppModel& model, const SavedTab& tab, QWidget* parent) {
    auto* menu = new QMenu(parent);
    QObject::connect(menu->addAction(QStringLiteral("In Safari öffnen")), &QAction::triggered, &model,
                     [&model, tab] { model.open({tab}); });
    QObject::connect(menu->addAction(QStringLiteral("Notiz und Erinnerung …")), &QAction::triggered, &model,
                     [&model, tab] { model.setDetailTab(tab); });
    if (model.hint(tab))
        QObject::connect(menu->addAction(QStringLiteral("Hinweis: nicht relevant")), &QAction::triggered, &model,
                         [&model, tab] { model.dismissHint(tab); });
    menu->addSeparator();
    QObject::connect(menu->addAction(QStringLiteral("Aus der Bibliothek löschen")), &QAction::triggered, &model,
                     [&model, tab] { model.remove(tab); });
    return menu;
}

} // namespace kobalind::app
