#include <KobalindCore/AI/SemanticEmbedding.h>

namespace kobalind {

std::string_view rawValue(SemanticKind kind) {
    switch (kind) {
    case SemanticKind::contextual: return "contextual";
    case SemanticKind::sentence: return "sentence";
    case SemanticKind::none: return "none";
    }
    return "none";
}

std::unique_ptr<SemanticEmbedding> systemSemanticEmbedding() {
    // No contextual or sentence embedding models exist on this platform; the bag of words
    // carries all similarity.
    return nullptr;
}

} // namespace kobalind
