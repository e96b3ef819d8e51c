/*
 * Answers a question about saved tabs by searching for up to eight hits and then, when the
 * language model is available, asking it for an opening sentence and up to three numbered picks,
 * each with a reason. The prompt numbers the hits from 1, and parseReply range-checks every pick
 * number against the hit count before answerWithModel indexes with it. When the model gives no
 * usable reply, answer builds its own sentence and shows the first three hits. withCards assembles
 * each ChatAnswer so that its tabs always mirror its cards.
 */
#include <KobalindCore/UseCases/Chat.h>

#include <KobalindCore/AI/AI.h>
#include <KobalindCore/Values/Fmt.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kobalind {

namespace {

// One pick from the model's reply; when numberInRange is false, number stays 0 and the pick is
// skipped.
struct ChatPick {
    std::int64_t number = 0; // 1-based; may be anything the model wrote, checked before use
    bool numberInRange = false;
    std::string reason;
};

struct ChatReply {
    std::string intro;
    std::vector<ChatPick> picks;
};

// The "1 bis 8" in the number description matches the search limit of 8 in answer, and the array
// caps the picks at three.
GenerationSchema chatReplySchema() {
    using P = GenerationSchema::Property;
    GenerationSchema pick = GenerationSchema::object(
        "ChatPick", {P{"number", "Nummer des Treffers aus der Liste (1 bis 8).", GenerationSchema::integer()},
                     P{"reason", "Ein kurzer deutscher Satz, warum dieser Tab zur Frage passt.", GenerationSchema::string()}});
    return GenerationSchema::object(
        "ChatReply", {P{"intro", "Ein einleitender deutscher Satz als Antwort auf die Frage.", GenerationSchema::string()},
                      P{"picks", "Die bis zu drei passendsten Treffer.", GenerationSchema::array(pick, 3)}});
}

// Converts the model's value by property name; a missing or mistyped property fails the whole
// conversion (the caller then falls back). A pick number is only kept as "in range" after it has
// been compared with the hit count, so no arithmetic ever runs on an out-of-range value.
ChatReply parseReply(const nlohmann::json& value, std::size_t hitCount) {
    auto fail = [] { throw LanguageModelError(LanguageModelError::Kind::conversionFailed, "ChatReply"); };
    if (!value.is_object()) fail();
    auto intro = value.find("intro");
    auto picks = value.find("picks");
    if (intro == value.end() || !intro->is_string() || picks == value.end() || !picks->is_array()) fail();
    ChatReply reply;
    reply.intro = intro->get<std::string>();
    for (const auto& p : *picks) {
        if (!p.is_object()) fail();
        auto number = p.find("number");
        auto reason = p.find("reason");
        if (number == p.end() || !number->is_number_integer() || reason == p.end() || !reason->is_string()) fail();
        ChatPick pick;
        pick.reason = reason->get<std::string>();
        // Unsigned and signed values take separate paths, so a value above the int64 range never
        // wraps into range. For example, with hitCount 5, the number 7 leaves numberInRange false
        // and number at 0.
        if (number->is_number_unsigned()) {
            auto n = number->get<std::uint64_t>();
            pick.numberInRange = n >= 1 && n <= hitCount;
            if (pick.numberInRange) pick.number = static_cast<std::int64_t>(n);
        } else {
            auto n = number->get<std::int64_t>();
            // The n >= 1 check runs first, so the cast to unsigned never sees a negative value.
            pick.numberInRange = n >= 1 && static_cast<std::uint64_t>(n) <= hitCount;
            if (pick.numberInRange) pick.number = n;
        }
        reply.picks.push_back(std::move(pick));
    }
    return reply;
}

ChatAnswer withCards(std::string text, std::vector<ChatCard> cards, bool byAI) {
    ChatAnswer answer;
    answer.text = std::move(text);
    // The tabs are copied before the cards are moved, which keeps tabs in the same order as cards.
    for (const auto& card : cards) answer.tabs.push_back(card.tab);
    answer.cards = std::move(cards);
    answer.byAI = byAI;
    return answer;
}

} // namespace

Chat::Chat(std::shared_ptr<const Embedder> embedder) : index_(std::move(embedder)) {}

// Each hit line reads like "2. Title (domain, gespeichert <day>, nie gelesen): summary Notiz:
// note". Its 1-based number is what the model returns as a pick number.
std::string Chat::prompt(std::string_view question, const std::vector<SavedTab>& hits) {
    std::string out = "Frage: ";
    out += question;
    out += "\nTreffer aus den gespeicherten Tabs:\n";
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const SavedTab& tab = hits[i];
        if (i) out += "\n";
        out += std::to_string(i + 1) + ". " + tab.title + " (" + tab.domain + ", gespeichert " + Fmt::dayMonth(tab.savedAt);
        if (!tab.readAt) out += ", nie gelesen";
        out += "): " + tab.summary;
        if (!tab.note.empty()) out += " Notiz: " + tab.note;
    }
    out += "\nW\xC3\xA4hle die bis zu drei passendsten Treffer und sag je in einem Satz, warum.";
    return out;
}

std::optional<ChatAnswer> Chat::answerWithModel(std::string_view question, const std::vector<SavedTab>& hits,
                                                std::stop_token stop) const {
    auto reply = AIEngine::ask(
        prompt(question, hits), chatReplySchema(), AIEngine::chatTimeLimit,
        [&](const nlohmann::json& value) { return parseReply(value, hits.size()); }, std::move(stop));
    // An empty reply returns none, and answer then uses its own fallback.
    if (!reply) return std::nullopt;

    std::vector<ChatCard> cards;
    // The model may repeat a number; only its first pick counts. For example, picks 2, 2, 5 give
    // cards for hits[1] and hits[4].
    std::vector<bool> used(hits.size(), false);
    for (const ChatPick& pick : reply->picks) {
        if (!pick.numberInRange) continue;
        auto index = static_cast<std::size_t>(pick.number - 1);
        if (used[index]) continue;
        used[index] = true;
        cards.push_back({hits[index], pick.reason});
    }
    // No valid pick still gives an AI answer: the model's intro is kept, and up to three leading
    // hits appear with their summaries as reasons.
    if (cards.empty()) {
        for (std::size_t i = 0; i < std::min<std::size_t>(3, hits.size()); ++i) cards.push_back({hits[i], hits[i].summary});
    }
    return withCards(reply->intro, std::move(cards), true);
}

ChatAnswer Chat::answer(std::string_view question, const LibraryData& data, std::stop_token stop) const {
    std::vector<SavedTab> hits = index_.search(question, data, 8);
    // With no hits the model is never asked, and the answer has no cards.
    if (hits.empty()) return withCards(std::string(nothingFound), {}, false);

    if (AIStatus::isAvailable()) {
        if (auto answer = answerWithModel(question, hits, std::move(stop))) return std::move(*answer);
    }

    std::size_t taken = std::min<std::size_t>(3, hits.size());
    std::vector<ChatCard> cards;
    for (std::size_t i = 0; i < taken; ++i)
        cards.push_back({hits[i], hits[i].summary.empty() ? hits[i].title : hits[i].summary});
    // taken is at least 1 here, because hits is not empty. A taken of 1 gives "Ein Tab passt…",
    // and 3 gives "3 Tabs passen…".
    std::string text = taken == 1 ? "Ein Tab passt" : std::to_string(taken) + " Tabs passen";
    text += " am besten zu deiner Frage. ";
    text += fallbackNote;
    return withCards(std::move(text), std::move(cards), false);
}

} // namespace kobalind
