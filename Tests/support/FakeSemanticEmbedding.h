#pragma once
// A tiny stand-in for a model-backed embedding, for tests of the embedder's two halves: it
// answers a fixed vector (or none, or throws), records every text it was asked about and
// notices when two calls overlap.

#include <KobalindCore/AI/SemanticEmbedding.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kobalind::test {

class FakeSemanticEmbedding : public SemanticEmbedding {
public:
    // What every call answers; `answer` may be replaced by a function of the text.
    struct Script {
        SemanticKind kind = SemanticKind::sentence;
        int dimension = 4;
        std::function<std::optional<std::vector<float>>(const std::string&)> answer;
        bool throws = false;
    };

    // Shared with the test after the model has moved into an embedder.
    struct Record {
        std::mutex lock;
        std::vector<std::string> texts;
        std::atomic<int> inFlight{0};
        std::atomic<bool> overlapped{false};
    };

    explicit FakeSemanticEmbedding(Script script, std::shared_ptr<Record> record = std::make_shared<Record>());

    // A model that answers `vector` for every text.
    static std::unique_ptr<FakeSemanticEmbedding> answering(std::vector<float> vector,
                                                            SemanticKind kind = SemanticKind::sentence,
                                                            std::shared_ptr<Record> record = std::make_shared<Record>());

    SemanticKind kind() const override { return script_.kind; }
    int dimension() const override { return script_.dimension; }
    std::optional<std::vector<float>> vector(std::string_view text) override;

    const std::shared_ptr<Record>& record() const { return record_; }

private:
    Script script_;
    std::shared_ptr<Record> record_;
};

} // namespace kobalind::test
