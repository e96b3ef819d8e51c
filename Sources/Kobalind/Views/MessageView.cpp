/*
 * Lays out, paints and hit-tests one chat message without making a widget for each message. The
 * Layout constructor does all the measuring and text wrapping once. It stores every rectangle and
 * text block in a Geometry, held by a unique pointer and expressed in row coordinates. height,
 * hitTest, rectOf and paint then only read that geometry, so a new Layout is needed whenever the
 * message, width, date or style changes. paint translates the painter to the row's top left, so
 * click points and painted shapes share one coordinate system. The size of the open button comes
 * from the current QStyle and is cached per style.
 */
#include <Kobalind/Views/MessageView.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/TextBlock.h>
#include <Kobalind/Views/ThemeStyle.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ViewParts.h>

#include <KobalindCore/Values/Fmt.h>

#include <QApplication>
#include <QDateTime>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <optional>

namespace kobalind::app::MessageView {

namespace {

constexpr double hstackSpacing = 8; // the default spacing between the parts of a row
// Room kept free to the left of a question bubble, so a question never spans the whole row.
constexpr double userMinLeading = 160;
// Room kept free to the right of an answer bubble, before answerMaxWidth caps its width.
constexpr double answerMinTrailing = 40;
constexpr double answerPadding = 18;
constexpr double answerSpacing = 10;
constexpr double cardPadding = 16;
constexpr double linkSpacing = 6;

// Without a widget the application style is used, so layout and painting also work when no widget
// is given.
const QStyle* styleOf(const QWidget* widget) { return widget ? widget->style() : QApplication::style(); }

QFont buttonFont() { return ThemeStyle::controlFont(); }

// Measuring and painting share this option, so the drawn button has the same text, font and size
// as the measured one. Sunken or raised selects the pressed look.
QStyleOptionButton buttonOption(const QRectF& rect, bool pressed, const QWidget* widget) {
    QStyleOptionButton option;
    if (widget) option.initFrom(widget);
    option.text = QString::fromUtf8("Öffnen");
    option.rect = rect.toAlignedRect();
    option.state = QStyle::State_Enabled | (pressed ? QStyle::State_Sunken : QStyle::State_Raised);
    option.fontMetrics = QFontMetrics(buttonFont());
    option.features = QStyleOptionButton::None;
    return option;
}

QSizeF openButtonSize(const QWidget* widget) {
    // The same for every card of a style; asked for once per card otherwise.
    static const QStyle* measuredStyle = nullptr;
    static QSizeF measured;
    // The cache key is the style pointer alone. A widget with another style causes one new
    // measurement, and that result is then reused for later cards.
    if (styleOf(widget) == measuredStyle) return measured;
    QStyleOptionButton option = buttonOption({}, false, widget);
    // This is the bare label size; sizeFromContents adds the style's margins to give the full
    // button size.
    const QSize text = option.fontMetrics.size(Qt::TextShowMnemonic, option.text);
    measured = styleOf(widget)->sizeFromContents(QStyle::CT_PushButton, &option, text, widget);
    measuredStyle = styleOf(widget);
    return measured;
}

void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, color);
}

} // namespace

QString openLabel(std::size_t n) {
    switch (n) {
    case 1: return QString::fromUtf8("Öffnen");
    case 2: return QString::fromUtf8("Beide öffnen");
    case 3: return QString::fromUtf8("Alle drei öffnen");
    default: return QStringLiteral("Alle ") + QString::number(n) + QString::fromUtf8(" öffnen");
    }
}

Date nextMonday(Date now) {
    using namespace std::chrono;
    const qint64 nowMs = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::LocalTime);
    // Offsets 0 through 7 cover today and the same weekday one week later. When today is a Monday
    // already past 09:00, the following Monday is still reached. Example: for a Wednesday at
    // 14:00, offset 5 gives Monday.
    for (int offset = 0; offset <= 7; ++offset) {
        const QDate day = local.date().addDays(offset);
        if (day.dayOfWeek() != Qt::Monday) continue;
        // A 09:00 that the clock skips (a daylight-saving gap) becomes the next minute that exists.
        std::optional<QDateTime> candidate;
        // Tries each minute from 09:00 to 23:59 (900 tries). It keeps the first valid local time
        // that is not earlier than 09:00.
        for (int minute = 0; minute < 24 * 60 - 9 * 60 && !candidate; ++minute) {
            QDateTime at(day, QTime(9, 0).addSecs(minute * 60), Qt::LocalTime);
            if (at.isValid() && at.time() >= QTime(9, 0)) candidate = at;
        }
        // The candidate must be strictly later than now. At Monday 10:00, that day's 09:00 is
        // rejected and the loop goes on to offset 7.
        if (candidate && candidate->toMSecsSinceEpoch() > nowMs)
            return Date(duration_cast<Date::duration>(milliseconds(candidate->toMSecsSinceEpoch())));
    }
    // Reached only when no Monday candidate was found; 604800 s is seven days.
    return now + seconds(604800);
}

