// A copy of the library for work on the pool, taken a slice of tabs per turn of the event loop.
#include "SlicedCopy.h"

#include "AppModel.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace kobalind::app {

namespace {

constexpr std::size_t tabsPerSlice = 10'000;

struct SlicedCopy {
    std::shared_ptr<LibraryData> copy;
    std::size_t next = 0;
    std::uint64_t takenAt = 0;
    std::function<void(AppModel&, std::shared_ptr<LibraryData>, std::uint64_t)> done;
};

void continueCopy(const QPointer<AppModel>& self, const std::shared_ptr<SlicedCopy>& state) {
    if (!self) return;
    const Library& library = self->library();
    const LibraryData& data = library.data();
    if (!state->copy || state->takenAt != library.changeCount()) {
        state->copy = std::make_shared<LibraryData>();
        state->copy->tabs.reserve(data.tabs.size());
        state->next = 0;
        state->takenAt = library.changeCount();
    }
    const std::size_t end = std::min(data.tabs.size(), state->next + tabsPerSlice);
    for (; state->next < end; ++state->next) state->copy->tabs.appendShared(data.tabs, state->next);
    if (state->next < data.tabs.size()) {
        QTimer::singleShot(0, self.data(), [self, state] { continueCopy(self, state); });
        return;
    }
    // Everything but the tabs (each of these copies in a moment or shares its value).
    LibraryData& copy = *state->copy;
    copy.version = data.version;
    copy.windows = data.windows;
    copy.topics = data.topics;
    copy.context = data.context;
    copy.hints = data.hints;
    copy.embeddings = data.embeddings;
    copy.embedderKind = data.embedderKind;
    copy.topicsByAI = data.topicsByAI;
    copy.lastHintDay = data.lastHintDay;
    state->done(*self, std::move(state->copy), state->takenAt);
}

} // namespace

void copyInSlices(AppModel& model, std::function<void(AppModel&, std::shared_ptr<LibraryData>, std::uint64_t)> done) {
    auto state = std::make_shared<SlicedCopy>();
    state->done = std::move(done);
    continueCopy(QPointer<AppModel>(&model), state);
}

} // namespace kobalind::app
