#pragma once
// A summary of at most 160 characters and a few tags for one saved page. The on-device model
// writes one German sentence and up to three tags when it may and can be used; otherwise, and
// whenever it gives no usable answer in time, keyword rules take the page's first usable sentence
// (or its title) and its two strongest keywords.

#include <KobalindCore/AI/LanguageModel.h>

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

struct SummaryResult {
    std::string summary;           // never empty, at most 160 characters
    std::vector<std::string> tags; // best first: at most 3 from the model, at most 2 from the keywords
    bool byAI = false;             // the model made both summary and tags

    friend bool operator==(const SummaryResult&, const SummaryResult&) = default;
};

// The value the model is asked to produce for one page.
struct TabSummary {
    std::string summary;
    std::vector<std::string> tags;

    // Type "TabSummary": `summary` (string), then `tags` (list of strings, at most 3), each
    // described to the model in German.
    static const GenerationSchema& schema();
    // Converts the model's value by property name. Throws LanguageModelError(conversionFailed)
    // when `summary` or `tags` is missing or of another type.
    static TabSummary fromGenerated(const nlohmann::json& value);

    friend bool operator==(const TabSummary&, const TabSummary&) = default;
};

class Summarizer {
public:
    // The summary of a page (either argument may be empty). Asks the model when AIStatus allows it
    // and there is a title or a text; waits at the model gate without limit, then at most 40 s
    // (scaled by AIEngine's time scale) for the answer. Falls back to the keyword rules on every
    // failure, an unusable answer, the time running out or `stop` firing. Never fails.
    SummaryResult summarize(std::string_view title, std::string_view text, std::stop_token stop = {}) const;

    // The keyword result (byAI false). Never fails.
    SummaryResult fallback(std::string_view title, std::string_view text) const;

private:
    // The model's result, or none when it gave no usable answer in time.
    std::optional<SummaryResult> summarizeWithModel(std::string_view title, std::string_view text,
                                                    std::stop_token stop) const;
};

} // namespace kobalind
