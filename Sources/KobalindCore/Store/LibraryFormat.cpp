#include <KobalindCore/Store/LibraryFormat.h>

#include <KobalindCore/Values/IsoDate.h>
#include <KobalindCore/Values/Unicode.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <memory>

namespace kobalind::libraryformat {

namespace {

// ---------------------------------------------------------------------------------------------------
// Writing

constexpr char lowerHex[] = "0123456789abcdef";
constexpr char upperHex[] = "0123456789ABCDEF";

// For each byte: 0 when it is written as it is, else the letter after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> makeEscapes() {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c)
        table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    return table;
}
constexpr std::array<char, 256> escapes = makeEscapes();

class Writer {
  public:
    Writer(std::string& out, std::size_t capacity) : out_(out) {
        out_.clear();
        out_.reserve(capacity);
    }
    // Appends to what `out` holds.
    explicit Writer(std::string& out) : out_(out) {}

    void put(char c) { out_.push_back(c); }

    void put(std::string_view s) { out_.append(s); }

    std::size_t size() const { return out_.size(); }

    // `"name":`, preceded by a comma unless it is the first key of its object. Key names are fixed
    // ASCII without characters that need escaping.
    void key(std::string_view name, bool first = false) {
        if (!first) out_.push_back(',');
        out_.push_back('"');
        out_.append(name);
        out_.append("\":", 2);
    }

    void string(std::string_view s) {
        // Text from outside (browser titles, page texts, notes) may not be valid UTF-8; writing it
        // would give a file that no reader accepts, so it is repaired here at the latest.
        if (!unicode::isValidUtf8(s)) {
            escaped(unicode::repairUtf8(s));
            return;
        }
        escaped(s);
    }

    void strings(const std::vector<std::string>& list) {
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out_.push_back(',');
            string(list[i]);
        }
        out_.push_back(']');
    }

    void uuid(const Uuid& u) {
        char text[38];
        char* p = text;
        *p++ = '"';
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
            *p++ = upperHex[u.bytes[i] >> 4];
            *p++ = upperHex[u.bytes[i] & 15];
        }
        *p++ = '"';
        out_.append(text, sizeof text);
    }

    void uuids(const std::vector<Uuid>& list) {
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out_.push_back(',');
            uuid(list[i]);
        }
        out_.push_back(']');
    }

    void date(Date d) {
        char text[isodate::length + 2];
        text[0] = '"';
        isodate::write(d, text + 1);
        text[isodate::length + 1] = '"';
        out_.append(text, sizeof text);
    }

    void integer(std::int64_t value) {
        char text[24];
        auto end = std::to_chars(text, text + sizeof text, value).ptr;
        out_.append(text, static_cast<std::size_t>(end - text));
    }

    void boolean(bool value) { value ? out_.append("true", 4) : out_.append("false", 5); }

    // A vector as a JSON array of its components, each in the shortest decimal that reads back to the
    // same float ("0.1", not "0.10000000149011612"). Formatted through a stack buffer, so the string is
    // appended to once per few hundred components rather than twice per component.
    void components(const std::vector<float>& vector) {
        char chunk[4096];
        char* p = chunk;
        *p++ = '[';
        for (std::size_t i = 0; i < vector.size(); ++i) {
            if (chunk + sizeof chunk - p < 48) {
                out_.append(chunk, static_cast<std::size_t>(p - chunk));
                p = chunk;
            }
            if (i) *p++ = ',';
            p = component(p, vector[i]);
        }
        *p++ = ']';
        out_.append(chunk, static_cast<std::size_t>(p - chunk));
    }

    // Writes one component at `p` (at most 16 characters) and returns the end.
    static char* component(char* p, float value) {
        // Negative zero is written as 0: JSON readers (simdjson among them) read "-0" as the integer 0,
        // so writing the sign would give a file whose second write differs from its first.
        if (value == 0.0f) {
            *p = '0';
            return p + 1;
        }
        // Readers (simdjson among them) parse a number to double and then round it to float. Of all 2^32
        // floats (checked one by one) only 7.038531e-26 and its negative read back wrong that way, by
        // double rounding; one digit more brings them back exactly.
        if ((std::bit_cast<std::uint32_t>(value) & 0x7FFFFFFFu) == 0x15AE43FDu)
            return std::to_chars(p, p + 32, value, std::chars_format::general, 8).ptr;
        return std::to_chars(p, p + 32, value).ptr;
    }

  private:
    // Copies runs of plain bytes whole; eight bytes at a time are checked for anything that needs an
    // escape, since page texts are long and mostly plain.
    void escaped(std::string_view s) {
        out_.push_back('"');
        const char* data = s.data();
        const std::size_t size = s.size();
        std::size_t start = 0, i = 0;
        while (i < size) {
            if (i + 8 <= size && !needsEscape(load8(data + i))) {
                i += 8;
                continue;
            }
            const std::size_t stop = std::min(size, i + 8);
            for (; i < stop; ++i) {
                const auto c = static_cast<unsigned char>(data[i]);
                const char e = escapes[c];
                if (!e) continue;
                out_.append(data + start, i - start);
                char seq[6] = {'\\', e, '0', '0', lowerHex[c >> 4], lowerHex[c & 15]};
                out_.append(seq, e == 'u' ? 6 : 2);
                start = i + 1;
            }
        }
        out_.append(data + start, size - start);
        out_.push_back('"');
    }

    static std::uint64_t load8(const char* p) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        return word;
    }

    // Whether any of the eight bytes is a control character, '"', '\\' or '/' (the bit tricks of
    // "Bit Twiddling Hacks", exact as a yes/no answer; byte order does not matter for it).
    static bool needsEscape(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        auto hasZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
        const std::uint64_t below0x20 = (w - ones * 0x20) & ~w & highs;
        return (below0x20 | hasZero(w ^ (ones * '"')) | hasZero(w ^ (ones * '\\')) |
                hasZero(w ^ (ones * '/'))) != 0;
    }

    std::string& out_;
};

