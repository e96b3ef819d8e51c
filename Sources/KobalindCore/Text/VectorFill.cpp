#include <KobalindCore/Text/VectorFill.h>

#include <KobalindCore/System/Parallel.h>
#include <KobalindCore/Values/LibraryEdits.h>

#include <algorithm>

namespace kobalind {

namespace {

// Tabs embedded between two looks at the stop token.
constexpr std::size_t stopCheckBlock = 512;

// Whether `tab` has the text it had in `before`, the tabs an earlier vector of it was computed from.
bool sameTextAsBefore(TabList& before, const SavedTab& tab) {
    const std::optional<std::size_t> at = before.find(tab.id);
    return at && LibraryEdits::sameSearchableFields(std::as_const(before)[*at], tab);
}

} // namespace

VectorFill::VectorFill(std::shared_ptr<const Embedder> embedder, std::size_t step)
    : embedder_(std::move(embedder)), step_(std::max<std::size_t>(step, 1)) {}

std::size_t VectorFill::begin(const LibraryData& data) {
    // The last step's cache holds every vector made so far, of the texts the tabs of the last begin()
    // had: a tab still lacking one takes it from there unless it was edited since.
    const VectorCache made = kind_ == embedder_->kind() ? std::move(cache_) : VectorCache();
    TabList madeFrom = std::move(tabs_);
    const std::string& kind = embedder_->kind();
    tabs_ = data.tabs;
    held_ = data.embeddings;
    heldKind_ = data.embedderKind;
    cache_ = heldKind_ == kind ? held_ : VectorCache();
    kind_ = kind;
    taken_ = 0;
    given_ = 0;
    missing_.clear();
    for (const std::size_t position : embedder_->tabsWithoutVector(data))
        missing_.emplace_back(std::as_const(tabs_)[position].id.string(), position);
    std::sort(missing_.begin(), missing_.end());

    if (!made.empty()) {
        std::vector<std::pair<std::string, std::size_t>> still;
        for (auto& entry : missing_) {
            const auto it = made.find(entry.first);
            if (it != made.end() && embedder_->isUsable(it->second) &&
                sameTextAsBefore(madeFrom, std::as_const(tabs_)[entry.second])) {
                cache_.insert_or_assign(entry.first, it->second);
                ++taken_;
            } else {
                still.push_back(std::move(entry));
            }
        }
        missing_ = std::move(still);
    }
    if (taken_ == 0 && missing_.empty()) cache_ = VectorCache(); // nothing to hand over
    return left();
}

std::optional<AddedVectors> VectorFill::next(std::stop_token stop) {
    if (left() == 0) return std::nullopt;
    const std::size_t end = std::min(missing_.size(), given_ + step_);
    std::vector<std::vector<float>> vectors(end - given_);
    std::size_t done = given_;
    while (done < end && !stop.stop_requested()) {
        const std::size_t blockEnd = std::min(end, done + stopCheckBlock);
        parallel::forEachIndex(blockEnd - done, [&](std::size_t k) {
            const SavedTab& tab = std::as_const(tabs_)[missing_[done + k].second];
            vectors[done - given_ + k] = embedder_->vector(tab.searchableText());
        });
        done = blockEnd;
    }

    AddedVectors step{
        .before = held_, .beforeKind = heldKind_, .after = {}, .kind = kind_, .added = taken_, .tabs = tabs_};
    // In key order, each one just after the one before: the map's nodes then lie in memory in the
    // order a search walks them, as after reading the file.
    auto hint = std::as_const(cache_).end();
    for (std::size_t i = given_; i < done; ++i) {
        std::string& key = missing_[i].first;
        if (cache_.count(key) != 0) { // an unusable entry, replaced
            cache_.insert_or_assign(std::move(key), std::move(vectors[i - given_]));
        } else {
            hint = cache_.emplace_hint(hint, std::move(key), std::move(vectors[i - given_]));
            ++hint;
        }
        ++step.added;
    }
    given_ = done;
    taken_ = 0;
    step.after = cache_;
    held_ = cache_;
    heldKind_ = kind_;
    if (left() == 0) { // the tabs stay until forget(): a step the owner refuses is begun again from them
        missing_.clear();
        given_ = 0;
    }
    return step;
}

void VectorFill::forget() {
    tabs_ = TabList();
    missing_.clear();
    given_ = 0;
    taken_ = 0;
    held_ = VectorCache();
    cache_ = VectorCache();
    heldKind_.clear();
    kind_.clear();
}

} // namespace kobalind
