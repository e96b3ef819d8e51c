/*
 * Checks both ways Summarizer builds a SummaryResult. One is the keyword rules of fallback, which
 * are used when the language model is switched off, unavailable, refuses, times out, is cancelled
 * or gives a reply that breaks the schema. The other is the model path, whose prompt, instructions
 * and TabSummary schema are compared with fixed strings. A FakeLanguageModel installed through
 * ScopedSystemModel serves scripted replies, hangs and failures in order, and records requests,
 * call counts and overlapping calls. Each test scripts the fake first, then calls summarize, then
 * reads what the fake saw.
 */
#include <KobalindCore/AI/AI.h>
#include "FakeLanguageModel.h"
#include <KobalindCore/Text/Summarizer.h>
#include <KobalindCore/Values/Unicode.h>
#include <KobalindCore/System/CoreEnvironment.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kobalind;
using namespace std::chrono_literals;
using kobalind::testing::FakeLanguageModel;
using kobalind::testing::ScopedSystemModel;
using Tags = std::vector<std::string>;

namespace {

// 200 characters, one usable sentence.
const std::string longSentence =
    "Die Altstadt von Lissabon zieht sich über sieben Hügel, und wer die engen Gassen der Alfama zu Fuss "
    "erkundet, entdeckt kleine Plätze, alte Kirchen und Aussichtspunkte über den Fluss Tejo bis zum Meer.";

// Joins times copies of piece, and a zero count gives an empty string. The tests use it to build
// texts of a known length: 34 copies of the 5-character "Wort " give 170 characters.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The process-wide switches, reset around every test: model on, a scripted model installed, and
// the 40 s time limit shrunk to 40 ms.
class SummarizerTest : public ::testing::Test {
protected:
    // The members are built before SetUp runs, so the fake is already the system model when these
    // switches take effect.
    void SetUp() override {
        CoreEnvironment::set({.languageModelOff = false});
        CoreEnvironment::set({.modelTimeScale = 0.02}); // 40 s become 0.8 s: short, yet ample under a loaded sanitizer run
    }
    // Sets the time scale back to 1.0 and resets the environment, so a switch that one test
    // changes, such as languageModelOff, does not carry into the next test.
    void TearDown() override {
        CoreEnvironment::set({.modelTimeScale = 1.0});
        CoreEnvironment::reset();
    }

    // Declared before use because members are built in declaration order, and use must receive an
    // already-built fake.
    std::shared_ptr<FakeLanguageModel> fake = std::make_shared<FakeLanguageModel>();
    ScopedSystemModel use{fake};
    // One summarizer per test. The time-out test calls it from two threads at once, so it is
    // shared between them.
    Summarizer summarizer;
};

} // namespace

