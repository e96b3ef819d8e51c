// A "search_tabs" call end to end through the MCP server (request line in, answer line out) on
// synthetic libraries of 1,000 and 10,000 tabs.
//   Warm: the file stays as it is between calls.
//   Cold: the file's modification time changes before each call, so the server reads, decodes
//         and prepares the library again for each one.
// Each call is timed on its own; p50 and p90 of the calls are reported in milliseconds next to
// the mean. For comparison, Load is the store's plain load of the same file, and IndexAlone the
// search index on the loaded library as it is (its cached vectors are of another embedder kind,
// so each query computes every tab's vector): cold should stay within Load + IndexAlone.
// NoteThenSearch times an "add_note" and the search right after it.
// NoteBesidePlainWrite times an "add_note" (answered once the file is on disk) and, in the same
// iteration, a plain write + fsync + rename of as many bytes into the same folder: the ratio is what
// the note costs beyond writing the file at all. At 100,000 tabs the file is about 400 MB, so run it
// with TMPDIR on a disk with room (e.g. TMPDIR=/work/data).
// Files go to the temporary folder ($TMPDIR, else /tmp).

#include <KobalindCore/UseCases/MCPServer.h>
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/Store/Store.h>
#include "SyntheticLibrary.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace kobalind;

namespace {

const char* benchFolderName() {
    static char name[4096] = {};
    if (name[0] == '\0') {
        std::string pattern = (paths::temporaryDirectory() / "kobalind-mcpbench-XXXXXX").string();
        if (pattern.size() >= sizeof name || !::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        std::copy(pattern.begin(), pattern.end(), name);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(benchFolderName(), ec);
        });
    }
    return name;
}

const std::filesystem::path& libraryFile(std::size_t tabs) {
    static std::map<std::size_t, std::filesystem::path> files;
    auto it = files.find(tabs);
    if (it == files.end()) {
        std::filesystem::path file = std::filesystem::path(benchFolderName()) / ("library-" + std::to_string(tabs) + ".json");
        SyntheticLibrary::writeTo(file, SyntheticLibrary::make(tabs, 42));
        it = files.emplace(tabs, file).first;
    }
    return it->second;
}

// Queries in the words the synthetic pages are made of, cycled call by call.
const std::vector<std::string>& requestLines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        int id = 0;
        for (const char* query : {"Fahrplan Bahnhof Zürich", "thread mutex atomic", "solar energy study",
                                  "Rezept Küche", "database schema storage", "compiler template iterator"}) {
            nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", id++}, {"method", "tools/call"},
                                      {"params", {{"name", "search_tabs"}, {"arguments", {{"query", query}, {"limit", 10}}}}}};
            out.push_back(request.dump());
        }
        return out;
    }();
    return lines;
}

void touch(const std::filesystem::path& file) {
    timespec now[2];
    ::clock_gettime(CLOCK_REALTIME, &now[0]);
    now[1] = now[0];
    if (::utimensat(AT_FDCWD, file.c_str(), now, 0) != 0) throw std::runtime_error("utimensat failed");
}

void report(benchmark::State& state, std::vector<double>& millis) {
    if (millis.empty()) return;
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p90_ms"] = millis[millis.size() * 9 / 10];
}

void runSearches(benchmark::State& state, bool cold) {
    const auto& file = libraryFile(static_cast<std::size_t>(state.range(0)));
    MCPServer server{LibraryStore(file)};
    const auto& lines = requestLines();
    // The embedder is made on the first search of a process; that is not what is measured here.
    if (!server.handle(lines[0])) state.SkipWithError("no answer");
    std::vector<double> millis;
    std::size_t n = 0;
    for (auto _ : state) {
        if (cold) touch(file);
        auto start = std::chrono::steady_clock::now();
        auto answer = server.handle(lines[n++ % lines.size()]);
        auto end = std::chrono::steady_clock::now();
        if (!answer || answer->find(R"("isError":false)") == std::string::npos) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(answer);
        double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        millis.push_back(seconds * 1e3);
    }
    report(state, millis);
}

void SearchWarm(benchmark::State& state) { runSearches(state, false); }
void SearchCold(benchmark::State& state) { runSearches(state, true); }