bool allFinite(const std::vector<float>& vector) {
    for (float x : vector)
        if (!std::isfinite(x)) return false;
    return true;
}

// A generous guess of the encoded size, so the buffer is allocated once in the usual case.
std::size_t estimatedSize(const SavedTab& t) {
    std::size_t text =
        t.url.size() + t.title.size() + t.domain.size() + t.text.size() + t.summary.size() + t.note.size();
    std::size_t size = 480 + text + text / 16;
    for (const auto& s : t.tags)
        size += s.size() + 8;
    for (const auto& s : t.projectTags)
        size += s.size() + 8;
    return size;
}

std::size_t estimatedSize(const std::string& key, const std::vector<float>& vector) {
    return 48 + key.size() + 14 * vector.size();
}

// A tab is written in two parts: its head, from the brace to the title, and its end, from the topic
// on. A regrouping changes every tab's topic and nothing before it, so the next save can take a
// tab's head from the file as it was and write only the end anew (see sameTabHead).
void writeTabHead(Writer& w, const SavedTab& t) {
    w.put('{');
    w.key("domain", true), w.string(t.domain);
    w.key("id"), w.uuid(t.id);
    w.key("isDemo"), w.boolean(t.isDemo);
    w.key("note"), w.string(t.note);
    w.key("projectTags"), w.strings(t.projectTags);
    if (t.readAt) w.key("readAt"), w.date(*t.readAt);
    if (t.reminderAt) w.key("reminderAt"), w.date(*t.reminderAt);
    w.key("savedAt"), w.date(t.savedAt);
    w.key("summary"), w.string(t.summary);
    w.key("tabIndex"), w.integer(t.tabIndex);
    w.key("tags"), w.strings(t.tags);
    w.key("text"), w.string(t.text);
    w.key("title"), w.string(t.title);
}

