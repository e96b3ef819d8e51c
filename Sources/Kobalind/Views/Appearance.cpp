/*
 * Sets the app's fonts, style, palette and default font on the QApplication, and gives a single
 * widget a white background of its own.
 */
#include <Kobalind/Views/Appearance.h>

#include <Kobalind/Views/Fonts.h>
#include <Kobalind/Views/Theme.h>
#include <Kobalind/Views/ThemeStyle.h>

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QWidget>

namespace kobalind::app {

void applyAppearance(QApplication& app) {
    using namespace Theme;
    Fonts::load();
    // Set before the palette is read, so standardPalette comes from this style.
    app.setStyle(new ThemeStyle);

    QPalette palette = app.style()->standardPalette();
    const QColor window(246, 246, 248);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, ink());
    palette.setColor(QPalette::Base, Qt::white);
    palette.setColor(QPalette::AlternateBase, field());
    palette.setColor(QPalette::Text, ink());
    // Buttons take the window's grey, while Base (text fields, lists) stays white.
    palette.setColor(QPalette::Button, window);
    palette.setColor(QPalette::ButtonText, ink());
    palette.setColor(QPalette::Highlight, petrol());
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, petrol());
    palette.setColor(QPalette::LinkVisited, petrol());
    palette.setColor(QPalette::PlaceholderText, secondary());
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, ink());
    // Disabled text in these three roles uses the secondary colour; every other disabled colour
    // keeps the style's standard value.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, secondary());
    palette.setColor(QPalette::Disabled, QPalette::Text, secondary());
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, secondary());
    app.setPalette(palette);
    // Set after the palette; widgets created later inherit both.
    app.setFont(Fonts::ui(13));
}

void fillWhite(QWidget& widget) {
    // Without auto fill the Window colour is never painted, and the parent's background shows
    // through.
    widget.setAutoFillBackground(true);
    QPalette white = widget.palette();
    white.setColor(QPalette::Window, Qt::white);
    widget.setPalette(white);
}

} // namespace kobalind::app
