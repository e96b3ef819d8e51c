#pragma once
// Answers one free-text question about the saved tabs: the best search hits, and when the
// language model is available, its pick of up to three of them with an opening sentence and one
// reason per tab. Without the model (or when it fails or runs out of time) the answer is a fixed
// sentence with the three best hits.

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Models.h>
#include <KobalindCore/Text/SearchIndex.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind {

struct ChatCard {
    SavedTab tab;
    std::string reason; // the model's reason, or in the fallbacks the tab's summary

    friend bool operator==(const ChatCard&, const ChatCard&) = default;
};

struct ChatAnswer {
    std::string text;
    std::vector<SavedTab> tabs; // the tabs of `cards`, in the same order
    std::vector<ChatCard> cards;
    bool byAI = false;

    friend bool operator==(const ChatAnswer&, const ChatAnswer&) = default;
};

class Chat {
public:
    static constexpr std::string_view fallbackNote =
        "Auf diesem Computer gibt es kein Sprachmodell, darum zeige ich die besten Treffer ohne Begr\xC3\xBCndung.";
    static constexpr std::string_view nothingFound = "Dazu habe ich in deinen gespeicherten Tabs nichts gefunden.";

    explicit Chat(std::shared_ptr<const Embedder> embedder);

    // Never fails. Blocks while it waits for the model gate (no limit) and then up to 45 seconds for
    // the model; `stop` ends the model call early, and the answer then falls back.
    ChatAnswer answer(std::string_view question, const LibraryData& data, std::stop_token stop = {}) const;

    // The prompt the model gets for these hits (exposed for tests).
    static std::string prompt(std::string_view question, const std::vector<SavedTab>& hits);

    const SearchIndex& index() const { return index_; }

private:
    std::optional<ChatAnswer> answerWithModel(std::string_view question, const std::vector<SavedTab>& hits,
                                              std::stop_token stop) const;

    SearchIndex index_;
};

} // namespace kobalind
