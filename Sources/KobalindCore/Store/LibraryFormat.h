#pragma once
// The byte format of the library file, apart from the store's file handling (see Store.h for the
// format itself). Written by hand, piece by piece; read with simdjson's On-Demand parser straight into
// the library's structures, all or nothing: a document that breaks JSON or a reading rule anywhere
// (also in values the library does not use) gives no library at all.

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

// Where encodeTo sends the bytes, in order.
class Output {
  public:
    virtual ~Output() = default;
    // Appends the bytes; throws when it cannot (the encoding stops there).
    virtual void write(std::string_view bytes) = 0;
    // Appends the `size` bytes at `offset` of the previous output (the one the PieceCache describes);
    // false, having appended nothing, when they cannot be had (the piece is then formatted anew).
    virtual bool copyPrevious(std::size_t offset, std::size_t size) = 0;
};

// What one encodeTo left for the next one to the same place: which tabs and vector cache the pieces
// of the output were made from, and where each piece lies in it. It holds those tabs and that cache
// (shared with the library, see TabList), not their bytes.
class PieceCache {
  public:
    struct Range {
        std::size_t offset = 0, size = 0;
    };
    void clear();
    bool empty() const { return !kept_; }

  private:
    friend void encodeTo(const LibraryData&, Output&, PieceCache&, bool);
    TabList tabs_;
    VectorCache vectors_;
    std::vector<Range> tabPieces_;
    Range vectorItems_;
    bool kept_ = false;
};

// The bytes of encode() written to `out` piece by piece (pieces of a few hundred tabs, formatted on up
// to four threads a few at a time), so that only a few pieces are held in memory at once. With
// `reuse`, a piece made of the very same tabs as in the output `cache` describes (or the very same
// vector cache) is copied from that output instead of formatted again: a large library saved after a
// change of a few tabs has only their pieces formatted anew. Afterwards `cache` describes this output;
// it is cleared when this throws.
void encodeTo(const LibraryData& data, Output& out, PieceCache& cache, bool reuse);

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
std::optional<LibraryData> decodePadded(const char* data, std::size_t size, Date now,
                                        const std::function<void(std::size_t)>& consumed = {});

// "2025-06-18T07:00:00Z": UTC, the fraction of a second floored away (also before 1970); the writer of
// IsoDate.h.
std::string dateString(Date date);
// The date of exactly that form, kept to the second for the years 0001-9999; none for anything else,
// offsets included (IsoDate.h with UTC only). A file with such a date is not read at all.
std::optional<Date> parseDate(std::string_view text);

} // namespace kobalind::libraryformat
