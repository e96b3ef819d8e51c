#pragma once
// The app's look in one place: the named colours, the colour of each topic word, and the colour and
// letter of the square badge that stands for a site. Every colour is one fixed light-appearance value
// (the app never follows a dark system setting). Nothing here keeps state beyond the colours, which
// are built once and then only read; nothing fails.
//
// Sizes elsewhere in the views are in device-independent pixels; see Fonts.h for text.

#include <KobalindCore/Values/Models.h>

#include <QColor>

#include <string>
#include <string_view>

namespace kobalind::app::Theme {

// Named colours (sRGB, opaque).
const QColor& petrol();     // 14, 91, 91    accent: main buttons, links, tag text, own chat messages
const QColor& petrolSoft(); // 228, 241, 239 light accent: tag and project chips
const QColor& ink();        // 29, 29, 31    main text
const QColor& secondary();  // 134, 134, 139 captions, subtitles, explanations
const QColor& sidebar();    // 238, 238, 241 the library window's sidebar
const QColor& field();      // 242, 242, 245 text input areas
const QColor& line();       // 227, 227, 232 hairlines, separators, field borders
const QColor& red();        // 176, 48, 26   warnings: due reminders, failed run, memory warning
const QColor& green();      // 20, 107, 74   success: notices, the result of a sleep run
const QColor& bubble();     // 240, 240, 243 the answers in the chat window

// The colour of a topic's palette word ("gelb", "blau", ... "indigo"); exact, case-sensitive match.
// Any other word, "grau" (the unsorted topic) included, gives grey 196, 196, 200.
QColor topicColor(std::string_view word);

// The badge colour key of a tab, from its domain: split at "." with empty parts dropped; with two or
// more parts the second-to-last one ("news.example.co.uk" -> "co"), otherwise the whole domain as it
// is (also when empty or made only of dots). No case folding.
std::string chipKey(const SavedTab& tab);
std::string chipKeyOfDomain(std::string_view domain);

// Index 0-9 into the badge colour table: 32-bit FNV-1a over the key's UTF-8 bytes, modulo 10. Stable
// across runs and machines, so every tab of a site gets the same colour.
int chipColorIndex(std::string_view key);
// The badge colour of a key (the table entry at chipColorIndex).
QColor chipColor(std::string_view key);

// The letter on a tab's badge: "r" (lower case) for the discussion site whose domain starts with
// "reddit."; otherwise the first user-perceived character of the same label chipKey picks (of the
// title when the domain is empty), upper-cased with the full Unicode mapping ("ß" -> "SS"); "?" when
// that text is empty.
std::string chipLetter(const SavedTab& tab);
std::string chipLetterOf(std::string_view domain, std::string_view title);

} // namespace kobalind::app::Theme
