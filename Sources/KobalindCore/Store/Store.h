#pragma once
// The library file and the store that reads and writes it.
//
// The file is one compact UTF-8 JSON object: keys ascending at every level, "/" escaped as "\/", other
// non-ASCII characters written as plain UTF-8, dates as whole-second UTC "yyyy-MM-ddTHH:mm:ssZ", UUIDs
// in upper case, absent optionals omitted, vector components in the shortest form that reads back to
// the same 32-bit float. The app and the command-line tool share this one file; every write replaces it
// whole and atomically, so the last writer wins.
//
// Memory: each thread that loads or saves keeps its buffers for the next call (read buffer and parser,
// about three times the file's size; the formatted slices of a save, about its size), since mapping and
// zeroing fresh pages for every load and save costs more than the parsing and formatting themselves.
// Saving a large library formats it on up to four threads for the same reason.

#include <KobalindCore/Values/CoreTypes.h>
#include <KobalindCore/Values/Models.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kobalind {

// A failed save. what() is a German sentence for the user (the app puts "Speichern fehlgeschlagen: "
// before it).
class StoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LibraryStore {
  public:
    using Clock = std::function<Date()>;

    // A store for the given file. `clock` gives the moment of reading (tabs without "savedAt") and the
    // seconds in the name of the broken-file copy.
    explicit LibraryStore(std::filesystem::path fileURL, Clock clock = {});

    // <application support>/Kobalind/library.json, worked out anew on each call.
    static std::filesystem::path defaultURL();
    // A store on defaultURL().
    static LibraryStore standard();

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Reads and decodes the file; never fails.
    // - No such file: the empty library.
    // - The file exists but cannot be read (permissions, I/O error, a folder at the path): the empty
    //   library, and save() refuses to write over the file until a later load() succeeds, since
    //   replacing it would throw away a library that may be perfectly fine.
    // - The file is read but cannot be decoded: it is copied unchanged beside itself as
    //   "<name>.defekt-<unix seconds>.json" (not when an identical copy is already there), then the empty
    //   library. When the copy cannot be made, save() refuses as above.
    LibraryData load();

    // Creates the folder and writes the file atomically (temporary file in the same folder, fsync,
    // rename; mode 0600). Throws StoreError when saving is refused after a failed load, when the folder
    // cannot be created or when the file cannot be written; the old file is then left as it was and no
    // temporary file stays behind.
    void save(const LibraryData& data);

    // Why save() currently refuses to write; none when it may write.
    const std::optional<std::string>& saveRefusal() const { return saveRefusal_; }

    // The file's modification date; none when it does not exist or its attributes cannot be read.
    std::optional<Date> modificationDate() const;

    // The file's bytes for a library. Never fails: a vector holding a non-finite component is left out
    // of the cache (it is recomputed later), and ill-formed UTF-8 is written as U+FFFD.
    static std::string encode(const LibraryData& data);
    // The library held by `json`, or none when the text breaks any reading rule of the format.
    // `now` stands in for a missing "savedAt".
    static std::optional<LibraryData> decode(std::string_view json, Date now);

    // The name of the copy of a broken file made at `now`.
    std::filesystem::path brokenCopyURL(Date now) const;

  private:
    Date now() const;
    // Copies the unreadable bytes aside; returns why it could not, or none on success.
    std::optional<std::string> keepBrokenCopy(std::string_view bytes);

    std::filesystem::path fileURL_;
    Clock clock_;
    std::optional<std::string> saveRefusal_;
};

} // namespace kobalind
