#include "TabRow.h"

#include "Fonts.h"
#include "LetterChip.h"
#include "TabListModel.h"
#include "TagChip.h"
#include "TextLines.h"
#include "Theme.h"
#include "ViewParts.h"

#include <Kobalind/Model/AppModel.h>
#include <KobalindCore/Values/Fmt.h>

#include <QFontMetricsF>
#include <QHash>
#include <QMenu>
#include <QPainter>
#include <QPixmapCache>
#include <QTextLayout>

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
    QFontMetricsF titleMetrics{title}, metaMetrics{meta}, summaryMetrics{summary}, hintMetrics{hint},
        emojiMetrics{emoji}, reminderMetrics{reminder};
    // Measured once: a colour emoji's advance is read from its decoded bitmap on every measurement.
    qreal noteWidth = emojiMetrics.horizontalAdvance(QStringLiteral("📝"));
    qreal clockWidth = emojiMetrics.horizontalAdvance(QStringLiteral("⏰"));
    qreal bulbWidth = emojiMetrics.horizontalAdvance(QStringLiteral("💡"));
};

const RowFonts& fonts() {
    static const RowFonts f;
    return f;
}

// Places `lines` from `top` down; returns the y below the last line.
// Badges and chips repeat across rows (one site, a handful of tags) and cost a text layout each time
// they are drawn; each look is drawn once per device pixel ratio and kept in the pixmap cache.
template <class Paint>
void drawCached(QPainter& painter, const QPointF& topLeft, const QSizeF& size, const QString& key, Paint paint) {
    const qreal dpr = paintRatio(painter);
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
// A row's text is made again at every paint and measure (to see whether its layout still holds), so
// the reminder's date is kept the same way as the saved one.
struct DateTexts {
    QHash<qint64, QString> dayMonth;
    QHash<qint64, QString> weekdayDayMonth;
};

DateTexts& dateTexts() {
    static DateTexts texts;
    return texts;
}

template <class Format> QString cachedDate(QHash<qint64, QString>& cache, Date date, Format format) {
    const qint64 key = date.time_since_epoch().count();
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() > 50000) cache.clear();
        it = cache.insert(key, q(format(date)));
    }
    return *it;
}

QString dayMonth(Date date) { return cachedDate(dateTexts().dayMonth, date, [](Date d) { return Fmt::dayMonth(d); }); }

QString weekdayDayMonth(Date date) {
    return cachedDate(dateTexts().weekdayDayMonth, date, [](Date d) { return Fmt::weekdayDayMonth(d); });
}

// One line of text as a painter draws a string: shaped on a line of its own, as wide as it needs.
QList<QGlyphRun> shapeLine(const QString& text, const QFont& font) {
    if (text.isEmpty()) return {};
    QTextLayout layout(text, font);
    layout.setCacheEnabled(true); // keeps the shaped glyphs for glyphRuns()
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLeadingIncluded(true);
    line.setLineWidth(1e6);
    layout.endLayout();
    return layout.glyphRuns();
}

struct ShapedLine {
    QString text;
    QList<QGlyphRun> runs;
};

