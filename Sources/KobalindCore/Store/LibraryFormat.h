#pragma once
// The byte format of the library file, apart from the store's file handling (see Store.h for the
// format itself), written by hand, piece by piece. LibraryReader.h reads it.

#include <KobalindCore/Store/PieceCache.h>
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

// The encoding's parts, which encodeTo (PieceCache.h) puts together and the piece cache compares a
// file with. Each clears `into` first.
//
// The file around the two long runs (cached vectors and tabs): from the start to the opening brace of
// "embeddings", from its closing brace to the opening bracket of "tabs", and from the closing bracket to
// the end.
void formatHead(const LibraryData& data, std::string& into);
// Whether `a` and `b` encode to the same bytes up to the closing brace of "embeddings": the same
// user context and embedder kind, and the very same vector cache (not merely an equal one).
bool sameHeadAndVectors(const LibraryData& a, const LibraryData& b);
void formatMiddle(const LibraryData& data, std::string& into);
void formatTail(const LibraryData& data, std::string& into);
// The tabs [from, to), comma-separated, without the brackets. `items`, when given, is told where in
// `into` each tab lies, in order.
void formatTabPiece(const TabList& tabs, std::size_t from, std::size_t to, std::string& into,
                    std::vector<ByteRange>* items = nullptr);
// One tab as formatTabPiece writes it, and its end (from "topicId" to its closing brace), appended to
// `into`.
void appendTab(const SavedTab& tab, std::string& into);
void appendTabEnd(const SavedTab& tab, std::string& into);
// Whether the two tabs are written alike up to their end: the bytes of one then begin with those of
// the other, which a save may copy (a regrouping changes only the topics of the tabs).
bool sameTabHead(const SavedTab& a, const SavedTab& b);
// The cached vectors as "key":[...] pairs, comma-separated, without the braces; vectors with a
// non-finite component are left out (possibly all of them: then nothing). `items`, when given, is
// told where in `into` each entry lies, in order (an empty range for one left out).
void formatVectorPiece(VectorCache::const_iterator begin, VectorCache::const_iterator end, std::string& into,
                       std::vector<ByteRange>* items = nullptr);
// One entry as formatVectorPiece writes it (nothing for one it leaves out), appended to `into`.
void appendVector(const VectorCache::value_type& entry, std::string& into);
// A generous guess of the encoded size, so a buffer is allocated once in the usual case.
std::size_t estimatedSize(const LibraryData& data);

// "2025-06-18T07:00:00Z": UTC, the fraction of a second floored away (also before 1970); the writer of
// IsoDate.h.
std::string dateString(Date date);
// The date of exactly that form, kept to the second for the years 0001-9999; none for anything else,
// offsets included (IsoDate.h with UTC only). A file with such a date is not read at all.
std::optional<Date> parseDate(std::string_view text);

} // namespace kobalind::libraryformat
