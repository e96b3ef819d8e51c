#include <KobalindCore/Store/WriterState.h>
#include <KobalindCore/System/Assert.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace kobalind;

namespace {

using Phase = WriterState::Phase;
using Step = WriterState::Step;

} // namespace

// Every phase against every step: where the writer may go, and that it may go nowhere else.
TEST(WriterState, TakesOnlyTheStepsOfItsTable) {
    struct Row {
        Step step;
        std::optional<Phase> fromIdle, fromReading, fromSaving, fromAwaitingOwner;
    };
    const std::optional<Phase> none;
    const std::vector<Row> table = {
        {Step::beginRead, Phase::reading, none, none, none},
        {Step::endReadKept, none, Phase::idle, none, none},
        {Step::endReadTakenOver, none, Phase::awaitingOwner, none, none},
        {Step::beginSave, Phase::saving, none, none, none},
        {Step::endSave, none, none, Phase::idle, none},
        {Step::endSaveMerged, none, none, Phase::awaitingOwner, none},
        {Step::giveUp, none, none, Phase::idle, none},
        {Step::ownerTookOver, none, none, none, Phase::idle},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(static_cast<int>(row.step));
        EXPECT_EQ(WriterState::next(Phase::idle, row.step), row.fromIdle);
        EXPECT_EQ(WriterState::next(Phase::reading, row.step), row.fromReading);
        EXPECT_EQ(WriterState::next(Phase::saving, row.step), row.fromSaving);
        EXPECT_EQ(WriterState::next(Phase::awaitingOwner, row.step), row.fromAwaitingOwner);
    }
}

// The requests and the phase together: when a save is due and when everything is settled, through
// the life of a few saves and reads.
TEST(WriterState, SaysWhenASaveIsDueAndWhenAllIsSettled) {
    WriterState state;
    EXPECT_TRUE(state.settled());
    EXPECT_FALSE(state.saveWanted());

    state.queue(1);
    state.queue(2);
    EXPECT_TRUE(state.saveWanted());
    EXPECT_FALSE(state.settled());
    state.beginSave();
    state.queue(3); // a change while the save runs: due again after it
    state.endSave(2, false);
    EXPECT_EQ(state.savedVersion(), 2u);
    EXPECT_TRUE(state.saveWanted());
    state.beginSave();
    state.endSave(3, true); // wrote a merge: nothing more until the owner took it over
    EXPECT_EQ(state.phase(), Phase::awaitingOwner);
    state.wantRetry();
    EXPECT_FALSE(state.saveWanted());
    EXPECT_FALSE(state.settled());
    state.ownerTookOver();
    EXPECT_TRUE(state.saveWanted()); // the retry
    state.beginSave();
    state.giveUp();
    EXPECT_TRUE(state.settled()); // a retry given up for nothing newer asks for nothing more

    state.wantRead(true);
    EXPECT_FALSE(state.settled());
    state.beginRead();
    EXPECT_TRUE(state.initialRead());
    state.endRead(false);
    EXPECT_FALSE(state.readWanted());
    EXPECT_FALSE(state.initialRead());
    EXPECT_TRUE(state.settled());
}

// A step the table does not allow stops the program where invariants are checked.
TEST(WriterStateDeathTest, AStepOutsideTheTableStops) {
    if (!KOBALIND_ASSERTS_ON) GTEST_SKIP() << "this build does not check invariants";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WriterState state;
            state.queue(1);
            state.beginSave();
            state.wantRead(false);
            state.beginRead();
        },
        "takes only the steps its table allows");
    EXPECT_DEATH(
        {
            WriterState state;
            state.ownerTookOver();
        },
        "takes only the steps its table allows");
}
