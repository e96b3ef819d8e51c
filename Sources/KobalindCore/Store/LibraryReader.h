#pragma once
// Reading the library file (LibraryFormat.h writes it): with simdjson's On-Demand parser straight into
// the library's structures, all or nothing: a document that breaks JSON or a reading rule anywhere
// (also in values the library does not use) gives no library at all.

#include <KobalindCore/Store/PieceCache.h>
#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace kobalind::libraryformat {

// None when the text breaks any reading rule. `now` stands in for a missing "savedAt".
std::optional<LibraryData> decode(std::string_view json, Date now);
// Readable bytes that must follow the document for decodePadded (simdjson's padding).
inline constexpr std::size_t padding = 64;
// The same without a copy; `padding` readable bytes must follow data[size]. The bytes are read once,
// front to back. `consumed`, when given, is told every few megabytes how many bytes from the start are
// not read again, so that the caller may give their memory back while the rest is decoded (their
// content no longer matters). Documents of at least `keptParserLimit` bytes do not keep the thread's
// parser and string buffer after the call: a big library is loaded once, and the memory is worth more
// than the next load's speed.
inline constexpr std::size_t keptParserLimit = 64u << 20;
// `found`, when given, is told where the tab pieces and the cached vectors lie in the document (see
// PieceCache::seed).
std::optional<LibraryData> decodePadded(const char* data, std::size_t size, Date now,
                                        const std::function<void(std::size_t)>& consumed = {},
                                        FoundPieces* found = nullptr);

} // namespace kobalind::libraryformat
