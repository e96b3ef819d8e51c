#pragma once
// Draws a view off screen into an image, for tests and the screenshot mode (works on the offscreen
// platform). The widget is laid out at the given logical size first; a height of 0 means the height
// the widget asks for at that width (heightForWidth, else its size hint). A hidden top-level widget
// is shown off screen (Qt::WA_DontShowOnScreen) so that its layouts run, and stays so.

#include <QImage>
#include <QSize>
#include <QString>

class QWidget;

namespace kobalind::app::ViewRenderer {

// The widget's logical size used for a render at `size` (see above).
QSize layoutSize(QWidget& widget, QSize size);

// The widget painted into an image of size × devicePixelRatio pixels (with that ratio set on it);
// when the widget's own minimum or fixed size overrides `size`, the image shows the widget's size.
QImage render(QWidget& widget, QSize size = {}, qreal devicePixelRatio = 2.0);

// Same, written as a PNG; the folder is created when missing. False when the file cannot be written.
bool savePng(QWidget& widget, const QString& path, QSize size = {}, qreal devicePixelRatio = 2.0);

} // namespace kobalind::app::ViewRenderer
