/*
 * Turns tooltip text into an escaped plain paragraph, leaving empty text empty.
 */
#include "PlainToolTip.h"

#include <QTextDocument>

namespace kobalind::app {

QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace kobalind::app