QString reminderLabel(Date monday) {
    return QString::fromUtf8("→ Erinnere mich ") + q(Fmt::weekdayDayMonth(monday)) + QStringLiteral(" 09:00");
}

struct CardGeometry {
    QRectF rect;
    TextBlock title;
    TextBlock saved;
    TextBlock reason;
    QPointF titleAt, savedAt, reasonAt;
    QRectF button;
};

struct Geometry {
    ChatMessage::Role role = ChatMessage::Role::user;
    double height = 0;
    QRectF bubble;
    std::optional<TextBlock> text;
    QPointF textAt;
    std::vector<CardGeometry> cards;
    bool hasLinks = false;
    QFont linkFont;
    QString openText, remindText;
    QRectF openAll, separator, remind;
};

Layout::Layout(const ChatMessage& message, double rowWidth, Date now, const QWidget* styleWidget, bool measureOnly)
    : g_(std::make_unique<Geometry>()) {
    Geometry& g = *g_;
    g.role = message.role;
    // Removes both 30 px insets, keeping at least 100 px so that very narrow rows still lay out.
    // Example: rowWidth 800 gives contentWidth 740.
    const double contentWidth = std::max(100.0, rowWidth - 2 * sideInset);
    const QString text = q(message.text);

    if (message.role == ChatMessage::Role::user) {
        // Example with contentWidth 740: maxBubble = 740 − 160 − 8 = 572. The text then wraps at
        // 532, leaving 20 px of padding on each side.
        const double maxBubble = std::max(60.0, contentWidth - userMinLeading - hstackSpacing);
        g.text.emplace(text, Fonts::ui(16.5), maxBubble - 40);
        // The bubble shrinks to fit short text. A natural width of 100 gives a bubble 140 px wide
        // at x = 30 + 740 − 140 = 630, flush with the right inset.
        const double bubbleWidth = std::min(maxBubble, std::ceil(g.text->naturalWidth()) + 40);
        // Leaves 14 px above and below the text (28 in total), which matches the vertical offset
        // in textAt.
        g.bubble = QRectF(sideInset + contentWidth - bubbleWidth, itemGap, bubbleWidth, g.text->height() + 28);
        g.textAt = g.bubble.topLeft() + QPointF(20, 14);
        g.height = g.bubble.bottom();
        return;
    }

    // Example: at contentWidth 740 this is min(560, 692) = 560. That gives inner = 524, with the
    // text starting at x = 48, y = 36.
    const double bubbleWidth =
        std::min(answerMaxWidth, std::max(100.0, contentWidth - answerMinTrailing - hstackSpacing));
    const double inner = bubbleWidth - 2 * answerPadding;
    const double left = sideInset + answerPadding;
    double y = itemGap + answerPadding;
    g.text.emplace(text, Fonts::ui(16), inner);
    g.textAt = {left, y};
    y += g.text->height();

    const QSizeF button = openButtonSize(styleWidget);
    // The text column beside the button is inner minus card padding on both sides, the button and
    // three spacings. Example: with an 80 px button, 524 − 32 − 80 − 24 = 388.
    const double column = std::max(60.0, inner - 2 * cardPadding - button.width() - 3 * hstackSpacing);
    for (const ChatCard& card : message.cards) {
        y += answerSpacing;
        // In measureOnly the placeholder date takes the place of a formatted one, since only the
        // height is used then.
        QString saved = QStringLiteral("Gespeichert ") + (measureOnly ? QStringLiteral("00.00.") : q(Fmt::dayMonth(card.tab.savedAt)));
        if (!card.tab.readAt) saved += QStringLiteral(", nie gelesen.");
        CardGeometry c{.rect = {},
                       .title = TextBlock(q(card.tab.title), Fonts::ui(16, QFont::Bold), column, 2),
                       .saved = TextBlock(saved, Fonts::ui(14), column),
                       .reason = TextBlock(q(card.reason), Fonts::ui(15), column),
                       .titleAt = {}, .savedAt = {}, .reasonAt = {}, .button = {}};
        const double top = y + cardPadding;
        c.titleAt = {left + cardPadding, top};
        // Title, saved line and reason are stacked with 4 px between them.
        c.savedAt = {left + cardPadding, top + c.title.height() + 4};
        c.reasonAt = {left + cardPadding, c.savedAt.y() + c.saved.height() + 4};
        const double columnHeight = c.reasonAt.y() + c.reason.height() - top;
        // The button sits at the card's right inner edge, top-aligned with the title.
        c.button = QRectF(left + inner - cardPadding - button.width(), top, button.width(), button.height());
        // The card is as tall as the taller of the text column and the button, plus padding; y
        // continues below it.
        c.rect = QRectF(left, y, inner, std::max(columnHeight, button.height()) + 2 * cardPadding);
        y = c.rect.bottom();
        g.cards.push_back(std::move(c));
    }

    if (!message.cards.empty()) {
        g.hasLinks = true;
        g.linkFont = Fonts::ui(15.5);
        const QFontMetricsF metrics(g.linkFont);
        g.openText = QString::fromUtf8("→ ") + openLabel(message.cards.size());
        // In measureOnly the reminder text stays empty, so the remind rect has zero width; only
        // the height is read in that mode.
        g.remindText = measureOnly ? QString() : reminderLabel(nextMonday(now));
        y += answerSpacing + 2;
        const double h = metrics.height();
        g.openAll = QRectF(left, y, metrics.horizontalAdvance(g.openText), h);
        // The links form one row (open-all, separator dot, reminder), 6 px apart and each one line
        // tall.
        g.separator = QRectF(g.openAll.right() + linkSpacing, y, metrics.horizontalAdvance(QString::fromUtf8("·")), h);
        g.remind = QRectF(g.separator.right() + linkSpacing, y, metrics.horizontalAdvance(g.remindText), h);
        y += h;
    }
    // The bubble ends answerPadding below the last content, so the row height is y + 18, counting
    // the gap above.
    g.bubble = QRectF(sideInset, itemGap, bubbleWidth, y + answerPadding - itemGap);
    g.height = g.bubble.bottom();
}

