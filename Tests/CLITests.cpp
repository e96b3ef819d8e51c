/*
 * Runs kobalind-cli as a child process through runProcess, with a private HOME inside a mkdtemp
 * folder, and checks the help and usage texts, the info command, and the mcp server, which reads
 * JSON-RPC requests line by line on stdin and answers on stdout. writeLibrary seeds library files
 * that each hold one tab with a fixed id, getTabRequest asks for that tab, and servedTitle pulls
 * the title out of the single answer line. Giving each library a different title therefore shows
 * which file the server resolved a path to. The last test forks by hand, so that the output pipe
 * has no reader before the server answers.
 */
#include "ProcessRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>

using namespace kobalind::testing;
using Json = nlohmann::json;

namespace {

const std::string cli = KOBALIND_CLI_PATH;
// Shared by writeLibrary and getTabRequest: every seeded library holds exactly this one tab, so a
// get_tab answer's title tells which file was read.
const std::string tabId = "6F9619FF-8B86-4011-B42D-00C04FC964FF";

class CLITest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so after the call pattern holds the created
        // folder's name; the ASSERT stops the test before folder is used.
        char pattern[] = "/tmp/kobalind-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
        home = folder / "home";
        std::filesystem::create_directories(home);
    }
    // Removes the home and every library the test wrote, as all of them lie under folder.
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A home of our own, so the default library path is known and the user's real one untouched.
    ProcessOptions options(std::string input = {}) const {
        ProcessOptions o;
        o.input = std::move(input);
        o.env["HOME"] = home.string();
        // With XDG_DATA_HOME cleared, the default library path falls under HOME/.local/share, as
        // InfoPrintsThreeLines expects.
        o.env["XDG_DATA_HOME"] = std::nullopt;
        o.env["KOBALIND_NO_SEMANTIC"] = "";
        return o;
    }

    static void writeLibrary(const std::filesystem::path& path, const std::string& title) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << Json{{"tabs", {{{"id", tabId}, {"url", "https://example.org/"}, {"title", title}}}}}.dump();
    }

    static std::string getTabRequest() {
        // The trailing newline ends the request line, since the server reads one request per line.
        return Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                    {"params", {{"name", "get_tab"}, {"arguments", {{"id", tabId}}}}}}
                   .dump() +
               "\n";
    }

    // The title of the tab that the server answering `result` found.
    static std::string servedTitle(const ProcessResult& result) {
        auto lines = splitLines(result.out);
        if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
        Json answer = Json::parse(lines[0]);
        if (answer["result"]["isError"].get<bool>()) return "<" + answer["result"]["content"][0]["text"].get<std::string>() + ">";
        // The tool result's text is itself JSON, so it is parsed a second time to reach the title.
        return Json::parse(answer["result"]["content"][0]["text"].get<std::string>())["title"];
    }

    std::filesystem::path folder, home;
};

TEST_F(CLITest, WithoutCommandPrintsHelpListingTheCommandsInOrder) {
    ProcessResult r = runProcess({cli}, options());
    EXPECT_EQ(r.exitStatus, 0);
    // These are the positions of first occurrences; the help must list selftest, then mcp, then
    // info.
    auto selftest = r.out.find("selftest"), mcp = r.out.find("mcp"), info = r.out.find("info");
    ASSERT_NE(selftest, std::string::npos) << r.out;
    ASSERT_NE(mcp, std::string::npos);
    ASSERT_NE(info, std::string::npos);
    EXPECT_LT(selftest, mcp);
    EXPECT_LT(mcp, info);
    EXPECT_NE(r.out.find("Kobalind: Selbsttest und MCP-Server für die Tab-Bibliothek."), std::string::npos);
    EXPECT_NE(r.out.find("Prüft alle Teile mit Beispiel-Daten in einem Temp-Ordner."), std::string::npos);
    EXPECT_NE(r.out.find("MCP-Server über stdio (für Claude Desktop / Claude Code)."), std::string::npos);
    EXPECT_NE(r.out.find("Zeigt, welche KI-Stufen auf diesem Computer laufen."), std::string::npos);
}

TEST_F(CLITest, HelpTextsOfOptionAndFlag) {
    ProcessResult mcp = runProcess({cli, "mcp", "--help"}, options());
    EXPECT_EQ(mcp.exitStatus, 0);
    EXPECT_NE(mcp.out.find("Pfad zur library.json (Standard: ~/.local/share/Kobalind/library.json)"), std::string::npos)
        << mcp.out;
    ProcessResult selftest = runProcess({cli, "selftest", "--help"}, options());
    EXPECT_EQ(selftest.exitStatus, 0);
    EXPECT_NE(selftest.out.find("--no-ai"), std::string::npos);
    EXPECT_NE(selftest.out.find("Ohne Sprachmodell testen (prüft die Rückfallstufen)."), std::string::npos);
}

TEST_F(CLITest, InfoPrintsThreeLines) {
    ProcessOptions o = options();
    // With KOBALIND_NO_AI present, the first line must report the language model as switched off
    // for this run.
    o.env["KOBALIND_NO_AI"] = "";
    ProcessResult r = runProcess({cli, "info"}, o);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "Sprachmodell: für diesen Lauf ausgeschaltet");
    EXPECT_EQ(lines[1], "Embedder: none-0+bow256");
    EXPECT_EQ(lines[2], "Bibliothek: " + (home / ".local/share/Kobalind/library.json").string());
    EXPECT_TRUE(r.out.ends_with("/library.json\n"));
    // info names the default library but neither reads it nor creates any folder for it.
    EXPECT_FALSE(std::filesystem::exists(home / ".local")); // neither reads nor creates the library
}

