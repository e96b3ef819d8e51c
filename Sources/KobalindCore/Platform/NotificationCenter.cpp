/*
 * Rewrites text so that a notification centre that reads markup shows it as written, replacing
 * each special character with its character reference.
 */
#include <KobalindCore/Platform/NotificationCenter.h>

namespace kobalind {

std::string escapeNotificationMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each byte is looked at once, so an "&" in the output is never escaped again: "a<b & c"
        // becomes "a&lt;b &amp; c", and all other bytes are copied unchanged.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

} // namespace kobalind
