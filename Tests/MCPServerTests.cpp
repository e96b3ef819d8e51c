#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Values/Unicode.h>

#include <KobalindCore/System/FileIO.h>

#include "FakeSemanticEmbedding.h"
#include "NumberedTabs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace kobalind;
using Json = nlohmann::json;

namespace {

const char* const parseError = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";

const std::string hotelId = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const std::string rustId = "7A1C2E3D-4B5F-4A60-8C7D-9E0F1A2B3C4D";
const std::string strayId = "0B1C2D3E-4F50-4162-8374-95A6B7C8D9E0";
const std::string windowId = "11111111-2222-4333-8444-555555555555";
const std::string topicId = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
const std::string unsortedId = "FFFFFFFF-0000-4000-8000-000000000001";

std::string isoAgo(std::chrono::seconds ago) { return Fmt::iso(kobalind::dateNow() - ago); }

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A small library: two tabs in a topic each, one stray tab whose topic and window do not exist.
Json smallLibrary() {
    using namespace std::chrono_literals;
    return Json{
        {"tabs",
         {
             {{"id", hotelId}, {"url", "https://example.org/lissabon/hotel"}, {"title", "Hotel in Lissabon"},
              {"savedAt", isoAgo(1h)}, {"windowId", windowId}, {"topicId", topicId},
              {"summary", "Ein ruhiges Hotel an der Alfama."}, {"tags", {"reise", "hotel"}},
              {"text", "Zimmer mit Blick auf den Tejo."}},
             {{"id", rustId}, {"url", "https://doc.rust-lang.org/book/"}, {"title", "The Rust Programming Language"},
              {"savedAt", isoAgo(48h)}, {"windowId", windowId}, {"topicId", unsortedId}, {"note", "Kapitel 4"},
              {"reminderAt", "2030-01-02T03:04:05Z"}, {"readAt", isoAgo(2h)}, {"projectTags", {"Kobalind"}}},
             {{"id", strayId}, {"url", "https://example.com/alt"}, {"title", "Alte Seite"}, {"savedAt", isoAgo(24h * 30)},
              {"windowId", "99999999-9999-4999-8999-999999999999"}, {"topicId", "99999999-9999-4999-8999-999999999998"}},
         }},
        {"topics",
         {
             {{"id", topicId}, {"name", "Reisen"}, {"color", "gelb"}, {"tabIds", {hotelId}}, {"isUnsorted", false}},
             {{"id", unsortedId}, {"name", "Ohne klares Thema"}, {"color", "grau"}, {"tabIds", {rustId, strayId}},
              {"isUnsorted", true}},
         }},
        {"windows",
         {{{"id", windowId}, {"savedAt", "2025-06-01T08:00:00Z"}, {"title", "Fenster 1 · 01.06. 10:00"},
           {"tabIds", {hotelId, rustId}}}}},
        {"embeddings", {{rustId, std::vector<float>(256, 0.0625f)}}},
        {"embedderKind", "none-0+bow256"},
    };
}

class MCPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kobalind-mcp-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        file = folder / "library.json";
        // Search results must not depend on language assets of the machine.
        ::setenv("KOBALIND_NO_SEMANTIC", "1", 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void writeLibrary(const Json& library) { writeFile(file, library.dump()); }

    // The answer line of one request, parsed; fails the test when there is none.
    static Json answer(MCPServer& server, const Json& request) {
        auto line = server.handle(request.dump());
        EXPECT_TRUE(line.has_value()) << request.dump();
        return line ? Json::parse(*line) : Json();
    }

    struct ToolAnswer {
        bool isError = false;
        std::string text;
        Json value; // the parsed text of a successful call
    };
    static ToolAnswer call(MCPServer& server, const std::string& name, const Json& args = Json::object()) {
        Json a = answer(server, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                 {"params", {{"name", name}, {"arguments", args}}}});
        const Json& result = a.at("result");
        ToolAnswer out;
        out.isError = result.at("isError").get<bool>();
        EXPECT_EQ(result.at("content").size(), 1u);
        EXPECT_EQ(result.at("content")[0].at("type"), "text");
        out.text = result.at("content")[0].at("text").get<std::string>();
        if (!out.isError) out.value = Json::parse(out.text);
        return out;
    }

    // Runs `body` under a file size limit far below the library's size, so that a save fails (the
    // limit holds for the whole process, the server's writer thread included).
    static void withoutRoomToWrite(const std::function<void()>& body) {
        rlimit old{};
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tiny = old;
        tiny.rlim_cur = 64;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
        body();
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }

    std::filesystem::path folder, file;
};

// ------------------------------------------------------------------------------------------------
// Envelope and methods