TEST_F(CLITest, UsageErrorsGoToStandardErrorWithNonZeroStatus) {
    // Each case misuses the CLI: info given --library, --library with no value, an unknown option
    // name, an unknown command, and a flag given a value.
    const std::vector<std::vector<std::string>> cases = {
        {cli, "info", "--library", "x"},
        {cli, "mcp", "--library"},
        {cli, "mcp", "--bibliothek", "x"},
        {cli, "verstecken"},
        {cli, "selftest", "--no-ai=vielleicht"},
    };
    for (const auto& argv : cases) {
        // stdin carries a valid request, so a command that wrongly started the server would answer
        // on stdout and fail the empty-output check.
        ProcessResult r = runProcess(argv, options(getTabRequest()));
        std::string shown;
        for (const auto& a : argv) shown += a + " ";
        EXPECT_NE(r.exitStatus, 0) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("Error"), std::string::npos) << shown << r.err;
    }
}

TEST_F(CLITest, McpWithInputClosedAtOnceEndsQuietly) {
    // With no input, stdin ends at once: the server exits 0, prints nothing, and creates no
    // library file.
    ProcessResult r = runProcess({cli, "mcp", "--library", (folder / "library.json").string()}, options());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(folder / "library.json"));
}

TEST_F(CLITest, McpLibraryPathsExpandTildeAndResolveRelativeToTheWorkingFolder) {
    writeLibrary(home / "libs" / "library.json", "unter home");
    std::filesystem::path work = folder / "work";
    writeLibrary(work / "data" / "library.json", "relativ");
    writeLibrary(home / ".local/share/Kobalind/library.json", "standard");

    ProcessOptions o = options(getTabRequest());
    // The tilde expands to the HOME given in options().
    EXPECT_EQ(servedTitle(runProcess({cli, "mcp", "--library", "~/libs/library.json"}, o)), "unter home");
    // The home folder itself: a library that exists but cannot be read.
    EXPECT_EQ(servedTitle(runProcess({cli, "mcp", "--library", "~"}, o)),
              "<Bibliothek kann nicht gelesen werden; nichts gespeichert>");
    // From here on, relative library paths resolve against work, and the default path still lies
    // under HOME.
    o.workingDirectory = work;
    EXPECT_EQ(servedTitle(runProcess({cli, "mcp", "--library", "data/library.json"}, o)), "relativ");
    EXPECT_EQ(servedTitle(runProcess({cli, "mcp"}, o)), "standard");
    // A user without a home keeps the tilde as an ordinary character, as does a tilde later on.
    writeLibrary(work / "~kobalind-niemand" / "library.json", "kein Benutzer");
    EXPECT_EQ(servedTitle(runProcess({cli, "mcp", "--library", "~kobalind-niemand/library.json"}, o)), "kein Benutzer");
    // A tilde that is not at the start stays literal; data/~/library.json does not exist, and the
    // server answers with a tool error instead of failing.
    EXPECT_EQ(servedTitle(runProcess({cli, "mcp", "--library", "data/~/library.json"}, o)), "<Tab nicht gefunden>");
}

TEST_F(CLITest, McpAnswersEveryRequestAndASecondProcessSeesItsWrites) {
    const std::filesystem::path library = folder / "library.json";
    writeLibrary(library, "Seite");
    std::string input;
    // Of the five input lines, only initialize, tools/list and the tools/call have ids, so exactly
    // three answer lines are expected; the notification and the blank line get none.
    input += R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})" "\n";
    input += R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n";
    input += "\n";
    input += R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
    input += Json{{"jsonrpc", "2.0"}, {"id", "note"}, {"method", "tools/call"},
                  {"params", {{"name", "add_note"}, {"arguments", {{"id", tabId}, {"note", "gelesen"}}}}}}
                 .dump() +
             "\n";
    ProcessResult first = runProcess({cli, "mcp", "--library", library.string()}, options(input));
    EXPECT_EQ(first.exitStatus, 0);
    EXPECT_EQ(first.err, "");
    auto lines = splitLines(first.out);
    ASSERT_EQ(lines.size(), 3u) << first.out;
    EXPECT_NE(lines[0].find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
    EXPECT_EQ(Json::parse(lines[1])["result"]["tools"].size(), 7u);
    // A string id is echoed back as given.
    EXPECT_NE(lines[2].find(R"("id":"note")"), std::string::npos);
    EXPECT_NE(lines[2].find(R"("isError":false)"), std::string::npos);

    // A separate process reading the same file sees the note, so the first server's write reached
    // disk.
    ProcessResult second = runProcess({cli, "mcp", "--library", library.string()}, options(getTabRequest()));
    Json answer = Json::parse(splitLines(second.out).at(0));
    EXPECT_EQ(Json::parse(answer["result"]["content"][0]["text"].get<std::string>())["note"], "gelesen");
}

TEST_F(CLITest, McpEndsQuietlyWhenItsReaderGoesAway) {
    // The client closes our output before we answer: no SIGPIPE death, status 0.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child builds its own stdin holding one ping, closed after writing, so the server
        // reads one request and then end of input; exit codes 90, 91 and 127 mark setup failures
        // apart from the server's own status.
        int in[2];
        if (::pipe(in) != 0) ::_exit(90);
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
        if (::write(in[1], line.data(), line.size()) < 0) ::_exit(91);
        ::close(in[1]);
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::signal(SIGPIPE, SIG_DFL);
        ::execl(cli.c_str(), cli.c_str(), "mcp", "--library", "/nonexistent/library.json", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[0]);
    ::close(out[1]);
    // Parent and child have both closed out[0], so the pong is written to a pipe with no reader;
    // with SIGPIPE reset to its default in the child, only the server's own handling keeps it
    // alive.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A signal death is reported with its number.
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
