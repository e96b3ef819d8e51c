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

// ---------------------------------------------------------------------------------------------------
// Reading. Any rule broken anywhere breaks the whole file; a throw of Broken carries that out of the
// nested readers to decode(), which is cheaper and clearer than threading an error through each one.
//
// simdjson's On-Demand parser: its first pass checks the whole text's UTF-8 and finds every token; the
// values are then read front to back straight into the library's own structures, without a DOM of
// the whole document beside them (for a big library that DOM is as large as the library itself).
// Since On-Demand checks only what is read, every value the library has no use for (unknown keys) is
// walked through and checked too: a file that is not JSON anywhere is not read at all.

namespace {

namespace od = simdjson::ondemand;
using JsonType = od::json_type;

struct Broken {};
[[noreturn]] void broken() {
    throw Broken{};
}

template <typename T, typename R> T take(R&& result) {
    T value;
    if (std::forward<R>(result).get(value)) broken();
    return value;
}

// Arrays and objects nest at most this deep, the document's own object included (simdjson's limit).
constexpr int maxDepth = simdjson::DEFAULT_MAX_DEPTH;

class Reader {
  public:
    // `scratch` takes one unescaped string at a time: at least the document's size plus simdjson's
    // padding, of which only the longest string's pages are ever touched.
    Reader(od::parser& parser, std::uint8_t* scratch, Date now, const char* begin,
           const std::function<void(std::size_t)>& consumed, FoundPieces* found)
        : parser_(parser), scratch_(scratch), now_(now), begin_(begin), consumed_(consumed), found_(found) {}

    LibraryData library(od::document& doc);

  private:
    // The unescaped text of a string value or key; valid until the next string is read.
    std::string_view text(od::raw_json_string raw) {
        std::uint8_t* end = scratch_;
        return take<std::string_view>(parser_.unescape(raw, end));
    }
    std::string_view stringView(od::value v) { return text(take<od::raw_json_string>(v.get_raw_json_string())); }
    std::string string(od::value v) { return std::string(stringView(v)); }
    static bool isNull(od::value v) { return take<bool>(v.is_null()); }
    static bool boolean(od::value v) { return take<bool>(v.get_bool()); }
    static std::int64_t integer(od::value v);
    static float component(od::value v);
    Uuid uuid(od::value v) {
        auto u = Uuid::parse(stringView(v));
        if (!u) broken();
        return *u;
    }
    Date date(od::value v) {
        auto d = parseDate(stringView(v));
        if (!d) broken();
        return *d;
    }
    static od::array array(od::value v) { return take<od::array>(v.get_array()); }
    static od::object object(od::value v) { return take<od::object>(v.get_object()); }

    // Calls `each(key, value)` for every field; the key is valid until the value's first string.
    template <typename F> void fields(od::object object, F each) {
        for (auto field : object) {
            od::field f = take<od::field>(std::move(field));
            const std::string_view key = text(f.key());
            each(key, f.value());
        }
    }
    template <typename F> void items(od::value v, F each) {
        for (auto item : array(v))
            each(take<od::value>(std::move(item)));
    }
    // A value nobody reads, checked as a full parser would; `depth`: the arrays and objects around it.
    void skip(od::value v, int depth);

    template <typename T> std::vector<T> list(od::value v, T (Reader::*readOne)(od::value)) {
        std::vector<T> list;
        items(v, [&](od::value item) { list.push_back((this->*readOne)(item)); });
        return list;
    }
    std::vector<std::string> strings(od::value v) { return list(v, &Reader::string); }
    std::vector<Uuid> uuids(od::value v) { return list(v, &Reader::uuid); }
    SavedTab tab(od::value v);
    SavedWindow window(od::value v);
    Topic topic(od::value v);
    UserContext context(od::value v);
    Hint hint(od::value v);
    VectorCache::Map embeddings(od::value v, od::document& doc);
    TabList tabs(od::value v, od::document& doc);

    // Tells the caller, every few megabytes, which bytes lie behind the value being read.
    void progress(od::document& doc) {
        if (!consumed_) return;
        const char* at = nullptr;
        if (doc.current_location().get(at)) return;
        const auto offset = static_cast<std::size_t>(at - begin_);
        if (offset < reported_ + progressStep) return;
        reported_ = offset;
        consumed_(offset);
    }
    static constexpr std::size_t progressStep = std::size_t{8} << 20;

