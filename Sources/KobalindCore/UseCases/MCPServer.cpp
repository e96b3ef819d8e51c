#include <KobalindCore/UseCases/MCPServer.h>

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/Text/SearchMemo.h>
#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/System/JsonShape.h>
#include <KobalindCore/Values/Unicode.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <exception>
#include <map>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace kobalind {

using Json = nlohmann::json;

namespace {

// The versions of the protocol whose messages this server answers correctly; a client that asks
// for another one gets ours, and decides itself whether it can go on.
constexpr std::array<std::string_view, 4> knownProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Longer queries are cut: the embedder looks at the first 1200 characters anyway, and every
// further word only adds a term that each tab is scored against.
constexpr std::size_t maxQueryCharacters = 1000;

constexpr const char* parseErrorLine = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

// Parses a message as Json::parse does, and keeps the text of its top-level "id" when that is a number
// the parser reads as a double: JSON-RPC wants the id back exactly as it was sent, and a number beyond
// 64-bit integers (or with a fraction or an exponent) would otherwise come back as the parser's double.
class MessageParser {
public:
    explicit MessageParser(Json& out) : dom_(out, false) {}

    // The top-level id as written, when it is such a number; none otherwise.
    const std::optional<std::string>& idText() const { return idText_; }

    bool null() { return beginValue(), dom_.null(); }
    bool boolean(bool value) { return beginValue(), dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return beginValue(), dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return beginValue(), dom_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const std::string& text) {
        if (beginValue()) idText_ = text;
        return dom_.number_float(value, text);
    }
    bool string(std::string& value) { return beginValue(), dom_.string(value); }
    bool binary(Json::binary_t& value) { return beginValue(), dom_.binary(value); }
    bool start_object(std::size_t size) { return beginValue(), ++depth_, dom_.start_object(size); }
    bool key(std::string& name) {
        atId_ = depth_ == 1 && name == "id";
        return dom_.key(name);
    }
    bool end_object() { return --depth_, dom_.end_object(); }
    bool start_array(std::size_t size) { return beginValue(), ++depth_, dom_.start_array(size); }
    bool end_array() { return --depth_, dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);
    }

private:
    // A value begins; true when it is the value of the top-level "id" (the last one counts, as in the
    // parsed object).
    bool beginValue() {
        if (!atId_) return false;
        atId_ = false;
        idText_.reset();
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
    bool atId_ = false;
    std::optional<std::string> idText_;
};

// Writes the id of an answer line as it was sent. The answer's keys are sorted and only "error" (a
// code and a message) comes before "id", so the first "id" member of the line is the answer's own.
std::string withIdText(std::string line, const std::string& idDump, const std::optional<std::string>& idText) {
    if (!idText) return line;
    const std::string written = "\"id\":" + idDump;
    if (const auto at = line.find(written); at != std::string::npos)
        line.replace(at, written.size(), "\"id\":" + *idText);
    return line;
}

std::string dumpCompact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

// The tool result text: sorted keys, indented, and every "/" written as "\/" like the library
// file. Outside strings JSON has no slash, so escaping every slash of the dump is exact.
std::string dumpResultText(const Json& value) {
    std::string plain = value.dump(2, ' ', false, Json::error_handler_t::strict);
    std::string out;
    out.reserve(plain.size() + plain.size() / 16);
    for (char c : plain) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

Json toolResult(std::string text, bool isError) {
    Json content = Json::array();
    content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
    return Json{{"content", std::move(content)}, {"isError", isError}};
}

Json fail(std::string message) { return toolResult(std::move(message), true); }

Json text(const Json& value) {
    try {
        return toolResult(dumpResultText(value), false);
    } catch (const Json::exception&) {
        return fail("Ergebnis kann nicht als JSON geschrieben werden");
    }
}

// An integer argument, clamped to [low, high] while still at its full width; anything that is not
// a JSON integer gives the fallback.
std::int64_t integerArgument(const Json& args, const char* key, std::int64_t fallback, std::int64_t low,
                             std::int64_t high) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_integer()) return fallback;
    if (it->is_number_unsigned()) {
        std::uint64_t value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(high)) return high;
        return std::max(static_cast<std::int64_t>(value), low);
    }
    return std::clamp(it->get<std::int64_t>(), low, high);
}

