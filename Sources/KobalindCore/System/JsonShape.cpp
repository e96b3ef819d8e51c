/*
 * Scans the text once, skipping string contents with their backslash escapes, tracking nesting
 * depth at each bracket and counting a value at each opener, comma and colon.
 */
#include "JsonShape.h"

namespace kobalind::json_shape {

bool exceeds(std::string_view text, int maxDepth, std::size_t maxValues) {
    int depth = 0;
    // The top-level value counts before any separator is seen.
    std::size_t values = 1;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (++depth > maxDepth || ++values > maxValues) return true;
            break;
        case ']':
        case '}': --depth; break;
        case ',':
        case ':':
            if (++values > maxValues) return true;
            break;
        default: break;
        }
    }
    return false;
}

} // namespace kobalind::json_shape
