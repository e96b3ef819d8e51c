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
#include <QMenu>
#include <QPainter>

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
qreal place(std::vector<TabRow::Line>& out, const std::vector<QString>& lines, const QFont& font, qreal x, qreal top) {
    const QFontMetricsF fm(font);
    for (const QString& text : lines) {
        out.push_back({text, QPointF(x, top + fm.ascent())});
        top += fm.lineSpacing();
    }
    return top;
}

void drawLines(QPainter& painter, const std::vector<TabRow::Line>& lines, const QPointF& origin) {
    for (const auto& line : lines) painter.drawText(origin + line.baseline, line.text);
}

} // namespace

TabRow::TabRow(AppModel& model, QObject* parent) : QStyledItemDelegate(parent), model_(model), cache_(400) {}

TabRow::Content TabRow::content(const AppModel& model, const SavedTab& tab) {
    Content c;
    c.title = q(tab.title);
    c.title.replace(QLatin1Char('\n'), QLatin1Char(' '));
    c.meta = q(tab.domain) + QStringLiteral(" · gespeichert ") + q(Fmt::dayMonth(tab.savedAt));
    if (tab.readAt) c.meta += QStringLiteral(" · gelesen");
    if (!tab.summary.empty()) c.summary = QStringLiteral("Zusammenfassung: ") + q(tab.summary);
    const std::optional<Hint> hint = model.hint(tab);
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

TabRow::Layout TabRow::layout(const SavedTab& tab, int width) const {
    const RowFonts& f = fonts();
    Layout l;
    l.content = content(model_, tab);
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

const TabRow::Layout& TabRow::cachedLayout(const SavedTab& tab, int width) const {
    if (Layout* hit = cache_.object(&tab); hit && hit->width == width) return *hit;
    auto* fresh = new Layout(layout(tab, width));
    cache_.insert(&tab, fresh);
    return *fresh;
}

void TabRow::clearCache() { cache_.clear(); }

int TabRow::height(const SavedTab& tab, int width) const { return cachedLayout(tab, width).height; }

void TabRow::paintRow(QPainter& painter, const QRect& rect, const SavedTab& tab) const {
    const Layout& l = cachedLayout(tab, rect.width());
    const RowFonts& f = fonts();
    const QPointF origin = rect.topLeft();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    LetterChip::paint(painter, l.badge.translated(origin), tab);

    painter.save();
    painter.setClipRect(l.textColumn.translated(origin), Qt::IntersectClip);
    painter.setPen(Theme::ink());
    painter.setFont(f.title);
    drawLines(painter, l.title, origin);
    painter.setPen(Theme::secondary());
    painter.setFont(f.meta);
    drawLines(painter, l.meta, origin);
    if (!l.summary.empty()) {
        QColor ink = Theme::ink();
        ink.setAlphaF(0.9f);
        painter.setPen(ink);
        painter.setFont(f.summary);
        drawLines(painter, l.summary, origin);
    }
    if (!l.hint.empty()) {
        painter.setPen(Theme::petrol());
        painter.setFont(f.hint);
        drawLines(painter, l.hint, origin);
    }
    for (std::size_t i = 0; i < l.chips.size(); ++i)
        TagChip::paint(painter, origin + l.chips[i], l.content.chips[static_cast<int>(i)]);
    painter.restore();

    const Content& c = l.content;
    painter.setFont(f.emoji);
    painter.setPen(Theme::ink());
    if (c.note) painter.drawText(origin + l.note, QStringLiteral("📝"));
    if (c.reminderAt) {
        painter.drawText(origin + l.clock, QStringLiteral("⏰"));
        // Due is decided when drawn, as the reminder list decides it.
        painter.setPen(isDue(model_, tab) ? Theme::red() : Theme::secondary());
        painter.setFont(f.reminder);
        painter.drawText(origin + l.reminder, c.reminder);
        painter.setFont(f.emoji);
        painter.setPen(Theme::ink());
    }
    if (c.hint) painter.drawText(origin + l.bulb, QStringLiteral("💡"));
}

void TabRow::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* tab = index.data(TabListModel::TabRole).value<const SavedTab*>();
    if (!tab) return;
    paintRow(*painter, option.rect, *tab);
}

QSize TabRow::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* tab = index.data(TabListModel::TabRole).value<const SavedTab*>();
    const int width = option.rect.width();
    if (!tab) return {width, 1};
    return {width, height(*tab, width)};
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