TEST_F(MCPServerTest, AnswersEachLineAsTheProtocolRequires) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<std::string> expected; // none: no answer
    };
    const Case cases[] = {
        {"empty line", "", std::nullopt},
        {"blanks", " \t \r", std::nullopt},
        {"not JSON", "hallo", parseError},
        {"truncated JSON", R"({"jsonrpc":"2.0","id":1)", parseError},
        {"empty array", "[]", parseError},
        {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", parseError},
        {"bare number", "42", parseError},
        {"bare string", R"("ping")", parseError},
        {"invalid UTF-8", "{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}", parseError},
        {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
        {"empty object", "{}", std::nullopt},
        {"unknown method without id", R"({"jsonrpc":"2.0","method":"frag/nichts"})", std::nullopt},
        {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"ping with blanks around", "  {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\r\n",
         R"({"id":7,"jsonrpc":"2.0","result":{}})"},
        {"id 0", R"({"jsonrpc":"2.0","id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
        {"id null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {"string id", R"({"jsonrpc":"2.0","id":"a/1","method":"ping","params":[1]})",
         R"({"id":"a/1","jsonrpc":"2.0","result":{}})"},
        {"unknown method", R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":"x","jsonrpc":"2.0"})"},
        {"method case matters", R"({"jsonrpc":"2.0","id":2,"method":"PING"})",
         R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":2,"jsonrpc":"2.0"})"},
        {"no method", R"({"jsonrpc":"2.0","id":3})",
         R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
        {"method not a string", R"({"jsonrpc":"2.0","id":3,"method":5})",
         R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
        {"notification with id", R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})",
         R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":4,"jsonrpc":"2.0"})"},
        {"line feed in method stays one line", R"({"id":5,"method":"a\nb"})",
         R"({"error":{"code":-32601,"message":"Method not found: a\nb"},"id":5,"jsonrpc":"2.0"})"},
    };
    MCPServer server{LibraryStore(file)};
    for (const auto& c : cases) EXPECT_EQ(server.handle(c.line), c.expected) << c.name;
}

TEST_F(MCPServerTest, RefusesLinesNestedTooDeep) {
    auto nested = [](int depth) {
        std::string params(static_cast<std::size_t>(depth - 1), '[');
        params += std::string(static_cast<std::size_t>(depth - 1), ']');
        return R"({"id":9,"method":"ping","params":)" + params + "}";
    };
    MCPServer server{LibraryStore(file)};
    EXPECT_EQ(server.handle(nested(MCPServer::maxNestingDepth)), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(nested(MCPServer::maxNestingDepth + 1)), parseError);
    // Brackets inside strings do not count.
    std::string quoted = R"({"id":9,"method":"ping","params":{"q":")" + std::string(1000, '[') + R"("}})";
    EXPECT_EQ(server.handle(quoted), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    // A hostile id nested a million deep neither crashes nor gets echoed.
    EXPECT_EQ(server.handle(R"({"method":"ping","id":)" + std::string(1'000'000, '[')), parseError);
}

TEST_F(MCPServerTest, RefusesLinesWithTooManyValuesAndGoesOn) {
    // Each "{}" of the list costs a value node and an empty map, dozens of times its three bytes.
    auto manyValues = [](std::size_t count) {
        std::string list;
        list.reserve(count * 3);
        for (std::size_t i = 0; i < count; ++i) list += i == 0 ? "{}" : ",{}";
        return R"({"id":9,"method":"ping","params":{"x":[)" + list + "]}}";
    };
    MCPServer server{LibraryStore(file)};
    EXPECT_EQ(server.handle(manyValues(MCPServer::maxJsonValues / 4)), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(manyValues(MCPServer::maxJsonValues)), parseError);
    // Scalars count too, and commas and colons inside strings do not.
    std::string numbers(2 * MCPServer::maxJsonValues, ',');
    for (std::size_t i = 0; i < numbers.size(); i += 2) numbers[i] = '1';
    EXPECT_EQ(server.handle(R"({"id":9,"method":"ping","params":{"x":[)" + numbers + "1]}}"), parseError);
    const std::string quoted = R"({"id":9,"method":"ping","params":{"q":")" + std::string(3 * MCPServer::maxJsonValues, ',') + R"("}})";
    EXPECT_EQ(server.handle(quoted), R"({"id":9,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(R"({"id":10,"method":"ping"})"), R"({"id":10,"jsonrpc":"2.0","result":{}})");
}

// The client matches answers by id, so every id comes back exactly as it was written.
TEST_F(MCPServerTest, IdsComeBackAsTheyWereWritten) {
    MCPServer server{LibraryStore(file)};
    const char* ids[] = {
        "18446744073709551616",       // one beyond the largest unsigned 64-bit integer
        "-9223372036854775809",       // one below the smallest signed one
        "123456789012345678901234567890",
        "1.0", "1e2", "2.5E-3", "-0.0", "0.30000000000000004",
        "18446744073709551615", "-9223372036854775808", "7", "\"7\"", "\"a b\"", "null", "[1]",
    };
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(server.handle(std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}"),
                  std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(server.handle(std::string(R"({"id":)") + id + R"(,"method":"nope"})"),
                  std::string(R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":)") + id +
                      R"(,"jsonrpc":"2.0"})");
    }
    // With two ids the last one counts, as in the parsed message; an id nested deeper is not the id.
    EXPECT_EQ(server.handle(R"({"id":1e400000000000000000000,"id":3,"method":"ping"})"), parseError);
    EXPECT_EQ(server.handle(R"({"id":1.50,"id":2.50,"method":"ping"})"), R"({"id":2.50,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(R"({"id":4,"params":{"id":1.50},"method":"ping"})"), R"({"id":4,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(server.handle(R"({"params":{"id":1.50},"id":99999999999999999999,"method":"ping"})"),
              R"({"id":99999999999999999999,"jsonrpc":"2.0","result":{}})");
}

TEST_F(MCPServerTest, InitializeNegotiatesTheProtocolVersion) {
    struct Case {
        Json params;
        const char* version;
    };
    const Case cases[] = {
        {Json::object(), "2025-06-18"},
        {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {{{"protocolVersion", "2025-11-25"}}, "2025-11-25"},
        {{{"protocolVersion", "2099-01-01"}}, "2025-06-18"},
        {{{"protocolVersion", ""}}, "2025-06-18"},
        {{{"protocolVersion", 20250618}}, "2025-06-18"},
        {Json::array({1, 2}), "2025-06-18"},
        {"text", "2025-06-18"},
    };
    MCPServer server{LibraryStore(file)};
    for (const auto& c : cases) {
        Json a = answer(server, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", c.params}});
        EXPECT_EQ(a["result"]["protocolVersion"], c.version) << c.params.dump();
    }
    EXPECT_EQ(server.handle(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})"),
              R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
              R"("instructions":"Durchsucht die gespeicherten Browser-Tabs des Nutzers (Bibliothek von Kobalind). Antworte auf Deutsch.",)"
              R"("protocolVersion":"2025-06-18","serverInfo":{"name":"kobalind","title":"Kobalind Tab-Bibliothek","version":"0.1.0"}}})");
    EXPECT_FALSE(std::filesystem::exists(file)); // initialize reads nothing and creates nothing
}

TEST_F(MCPServerTest, ListsTheSevenToolsWithSortedKeysAndPlainUtf8) {
    MCPServer server{LibraryStore(file)};
    auto line = server.handle(R"({"jsonrpc":"2.0","id":"t","method":"tools/list","params":5})");
    ASSERT_TRUE(line);
    Json parsed = Json::parse(*line);
    // nlohmann's objects are sorted maps: dumping the parsed line again reproduces it only when
    // the line itself had sorted keys and no blanks.
    EXPECT_EQ(parsed.dump(), *line);
    EXPECT_NE(line->find("Stichwörter"), std::string::npos); // UTF-8, not \u escapes
    std::vector<std::string> names;
    for (const auto& tool : parsed["result"]["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"search_tabs", "list_topics", "list_windows", "get_tab", "add_note",
                                               "set_reminder", "recent_tabs"}));
    const Json& tools = parsed["result"]["tools"];
    EXPECT_EQ(tools[0], Json::parse(R"J({"name":"search_tabs","description":"Sucht gespeicherte Tabs nach Bedeutung und Stichwörtern.",
        "inputSchema":{"type":"object","required":["query"],"properties":{
          "query":{"type":"string","description":"Suchtext oder Frage"},
          "limit":{"type":"integer","description":"Höchstzahl Treffer (Standard 10)"}}}})J"));
    EXPECT_EQ(tools[1]["inputSchema"], Json::parse(R"({"type":"object","properties":{},"required":[]})"));
    EXPECT_EQ(tools[4]["inputSchema"], Json::parse(R"({"type":"object","required":["id","note"],
        "properties":{"id":{"type":"string"},"note":{"type":"string"}}})"));
    EXPECT_EQ(tools[5]["description"], "Setzt eine Erinnerung (ISO-8601-Datum, z. B. 2026-10-09T09:00:00+02:00).");
    EXPECT_EQ(tools[6]["inputSchema"]["properties"]["days"]["description"], "Anzahl Tage (Standard 7)");
}

TEST(MCPServerEncode, InternalErrorKeepsTheRequestId) {
    Json bad = {{"jsonrpc", "2.0"}, {"id", 5}, {"result", {{"text", std::string("kaputt \xff")}}}};
    EXPECT_EQ(MCPServer::encode(bad), R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"Internal error"}})");
    bad["id"] = "abc";
    EXPECT_EQ(MCPServer::encode(bad), R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32603,"message":"Internal error"}})");
    bad.erase("id");
    EXPECT_EQ(MCPServer::encode(bad), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})");
    EXPECT_EQ(MCPServer::encode({{"id", 1}, {"result", {{"url", "https://a/b"}}}}), R"({"id":1,"result":{"url":"https://a/b"}})");
}

TEST(MCPServerConfig, BlockHasFixedFrameAndEscapesThePath) {
    const std::string path = "/Applications/Kobalind.app/Contents/MacOS/kobalind-cli";
    std::string block = MCPServer::claudeConfigSnippet(path);
    ASSERT_EQ(block.size(), 56 + path.size() + 36);
    EXPECT_EQ(block.substr(56, path.size()), path);
    EXPECT_EQ(block, "{\n  \"mcpServers\": {\n    \"kobalind\": {\n      \"command\": \"" + path +
                         "\",\n      \"args\": [\"mcp\"]\n    }\n  }\n}");
    for (std::string odd : {std::string("/tmp/a \"quoted\" \\ path"), std::string("/tmp/tab\there\nnext"),
                            std::string("/Users/jürg/Kobalind.app")}) {
        Json parsed = Json::parse(MCPServer::claudeConfigSnippet(odd));
        EXPECT_EQ(parsed["mcpServers"]["kobalind"]["command"], odd);
        EXPECT_EQ(parsed["mcpServers"]["kobalind"]["args"], Json::array({"mcp"}));
    }
}

// ------------------------------------------------------------------------------------------------
// Tools

TEST_F(MCPServerTest, ToolFailuresCarryTheirTexts) {
    writeLibrary(smallLibrary());
    struct Case {
        const char* tool;
        Json args;
        const char* text;
    };
    const Case cases[] = {
        {"search_tabs", Json::object(), "query fehlt"},
        {"search_tabs", {{"query", ""}}, "query fehlt"},
        {"search_tabs", {{"query", 5}}, "query fehlt"},
        {"get_tab", Json::object(), "Tab nicht gefunden"},
        {"get_tab", {{"id", "keine-uuid"}}, "Tab nicht gefunden"},
        {"get_tab", {{"id", 12345}}, "Tab nicht gefunden"},
        {"get_tab", {{"id", "99999999-9999-4999-8999-999999999999"}}, "Tab nicht gefunden"},
        {"add_note", {{"id", "99999999-9999-4999-8999-999999999999"}, {"note", "x"}}, "id oder note fehlt"},
        {"add_note", {{"id", hotelId}}, "id oder note fehlt"},
        {"add_note", {{"id", hotelId}, {"note", 5}}, "id oder note fehlt"},
        {"add_note", {{"id", Json::array({hotelId})}, {"note", "x"}}, "id oder note fehlt"},
        {"set_reminder", {{"id", hotelId}}, "id oder iso_date fehlt oder ungültig"},
        {"set_reminder", {{"id", hotelId}, {"iso_date", "morgen früh"}}, "id oder iso_date fehlt oder ungültig"},
        {"set_reminder", {{"id", hotelId}, {"iso_date", 20261009}}, "id oder iso_date fehlt oder ungültig"},
        {"set_reminder", {{"iso_date", "2026-10-09"}}, "id oder iso_date fehlt oder ungültig"},
        {"delete_tab", Json::object(), "Unbekanntes Werkzeug: delete_tab"},
        {"", Json::object(), "Unbekanntes Werkzeug: "},
    };
    MCPServer server{LibraryStore(file)};
    const std::string before = readFile(file);
    for (const auto& c : cases) {
        ToolAnswer a = call(server, c.tool, c.args);
        EXPECT_TRUE(a.isError) << c.tool << " " << c.args.dump();
        EXPECT_EQ(a.text, c.text) << c.tool << " " << c.args.dump();
    }
    EXPECT_EQ(readFile(file), before); // no failure touches the file
}

TEST_F(MCPServerTest, ToolCallAnswerHasCompactIsErrorAndMissingArgumentsCountAsEmpty) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    auto line = server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_topics","arguments":"x"}})");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("isError":false)"), std::string::npos);
    line = server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("isError":true)"), std::string::npos);
    EXPECT_NE(line->find("Unbekanntes Werkzeug: "), std::string::npos);
}

TEST_F(MCPServerTest, ListsTopicsAndWindows) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    ToolAnswer topics = call(server, "list_topics");
    ASSERT_FALSE(topics.isError);
    EXPECT_EQ(topics.value, Json::parse(R"([{"id":")" + topicId + R"(","name":"Reisen","tabs":1},
        {"id":")" + unsortedId + R"(","name":"Ohne klares Thema","tabs":2}])"));
    ToolAnswer windows = call(server, "list_windows");
    ASSERT_FALSE(windows.isError);
    EXPECT_EQ(windows.value, Json::parse(R"([{"id":")" + windowId +
                                         R"(","savedAt":"2025-06-01T08:00:00Z","tabs":2,"title":"Fenster 1 · 01.06. 10:00"}])"));
}

