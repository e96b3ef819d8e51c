#include <KobalindCore/UseCases/MCPServer.h>

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/Text/SearchMemo.h>
#include <KobalindCore/System/Allocator.h>
#include <KobalindCore/System/LineAssembler.h>
#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/System/JsonShape.h>
#include <KobalindCore/Values/Unicode.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <array>
#include <cerrno>
#include <chrono>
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
constexpr const char* restlessLibrary =
    "Bibliothek kann nicht gelesen werden, weil ein anderes Programm sie ohne Pause ändert; nichts gespeichert";

} // namespace

// ---------------------------------------------------------------------------------------------
// The library as the tool calls see it.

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
    for (const std::string* field : {&tab.title, &tab.domain, &tab.summary, &tab.note, &tab.text.str()})
        mixIn(search::contentHash(*field));
    mixIn(tab.tags.size());
    for (const std::string& tag : tab.tags) mixIn(search::contentHash(tag));
    return h;
}

// The write end of the self-pipe the signal handler writes to (see MCPServer::run).
int signalWriteFd = -1;

void onStopSignal(int) {
    const int saved = errno;
    if (signalWriteFd >= 0) [[maybe_unused]] auto n = ::write(signalWriteFd, "x", 1);
    errno = saved;
}

void drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

// The library lives in a `Library`, the app's owner of the library value with its writer thread: a
// change is made on the value in memory and saved by its writer, merged with what another program
// wrote meanwhile, and the call answers once that save is done. While everything is saved and the file still has the identity the library
// last read or wrote, the value in memory is the file's; when another program wrote it, the library
// goes and the file is read anew (the old value goes first, so a large library is not held twice).
//
// The vectors a search works with live in the search view beside the library, never in the library's
// own value, so nothing the search made is ever written:
// - The view shares the library's tabs and has a vector for every one: the file's own when the file's
//   cache is of the embedder's kind and usable, else one the server made, whose searchable key is in
//   `keys`.
// - After a change the view is made anew from the one before: a tab that is still the very same
//   value keeps its vector; another one takes the file's, or a vector the server made for the same
//   text, or gets a new one.
// - When the server leaves a state of the file, the vectors it made go along to the next state read
//   (Carried), whose first search takes the vector of every tab whose text is unchanged.
struct MCPServer::SearchView {
    LibraryData data; // only the tabs and the vectors
    std::unordered_map<std::string, std::uint64_t> keys;
    std::uint64_t change = 0;  // the library's change count it was made at
    std::uint64_t version = 0; // names this view for the search index's memo
};

struct MCPServer::Deferred {
    Json id;
    std::optional<std::string> idText;
    Uuid tab;
};

MCPServer::MCPServer(LibraryStore store) : MCPServer(std::move(store), nullptr) {}
MCPServer::MCPServer(LibraryStore store, std::shared_ptr<const Embedder> embedder)
    : store_(std::move(store)), embedder_(std::move(embedder)) {
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds_[0] = wakeFds_[1] = -1;
}

MCPServer::~MCPServer() {
    // The library flushes as it goes; its writer still wakes the pipe until then.
    view_.reset();
    library_.reset();
    for (int fd : wakeFds_)
        if (fd >= 0) ::close(fd);
}

void MCPServer::wake() {
    // A full pipe already holds a wake-up.
    if (wakeFds_[1] >= 0) [[maybe_unused]] auto n = ::write(wakeFds_[1], "x", 1);
}

