/*
 * Produces a tab's summary and tags. summarize asks the on-device model through AIEngine::ask with
 * a German prompt and the TabSummary schema, and readReply turns the model's value into a
 * SummaryResult. When the model is unavailable, there is nothing to summarize, or ask yields no
 * result, fallback builds the result instead from the page's first usable sentence or its title,
 * plus its keywords. TabSummary::fromGenerated checks the shape of the model's value. readReply
 * then enforces the length and tag limits that the schema only asks for.
 */
#include <KobalindCore/Text/Summarizer.h>

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Text/Keywords.h>
#include <KobalindCore/Text/Sentences.h>
#include <KobalindCore/Values/Unicode.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kobalind {

namespace {

constexpr std::size_t summaryLength = 160;
constexpr std::size_t promptTextLength = 2500;  // characters of the page the model reads
constexpr std::size_t keywordTextLength = 3000; // characters of the page the keyword rules read
constexpr std::size_t modelTagCount = 3;

std::string prompt(std::string_view title, std::string_view text) {
    std::string out = "Fasse diese Webseite zusammen.\nTitel: ";
    out += title;
    out += "\nText: ";
    // An empty text is replaced by a note that only the title is given; a long text is cut to its
    // first 2500 graphemes.
    out += text.empty() ? std::string("(kein Text, nur der Titel)") : unicode::graphemePrefix(text, promptTextLength);
    return out;
}

// Tags keep inner line breaks; only spaces and tabs at the ends go.
std::string trimSpacesAndTabs(std::string_view tag) {
    const auto first = tag.find_first_not_of(" \t");
    // A tag of only spaces and tabs becomes empty, which readReply then drops.
    if (first == std::string_view::npos) return {};
    const auto last = tag.find_last_not_of(" \t");
    return std::string(tag.substr(first, last - first + 1));
}

// Throws UnusableAnswerError when the model's summary is empty, like a model that never answered.
SummaryResult readReply(const nlohmann::json& value) {
    // Throws LanguageModelError when the value has the wrong shape, before any of the checks
    // below.
    const TabSummary reply = TabSummary::fromGenerated(value);
    // What the model writes goes into the library file, which must stay valid UTF-8.
    std::string summary = unicode::trimmed(reply.summary);
    if (summary.empty()) throw UnusableAnswerError();
    SummaryResult result{TextTools::truncate(summary, summaryLength), {}, true};
    // Only the first three tags are looked at, and empty ones are dropped afterwards, so an empty
    // tag among them is not replaced by a fourth.
    const std::size_t count = std::min(reply.tags.size(), modelTagCount);
    for (std::size_t i = 0; i < count; ++i) {
        std::string tag = trimSpacesAndTabs(unicode::repairUtf8(reply.tags[i]));
        if (!tag.empty()) result.tags.push_back(std::move(tag));
    }
    return result;
}

} // namespace

const GenerationSchema& TabSummary::schema() {
    // Built once on first use; static local initialisation is thread-safe in C++11 and later.
    static const GenerationSchema instance = GenerationSchema::object(
        "TabSummary",
        {
            {"summary", "Genau ein deutscher Satz, höchstens 160 Zeichen: worum es auf der Seite geht.",
             GenerationSchema::string()},
            {"tags", "Höchstens drei kurze Stichwörter zur Seite, je ein bis zwei Wörter.",
             GenerationSchema::array(GenerationSchema::string(), modelTagCount)},
        });
    return instance;
}

TabSummary TabSummary::fromGenerated(const nlohmann::json& value) {
    const auto fail = [](const char* what) {
        throw LanguageModelError(LanguageModelError::Kind::conversionFailed, what);
    };
    if (!value.is_object()) fail("TabSummary: not an object");
    const auto summary = value.find("summary");
    if (summary == value.end() || !summary->is_string()) fail("TabSummary: summary missing or not a string");
    const auto tags = value.find("tags");
    if (tags == value.end() || !tags->is_array()) fail("TabSummary: tags missing or not a list");
    TabSummary out;
    out.summary = summary->get<std::string>();
    // A single non-string tag fails the whole conversion. The number of tags is not limited here
    // but in readReply.
    for (const auto& tag : *tags) {
        if (!tag.is_string()) fail("TabSummary: a tag is not a string");
        out.tags.push_back(tag.get<std::string>());
    }
    return out;
}

SummaryResult Summarizer::summarize(std::string_view title, std::string_view text, std::stop_token stop) const {
    // The model is asked only when it is available and there is a title or a text; a missing model
    // result falls through to the keyword rules.
    if (AIStatus::isAvailable() && (!title.empty() || !text.empty())) {
        if (auto result = summarizeWithModel(title, text, std::move(stop))) return std::move(*result);
    }
    return fallback(title, text);
}

std::optional<SummaryResult> Summarizer::summarizeWithModel(std::string_view title, std::string_view text,
                                                            std::stop_token stop) const {
    return AIEngine::ask(prompt(title, text), TabSummary::schema(), AIEngine::summaryTimeLimit, readReply,
                         std::move(stop));
}

SummaryResult Summarizer::fallback(std::string_view title, std::string_view text) const {
    SummaryResult result;
    if (auto sentence = TextTools::firstSentence(text, summaryLength)) {
        result.summary = std::move(*sentence);
    } else if (!title.empty()) {
        result.summary = TextTools::truncate(title, summaryLength);
    } else {
        result.summary = "Ohne Inhalt gespeichert.";
    }
    const std::string titleText(title);
    // The title is passed twice alongside at most 3000 characters of the text, so its words occur
    // twice among the inputs; byAI keeps its default false.
    result.tags =
        TextTools::topKeywords({titleText, titleText, unicode::graphemePrefix(text, keywordTextLength)}, 2, 4);
    return result;
}

} // namespace kobalind
