#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Text/VectorFill.h>
#include <KobalindCore/Values/Models.h>
#include "FakeSemanticEmbedding.h"
#include "SyntheticLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

using namespace kobalind;
using kobalind::test::FakeSemanticEmbedding;

namespace {

// An embedder whose semantic half counts its calls: one per vector computed.
struct CountingEmbedder {
    std::shared_ptr<FakeSemanticEmbedding::Record> record = std::make_shared<FakeSemanticEmbedding::Record>();
    std::shared_ptr<const Embedder> embedder;

    CountingEmbedder() {
        unsetenv("KOBALIND_NO_SEMANTIC");
        FakeSemanticEmbedding::Script script;
        script.answer = [](const std::string& text) {
            return std::optional<std::vector<float>>({static_cast<float>(text.size() % 7), 1.0f, 0.0f, 0.5f});
        };
        embedder = std::make_shared<const Embedder>(true, std::make_unique<FakeSemanticEmbedding>(script, record));
    }
    std::size_t computed() const {
        std::lock_guard guard(record->lock);
        return record->texts.size();
    }
};

// The owner's side: takes a step over when its cache and tabs are still the ones the step began from.
bool take(LibraryData& data, const AddedVectors& step) {
    if (!data.embeddings.sameAs(step.before) || data.embedderKind != step.beforeKind || !data.tabs.sameAs(step.tabs))
        return false;
    data.embeddings = step.after;
    data.embedderKind = step.kind;
    return true;
}

} // namespace

// Whatever the file held, the steps give every tab the vector ensureEmbeddings would, each computed
// once, at most `step` at a time, and leave usable cached vectors alone.
TEST(VectorFill, StepsGiveEveryMissingVectorOnceAsEnsureEmbeddingsWould) {
    struct Case {
        const char* name;
        void (*prepare)(LibraryData& data, const Embedder& embedder);
        std::size_t missing;
    };
    const Case cases[] = {
        {"no cache", [](LibraryData& data, const Embedder&) {
             data.embeddings.clear();
             data.embedderKind.clear();
         }, 300},
        {"a cache of another kind", [](LibraryData&, const Embedder&) {}, 300},
        {"a third cached, one of those unusable", [](LibraryData& data, const Embedder& embedder) {
             data.embeddings.clear();
             data.embedderKind.clear();
             embedder.ensureEmbeddings(data);
             std::size_t k = 0;
             for (const SavedTab& tab : std::as_const(data.tabs))
                 if (k++ % 3 != 0) data.embeddings.erase(tab.id.string());
             data.embeddings[std::as_const(data.tabs)[0].id.string()][3] = std::numeric_limits<float>::infinity();
         }, 201},
    };
    for (const Case& c : cases) {
        for (const std::size_t stepSize : {1000, 64, 7}) {
            SCOPED_TRACE(std::string(c.name) + ", steps of " + std::to_string(stepSize));
            CountingEmbedder counting;
            LibraryData data = SyntheticLibrary::make(300, 11);
            c.prepare(data, *counting.embedder);
            LibraryData expected = data;
            counting.embedder->ensureEmbeddings(expected);
            const std::size_t computedBefore = counting.computed();

            VectorFill fill(counting.embedder, stepSize);
            ASSERT_EQ(fill.begin(data), c.missing);
            std::size_t added = 0;
            int steps = 0;
            while (const std::optional<AddedVectors> step = fill.next()) {
                EXPECT_LE(step->added, stepSize);
                ASSERT_TRUE(take(data, *step));
                added += step->added;
                ++steps;
            }
            EXPECT_EQ(added, c.missing);
            EXPECT_EQ(steps, static_cast<int>((c.missing + stepSize - 1) / stepSize));
            EXPECT_EQ(counting.computed() - computedBefore, c.missing);
            EXPECT_EQ(data.embedderKind, expected.embedderKind);
            EXPECT_EQ(data.embeddings, expected.embeddings);
            EXPECT_EQ(fill.begin(data), 0u);
            EXPECT_FALSE(fill.next());
        }
    }
}

// A change of the library between two steps leaves the next one unfit to take over; the fill begun
// again over the changed value computes only what no step computed before.
TEST(VectorFill, AfterAChangeInBetweenNoVectorIsComputedTwice) {
    CountingEmbedder counting;
    LibraryData data = SyntheticLibrary::make(300, 12);
    data.embeddings.clear();
    data.embedderKind.clear();
    VectorFill fill(counting.embedder, 64);
    ASSERT_EQ(fill.begin(data), 300u);
    ASSERT_TRUE(take(data, *fill.next()));
    ASSERT_TRUE(take(data, *fill.next()));
    const std::optional<AddedVectors> unfit = fill.next();
    ASSERT_TRUE(unfit);
    EXPECT_EQ(counting.computed(), 192u);

    // Meanwhile a tab goes (with its vector) and a new one comes.
    const SavedTab gone = std::as_const(data.tabs)[5];
    data.tabs.eraseId(gone.id);
    data.embeddings.erase(gone.id.string());
    SavedTab added = SyntheticLibrary::make(1, 99).tabs[0];
    data.tabs.push_back(added);
    EXPECT_FALSE(take(data, *unfit));

    EXPECT_EQ(fill.begin(data), data.tabs.size() - data.embeddings.size());
    while (const std::optional<AddedVectors> step = fill.next()) ASSERT_TRUE(take(data, *step));
    EXPECT_EQ(counting.computed(), 301u); // every tab once, the new one too
    LibraryData expected = data;
    EXPECT_TRUE(counting.embedder->ensureEmbeddings(expected));
    EXPECT_EQ(counting.computed(), 301u);
    EXPECT_EQ(data.embeddings, expected.embeddings);
}

// A stop ends a step early with what it made; the next step goes on from there.
TEST(VectorFill, AStopGivesWhatWasMadeAndTheNextStepGoesOn) {
    CountingEmbedder counting;
    LibraryData data = SyntheticLibrary::make(40, 13);
    data.embeddings.clear();
    data.embedderKind.clear();
    VectorFill fill(counting.embedder, 1000);
    ASSERT_EQ(fill.begin(data), 40u);
    std::stop_source stop;
    stop.request_stop();
    const std::optional<AddedVectors> stopped = fill.next(stop.get_token());
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->added, 0u);
    ASSERT_TRUE(take(data, *stopped));
    EXPECT_EQ(fill.left(), 40u);
    const std::optional<AddedVectors> rest = fill.next();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->added, 40u);
    ASSERT_TRUE(take(data, *rest));
    EXPECT_EQ(counting.computed(), 40u);
    EXPECT_EQ(data.embeddings.size(), 40u);
}
