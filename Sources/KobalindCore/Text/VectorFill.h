#pragma once
// Computes the vectors a library's cache lacks, once, away from the thread that owns the library, and
// hands them over in steps.
//
// A library whose file holds no vectors (written before they were kept, or by an embedder of another
// kind) would otherwise have them computed by every search anew. begin() finds the tabs without a
// usable vector; each next() computes the vectors of the following tabs in key order on the shared
// threads and gives the cache with them added to the one before, for the owner to take over
// (Library::keepVectors). In key order, each step copies only the shards of the cache it adds to.
//
// Should the owner's cache or tabs have changed meanwhile (a change of the library came between), the
// steps no longer fit; a new begin() over the changed value then takes every vector made so far of a
// tab whose text is unchanged from the last step instead of computing it again.
//
// The fill keeps the cache of its last step until forget(), which is the owner's cache once that
// took the step over. One thread at a time uses a fill. Nothing here fails: a stop leaves what was made for the next step.

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Values/Models.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace kobalind {

class VectorFill {
  public:
    // `step`: how many vectors one step adds at most (at least one).
    explicit VectorFill(std::shared_ptr<const Embedder> embedder, std::size_t step = 8192);

    // Finds which tabs of `data` lack a usable vector of the embedder's kind, as ensureEmbeddings
    // would embed them. Reads `data` while it does not change and keeps its tabs by a copy of the list
    // (which shares them). Returns how many lack one.
    std::size_t begin(const LibraryData& data);

    // The next step: the vectors of up to `step` more of those tabs, added to the cache of the step
    // before (the first one: to the cache begin() found). None when every vector is made. `stop` is
    // looked at every few hundred tabs; once requested, the step gives what was made so far.
    std::optional<AddedVectors> next(std::stop_token stop = {});

    // Lets go of the tabs and of the vectors made, once the owner has taken the last step over (or
    // wants none): a later begin() then computes every missing vector again.
    void forget();

    // Tabs found by begin() whose vectors no step has given yet.
    std::size_t left() const { return missing_.size() - given_ + taken_; }

  private:
    std::shared_ptr<const Embedder> embedder_;
    std::size_t step_;
    TabList tabs_;
    // The tabs without a vector: key and position in tabs_, in key order; and those given so far.
    std::vector<std::pair<std::string, std::size_t>> missing_;
    std::size_t given_ = 0;
    // The cache the owner holds as far as the fill knows (the next step's `before`), and the one the
    // next step adds to: the same, but for vectors of an earlier fill taken again (`taken_` of them).
    VectorCache held_;
    std::string heldKind_;
    VectorCache cache_;
    std::string kind_;
    std::size_t taken_ = 0;
};

} // namespace kobalind