const LibraryData* MCPServer::currentLibrary() {
    if (library_) {
        library_->pollCompletions();
        // While a save is under way the value in memory is the newer one; the save merges what another
        // program wrote.
        const bool settled = library_->isSettled() && !library_->lastError();
        const std::optional<FileIdentity> now = store_.identity();
        // A file found broken or unreadable is read again only once it changed: reading (and comparing
        // with the copy kept aside) a big broken file takes seconds, and would give the same answer.
        const auto& problem = library_->loadProblem();
        const bool sameProblem = problem && !problem->restless && now && *now == problem->identity;
        if (settled && !sameProblem && (problem || !now || *now != library_->fileIdentity())) leaveLibrary();
    }
    if (!library_) {
        // Completions wait for pollCompletions; the writer only wakes the serving loop to run them.
        library_ = std::make_unique<Library>(
            store_, Library::Clock{}, [this](std::function<void()>) { wake(); }, Library::Load::inBackground);
        library_->flush(); // the read, taken over
        // A failed save goes to standard error too, beside the answer of the call that made the change.
        library_->addObserver([this](Library::Event event) {
            if (event == Library::Event::lastErrorDidChange && library_->lastError())
                std::fprintf(stderr, "kobalind-cli mcp: %s\n", library_->lastError()->c_str());
        });
        positionsAt_.reset();
    }
    // A file that exists but could not be read or decoded gives the empty library: nothing may be
    // answered from it or written over it.
    if (library_->loadProblem()) return nullptr;
    return &library_->data();
}

std::string MCPServer::unreadableAnswer() const {
    if (library_ && library_->loadProblem() && library_->loadProblem()->restless) return restlessLibrary;
    return unreadableLibrary;
}

void MCPServer::leaveLibrary() {
    if (view_) {
        // Only what the server made goes along: the file's own vectors come with the next read.
        Carried carried{{}, std::move(view_->data.embedderKind), std::move(view_->keys)};
        const VectorCache& vectors = std::as_const(view_->data.embeddings);
        if (carried.keys.size() == vectors.size()) {
            carried.embeddings = std::move(view_->data.embeddings);
        } else {
            for (const auto& [id, key] : carried.keys)
                if (auto it = vectors.find(id); it != vectors.end()) carried.embeddings.emplace(id, it->second);
        }
        carried_ = std::move(carried);
        view_.reset();
    }
    positions_.clear();
    positionsAt_.reset();
    // The index's memo shares the tabs it last saw (to know them again unchanged): with it, the old
    // library would stay in memory while the new one is read.
    index_.reset();
    library_.reset();
    // What the old library took stays with the allocator in small pieces the reading of the new one
    // does not use again: given back, it is not held beside the new library (with a large library
    // about the size of the file). Giving it back takes seconds for a large library, so it happens
    // beside the read, not before it (assigning joins the one before).
    trimmer_ = std::jthread([] { allocator::giveBackFreedMemory(); });
}

namespace {

using SearchKeys = std::unordered_map<std::string, std::uint64_t>;

// The vectors the server made before, with the searchable keys of the texts they were made from.
struct PriorVectors {
    const VectorCache* vectors = nullptr;
    const SearchKeys* keys = nullptr;
};

// Gives the tabs at `changed` their vectors in a new view: the file's where usable, else the one
// made before for the same text, else a new one.
class ViewVectors {
  public:
    ViewVectors(const TabList& tabs, const Embedder& embedder, VectorCache& embeddings, SearchKeys& keys, bool inPlace)
        : tabs_(tabs), embedder_(embedder), embeddings_(embeddings), keys_(keys), inPlace_(inPlace) {}

    // `fileVectors`: the file's vectors when they are of the embedder's kind, else none.
    void fill(const std::vector<std::size_t>& changed, const VectorCache* fileVectors, PriorVectors prior) {
        std::vector<std::string> ids(changed.size());
        parallel::forEachIndex(changed.size(), [&](std::size_t k) { ids[k] = tabs_[changed[k]].id.string(); }, 256);
        const std::vector<std::size_t> pending = takeFileVectors(ids, fileVectors);
        std::vector<std::uint64_t> keys(pending.size());
        parallel::forEachIndex(pending.size(), [&](std::size_t p) { keys[p] = searchableKey(tabs_[changed[pending[p]]]); }, 64);
        const std::vector<std::size_t> missing = takePriorVectors(ids, pending, keys, prior);
        std::vector<std::vector<float>> vectors(missing.size());
        parallel::forEachIndex(missing.size(), [&](std::size_t m) {
            vectors[m] = embedder_.vector(tabs_[changed[pending[missing[m]]]].searchableText());
        });
        for (std::size_t m = 0; m < missing.size(); ++m) {
            const std::size_t p = missing[m];
            embeddings_.insert_or_assign(ids[pending[p]], std::move(vectors[m]));
            keys_[ids[pending[p]]] = keys[p];
        }
    }

