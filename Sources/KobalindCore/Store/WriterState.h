#pragma once
// What the library's writer thread is doing and what it has been asked to do, as one value (see
// Library.h for the writer itself). Guarded by the library's lock; every change goes through a step
// whose transition is checked against the table in next().
//
//   idle ──beginRead──> reading ──endRead(taken over)──> awaitingOwner ──ownerTookOver──> idle
//     │                    └──endRead(kept)──> idle            ^
//     └──beginSave──> saving ──endSave(merged)─────────────────┘
//                        └──endSave / giveUp──> idle
//
// A read or a save begins only from idle: nothing is read or saved while a value the writer made (a
// read, or a merge with another program's file) waits for the owner to take it over, since the
// next save must build on it.

#include <cstdint>
#include <optional>

namespace kobalind {

class WriterState {
  public:
    enum class Phase { idle, reading, saving, awaitingOwner };
    enum class Step { beginRead, endReadKept, endReadTakenOver, beginSave, endSave, endSaveMerged, giveUp, ownerTookOver };
    // The phase `step` leads to from `from`; none when the step may not happen there.
    static std::optional<Phase> next(Phase from, Step step);

    Phase phase() const { return phase_; }
    bool saving() const { return phase_ == Phase::saving; }
    bool awaitingOwner() const { return phase_ == Phase::awaitingOwner; }

    // Requests, from the owner.
    void queue(std::uint64_t version);        // a changed value to save
    void wantRetry() { retryWanted_ = true; } // save the current value again, though it did not change
    void wantRead(bool initial);              // read the file for the owner (initial: the first read)
    bool readWanted() const { return readWanted_; }
    bool initialRead() const { return initialRead_; }
    std::uint64_t queuedVersion() const { return queued_; }
    std::uint64_t savedVersion() const { return saved_; }
    // A save is due (once the writer is free to begin it).
    bool saveWanted() const { return (queued_ > saved_ || retryWanted_) && phase_ != Phase::awaitingOwner; }
    // Nothing queued, asked for or under way: every change so far is saved (or its save failed).
    bool settled() const { return saved_ >= queued_ && !retryWanted_ && phase_ == Phase::idle && !readWanted_; }

    // The writer's steps.
    void beginRead();
    void endRead(bool takenOver);
    void beginSave();
    // The save of `version` ended (written, carried by another writer, or failed); `merged`: what
    // was written is a merge the owner must take over first.
    void endSave(std::uint64_t version, bool merged);
    void giveUp(); // a save given up for a newer value: nothing written
    // The owner took the read's or the merge's value over.
    void ownerTookOver();

  private:
    void move(Step step);

    Phase phase_ = Phase::idle;
    bool readWanted_ = false;
    bool initialRead_ = false;
    bool retryWanted_ = false;
    std::uint64_t queued_ = 0; // the newest version handed to the writer
    std::uint64_t saved_ = 0;  // the newest version the writer is done with
};

} // namespace kobalind
