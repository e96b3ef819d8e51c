#pragma once
// A look at a JSON text's shape before it is parsed, for texts from outside (a protocol line, a state
// file written by hand): a parser builds nested values, and copying, writing and freeing them recurses
// once per level, so a text nested a hundred thousand deep must be refused before it is parsed.

#include <cstddef>
#include <string_view>

namespace kobalind::json_shape {

// Whether the text may be nested deeper than `maxDepth` (objects and arrays) or hold more than
// `maxValues` values. For valid JSON the depth is exact and the count an upper bound (every value but
// the first of each array or object follows a comma, every member value a colon); invalid text is
// refused by the parser anyway.
bool exceeds(std::string_view text, int maxDepth, std::size_t maxValues);

} // namespace kobalind::json_shape
