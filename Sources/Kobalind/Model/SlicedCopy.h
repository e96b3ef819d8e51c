#pragma once

#include <KobalindCore/Values/Models.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace kobalind::app {

class AppModel;

// A copy of a large library costs one reference per tab, which at 100,000 tabs holds the main thread
// for tens of milliseconds: the copy for work on the pool is taken a slice of tabs per turn of the
// event loop instead, and taken again from the start when the library changed between two turns.
// `done` gets the copy and the library's change count it stands for; nothing, when the model went.
void copyInSlices(AppModel& model, std::function<void(AppModel&, std::shared_ptr<LibraryData>, std::uint64_t)> done);

} // namespace kobalind::app
