// Load and save of synthetic libraries, each next to its baseline on the same bytes in the same run:
// simdjson's plain DOM parse (the reading floor) and a plain write+fsync (the writing floor).
// Files go to the temporary folder ($TMPDIR, else /tmp); mind which file system that is.

#include <KobalindCore/Store/LibraryFormat.h>
#include <KobalindCore/Store/LibraryReader.h>
#include <KobalindCore/System/Paths.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Values/LibraryEdits.h>
#include "SyntheticLibrary.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <map>
#include <stdexcept>

using namespace kobalind;

namespace {

struct Sample {
    LibraryData data;
    std::string bytes;
    std::filesystem::path file;
};

// Made on first use and removed at exit; the name lives in a buffer that static destruction leaves alone.
const char* benchFolderName() {
    static char name[4096] = {};
    if (name[0] == '\0') {
        std::string pattern = (paths::temporaryDirectory() / "kobalind-bench-XXXXXX").string();
        if (pattern.size() >= sizeof name || !::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        std::copy(pattern.begin(), pattern.end(), name);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(benchFolderName(), ec);
        });
    }
    return name;
}

std::filesystem::path benchFolder() {
    return benchFolderName();
}

const Sample& sample(std::size_t tabs) {
    static std::map<std::size_t, Sample> samples;
    auto it = samples.find(tabs);
    if (it == samples.end()) {
        Sample s;
        s.data = SyntheticLibrary::make(tabs, 42);
        s.bytes = LibraryStore::encode(s.data);
        s.file = benchFolder() / ("library-" + std::to_string(tabs) + ".json");
        SyntheticLibrary::writeTo(s.file, s.data);
        it = samples.emplace(tabs, std::move(s)).first;
    }
    return it->second;
}

void setBytes(benchmark::State& state, const Sample& s) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes.size()));
    state.counters["MB"] = static_cast<double>(s.bytes.size()) / 1e6;
}

void Load(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    LibraryStore store(s.file);
    for (auto _ : state) {
        LibraryData data = store.load();
        if (data.tabs.size() != s.data.tabs.size()) state.SkipWithError("load lost tabs");
        benchmark::DoNotOptimize(data);
    }
    setBytes(state, s);
}

// The reading floor: a fresh DOM parser over the same bytes, already in a padded buffer in memory.
void PlainParse(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    simdjson::padded_string padded(s.bytes);
    for (auto _ : state) {
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    setBytes(state, s);
}

// The same with one parser kept across iterations (its buffers already allocated).
void PlainParseReusedParser(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    simdjson::padded_string padded(s.bytes);
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    setBytes(state, s);
}

void PlainReadAndParse(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto padded = simdjson::padded_string::load(s.file.string());
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(padded.value()).get(root)) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(root);
    }
    setBytes(state, s);
}

void Decode(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    simdjson::padded_string padded(s.bytes);
    const Date now = kobalind::dateNow();
    for (auto _ : state) {
        auto data = libraryformat::decodePadded(padded.data(), padded.size(), now);
        if (!data) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(data);
    }
    setBytes(state, s);
}

void Save(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    LibraryStore store(s.file);
    for (auto _ : state)
        store.save(s.data);
    setBytes(state, s);
}

// Encoding alone, as save() does it.
void Encode(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    std::string bytes;
    for (auto _ : state) {
        libraryformat::encodeInto(s.data, bytes);
        benchmark::DoNotOptimize(bytes);
    }
    setBytes(state, s);
}

// The writing floor: the same bytes written to a new file in the same folder, fsync'ed and closed.
void PlainWriteFsync(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    const std::string file = (benchFolder() / "plain.json").string();
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (done < s.bytes.size()) {
            ssize_t n = ::write(fd, s.bytes.data() + done, s.bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != s.bytes.size() || ::fsync(fd) != 0) state.SkipWithError("write failed");
        ::close(fd);
    }
    setBytes(state, s);
}