    // The offset of the token the parser stands at (the first one of the next value, or the comma or
    // bracket after the last one); none when it cannot tell.
    std::optional<std::size_t> offset(od::document& doc) {
        const char* at = nullptr;
        if (doc.current_location().get(at)) return std::nullopt;
        return static_cast<std::size_t>(at - begin_);
    }

    od::parser& parser_;
    std::uint8_t* scratch_;
    Date now_;
    const char* begin_;
    const std::function<void(std::size_t)>& consumed_;
    std::size_t reported_ = 0;
    FoundPieces* found_;
};

std::int64_t Reader::integer(od::value v) {
    od::number n = take<od::number>(v.get_number());
    switch (n.get_number_type()) {
    case od::number_type::signed_integer:
        return n.get_int64();
    case od::number_type::floating_point_number: {
        // A number written with a fraction or exponent still counts when its value is a whole number
        // that fits (1.0, 2e1), as JSON knows only one number type.
        const double d = n.get_double();
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        broken();
    }
    default:
        broken();
    }
}

float Reader::component(od::value v) {
    od::number n = take<od::number>(v.get_number());
    float f = 0;
    switch (n.get_number_type()) {
    case od::number_type::floating_point_number:
        f = static_cast<float>(n.get_double());
        break;
    case od::number_type::signed_integer:
        f = static_cast<float>(n.get_int64());
        break;
    case od::number_type::unsigned_integer:
        f = static_cast<float>(n.get_uint64());
        break;
    default:
        broken();
    }
    if (!std::isfinite(f)) broken(); // beyond the float range
    return f;
}

void Reader::skip(od::value v, int depth) {
    switch (take<JsonType>(v.type())) {
    case JsonType::array:
        if (depth + 1 > maxDepth) broken();
        items(v, [&](od::value item) { skip(item, depth + 1); });
        break;
    case JsonType::object:
        if (depth + 1 > maxDepth) broken();
        fields(object(v), [&](std::string_view, od::value value) { skip(value, depth + 1); });
        break;
    case JsonType::number:
        take<od::number>(v.get_number());
        break;
    case JsonType::string:
        stringView(v);
        break;
    case JsonType::boolean:
        boolean(v);
        break;
    case JsonType::null:
        if (!isNull(v)) broken();
        break;
    default:
        broken();
    }
}

SavedTab Reader::tab(od::value v) {
    SavedTab t;
    bool hasId = false, hasUrl = false, hasDomain = false, hasSavedAt = false, hasWindowId = false;
    fields(object(v), [&](std::string_view key, od::value value) {
        if (key == "id")
            t.id = uuid(value), hasId = true;
        else if (key == "url")
            t.url = string(value), hasUrl = true;
        // Every other key takes its default when it is missing or null.
        else if (isNull(value))
            return;
        else if (key == "domain")
            t.domain = string(value), hasDomain = true;
        else if (key == "isDemo")
            t.isDemo = boolean(value);
        else if (key == "note")
            t.note = string(value);
        else if (key == "projectTags")
            t.projectTags = strings(value);
        else if (key == "readAt")
            t.readAt = date(value);
        else if (key == "reminderAt")
            t.reminderAt = date(value);
        else if (key == "savedAt")
            t.savedAt = date(value), hasSavedAt = true;
        else if (key == "summary")
            t.summary = string(value);
        else if (key == "tabIndex")
            t.tabIndex = integer(value);
        else if (key == "tags")
            t.tags = strings(value);
        else if (key == "text")
            t.text = string(value);
        else if (key == "title")
            t.title = string(value);
        else if (key == "topicId")
            t.topicId = uuid(value);
        else if (key == "windowId")
            t.windowId = uuid(value), hasWindowId = true;
        else if (key == "windowIndex")
            t.windowIndex = integer(value);
        else
            skip(value, 3);
    });
    if (!hasId || !hasUrl) broken();
    if (!hasDomain) t.domain = SavedTab::domainOf(t.url);
    if (!hasSavedAt) t.savedAt = now_;
    // A fresh id at each reading, until the library is written again with it.
    if (!hasWindowId) t.windowId = Uuid::random();
    return t;
}

// Objects whose keys are all required: `seen` collects one bit per key, and a null value counts as a
// value of the wrong type.
void requireAll(unsigned seen, unsigned keyCount) {
    if (seen != (1u << keyCount) - 1) broken();
}

SavedWindow Reader::window(od::value v) {
    SavedWindow w;
    unsigned seen = 0;
    fields(object(v), [&](std::string_view key, od::value value) {
        if (key == "id")
            w.id = uuid(value), seen |= 1;
        else if (key == "savedAt")
            w.savedAt = date(value), seen |= 2;
        else if (key == "tabIds")
            w.tabIds = uuids(value), seen |= 4;
        else if (key == "title")
            w.title = string(value), seen |= 8;
        else
            skip(value, 3);
    });
    requireAll(seen, 4);
    return w;
}

Topic Reader::topic(od::value v) {
    Topic t;
    unsigned seen = 0;
    fields(object(v), [&](std::string_view key, od::value value) {
        if (key == "color")
            t.color = string(value), seen |= 1;
        else if (key == "id")
            t.id = uuid(value), seen |= 2;
        else if (key == "isUnsorted")
            t.isUnsorted = boolean(value), seen |= 4;
        else if (key == "name")
            t.name = string(value), seen |= 8;
        else if (key == "tabIds")
            t.tabIds = uuids(value), seen |= 16;
        else
            skip(value, 3);
    });
    requireAll(seen, 5);
    return t;
}

UserContext Reader::context(od::value v) {
    UserContext c;
    unsigned seen = 0;
    fields(object(v), [&](std::string_view key, od::value value) {
        if (key == "folderPaths")
            c.folderPaths = strings(value), seen |= 1;
        else if (key == "freeText")
            c.freeText = string(value), seen |= 2;
        else if (key == "hintHour")
            c.hintHour = integer(value), seen |= 4;
        else if (key == "hintsPerDay")
            c.hintsPerDay = integer(value), seen |= 8;
        else
            skip(value, 2);
    });
    requireAll(seen, 4);
    return c;
}

Hint Reader::hint(od::value v) {
    Hint h;
    unsigned seen = 0;
    fields(object(v), [&](std::string_view key, od::value value) {
        if (key == "createdAt")
            h.createdAt = date(value), seen |= 1;
        else if (key == "dismissed")
            h.dismissed = boolean(value), seen |= 2;
        else if (key == "id")
            h.id = uuid(value), seen |= 4;
        else if (key == "reason")
            h.reason = string(value), seen |= 8;
        else if (key == "tabId")
            h.tabId = uuid(value), seen |= 16;
        else
            skip(value, 3);
    });
    requireAll(seen, 5);
    return h;
}

VectorCache::Map Reader::embeddings(od::value v, od::document& doc) {
    VectorCache::Map cache;
    // Where the pieces of vectorsPerPiece entries lie: each from its key's quote to the end of its
    // last array, the next one a comma later (in a file of this writer's; in any other the check of
    // the pieces finds other bytes there).
    bool finding = found_ != nullptr;
    std::size_t itemsAt = 0, pieceStart = 0, end = 0, count = 0;
    if (finding) {
        found_->vectorPieces.clear();
        found_->vectorEntries.clear();
        found_->vectorItems = {};
        const auto at = offset(doc);
        finding = at.has_value();
        itemsAt = pieceStart = end = at.value_or(0) + 1; // past the brace
    }
    fields(object(v), [&](std::string_view key, od::value value) {
        // The key is copied before the components are read (they do not touch the scratch buffer, but
        // the key must outlive this field anyway). Written files hold the keys in ascending order, so
        // the hint makes each insertion constant time.
        auto at = cache.insert_or_assign(cache.end(), std::string(key), std::vector<float>{});
        std::vector<float> vector;
        items(value, [&](od::value x) { vector.push_back(component(x)); });
        vector.shrink_to_fit();
        at->second = std::move(vector);
        if (finding) {
            const auto after = offset(doc);
            finding = after.has_value();
            const std::size_t from = count == 0 ? itemsAt : end + 1;
            end = after.value_or(0);
            found_->vectorEntries.push_back({from, end - from});
            if (finding && ++count % vectorsPerPiece == 0) {
                found_->vectorPieces.push_back({pieceStart, end - pieceStart});
                pieceStart = end + 1;
            }
        }
        progress(doc);
    });
    if (finding) {
        if (count % vectorsPerPiece != 0) found_->vectorPieces.push_back({pieceStart, end - pieceStart});
        found_->vectorItems = {itemsAt, end - itemsAt};
    } else if (found_) {
        found_->vectorPieces.clear();
        found_->vectorEntries.clear();
    }
    return cache;
}

TabList Reader::tabs(od::value v, od::document& doc) {
    TabList list;
    // Where the pieces of tabsPerPiece tabs lie, each from its first tab's brace to its last one's.
    bool finding = found_ != nullptr;
    if (finding) {
        found_->tabPieces.clear();
        found_->tabItems.clear();
    }
    std::size_t pieceStart = 0, end = 0, start = 0;
    items(v, [&](od::value t) {
        if (finding) {
            const auto at = offset(doc);
            finding = at.has_value();
            start = at.value_or(0);
            if (list.size() % tabsPerPiece == 0) pieceStart = start;
        }
        list.push_back(tab(t));
        if (finding) {
            const auto after = offset(doc);
            finding = after.has_value();
            end = after.value_or(0);
            found_->tabItems.push_back({start, end - start});
            if (finding && list.size() % tabsPerPiece == 0) found_->tabPieces.push_back({pieceStart, end - pieceStart});
        }
        progress(doc);
    });
    if (finding && list.size() % tabsPerPiece != 0) found_->tabPieces.push_back({pieceStart, end - pieceStart});
    if (found_ && !finding) {
        found_->tabPieces.clear();
        found_->tabItems.clear();
    }
    return list;
}

LibraryData Reader::library(od::document& doc) {
    LibraryData data;
    fields(take<od::object>(doc.get_object()), [&](std::string_view key, od::value value) {
        if (isNull(value)) return; // every top-level key has a default
        if (key == "context")
            data.context = context(value);
        else if (key == "embedderKind")
            data.embedderKind = string(value);
        else if (key == "embeddings")
            data.embeddings = embeddings(value, doc);
        else if (key == "hints")
            data.hints = list(value, &Reader::hint);
        else if (key == "lastHintDay")
            data.lastHintDay = string(value);
        else if (key == "tabs")
            data.tabs = tabs(value, doc);
        else if (key == "topics")
            data.topics = list(value, &Reader::topic);
        else if (key == "topicsByAI")
            data.topicsByAI = boolean(value);
        else if (key == "version")
            data.version = integer(value);
        else if (key == "windows")
            data.windows = list(value, &Reader::window);
        else
            skip(value, 1);
    });
    // Anything after the library's object (a second value, a stray bracket) breaks the file.
    const char* rest = nullptr;
    if (!doc.current_location().get(rest)) broken();
    return data;
}

} // namespace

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