// The lines wrapText gives, each with its glyphs, shaping the text once where it can: the layout that
// finds the line breaks also gives each line's glyphs; only a cut last line is shaped anew.
std::vector<ShapedLine> shapeLines(const QString& text, const QFont& font, const QFontMetricsF& fm, qreal width,
                                   int maxLines) {
    std::vector<ShapedLine> out;
    if (text.isEmpty()) return out;
    // Hard line breaks and right-to-left text keep the general path (wrapText, then each line alone).
    if (text.contains(QLatin1Char('\n')) || text.isRightToLeft()) {
        for (QString& line : wrapText(text, font, width, maxLines)) out.push_back({line, shapeLine(line, font)});
        return out;
    }
    QTextLayout layout(text, font);
    layout.setCacheEnabled(true);
    QTextOption option;
    option.setWrapMode(maxLines == 1 ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(maxLines == 1 ? 1e6 : width);
    // Measured with the same shaping the glyphs come from: a text that fits is drawn as shaped.
    if (first.horizontalAdvance() <= width && first.textLength() == text.size()) {
        layout.endLayout();
        out.push_back({text, layout.glyphRuns()});
        return out;
    }
    if (maxLines == 1) {
        layout.endLayout();
        const QString cut = fm.elidedText(text, Qt::ElideRight, width);
        out.push_back({cut, shapeLine(cut, font)});
        return out;
    }
    std::vector<QTextLine> lines{first};
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.push_back(line);
    }
    layout.endLayout();
    for (const QTextLine& line : lines) {
        const bool last = maxLines > 0 && static_cast<int>(out.size()) == maxLines - 1;
        if (last && line.textStart() + line.textLength() < text.size()) {
            const QString cut = fm.elidedText(text.mid(line.textStart()), Qt::ElideRight, width);
            out.push_back({cut, shapeLine(cut, font)});
            break;
        }
        QString piece = text.mid(line.textStart(), line.textLength());
        while (!piece.isEmpty() && piece.back().isSpace()) piece.chop(1);
        // Glyphs placed from the line's own top left, as if it were laid out alone.
        QList<QGlyphRun> runs = line.glyphRuns();
        const QPointF shift = -line.position();
        for (QGlyphRun& run : runs) {
            QList<QPointF> positions = run.positions();
            for (QPointF& p : positions) p += shift;
            run.setPositions(positions);
        }
        out.push_back({piece, runs});
        if (last) break;
    }
    return out;
}

// Places `lines` from `top` down; returns the y below the last line.
qreal place(std::vector<TabRow::Line>& out, std::vector<ShapedLine> lines, const QFontMetricsF& fm, qreal x, qreal top) {
    for (ShapedLine& line : lines) {
        out.push_back({std::move(line.text), QPointF(x, top + fm.ascent()), std::move(line.runs)});
        top += fm.lineSpacing();
    }
    return top;
}

void drawLines(QPainter& painter, const std::vector<TabRow::Line>& lines, const QPointF& origin, qreal ascent) {
    for (const auto& line : lines) {
        const QPointF topLeft = origin + line.baseline - QPointF(0, ascent);
        drawGlyphRuns(painter, topLeft, line.runs);
    }
}

} // namespace

TabRow::TabRow(AppModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model), cache_(400) {}

