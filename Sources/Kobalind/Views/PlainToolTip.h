#pragma once
// Tooltips holding text from the library or a page. Qt shows a tooltip as rich text whenever it looks
// like markup, so a title or domain with "<img src=…>" would make the app load that file, and deeply
// nested tags would exhaust its stack. This gives the text as an escaped paragraph that shows it
// literally; an empty text stays empty (no tooltip).

#include <QString>

namespace kobalind::app {

QString plainToolTip(const QString& text);

} // namespace kobalind::app
