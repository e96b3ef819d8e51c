#pragma once
// The byte format of the library file, apart from the store's file handling (see Store.h for the
// format itself). Written by hand into one buffer and read with simdjson's DOM parser, which checks
// the whole document (UTF-8 included) before a single value is taken from it.

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::libraryformat {

// Never fails: vectors with a non-finite component are left out, ill-formed UTF-8 becomes U+FFFD.
std::string encode(const LibraryData& data);
// The same into `out` (cleared first).
void encodeInto(const LibraryData& data, std::string& out);
// The same bytes as consecutive pieces, for writing without joining them first. The views point into
// buffers of the calling thread and stay valid until its next call; those buffers are kept (about the
// size of the file), so that saving again needs no fresh memory.
std::vector<std::string_view> encodePieces(const LibraryData& data);

// None when the text breaks any reading rule. `now` stands in for a missing "savedAt".
std::optional<LibraryData> decode(std::string_view json, Date now);
// Readable bytes that must follow the document for decodePadded (simdjson's padding).
inline constexpr std::size_t padding = 64;
// The same without a copy; `padding` readable bytes must follow data[size]. `parsed`, when given, is
// called once the document has been parsed, before the library is built from it: the bytes are no
// longer read from then on, so the caller may give them back. Documents of at least
// `keptParserLimit` bytes do not keep the thread's parser (its buffers, about twice their size) after
// the call: a big library is loaded once, and the memory is worth more than the next load's speed.
inline constexpr std::size_t keptParserLimit = 64u << 20;
std::optional<LibraryData> decodePadded(const char* data, std::size_t size, Date now,
                                        const std::function<void()>& parsed = {});

// "2025-06-18T07:00:00Z": UTC, the fraction of a second floored away (also before 1970); the writer of
// IsoDate.h.
std::string dateString(Date date);
// The date of exactly that form, kept to the second for the years 0001-9999; none for anything else,
// offsets included (IsoDate.h with UTC only). A file with such a date is not read at all.
std::optional<Date> parseDate(std::string_view text);

} // namespace kobalind::libraryformat