const std::string* stringArgument(const Json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::optional<Uuid> idArgument(const Json& args) {
    const std::string* text = stringArgument(args, "id");
    if (!text) return std::nullopt;
    return Uuid::parse(*text);
}

// Identity of the library file as the file system sees it (one rule with the app's Library: any
// write, the app's atomic replace, another server, an editor, changes at least one part of it).
using FileKey = FileIdentity;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}

// The client matches answers to requests by id: a null id would leave it waiting for its
// time-out, so the id goes back whenever it can be written. Keys stay in this fixed order.
std::string internalErrorLine(const Json* id) {
    std::string idText = "null";
    if (id) {
        try {
            idText = dumpCompact(*id);
        } catch (...) {
        }
    }
    return R"({"jsonrpc":"2.0","id":)" + idText + R"(,"error":{"code":-32603,"message":"Internal error"}})";
}

constexpr const char* unreadableLibrary = "Bibliothek kann nicht gelesen werden; nichts gespeichert";

} // namespace

// ---------------------------------------------------------------------------------------------
// The library as one tool call sees it.

namespace {

// A tab's searchable fields (those LibraryEdits::sameSearchableFields compares) in one number:
// tabs with equal numbers have equal searchable text, so a vector made for one fits the other.
// Each field is hashed with its length, so no two field lists run together.
std::uint64_t searchableKey(const SavedTab& tab) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = 0x51ED270B27F0E1D3ULL;
    auto mixIn = [&](std::uint64_t value) {
        h = (h ^ value) * k;
        h ^= h >> 29;
    };
    for (const std::string* field : {&tab.title, &tab.domain, &tab.summary, &tab.note, &tab.text})
        mixIn(search::contentHash(*field));
    mixIn(tab.tags.size());
    for (const std::string& tag : tab.tags) mixIn(search::contentHash(tag));
    return h;
}

} // namespace

// The vectors a search works with live in `data.embeddings` beside the file's own cache, and go
// with the server from one state of the file to the next:
// - The first search of a state fills the cache with a vector for every tab. When the file's cache
//   is of the embedder's kind and usable, its entries are used and the search's own entries are
//   added to it (their ids in `added`); otherwise the file's cache is moved aside whole
//   (`fileCache`). Before a write the library is brought back to the file's form (FileForm), so
//   nothing the search made is ever written.
// - Each vector in the cache that stands for a tab has the searchable key of the text it was made
//   from in `keys`. When the server leaves a state (another program wrote the file, or a save of
//   its own failed), its vectors and keys go along to the next state read, whose first search
//   takes the vector of every tab whose text is unchanged instead of computing it anew.
// - A change the server saves itself is made on this value in place and the value then stands for
//   the file written; the changed tab's vector goes when its searchable text changed.
struct MCPServer::Snapshot {
    FileKey key;
    LibraryData data;
    // False when the file exists but could not be read or decoded: then nothing may be written
    // over it, or the user's library would be replaced by an empty one.
    bool readable = true;
    // Names this value for the search index's memo; a new one after every change.
    std::uint64_t version = 0;

    bool searchReady = false;
    std::optional<FileVectors> fileCache;
    std::unordered_set<std::string> added;
    std::unordered_map<std::string, std::uint64_t> keys;
    // Tabs changed in place whose vector the next search makes anew.
    std::vector<Uuid> stale;

    // The position of the first tab with each id, made on the first lookup (tabs are never added,
    // removed or moved in place).
    std::optional<std::unordered_map<Uuid, std::size_t>> positions;