size_t qHash(const TabRow::RowKey& key, size_t seed) noexcept {
    return qHashMulti(seed, std::hash<Uuid>{}(key.tab), std::hash<Uuid>{}(key.hint), key.width);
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
    if (tab.reminderAt) c.reminder = weekdayDayMonth(*tab.reminderAt);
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
    const QFontMetricsF& emoji = f.emojiMetrics;
    const QFontMetricsF& reminder = f.reminderMetrics;
    const qreal reminderWidth = c.reminderAt ? reminder.horizontalAdvance(c.reminder) : 0;
    std::vector<qreal> items;
    if (c.note) items.push_back(f.noteWidth);
    if (c.reminderAt) {
        items.push_back(f.clockWidth);
        items.push_back(reminderWidth);
    }
    if (c.hint) items.push_back(f.bulbWidth);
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
            x += f.noteWidth + indicatorSpacing;
        }
        if (c.reminderAt) {
            l.clock = QPointF(x, baseline(emoji));
            x += f.clockWidth + indicatorSpacing;
            l.reminder = QPointF(x, baseline(reminder));
            x += reminderWidth + indicatorSpacing;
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
    y = place(l.title, shapeLines(c.title, f.title, f.titleMetrics, textWidth, 1), f.titleMetrics, x, y);
    if (l.title.empty()) y += f.titleMetrics.lineSpacing(); // an empty title keeps its line
    y += columnSpacing;
    y = place(l.meta, shapeLines(c.meta, f.meta, f.metaMetrics, textWidth, 0), f.metaMetrics, x, y);
    if (!c.summary.isEmpty())
        y = place(l.summary, shapeLines(c.summary, f.summary, f.summaryMetrics, textWidth, 2), f.summaryMetrics, x,
                  y + columnSpacing + 2);
    if (!c.hintLine.isEmpty())
        y = place(l.hint, shapeLines(c.hintLine, f.hint, f.hintMetrics, textWidth, 2), f.hintMetrics, x, y + columnSpacing);
    if (!c.chips.isEmpty()) {
        y += columnSpacing + 5;
        qreal chipX = x;
        qreal chipHeight = 0;
        for (const QString& chip : c.chips) {
            const QSizeF size = TagChip::sizeFor(chip);
            l.chips.push_back(QPointF(chipX, y));
            l.chipSizes.push_back(size);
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

TabRow::Layout* TabRow::keptLayout(const SavedTab& tab, int width, const Hint* rowHint, const Content& shows) const {
    Layout* hit = cache_.object(RowKey{tab.id, rowHint ? rowHint->id : Uuid{}, width});
    if (hit && hit->width == width && hit->content == shows && hit->badgeLetter == q(Theme::chipLetter(tab)) &&
        hit->badgeColor == Theme::chipColor(Theme::chipKey(tab)))
        return hit;
    return nullptr;
}

const TabRow::Layout& TabRow::cachedLayout(const SavedTab& tab, int width, const Hint* rowHint) const {
    if (Layout* hit = keptLayout(tab, width, rowHint, content(model_, tab, rowHint))) return *hit;
    ++layoutsMade_;
    auto* fresh = new Layout(layout(tab, width, rowHint));
    cache_.insert(RowKey{tab.id, rowHint ? rowHint->id : Uuid{}, width}, fresh);
    return *fresh;
}

bool TabRow::isLaidOut(const SavedTab& tab, int width, const Hint* rowHint) const {
    return keptLayout(tab, width, rowHint, content(model_, tab, rowHint)) != nullptr;
}

void TabRow::clearCache() {
    dateTexts().dayMonth.clear();
    dateTexts().weekdayDayMonth.clear();
}

bool TabRow::prepareIndicators(qreal dpr) {
    static QList<qreal> prepared;
    if (prepared.contains(dpr)) return false;
    for (const QString& emoji : {QStringLiteral("📝"), QStringLiteral("⏰"), QStringLiteral("💡")})
        prepareEmoji(emoji, fonts().emoji, dpr);
    prepared.append(dpr);
    return true;
}

int TabRow::leastHeight() { return static_cast<int>(std::ceil(padV + badgeTop + badgeSize + padV)); }

int TabRow::height(const SavedTab& tab, int width, const Hint* rowHint) const {
    return cachedLayout(tab, width, rowHint).height;
}

void TabRow::paintRow(QPainter& painter, const QRect& rect, const SavedTab& tab, const Hint* rowHint,
                      bool highlighted) const {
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
    drawLines(painter, l.title, origin, f.titleMetrics.ascent());
    painter.setPen(Theme::secondary());
    drawLines(painter, l.meta, origin, f.metaMetrics.ascent());
    if (!l.summary.empty()) {
        // Ink at 90 % on the list's white, mixed beforehand: glyphs in a translucent pen take the raster
        // engine's slow path, several times the cost of an opaque one.
        const QColor& ink = Theme::ink();
        painter.setPen(QColor::fromRgbF(ink.redF() * 0.9f + 0.1f, ink.greenF() * 0.9f + 0.1f, ink.blueF() * 0.9f + 0.1f));
        drawLines(painter, l.summary, origin, f.summaryMetrics.ascent());
    }
    if (!l.hint.empty()) {
        painter.setPen(Theme::petrol());
        drawLines(painter, l.hint, origin, f.hintMetrics.ascent());
    }
    for (std::size_t i = 0; i < l.chips.size(); ++i) {
        const QString& chip = l.content.chips[static_cast<int>(i)];
        drawCached(painter, origin + l.chips[i], l.chipSizes[i],
                   (highlighted ? QStringLiteral("chip-on-accent|") : QStringLiteral("chip|")) + chip,
                   [&](QPainter& p) { TagChip::paint(p, QPointF(0, 0), chip, highlighted); });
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
    paintRow(*painter, option.rect, *tab, index.data(TabListModel::HintRole).value<const Hint*>(),
             option.state.testFlag(QStyle::State_Selected));
}

QSize TabRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* tab = index.data(TabListModel::TabRole).value<const SavedTab*>();
    const int width = option.rect.width();
    if (!tab) return {width, 1};
    return {width, height(*tab, width, index.data(TabListModel::HintRole).value<const Hint*>())};
}

QMenu* TabRow::makeMenu(AppModel& model, const SavedTab& tab, QWidget* parent) {
    auto* menu = new QMenu(parent);
    QObject::connect(menu->addAction(QString::fromStdString(model.openInBrowserText())), &QAction::triggered, &model,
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