  private:
    // The first tab of each id stands for it, as in every lookup. A tab with a usable vector of the
    // file takes it; the others (indexes into `ids`) wait for their keys.
    std::vector<std::size_t> takeFileVectors(const std::vector<std::string>& ids, const VectorCache* fileVectors) {
        std::vector<std::size_t> pending;
        std::unordered_set<std::string_view> seen;
        seen.reserve(ids.size());
        for (std::size_t k = 0; k < ids.size(); ++k) {
            if (!seen.insert(ids[k]).second) continue;
            if (fileVectors) {
                auto it = fileVectors->find(ids[k]);
                if (it != fileVectors->end() && embedder_.isUsable(it->second)) {
                    // Outside inPlace the view's vectors are the file's already.
                    if (inPlace_) embeddings_.insert_or_assign(ids[k], it->second);
                    keys_.erase(ids[k]);
                    continue;
                }
            }
            pending.push_back(k);
        }
        return pending;
    }

    // The pending tabs whose text has a vector made before take it; the others (indexes into
    // `pending`) need a new one.
    std::vector<std::size_t> takePriorVectors(const std::vector<std::string>& ids, const std::vector<std::size_t>& pending,
                                              const std::vector<std::uint64_t>& keys, PriorVectors prior) {
        std::vector<std::size_t> missing;
        for (std::size_t p = 0; p < pending.size(); ++p) {
            const std::string& id = ids[pending[p]];
            if (prior.keys && prior.vectors) {
                auto known = prior.keys->find(id);
                auto vector = prior.vectors->find(id);
                if (known != prior.keys->end() && known->second == keys[p] && vector != prior.vectors->end() &&
                    embedder_.isUsable(vector->second)) {
                    if (!inPlace_) embeddings_.insert_or_assign(id, vector->second);
                    keys_[id] = keys[p];
                    continue;
                }
            }
            missing.push_back(p);
        }
        return missing;
    }

    const TabList& tabs_;
    const Embedder& embedder_;
    VectorCache& embeddings_;
    SearchKeys& keys_;
    bool inPlace_;
};

} // namespace

const MCPServer::SearchView& MCPServer::searchView(const Embedder& embedder) {
    const LibraryData& now = library_->data();
    if (view_ && view_->change == library_->changeCount()) return *view_;
    const std::string& kind = embedder.kind();
    const bool fileKind = now.embedderKind == kind;
    const VectorCache& fileVectors = now.embeddings;
    const TabList& tabs = now.tabs;
    const std::size_t n = tabs.size();

    auto next = std::make_unique<SearchView>();
    next->data.tabs = tabs;
    next->data.embedderKind = kind;
    next->change = library_->changeCount();
    next->version = ++versions_;

    // The tabs to look at: those that are not the very same value as in the view before (a tab
    // shared with it has the same address there, and its text and vector are the ones it had).
    std::vector<std::size_t> changed;
    const SearchView* old = view_.get();
    const bool aligned = old && old->data.tabs.size() == n;
    if (aligned) {
        const TabList& before = old->data.tabs;
        for (std::size_t i = 0; i < n; ++i)
            if (&before[i] != &tabs[i]) changed.push_back(i);
    }
    // Few changes: the view before is changed where needed. Many (or none before): the view starts
    // from the file's vectors, and the vectors the server made come from the view before or the
    // state before.
    const bool inPlace = aligned && changed.size() * 4 <= n;
    PriorVectors prior;
    if (inPlace) {
        next->data.embeddings = old->data.embeddings;
        next->keys = std::move(view_->keys);
        prior = {&std::as_const(next->data.embeddings), &next->keys};
    } else {
        changed.resize(n);
        for (std::size_t i = 0; i < n; ++i) changed[i] = i;
        if (fileKind) next->data.embeddings = fileVectors;
        if (old) prior = {&std::as_const(old->data.embeddings), &old->keys};
        else if (carried_ && carried_->embedderKind == kind) prior = {&std::as_const(carried_->embeddings), &carried_->keys};
    }
    ViewVectors(tabs, embedder, next->data.embeddings, next->keys, inPlace)
        .fill(changed, fileKind ? &fileVectors : nullptr, prior);
    // What no tab of this state took is of no further use.
    carried_.reset();
    view_ = std::move(next);
    return *view_;
}