// Each row goes through both summarize and fallback. With the model off, summarize must return
// exactly the keyword result. A long sentence or title is cut at a word boundary and ends with an
// ellipsis. A text with no usable sentence leaves the title as the summary.
TEST_F(SummarizerTest, KeywordRulesWhenTheModelIsOff) {
    CoreEnvironment::set({.languageModelOff = true});
    struct Row {
        const char* name;
        std::string title, text;
        SummaryResult expected;
    };
    // The long-title row works like this: 40 copies of "Reise " make 240 characters. The expected
    // 25 copies plus "Reise…" make 150 + 6 = 156 characters, because the cut drops the trailing
    // space before the ellipsis.
    const Row rows[] = {
        {"nothing at all", "", "", {"Ohne Inhalt gespeichert.", {}, false}},
        {"a 200-character sentence is cut at a space",
         "",
         longSentence,
         {"Die Altstadt von Lissabon zieht sich über sieben Hügel, und wer die engen Gassen der Alfama zu Fuss "
          "erkundet, entdeckt kleine Plätze, alte Kirchen und…",
          {"Alfama", "alte"},
          false}},
        {"no usable sentence: the title of 30 characters unchanged",
         "Lisbon Hotel Guide - Alfama 24",
         "Zu kurz. Cookies akzeptieren und weiterlesen, bitte hier klicken fuer mehr.",
         {"Lisbon Hotel Guide - Alfama 24", {"Alfama", "Guide"}, false}},
        {"a long title alone is cut",
         repeated("Reise ", 40),
         "",
         {repeated("Reise ", 25) + "Reise…", {"Reise"}, false}},
        {"title words count twice for the tags", "Lissabon zu Fuss", longSentence,
         {"Die Altstadt von Lissabon zieht sich über sieben Hügel, und wer die engen Gassen der Alfama zu Fuss "
          "erkundet, entdeckt kleine Plätze, alte Kirchen und…",
          {"Fuss", "Lissabon"},
          false}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(summarizer.summarize(row.title, row.text), row.expected) << row.name;
        EXPECT_EQ(summarizer.fallback(row.title, row.text), row.expected) << row.name;
    }
    EXPECT_EQ(fake->callCount(), 0u) << "a model switched off is never asked";
}

TEST_F(SummarizerTest, KeywordTagsReadOnlyTheStartOfThePage) {
    // "Zebrastreifen" starts at character 2999, so only its "Ze" is read (too short for a tag).
    const std::string text = "Kamera " + repeated("ab ", 997) + repeated("Zebrastreifen ", 5);
    // The text is 7 + 2991 + 70 = 3068 characters. This assertion ensures the text really passes
    // the 3000-character reading limit, so the cut is exercised.
    ASSERT_GT(unicode::graphemeCount(text), 3000u);
    EXPECT_EQ(summarizer.fallback("", text).tags, (Tags{"Kamera"}));
}

// The replies are used in the order they were scripted, one per call. A non-empty text goes into
// the prompt unchanged, including its leading spaces and trailing newline. An empty text is
// replaced by a fixed placeholder, so a title alone still reaches the model.
TEST_F(SummarizerTest, AskTheModelWithTheExactPromptInstructionsAndSchema) {
    fake->reply({{"summary", "Ein Reiseführer für Lissabon."}, {"tags", {"Lissabon", "Reise"}}});
    fake->reply({{"summary", "Nur ein Titel."}, {"tags", nlohmann::json::array()}});
    EXPECT_EQ(summarizer.summarize("Lisbon guide", "  Sintra und Cascais.\n"),
              (SummaryResult{"Ein Reiseführer für Lissabon.", {"Lissabon", "Reise"}, true}));
    EXPECT_EQ(summarizer.summarize("Nur Titel", ""), (SummaryResult{"Nur ein Titel.", {}, true}));

    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].prompt, "Fasse diese Webseite zusammen.\nTitel: Lisbon guide\nText:   Sintra und Cascais.\n");
    EXPECT_EQ(requests[1].prompt, "Fasse diese Webseite zusammen.\nTitel: Nur Titel\nText: (kein Text, nur der Titel)");
    EXPECT_EQ(requests[0].instructions, std::string(AIEngine::instructions));

    const GenerationSchema& schema = requests[0].schema;
    // The schema is first compared whole, then field by field. This pins the property order
    // (summary, then tags), the German descriptions, and the limit of three tags on the array.
    EXPECT_EQ(schema, TabSummary::schema());
    EXPECT_EQ(schema.kind, GenerationSchema::Kind::object);
    EXPECT_EQ(schema.typeName, "TabSummary");
    ASSERT_EQ(schema.properties.size(), 2u);
    EXPECT_EQ(schema.properties[0].name, "summary");
    EXPECT_EQ(schema.properties[0].description,
              "Genau ein deutscher Satz, höchstens 160 Zeichen: worum es auf der Seite geht.");
    EXPECT_EQ(schema.properties[0].type, GenerationSchema::string());
    EXPECT_EQ(schema.properties[1].name, "tags");
    EXPECT_EQ(schema.properties[1].description, "Höchstens drei kurze Stichwörter zur Seite, je ein bis zwei Wörter.");
    EXPECT_EQ(schema.properties[1].type, GenerationSchema::array(GenerationSchema::string(), 3));
}