TEST_F(MCPServerTest, GetTabGivesTheSummaryObjectWithText) {
    Json library = smallLibrary();
    // 4100 characters of which each is two code points (a + combining ring): the cut counts what
    // the user sees.
    std::string longText;
    for (int i = 0; i < 4100; ++i) longText += "a\xCC\x8A";
    library["tabs"][2]["text"] = longText;
    writeLibrary(library);
    MCPServer server{LibraryStore(file)};

    ToolAnswer hotel = call(server, "get_tab", {{"id", unicode::lowercased(hotelId)}});
    ASSERT_FALSE(hotel.isError) << hotel.text;
    Json expected = {
        {"id", hotelId}, {"title", "Hotel in Lissabon"}, {"url", "https://example.org/lissabon/hotel"},
        {"domain", "example.org"}, {"savedAt", library["tabs"][0]["savedAt"]},
        {"summary", "Ein ruhiges Hotel an der Alfama."}, {"tags", {"reise", "hotel"}}, {"read", false},
        {"topic", "Reisen"}, {"window", "Fenster 1 · 01.06. 10:00"}, {"text", "Zimmer mit Blick auf den Tejo."},
    };
    EXPECT_EQ(hotel.value, expected);
    // Slashes escaped, keys sorted, indented.
    EXPECT_NE(hotel.text.find(R"(https:\/\/example.org\/lissabon\/hotel)"), std::string::npos);
    EXPECT_NE(hotel.text.find('\n'), std::string::npos);
    EXPECT_LT(hotel.text.find("\"domain\""), hotel.text.find("\"id\""));

    ToolAnswer rust = call(server, "get_tab", {{"id", rustId}});
    ASSERT_FALSE(rust.isError);
    EXPECT_EQ(rust.value["note"], "Kapitel 4");
    EXPECT_EQ(rust.value["reminderAt"], "2030-01-02T03:04:05Z");
    EXPECT_EQ(rust.value["projects"], Json::array({"Kobalind"}));
    EXPECT_EQ(rust.value["read"], true);
    EXPECT_EQ(rust.value["topic"], "Ohne klares Thema");
    EXPECT_EQ(rust.value["text"], "");

    ToolAnswer stray = call(server, "get_tab", {{"id", strayId}});
    ASSERT_FALSE(stray.isError);
    for (const char* absent : {"topic", "window", "note", "reminderAt", "projects"})
        EXPECT_FALSE(stray.value.contains(absent)) << absent;
    EXPECT_EQ(unicode::graphemeCount(stray.value["text"].get<std::string>()), 4000u);
}

TEST_F(MCPServerTest, SearchFindsRanksAndRoundsScores) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    ToolAnswer hits = call(server, "search_tabs", {{"query", "Hotels Lissabon"}});
    ASSERT_FALSE(hits.isError) << hits.text;
    ASSERT_GE(hits.value.size(), 1u);
    EXPECT_EQ(hits.value[0]["id"], hotelId);
    EXPECT_EQ(hits.value[0]["topic"], "Reisen");
    double score = hits.value[0]["score"].get<double>();
    EXPECT_GT(score, 0.04);
    EXPECT_LE(score, 1.0);
    // The score is a single-precision number of at most three decimals, widened.
    float asFloat = static_cast<float>(score);
    EXPECT_EQ(static_cast<double>(asFloat), score);
    EXPECT_EQ(std::round(asFloat * 1000.0f) / 1000.0f, asFloat);

    ToolAnswer blank = call(server, "search_tabs", {{"query", "   "}});
    EXPECT_FALSE(blank.isError);
    EXPECT_EQ(blank.value, Json::array());
}

TEST_F(MCPServerTest, SearchLimitIsClampedAtFullWidth) {
    Json library = {{"tabs", Json::array()}};
    for (int i = 0; i < 60; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        library["tabs"].push_back({{"id", id}, {"url", "https://example.org/" + std::to_string(i)},
                                   {"title", "Fahrrad Nummer " + std::to_string(i)}, {"savedAt", "2025-01-01T00:00:00Z"}});
    }
    writeLibrary(library);
    struct Case {
        Json limit; // null: not given
        std::size_t count;
    };
    const Case cases[] = {
        {Json(), 10},
        {5, 5},
        {0, 1},
        {-3, 1},
        {500, 50},
        {"3", 10},
        {2.5, 10},
        {Json(std::numeric_limits<std::uint64_t>::max()), 50},
        {Json(std::numeric_limits<std::int64_t>::min()), 1},
        {Json(4294967297LL), 50}, // would be 1 if narrowed to 32 bits first
    };
    MCPServer server{LibraryStore(file)};
    for (const auto& c : cases) {
        Json args = {{"query", "Fahrrad"}};
        if (!c.limit.is_null()) args["limit"] = c.limit;
        ToolAnswer a = call(server, "search_tabs", args);
        ASSERT_FALSE(a.isError) << a.text;
        EXPECT_EQ(a.value.size(), c.count) << c.limit.dump();
    }
    // An enormous query is cut, not refused.
    std::string huge;
    for (int i = 0; i < 20000; ++i) huge += "Fahrrad ";
    ToolAnswer a = call(server, "search_tabs", {{"query", huge}, {"limit", 3}});
    ASSERT_FALSE(a.isError);
    EXPECT_EQ(a.value.size(), 3u);
}

