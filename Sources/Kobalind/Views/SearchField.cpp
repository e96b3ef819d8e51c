/*
 * Builds a search row from a glass icon, a frameless line edit that takes all the stretch, and a
 * clear button, then paints a rounded white box behind them. Typing and the clear button share one
 * path. Each recomputes whether the clear button shows and re-emits textEdited, so an owner sees a
 * clear as an edit to the empty string. setText only refreshes the button. QLineEdit::setText does
 * not raise textEdited, so text pushed in from the model does not come back as an edit.
 */
#include "SearchField.h"

#include "Fonts.h"
#include "Symbols.h"
#include "Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

namespace kobalind::app {

SearchField::SearchField(const QString& placeholder, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);

    auto* glass = new QLabel(this);
    // The pixmap uses the screen's ratio when it is above 1 and 2 otherwise, so it is never
    // rendered at less than double resolution.
    glass->setPixmap(Symbols::pixmap("magnifyingglass", 16, Theme::secondary(), devicePixelRatioF() > 1 ? devicePixelRatioF() : 2.0));
    glass->setFixedSize(16, 16);
    row->addWidget(glass, 0, Qt::AlignVCenter);

    edit_ = new QLineEdit(this);
    edit_->setFrame(false);
    edit_->setFont(Fonts::ui(15));
    edit_->setPlaceholderText(placeholder);
    edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
    QPalette pal = edit_->palette();
    // A transparent base lets the box painted by paintEvent show through the edit.
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, Theme::ink());
    pal.setColor(QPalette::PlaceholderText, Theme::secondary());
    edit_->setPalette(pal);
    edit_->setTextMargins(0, 0, 0, 0);
    row->addWidget(edit_, 1);

    clear_ = new QToolButton(this);
    clear_->setAutoRaise(true);
    clear_->setCursor(Qt::ArrowCursor);
    clear_->setFocusPolicy(Qt::NoFocus);
    clear_->setIcon(Symbols::icon("xmark.circle.fill", 16, Theme::secondary()));
    clear_->setIconSize(QSize(16, 16));
    clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    clear_->setAccessibleName(QStringLiteral("Suche leeren"));
    row->addWidget(clear_, 0, Qt::AlignVCenter);

    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
        updateClearButton();
        emit textEdited(text);
    });
    connect(clear_, &QToolButton::clicked, this, [this] {
        edit_->clear();
        updateClearButton();
        emit textEdited(QString());
    });
    // The edit starts empty, so this hides the button until there is text.
    updateClearButton();
}

QString SearchField::text() const { return edit_->text(); }

void SearchField::setText(const QString& text) {
    if (edit_->text() != text) edit_->setText(text);
    updateClearButton();
}

void SearchField::updateClearButton() { clear_->setVisible(!edit_->text().isEmpty()); }

void SearchField::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1-pixel border on whole pixels inside the widget, so its edges
    // are not clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    QColor fill(Qt::white);
    fill.setAlphaF(0.85f);
    p.fillPath(path, fill);
    p.setPen(QPen(Theme::line(), 1));
    p.drawPath(path);
}

} // namespace kobalind::app