    std::optional<std::size_t> position(const std::optional<Uuid>& id) {
        if (!id) return std::nullopt;
        if (!positions) {
            positions.emplace();
            positions->reserve(data.tabs.size());
            const TabList& tabs = data.tabs;
            for (std::size_t i = 0; i < tabs.size(); ++i) positions->emplace(tabs[i].id, i);
        }
        auto it = positions->find(*id);
        if (it == positions->end()) return std::nullopt;
        return it->second;
    }
    const SavedTab* find(const std::optional<Uuid>& id) {
        auto at = position(id);
        return at ? &std::as_const(data.tabs)[*at] : nullptr;
    }
};

// While it lives, the snapshot's library is exactly what the file holds (its vector cache the
// file's own); afterwards the search's vectors are back.
class MCPServer::FileForm {
public:
    explicit FileForm(Snapshot& snapshot) : snapshot_(snapshot) {
        if (!snapshot_.searchReady) return;
        if (snapshot_.fileCache) {
            swapCaches();
            return;
        }
        extras_.reserve(snapshot_.added.size());
        for (const std::string& id : snapshot_.added) extras_.push_back(snapshot_.data.embeddings.extract(id));
    }
    ~FileForm() {
        if (!snapshot_.searchReady) return;
        if (snapshot_.fileCache) {
            swapCaches();
            return;
        }
        // No change adds a vector, so every key is free again.
        for (auto& node : extras_)
            if (node) snapshot_.data.embeddings.insert(std::move(node));
    }
    FileForm(const FileForm&) = delete;
    FileForm& operator=(const FileForm&) = delete;

private:
    void swapCaches() {
        std::swap(snapshot_.data.embeddings, snapshot_.fileCache->embeddings);
        std::swap(snapshot_.data.embedderKind, snapshot_.fileCache->embedderKind);
    }

    Snapshot& snapshot_;
    std::vector<VectorCache::node_type> extras_;
};

MCPServer::MCPServer(LibraryStore store) : store_(std::move(store)) {}
MCPServer::MCPServer(LibraryStore store, std::shared_ptr<const Embedder> embedder)
    : store_(std::move(store)), embedder_(std::move(embedder)) {}
MCPServer::~MCPServer() = default;

std::shared_ptr<MCPServer::Snapshot> MCPServer::currentLibrary() {
    std::optional<FileKey> key = store_.identity();
    if (cached_ && key && cached_->key == *key) return cached_;
    // The old state's library goes before the new one is read, so that a large library is not held
    // twice; only its vectors stay.
    if (cached_) leave(*cached_);
    cached_.reset();
    LibraryStore::ReadResult read = store_.read();
    auto snapshot = std::make_shared<Snapshot>();
    // The identity of the bytes actually read (the store retries a read that raced a write), so a
    // write between the stat above and the read is seen by the next call.
    snapshot->key = read.identity;
    snapshot->data = std::move(read.data);
    snapshot->version = ++versions_;
    // A file that exists but could not be read or decoded gives the empty library: nothing may be
    // answered from it or written over it.
    snapshot->readable = read.status == LibraryStore::ReadResult::Status::ok ||
                         read.status == LibraryStore::ReadResult::Status::missing;
    if (key && snapshot->readable) cached_ = snapshot;
    return snapshot;
}

void MCPServer::leave(Snapshot& snapshot) {
    // A state never searched made no vectors: those carried from before wait for the next search.
    if (!snapshot.searchReady) return;
    carried_ = Carried{{std::move(snapshot.data.embeddings), std::move(snapshot.data.embedderKind)},
                       std::move(snapshot.keys)};
    snapshot.searchReady = false;
}