// The writing floor as a save does it: a temporary file in the same folder, written, fsync'ed and
// renamed over the file.
void PlainWriteFsyncRename(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    const std::string file = (benchFolder() / "plain.json").string();
    const std::string temporary = (benchFolder() / ".plain.json.tmp").string();
    for (auto _ : state) {
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (done < s.bytes.size()) {
            ssize_t n = ::write(fd, s.bytes.data() + done, s.bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done != s.bytes.size() || ::fsync(fd) != 0) state.SkipWithError("write failed");
        ::close(fd);
        if (::rename(temporary.c_str(), file.c_str()) != 0) state.SkipWithError("rename failed");
    }
    setBytes(state, s);
}

// A library of the sample's size in a file of its own, and one note of its middle tab changed again
// and again: the edit a user makes most.
class NoteEdits {
  public:
    NoteEdits(const Sample& s, const std::string& name)
        : library_(LibraryStore(written(benchFolder() / (name + ".json"), s))),
          id_(library_.data().tabs.at(library_.data().tabs.size() / 2).id) {}

    void next() {
        const std::string note = "Notiz " + std::to_string(++round_);
        library_.updateTab(id_, [&](SavedTab& tab) { tab.note = note; });
    }
    // Waits until the edits are in the file.
    void flush(benchmark::State& state) {
        library_.flush();
        if (library_.lastError()) state.SkipWithError(library_.lastError()->c_str());
    }

  private:
    static std::filesystem::path written(const std::filesystem::path& file, const Sample& s) {
        SyntheticLibrary::writeTo(file, s.data);
        return file;
    }
    Library library_;
    Uuid id_;
    std::size_t round_ = 0;
};

// The whole save after a one-note edit, as the library's writer does it (from the change until the
// file is renamed into place), to set beside PlainWriteFsyncRename.
void LibrarySaveAfterEdit(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    NoteEdits edits(s, "save-" + std::to_string(state.range(0)));
    for (auto _ : state) {
        edits.next();
        edits.flush(state);
    }
    setBytes(state, s);
}

// What the caller of a one-note edit waits for: Library::updateTab on a library of this size, from the
// call until it returns. The save runs on the library's writer thread; it is waited for outside the
// timed part, so each edit meets an idle writer, as a user's edits do.
void LibraryEdit(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    NoteEdits edits(s, "edit-" + std::to_string(state.range(0)));
    for (auto _ : state) {
        edits.next();
        state.PauseTiming();
        edits.flush(state);
        state.ResumeTiming();
    }
    setBytes(state, s);
}

// Edits back to back without waiting for the writer: an edit may wait while the writer copies the
// library for its next save.
void LibraryEditBurst(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    const std::filesystem::path file = benchFolder() / ("burst-" + std::to_string(state.range(0)) + ".json");
    SyntheticLibrary::writeTo(file, s.data);
    Library library{LibraryStore(file)};
    const Uuid id = library.data().tabs.at(library.data().tabs.size() / 2).id;
    std::size_t round = 0;
    for (auto _ : state) {
        const std::string note = "Notiz " + std::to_string(++round);
        library.updateTab(id, [&](SavedTab& tab) { tab.note = note; });
    }
    library.flush(); // after the timed loop
    setBytes(state, s);
}

// Edits back to back while saves run (the first edit starts one, and every later one finds the writer
// busy or taking its next snapshot): the time of each edit from the call until it returns, its mean
// as the benchmark's time and the longest as "maxMs".
void LibraryEditDuringSave(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    const std::filesystem::path file = benchFolder() / ("during-" + std::to_string(state.range(0)) + ".json");
    SyntheticLibrary::writeTo(file, s.data);
    Library library{LibraryStore(file)};
    const auto& tabs = library.data().tabs;
    std::size_t round = 0;
    double longest = 0;
    for (auto _ : state) {
        const Uuid id = tabs[(round * 7919) % tabs.size()].id;
        const std::string note = "Notiz " + std::to_string(++round);
        const auto start = std::chrono::steady_clock::now();
        library.updateTab(id, [&](SavedTab& tab) { tab.note = note; });
        const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        longest = std::max(longest, took * 1000);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // a user's pace, still inside each save
        state.ResumeTiming();
    }
    library.flush(); // after the timed loop
    state.counters["maxMs"] = longest;
    setBytes(state, s);
}

// A note set the way the app sets it (LibraryEdits::setNote, which also drops the tab's cached vector,
// made from the old note), on an idle writer: the vector cache is shared with the last saved value, so
// dropping one vector copies the cache.
void LibrarySetNote(benchmark::State& state) {
    const Sample& s = sample(static_cast<std::size_t>(state.range(0)));
    const std::filesystem::path file = benchFolder() / ("setnote-" + std::to_string(state.range(0)) + ".json");
    SyntheticLibrary::writeTo(file, s.data);
    Library library{LibraryStore(file)};
    std::size_t round = 0;
    for (auto _ : state) {
        const Uuid id = library.data().tabs[(round * 7919) % library.data().tabs.size()].id;
        const std::string note = "Notiz " + std::to_string(++round);
        library.mutate([&](LibraryData& data) { LibraryEdits::setNote(data, id, note); });
        state.PauseTiming();
        library.flush();
        state.ResumeTiming();
    }
    setBytes(state, s);
}

} // namespace

// 100,000 tabs (about 400 MB) only a few times each: run with --benchmark_filter=/100000 to see the
// reading and writing floors beside the store at the size of a big library.
BENCHMARK(Load)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(Load)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Decode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainParse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainParse)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainParseReusedParser)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainReadAndParse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainReadAndParse)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Save)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(Encode)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWriteFsync)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainWriteFsyncRename)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainWriteFsyncRename)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibrarySaveAfterEdit)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibrarySaveAfterEdit)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibrarySaveAfterEdit)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count of edits: each waits for a whole save outside the timed part, which the run time
// would otherwise multiply.
BENCHMARK(LibraryEdit)->Arg(1000)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryEdit)->Arg(10000)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryEdit)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryEditBurst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryEditBurst)->Arg(100000)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryEditDuringSave)->Arg(1000)->Arg(10000)->Iterations(300)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(LibrarySetNote)->Arg(1000)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibrarySetNote)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibraryEditDuringSave)->Arg(100000)->Iterations(300)->Unit(benchmark::kMillisecond)->UseManualTime();