const SavedTab* MCPServer::findTab(const std::optional<Uuid>& id) {
    if (!id) return nullptr;
    const TabList& tabs = library_->data().tabs;
    if (positionsAt_ != library_->changeCount()) {
        positions_.clear();
        positions_.reserve(tabs.size());
        for (std::size_t i = 0; i < tabs.size(); ++i) positions_.emplace(tabs[i].id, i);
        positionsAt_ = library_->changeCount();
    }
    auto it = positions_.find(*id);
    return it == positions_.end() ? nullptr : &tabs[it->second];
}

Json MCPServer::change(const Uuid& tabId, const std::function<void(LibraryData&)>& edit) {
    const bool positionsValid = positionsAt_ == library_->changeCount();
    // The first of calls that come together: no save begins before the last of them is made, so that
    // one save carries them all (settle() lets it begin).
    if (deferWrites_ && deferred_.empty()) library_->announceVectors(std::chrono::seconds(5));
    library_->mutate(edit);
    // A change of one tab moves no tab: the positions stay valid.
    if (positionsValid) positionsAt_ = library_->changeCount();
    if (deferWrites_) {
        deferredTab_ = tabId;
        return Json();
    }
    // The answer tells the client the change is saved, so it waits for the save that holds it: the
    // library's writer, under the store's lock, merging what another program wrote meanwhile, the
    // file synced and renamed into place.
    library_->flush();
    if (std::optional<std::string> failure = library_->lastError()) {
        // Nothing of the change may remain: the library in memory goes, and the next call reads the
        // file as it is.
        leaveLibrary();
        return fail(*failure);
    }
    const SavedTab* tab = findTab(tabId);
    if (!tab) return fail("Tab nicht gefunden");
    return text(brief(*tab, library_->data()));
}

void MCPServer::settle() {
    if (deferred_.empty()) return;
    std::vector<Deferred> calls = std::move(deferred_);
    deferred_.clear();
    std::optional<std::string> failure;
    if (library_) {
        library_->flush();
        failure = library_->lastError();
    } else {
        failure = "Speichern fehlgeschlagen";
    }
    // Nothing of the changes may remain: the library in memory goes, and the next call reads the file.
    if (failure) leaveLibrary();
    for (const Deferred& call : calls) {
        try {
            Json result;
            if (failure) {
                result = fail(*failure);
            } else if (const SavedTab* tab = findTab(call.tab)) {
                result = text(brief(*tab, library_->data()));
            } else {
                result = fail("Tab nicht gefunden");
            }
            const Json answer{{"jsonrpc", "2.0"}, {"id", call.id}, {"result", std::move(result)}};
            ready_.push_back(withIdText(encode(answer), dumpCompact(call.id), call.idText));
        } catch (...) {
            ready_.push_back(internalErrorLine(&call.id));
        }
    }
}

