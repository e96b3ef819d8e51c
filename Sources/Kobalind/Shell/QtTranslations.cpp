#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace kobalind::app {

QLocale qtTranslationLocale(const QLocale& system) {
    if (system.language() == QLocale::German) return system;
    return QLocale(QLocale::German, QLocale::Switzerland);
}

bool loadQtTranslations(QCoreApplication& app) {
    auto* translator = new QTranslator(&app);
    // Looks for qtbase_de_CH.qm, then qtbase_de.qm (and so on for the locale's other UI languages).
    if (!translator->load(qtTranslationLocale(QLocale::system()), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace kobalind::app