void MCPServer::prepareSearch(Snapshot& snapshot, const Embedder& embedder) {
    LibraryData& data = snapshot.data;
    const TabList& tabs = data.tabs;
    std::vector<std::size_t> missing;
    std::vector<std::string> ids;
    std::vector<std::uint64_t> keys;
    if (snapshot.searchReady) {
        for (const Uuid& id : snapshot.stale)
            if (auto position = snapshot.position(id); position && !data.embeddings.contains(id.string()))
                missing.push_back(*position);
        snapshot.stale.clear();
        std::sort(missing.begin(), missing.end());
        missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
        ids.resize(data.tabs.size());
        keys.resize(data.tabs.size());
        for (std::size_t i : missing) {
            ids[i] = tabs[i].id.string();
            keys[i] = searchableKey(tabs[i]);
        }
    } else {
        const std::size_t n = data.tabs.size();
        ids.resize(n);
        keys.resize(n);
        parallel::forEachIndex(n, [&](std::size_t i) {
            ids[i] = tabs[i].id.string();
            keys[i] = searchableKey(tabs[i]);
        }, 256);
        // The first tab of each id stands for it, as in every lookup.
        std::vector<std::size_t> firsts;
        {
            std::unordered_set<std::string_view> seen;
            seen.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                if (seen.insert(ids[i]).second) firsts.push_back(i);
        }
        // The file's cache is used in place when it is of this embedder's kind and every entry of a
        // tab is usable; otherwise it moves aside and the usable entries are copied.
        bool inPlace = data.embedderKind == embedder.kind();
        for (std::size_t i : firsts) {
            if (!inPlace) break;
            auto it = data.embeddings.find(ids[i]);
            inPlace = it == data.embeddings.end() || embedder.isUsable(it->second);
        }
        if (!inPlace) {
            const bool sameKind = data.embedderKind == embedder.kind();
            snapshot.fileCache = FileVectors{std::move(data.embeddings), std::move(data.embedderKind)};
            data.embeddings.clear();
            data.embedderKind = embedder.kind();
            if (sameKind)
                for (std::size_t i : firsts) {
                    auto it = snapshot.fileCache->embeddings.find(ids[i]);
                    if (it != snapshot.fileCache->embeddings.end() && embedder.isUsable(it->second))
                        data.embeddings.emplace(ids[i], it->second);
                }
        }
        const bool carry = carried_ && carried_->vectors.embedderKind == embedder.kind();
        for (std::size_t i : firsts) {
            if (data.embeddings.contains(ids[i])) {
                snapshot.keys[ids[i]] = keys[i];
                continue;
            }
            if (carry) {
                auto known = carried_->keys.find(ids[i]);
                if (known != carried_->keys.end() && known->second == keys[i]) {
                    auto node = carried_->vectors.embeddings.extract(ids[i]);
                    if (node && embedder.isUsable(node.mapped())) {
                        data.embeddings.insert(std::move(node));
                        if (!snapshot.fileCache) snapshot.added.insert(ids[i]);
                        snapshot.keys[ids[i]] = keys[i];
                        continue;
                    }
                }
            }
            missing.push_back(i);
        }
        // What no tab of this state took is of no further use.
        carried_.reset();
        snapshot.searchReady = true;
    }
    if (missing.empty()) return;
    std::vector<std::vector<float>> vectors(missing.size());
    parallel::forEachIndex(missing.size(), [&](std::size_t k) {
        vectors[k] = embedder.vector(tabs[missing[k]].searchableText());
    });
    for (std::size_t k = 0; k < missing.size(); ++k) {
        const std::string& id = ids[missing[k]];
        data.embeddings.insert_or_assign(id, std::move(vectors[k]));
        if (!snapshot.fileCache) snapshot.added.insert(id);
        snapshot.keys[id] = keys[missing[k]];
    }
}

void MCPServer::changedInPlace(Snapshot& snapshot, const Uuid& tabId) {
    snapshot.version = ++versions_;
    if (!snapshot.searchReady) return;
    const SavedTab* tab = snapshot.find(tabId);
    if (!tab) return;
    const std::string id = tabId.string();
    auto known = snapshot.keys.find(id);
    if (known != snapshot.keys.end() && known->second == searchableKey(*tab)) return;
    // Made for another text: it goes, and the next search makes the tab's vector anew.
    snapshot.data.embeddings.erase(id);
    snapshot.added.erase(id);
    snapshot.keys.erase(id);
    snapshot.stale.push_back(tabId);
}

