#pragma once
// The model-backed ("semantic") half of a text vector, behind a small interface of our own.
//
// The desktop builds of this system use the platform's contextual or sentence embeddings here.
// This machine has no such models, so `systemSemanticEmbedding()` finds none and the embedder
// works with its hashed bag of words alone. Tests plug in a tiny model of their own to exercise
// the weighting of the two halves and the kind string.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kobalind {

// Which model backs the semantic half. The raw values name the vector layout in the library
// file's cache ("none-0+bow256"), so they must never change.
enum class SemanticKind { contextual, sentence, none };

// "contextual", "sentence" or "none".
std::string_view rawValue(SemanticKind kind);

class SemanticEmbedding {
public:
    virtual ~SemanticEmbedding() = default;

    // `contextual` or `sentence`; a model that reports `none` is treated as absent.
    virtual SemanticKind kind() const = 0;
    // Length of every vector this model gives; fixed for the life of the object. A model that
    // reports 0 or less is treated as absent.
    virtual int dimension() const = 0;
    // The raw (not normalised) vector of a text, or none when the model has no answer for it.
    // The embedder calls this under its own lock, one call at a time, so implementations need
    // no locking of their own. An answer of another length than `dimension()`, a non-finite
    // entry or a thrown exception all count as "no answer".
    virtual std::optional<std::vector<float>> vector(std::string_view text) = 0;
};

// The platform's embedding model for this process, chosen once by the caller: a German
// contextual embedding whose assets are installed, else a German or English sentence
// embedding, else none. Never downloads anything and never fails; on this system there is
// no such model and the result is always null.
std::unique_ptr<SemanticEmbedding> systemSemanticEmbedding();

} // namespace kobalind