// The cut counts characters, not bytes or code points. 2600 decomposed ä are 7800 bytes and 5200
// code points. The prompt keeps exactly 2500 of them, so an a is never split from its combining
// mark.
TEST_F(SummarizerTest, ThePromptHoldsTheFirst2500CharactersOfThePage) {
    // "ä" written decomposed: two code points, one character.
    const std::string character = "a\xCC\x88";
    fake->reply({{"summary", "Lang."}, {"tags", nlohmann::json::array()}});
    summarizer.summarize("T", repeated(character, 2600));
    ASSERT_EQ(fake->callCount(), 1u);
    EXPECT_EQ(fake->requests()[0].prompt, "Fasse diese Webseite zusammen.\nTitel: T\nText: " + repeated(character, 2500));
}

// The scripted reply is never used. An empty title and text return the empty-content result at
// once, and an unavailable model sends summarize straight to the keywords.
TEST_F(SummarizerTest, NoModelCallWithoutTitleAndTextOrWhenUnavailable) {
    fake->reply({{"summary", "Sollte nie kommen."}, {"tags", nlohmann::json::array()}});
    EXPECT_EQ(summarizer.summarize("", ""), (SummaryResult{"Ohne Inhalt gespeichert.", {}, false}));
    fake->setAvailability(ModelAvailability::unavailable(ModelUnavailableReason::modelNotReady));
    EXPECT_FALSE(summarizer.summarize("Titel", longSentence).byAI);
    EXPECT_EQ(fake->callCount(), 0u);
}

// Tags are trimmed only of spaces and tabs, while the summary also loses line breaks and no-break
// spaces. The three-tag cap applies to the reply's list before blank tags are dropped, so a
// leading tab-only entry uses up a slot. The 170-character summary is cut to 30 "Wort " + "Wort…"
// = 155 characters. Each invalid UTF-8 byte becomes U+FFFD.
TEST_F(SummarizerTest, RepliesAreTrimmedAndCut) {
    const std::string summary170 = repeated("Wort ", 34); // 170 characters
    struct Row {
        const char* name;
        nlohmann::json reply;
        SummaryResult expected;
    };
    const Row rows[] = {
        {"tags trimmed of spaces and tabs, empty ones dropped",
         {{"summary", "Ein Satz."}, {"tags", {"Lisbon", " ", "Kamera "}}},
         {"Ein Satz.", {"Lisbon", "Kamera"}, true}},
        {"only the first three tags are read",
         {{"summary", "Ein Satz."}, {"tags", {"\t", "Eins", " Zwei\t", "Drei"}}},
         {"Ein Satz.", {"Eins", "Zwei"}, true}},
        {"line breaks inside and around a tag stay", {{"summary", "Ein Satz."}, {"tags", {"Zwei\nZeilen\n"}}},
         {"Ein Satz.", {"Zwei\nZeilen\n"}, true}},
        {"the summary trimmed of white space and line breaks",
         {{"summary", "\n  Worum es geht.\u00A0\n"}, {"tags", nlohmann::json::array()}},
         {"Worum es geht.", {}, true}},
        {"a summary of 170 characters is cut to 160",
         {{"summary", summary170}, {"tags", {"Wort"}}},
         {repeated("Wort ", 30) + "Wort…", {"Wort"}, true}},
        {"invalid UTF-8 from the model is repaired",
         {{"summary", "Kaputt \xFF."}, {"tags", {"Ta\xC3g"}}},
         {"Kaputt \xEF\xBF\xBD.", {"Ta\xEF\xBF\xBDg"}, true}},
    };
    for (const auto& row : rows) {
        fake->reply(row.reply);
        const SummaryResult result = summarizer.summarize("Titel", "Text");
        EXPECT_EQ(result, row.expected) << row.name;
        EXPECT_LE(unicode::graphemeCount(result.summary), 160u) << row.name;
    }
}

