/*
 * Builds the app's message boxes on QMessageBox. themedBox gives a box its title, plain-text
 * message and explanation, the 64 px app icon and white background, restyles the two labels it
 * finds by their Qt object names, and adds an empty bottom row that keeps the box wide. about()
 * adds a single OK button. clearLibrary() adds the red destroying button and a cancel button and
 * returns both with the box, so a caller can tell which answer was clicked.
 */
#include "AppDialogs.h"

#include "AppIcon.h"

#include <Kobalind/Views/Appearance.h>
#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ThemeStyle.h>

#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace kobalind::app::AppDialogs {

namespace {

// Used twice: as the icon's pixel size and as part of the width sum in themedBox.
constexpr int iconSide = 64;
// What a title bar takes besides the title: the window's buttons and icon, and the margins.
constexpr int titleBarRoom = 160;
// Caps the text share of the box's width. Texts measuring more than 420 px wrap instead of
// widening the box further.
constexpr int textWidthLimit = 420;

// A bordered button's shape, filled red with its label in white: the one answer that destroys.
class DestroyingButton final : public QPushButton {
  public:
    using QPushButton::QPushButton;
    // Width is the demi-bold control font's advance of the label plus padding on both sides.
    // Height is the fixed control height, so it lines up with the bordered cancel button.
    QSize sizeHint() const override {
        QFont bold = ThemeStyle::controlFont();
        bold.setWeight(QFont::DemiBold);
        const int width = QFontMetrics(bold).horizontalAdvance(text()) + 2 * ThemeStyle::buttonPadding;
        return {width, ThemeStyle::controlHeight};
    }
    // Same as sizeHint, so the layout never squeezes the label below its full width.
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    // Draws the whole button itself, bypassing the style. The half-pixel inset keeps the
    // antialiased edge inside the widget. darker(120) divides the brightness by 1.2 while pressed,
    // so 240 becomes 200.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = Theme::red();
        if (isDown()) fill = fill.darker(120);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), ThemeStyle::cornerRadius,
                            ThemeStyle::cornerRadius);
        painter.fillPath(path, fill);
        if (hasFocus()) {
            painter.setPen(QPen(Theme::ink(), 1.5));
            painter.drawPath(path);
        }
        QFont bold = ThemeStyle::controlFont();
        bold.setWeight(QFont::DemiBold);
        painter.setFont(bold);
        painter.setPen(Qt::white);
        // TextShowMnemonic underlines the letter after '&' instead of printing the ampersand.
        painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
    }
};

// All texts are plain text, so markup in a browser name or explanation is shown literally.
std::unique_ptr<QMessageBox> themedBox(QWidget* parent, const QString& title, const QString& text,
                                       const QString& explanation) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setInformativeText(explanation);
    box->setIconPixmap(AppIcon::pixmap(iconSide));
    fillWhite(*box);
    // These object names belong to QMessageBox's own labels. If a label isn't found, it keeps the
    // stock font and colour.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        label->setFont(Fonts::ui(15, QFont::DemiBold));
        label->setTextFormat(Qt::PlainText);
    }
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setFont(Fonts::ui(13.5));
        label->setTextFormat(Qt::PlainText);
        QPalette secondary = label->palette();
        secondary.setColor(QPalette::WindowText, Theme::secondary());
        label->setPalette(secondary);
    }
    // QMessageBox makes itself as narrow as its layout allows: a row across its grid that is as wide
    // as the title bar needs (and as the texts on lines of a readable length) keeps it wider.
    const int titleWidth = QFontMetrics(Fonts::ui(13, QFont::Bold)).horizontalAdvance(title) + titleBarRoom;
    // Example: a message of 300 px and an explanation of 500 px give min(420, 500) + 64 + 40 =
    // 524. The spacer takes the larger of this and title width + 160.
    const int textWidth = std::min(textWidthLimit, std::max(QFontMetrics(Fonts::ui(15, QFont::DemiBold)).horizontalAdvance(text),
                                                            QFontMetrics(Fonts::ui(13.5)).horizontalAdvance(explanation))) +
                          iconSide + 40;
    // The spacer row is zero high and spans every column. Without a grid layout, nothing is added
    // and the box keeps its natural width.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(std::max(titleWidth, textWidth), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    return box;
}

} // namespace

// The version comes from QCoreApplication::applicationVersion. If none was set, the line reads
// just "Version ".
std::unique_ptr<QMessageBox> about(QWidget* parent) {
    auto box = themedBox(parent, QStringLiteral("Über Kobalind"), QStringLiteral("Kobalind"),
                         QStringLiteral("Version %1").arg(QCoreApplication::applicationVersion()));
    box->setStandardButtons(QMessageBox::Ok);
    return box;
}

Question clearLibrary(QWidget* parent, const QString& text) {
    Question question;
    question.box = themedBox(parent, QStringLiteral("Kobalind"), QString::fromUtf8(clearTitle),
                             text);
    // Made without a parent. addButton reparents it into the box, which then owns it.
    auto* destroys = new DestroyingButton(QStringLiteral("Leeren"));
    // The object name lets the button be found with findChild.
    destroys->setObjectName(QStringLiteral("destroyingButton"));
    question.box->addButton(destroys, QMessageBox::AcceptRole);
    question.cancels = question.box->addButton(QStringLiteral("Abbrechen"), QMessageBox::RejectRole);
    // Return answers "Leeren". Escape and closing the window answer "Abbrechen".
    question.box->setDefaultButton(destroys);
    question.box->setEscapeButton(question.cancels);
    // Both pointers are owned by the box and valid only as long as it lives.
    question.destroys = destroys;
    return question;
}

} // namespace kobalind::app::AppDialogs
