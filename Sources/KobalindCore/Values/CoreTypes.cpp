/*
 * Converts between Date and seconds since 1970, and makes, parses and prints Uuids through
 * libuuid, whose text form is 36 characters.
 */
#include <KobalindCore/Values/CoreTypes.h>

#include <uuid/uuid.h>

#include <cmath>

namespace kobalind {

Date dateFromSeconds(double s) {
    // Floors to Date's tick, so a fraction of a tick goes to the earlier tick, for negative
    // seconds too.
    return Date(std::chrono::floor<Date::duration>(std::chrono::duration<double>(s)));
}

double secondsSince1970(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

Uuid Uuid::random() {
    Uuid u;
    uuid_generate_random(u.bytes.data());
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    // uuid_parse needs a NUL-terminated string.
    char terminated[37];
    text.copy(terminated, 36);
    terminated[36] = '\0'; // an embedded NUL makes the text too short, so it is refused
    Uuid u;
    if (uuid_parse(terminated, u.bytes.data()) != 0) return std::nullopt;
    return u;
}

std::string Uuid::string() const {
    char text[37];
    uuid_unparse_upper(bytes.data(), text);
    return std::string(text, 36);
}

} // namespace kobalind
