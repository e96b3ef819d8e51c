/*
 * Scripts an embedding whose answers come from its Script and logs each call into a shared Record.
 * The test keeps the Record after the model itself has been handed off. An in-flight counter in
 * the Record detects overlapping calls.
 */
#include "FakeSemanticEmbedding.h"

#include <stdexcept>
#include <thread>

namespace kobalind::test {

FakeSemanticEmbedding::FakeSemanticEmbedding(Script script, std::shared_ptr<Record> record)
    : script_(std::move(script)), record_(std::move(record)) {}

std::unique_ptr<FakeSemanticEmbedding> FakeSemanticEmbedding::answering(std::vector<float> vector, SemanticKind kind,
                                                                        std::shared_ptr<Record> record) {
    Script script;
    script.kind = kind;
    // The dimension follows the vector, so a three-float vector reports dimension 3.
    script.dimension = static_cast<int>(vector.size());
    script.answer = [vector](const std::string&) { return std::optional<std::vector<float>>(vector); };
    return std::make_unique<FakeSemanticEmbedding>(std::move(script), std::move(record));
}

std::optional<std::vector<float>> FakeSemanticEmbedding::vector(std::string_view text) {
    // fetch_add returns the count before this call, so any non-zero value means another call was
    // still inside vector.
    if (record_->inFlight.fetch_add(1) != 0) record_->overlapped = true;
    // Widen the window in which an unserialised caller would overlap.
    std::this_thread::yield();
    {
        std::lock_guard guard(record_->lock);
        record_->texts.emplace_back(text);
    }
    // Decrements inFlight on every later exit, including the throw below.
    struct Leave {
        std::atomic<int>& n;
        ~Leave() { n.fetch_sub(1); }
    } leave{record_->inFlight};
    if (script_.throws) throw std::runtime_error("model failed");
    if (!script_.answer) return std::nullopt;
    return script_.answer(std::string(text));
}

} // namespace kobalind::test
