#pragma once
// The whole app's appearance, set once at start after the QApplication exists: loads the fonts (see
// Fonts::load), sets the app's style (ThemeStyle: Fusion with themed buttons, pickers and scroll
// bars), a fixed light palette built from Theme's colours, and Inter at 13 as the application font.
// It sits above both Theme and ThemeStyle, so the style may draw with the theme's colours without
// the theme knowing the style.

class QApplication;
class QWidget;

namespace kobalind::app {

// Safe to call again (it does the same work again).
void applyAppearance(QApplication& app);

// A page, sheet or dialog on white: its own background filled, whatever the palette behind it.
void fillWhite(QWidget& widget);

} // namespace kobalind::app
