/*
 * Exercises Chat::answer against a scripted FakeLanguageModel installed through ScopedSystemModel.
 * With no hits it returns a fixed sentence and never calls the model. With the model off it
 * returns a fallback sentence and up to three cards. With the model on, the reply's picks become
 * cards in the model's order, and a failing, mistyped or slow reply falls back. ChatTest's SetUp
 * turns the model on and shortens model time limits; TearDown restores the scale and resets the
 * environment, so no setting leaks into the next test.
 */
#include <KobalindCore/AI/AI.h>
#include <KobalindCore/UseCases/Chat.h>
#include <KobalindCore/Values/DemoData.h>
#include <KobalindCore/Text/Embedder.h>
#include "FakeLanguageModel.h"
#include <KobalindCore/Values/Fmt.h>
#include <KobalindCore/System/CoreEnvironment.h>
#include "ZoneGuard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace kobalind;
using kobalind::testing::FakeLanguageModel;
using kobalind::testing::ScopedSystemModel;

namespace {

// Each tab gets a fresh random id and a URL built from its title on example.org, so every tab
// reports the same host. All tabs share one saved date, and the text defaults to empty.
SavedTab makeTab(std::string title, std::string summary, std::string text = {}) {
    return SavedTab::make(Uuid::random(), "https://example.org/" + title, std::move(title), std::nullopt,
                          dateFromSeconds(1'778'000'000), Uuid::random(), 1, 1, std::move(text), std::move(summary));
}

// Five tabs that all match "kamera objektiv", each less well than the one before.
LibraryData cameraLibrary(std::size_t count = 5) {
    LibraryData data;
    // The titles shrink step by step, so a search for "kamera objektiv" ranks them in array order.
    const char* titles[] = {"Kamera Objektiv Test", "Kamera Objektiv", "Kamera Vergleich", "Kamera Zubehoer", "Kamera"};
    for (std::size_t i = 0; i < count; ++i)
        data.tabs.push_back(makeTab(titles[i], i == 1 ? "" : "Zusammenfassung " + std::to_string(i + 1)));
    // The tax tab matches no camera query, so it never shows up among the hits.
    data.tabs.push_back(makeTab("Steuern", "Formular"));
    return data;
}

class ChatTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoreEnvironment::set({.languageModelOff = false});
        CoreEnvironment::set({.modelTimeScale = 0.02}); // 45 s become 0.9 s: short, yet ample under a loaded sanitizer run
    }
    void TearDown() override {
        CoreEnvironment::set({.modelTimeScale = 1.0});
        CoreEnvironment::reset();
    }
    std::shared_ptr<const Embedder> embedder = std::make_shared<Embedder>(false);
    Chat chat{embedder};
};

} // namespace

TEST_F(ChatTest, NoHitsGiveTheFixedSentenceWithoutAskingTheModel) {
    auto fake = std::make_shared<FakeLanguageModel>();
    ScopedSystemModel use(fake);
    // Empty and whitespace-only questions are handled the same way as a question that matches
    // nothing.
    for (const char* question : {"Quantenchromodynamik", "", "   "}) {
        ChatAnswer answer = chat.answer(question, cameraLibrary());
        EXPECT_EQ(answer.text, "Dazu habe ich in deinen gespeicherten Tabs nichts gefunden.") << question;
        EXPECT_TRUE(answer.cards.empty());
        EXPECT_FALSE(answer.byAI);
    }
    // A call count of zero proves the fixed sentence is produced without consulting the model.
    EXPECT_EQ(fake->callCount(), 0u);
}

TEST_F(ChatTest, FallbackTextAndCardsFollowTheHitCount) {
    CoreEnvironment::set({.languageModelOff = true});
    struct Case { std::size_t tabs; std::string prefix; std::size_t cards; };
    // With five matching tabs the text still says "3 Tabs passen" and there are three cards, so
    // the fallback caps at three.
    for (const Case& c : {Case{1, "Ein Tab passt", 1}, Case{2, "2 Tabs passen", 2}, Case{5, "3 Tabs passen", 3}}) {
        ChatAnswer answer = chat.answer("kamera", cameraLibrary(c.tabs));
        EXPECT_EQ(answer.text, c.prefix + " am besten zu deiner Frage. " + std::string(Chat::fallbackNote));
        ASSERT_EQ(answer.cards.size(), c.cards);
        EXPECT_FALSE(answer.byAI);
        ASSERT_EQ(answer.tabs.size(), answer.cards.size());
        for (std::size_t i = 0; i < answer.cards.size(); ++i) {
            EXPECT_EQ(answer.tabs[i], answer.cards[i].tab);
            const SavedTab& t = answer.cards[i].tab;
            EXPECT_EQ(answer.cards[i].reason, t.summary.empty() ? t.title : t.summary); // title stands in
        }
    }
}

TEST_F(ChatTest, PromptListsEveryHitWithItsFacts) {
    // Fixing the zone makes Fmt::dayMonth give the same day that the prompt prints.
    test::ZoneGuard zone("Europe/Zurich");
    SavedTab read = makeTab("Gelesen", "Eins");
    // Setting readAt marks the tab as read. The noted tab keeps no readAt, so only its line
    // carries "nie gelesen".
    read.readAt = read.savedAt;
    SavedTab noted = makeTab("Notiert", "Zwei");
    noted.note = "wichtig";
    std::string prompt = Chat::prompt("Was?", {read, noted});
    std::string day = Fmt::dayMonth(read.savedAt);
    EXPECT_EQ(prompt, "Frage: Was?\nTreffer aus den gespeicherten Tabs:\n"
                      "1. Gelesen (example.org, gespeichert " + day + "): Eins\n"
                      "2. Notiert (example.org, gespeichert " + day + ", nie gelesen): Zwei Notiz: wichtig\n"
                      "W\xC3\xA4hle die bis zu drei passendsten Treffer und sag je in einem Satz, warum.");
}