const std::shared_ptr<const Embedder>& MCPServer::embedder() {
    if (!embedder_) embedder_ = std::make_shared<const Embedder>(true);
    return embedder_;
}

// ---------------------------------------------------------------------------------------------
// Transport and envelope

std::string MCPServer::encode(const Json& answer) {
    try {
        return dumpCompact(answer);
    } catch (const Json::exception&) {
    }
    auto it = answer.find("id");
    return internalErrorLine(it != answer.end() ? &*it : nullptr);
}

std::optional<std::string> MCPServer::handle(std::string_view line) {
    Json id;
    bool haveId = false;
    std::optional<std::string> idText;
    try {
        if (!unicode::isValidUtf8(line)) return std::string(parseErrorLine);
        std::string trimmedLine = unicode::trimmed(line);
        if (trimmedLine.empty()) return std::nullopt;
        if (json_shape::exceeds(trimmedLine, maxNestingDepth, maxJsonValues)) return std::string(parseErrorLine);
        Json message;
        MessageParser parser(message);
        if (!Json::sax_parse(trimmedLine, &parser) || !message.is_object()) return std::string(parseErrorLine);
        idText = parser.idText();

        auto idIt = message.find("id");
        if (idIt == message.end()) return std::nullopt;
        id = *idIt;
        haveId = true;
        std::string method;
        if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
        Json params = Json::object();
        if (auto it = message.find("params"); it != message.end() && it->is_object()) params = *it;

        Json answer = Json::object();
        answer["jsonrpc"] = "2.0";
        answer["id"] = id;
        if (method == "initialize") {
            std::string version(protocolVersion);
            if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
                const auto& asked = it->get_ref<const std::string&>();
                if (std::find(knownProtocolVersions.begin(), knownProtocolVersions.end(), asked) !=
                    knownProtocolVersions.end())
                    version = asked;
            }
            answer["result"] = Json{
                {"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "kobalind"}, {"title", "Kobalind Tab-Bibliothek"}, {"version", "0.1.0"}}},
                {"instructions",
                 "Durchsucht die gespeicherten Safari-Tabs des Nutzers (Bibliothek von Kobalind). Antworte auf Deutsch."},
            };
        } else if (method == "ping") {
            answer["result"] = Json::object();
        } else if (method == "tools/list") {
            answer["result"] = Json{{"tools", toolDefinitions()}};
        } else if (method == "tools/call") {
            std::string name;
            if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
            Json arguments = Json::object();
            if (auto it = params.find("arguments"); it != params.end() && it->is_object()) arguments = *it;
            answer["result"] = callTool(name, arguments);
        } else {
            answer["error"] = Json{{"code", -32601}, {"message", "Method not found: " + method}};
        }
        return withIdText(encode(answer), dumpCompact(id), idText);
    } catch (...) {
        // Only memory exhaustion or a fault below us gets here; the server stays up either way,
        // and the client still learns which request failed.
    }
    try {
        if (haveId) return withIdText(internalErrorLine(&id), dumpCompact(id), idText);
    } catch (...) {
    }
    return internalErrorLine(haveId ? &id : nullptr);
}

void MCPServer::run() {
    // A client that goes away must not kill us with SIGPIPE mid-write; the failed write ends the
    // loop instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    serve(STDIN_FILENO, STDOUT_FILENO);
}

void MCPServer::serve(int inputFd, int outputFd) {
    std::string line;
    bool overlong = false;
    // Answers one complete line; false when the answer can no longer be delivered.
    auto finishLine = [&]() -> bool {
        std::optional<std::string> answer = overlong ? std::optional<std::string>(parseErrorLine) : handle(line);
        line.clear();
        overlong = false;
        if (!answer) return true;
        answer->push_back('\n');
        return writeAll(outputFd, *answer);
    };
    auto append = [&](const char* data, std::size_t size) {
        if (overlong) return;
        if (line.size() + size > maxLineBytes) {
            overlong = true;
            std::string().swap(line);
            return;
        }
        line.append(data, size);
    };

    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(inputFd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const char* begin = buffer.data();
        const char* end = begin + n;
        while (begin < end) {
            const char* newline = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
            if (!newline) {
                append(begin, static_cast<std::size_t>(end - begin));
                break;
            }
            append(begin, static_cast<std::size_t>(newline - begin));
            if (!finishLine()) return;
            begin = newline + 1;
        }
    }
    // A last line without a line feed is still a line.
    if (!line.empty() || overlong) finishLine();
}

