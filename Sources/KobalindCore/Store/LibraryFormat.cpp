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
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <thread>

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

    void put(char c) { out_.push_back(c); }

    void put(std::string_view s) { out_.append(s); }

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

void writeTab(Writer& w, const SavedTab& t) {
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
    if (t.topicId) w.key("topicId"), w.uuid(*t.topicId);
    w.key("url"), w.string(t.url);
    w.key("windowId"), w.uuid(t.windowId);
    w.key("windowIndex"), w.integer(t.windowIndex);
    w.put('}');
}

template <typename T, typename F> void writeArray(Writer& w, const std::vector<T>& list, F writeOne) {
    w.put('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) w.put(',');
        writeOne(w, list[i]);
    }
    w.put(']');
}

// The tabs, comma-separated, without the brackets.
void writeTabItems(Writer& w, TabList::const_iterator begin, TabList::const_iterator end) {
    for (auto t = begin; t != end; ++t) {
        if (t != begin) w.put(',');
        writeTab(w, *t);
    }
}


// The cached vectors as "key":[...] pairs, comma-separated, without the braces.
void writeVectorItems(Writer& w, VectorCache::const_iterator begin, VectorCache::const_iterator end) {
    bool first = true;
    for (auto it = begin; it != end; ++it) {
        const auto& [key, vector] = *it;
        // JSON has no spelling for NaN or infinity; such a vector is dropped (the embedder makes it anew)
        // rather than failing this and every later save.
        if (!allFinite(vector)) continue;
        if (!first) w.put(',');
        first = false;
        w.string(key);
        w.put(':');
        w.components(vector);
    }
}

// Tabs and cached vectors make up nearly all of a large file, and formatting the vector components is
// the slowest part of writing it. Above this size both are formatted in slices on a few threads and
// joined in order, which gives the same bytes as one thread.
constexpr std::size_t sliceThreshold = std::size_t{1} << 20;

