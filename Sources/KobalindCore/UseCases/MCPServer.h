#pragma once
// The MCP server: serves the saved-tab library to desktop AI clients over standard input and
// output (JSON-RPC 2.0, one message per line), with the seven tools and the configuration block
// that the app shows for those clients.

#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Store/Store.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kobalind {

class Embedder;
class Library;
class SearchIndex;

class MCPServer {
public:
    // Keeps the store; creates no embedder and reads no file.
    explicit MCPServer(LibraryStore store);
    // The same with the embedder its searches use, instead of one made on the first search.
    MCPServer(LibraryStore store, std::shared_ptr<const Embedder> embedder);
    ~MCPServer();
    MCPServer(const MCPServer&) = delete;
    MCPServer& operator=(const MCPServer&) = delete;

    // The version answered when the client names none or one this server does not know.
    static constexpr std::string_view protocolVersion = "2025-06-18";
    // Lines nested deeper than this (objects and arrays) are refused as parse errors, so a
    // hostile line cannot exhaust the stack or memory of the parser.
    static constexpr int maxNestingDepth = 64;
    // Lines that may hold more JSON values than this are refused as parse errors: a parsed value
    // takes up to about 40 times the bytes it is written in ("{}," becomes a node and an empty
    // map), so this keeps the memory of any one line far below a gigabyte. No request of the
    // protocol comes near it.
    static constexpr std::size_t maxJsonValues = 1'000'000;
    // A line longer than this is refused as a parse error without being held in memory whole.
    static constexpr std::size_t maxLineBytes = 64u * 1024u * 1024u;

    // The seven tools as "tools/list" gives them, built once.
    static const nlohmann::json& toolDefinitions();

    // The block a desktop AI client needs to start the command-line tool with "mcp". The path is
    // written as a JSON string body, so quotes, backslashes and control characters are escaped.
    static std::string claudeConfigSnippet(std::string_view cliPath);

    // One received line in, the answer line (without line feed) out, or nothing when no answer
    // is due. Never throws; touches neither standard input nor standard output. Each writing call
    // is answered once its own change is saved.
    std::optional<std::string> handle(std::string_view line);

    // Serves standard input and output until standard input ends (or standard output is gone), or
    // until SIGTERM, SIGINT or SIGHUP arrives; then waits for the last save (see finish()).
    // Writing calls that arrive together (a client that sends the next request before the answer to
    // the one before) are saved together: their changes are made one after the other, and one save
    // carries all of them once no further request is waiting to be read, or a request comes that is
    // not a writing call (that one is answered after them). Each is answered once that save is on
    // disk; a failed save is the error answer of every call it carried.
    void run();
    // The same loop on the given descriptors; it also ends when `stopFd` (when not -1) becomes
    // readable. Waits for the last save before it returns.
    void serve(int inputFd, int outputFd, int stopFd = -1);

    // Runs one tool; every failure is a result with "isError": true. Never throws. A writing tool
    // answers once the file with its change is on disk (synced and renamed into place), saved by the
    // app's writer (merging what another program wrote meanwhile); a save that fails is that call's
    // error answer ("Speichern fehlgeschlagen: " and why), and nothing of the change remains.
    nlohmann::json callTool(const std::string& name, const nlohmann::json& arguments);

    // Waits until every change made so far is saved, or its save failed (every writing call does so
    // before it answers).
    void flush();
    // For the end of the process: waits for the saves; when the last one failed and a second try fails
    // too, keeps the library as it is in memory in a copy beside the file. Says on standard error what
    // could not be saved.
    void finish();

    // One answer object as one compact line with sorted keys and unescaped slashes. When the
    // answer cannot be written as JSON (text that is not UTF-8) the line is the internal error,
    // carrying the answer's "id" when that can be written.
    static std::string encode(const nlohmann::json& answer);

private:
    struct SearchView;
    struct Tool;
    // A writing call whose change is made and whose answer waits for the save that carries it.
    struct Deferred;
    static const Tool* tools(std::size_t& count);

    // Vectors the server made for tabs without a usable one in the file, each with the searchable
    // key of the text it was made from, carried from a state of the file the server left to the
    // first search of the next one.
    struct Carried {
        VectorCache embeddings;
        std::string embedderKind;
        std::unordered_map<std::string, std::uint64_t> keys;
    };

    // The library as the file holds it now (with the server's own changes still being saved): the
    // one in memory while the file is as the library left it, else read anew. None when the file
    // exists but cannot be read as a library.
    const LibraryData* currentLibrary();
    // What a call answers when currentLibrary() gave none.
    std::string unreadableAnswer() const;
    // Lets go of the library in memory (only when everything is saved), keeping the vectors the
    // server made for the next state.
    void leaveLibrary();
    // The search's view of the library: its tabs, each with a vector. Made anew after a change, with
    // new vectors only for the tabs whose text is not the one a kept vector was made from.
    const SearchView& searchView(const Embedder& embedder);
    // Reads the input as it comes and hands it to `take`, taking the result of each save that ended
    // meanwhile. True when the input ended; false when the stop descriptor became readable, polling
    // failed or `take` said stop.
    bool readInput(int inputFd, int stopFd, const std::function<bool(const char*, const char*)>& take);
    const SavedTab* findTab(const std::optional<Uuid>& id);
    // Applies a change of a writing tool to the library in memory and waits for its save; a failed
    // save is the answer, and the library in memory goes with the change.
    nlohmann::json change(const Uuid& tabId, const std::function<void(LibraryData&)>& edit);
    const std::shared_ptr<const Embedder>& embedder();
    nlohmann::json brief(const SavedTab& tab, const LibraryData& data) const;
    // Called by the library's writer thread after a save: wakes the serving loop to take its result.
    void wake();
    // Saves the changes of the deferred calls in one save and puts their answers into ready_.
    void settle();
    // handle() for the serving loop: a writing call is deferred (no answer now); any other call
    // settles the deferred ones first.
    std::optional<std::string> handleInBatch(std::string_view line);

    nlohmann::json searchTabs(const nlohmann::json& args, const LibraryData& library);
    nlohmann::json listTopics(const nlohmann::json& args, const LibraryData& library);
    nlohmann::json listWindows(const nlohmann::json& args, const LibraryData& library);
    nlohmann::json getTab(const nlohmann::json& args, const LibraryData& library);
    nlohmann::json addNote(const nlohmann::json& args, const LibraryData& library);
    nlohmann::json setReminder(const nlohmann::json& args, const LibraryData& library);
    nlohmann::json recentTabs(const nlohmann::json& args, const LibraryData& library);

    LibraryStore store_;
    std::shared_ptr<const Embedder> embedder_;
    std::unique_ptr<SearchIndex> index_; // kept across searches of one state of the file for its memo
    // Written by the library's writer thread when a save ended, read by the serving loop.
    int wakeFds_[2] = {-1, -1};
    std::unique_ptr<Library> library_;
    // Gives the memory of a library the server left back to the system while the next one is read.
    std::jthread trimmer_;
    std::unique_ptr<SearchView> view_;
    std::optional<Carried> carried_;
    // The position of the first tab with each id in library_'s value at change count positionsAt_.
    std::unordered_map<Uuid, std::size_t> positions_;
    std::optional<std::uint64_t> positionsAt_;
    std::uint64_t versions_ = 0; // the last version given to a search view
    // While serving: writing calls are deferred (see serve()).
    bool deferWrites_ = false;
    std::vector<Deferred> deferred_;
    std::optional<Uuid> deferredTab_; // set by change() for handle() when it deferred the call
    std::vector<std::string> ready_;  // answer lines of settled calls, to be written before the next
};

} // namespace kobalind