// ---------------------------------------------------------------------------------------------
// Tools

struct MCPServer::Tool {
    struct Argument {
        const char* name;
        const char* type;
        const char* description; // null: none
    };
    const char* name;
    const char* description;
    std::vector<Argument> properties;
    std::vector<const char*> required;
    Json (MCPServer::*handler)(const Json& args, Snapshot& library);
};

const MCPServer::Tool* MCPServer::tools(std::size_t& count) {
    static const Tool table[] = {
        {"search_tabs", "Sucht gespeicherte Tabs nach Bedeutung und Stichwörtern.",
         {{"query", "string", "Suchtext oder Frage"}, {"limit", "integer", "Höchstzahl Treffer (Standard 10)"}},
         {"query"}, &MCPServer::searchTabs},
        {"list_topics", "Listet die Themen (KI-Gruppen) mit Anzahl Tabs.", {}, {}, &MCPServer::listTopics},
        {"list_windows", "Listet die gespeicherten Fenster wie sie in Safari waren.", {}, {}, &MCPServer::listWindows},
        {"get_tab", "Gibt einen Tab mit Zusammenfassung, Notiz und Seitentext zurück.",
         {{"id", "string", "Tab-ID (UUID)"}}, {"id"}, &MCPServer::getTab},
        {"add_note", "Setzt die Notiz eines Tabs.", {{"id", "string", nullptr}, {"note", "string", nullptr}},
         {"id", "note"}, &MCPServer::addNote},
        {"set_reminder", "Setzt eine Erinnerung (ISO-8601-Datum, z. B. 2026-10-09T09:00:00+02:00).",
         {{"id", "string", nullptr}, {"iso_date", "string", nullptr}}, {"id", "iso_date"}, &MCPServer::setReminder},
        {"recent_tabs", "Tabs, die in den letzten N Tagen gespeichert wurden.",
         {{"days", "integer", "Anzahl Tage (Standard 7)"}}, {}, &MCPServer::recentTabs},
    };
    count = std::size(table);
    return table;
}

const Json& MCPServer::toolDefinitions() {
    static const Json definitions = [] {
        std::size_t count = 0;
        const Tool* table = tools(count);
        Json list = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            const Tool& tool = table[i];
            Json properties = Json::object();
            for (const auto& argument : tool.properties) {
                Json property{{"type", argument.type}};
                if (argument.description) property["description"] = argument.description;
                properties[argument.name] = std::move(property);
            }
            Json required = Json::array();
            for (const char* name : tool.required) required.push_back(name);
            list.push_back(Json{
                {"name", tool.name},
                {"description", tool.description},
                {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}},
            });
        }
        return list;
    }();
    return definitions;
}

Json MCPServer::callTool(const std::string& name, const Json& arguments) {
    try {
        std::size_t count = 0;
        const Tool* table = tools(count);
        const Json& args = arguments.is_object() ? arguments : Json::object();
        const Tool* tool = std::find_if(table, table + count, [&](const Tool& t) { return name == t.name; });
        if (tool == table + count) return fail("Unbekanntes Werkzeug: " + name);
        std::shared_ptr<Snapshot> library = currentLibrary();
        // Reading tools too: an empty answer from a library that exists but cannot be read would tell
        // the user there are no tabs.
        if (!library->readable) return fail(unreadableLibrary);
        return (this->*(tool->handler))(args, *library);
    } catch (const std::exception& error) {
        return fail(std::string("Interner Fehler: ") + error.what());
    } catch (...) {
        return fail("Interner Fehler");
    }
}

