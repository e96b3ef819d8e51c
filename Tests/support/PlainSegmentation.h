#pragma once
// Grapheme clusters as ICU's character break iterator finds them over the whole text, with none of
// the shortcuts the code under test takes: the reference the faster walks are compared with.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kobalind::testing {

// Byte offsets of every cluster start of valid UTF-8 `text`, plus its end.
inline std::vector<std::size_t> plainClusterBounds(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::vector<std::size_t> bounds{0};
    if (text.empty()) return bounds;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    it->setText(ut, status);
    it->first();
    for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) bounds.push_back(static_cast<std::size_t>(b));
    it.reset();
    utext_close(ut);
    return bounds;
}

// The clusters themselves.
inline std::vector<std::string> plainClusters(std::string_view text) {
    const std::vector<std::size_t> bounds = plainClusterBounds(text);
    std::vector<std::string> clusters;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) clusters.emplace_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return clusters;
}

} // namespace kobalind::testing
