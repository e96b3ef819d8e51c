#pragma once
// Small helpers the view tests share: rendering a view as the screenshot mode does, and asking
// whether a text is on screen.

#include <QSize>
#include <QString>

class QWidget;

namespace kobalind::app::test {

// Renders like the screenshot mode: shown off screen with the app's look, pending events handled.
bool renderPng(QWidget& view, const QString& path, QSize size = {});

// Whether a visible text of the view reads exactly so (labels and wrapped subtitles).
bool showsText(const QWidget& view, const QString& text);

} // namespace kobalind::app::test
