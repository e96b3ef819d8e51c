#include <KobalindCore/Store/LibraryReader.h>

#include <KobalindCore/Store/LibraryFormat.h>

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

namespace kobalind::libraryformat {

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
    // An object whose keys are all required: `read(k, value)` reads the value of keys[k]; any other
    // key is skipped (at `depth`). A key missing breaks the document, and so does a null value (a
    // value of the wrong type for every reader).
    template <std::size_t N, typename F>
    void required(od::value v, const std::string_view (&keys)[N], int depth, F read) {
        static_assert(N < 32);
        unsigned seen = 0;
        fields(object(v), [&](std::string_view key, od::value value) {
            const auto at = std::find(std::begin(keys), std::end(keys), key);
            if (at == std::end(keys)) return skip(value, depth);
            const auto k = static_cast<std::size_t>(at - std::begin(keys));
            read(k, value);
            seen |= 1u << k;
        });
        if (seen != (1u << N) - 1) broken();
    }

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

SavedWindow Reader::window(od::value v) {
    SavedWindow w;
    required(v, {"id", "savedAt", "tabIds", "title"}, 3, [&](std::size_t key, od::value value) {
        switch (key) {
        case 0: w.id = uuid(value); break;
        case 1: w.savedAt = date(value); break;
        case 2: w.tabIds = uuids(value); break;
        default: w.title = string(value);
        }
    });
    return w;
}

Topic Reader::topic(od::value v) {
    Topic t;
    required(v, {"color", "id", "isUnsorted", "name", "tabIds"}, 3, [&](std::size_t key, od::value value) {
        switch (key) {
        case 0: t.color = string(value); break;
        case 1: t.id = uuid(value); break;
        case 2: t.isUnsorted = boolean(value); break;
        case 3: t.name = string(value); break;
        default: t.tabIds = uuids(value);
        }
    });
    return t;
}

UserContext Reader::context(od::value v) {
    UserContext c;
    required(v, {"folderPaths", "freeText", "hintHour", "hintsPerDay"}, 2, [&](std::size_t key, od::value value) {
        switch (key) {
        case 0: c.folderPaths = strings(value); break;
        case 1: c.freeText = string(value); break;
        case 2: c.hintHour = integer(value); break;
        default: c.hintsPerDay = integer(value);
        }
    });
    return c;
}

Hint Reader::hint(od::value v) {
    Hint h;
    required(v, {"createdAt", "dismissed", "id", "reason", "tabId"}, 3, [&](std::size_t key, od::value value) {
        switch (key) {
        case 0: h.createdAt = date(value); break;
        case 1: h.dismissed = boolean(value); break;
        case 2: h.id = uuid(value); break;
        case 3: h.reason = string(value); break;
        default: h.tabId = uuid(value);
        }
    });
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