std::optional<std::string> MCPServer::handleInBatch(std::string_view line) {
    deferWrites_ = true;
    std::optional<std::string> answer = handle(line);
    deferWrites_ = false;
    return answer;
}

void MCPServer::flush() {
    if (library_) library_->flush();
}

void MCPServer::finish() {
    if (!library_) return;
    if (std::optional<std::string> unsaved = library_->saveBeforeQuit())
        std::fprintf(stderr, "kobalind-cli mcp: %s\n", unsaved->c_str());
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
                 "Durchsucht die gespeicherten Browser-Tabs des Nutzers (Bibliothek von Kobalind). Antworte auf Deutsch."},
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
            // A call that reads answers from what is saved: the deferred changes are saved first.
            if (name != "add_note" && name != "set_reminder") settle();
            deferredTab_.reset();
            answer["result"] = callTool(name, arguments);
            if (deferredTab_) {
                deferred_.push_back(Deferred{id, idText, *deferredTab_});
                deferredTab_.reset();
                return std::nullopt;
            }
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
    // The end of a session (logout, a client that stops its servers, Ctrl-C) must not lose a change
    // still waiting for the writer: the handler only writes to a pipe the loop watches, and the loop
    // ends and waits for the last save. The handler stays, so a second signal cannot cut that short.
    int signalFds[2] = {-1, -1};
    if (::pipe2(signalFds, O_CLOEXEC | O_NONBLOCK) == 0) {
        signalWriteFd = signalFds[1];
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    }
    serve(STDIN_FILENO, STDOUT_FILENO, signalFds[0]);
}

bool MCPServer::readInput(int inputFd, int stopFd, const std::function<bool(const char*, const char*)>& take) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
        pollfd fds[3] = {{inputFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents) return false;
        if (fds[2].revents) {
            // A save ended: its result is taken now, so a failure reaches standard error at once.
            drain(wakeFds_[0]);
            if (library_) library_->pollCompletions();
        }
        if (!fds[0].revents) continue;
        ssize_t n = ::read(inputFd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return true;
        if (!take(buffer.data(), buffer.data() + n)) return false;
    }
}