void writeTabEnd(Writer& w, const SavedTab& t) {
    if (t.topicId) w.key("topicId"), w.uuid(*t.topicId);
    w.key("url"), w.string(t.url);
    w.key("windowId"), w.uuid(t.windowId);
    w.key("windowIndex"), w.integer(t.windowIndex);
    w.put('}');
}

void writeTab(Writer& w, const SavedTab& t) {
    writeTabHead(w, t);
    writeTabEnd(w, t);
}

template <typename T, typename F> void writeArray(Writer& w, const std::vector<T>& list, F writeOne) {
    w.put('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) w.put(',');
        writeOne(w, list[i]);
    }
    w.put(']');
}

// The tabs, comma-separated, without the brackets; `items` (when given) is told where each one lies.
void writeTabItems(Writer& w, TabList::const_iterator begin, TabList::const_iterator end,
                   std::vector<ByteRange>* items) {
    for (auto t = begin; t != end; ++t) {
        if (t != begin) w.put(',');
        const std::size_t at = w.size();
        writeTab(w, *t);
        if (items) items->push_back({at, w.size() - at});
    }
}

// The cached vectors as "key":[...] pairs, comma-separated, without the braces; `items` (when given)
// is told where each one lies (an empty range for one left out).
void writeVectorItems(Writer& w, VectorCache::const_iterator begin, VectorCache::const_iterator end,
                      std::vector<ByteRange>* items) {
    bool first = true;
    for (auto it = begin; it != end; ++it) {
        const auto& [key, vector] = *it;
        // JSON has no spelling for NaN or infinity; such a vector is dropped (the embedder makes it anew)
        // rather than failing this and every later save.
        if (!allFinite(vector)) {
            if (items) items->push_back({w.size(), 0});
            continue;
        }
        if (!first) w.put(',');
        first = false;
        const std::size_t at = w.size();
        w.string(key);
        w.put(':');
        w.components(vector);
        if (items) items->push_back({at, w.size() - at});
    }
}

} // namespace

void formatHead(const LibraryData& data, std::string& into) {
    Writer w(into, 0);
    w.put('{');
    w.key("context", true);
    {
        const UserContext& c = data.context;
        w.put('{');
        w.key("folderPaths", true), w.strings(c.folderPaths);
        w.key("freeText"), w.string(c.freeText);
        w.key("hintHour"), w.integer(c.hintHour);
        w.key("hintsPerDay"), w.integer(c.hintsPerDay);
        w.put('}');
    }
    w.key("embedderKind"), w.string(data.embedderKind);
    w.key("embeddings");
    w.put('{');
}

bool sameHeadAndVectors(const LibraryData& a, const LibraryData& b) {
    return a.context == b.context && a.embedderKind == b.embedderKind && a.embeddings.sameAs(b.embeddings);
}

void formatMiddle(const LibraryData& data, std::string& into) {
    Writer w(into, 0);
    w.put('}');
    w.key("hints");
    writeArray(w, data.hints, [](Writer& w, const Hint& h) {
        w.put('{');
        w.key("createdAt", true), w.date(h.createdAt);
        w.key("dismissed"), w.boolean(h.dismissed);
        w.key("id"), w.uuid(h.id);
        w.key("reason"), w.string(h.reason);
        w.key("tabId"), w.uuid(h.tabId);
        w.put('}');
    });
    if (data.lastHintDay) w.key("lastHintDay"), w.string(*data.lastHintDay);
    w.key("tabs");
    w.put('[');
}

void formatTail(const LibraryData& data, std::string& into) {
    Writer w(into, 0);
    w.put(']');
    w.key("topics");
    writeArray(w, data.topics, [](Writer& w, const Topic& t) {
        w.put('{');
        w.key("color", true), w.string(t.color);
        w.key("id"), w.uuid(t.id);
        w.key("isUnsorted"), w.boolean(t.isUnsorted);
        w.key("name"), w.string(t.name);
        w.key("tabIds"), w.uuids(t.tabIds);
        w.put('}');
    });
    w.key("topicsByAI"), w.boolean(data.topicsByAI);
    w.key("version"), w.integer(data.version);
    w.key("windows");
    writeArray(w, data.windows, [](Writer& w, const SavedWindow& win) {
        w.put('{');
        w.key("id", true), w.uuid(win.id);
        w.key("savedAt"), w.date(win.savedAt);
        w.key("tabIds"), w.uuids(win.tabIds);
        w.key("title"), w.string(win.title);
        w.put('}');
    });
    w.put('}');
}