unsigned sliceCount(std::size_t estimate) {
    if (estimate < sliceThreshold) return 1;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

// Tabs are formatted in pieces of about this many, so that a save after a change of a few tabs formats
// only their pieces again.
constexpr std::size_t tabsPerPiece = 512;

struct Slices {
    std::vector<std::string> tabs, vectors;
    // What the bytes above were made from. Holding it keeps its identities unique (a held tab or cache
    // is copied before anyone changes it), so a piece of tabs that are the very same tabs again, or the
    // very same vector cache, gives the same bytes and is not formatted again.
    TabList keptTabs;
    VectorCache keptVectors;
    bool kept = false;
};

void formatSlices(const LibraryData& data, unsigned count, Slices& slices) {
    const std::size_t n = data.tabs.size();
    const std::size_t pieces = std::max<std::size_t>(count, (n + tabsPerPiece - 1) / tabsPerPiece);
    auto pieceStart = [&](std::size_t p) { return n * p / pieces; };

    std::vector<char> formatTabs(pieces, 1);
    const bool sameLayout = slices.kept && slices.tabs.size() == pieces && slices.keptTabs.size() == n;
    if (sameLayout) {
        for (std::size_t p = 0; p < pieces; ++p) {
            bool same = true;
            for (std::size_t t = pieceStart(p); same && t < pieceStart(p + 1); ++t)
                same = data.tabs.identity(t) == slices.keptTabs.identity(t);
            formatTabs[p] = !same;
        }
    }
    const bool formatVectors =
        !(slices.kept && slices.vectors.size() == count && data.embeddings.sameAs(slices.keptVectors));
    // Until this call has succeeded, the buffers hold no whole formatting of anything.
    slices.kept = false;
    slices.keptTabs.clear();
    slices.keptVectors.clear();
    slices.tabs.resize(pieces);
    slices.vectors.resize(count);

    std::vector<VectorCache::const_iterator> bounds{data.embeddings.begin()};
    if (formatVectors) {
        auto it = data.embeddings.begin();
        for (unsigned i = 1; i <= count; ++i) {
            const std::size_t from = data.embeddings.size() * (i - 1) / count,
                              to = data.embeddings.size() * i / count;
            std::advance(it, static_cast<std::ptrdiff_t>(to - from));
            bounds.push_back(it);
        }
    }
    std::vector<std::exception_ptr> errors(count);
    auto work = [&](unsigned i) {
        try {
            for (std::size_t p = i; p < pieces; p += count) {
                if (!formatTabs[p]) continue;
                const auto first = data.tabs.begin() + static_cast<std::ptrdiff_t>(pieceStart(p));
                const auto last = data.tabs.begin() + static_cast<std::ptrdiff_t>(pieceStart(p + 1));
                // Sized up front: a buffer that grows by doubling leaves its smaller copies behind in the heap.
                std::size_t tabBytes = 0;
                for (auto t = first; t != last; ++t)
                    tabBytes += estimatedSize(*t);
                Writer tabs(slices.tabs[p], tabBytes);
                writeTabItems(tabs, first, last);
            }
            if (formatVectors) {
                std::size_t vectorBytes = 0;
                for (auto it = bounds[i]; it != bounds[i + 1]; ++it)
                    vectorBytes += estimatedSize(it->first, it->second);
                Writer vectors(slices.vectors[i], vectorBytes);
                writeVectorItems(vectors, bounds[i], bounds[i + 1]);
            }
        } catch (...) {
            errors[i] = std::current_exception(); // only std::bad_alloc can get here
        }
    };
    {
        std::vector<std::jthread> workers;
        for (unsigned i = 1; i < count; ++i)
            workers.emplace_back(work, i);
        work(0);
    }
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    slices.keptTabs = data.tabs;
    slices.keptVectors = data.embeddings;
    slices.kept = true;
}

// The file around the two long runs (cached vectors and tabs): from the start to the opening brace of
// "embeddings", from its closing brace to the opening bracket of "tabs", and from the closing bracket to
// the end.
void writeHead(Writer& w, const LibraryData& data) {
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

void writeMiddle(Writer& w, const LibraryData& data) {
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

void writeTail(Writer& w, const LibraryData& data) {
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

namespace dom = simdjson::dom;
using Type = dom::element_type;

struct Broken {};
[[noreturn]] void broken() {
    throw Broken{};
}

bool isNull(dom::element e) {
    return e.type() == Type::NULL_VALUE;
}

std::string_view stringView(dom::element e) {
    std::string_view s;
    if (e.get_string().get(s)) broken();
    return s;
}

std::string readString(dom::element e) {
    return std::string(stringView(e));
}

bool readBool(dom::element e) {
    bool b = false;
    if (e.get_bool().get(b)) broken();
    return b;
}

std::int64_t readInteger(dom::element e) {
    switch (e.type()) {
    case Type::INT64:
        return e.get_int64().value_unsafe();
    case Type::DOUBLE: {
        // A number written with a fraction or exponent still counts when its value is a whole number
        // that fits (1.0, 2e1), as JSON knows only one number type.
        double d = e.get_double().value_unsafe();
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        broken();
    }
    default:
        broken();
    }
}

float readComponent(dom::element e) {
    float f = 0;
    switch (e.type()) {
    case Type::DOUBLE:
        f = static_cast<float>(e.get_double().value_unsafe());
        break;
    case Type::INT64:
        f = static_cast<float>(e.get_int64().value_unsafe());
        break;
    case Type::UINT64:
        f = static_cast<float>(e.get_uint64().value_unsafe());
        break;
    default:
        broken();
    }
    if (!std::isfinite(f)) broken(); // beyond the float range
    return f;
}

Uuid readUuid(dom::element e) {
    auto u = Uuid::parse(stringView(e));
    if (!u) broken();
    return *u;
}

Date readDate(dom::element e) {
    auto d = parseDate(stringView(e));
    if (!d) broken();
    return *d;
}

dom::array readArray(dom::element e) {
    dom::array a;
    if (e.get_array().get(a)) broken();
    return a;
}

dom::object readObject(dom::element e) {
    dom::object o;
    if (e.get_object().get(o)) broken();
    return o;
}

std::vector<std::string> readStrings(dom::element e) {
    std::vector<std::string> list;
    for (dom::element item : readArray(e))
        list.push_back(readString(item));
    return list;
}

std::vector<Uuid> readUuids(dom::element e) {
    std::vector<Uuid> list;
    for (dom::element item : readArray(e))
        list.push_back(readUuid(item));
    return list;
}

template <typename T, typename F> std::vector<T> readList(dom::element e, F readOne) {
    dom::array array = readArray(e);
    std::vector<T> list;
    list.reserve(array.size());
    for (dom::element item : array)
        list.push_back(readOne(item));
    return list;
}

// Objects whose keys are all required: `seen` collects one bit per key, and a null value counts as a
// value of the wrong type.
void requireAll(unsigned seen, unsigned keyCount) {
    if (seen != (1u << keyCount) - 1) broken();
}

SavedTab readTab(dom::element e, Date now) {
    SavedTab t;
    bool hasId = false, hasUrl = false, hasDomain = false, hasSavedAt = false, hasWindowId = false;
    for (dom::key_value_pair field : readObject(e)) {
        const std::string_view key = field.key;
        const dom::element value = field.value;
        if (key == "id")
            t.id = readUuid(value), hasId = true;
        else if (key == "url")
            t.url = readString(value), hasUrl = true;
        // Every other key takes its default when it is missing or null.
        else if (isNull(value))
            continue;
        else if (key == "domain")
            t.domain = readString(value), hasDomain = true;
        else if (key == "isDemo")
            t.isDemo = readBool(value);
        else if (key == "note")
            t.note = readString(value);
        else if (key == "projectTags")
            t.projectTags = readStrings(value);
        else if (key == "readAt")
            t.readAt = readDate(value);
        else if (key == "reminderAt")
            t.reminderAt = readDate(value);
        else if (key == "savedAt")
            t.savedAt = readDate(value), hasSavedAt = true;
        else if (key == "summary")
            t.summary = readString(value);
        else if (key == "tabIndex")
            t.tabIndex = readInteger(value);
        else if (key == "tags")
            t.tags = readStrings(value);
        else if (key == "text")
            t.text = readString(value);
        else if (key == "title")
            t.title = readString(value);
        else if (key == "topicId")
            t.topicId = readUuid(value);
        else if (key == "windowId")
            t.windowId = readUuid(value), hasWindowId = true;
        else if (key == "windowIndex")
            t.windowIndex = readInteger(value);
    }
    if (!hasId || !hasUrl) broken();
    if (!hasDomain) t.domain = SavedTab::domainOf(t.url);
    if (!hasSavedAt) t.savedAt = now;
    // A fresh id at each reading, until the library is written again with it.
    if (!hasWindowId) t.windowId = Uuid::random();
    return t;
}

SavedWindow readWindow(dom::element e) {
    SavedWindow w;
    unsigned seen = 0;
    for (dom::key_value_pair field : readObject(e)) {
        const std::string_view key = field.key;
        if (key == "id")
            w.id = readUuid(field.value), seen |= 1;
        else if (key == "savedAt")
            w.savedAt = readDate(field.value), seen |= 2;
        else if (key == "tabIds")
            w.tabIds = readUuids(field.value), seen |= 4;
        else if (key == "title")
            w.title = readString(field.value), seen |= 8;
    }
    requireAll(seen, 4);
    return w;
}

Topic readTopic(dom::element e) {
    Topic t;
    unsigned seen = 0;
    for (dom::key_value_pair field : readObject(e)) {
        const std::string_view key = field.key;
        if (key == "color")
            t.color = readString(field.value), seen |= 1;
        else if (key == "id")
            t.id = readUuid(field.value), seen |= 2;
        else if (key == "isUnsorted")
            t.isUnsorted = readBool(field.value), seen |= 4;
        else if (key == "name")
            t.name = readString(field.value), seen |= 8;
        else if (key == "tabIds")
            t.tabIds = readUuids(field.value), seen |= 16;
    }
    requireAll(seen, 5);
    return t;
}

UserContext readContext(dom::element e) {
    UserContext c;
    unsigned seen = 0;
    for (dom::key_value_pair field : readObject(e)) {
        const std::string_view key = field.key;
        if (key == "folderPaths")
            c.folderPaths = readStrings(field.value), seen |= 1;
        else if (key == "freeText")
            c.freeText = readString(field.value), seen |= 2;
        else if (key == "hintHour")
            c.hintHour = readInteger(field.value), seen |= 4;
        else if (key == "hintsPerDay")
            c.hintsPerDay = readInteger(field.value), seen |= 8;
    }
    requireAll(seen, 4);
    return c;
}

Hint readHint(dom::element e) {
    Hint h;
    unsigned seen = 0;
    for (dom::key_value_pair field : readObject(e)) {
        const std::string_view key = field.key;
        if (key == "createdAt")
            h.createdAt = readDate(field.value), seen |= 1;
        else if (key == "dismissed")
            h.dismissed = readBool(field.value), seen |= 2;
        else if (key == "id")
            h.id = readUuid(field.value), seen |= 4;
        else if (key == "reason")
            h.reason = readString(field.value), seen |= 8;
        else if (key == "tabId")
            h.tabId = readUuid(field.value), seen |= 16;
    }
    requireAll(seen, 5);
    return h;
}

std::map<std::string, std::vector<float>> readEmbeddings(dom::element e) {
    std::map<std::string, std::vector<float>> cache;
    for (dom::key_value_pair field : readObject(e)) {
        dom::array array = readArray(field.value);
        std::vector<float> vector;
        vector.reserve(array.size());
        for (dom::element x : array)
            vector.push_back(readComponent(x));
        // Written files hold the keys in ascending order, so the hint makes each insertion constant time.
        cache.insert_or_assign(cache.end(), std::string(field.key), std::move(vector));
    }
    return cache;
}

LibraryData readLibrary(dom::element root, Date now) {
    LibraryData data;
    for (dom::key_value_pair field : readObject(root)) {
        const std::string_view key = field.key;
        const dom::element value = field.value;
        if (isNull(value)) continue; // every top-level key has a default
        if (key == "context")
            data.context = readContext(value);
        else if (key == "embedderKind")
            data.embedderKind = readString(value);
        else if (key == "embeddings")
            data.embeddings = readEmbeddings(value);
        else if (key == "hints")
            data.hints = readList<Hint>(value, readHint);
        else if (key == "lastHintDay")
            data.lastHintDay = readString(value);
        else if (key == "tabs")
            data.tabs = readList<SavedTab>(value, [now](dom::element t) { return readTab(t, now); });
        else if (key == "topics")
            data.topics = readList<Topic>(value, readTopic);
        else if (key == "topicsByAI")
            data.topicsByAI = readBool(value);
        else if (key == "version")
            data.version = readInteger(value);
        else if (key == "windows")
            data.windows = readList<SavedWindow>(value, readWindow);
    }
    return data;
}

} // namespace

std::string dateString(Date date) {
    return isodate::format(date);
}

std::optional<Date> parseDate(std::string_view text) {
    return isodate::parse(text, isodate::Zones::utcOnly);
}

std::string encode(const LibraryData& data) {
    std::string out;
    encodeInto(data, out);
    return out;
}

std::vector<std::string_view> encodePieces(const LibraryData& data) {
    const std::size_t estimate = estimatedSize(data);
    const unsigned count = sliceCount(estimate);
    // Kept per thread: a library is saved again and again, and having fresh pages mapped and zeroed for
    // every save costs more than the formatting.
    thread_local std::string head, middle, tail;
    thread_local Slices slices;
    std::vector<std::string_view> pieces;
    if (count == 1) {
        Writer w(head, estimate);
        writeHead(w, data);
        writeVectorItems(w, data.embeddings.begin(), data.embeddings.end());
        writeMiddle(w, data);
        writeTabItems(w, data.tabs.begin(), data.tabs.end());
        writeTail(w, data);
        pieces.push_back(head);
        return pieces;
    }
    formatSlices(data, count, slices);
    auto appendSlices = [&pieces](const std::vector<std::string>& list) {
        bool first = true;
        for (const auto& slice : list) {
            if (slice.empty()) continue; // all its vectors were left out
            if (!first) pieces.push_back(",");
            first = false;
            pieces.push_back(slice);
        }
    };
    {
        Writer w(head, 0);
        writeHead(w, data);
    }
    pieces.push_back(head);
    appendSlices(slices.vectors);
    {
        Writer w(middle, 0);
        writeMiddle(w, data);
    }
    pieces.push_back(middle);
    appendSlices(slices.tabs);
    {
        Writer w(tail, 0);
        writeTail(w, data);
    }
    pieces.push_back(tail);
    return pieces;
}

void encodeInto(const LibraryData& data, std::string& out) {
    const auto pieces = encodePieces(data);
    std::size_t size = 0;
    for (auto piece : pieces)
        size += piece.size();
    out.clear();
    out.reserve(size);
    for (auto piece : pieces)
        out.append(piece);
}

std::optional<LibraryData> decodePadded(const char* data, std::size_t size, Date now,
                                        const std::function<void()>& parsed) {
    static_assert(padding >= simdjson::SIMDJSON_PADDING);
    // One parser per thread, kept: its buffers grow to several times the document size, and having
    // them mapped and zeroed anew for every load costs more than the parse itself.
    thread_local dom::parser parser;
    struct Release {
        bool big;
        ~Release() {
            if (big) parser = dom::parser();
        }
    } release{size >= keptParserLimit};
    dom::element root;
    // The DOM parser checks the whole document (structure, UTF-8, escapes, numbers) up front.
    if (parser.parse(data, size, false).get(root)) return std::nullopt;
    // The DOM holds its own copy of every string: the document's bytes are done with.
    if (parsed) parsed();
    try {
        return readLibrary(root, now);
    } catch (const Broken&) {
        return std::nullopt;
    }
}

std::optional<LibraryData> decode(std::string_view json, Date now) {
    simdjson::padded_string padded(json);
    return decodePadded(padded.data(), padded.size(), now);
}

} // namespace kobalind::libraryformat
