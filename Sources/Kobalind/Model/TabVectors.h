#pragma once
// The vectors a library's file did not hold (written before vectors were kept, or by an embedder of
// another kind): computed once on the pool after the library is read, in steps the library keeps
// without a save of their own (the next save made for a change writes them). Until the last step is
// in, a search scores with the vectors that are ready rather than computing the rest for each query;
// once it is, the query shown is searched again. Main thread, except where a member says otherwise.

#include <KobalindCore/Text/Embedder.h>
#include <KobalindCore/Text/VectorFill.h>
#include <KobalindCore/Values/Models.h>

#include <atomic>
#include <memory>

namespace kobalind::app {

struct TabVectors {
    explicit TabVectors(std::shared_ptr<const Embedder> embedder);

    // Whether `data` lacks vectors a fill would compute, at a glance (no walk over the cache): tabs
    // with a cache of another kind, or fewer vectors than tabs.
    static bool lacking(const LibraryData& data, const Embedder& embedder);

    std::shared_ptr<VectorFill> fill; // used by one pool task at a time
    // A fill is under way (read on any thread): searches leave missing vectors to it.
    std::atomic<bool> coming{false};
    bool running = false;
    bool again = false; // a change came while it ran: look once more when it ends
    bool searchedMeanwhile = false; // a search left missing vectors out: search again at the end
    std::atomic<int> wholePasses{0}; // fills that ended with every vector kept (for tests and probes)
};

} // namespace kobalind::app