TEST_F(MCPServerTest, RecentTabsLooksBackWholeDaysNewestFirst) {
    using namespace std::chrono_literals;
    Json library = {{"tabs", Json::array()}};
    auto addTab = [&](int n, std::chrono::seconds ago) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
        library["tabs"].push_back(
            {{"id", id}, {"url", "https://example.org/" + std::to_string(n)}, {"savedAt", isoAgo(ago)}});
        return std::string(id);
    };
    std::string hourOld = addTab(0, 1h), threeDays = addTab(1, 72h), tenDays = addTab(2, 240h);
    library["tabs"].push_back({{"id", "00000000-0000-4000-8000-000000000099"}, {"url", "https://example.org/1971"},
                               {"savedAt", "1971-01-01T00:00:00Z"}});
    std::string sameAsHourOld = addTab(3, 1h);
    library["tabs"][4]["savedAt"] = library["tabs"][0]["savedAt"];
    writeLibrary(library);
    MCPServer server{LibraryStore(file)};

    auto ids = [&](const Json& args) {
        ToolAnswer a = call(server, "recent_tabs", args);
        EXPECT_FALSE(a.isError) << a.text;
        std::vector<std::string> out;
        for (const auto& t : a.value) out.push_back(t["id"]);
        return out;
    };
    using V = std::vector<std::string>;
    // Equal dates keep library order.
    EXPECT_EQ(ids(Json::object()), (V{hourOld, sameAsHourOld, threeDays}));
    EXPECT_EQ(ids({{"days", 0}}), (V{hourOld, sameAsHourOld}));
    EXPECT_EQ(ids({{"days", -40}}), (V{hourOld, sameAsHourOld}));
    EXPECT_EQ(ids({{"days", "30"}}), (V{hourOld, sameAsHourOld, threeDays}));
    EXPECT_EQ(ids({{"days", 11}}), (V{hourOld, sameAsHourOld, threeDays, tenDays}));
    // Huge counts reach back to the oldest tab instead of overflowing into the future.
    V all{hourOld, sameAsHourOld, threeDays, tenDays, "00000000-0000-4000-8000-000000000099"};
    EXPECT_EQ(ids({{"days", 1'000'000'000'000LL}}), all);
    EXPECT_EQ(ids({{"days", Json(std::numeric_limits<std::uint64_t>::max())}}), all);
    EXPECT_EQ(ids({{"days", Json(std::numeric_limits<std::int64_t>::max())}}), all);
}

TEST_F(MCPServerTest, RecentTabsListsAtMostTheHundredNewest) {
    using namespace std::chrono_literals;
    Json library = {{"tabs", Json::array()}};
    for (int i = 0; i < 150; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        library["tabs"].push_back({{"id", id}, {"url", "https://example.org/"}, {"savedAt", isoAgo(std::chrono::minutes(i))}});
    }
    writeLibrary(library);
    MCPServer server{LibraryStore(file)};
    ToolAnswer a = call(server, "recent_tabs");
    ASSERT_EQ(a.value.size(), 100u);
    EXPECT_EQ(a.value[0]["id"], "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(a.value[99]["id"], "00000000-0000-4000-8000-000000000099");
}

TEST_F(MCPServerTest, AddNoteWritesTheFileAndDropsTheCachedVector) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    ToolAnswer a = call(server, "add_note", {{"id", rustId}, {"note", "Ownership / Borrowing"}});
    ASSERT_FALSE(a.isError) << a.text;
    EXPECT_EQ(a.value["note"], "Ownership / Borrowing");
    EXPECT_EQ(a.value["id"], rustId);

    server.flush();
    Json onDisk = Json::parse(readFile(file));
    EXPECT_EQ(onDisk["tabs"][1]["note"], "Ownership / Borrowing");
    EXPECT_FALSE(onDisk["embeddings"].contains(rustId));
    EXPECT_EQ(onDisk["tabs"].size(), 3u);

    // Another server (as another process would) sees the note, and finds it by search.
    MCPServer other{LibraryStore(file)};
    EXPECT_EQ(call(other, "get_tab", {{"id", rustId}}).value["note"], "Ownership / Borrowing");
    ToolAnswer found = call(other, "search_tabs", {{"query", "Borrowing"}});
    ASSERT_FALSE(found.value.empty());
    EXPECT_EQ(found.value[0]["id"], rustId);

    // An empty note clears it.
    ToolAnswer cleared = call(server, "add_note", {{"id", rustId}, {"note", ""}});
    ASSERT_FALSE(cleared.isError);
    EXPECT_FALSE(cleared.value.contains("note"));
    server.flush();
    EXPECT_EQ(Json::parse(readFile(file))["tabs"][1]["note"], "");
}

TEST_F(MCPServerTest, VectorsComputedForSearchNeverReachTheFile) {
    // The file's cache holds one vector, once of the embedder's own kind and once of another.
    for (const char* kind : {"none-0+bow256", "contextual-512+bow256"}) {
        Json library = smallLibrary();
        library["embedderKind"] = kind;
        writeLibrary(library);
        MCPServer server{LibraryStore(file)};
        ASSERT_FALSE(call(server, "search_tabs", {{"query", "Hotel"}}).value.empty());
        ASSERT_FALSE(call(server, "set_reminder", {{"id", hotelId}, {"iso_date", "2026-10-09"}}).isError);
        server.flush();
        Json onDisk = Json::parse(readFile(file));
        EXPECT_EQ(onDisk["embedderKind"], kind);
        EXPECT_EQ(onDisk["embeddings"], library["embeddings"]) << kind;
        // The second write works on the file the first one made, again without search vectors.
        ASSERT_FALSE(call(server, "search_tabs", {{"query", "Hotel"}}).value.empty());
        ASSERT_FALSE(call(server, "add_note", {{"id", rustId}, {"note", "neu"}}).isError);
        server.flush();
        onDisk = Json::parse(readFile(file));
        EXPECT_EQ(onDisk["embeddings"], Json::object()) << kind;
        EXPECT_EQ(onDisk["tabs"][0]["reminderAt"], "2026-10-09T00:00:00Z");
    }
}

// The server keeps the vectors it made from one state of the file to the next, and makes a vector
// anew exactly for the tabs whose searchable text changed: by its own note, or by another program.
// The embedder's model records every text it is asked about (the query's among them), and every
// answer must equal that of a server that never saw an earlier state.
class MCPServerVectorTest : public MCPServerTest {
protected:
    using Record = test::FakeSemanticEmbedding::Record;

    // A model of kind "sentence-4" that records the texts and has no answer for any, so the bag of
    // words alone ranks.
    static std::shared_ptr<const Embedder> recordingEmbedder(const std::shared_ptr<Record>& record) {
        test::FakeSemanticEmbedding::Script script;
        script.answer = [](const std::string&) { return std::optional<std::vector<float>>(); };
        CoreEnvironment::set({.semanticEmbeddingOff = false});
        auto embedder =
            std::make_shared<const Embedder>(true, std::make_unique<test::FakeSemanticEmbedding>(script, record));
        CoreEnvironment::reset();
        return embedder;
    }

    // A new server on the file as it is now.
    void start() {
        {
            std::lock_guard lock(record->lock);
            record->texts.clear();
        }
        server = std::make_unique<MCPServer>(LibraryStore(file), recordingEmbedder(record));
    }

    // The texts embedded since the last call, without the query's.
    std::vector<std::string> embeddedTabs(const std::string& query) {
        std::lock_guard lock(record->lock);
        std::vector<std::string> texts;
        for (const std::string& text : record->texts)
            if (text != query) texts.push_back(text);
        record->texts.clear();
        return texts;
    }

    // The answer of the long-lived server, checked against a new server on the same file.
    Json search(const std::string& query) {
        ToolAnswer mine = call(*server, "search_tabs", {{"query", query}});
        EXPECT_FALSE(mine.isError) << mine.text;
        server->flush(); // the server's changes reach the file
        MCPServer fresh{LibraryStore(file), recordingEmbedder(std::make_shared<Record>())};
        EXPECT_EQ(mine.value, call(fresh, "search_tabs", {{"query", query}}).value) << query;
        return mine.value;
    }

