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
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kobalind {

class Embedder;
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
    // is due. Never throws; touches neither standard input nor standard output.
    std::optional<std::string> handle(std::string_view line);

    // Serves standard input and output until standard input ends (or standard output is gone).
    void run();
    // The same loop on the given descriptors.
    void serve(int inputFd, int outputFd);

    // Runs one tool; every failure is a result with "isError": true. Never throws.
    nlohmann::json callTool(const std::string& name, const nlohmann::json& arguments);

    // One answer object as one compact line with sorted keys and unescaped slashes. When the
    // answer cannot be written as JSON (text that is not UTF-8) the line is the internal error,
    // carrying the answer's "id" when that can be written.
    static std::string encode(const nlohmann::json& answer);

private:
    struct Snapshot;
    class FileForm;
    struct Tool;
    static const Tool* tools(std::size_t& count);

    // A vector cache and the layout of its vectors, as LibraryData holds them.
    struct FileVectors {
        VectorCache embeddings;
        std::string embedderKind;
    };
    // The vectors of a state of the file the server has left, each with the searchable key of
    // the text it was made from, waiting for the first search of the next state.
    struct Carried {
        FileVectors vectors;
        std::unordered_map<std::string, std::uint64_t> keys;
    };

    // The library as the file holds it now: the one kept while the file is unchanged, else read anew.
    std::shared_ptr<Snapshot> currentLibrary();
    // Hands the vectors of a state the server leaves on to the next one.
    void leave(Snapshot& snapshot);
    // Gives every tab of the snapshot its vector: the file's, one carried from the state before
    // for an unchanged text, or a new one.
    void prepareSearch(Snapshot& snapshot, const Embedder& embedder);
    // After a change saved in place: a new version, and the tab's vector goes when its text changed.
    void changedInPlace(Snapshot& snapshot, const Uuid& tabId);
    const std::shared_ptr<const Embedder>& embedder();
    nlohmann::json brief(const SavedTab& tab, const LibraryData& data) const;
    // A change of a writing tool: none when applied, else the failure to answer.
    using Change = std::function<std::optional<nlohmann::json>(LibraryData&)>;
    nlohmann::json saveChanged(Snapshot& loaded, const Uuid& tabId, const Change& change);

    nlohmann::json searchTabs(const nlohmann::json& args, Snapshot& library);
    nlohmann::json listTopics(const nlohmann::json& args, Snapshot& library);
    nlohmann::json listWindows(const nlohmann::json& args, Snapshot& library);
    nlohmann::json getTab(const nlohmann::json& args, Snapshot& library);
    nlohmann::json addNote(const nlohmann::json& args, Snapshot& library);
    nlohmann::json setReminder(const nlohmann::json& args, Snapshot& library);
    nlohmann::json recentTabs(const nlohmann::json& args, Snapshot& library);

    LibraryStore store_;
    std::shared_ptr<const Embedder> embedder_;
    std::unique_ptr<SearchIndex> index_; // kept across searches for its memo
    std::shared_ptr<Snapshot> cached_;
    std::optional<Carried> carried_;
    std::uint64_t versions_ = 0; // the last version given to a snapshot
};

} // namespace kobalind