// Each malformed reply must give exactly what fallback gives for the same title and text. In these
// rows, even a valid summary next to one non-string tag falls back as a whole.
TEST_F(SummarizerTest, AReplyOutsideTheRulesFallsBack) {
    struct Row {
        const char* name;
        nlohmann::json reply;
    };
    const Row rows[] = {
        {"summary only white space", {{"summary", " \n\t "}, {"tags", {"Lisbon"}}}},
        {"summary empty", {{"summary", ""}, {"tags", {"Lisbon"}}}},
        {"summary missing", {{"tags", {"Lisbon"}}}},
        {"tags missing", {{"summary", "Ein Satz."}}},
        {"summary not a string", {{"summary", 42}, {"tags", {"Lisbon"}}}},
        {"tags not a list", {{"summary", "Ein Satz."}, {"tags", "Lisbon"}}},
        {"a tag not a string", {{"summary", "Ein Satz."}, {"tags", {"Lisbon", 3}}}},
        {"not an object", nlohmann::json::array({"Ein Satz."})},
    };
    const SummaryResult keywords = summarizer.fallback("Lissabon zu Fuss", longSentence);
    ASSERT_FALSE(keywords.byAI);
    for (const auto& row : rows) {
        fake->reply(row.reply);
        EXPECT_EQ(summarizer.summarize("Lissabon zu Fuss", longSentence), keywords) << row.name;
    }
    fake->fail(LanguageModelError::Kind::refused);
    EXPECT_EQ(summarizer.summarize("Lissabon zu Fuss", longSentence), keywords) << "a refusal";
    // Zero steps left shows that every scripted reply and the refusal were used, one per summarize
    // call.
    EXPECT_EQ(fake->stepsLeft(), 0u);
}

TEST_F(SummarizerTest, ATimeOutFallsBackAndLetsTheNextCallerThrough) {
    // First caller: one model that stays silent until stopped, one that ignores the stop and
    // answers far too late. Either way the caller gets the keywords and the waiting caller then
    // takes the gate and gets the model's answer; no two sessions ever overlap.
    for (const bool ignoresStop : {false, true}) {
        if (ignoresStop) {
            // The late reply arrives after 3 s, far past the scaled limit, and the fake goes on
            // running after it is told to stop.
            fake->reply({{"summary", "Zu spät."}, {"tags", nlohmann::json::array()}}, 3s,
                        FakeLanguageModel::OnStop::ignore);
        } else {
            fake->hang();
        }
        fake->reply({{"summary", "Rechtzeitig."}, {"tags", {"Lisbon"}}});
        const std::size_t before = fake->callCount();

        std::optional<SummaryResult> first, second;
        std::jthread a([&] { first = summarizer.summarize("Lissabon zu Fuss", longSentence); });
        // Waiting until the first call reaches the model means thread a holds the gate before b
        // starts, so b has to queue behind it.
        fake->waitForCalls(before + 1);
        std::jthread b([&] { second = summarizer.summarize("Zweiter", "Text"); });
        a.join();
        b.join();
        // The first caller gets the keyword result as soon as the scaled time limit ends, not when
        // the late reply comes.
        EXPECT_EQ(first, summarizer.fallback("Lissabon zu Fuss", longSentence)) << ignoresStop;
        EXPECT_EQ(second, (SummaryResult{"Rechtzeitig.", {"Lisbon"}, true})) << ignoresStop;
    }
    // Across both rounds, including the one where the stop was ignored, the fake never had two
    // calls running at once. The gate's queue is empty once both threads have joined.
    EXPECT_EQ(fake->maxConcurrentCalls(), 1u);
    EXPECT_EQ(AIEngine::gate().waiting(), 0u);
}

TEST_F(SummarizerTest, CancellationEndsTheModelCallWithTheKeywordResult) {
    CoreEnvironment::set({.modelTimeScale = 1.0}); // only the stop can end the call
    fake->hang();
    std::stop_source stop;
    std::optional<SummaryResult> result;
    std::jthread caller([&] { result = summarizer.summarize("Lissabon zu Fuss", longSentence, stop.get_token()); });
    // Stopping only after the fake has seen the call tests the cancellation of a running session.
    // The return of an already-cancelled caller before any call is checked at the end.
    fake->waitForCalls(1);
    stop.request_stop();
    caller.join();
    EXPECT_EQ(result, summarizer.fallback("Lissabon zu Fuss", longSentence));
    EXPECT_EQ(fake->finishedCount(), 1u) << "the model call has ended before summarize returned";

    fake->reply({{"summary", "Nie gefragt."}, {"tags", nlohmann::json::array()}});
    // The same token is already stopped, so the scripted reply stays unused and the count stays at
    // the one hung call.
    EXPECT_FALSE(summarizer.summarize("Titel", "Text", stop.get_token()).byAI);
    EXPECT_EQ(fake->callCount(), 1u) << "an already cancelled caller opens no session";
}
