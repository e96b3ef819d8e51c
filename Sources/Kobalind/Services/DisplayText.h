#pragma once
// Text that came from outside (page titles, notes, the browser's messages) as the desktop shows it in
// a notification or a label. Such text may hold control characters: a NUL ends a string on the bus,
// and the bidirectional controls would turn the words around them, the app's own included, into
// another order than the one written (an embedding, override or isolate reorders whole runs; a mark
// alone moves the neutral characters beside it). Line breaks stay (a notification's body puts the
// note on a line of its own); a tab becomes a blank; every other control character (C0, DEL, C1) and
// every bidirectional control (Unicode's Bidi_Control: the marks U+061C, U+200E and U+200F, the
// embeddings and overrides U+202A-U+202E, the isolates U+2066-U+2069) is dropped. Letters of
// right-to-left scripts keep their own direction.

#include <QString>

#include <string_view>

namespace kobalind::app {

QString displayText(std::string_view utf8);

} // namespace kobalind::app
