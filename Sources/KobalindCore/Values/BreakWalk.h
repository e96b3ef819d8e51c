#pragma once
// Walking UTF-8 text by the boundaries of an ICU break iterator: the one place that hands a text
// to ICU and takes it back, for the character and the sentence walks.

#include <KobalindCore/Values/Unicode.h>

#include <unicode/brkiter.h>

#include <memory>
#include <string_view>

namespace kobalind::unicode::breaks {

enum class Kind { character, sentence };

// A new iterator of that kind for the root locale; null when ICU cannot make one.
std::unique_ptr<icu::BreakIterator> make(Kind kind);

enum class Walk { done, stopped, failed };

// Calls visit(start, end) for every segment of `text`, with byte offsets into it, until it returns
// false. `failed` when ICU would not take the text (nothing was visited then). The iterator is
// left detached from the text, so it may be kept for the next walk.
Walk walk(icu::BreakIterator& iterator, std::string_view text, VisitorRef visit);

} // namespace kobalind::unicode::breaks