    void changeAsAnotherProgram(const std::function<void(LibraryData&)>& change) {
        server->flush();
        LibraryStore other(file);
        LibraryData data = other.load();
        change(data);
        other.save(data);
    }

    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::unique_ptr<MCPServer> server;
};

TEST_F(MCPServerVectorTest, OnlyChangedTextsAreEmbeddedAnew) {
    for (const char* cached : {"none", "other kind", "own kind"}) {
        SCOPED_TRACE(cached);
        Json library = smallLibrary();
        if (std::string(cached) == "none") library.erase("embeddings");
        if (std::string(cached) == "own kind") {
            library["embedderKind"] = "sentence-4+bow256";
            library["embeddings"] = {{rustId, std::vector<float>(260, 0.0625f)}};
        }
        writeLibrary(library);
        start();

        search("Hotel");
        // The file's own vector of the rust tab serves when it is of the embedder's kind.
        EXPECT_EQ(embeddedTabs("Hotel").size(), std::string(cached) == "own kind" ? 2u : 3u);

        // The server's own note changes the text of one tab: that one is embedded anew.
        ASSERT_FALSE(call(*server, "add_note", {{"id", rustId}, {"note", "Ownership Borrowing"}}).isError);
        Json hits = search("Ownership");
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0]["id"], rustId);
        auto embedded = embeddedTabs("Ownership");
        ASSERT_EQ(embedded.size(), 1u);
        EXPECT_NE(embedded[0].find("Ownership Borrowing"), std::string::npos);

        // A reminder leaves the text as it is.
        ASSERT_FALSE(call(*server, "set_reminder", {{"id", hotelId}, {"iso_date", "2026-10-09"}}).isError);
        search("Hotel");
        EXPECT_TRUE(embeddedTabs("Hotel").empty());

        // Another program changes the title of one tab and the reminder of another.
        changeAsAnotherProgram([](LibraryData& data) {
            data.tabs[0].title = "Pension in Porto";
            data.tabs[2].reminderAt = data.tabs[2].savedAt;
        });
        hits = search("Porto");
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0]["title"], "Pension in Porto");
        embedded = embeddedTabs("Porto");
        ASSERT_EQ(embedded.size(), 1u);
        EXPECT_NE(embedded[0].find("Pension in Porto"), std::string::npos);

        // A state never searched passes the vectors on: the page text of the stray tab changes,
        // the file is read for a listing, then written again unchanged.
        changeAsAnotherProgram([](LibraryData& data) { data.tabs[2].text = "Neue Seite über Segelboote."; });
        ASSERT_FALSE(call(*server, "list_topics").isError);
        changeAsAnotherProgram([](LibraryData&) {});
        hits = search("Segelboote");
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0]["id"], strayId);
        embedded = embeddedTabs("Segelboote");
        ASSERT_EQ(embedded.size(), 1u);
        EXPECT_NE(embedded[0].find("Segelboote"), std::string::npos);

        // A note saved after another program wrote the file lands in that program's version; the
        // server goes on from what was written.
        changeAsAnotherProgram([](LibraryData& data) { data.tabs[1].summary = "Das Buch über Rust."; });
        ASSERT_FALSE(call(*server, "add_note", {{"id", hotelId}, {"note", "Frühstück inbegriffen"}}).isError);
        server->flush();
        EXPECT_EQ(LibraryStore(file).load().tabs[1].summary, "Das Buch über Rust.");
        hits = search("Frühstück");
        ASSERT_FALSE(hits.empty());
        EXPECT_EQ(hits[0]["id"], hotelId);
        EXPECT_EQ(embeddedTabs("Frühstück").size(), 2u); // the hotel's and the rust tab's new texts

        // Nothing the search made ever reaches the file.
        Json onDisk = Json::parse(readFile(file));
        if (std::string(cached) == "own kind") {
            EXPECT_EQ(onDisk["embeddings"], Json::object()); // the rust tab's went with its note
            EXPECT_EQ(onDisk["embedderKind"], "sentence-4+bow256");
        } else if (std::string(cached) == "other kind") {
            EXPECT_EQ(onDisk["embeddings"], Json::object());
            EXPECT_EQ(onDisk["embedderKind"], "none-0+bow256");
        } else {
            EXPECT_FALSE(onDisk.contains("embeddings") && !onDisk["embeddings"].empty());
        }
    }
}

// A save that fails drops the change, and the vectors of the tabs still serve: none is made anew.
TEST_F(MCPServerVectorTest, AFailedSaveDropsTheChangeAndKeepsTheVectors) {
    writeLibrary(smallLibrary());
    start();
    search("Hotel");
    embeddedTabs("Hotel");
    withoutRoomToWrite([&] {
        ToolAnswer a = call(*server, "add_note", {{"id", hotelId}, {"note", "Segelboote"}});
        EXPECT_TRUE(a.isError);
        EXPECT_TRUE(a.text.starts_with("Speichern fehlgeschlagen: ")) << a.text;
    });
    EXPECT_NE(call(*server, "get_tab", {{"id", hotelId}}).value.value("note", std::string()), "Segelboote");
    for (const Json& hit : search("Segelboote")) EXPECT_NE(hit["id"], hotelId);
    EXPECT_TRUE(embeddedTabs("Segelboote").empty());
}

TEST_F(MCPServerTest, SetReminderParsesIsoFormsAndKeepsTheVector) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    struct Case {
        const char* input;
        const char* stored;
    };
    const Case cases[] = {
        {"2026-10-09T09:00:00+02:00", "2026-10-09T07:00:00Z"},
        {"2026-10-09", "2026-10-09T00:00:00Z"},
        {"2001-02-03T04:05:06Z", "2001-02-03T04:05:06Z"}, // the past is accepted
    };
    for (const auto& c : cases) {
        ToolAnswer a = call(server, "set_reminder", {{"id", rustId}, {"iso_date", c.input}});
        ASSERT_FALSE(a.isError) << c.input << ": " << a.text;
        EXPECT_EQ(a.value["reminderAt"], c.stored);
        server.flush();
        Json onDisk = Json::parse(readFile(file));
        EXPECT_EQ(onDisk["tabs"][1]["reminderAt"], c.stored);
        EXPECT_TRUE(onDisk["embeddings"].contains(rustId));
    }
}

TEST_F(MCPServerTest, WritingToolsLeaveABrokenLibraryAlone) {
    const std::string broken = R"({"tabs":[{"id":")" + hotelId + R"(","url":"https://example.org","title":5}]})";
    writeFile(file, broken);
    MCPServer server{LibraryStore(file)};
    for (auto [tool, args] : {std::pair<const char*, Json>{"add_note", {{"id", hotelId}, {"note", "x"}}},
                              {"set_reminder", {{"id", hotelId}, {"iso_date", "2026-10-09"}}}}) {
        ToolAnswer a = call(server, tool, args);
        EXPECT_TRUE(a.isError) << tool;
        EXPECT_EQ(a.text, "Bibliothek kann nicht gelesen werden; nichts gespeichert") << tool;
    }
    EXPECT_EQ(readFile(file), broken);
    // The store set a copy of the broken file aside.
    bool copied = false;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        copied |= entry.path().filename().string().starts_with("library.defekt-") && readFile(entry.path()) == broken;
    EXPECT_TRUE(copied);
    // Once the file is mended, writing works again.
    writeLibrary(smallLibrary());
    EXPECT_FALSE(call(server, "add_note", {{"id", hotelId}, {"note", "x"}}).isError);
}