void MCPServer::serve(int inputFd, int outputFd, int stopFd) {
    LineAssembler lines(maxLineBytes);
    bool delivering = true;
    // Writes the answers of the calls settled meanwhile, then `answer`; false when answers can no
    // longer be delivered.
    auto deliver = [&](std::optional<std::string> answer) -> bool {
        std::vector<std::string> settled = std::move(ready_);
        ready_.clear();
        if (answer) settled.push_back(std::move(*answer));
        for (std::string& line : settled) {
            line.push_back('\n');
            delivering = delivering && writeAll(outputFd, line);
        }
        return delivering;
    };
    // Answers one complete line.
    auto finishLine = [&]() -> bool {
        std::optional<std::string> answer =
            lines.overlong() ? std::optional<std::string>(parseErrorLine) : handleInBatch(lines.line());
        lines.clear();
        return deliver(std::move(answer));
    };
    auto moreWaiting = [&] {
        pollfd p{inputFd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    };
    const bool inputEnded = readInput(inputFd, stopFd, [&](const char* begin, const char* end) {
        if (!lines.feed(begin, end, finishLine)) return false;
        // The writing calls read so far are saved together once no further request waits.
        if (!deferred_.empty() && !moreWaiting()) {
            settle();
            return deliver(std::nullopt);
        }
        return true;
    });
    // A last line without a line feed is still a line.
    if (inputEnded && lines.pending()) finishLine();
    settle();
    deliver(std::nullopt);
    finish();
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
    Json (MCPServer::*handler)(const Json& args, const LibraryData& library);
};

const MCPServer::Tool* MCPServer::tools(std::size_t& count) {
    static const Tool table[] = {
        {"search_tabs", "Sucht gespeicherte Tabs nach Bedeutung und Stichwörtern.",
         {{"query", "string", "Suchtext oder Frage"}, {"limit", "integer", "Höchstzahl Treffer (Standard 10)"}},
         {"query"}, &MCPServer::searchTabs},
        {"list_topics", "Listet die Themen (KI-Gruppen) mit Anzahl Tabs.", {}, {}, &MCPServer::listTopics},
        {"list_windows", "Listet die gespeicherten Fenster wie sie im Browser waren.", {}, {}, &MCPServer::listWindows},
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
        const LibraryData* library = currentLibrary();
        // Reading tools too: an empty answer from a library that exists but cannot be read would tell
        // the user there are no tabs.
        if (!library) return fail(unreadableAnswer());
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

Json MCPServer::searchTabs(const Json& args, const LibraryData& library) {
    const std::string* query = stringArgument(args, "query");
    if (!query || query->empty()) return fail("query fehlt");
    std::string cut = unicode::graphemePrefix(*query, maxQueryCharacters);
    auto limit = integerArgument(args, "limit", 10, 1, 50);
    const auto& shared = embedder();
    if (!index_) index_ = std::make_unique<SearchIndex>(shared);
    const SearchView& view = searchView(*shared);
    std::vector<SearchHit> hits = index_->hits(cut, view.data, static_cast<int>(limit), {}, view.version);
    Json out = Json::array();
    for (const auto& hit : hits) {
        Json entry = brief(hit.tab, library);
        float rounded = std::round(hit.score * 1000.0f) / 1000.0f;
        entry["score"] = static_cast<double>(rounded);
        out.push_back(std::move(entry));
    }
    return text(out);
}

Json MCPServer::listTopics(const Json&, const LibraryData& library) {
    Json out = Json::array();
    for (const auto& topic : library.topics)
        out.push_back(Json{{"id", topic.id.string()}, {"name", topic.name}, {"tabs", topic.tabIds.size()}});
    return text(out);
}

Json MCPServer::listWindows(const Json&, const LibraryData& library) {
    Json out = Json::array();
    for (const auto& window : library.windows)
        out.push_back(Json{{"id", window.id.string()},
                           {"title", window.title},
                           {"tabs", window.tabIds.size()},
                           {"savedAt", Fmt::iso(window.savedAt)}});
    return text(out);
}

Json MCPServer::getTab(const Json& args, const LibraryData& library) {
    const SavedTab* tab = findTab(idArgument(args));
    if (!tab) return fail("Tab nicht gefunden");
    Json out = brief(*tab, library);
    out["text"] = unicode::graphemePrefix(tab->text, 4000);
    return text(out);
}

Json MCPServer::addNote(const Json& args, const LibraryData&) {
    const std::optional<Uuid> id = idArgument(args);
    const std::string* note = stringArgument(args, "note");
    if (!findTab(id) || !note) return fail("id oder note fehlt");
    return change(*id, [&](LibraryData& data) { LibraryEdits::setNote(data, *id, *note); });
}

Json MCPServer::setReminder(const Json& args, const LibraryData&) {
    const std::optional<Uuid> id = idArgument(args);
    const std::string* isoDate = stringArgument(args, "iso_date");
    std::optional<Date> date = isoDate ? Fmt::parseISO(*isoDate) : std::nullopt;
    if (!findTab(id) || !date) return fail("id oder iso_date fehlt oder ungültig");
    return change(*id, [&](LibraryData& data) { LibraryEdits::setReminder(data, *id, *date); });
}

Json MCPServer::recentTabs(const Json& args, const LibraryData& library) {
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
    for (const auto& tab : std::as_const(library.tabs))
        if (tab.savedAt >= cutoff) recent.push_back(&tab);
    std::stable_sort(recent.begin(), recent.end(), [](const SavedTab* a, const SavedTab* b) { return a->savedAt > b->savedAt; });
    if (recent.size() > 100) recent.resize(100);
    Json out = Json::array();
    for (const SavedTab* tab : recent) out.push_back(brief(*tab, library));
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
