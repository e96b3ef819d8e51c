#include "DisplayText.h"

namespace kobalind::app {

namespace {

bool dropped(char16_t u) {
    if (u < 0x20) return u != u'\n';
    if (u >= 0x7F && u <= 0x9F) return true;
    // Unicode's Bidi_Control characters: the implicit marks, the embeddings and overrides, the isolates.
    return u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

} // namespace

QString displayText(std::string_view utf8) {
    QString out = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    out.replace(QLatin1Char('\t'), QLatin1Char(' '));
    out.removeIf([](QChar c) { return dropped(c.unicode()); });
    return out;
}

} // namespace kobalind::app
