#pragma once
// Text fonts of the app. Every text is set in Inter (regular, medium, semibold, bold); emoji in texts
// come from Noto Color Emoji. Sizes are device-independent pixels: ui(14) draws text 14 px tall
// whatever the screen's logical DPI. When a font is not installed, the system's sans serif takes its
// place (one warning at load time, nothing else changes).

#include <QFont>

namespace kobalind::app::Fonts {

inline constexpr const char* interFamily = "Inter";
inline constexpr const char* emojiFamily = "Noto Color Emoji";
inline constexpr const char* symbolFamily = "Material Icons";

// Once at start, after the QApplication exists (applyAppearance in Appearance.h calls it): makes sure the
// three families are known, adding them from Debian's font folders when fontconfig did not list
// them, and logs a warning for each one still missing. Safe to call again.
void load();

// Whether each family is usable after load().
bool hasInter();
bool hasEmoji();
bool hasSymbols();

// The app's text font at `size` px in the given weight, with emoji falling back to Noto Color Emoji.
QFont ui(double size, QFont::Weight weight = QFont::Normal);

// The Material Icons font at `size` px (draw a ligature name with it, see Symbols.h).
QFont symbols(double size);

// Sets `font` to `size` px (fractional sizes go through the point size at the screen's logical DPI).
void setPixelSize(QFont& font, double size);

} // namespace kobalind::app::Fonts