Json MCPServer::brief(const SavedTab& tab, const LibraryData& data) const {
    Json out = Json::object();
    out["id"] = tab.id.string();
    out["title"] = tab.title;
    out["url"] = tab.url;
    out["domain"] = tab.domain;
    out["savedAt"] = Fmt::iso(tab.savedAt);
    out["summary"] = tab.summary;
    out["tags"] = tab.tags;
    out["read"] = tab.readAt.has_value();
    if (auto topic = data.topicOf(tab)) out["topic"] = topic->name;
    if (auto window = data.windowOf(tab)) out["window"] = window->title;
    if (!tab.note.empty()) out["note"] = tab.note;
    if (tab.reminderAt) out["reminderAt"] = Fmt::iso(*tab.reminderAt);
    if (!tab.projectTags.empty()) out["projects"] = tab.projectTags;
    return out;
}

Json MCPServer::searchTabs(const Json& args, Snapshot& library) {
    const std::string* query = stringArgument(args, "query");
    if (!query || query->empty()) return fail("query fehlt");
    std::string cut = unicode::graphemePrefix(*query, maxQueryCharacters);
    auto limit = integerArgument(args, "limit", 10, 1, 50);
    const auto& shared = embedder();
    if (!index_) index_ = std::make_unique<SearchIndex>(shared);
    prepareSearch(library, *shared);
    std::vector<SearchHit> hits = index_->hits(cut, library.data, static_cast<int>(limit), {}, library.version);
    Json out = Json::array();
    for (const auto& hit : hits) {
        Json entry = brief(hit.tab, library.data);
        float rounded = std::round(hit.score * 1000.0f) / 1000.0f;
        entry["score"] = static_cast<double>(rounded);
        out.push_back(std::move(entry));
    }
    return text(out);
}

Json MCPServer::listTopics(const Json&, Snapshot& library) {
    Json out = Json::array();
    for (const auto& topic : library.data.topics)
        out.push_back(Json{{"id", topic.id.string()}, {"name", topic.name}, {"tabs", topic.tabIds.size()}});
    return text(out);
}

Json MCPServer::listWindows(const Json&, Snapshot& library) {
    Json out = Json::array();
    for (const auto& window : library.data.windows)
        out.push_back(Json{{"id", window.id.string()},
                           {"title", window.title},
                           {"tabs", window.tabIds.size()},
                           {"savedAt", Fmt::iso(window.savedAt)}});
    return text(out);
}

Json MCPServer::getTab(const Json& args, Snapshot& library) {
    const SavedTab* tab = library.find(idArgument(args));
    if (!tab) return fail("Tab nicht gefunden");
    Json out = brief(*tab, library.data);
    out["text"] = unicode::graphemePrefix(tab->text, 4000);
    return text(out);
}

// Saves `change` applied to the library as read, in place. When another program wrote the file
// meanwhile, the store reads it again under its lock and the change is applied anew to that
// library, so nothing the other program saved is lost; the server then goes on with what was
// written. `change` answers a failure when it cannot be applied (the tab is gone).
Json MCPServer::saveChanged(Snapshot& loaded, const Uuid& tabId, const Change& change) {
    std::optional<Json> refused;
    LibraryStore::SaveResult result;
    std::optional<std::string> failure;
    std::exception_ptr unexpected;
    {
        FileForm form(loaded);
        if (auto failed = change(loaded.data)) return *failed; // nothing was changed
        // The store keeps a thread's formatting buffers (about the size of the file) for its next
        // save; the server saves seldom and stays up long, so it saves on a thread of its own and
        // the buffers go with that thread.
        try {
            std::thread([&] {
                try {
                    result = store_.save(loaded.data, loaded.key, [&](const LibraryData* current) -> std::optional<LibraryData> {
                        LibraryData again = current ? *current : LibraryData();
                        if ((refused = change(again))) return std::nullopt;
                        return again;
                    });
                } catch (const std::exception& error) {
                    failure = error.what();
                } catch (...) {
                    unexpected = std::current_exception();
                }
            }).join();
        } catch (...) {
            unexpected = std::current_exception(); // no thread to save on
        }
    }
    if (unexpected || failure || refused || result.rebased) {
        // The value in hand is no longer the file's: the next call reads the file again, with the
        // vectors of this state carried along.
        leave(loaded);
        cached_.reset();
        if (unexpected) std::rethrow_exception(unexpected); // answered as an internal error
        if (failure) return fail("Speichern fehlgeschlagen: " + *failure);
        if (refused) return *refused;
        auto snapshot = std::make_shared<Snapshot>();
        snapshot->key = result.identity;
        snapshot->data = std::move(*result.rebased);
        snapshot->version = ++versions_;
        cached_ = snapshot;
        const SavedTab* tab = snapshot->find(tabId);
        return text(brief(*tab, snapshot->data));
    }
    loaded.key = result.identity;
    changedInPlace(loaded, tabId);
    const SavedTab* tab = loaded.find(tabId);
    return text(brief(*tab, loaded.data));
}

