#pragma once
// The byte format of the library file, apart from the store's file handling (see Store.h for the
// format itself). Written by hand, piece by piece; read with simdjson's On-Demand parser straight into
// the library's structures, all or nothing: a document that breaks JSON or a reading rule anywhere
// (also in values the library does not use) gives no library at all.

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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

// A part of a file: `size` bytes from `offset`.
struct ByteRange {
    std::size_t offset = 0, size = 0;
};

// Where a read found the parts that a save may copy: the tab pieces (as encodeTo cuts them) and the
// cached vectors in pieces of the same kind, each from its first byte to its last.
struct FoundPieces {
    std::vector<ByteRange> tabPieces;
    std::vector<ByteRange> vectorPieces;
    ByteRange vectorItems; // all of the cached vectors: what lies between the braces
};

// What one encodeTo left for the next one to the same place: which tabs and vector cache the pieces
// of the output were made from, and where each piece lies in it. It holds those tabs and that cache
// (shared with the library, see TabList), not their bytes.
//
// A cache may also describe a file that was read (seed): then its pieces are where the read found
// them, and none of them is copied before its Check has found the file's bytes there to be exactly
// what encodeTo makes of those tabs (the file may come from another program, with other spacing,
// escapes or key order, or lack keys that the writer adds).
class PieceCache {
  public:
    using Range = ByteRange;
    class Check;

    void clear();
    bool empty() const { return !kept_; }
    // Describes the file `data` was read from, with the parts `found` in it; gives the check that
    // allows them to be copied, piece by piece, once it has run (on any thread).
    std::shared_ptr<Check> seed(const LibraryData& data, const FoundPieces& found);

  private:
    friend void encodeTo(const LibraryData&, Output&, PieceCache&, bool);
    TabList tabs_;
    VectorCache vectors_;
    std::vector<Range> tabPieces_;
    Range vectorItems_;
    bool kept_ = false;
    std::shared_ptr<const Check> check_; // none: every piece is the writer's own output
};

// Compares the parts of a file that was read with what the writer makes of the values read from it.
// Shared by the cache it was made for and the thread that runs it; the cache copies a part only once
// it has passed here.
class PieceCache::Check {
  public:
    // Reads the `size` bytes at `offset` of the file that was read into `into`; false when it cannot
    // (the file moved, an I/O error): the check then ends, and what was not checked is not copied.
    using Read = std::function<bool(std::size_t offset, std::size_t size, std::string& into)>;
    // Checks every part, on up to `threads` threads: the vectors, which come first in the file, then
    // the tabs, each from the last piece to the first (a save that begins meanwhile works from the
    // front). Ends early on a stop.
    void run(const Read& read, unsigned threads, std::stop_token stop);
    bool tabPiece(std::size_t piece) const;
    // Vector pieces pass one by one, but only where all of them together make up the cached vectors
    // (one comma between two pieces, as the writer joins them).
    bool vectorPiece(std::size_t piece) const;
    ByteRange vectorRange(std::size_t piece) const { return found_.vectorPieces[piece]; }
    bool vectors() const { return vectorsChecked_.load(std::memory_order_acquire); }

  private:
    friend class PieceCache;
    TabList tabs_;
    VectorCache vectors_;
    FoundPieces found_;
    std::unique_ptr<std::atomic<bool>[]> tabChecked_;
    std::unique_ptr<std::atomic<bool>[]> vectorChecked_;
    std::atomic<bool> vectorsChecked_ = false;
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
// `found`, when given, is told where the tab pieces and the cached vectors lie in the document (see
// PieceCache::seed).
std::optional<LibraryData> decodePadded(const char* data, std::size_t size, Date now,
                                        const std::function<void(std::size_t)>& consumed = {},
                                        FoundPieces* found = nullptr);

// "2025-06-18T07:00:00Z": UTC, the fraction of a second floored away (also before 1970); the writer of
// IsoDate.h.
std::string dateString(Date date);
// The date of exactly that form, kept to the second for the years 0001-9999; none for anything else,
// offsets included (IsoDate.h with UTC only). A file with such a date is not read at all.
std::optional<Date> parseDate(std::string_view text);

} // namespace kobalind::libraryformat