std::optional<LibraryData> decodePadded(const char* data, std::size_t size, Date now,
                                        const std::function<void(std::size_t)>& consumed, FoundPieces* found) {
    static_assert(padding >= simdjson::SIMDJSON_PADDING);
    // One parser and string buffer per thread, kept: having their pages mapped and zeroed anew for
    // every load costs more than the parse itself. A big library is loaded once, and the memory is
    // worth more than the next load's speed.
    thread_local od::parser parser;
    thread_local std::unique_ptr<std::uint8_t[]> scratch;
    thread_local std::size_t scratchSize = 0;
    struct Release {
        bool big;
        ~Release() {
            if (!big) return;
            parser = od::parser();
            scratch.reset();
            scratchSize = 0;
        }
    } release{size >= keptParserLimit};
    if (scratchSize < size + padding) {
        scratch.reset(); // before the larger one is allocated
        scratch = std::make_unique_for_overwrite<std::uint8_t[]>(size + padding);
        scratchSize = size + padding;
    }
    // The parser counts the document's object as depth 1 and wants room for one level more than the
    // deepest container it enters.
    if (parser.max_depth() <= static_cast<std::size_t>(maxDepth) && parser.allocate(size, maxDepth + 1))
        return std::nullopt;
    // The first pass checks the UTF-8 and the tokens of the whole document before a value is read.
    od::document doc;
    if (parser.iterate(data, size, size + padding).get(doc)) return std::nullopt;
    try {
        return Reader(parser, scratch.get(), now, data, consumed, found).library(doc);
    } catch (const Broken&) {
        return std::nullopt;
    }
}

std::optional<LibraryData> decode(std::string_view json, Date now) {
    simdjson::padded_string padded(json);
    return decodePadded(padded.data(), padded.size(), now);
}

} // namespace kobalind::libraryformat
