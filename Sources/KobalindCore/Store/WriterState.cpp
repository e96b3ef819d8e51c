/*
 * Implements the writer's phase changes and the owner's requests. Each step method checks its own
 * precondition, then calls move(), which looks the target phase up in next() and asserts that one
 * exists. The owner's requests only set flags and version counters. beginSave clears the retry
 * request, endRead clears both read flags, and endSave raises the saved version. With assertions
 * off, a step the table forbids leaves the phase as it was.
 */
#include <KobalindCore/Store/WriterState.h>

#include <KobalindCore/System/Assert.h>

#include <algorithm>

namespace kobalind {

// A pure lookup with no state. For example, next(idle, endSave) gives none, and endSave and giveUp
// both lead from saving to idle.
std::optional<WriterState::Phase> WriterState::next(Phase from, Step step) {
    switch (step) {
    case Step::beginRead:
        return from == Phase::idle ? std::optional(Phase::reading) : std::nullopt;
    case Step::endReadKept:
        return from == Phase::reading ? std::optional(Phase::idle) : std::nullopt;
    case Step::endReadTakenOver:
        return from == Phase::reading ? std::optional(Phase::awaitingOwner) : std::nullopt;
    case Step::beginSave:
        return from == Phase::idle ? std::optional(Phase::saving) : std::nullopt;
    case Step::endSave:
    case Step::giveUp:
        return from == Phase::saving ? std::optional(Phase::idle) : std::nullopt;
    case Step::endSaveMerged:
        return from == Phase::saving ? std::optional(Phase::awaitingOwner) : std::nullopt;
    case Step::ownerTookOver:
        return from == Phase::awaitingOwner ? std::optional(Phase::idle) : std::nullopt;
    }
    // Reached only for a Step outside the named enumerators.
    return std::nullopt;
}

void WriterState::move(Step step) {
    const std::optional<Phase> to = next(phase_, step);
    KOBALIND_ASSERT(to.has_value(), "the library's writer takes only the steps its table allows");
    if (to) phase_ = *to;
}

void WriterState::queue(std::uint64_t version) {
    // Versions strictly increase: with queued_ 5 and saved_ 3, queue(6) passes and queue(5) fails.
    KOBALIND_ASSERT(version > queued_ && version > saved_, "a queued value is newer than every one before");
    queued_ = version;
}

void WriterState::wantRead(bool initial) {
    readWanted_ = true;
    // A pending initial request sticks through later non-initial ones until endRead clears it.
    initialRead_ = initialRead_ || initial;
}

void WriterState::beginRead() {
    KOBALIND_ASSERT(readWanted_, "a read begins only when asked for");
    move(Step::beginRead);
}

void WriterState::endRead(bool takenOver) {
    move(takenOver ? Step::endReadTakenOver : Step::endReadKept);
    // Also drops any wantRead that arrived while the read ran.
    readWanted_ = initialRead_ = false;
}

void WriterState::beginSave() {
    KOBALIND_ASSERT(!readWanted_, "no save while a read for the owner is due");
    move(Step::beginSave);
    // Cleared at the start, so a wantRetry during this save asks for one more.
    retryWanted_ = false;
}

void WriterState::endSave(std::uint64_t version, bool merged) {
    move(merged ? Step::endSaveMerged : Step::endSave);
    // The max keeps saved_ from falling: ending version 4 after saved_ 6 leaves 6.
    saved_ = std::max(saved_, version);
}

void WriterState::giveUp() { move(Step::giveUp); }

void WriterState::ownerTookOver() { move(Step::ownerTookOver); }

} // namespace kobalind