TEST_F(ChatTest, ModelPicksBecomeCardsInTheModelsOrder) {
    auto fake = std::make_shared<FakeLanguageModel>();
    ScopedSystemModel use(fake);
    LibraryData data = cameraLibrary(4);
    // Only the four camera tabs match; the limit of 8 leaves room for all of them.
    std::vector<SavedTab> hits = chat.index().search("kamera", data, 8);
    ASSERT_EQ(hits.size(), 4u);

    struct Case { nlohmann::json picks; std::vector<std::size_t> hitIndices; std::vector<std::string> reasons; };
    // Case one: picks 3 then 1 give hits[2] then hits[0]. Case two: 9 is out of range and the
    // second 2 repeats, so only hits[1] with the first reason "a" remains. Cases three and four
    // have no usable pick (zero, negative, int64 min, uint64 max), so the answer falls back to the
    // first three hits.
    const std::vector<Case> cases = {
        {{{{"number", 3}, {"reason", "drei"}}, {{"number", 1}, {"reason", "eins"}}}, {2, 0}, {"drei", "eins"}},
        {{{{"number", 2}, {"reason", "a"}}, {{"number", 9}, {"reason", "b"}}, {{"number", 2}, {"reason", "c"}}}, {1}, {"a"}},
        // Nothing usable: the first three hits with their summaries as stored (empty stays empty).
        {nlohmann::json::array(), {0, 1, 2}, {hits[0].summary, hits[1].summary, hits[2].summary}},
        {{{{"number", 0}, {"reason", "x"}}, {{"number", -5}, {"reason", "y"}},
          {{"number", std::numeric_limits<std::int64_t>::min()}, {"reason", "z"}},
          {{"number", std::numeric_limits<std::uint64_t>::max()}, {"reason", "w"}}},
         {0, 1, 2}, {hits[0].summary, hits[1].summary, hits[2].summary}},
    };
    for (const Case& c : cases) {
        fake->reply({{"intro", "  So ist es "}, {"picks", c.picks}});
        ChatAnswer answer = chat.answer("kamera", data);
        EXPECT_TRUE(answer.byAI);
        // The intro is passed through verbatim, including its surrounding spaces.
        EXPECT_EQ(answer.text, "  So ist es ");
        ASSERT_EQ(answer.cards.size(), c.hitIndices.size()) << c.picks.dump();
        for (std::size_t i = 0; i < c.hitIndices.size(); ++i) {
            EXPECT_EQ(answer.cards[i].tab, hits[c.hitIndices[i]]);
            EXPECT_EQ(answer.cards[i].reason, c.reasons[i]);
            EXPECT_EQ(answer.tabs[i], answer.cards[i].tab);
        }
    }
    ASSERT_FALSE(fake->requests().empty());
    // The model receives exactly Chat::prompt over the search hits, with a schema named ChatReply.
    EXPECT_EQ(fake->requests()[0].prompt, Chat::prompt("kamera", hits));
    EXPECT_EQ(fake->requests()[0].schema.typeName, "ChatReply");
}

TEST_F(ChatTest, ModelFailureMistypedReplyOrTimeOutFallsBack) {
    auto fake = std::make_shared<FakeLanguageModel>();
    ScopedSystemModel use(fake);
    // The four queued behaviours are used one per question, in order: a failure, a number sent as
    // text, a missing intro, and a hang.
    fake->fail();
    fake->reply({{"intro", "x"}, {"picks", {{{"number", "1"}, {"reason", "r"}}}}}); // number as text
    fake->reply({{"picks", nlohmann::json::array()}});                               // no intro
    fake->hang();                                                                    // beyond the time limit
    // One question per queued behaviour; each one must give the fallback text.
    for (int i = 0; i < 4; ++i) {
        ChatAnswer answer = chat.answer("kamera", cameraLibrary());
        EXPECT_FALSE(answer.byAI) << i;
        EXPECT_EQ(answer.text, "3 Tabs passen am besten zu deiner Frage. " + std::string(Chat::fallbackNote));
    }
    // The gate is free again: the next question gets the model's answer.
    fake->reply({{"intro", "Danach"}, {"picks", {{{"number", 1}, {"reason", "r"}}}}});
    // After the hang, the next question still reaches the model, so a timed-out call does not keep
    // the gate closed.
    EXPECT_TRUE(chat.answer("kamera", cameraLibrary()).byAI);
}

TEST_F(ChatTest, DemoQuestionAboutCamerasFindsOnlyCameraTabs) {
    CoreEnvironment::set({.languageModelOff = true});
    // Every card for the camera question must map back to a demo tab keyed as camera.
    LibraryData demo = DemoData::library(kobalind::dateNow());
    ChatAnswer answer = chat.answer("What did I save about cameras and lenses?", demo);
    ASSERT_FALSE(answer.cards.empty());
    for (const ChatCard& card : answer.cards) EXPECT_EQ(DemoData::key(card.tab.url), DemoData::Key::camera) << card.tab.title;
}
