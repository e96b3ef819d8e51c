/*
 * Renders a widget off screen to a PNG through ViewRenderer and checks whether a label among its
 * descendants shows an exact text.
 */
#include "ViewTestHelpers.h"

#include <Kobalind/Views/ViewRenderer.h>
#include <Kobalind/Views/WrappingLabel.h>

#include <QCoreApplication>
#include <QLabel>
#include <QWidget>

namespace kobalind::app::test {

// WA_DontShowOnScreen lets show() lay out and polish the view without a window; three rounds of
// processEvents let posted layout and resize events settle before the grab. The default invalid
// size keeps the view's own size.
bool renderPng(QWidget& view, const QString& path, QSize size) {
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    if (size.isValid()) view.resize(size);
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    return ViewRenderer::savePng(view, path, size);
}

// findChildren searches all descendants; only exact, whole-text matches on QLabel or WrappingLabel
// count.
bool showsText(const QWidget& view, const QString& text) {
    for (const QLabel* label : view.findChildren<QLabel*>())
        if (label->text() == text) return true;
    for (const WrappingLabel* label : view.findChildren<WrappingLabel*>())
        if (label->text() == text) return true;
    return false;
}

} // namespace kobalind::app::test
