#pragma once
// The pieces a save of the library file is cut into, and the cache that lets the next save copy the
// pieces that did not change instead of formatting them again (the byte format is LibraryFormat.h's).

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::libraryformat {

// Tabs are cut into pieces of this many (the last one fewer), cached vectors into pieces of this many.
inline constexpr std::size_t tabsPerPiece = 512;
inline constexpr std::size_t vectorsPerPiece = 1024;

// Where encodeTo sends the bytes, in order.
class Output {
  public:
    virtual ~Output() = default;
    // Appends the bytes; throws when it cannot (the encoding stops there).
    virtual void write(std::string_view bytes) = 0;
    // Reads the `size` bytes at `offset` of the previous output (the one the PieceCache describes)
    // into `into`; false when they cannot be had. Called from several threads at once.
    virtual bool readPrevious(std::size_t offset, std::size_t size, std::string& into) const = 0;
    // True when the output is no longer wanted: encodeTo then throws Stopped between two batches of
    // pieces, leaving the cache as it was (it still describes the previous output).
    virtual bool stopRequested() const { return false; }
    // Asked once, when the cached vectors are written: a newer value whose output up to here is the
    // very same (sameHeadAndVectors), to write the rest of instead of `written`'s, so that a change
    // made meanwhile needs no save of its own; null for none. The value must stay alive and unchanged
    // until encodeTo returns.
    virtual const LibraryData* continueWith(const LibraryData& written) {
        (void)written;
        return nullptr;
    }
};

struct Stopped {};

// A part of a file: `size` bytes from `offset`.
struct ByteRange {
    std::size_t offset = 0, size = 0;
};

// The 128-bit XXH3 digest of a piece's bytes. The file another program may change in place (through
// a shared mapping even without touching its times), so a piece is copied only when the bytes read have
// the digest of the bytes that were checked or written: anything else is formatted from memory. The
// digest tells apart bytes changed by accident or by another program's writes, which have no reason
// to aim at a collision (a program that means to change the library simply writes the file); it runs
// at memory speed, where a cryptographic digest took most of a large save's time.
using Digest = std::array<unsigned char, 16>;
Digest digestOf(std::string_view bytes);

// A piece of an output: where it lies and the digest of its bytes.
struct Piece {
    ByteRange range;
    Digest digest{};
};

// Where a read found the parts that a save may copy: the tab pieces (as encodeTo cuts them) and the
// cached vectors in pieces of the same kind, each from its first byte to its last.
struct FoundPieces {
    std::vector<ByteRange> tabPieces;
    std::vector<ByteRange> vectorPieces;
    ByteRange vectorItems; // all of the cached vectors: what lies between the braces
    // Each tab and each cached vector ("key":[...]) on its own, in order.
    std::vector<ByteRange> tabItems;
    std::vector<ByteRange> vectorEntries;
};

// What one encodeTo left for the next one to the same place: which tabs and vector cache the pieces
// of the output were made from, and where each piece lies in it with the digest of its bytes. It holds
// those tabs and that cache (shared with the library, see TabList), not their bytes.
//
// A cache may also describe a file that was read (seed): then its pieces are where the read found
// them, and none of them is copied before its Check has found the file's bytes there to be exactly
// what encodeTo makes of those tabs (the file may come from another program, with other spacing,
// escapes or key order, or lack keys that the writer adds).
class PieceCache {
  public:
    class Check;

    void clear();
    bool empty() const { return !kept_; }
    // Describes the file `data` was read from, with the parts `found` in it; gives the check that
    // allows them to be copied, piece by piece, once it has run (on any thread). `written`: the
    // summary() the writer gave the file it wrote, as kept with the file (see Check).
    std::shared_ptr<Check> seed(const LibraryData& data, const FoundPieces& found,
                                std::optional<Digest> written = std::nullopt);
    // One digest over the digests of every piece of the output this cache describes (the writer's
    // own, after encodeTo), in order: kept with the file, it lets a later read of the file tell the
    // writer's own bytes by their digests alone.
    Digest summary() const;
    // Waits until the check of a seed has compared the file with the summary it was seeded with
    // (at once when there is none): a save begun meanwhile then copies every piece that passed.
    void awaitSummaryCheck() const;

  private:
    friend const LibraryData& encodeTo(const LibraryData&, Output&, PieceCache&, bool);
    friend class Encoding;
    // Where piece `p` of the tabs (or of the vectors) lies in the previous output and the digest its
    // bytes must have; none when it is not to be copied (not checked yet).
    std::optional<Piece> previousTabPiece(std::size_t p) const;
    std::optional<Piece> previousVectorPiece(std::size_t p) const;

    TabList tabs_;
    VectorCache vectors_;
    std::vector<Piece> tabPieces_;    // a seed's: digests only in check_
    std::vector<Piece> vectorPieces_; // the writer's own; a piece whose vectors were all left out is empty
    // Where each tab of tabs_ and each entry of vectors_ lies in the output (an entry left out: an
    // empty range), so that a piece with a few changed items is put together from the unchanged
    // ones' bytes and only the changed ones are formatted; empty when not known.
    std::vector<ByteRange> tabItems_;
    std::vector<ByteRange> vectorItems_;
    bool kept_ = false;
    std::shared_ptr<const Check> check_; // none: every piece is the writer's own output
};

// Compares the parts of a file that was read with what the writer makes of the values read from it.
// Shared by the cache it was made for and the thread that runs it; the cache copies a part only once
// it has passed here, and only bytes with the digest of those it passed.
class PieceCache::Check {
  public:
    // Reads the `size` bytes at `offset` of the file that was read into `into`; false when it cannot
    // (the file moved, an I/O error): the check then ends, and what was not checked is not copied.
    using Read = std::function<bool(std::size_t offset, std::size_t size, std::string& into)>;
    // Checks every part, on up to `threads` threads: the vectors, which come first in the file, then
    // the tabs, each from the last piece to the first (a save that begins meanwhile works from the
    // front). Ends early on a stop.
    //
    // A file seeded with the summary the writer gave it is first read whole and its pieces' digests
    // compared with that summary (far quicker than formatting): when they match, the file is the
    // writer's own output piece for piece, whose values read back format to the very same bytes, and
    // every piece passes at once. Otherwise each piece is formatted and compared as above.
    // `afterSummary` is called once the comparison with the summary is over (at once without one).
    void run(const Read& read, unsigned threads, std::stop_token stop, const std::function<void()>& afterSummary = {});
    // Waits until run() has got past the comparison with the summary (or has ended).
    void awaitSummary() const;
    // The digest of a piece that passed; none before it passed (or when it did not).
    std::optional<Digest> tabPiece(std::size_t piece) const;
    // Vector pieces pass one by one, but only where all of them together make up the cached vectors
    // (one comma between two pieces, as the writer joins them).
    std::optional<Digest> vectorPiece(std::size_t piece) const;
    ByteRange tabRange(std::size_t piece) const { return found_.tabPieces[piece]; }
    ByteRange vectorRange(std::size_t piece) const { return found_.vectorPieces[piece]; }

  private:
    friend class PieceCache;
    // The comparison with the written summary; true when every piece passed by it.
    bool runSummary(const Read& read, unsigned threads, std::stop_token stop);
    void runFormatted(const Read& read, unsigned threads, std::stop_token stop);

    TabList tabs_;
    VectorCache vectors_;
    FoundPieces found_;
    // A piece's digest is written before its flag is set (release), and read only after (acquire).
    std::unique_ptr<std::atomic<bool>[]> tabChecked_;
    std::unique_ptr<std::atomic<bool>[]> vectorChecked_;
    std::unique_ptr<Digest[]> tabDigests_;
    std::unique_ptr<Digest[]> vectorDigests_;
    std::optional<Digest> written_;
    std::atomic<bool> summaryDone_ = false;
};

// The version of the bytes this writer makes of a library. Raise it with every change of what encodeTo
// writes for the same values (spacing, escapes, key order, number forms): the summary names it, so a
// file whose summary an older writer made is never taken for this writer's own and its bytes are
// compared with a fresh formatting before any of them is copied.
inline constexpr std::uint32_t writerVersion = 1;

// summary() of the digests of the pieces found in a file, in the same order, as the writer of
// version `writer` makes it.
Digest summaryOf(std::size_t tabs, const std::vector<Digest>& tabPieces, const std::vector<Digest>& vectorPieces,
                 std::uint32_t writer = writerVersion);

// The bytes of encode() written to `out` piece by piece (pieces of a few hundred tabs, formatted on up
// to four threads a few at a time), so that only a few pieces are held in memory at once. With
// `reuse`, a piece made of the very same tabs as in the output `cache` describes (or the very same
// vector cache) is copied from that output instead of formatted again: a large library saved after a
// change of a few tabs has only their pieces formatted anew. A piece with changed items is put
// together from the bytes of its items that did not change (a vector kept under its key, a tab
// unchanged up to its topic: only its end is formatted) and the changed ones formatted: after a
// regrouping (every tab has a new topic) and new vectors (spread over all pieces by their keys) the
// tabs' texts and the old vectors are still copied. Afterwards `cache` describes this output; it is
// cleared when this throws, except for Stopped.
// Gives the value whose bytes were written: `data`, or the newer one that out.continueWith gave
// after the vectors (the output then equals that value's encoding as a whole).
const LibraryData& encodeTo(const LibraryData& data, Output& out, PieceCache& cache, bool reuse);

} // namespace kobalind::libraryformat
