#include <KobalindCore/Text/SearchFilters.h>
#include <KobalindCore/Text/SearchIndex.h>
#include <KobalindCore/Text/SearchScore.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kobalind;
using namespace kobalind::search;

namespace {

bool isPlain(const std::string& term) {
    for (char c : term) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return !term.empty();
}

PreparedTerm prepared(const std::string& term) { return {0, substringCore(term), isPlain(term) ? term : std::string()}; }

// Texts whose words stand where the byte searches and the sketches are easiest to get wrong.
const std::vector<std::string>& awkwardTexts() {
    static const std::vector<std::string> texts = {
        "Eine KAMERA, gross", "Die Kameras im Vergleich", "xkamera", "2024kamera und 7zip", "Kamer-a",
        "caf\xC3\xA9 kamera\xC3\xA9", "Die Initiativen heute", "Volksinitiative", "Initiator", "a b c",
        // Words across the 64-byte blocks the sketch reads in, and at the very end of a text.
        std::string(60, 'y') + " Kamera", std::string(63, ' ') + "kamera", std::string(64, ' ') + "KAMERA",
        std::string(58, '.') + "kamer" + std::string(10, '.'), std::string(59, '.') + "kamera",
        std::string(61, ' ') + "INITIATIVE", std::string(127, '-') + "Reise", std::string(128, '-') + "Reise1",
    };
    return texts;
}

} // namespace

// No filter may rule out a text for a term that is one of the stems of its words.
TEST(SearchFilters, KeepEveryStemOfTheirText) {
    for (const std::string& text : awkwardTexts()) {
        SCOPED_TRACE(text);
        const PageSketch sketch = PageSketch::of(text);
        SavedTab tab;
        tab.title = text;
        for (const std::string& term : SearchIndex::terms(text)) {
            if (!isPlain(term)) continue;
            SCOPED_TRACE(term);
            EXPECT_TRUE(sketch.mayHold(term));
            EXPECT_FALSE(PageFilter({prepared(term)}).holdsNone(text, {0}));
            EXPECT_FALSE(FieldFilter({prepared(term)}).holdsNone(tab));
        }
    }
}

// Where a term is certainly missing, the filters say so: that is what spares a query the stemming.
TEST(SearchFilters, RuleOutTextsWithoutTheTerm) {
    struct Case {
        std::string text;
        std::string term;
    };
    const std::vector<Case> cases = {
        {"Die Kameras im Vergleich", "reise"},
        {"Solarpanel auf dem Dach", "solar"},
        {std::string(62, 'z') + "kamera", "kamera"},
        {"Preise und Reisen", "kamera"},
        {"", "kamera"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.term);
        ASSERT_EQ(SearchIndex::terms(c.text).count(c.term), 0u);
        EXPECT_FALSE(PageSketch::of(c.text).mayHold(c.term));
        EXPECT_TRUE(PageFilter({prepared(c.term)}).holdsNone(c.text, {0}));
    }
}

// Capital I with dot above and the Kelvin sign become ASCII letters only when lower-cased: a text
// holding either is never ruled out.
TEST(SearchFilters, TextsThatMayHideLettersRuleOutNothing) {
    const std::vector<std::string> texts = {"\xE2\x84\xAA" "AMERA", "\xC4\xB0stanbul", std::string(70, ' ') + "\xE2\x84\xAA"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(mayHideAsciiLetters(text));
        EXPECT_TRUE(PageSketch::of(text).mayHold("zzzz"));
        EXPECT_FALSE(PageFilter({prepared("zzzz")}).holdsNone(text, {0}));
        SavedTab tab;
        tab.note = text;
        EXPECT_FALSE(FieldFilter({prepared("zzzz")}).holdsNone(tab));
    }
}

// The field filter looks for a term's stem in every short field and for its core only where the
// substring rule looks: title, summary, tags and note, not the address or the project names.
TEST(SearchFilters, FieldFilterFollowsTheFieldsOfTheScore) {
    SavedTab hotel;
    hotel.title = "Hotel in Lissabon";
    hotel.url = "https://example.org/museum";
    EXPECT_FALSE(FieldFilter({prepared("hotels")}).holdsNone(hotel)); // core "hotel" in the title
    EXPECT_FALSE(FieldFilter({prepared("museum")}).holdsNone(hotel)); // stem in the address
    EXPECT_TRUE(FieldFilter({prepared("strand")}).holdsNone(hotel));

    SavedTab addressed;
    addressed.url = "https://example.org/hotel";
    addressed.projectTags = {"Reise Hotel"};
    EXPECT_TRUE(FieldFilter({prepared("hotels")}).holdsNone(addressed));
    addressed.tags = {"Reise Hotel"};
    EXPECT_FALSE(FieldFilter({prepared("hotels")}).holdsNone(addressed));

    // A term beyond a-z and 0-9 cannot be told from the bytes.
    EXPECT_FALSE(FieldFilter({prepared("strand"), prepared("gr\xC3\xB6\xC3\x9F")}).holdsNone(hotel));
}

TEST(SearchFilters, FieldSketchHoldsEveryStemAdded) {
    FieldSketch sketch;
    for (std::uint32_t id = 0; id < 5000; id += 7) sketch.add(id);
    for (std::uint32_t id = 0; id < 5000; id += 7) EXPECT_TRUE(sketch.mayHave(FieldSketch::slots(id))) << id;
    const FieldSketch everything = FieldSketch::everything();
    for (std::uint32_t id = 0; id < 5000; ++id) ASSERT_TRUE(everything.mayHave(FieldSketch::slots(id)));
}