Json MCPServer::addNote(const Json& args, Snapshot& library) {
    const std::optional<Uuid> id = idArgument(args);
    const std::string* note = stringArgument(args, "note");
    if (!library.find(id) || !note) return fail("id oder note fehlt");
    return saveChanged(library, *id, [&](LibraryData& data) -> std::optional<Json> {
        if (!LibraryEdits::setNote(data, *id, *note)) return fail("Tab nicht gefunden");
        return std::nullopt;
    });
}

Json MCPServer::setReminder(const Json& args, Snapshot& library) {
    const std::optional<Uuid> id = idArgument(args);
    const std::string* isoDate = stringArgument(args, "iso_date");
    std::optional<Date> date = isoDate ? Fmt::parseISO(*isoDate) : std::nullopt;
    if (!library.find(id) || !date) return fail("id oder iso_date fehlt oder ungültig");
    return saveChanged(library, *id, [&](LibraryData& data) -> std::optional<Json> {
        if (!LibraryEdits::setReminder(data, *id, *date)) return fail("Tab nicht gefunden");
        return std::nullopt;
    });
}

Json MCPServer::recentTabs(const Json& args, Snapshot& library) {
    // Clamped before any date arithmetic: a huge count of days must neither overflow nor wrap
    // round to a cut-off in the future.
    auto days = integerArgument(args, "days", 7, 1, 1'000'000'000);
    using std::chrono::seconds;
    Date now = kobalind::dateNow();
    auto nowSeconds = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    auto minSeconds = std::chrono::duration_cast<seconds>(Date::min().time_since_epoch()).count() + 1;
    Date cutoff = Date::min();
    if (nowSeconds - days * 86400 > minSeconds)
        cutoff = now - std::chrono::duration_cast<Date::duration>(seconds(days * 86400));

    std::vector<const SavedTab*> recent;
    for (const auto& tab : std::as_const(library.data.tabs))
        if (tab.savedAt >= cutoff) recent.push_back(&tab);
    std::stable_sort(recent.begin(), recent.end(), [](const SavedTab* a, const SavedTab* b) { return a->savedAt > b->savedAt; });
    if (recent.size() > 100) recent.resize(100);
    Json out = Json::array();
    for (const SavedTab* tab : recent) out.push_back(brief(*tab, library.data));
    return text(out);
}

// ---------------------------------------------------------------------------------------------
// Configuration block

std::string MCPServer::claudeConfigSnippet(std::string_view cliPath) {
    // dump() gives the path as a quoted JSON string: quotes, backslashes and control characters
    // escaped, slashes left alone, so an ordinary path comes out unchanged.
    std::string quoted = Json(std::string(cliPath)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return "{\n"
           "  \"mcpServers\": {\n"
           "    \"kobalind\": {\n"
           "      \"command\": " +
           quoted +
           ",\n"
           "      \"args\": [\"mcp\"]\n"
           "    }\n"
           "  }\n"
           "}";
}

} // namespace kobalind
