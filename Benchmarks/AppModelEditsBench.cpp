// How long one edit through the app model keeps the main thread, for delete, dismissing a tab's hints
// and saving the detail sheet, at 10,000 and 100,000 synthetic tabs. Reported per edit:
//   - the benchmark's time: the call on the main thread, with the library's writer idle (the change);
//   - write_ms: from the call's return until the file is written (the writer thread's save);
//   - busy_ms: the same call made while the writer is still saving the edit before it (back-to-back
//     edits: the call may wait while the writer takes its copy of the library).
// Files go to the temporary folder ($TMPDIR, else /tmp); mind which file system that is.

#include <Kobalind/Model/AppModel.h>
#include <Kobalind/Services/LoginItem.h>

#include <KobalindCore/Store/Library.h>
#include <KobalindCore/Store/Store.h>
#include <KobalindCore/Text/Embedder.h>
#include "SyntheticLibrary.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <map>
#include <memory>

using namespace kobalind;
using namespace kobalind::app;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class NoLoginItem final : public LoginItem {
  public:
    Status status() const override { return Status::notRegistered; }
    std::optional<std::string> setEnabled(bool) override { return std::nullopt; }
};

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "AppModelEditsBench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

struct Setup {
    QTemporaryDir dir;
    std::shared_ptr<Library> library;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<AppModel> model;
};

Setup& setup(std::size_t tabs) {
    static std::map<std::size_t, std::unique_ptr<Setup>> setups;
    auto& s = setups[tabs];
    if (!s) {
        application();
        s = std::make_unique<Setup>();
        const std::string file = (s->dir.path() + "/library.json").toStdString();
        SyntheticLibrary::writeTo(file, SyntheticLibrary::make(tabs, 42));
        s->library = std::make_shared<Library>(LibraryStore{file});
        s->settings = std::make_unique<QSettings>(s->dir.path() + "/settings.conf", QSettings::IniFormat);
        AppEnvironment env;
        env.settings = s->settings.get();
        env.loginItem = std::make_shared<NoLoginItem>();
        s->model = std::make_unique<AppModel>(s->library, std::make_shared<Embedder>(false), env);
    }
    return *s;
}

// Runs `edit` on a tab picked by `pick` once per iteration and fills the three figures.
template <typename Pick, typename Edit>
void measure(benchmark::State& state, Pick pick, Edit edit) {
    Setup& s = setup(static_cast<std::size_t>(state.range(0)));
    double write = 0, busy = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        s.library->flush();
        const SavedTab tab = pick(s.library->data(), i++);
        auto start = Clock::now();
        edit(*s.model, tab);
        const auto change = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(change).count());

        start = Clock::now();
        s.library->flush();
        write += ms(Clock::now() - start);

        // Back to back: the next edit right after this one was handed to the writer. Both tabs are
        // picked first: finding a tab is the caller's work, not the edit's.
        const SavedTab second = pick(s.library->data(), i++);
        const SavedTab third = pick(s.library->data(), i++);
        edit(*s.model, second);
        start = Clock::now();
        edit(*s.model, third);
        busy += ms(Clock::now() - start);
        QCoreApplication::processEvents();
    }
    s.library->flush();
    const double n = static_cast<double>(state.iterations());
    state.counters["write_ms"] = write / n;
    state.counters["busy_ms"] = busy / n;
    state.counters["tabs"] = static_cast<double>(s.library->data().tabs.size());
}

// A tab spread over the library.
SavedTab anyTab(const LibraryData& data, std::size_t i) { return data.tabs[(i * 7919) % data.tabs.size()]; }

SavedTab hintedTab(const LibraryData& data, std::size_t i) {
    const Hint& hint = data.hints[i % data.hints.size()];
    const SavedTab* tab = data.tab(hint.tabId);
    return tab ? *tab : anyTab(data, i);
}

void BM_Delete(benchmark::State& state) {
    measure(state, anyTab, [](AppModel& model, const SavedTab& tab) { model.remove(tab); });
}

void BM_DismissHint(benchmark::State& state) {
    measure(state, hintedTab, [](AppModel& model, const SavedTab& tab) { model.dismissHint(tab); });
}

void BM_SaveTab(benchmark::State& state) {
    measure(state, anyTab, [](AppModel& model, SavedTab tab) {
        tab.note = "Notiz " + std::to_string(tab.note.size());
        model.save(tab);
    });
}

// Operations that hand a copy of the library to the pool: the call's time on the main thread.
void BM_AskCall(benchmark::State& state) {
    Setup& s = setup(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const auto start = Clock::now();
        s.model->ask("kubernetes upgrade");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        while (s.model->chatBusy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
}

// The manual hint search: from the call until its hints are stored (it runs on the pool).
void BM_GenerateHints(benchmark::State& state) {
    Setup& s = setup(static_cast<std::size_t>(state.range(0)));
    s.model->updateContext([](UserContext& context) { context.freeText = "kubernetes cluster upgrade"; });
    s.library->flush();
    for (auto _ : state) {
        const auto start = Clock::now();
        bool done = false;
        s.model->generateHints(false, [&](int) { done = true; });
        while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        s.library->flush();
    }
}

} // namespace

BENCHMARK(BM_AskCall)->Arg(10'000)->Arg(100'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateHints)->Arg(10'000)->Arg(100'000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Delete)->Arg(10'000)->Arg(100'000)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DismissHint)->Arg(10'000)->Arg(100'000)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTab)->Arg(10'000)->Arg(100'000)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