TEST_F(MCPServerTest, AFolderInPlaceOfTheFileIsNeitherReadNorReplaced) {
    std::filesystem::create_directories(file);
    MCPServer server{LibraryStore(file)};
    EXPECT_EQ(call(server, "add_note", {{"id", hotelId}, {"note", "x"}}).text,
              "Bibliothek kann nicht gelesen werden; nichts gespeichert");
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

// A library that exists but cannot be read is no empty library: every tool says so, reading ones too,
// so that a client does not tell the user there are no tabs.
TEST_F(MCPServerTest, EveryToolRefusesALibraryThatExistsButCannotBeRead) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"broken file", [](const std::filesystem::path& f) { writeFile(f, R"({"tabs":[{"id":5}]})"); }},
        {"folder", [](const std::filesystem::path& f) { std::filesystem::create_directories(f); }},
        {"fifo", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
    };
    const std::pair<const char*, Json> tools[] = {
        {"search_tabs", {{"query", "Hotel"}}}, {"list_topics", Json::object()}, {"list_windows", Json::object()},
        {"get_tab", {{"id", hotelId}}},        {"recent_tabs", Json::object()}, {"add_note", {{"id", hotelId}, {"note", "x"}}},
        {"set_reminder", {{"id", hotelId}, {"iso_date", "2026-10-09"}}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(file);
        c.make(file);
        MCPServer server{LibraryStore(file)};
        for (const auto& [tool, args] : tools) {
            ToolAnswer a = call(server, tool, args);
            EXPECT_TRUE(a.isError) << c.what << " " << tool;
            EXPECT_EQ(a.text, "Bibliothek kann nicht gelesen werden; nichts gespeichert") << c.what << " " << tool;
        }
    }
}

// A broken file is read (and compared with the copy kept aside) once: while it stays as it was, every
// further call says so at once. Seen by the copy: taken away after the first call, it is not made
// again until the file changes.
TEST_F(MCPServerTest, ABrokenFileIsReadAgainOnlyOnceItChanged) {
    auto copies = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().starts_with("library.defekt-")) found.push_back(entry.path());
        return found;
    };
    writeFile(file, R"({"tabs":[{"id":5}]})");
    MCPServer server{LibraryStore(file)};
    EXPECT_EQ(call(server, "list_topics").text, "Bibliothek kann nicht gelesen werden; nichts gespeichert");
    ASSERT_EQ(copies().size(), 1u);
    std::filesystem::remove(copies()[0]);
    for (const auto& [tool, args] : {std::pair<const char*, Json>{"get_tab", {{"id", hotelId}}},
                                     {"add_note", {{"id", hotelId}, {"note", "x"}}}}) {
        ToolAnswer a = call(server, tool, args);
        EXPECT_TRUE(a.isError) << tool;
        EXPECT_EQ(a.text, "Bibliothek kann nicht gelesen werden; nichts gespeichert") << tool;
    }
    EXPECT_TRUE(copies().empty());
    EXPECT_EQ(readFile(file), R"({"tabs":[{"id":5}]})");

    // Broken another way: read again, and kept aside again.
    writeFile(file, R"({"tabs":[{"id":6}]})");
    EXPECT_TRUE(call(server, "list_topics").isError);
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(readFile(copies()[0]), R"({"tabs":[{"id":6}]})");
    // Mended: read and served.
    writeLibrary(smallLibrary());
    EXPECT_FALSE(call(server, "add_note", {{"id", hotelId}, {"note", "x"}}).isError);
}

// A file another program rewrites without pause is given up after the store's patience, and the call
// says why instead of waiting without end. The file moves during every read (through the watch on
// reads); with no patience left, the first read that races is the last.
TEST_F(MCPServerTest, AFileThatNeverStandsStillIsAnsweredNotWaitedFor) {
    writeLibrary(smallLibrary());
    std::int64_t stamp = 1'000'000'000;
    fileio::watchReads([&](const std::filesystem::path& path) {
        if (path != file) return;
        const timespec times[2] = {{0, UTIME_OMIT}, {++stamp, 0}};
        ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    });
    LibraryStore store(file);
    store.setReadPatience(std::chrono::milliseconds(0));
    MCPServer server{store};
    for (const auto& [tool, args] : {std::pair<const char*, Json>{"get_tab", {{"id", hotelId}}},
                                     {"add_note", {{"id", hotelId}, {"note", "x"}}}}) {
        ToolAnswer a = call(server, tool, args);
        EXPECT_TRUE(a.isError) << tool;
        EXPECT_EQ(a.text,
                  "Bibliothek kann nicht gelesen werden, weil ein anderes Programm sie ohne Pause ändert; nichts gespeichert")
            << tool;
    }
    fileio::watchReads({});
    // Once the file stands still, it is read at the next call.
    ToolAnswer a = call(server, "add_note", {{"id", hotelId}, {"note", "x"}});
    EXPECT_FALSE(a.isError) << a.text;
    EXPECT_EQ(LibraryStore(file).load().tabs[0].note, "x");
}

// A note saved while another program wrote the file since the server read it lands in that program's
// version: the server reads the file again under the store's lock and applies the note there.
TEST_F(MCPServerTest, ANoteIsAppliedToTheFileAsAnotherProgramLeftIt) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    ASSERT_FALSE(call(server, "get_tab", {{"id", hotelId}}).isError); // read and cached
    LibraryStore other(file);
    LibraryData theirs = other.load();
    theirs.tabs[1].note = "von der App";
    other.save(theirs);
    ToolAnswer a = call(server, "add_note", {{"id", hotelId}, {"note", "vom Server"}});
    ASSERT_FALSE(a.isError) << a.text;
    server.flush();
    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(onDisk.tabs[0].note, "vom Server");
    EXPECT_EQ(onDisk.tabs[1].note, "von der App");

    // A tab deleted meanwhile is not brought back by the note.
    theirs = other.load();
    theirs.tabs.erase(theirs.tabs.begin());
    other.save(theirs);
    EXPECT_TRUE(call(server, "set_reminder", {{"id", hotelId}, {"iso_date", "2026-10-09"}}).isError);
    EXPECT_EQ(LibraryStore(file).load().tab(*Uuid::parse(hotelId)), nullptr);
}

TEST_F(MCPServerTest, EveryCallSeesTheFileAsItIsNow) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    ASSERT_EQ(call(server, "list_topics").value.size(), 2u);

    // Replace the file the way the app does (new file renamed into place) with content of the
    // same size and the same modification time: only the inode tells the change.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string text = readFile(file);
    auto at = text.find("Reisen");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 6, "Rennen");
    std::filesystem::path temp = folder / "neu.json";
    writeFile(temp, text);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, temp.c_str(), times, 0), 0);
    std::filesystem::rename(temp, file);
    EXPECT_EQ(call(server, "list_topics").value[0]["name"], "Rennen");

    // Removing the file empties the library; a new one is read again.
    std::filesystem::remove(file);
    EXPECT_EQ(call(server, "list_topics").value, Json::array());
    writeLibrary(smallLibrary());
    EXPECT_EQ(call(server, "list_topics").value.size(), 2u);
}

TEST_F(MCPServerTest, ReadingToolsCreateNothing) {
    MCPServer server{LibraryStore(folder / "sub" / "library.json")};
    for (const char* tool : {"list_topics", "list_windows", "recent_tabs"}) EXPECT_EQ(call(server, tool).value, Json::array());
    EXPECT_EQ(call(server, "search_tabs", {{"query", "x"}}).value, Json::array());
    EXPECT_FALSE(std::filesystem::exists(folder / "sub"));
}

// A writing tool answers "saved" only once the file holds the change: read right after the answer,
// with no wait, the file has it (a library big enough that its save takes a moment).
TEST_F(MCPServerTest, AWritingToolAnswersOnceTheFileHoldsItsChange) {
    LibraryData big;
    for (int n = 1; n <= 3000; ++n) {
        SavedTab tab = kobalind::testing::numberedTab(n);
        tab.text = std::string(2000, 'a' + n % 26);
        big.tabs.push_back(std::move(tab));
    }
    LibraryStore(file).save(big);
    const std::string id = kobalind::testing::numberedId(1).string();
    MCPServer server{LibraryStore(file)};
    for (int round = 0; round < 5; ++round) {
        const std::string note = "Notiz " + std::to_string(round);
        ToolAnswer a = call(server, "add_note", {{"id", id}, {"note", note}});
        ASSERT_FALSE(a.isError) << a.text;
        EXPECT_EQ(LibraryStore(file).load().tab(kobalind::testing::numberedId(1))->note, note);
        const std::string day = "2026-10-1" + std::to_string(round);
        ToolAnswer r = call(server, "set_reminder", {{"id", id}, {"iso_date", day}});
        ASSERT_FALSE(r.isError) << r.text;
        EXPECT_EQ(Fmt::iso(*LibraryStore(file).load().tab(kobalind::testing::numberedId(1))->reminderAt),
                  day + "T00:00:00Z");
    }
}