// An "add_note" and the "search_tabs" right after it, call after call: the note answers once the
// file with the change is on disk, and the search then embeds only the noted tab anew. Reported: p50 and p90 of each of the two calls.
void NoteThenSearch(benchmark::State& state) {
    const auto& file = libraryFile(static_cast<std::size_t>(state.range(0)));
    const std::string tabId = LibraryStore(file).load().tabs.front().id.string();
    MCPServer server{LibraryStore(file)};
    const auto& lines = requestLines();
    if (!server.handle(lines[0])) state.SkipWithError("no answer");
    std::vector<double> notes, searches;
    std::size_t n = 0;
    for (auto _ : state) {
        nlohmann::json note = {{"jsonrpc", "2.0"}, {"id", 100}, {"method", "tools/call"},
                               {"params", {{"name", "add_note"}, {"arguments", {{"id", tabId}, {"note", "Notiz " + std::to_string(n)}}}}}};
        const std::string noteLine = note.dump();
        auto start = std::chrono::steady_clock::now();
        auto noted = server.handle(noteLine);
        auto between = std::chrono::steady_clock::now();
        auto answer = server.handle(lines[n++ % lines.size()]);
        auto end = std::chrono::steady_clock::now();
        for (const auto& line : {noted, answer})
            if (!line || line->find(R"("isError":false)") == std::string::npos) state.SkipWithError("call failed");
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        notes.push_back(std::chrono::duration<double, std::milli>(between - start).count());
        searches.push_back(std::chrono::duration<double, std::milli>(end - between).count());
    }
    server.flush();
    std::sort(notes.begin(), notes.end());
    std::sort(searches.begin(), searches.end());
    if (notes.empty()) return;
    state.counters["note_p50_ms"] = notes[notes.size() / 2];
    state.counters["note_p90_ms"] = notes[notes.size() * 9 / 10];
    state.counters["search_p50_ms"] = searches[searches.size() / 2];
    state.counters["search_p90_ms"] = searches[searches.size() * 9 / 10];
}

// The same number of bytes as `file` written to a new file beside it, synced and renamed into place:
// what any save of the library costs at the least.
double plainWriteMillis(const std::filesystem::path& file, const std::string& bytes) {
    const std::filesystem::path temporary = file.parent_path() / "plain.tmp", target = file.parent_path() / "plain.json";
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open failed");
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("write failed");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) throw std::runtime_error("sync failed");
    ::close(fd);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void NoteBesidePlainWrite(benchmark::State& state) {
    const auto& file = libraryFile(static_cast<std::size_t>(state.range(0)));
    std::string bytes;
    {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string tabId = LibraryStore(file).load().tabs.front().id.string();
    MCPServer server{LibraryStore(file)};
    if (!server.handle(requestLines()[0])) state.SkipWithError("no answer"); // read, as a client's first call
    std::vector<double> notes, plains;
    std::size_t n = 0;
    for (auto _ : state) {
        nlohmann::json note = {{"jsonrpc", "2.0"}, {"id", 100}, {"method", "tools/call"},
                               {"params", {{"name", "add_note"}, {"arguments", {{"id", tabId}, {"note", "Notiz " + std::to_string(n++)}}}}}};
        const std::string line = note.dump();
        const auto start = std::chrono::steady_clock::now();
        auto noted = server.handle(line);
        const double noteMillis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!noted || noted->find(R"("isError":false)") == std::string::npos) state.SkipWithError("note failed");
        const double plainMillis = plainWriteMillis(file, bytes);
        state.SetIterationTime(noteMillis / 1e3);
        notes.push_back(noteMillis);
        plains.push_back(plainMillis);
    }
    std::filesystem::remove(file.parent_path() / "plain.json");
    if (notes.empty()) return;
    std::sort(notes.begin(), notes.end());
    std::sort(plains.begin(), plains.end());
    state.counters["note_p50_ms"] = notes[notes.size() / 2];
    state.counters["note_p90_ms"] = notes[notes.size() * 9 / 10];
    state.counters["plain_p50_ms"] = plains[plains.size() / 2];
    state.counters["plain_p90_ms"] = plains[plains.size() * 9 / 10];
    state.counters["ratio_p50"] = notes[notes.size() / 2] / plains[plains.size() / 2];
    state.counters["file_mb"] = static_cast<double>(bytes.size()) / 1e6;
}

void Load(benchmark::State& state) {
    LibraryStore store(libraryFile(static_cast<std::size_t>(state.range(0))));
    std::vector<double> millis;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        LibraryData data = store.load();
        benchmark::DoNotOptimize(data);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, millis);
}

void IndexAlone(benchmark::State& state) {
    LibraryData data = LibraryStore(libraryFile(static_cast<std::size_t>(state.range(0)))).load();
    SearchIndex index(std::make_shared<const Embedder>(true));
    const char* queries[] = {"Fahrplan Bahnhof Zürich", "thread mutex atomic", "solar energy study"};
    std::size_t n = 0;
    std::vector<double> millis;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto hits = index.hits(queries[n++ % 3], data, 10);
        benchmark::DoNotOptimize(hits);
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    report(state, millis);
}

} // namespace

BENCHMARK(SearchWarm)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(SearchCold)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NoteThenSearch)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(NoteBesidePlainWrite)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(Load)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(IndexAlone)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