std::string dateString(Date date) {
    return isodate::format(date);
}

std::optional<Date> parseDate(std::string_view text) {
    return isodate::parse(text, isodate::Zones::utcOnly);
}

std::size_t estimatedSize(const LibraryData& data) {
    std::size_t size = 512 + data.embedderKind.size() + data.context.freeText.size();
    for (const auto& p : data.context.folderPaths)
        size += p.size() + 8;
    for (const auto& t : data.tabs)
        size += estimatedSize(t);
    for (const auto& w : data.windows)
        size += 160 + w.title.size() + 39 * w.tabIds.size();
    for (const auto& t : data.topics)
        size += 160 + t.name.size() + t.color.size() + 39 * t.tabIds.size();
    for (const auto& h : data.hints)
        size += 200 + h.reason.size() + h.reason.size() / 16;
    for (const auto& [key, vector] : data.embeddings)
        size += estimatedSize(key, vector);
    return size;
}

void formatTabPiece(const TabList& tabs, std::size_t from, std::size_t to, std::string& into,
                    std::vector<ByteRange>* items) {
    const auto first = tabs.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = tabs.begin() + static_cast<std::ptrdiff_t>(to);
    // Sized up front: a buffer that grows by doubling leaves its smaller copies behind in the heap.
    std::size_t size = 0;
    for (auto t = first; t != last; ++t)
        size += estimatedSize(*t);
    Writer w(into, size);
    writeTabItems(w, first, last, items);
}

void appendTab(const SavedTab& tab, std::string& into) {
    Writer w(into);
    writeTab(w, tab);
}

void appendTabEnd(const SavedTab& tab, std::string& into) {
    Writer w(into);
    writeTabEnd(w, tab);
}

bool sameTabHead(const SavedTab& a, const SavedTab& b) {
    // Every field writeTabHead writes, and only those.
    return a.domain == b.domain && a.id == b.id && a.isDemo == b.isDemo && a.note == b.note &&
           a.projectTags == b.projectTags && a.readAt == b.readAt && a.reminderAt == b.reminderAt &&
           a.savedAt == b.savedAt && a.summary == b.summary && a.tabIndex == b.tabIndex && a.tags == b.tags &&
           a.text == b.text && a.title == b.title;
}

void formatVectorPiece(VectorCache::const_iterator begin, VectorCache::const_iterator end, std::string& into,
                       std::vector<ByteRange>* items) {
    std::size_t size = 0;
    for (auto it = begin; it != end; ++it)
        size += estimatedSize(it->first, it->second);
    Writer w(into, size);
    writeVectorItems(w, begin, end, items);
}

void appendVector(const VectorCache::value_type& entry, std::string& into) {
    if (!allFinite(entry.second)) return;
    Writer w(into);
    w.string(entry.first);
    w.put(':');
    w.components(entry.second);
}

namespace {

// The whole encoding in one string.
class StringOutput : public Output {
  public:
    explicit StringOutput(std::string& out) : out_(out) {}
    void write(std::string_view bytes) override { out_.append(bytes); }
    bool readPrevious(std::size_t, std::size_t, std::string&) const override { return false; }

  private:
    std::string& out_;
};

} // namespace

std::string encode(const LibraryData& data) {
    std::string out;
    encodeInto(data, out);
    return out;
}

void encodeInto(const LibraryData& data, std::string& out) {
    out.clear();
    out.reserve(estimatedSize(data));
    StringOutput output(out);
    PieceCache none;
    encodeTo(data, output, none, false);
}

} // namespace kobalind::libraryformat