// A save that fails is the answer of the call that made the change, and nothing of the change
// remains: the next call reads the file, which is as it was.
TEST_F(MCPServerTest, AFailedSaveIsTheCallsAnswerAndTheChangeIsDropped) {
    writeLibrary(smallLibrary());
    const std::string before = readFile(file);
    MCPServer server{LibraryStore(file)};
    ASSERT_FALSE(call(server, "list_topics").isError); // read while reading is still possible
    const Json noteBefore = call(server, "get_tab", {{"id", hotelId}}).value;
    const std::pair<const char*, Json> changes[] = {
        {"add_note", {{"id", hotelId}, {"note", "nicht gespeichert"}}},
        {"set_reminder", {{"id", hotelId}, {"iso_date", "2030-01-01"}}},
        {"add_note", {{"id", hotelId}, {"note", "wieder nicht"}}}, // each failure is answered
    };
    for (const auto& change : changes) {
        const char* const tool = change.first;
        const Json& args = change.second;
        SCOPED_TRACE(tool);
        withoutRoomToWrite([&] {
            ToolAnswer a = call(server, tool, args);
            EXPECT_TRUE(a.isError);
            EXPECT_TRUE(a.text.starts_with("Speichern fehlgeschlagen: ")) << a.text;
            EXPECT_GT(a.text.size(), std::string("Speichern fehlgeschlagen: ").size());
        });
        Json now = call(server, "get_tab", {{"id", hotelId}}).value;
        EXPECT_EQ(now, noteBefore);
        EXPECT_EQ(readFile(file), before);
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) // no temporary file left behind
        EXPECT_TRUE(entry.path().filename() == "library.json" || entry.path().filename() == ".library.json.lock")
            << entry.path();
    // With room again, the next change is saved.
    ASSERT_FALSE(call(server, "add_note", {{"id", hotelId}, {"note", "gespeichert"}}).isError);
    EXPECT_EQ(LibraryStore(file).load().tab(*Uuid::parse(hotelId))->note, "gespeichert");
}

// ------------------------------------------------------------------------------------------------
// Serving loop

namespace {

// Runs the serving loop over two pipes: `feed` writes the input into the given descriptor (on its
// own thread, so a full pipe cannot stall the test), and the server's whole output is returned.
std::string serveThroughPipes(const std::filesystem::path& file, const std::function<void(int)>& feed) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::thread writer([&] {
        feed(in[1]);
        ::close(in[1]);
    });
    MCPServer server{LibraryStore(file)};
    server.serve(in[0], out[1]);
    writer.join();
    ::close(out[1]);
    ::close(in[0]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    return output;
}

} // namespace

TEST_F(MCPServerTest, ServeAnswersLineByLineUntilInputEnds) {
    std::string input = "\n   \n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                        "[1]\n"
                        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
                        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}"; // last line without line feed
    std::string output = serveThroughPipes(file, [&](int fd) {
        std::size_t done = 0; // in chunks of 7 bytes, so lines arrive split
        while (done < input.size()) {
            ssize_t n = ::write(fd, input.data() + done, std::min<std::size_t>(7, input.size() - done));
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    });
    EXPECT_EQ(output, std::string(parseError) + "\n" + R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n" +
                          R"({"id":2,"jsonrpc":"2.0","result":{}})" "\n");
}

// Requests a client sends before the answers to the ones before: the writing calls among them are
// carried by one save (one rename of the library file), each answered once it is on disk, in order;
// a reading call after them is answered from what is saved. A failed save is every carried call's
// answer, and none of their changes stays. All requests are in the pipe before the server reads, so
// the batch is the same on every run.
TEST_F(MCPServerTest, WritingCallsSentTogetherAreCarriedByOneSave) {
    auto request = [](int id, const std::string& name, const Json& args) {
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}}
                   .dump() + "\n";
    };
    auto serveAll = [&](const std::string& input) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(in[1]);
        MCPServer server{LibraryStore(file)};
        server.serve(in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        std::vector<Json> answers;
        std::string output;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
        return answers;
    };
    int renames = 0;
    fileio::watchDurableCalls([&](fileio::DurableCall call, const std::filesystem::path& path) {
        if (call == fileio::DurableCall::rename && path == file) ++renames;
    });

    writeLibrary(smallLibrary());
    std::string input = request(1, "add_note", {{"id", hotelId}, {"note", "eins"}}) +
                        request(2, "add_note", {{"id", rustId}, {"note", "zwei"}}) +
                        request(3, "set_reminder", {{"id", strayId}, {"iso_date", "2031-05-06T07:08:09Z"}}) +
                        request(4, "add_note", {{"id", hotelId}, {"note", "drei"}}) +
                        request(5, "get_tab", {{"id", hotelId}});
    std::vector<Json> answers = serveAll(input);
    EXPECT_EQ(renames, 1);
    ASSERT_EQ(answers.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(answers[i].at("id"), i + 1);
        EXPECT_FALSE(answers[i].at("result").at("isError").get<bool>()) << answers[i].dump();
    }
    // Each answer tells the tab as saved with all the changes of the batch.
    EXPECT_EQ(Json::parse(answers[0]["result"]["content"][0]["text"].get<std::string>())["note"], "drei");
    EXPECT_EQ(Json::parse(answers[4]["result"]["content"][0]["text"].get<std::string>())["note"], "drei");
    const LibraryData saved = LibraryStore(file).load();
    EXPECT_EQ(saved.tab(*Uuid::parse(hotelId))->note, "drei");
    EXPECT_EQ(saved.tab(*Uuid::parse(rustId))->note, "zwei");
    EXPECT_EQ(Fmt::iso(*saved.tab(*Uuid::parse(strayId))->reminderAt), "2031-05-06T07:08:09Z");

    // A failed save: every call it carried answers its failure, and the file keeps what it had.
    const std::string before = readFile(file);
    renames = 0;
    std::vector<Json> failed;
    withoutRoomToWrite([&] {
        failed = serveAll(request(7, "add_note", {{"id", hotelId}, {"note", "verloren"}}) +
                          request(8, "add_note", {{"id", rustId}, {"note", "auch verloren"}}));
    });
    fileio::watchDurableCalls({});
    EXPECT_EQ(renames, 0);
    ASSERT_EQ(failed.size(), 2u);
    for (const Json& a : failed) {
        EXPECT_TRUE(a.at("result").at("isError").get<bool>());
        EXPECT_TRUE(a["result"]["content"][0]["text"].get<std::string>().starts_with("Speichern fehlgeschlagen: "))
            << a.dump();
    }
    EXPECT_EQ(failed[0].at("id"), 7);
    EXPECT_EQ(failed[1].at("id"), 8);
    EXPECT_EQ(readFile(file), before);
}

TEST_F(MCPServerTest, ServeRefusesAnOverlongLineAndGoesOn) {
    std::string output = serveThroughPipes(file, [](int fd) {
        std::string chunk(1 << 20, ' ');
        chunk.front() = '"';
        for (std::size_t sent = 0; sent <= MCPServer::maxLineBytes; sent += chunk.size())
            if (::write(fd, chunk.data(), chunk.size()) < 0) break;
        std::string rest = "\"\n{\"id\":3,\"method\":\"ping\"}\n";
        [[maybe_unused]] auto n = ::write(fd, rest.data(), rest.size());
    });
    EXPECT_EQ(output, std::string(parseError) + "\n" + R"({"id":3,"jsonrpc":"2.0","result":{}})" "\n");
}

} // namespace

// ------------------------------------------------------------------------------------------------
// The end of a session and other programs, with the real program

namespace {

// A library big enough that its save takes a moment, with tab 1 to note.
void writeBigLibrary(const std::filesystem::path& file) {
    LibraryData data;
    for (int n = 1; n <= 3000; ++n) {
        SavedTab tab = kobalind::testing::numberedTab(n);
        tab.text = std::string(2000, 'a' + n % 26);
        data.tabs.push_back(std::move(tab));
    }
    LibraryStore(file).save(data);
}

std::string noteLine(int id, const std::string& note) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "add_note"}, {"arguments", {{"id", kobalind::testing::numberedId(1).string()}, {"note", note}}}}}}
               .dump() + "\n";
}