Layout::~Layout() = default;
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;

double Layout::height() const { return g_->height; }

QRectF Layout::rectOf(Hit hit) const {
    switch (hit.target) {
    case Hit::Target::openAll: return g_->hasLinks ? g_->openAll : QRectF();
    case Hit::Target::remindAll: return g_->hasLinks ? g_->remind : QRectF();
    case Hit::Target::openCard:
        // An out-of-range card index gives an empty rect instead of indexing past the cards.
        return hit.card >= 0 && hit.card < static_cast<int>(g_->cards.size()) ? g_->cards[hit.card].button : QRectF();
    case Hit::Target::none: break;
    }
    return {};
}

// The point is in row coordinates, like the geometry. Links are checked before card buttons and
// the first match wins; a point that hits nothing gives Target::none.
Hit Layout::hitTest(QPointF point) const {
    if (g_->hasLinks && g_->openAll.contains(point)) return {Hit::Target::openAll, -1};
    if (g_->hasLinks && g_->remind.contains(point)) return {Hit::Target::remindAll, -1};
    for (int i = 0; i < static_cast<int>(g_->cards.size()); ++i)
        if (g_->cards[i].button.contains(point)) return {Hit::Target::openCard, i};
    return {};
}

void Layout::paint(QPainter& painter, QPointF origin, Hit pressed, const QWidget* styleWidget) const {
    const Geometry& g = *g_;
    painter.save();
    // Translating here lets geometry kept in row coordinates paint at the row's position.
    painter.translate(origin);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    if (g.role == ChatMessage::Role::user) {
        fillRounded(painter, g.bubble, 18, Theme::petrol());
        painter.setPen(Qt::white);
        g.text->draw(painter, g.textAt);
        // Restores before the early return so that the caller's painter state stays balanced.
        painter.restore();
        return;
    }

    fillRounded(painter, g.bubble, 18, Theme::bubble());
    painter.setPen(Theme::ink());
    g.text->draw(painter, g.textAt);

    for (int i = 0; i < static_cast<int>(g.cards.size()); ++i) {
        const CardGeometry& c = g.cards[i];
        QPainterPath card;
        // The half-pixel inset keeps the 1 px stroke inside the card rect.
        card.addRoundedRect(c.rect.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        painter.fillPath(card, Qt::white);
        painter.strokePath(card, QPen(Theme::line(), 1));
        painter.setPen(Theme::ink());
        c.title.draw(painter, c.titleAt);
        painter.setPen(Theme::secondary());
        c.saved.draw(painter, c.savedAt);
        painter.setPen(Theme::ink());
        c.reason.draw(painter, c.reasonAt);

        const bool down = pressed == Hit{Hit::Target::openCard, i};
        QStyleOptionButton option = buttonOption(c.button, down, styleWidget);
        // Sets the font that the option's metrics were measured with, so the drawn label matches
        // the measured button size.
        painter.setFont(buttonFont());
        styleOf(styleWidget)->drawControl(QStyle::CE_PushButton, &option, &painter, styleWidget);
    }

    if (g.hasLinks) {
        painter.setFont(g.linkFont);
        const QFontMetricsF metrics(g.linkFont);
        const auto link = [&](const QRectF& rect, const QString& text, bool down) {
            QColor color = Theme::petrol();
            // A pressed link is drawn at 60 % opacity.
            if (down) color.setAlphaF(0.6);
            painter.setPen(color);
            // The rect top is the top of the line, so the text baseline is top + ascent.
            painter.drawText(QPointF(rect.left(), rect.top() + metrics.ascent()), text);
        };
        link(g.openAll, g.openText, pressed.target == Hit::Target::openAll);
        painter.setPen(Theme::secondary());
        painter.drawText(QPointF(g.separator.left(), g.separator.top() + metrics.ascent()), QString::fromUtf8("·"));
        link(g.remind, g.remindText, pressed.target == Hit::Target::remindAll);
    }
    painter.restore();
}

} // namespace kobalind::app::MessageView
