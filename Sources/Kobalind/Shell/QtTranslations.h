#pragma once
// Qt's own dialogs and controls (the folder picker's "Suchen in" and "Abbrechen", the standard buttons
// of message boxes, the context menu of a text field) speak the app's language. The app's own texts
// are German whatever the system says, so Qt's translations are loaded for the system's locale when
// that is a German one (de_CH, de_AT, ...), and for de_CH otherwise, the app's own formats. They come
// from Debian's qt6-translations-l10n (qtbase_de.qm in Qt's translations folder); without that
// package Qt's dialogs stay English.

#include <QLocale>

class QCoreApplication;

namespace kobalind::app {

QLocale qtTranslationLocale(const QLocale& system);

// Installs qtbase's translations for qtTranslationLocale(QLocale::system()) into `app`; false when
// they are not installed. The translator belongs to `app`.
bool loadQtTranslations(QCoreApplication& app);

} // namespace kobalind::app