// `kobalind-cli mcp` on the file with pipes on its standard input, output and error, optionally
// under a file size limit that lets no save through.
struct RunningServer {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string pending; // output read past the last line taken

    RunningServer(const std::filesystem::path& file, bool noRoomToWrite = false) {
        int i[2], o[2], e[2];
        if (::pipe(i) != 0 || ::pipe(o) != 0 || ::pipe(e) != 0) throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::dup2(i[0], 0);
            ::dup2(o[1], 1);
            ::dup2(e[1], 2);
            for (int fd : {i[0], i[1], o[0], o[1], e[0], e[1]}) ::close(fd);
            if (noRoomToWrite) {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit tiny{64, 64};
                ::setrlimit(RLIMIT_FSIZE, &tiny);
            }
            ::execl(KOBALIND_CLI_PATH, KOBALIND_CLI_PATH, "mcp", "--library", file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(i[0]);
        ::close(o[1]);
        ::close(e[1]);
        in = i[1];
        out = o[0];
        err = e[0];
    }
    ~RunningServer() {
        closeInput();
        if (pid > 0) wait();
        for (int fd : {out, err})
            if (fd >= 0) ::close(fd);
    }
    void send(const std::string& line) { ASSERT_EQ(::write(in, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
    void closeInput() {
        if (in >= 0) ::close(in);
        in = -1;
    }
    // The next answer line, parsed.
    Json answer() {
        for (;;) {
            if (auto at = pending.find('\n'); at != std::string::npos) {
                std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                return Json::parse(line);
            }
            char buffer[4096];
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) return Json();
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Standard error until it holds `text` (or ends).
    std::string errorsUntil(const std::string& text) {
        std::string all;
        char buffer[4096];
        while (all.find(text) == std::string::npos) {
            ssize_t n = ::read(err, buffer, sizeof buffer);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    // The exit status, or 128 + the signal that ended the program.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

const SavedTab* firstTab(const LibraryData& data) { return data.tab(kobalind::testing::numberedId(1)); }

} // namespace

// Standard input closed right after a note, or SIGTERM right after its answer: the program waits for
// the save before it ends, and the file is whole.
TEST_F(MCPServerTest, TheProgramSavesTheLastChangeBeforeItEnds) {
    for (const char* end : {"input closed", "SIGTERM", "SIGHUP"}) {
        SCOPED_TRACE(end);
        writeBigLibrary(file);
        RunningServer server(file);
        server.send(noteLine(1, end));
        if (std::string(end) == "input closed") {
            server.closeInput();
        } else {
            Json a = server.answer();
            ASSERT_FALSE(a["result"]["isError"].get<bool>()) << a.dump();
            ::kill(server.pid, std::string(end) == "SIGTERM" ? SIGTERM : SIGHUP);
        }
        EXPECT_EQ(server.wait(), 0);
        LibraryStore::ReadResult read = LibraryStore(file).read();
        ASSERT_EQ(read.status, LibraryStore::ReadResult::Status::ok);
        EXPECT_EQ(read.data.tabs.size(), 3000u);
        ASSERT_NE(firstTab(read.data), nullptr);
        EXPECT_EQ(firstTab(read.data)->note, end);
    }
}

// Ten servers (ten AI clients) write at once: each answer comes only once the file holds its note,
// whichever server's save carried it, so killing every server right after its answer loses nothing;
// no change record stays beside the file.
TEST_F(MCPServerTest, ServersWritingAtOnceEachAnswerOnlyOnceTheirNoteIsOnDisk) {
    writeBigLibrary(file);
    auto call = [](int id, const std::string& name, Json arguments) {
        return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                    {"params", {{"name", name}, {"arguments", std::move(arguments)}}}}
                   .dump() + "\n";
    };
    constexpr int clients = 10;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<RunningServer>> servers;
        for (int n = 1; n <= clients; ++n) {
            servers.push_back(std::make_unique<RunningServer>(file));
            servers.back()->send(call(1, "get_tab", {{"id", kobalind::testing::numberedId(n).string()}}));
        }
        for (auto& server : servers) ASSERT_FALSE(server->answer()["result"]["isError"].get<bool>());
        for (int n = 1; n <= clients; ++n) {
            const std::string note = "Klient " + std::to_string(n) + " Runde " + std::to_string(round);
            servers[n - 1]->send(call(2, "add_note", {{"id", kobalind::testing::numberedId(n).string()}, {"note", note}}));
        }
        for (auto& server : servers) {
            const Json answer = server->answer();
            ::kill(server->pid, SIGKILL);
            EXPECT_FALSE(answer["result"]["isError"].get<bool>()) << answer.dump();
        }
        servers.clear();
        const LibraryStore::ReadResult read = LibraryStore(file).read();
        ASSERT_EQ(read.status, LibraryStore::ReadResult::Status::ok);
        EXPECT_EQ(read.data.tabs.size(), 3000u);
        for (int n = 1; n <= clients; ++n) {
            const SavedTab* tab = read.data.tab(kobalind::testing::numberedId(n));
            ASSERT_NE(tab, nullptr);
            EXPECT_EQ(tab->note, "Klient " + std::to_string(n) + " Runde " + std::to_string(round));
        }
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename().string().find(".change-"), std::string::npos) << entry.path();
    }
}

// A save that fails is the answer of the call and goes to standard error; nothing of the change is
// kept, so the program ends with nothing unsaved.
TEST_F(MCPServerTest, TheProgramReportsAFailedSave) {
    writeBigLibrary(file);
    const std::string before = readFile(file);
    RunningServer server(file, true);
    server.send(noteLine(1, "nicht gespeichert"));
    Json a = server.answer();
    EXPECT_TRUE(a["result"]["isError"].get<bool>()) << a.dump();
    EXPECT_TRUE(a["result"]["content"][0]["text"].get<std::string>().starts_with("Speichern fehlgeschlagen: "));
    EXPECT_NE(server.errorsUntil("Speichern fehlgeschlagen").find("Speichern fehlgeschlagen"), std::string::npos);
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_tab","arguments":{"id":")" +
                kobalind::testing::numberedId(1).string() + R"("}}})" "\n");
    Json tab = server.answer();
    EXPECT_FALSE(tab["result"]["isError"].get<bool>()) << tab.dump();
    EXPECT_EQ(tab["result"]["content"][0]["text"].get<std::string>().find("nicht gespeichert"), std::string::npos);
    server.closeInput();
    EXPECT_EQ(server.wait(), 0);
    EXPECT_EQ(readFile(file), before);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) // no copy of an unsaved library
        EXPECT_FALSE(entry.path().filename().string().starts_with("library.ungespeichert")) << entry.path();
}

// A change another program makes to the file while the server's save waits for the store's lock is
// kept: the save merges, and the call answers once the merge is written.
TEST_F(MCPServerTest, AChangeAnotherProgramMadeWhileASaveWaitedIsKept) {
    writeLibrary(smallLibrary());
    MCPServer server{LibraryStore(file)};
    ASSERT_FALSE(call(server, "list_topics").isError);
    std::optional<ToolAnswer> answer;
    {
        // Another program holds the store's lock (the server's writer waits for it) and writes.
        std::optional<fileio::FileLock> held;
        held.emplace(fileio::lockFileFor(file));
        ASSERT_TRUE(held->held());
        std::jthread client([&] { answer = call(server, "add_note", {{"id", hotelId}, {"note", "vom Server"}}); });
        Json theirs = smallLibrary();
        theirs["tabs"][1]["note"] = "von der App";
        writeFile(folder / "neu.json", theirs.dump());
        std::filesystem::rename(folder / "neu.json", file);
        held.reset(); // let go: the server's save goes on (and the client's call ends)
    }
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->isError) << answer->text;
    const LibraryData onDisk = LibraryStore(file).load();
    EXPECT_EQ(onDisk.tab(*Uuid::parse(hotelId))->note, "vom Server");
    EXPECT_EQ(onDisk.tab(*Uuid::parse(rustId))->note, "von der App");
    EXPECT_EQ(call(server, "get_tab", {{"id", rustId}}).value["note"], "von der App");
}
