#pragma once
// The app's picture: the white moon on a petrol disc, drawn from the Material Icons font at every
// size asked for, so it stays sharp from the tray's 16 px to the 256 px of a launcher. The tray item
// adds the red count of due reminders at its corner. Every window and the desktop's task list show it
// (QApplication::setWindowIcon), and the autostart entry names a copy of it on disk by its path.

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <functional>

namespace kobalind::app::AppIcon {

// The picture at `side` × `side` px; with `due` above 0 the count on a red capsule at the bottom right.
QPixmap pixmap(int side, int due = 0);
// The picture at 16, 22, 24, 32, 48, 64, 128 and 256 px, each drawn the first time it is asked for.
QIcon icon(int due = 0);

// Writes the 256 px picture as a PNG file to `path` (made with its folders) unless the same bytes are
// there already; the app keeps it where its autostart entry's Icon= points
// (AutostartLoginItem::iconPath). False when it could not be written.
bool install(const QString& path);
// The same, with the picture drawn here and its file's bytes made, compared and written on one of the
// shared threads (QThreadPool::globalInstance, which the application waits for at its end); returns at
// once. `written` (any thread) is told whether the file could be written.
void installInBackground(const QString& path, std::function<void(bool)> written = {});

} // namespace kobalind::app::AppIcon
